// The page side of the desktop program's bridge, run at document creation in the main world of
// window main's page, before any script of the page. It defines window.__QUILLON__ at once:
//   invoke(name, args) -> Promise: the command's JSON answer, or a rejection with its error text;
//                         calls made before the channel is up wait for it.
//   listen(event, callback) -> unlisten: hears the desktop program's events.
// Only the app's own origin gets it. The desktop program also checks the caller of every call.
(function () {
  'use strict';
  var origins = /*__QUILLON_ORIGINS__*/[];
  if (origins.indexOf(window.location.origin) < 0 || window.__QUILLON__) return;

  /*__QWEBCHANNEL__*/

  var pending = new Map();
  var listeners = new Map();
  var queued = [];
  var bridge = null;
  var seq = 0;
  // Call ids are this page load's own: an answer to a call of an earlier load of the page (a
  // command that outlived a reload) never settles a call of this one.
  var load = (function () {
    var words = new Uint32Array(2);
    window.crypto.getRandomValues(words);
    return words[0].toString(36) + words[1].toString(36);
  })();

  function send(id, name, args) {
    bridge.call(id, name, args);
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (err) {
        reject(err);
        return;
      }
      var id = load + '.' + ++seq;
      pending.set(id, { resolve: resolve, reject: reject });
      if (bridge) send(id, String(name), text);
      else queued.push([id, String(name), text]);
    });
  }

  function listen(event, callback) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    var entry = { callback: callback };
    set.add(entry);
    return function unlisten() {
      set.delete(entry);
    };
  }

  function onReply(id, ok, text) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (!ok) {
      p.reject(text);
      return;
    }
    try {
      p.resolve(JSON.parse(text));
    } catch (err) {
      p.reject(err);
    }
  }

  function onEvent(name, text) {
    var set = listeners.get(name);
    if (!set) return;
    var payload;
    try {
      payload = JSON.parse(text);
    } catch (err) {
      return;
    }
    Array.from(set).forEach(function (entry) {
      try {
        entry.callback(payload);
      } catch (err) {
        console.error(err);
      }
    });
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      setTimeout(connect, 0);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.bridge;
      bridge.reply.connect(onReply);
      bridge.page_event.connect(onEvent);
      queued.splice(0).forEach(function (c) {
        send(c[0], c[1], c[2]);
      });
    });
  }

  Object.defineProperty(window, '__QUILLON__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
  connect();
})();

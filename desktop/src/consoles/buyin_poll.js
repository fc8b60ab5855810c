// Evaluated by the poller every 3 s in the Buyin console's views: hands over up to 20 captures
// (oldest first) and the page state as one JSON text. Never throws: a failure gives the error
// form, with the reason in "log".
(function () {
  var PAGE_LOGIN = ['login', 'passport', '/sso/', 'sso.', 'account/login', 'account/logout', 'qrcode', 'scan_code',
    'scancode', '/mpa/account'];
  var FRAME_LOGIN = ['passport', '/sso/', 'sso.', 'account/login', '/login', 'qrcode'];

  function holdsAny(text, words) {
    for (var i = 0; i < words.length; i++) {
      if (text.indexOf(words[i]) !== -1) return true;
    }
    return false;
  }

  // A sign-in page, or the scan-code sign-in the console shows in a frame of an unchanged page.
  function signingIn() {
    try {
      if (holdsAny(String(location.href).toLowerCase(), PAGE_LOGIN)) return true;
      var frames = document.getElementsByTagName('iframe');
      for (var i = 0; i < frames.length; i++) {
        var src = frames[i].getAttribute('src');
        if (src && holdsAny(src.toLowerCase(), FRAME_LOGIN)) return true;
      }
    } catch (e) {}
    return false;
  }

  try {
    var q = window.__quillonQueue;
    var items = Array.isArray(q) ? q.splice(0, 20) : [];
    return JSON.stringify({
      injected: !!window.__quillonInjected,
      url: String(location.href),
      login: signingIn(),
      items: items,
      log: []
    });
  } catch (e) {
    var url = '';
    try {
      url = String(location.href);
    } catch (e2) {}
    return JSON.stringify({injected: false, url: url, login: false, items: [], log: ['poll error: ' + String(e)]});
  }
})()

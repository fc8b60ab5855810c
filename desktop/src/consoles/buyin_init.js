// Runs at the start of every page of the Buyin console's views (top frame only). It copies the
// console's own product-list answers into window.__quillonQueue for the poller to collect, and
// turns the console's requests for new windows into navigations of this view, which opens none.
// The capture is passive: the console signs its own requests, nothing here sends one. Every step
// has its own guard, so a failure loses at most one capture and never disturbs the page.
(function () {
  try {
    if (window.top !== window || window.__quillonInjected) return;
    window.__quillonInjected = true;
    window.__quillonQueue = [];
  } catch (e) {
    return;
  }

  var MAX_QUEUE = 60;
  var RELEVANT = ['product', 'promotion', 'goods', 'selection', 'colonel', 'item', 'material', 'shop', 'card',
    'search', 'pick'];

  function relevant(url) {
    try {
      var s = String(url).toLowerCase();
      for (var i = 0; i < RELEVANT.length; i++) {
        if (s.indexOf(RELEVANT[i]) !== -1) return true;
      }
    } catch (e) {}
    return false;
  }

  function headerObject(h) {
    var out = {};
    if (!h) return out;
    try {
      if (typeof Headers !== 'undefined' && h instanceof Headers) {
        h.forEach(function (value, name) { out[name] = value; });
      } else if (Array.isArray(h)) {
        for (var i = 0; i < h.length; i++) {
          if (h[i] && h[i].length >= 2) out[String(h[i][0])] = String(h[i][1]);
        }
      } else if (typeof h === 'object') {
        for (var k in h) {
          if (Object.prototype.hasOwnProperty.call(h, k)) out[k] = String(h[k]);
        }
      }
    } catch (e) {}
    return out;
  }

  function bodyText(body) {
    if (body === undefined || body === null) return '';
    return typeof body === 'string' ? body : '[non-string body]';
  }

  function pathOf(url) {
    try {
      return new URL(url, location.href).pathname;
    } catch (e) {
      return String(url);
    }
  }

  function capturedRequest(url, method, headers, body) {
    return {
      url: url,
      method: method ? String(method).toUpperCase() : 'GET',
      headers: headerObject(headers),
      body: bodyText(body),
      path: pathOf(url)
    };
  }

  // Keeps an answer that reads as JSON text: "{" or "[" first, at least two characters.
  function queue(url, body, req) {
    try {
      if (typeof body !== 'string' || body.length < 2) return;
      var first = body.charAt(0);
      if (first !== '{' && first !== '[') return;
      var q = window.__quillonQueue;
      if (!Array.isArray(q)) return;
      q.push({url: url, body: body, req: req || null});
      while (q.length > MAX_QUEUE) q.shift();
    } catch (e) {}
  }

  // New windows become navigations of this page.
  try {
    window.open = function (url) {
      try {
        if (url !== undefined && url !== null && String(url) !== '') window.location.href = String(url);
      } catch (e) {}
      return null;
    };
  } catch (e) {}
  try {
    document.addEventListener('click', function (ev) {
      try {
        var el = ev.target;
        while (el && el.nodeType !== 1) el = el.parentNode;
        var link = el && el.closest ? el.closest('a[target]') : null;
        if (link) link.setAttribute('target', '_self');
      } catch (e) {}
    }, true);
  } catch (e) {}

  // fetch: the page's own, called with the same arguments; its promise goes back unchanged.
  try {
    var pageFetch = window.fetch;
    if (typeof pageFetch === 'function') {
      window.fetch = function (input, options) {
        var url = '';
        var req = null;
        var wanted = false;
        try {
          if (input !== undefined && input !== null) {
            url = input.url !== undefined ? String(input.url) : String(input);
          }
          wanted = relevant(url);
          if (wanted) {
            req = options ? capturedRequest(url, options.method, options.headers, options.body)
                          : capturedRequest(url, undefined, undefined, undefined);
          }
        } catch (e) {
          wanted = false;
        }
        var answer = pageFetch.apply(this, arguments);
        if (wanted) {
          try {
            answer.then(function (response) {
              try {
                response.clone().text().then(function (text) { queue(url, text, req); }, function () {});
              } catch (e) {}
            }, function () {});
          } catch (e) {}
        }
        return answer;
      };
    }
  } catch (e) {}

  // XMLHttpRequest: open, setRequestHeader and send note what the page gives them.
  try {
    var proto = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
    if (proto) {
      var pageOpen = proto.open;
      var pageSetHeader = proto.setRequestHeader;
      var pageSend = proto.send;
      proto.open = function (method, url) {
        try {
          this.__qn_u = url === undefined || url === null ? '' : String(url);
          this.__qn_m = method;
          this.__qn_h = {};
        } catch (e) {}
        return pageOpen.apply(this, arguments);
      };
      proto.setRequestHeader = function (name, value) {
        try {
          if (this.__qn_h) this.__qn_h[String(name)] = String(value);
        } catch (e) {}
        return pageSetHeader.apply(this, arguments);
      };
      proto.send = function (body) {
        try {
          var xhr = this;
          var url = xhr.__qn_u;
          if (url !== undefined && relevant(url)) {
            var req = capturedRequest(url, xhr.__qn_m, xhr.__qn_h, body);
            xhr.addEventListener('load', function () {
              try {
                if (relevant(url)) queue(url, xhr.responseText, req);
              } catch (e) {}
            });
          }
        } catch (e) {}
        return pageSend.apply(this, arguments);
      };
    }
  } catch (e) {}
})();

// Evaluated by the poller every 3 s in the anchor dashboard's window: hands over up to 30 queued
// comments (oldest first) and the page state as one JSON text. Never throws.
(function () {
  try {
    var list = window.__quillonComments;
    var items = Array.isArray(list) ? list.splice(0, 30) : [];
    return JSON.stringify({
      injected: !!window.__quillonAnchor,
      url: String(location.href),
      panelFound: window.__quillonPanelFound === true,
      items: items
    });
  } catch (e) {
    var url = '';
    try {
      url = String(location.href);
    } catch (e2) {}
    return JSON.stringify({injected: false, url: url, items: []});
  }
})()

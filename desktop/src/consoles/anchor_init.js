// Runs at the start of every page of the anchor dashboard's window. It watches the dashboard's
// interaction-comment card ("互动评论") and queues the viewers' new comments and room events in
// window.__quillonComments for the poller to collect; window.__quillonPanelFound tells whether the
// card is on the page. Nothing outside the card is ever read, and only lines that appear after the
// watch started count. An exception ends the handling of the current batch of page changes only.
(function () {
  try {
    if (window.__quillonAnchor) return;
    window.__quillonAnchor = true;
    window.__quillonInjected = true;
    window.__quillonComments = [];
    window.__quillonPanelFound = false;
  } catch (e) {
    return;
  }

  var MAX_COMMENTS = 200;
  var SEEN_FOR_MS = 120000;
  var REFRESH_MS = 3000;
  var HEADINGS = ['互动评论', '互动消息', '评论互动'];
  var BADGE_WORDS = ['level', 'grade', 'badge', 'rank', 'fans', 'medal', 'icon', 'tag', 'vip', 'label'];
  var SKIP_NODES = ['STYLE', 'SCRIPT', 'TEMPLATE', 'NOSCRIPT', 'LINK', 'META', 'INPUT', 'TEXTAREA', 'BUTTON'];
  var SKIP_TEXT_PARENTS = ['STYLE', 'SCRIPT', 'TEMPLATE', 'NOSCRIPT'];

  var seen = new Map();  // kind|user|text -> when it was queued
  var card = null;

  function clean(s) {
    return String(s).replace(/\s+/g, ' ').trim();
  }

  function contains(list, value) {
    return list.indexOf(value) !== -1;
  }

  function hasAny(text, words) {
    for (var i = 0; i < words.length; i++) {
      if (text.indexOf(words[i]) !== -1) return true;
    }
    return false;
  }

  function hasCommentInput(el) {
    var fields = el.querySelectorAll('input, textarea');
    for (var i = 0; i < fields.length; i++) {
      var placeholder = fields[i].getAttribute('placeholder');
      if (placeholder && placeholder.indexOf('评论') !== -1) return true;
    }
    return false;
  }

  // The card: the first ancestor (of at most 10) of a heading that holds the comment input.
  function findCard() {
    if (card && card.isConnected) return card;
    card = null;
    var candidates = document.querySelectorAll('h1, h2, h3, h4, h5, h6, div, span, p, strong');
    for (var i = 0; i < candidates.length; i++) {
      var heading = candidates[i];
      if (heading.children.length > 2 || !contains(HEADINGS, clean(heading.textContent))) continue;
      var el = heading.parentElement;
      for (var up = 0; el && up < 10; up++, el = el.parentElement) {
        if (hasCommentInput(el)) {
          card = el;
          return card;
        }
      }
    }
    return null;
  }

  // A list item: its parent has another child of the same tag and class.
  function isListItem(el) {
    var parent = el.parentElement;
    if (!parent) return false;
    var cls = el.getAttribute('class');
    for (var c = parent.firstElementChild; c; c = c.nextElementSibling) {
      if (c !== el && c.tagName === el.tagName && c.getAttribute('class') === cls) return true;
    }
    return false;
  }

  // Text inside a level, fan-club or similar badge (six elements up at most, the item not counted).
  function inBadge(textNode, item) {
    var el = textNode.parentElement;
    for (var up = 0; el && el !== item && up < 6; up++, el = el.parentElement) {
      var cls = el.getAttribute('class');
      if (cls && hasAny(cls.toLowerCase(), BADGE_WORDS)) return true;
    }
    return false;
  }

  function kindOf(text) {
    if (text.indexOf('进入了直播间') !== -1 || text.indexOf('来到直播间') !== -1 ||
        text.slice(-2) === '来了') return 'enter';
    if (hasAny(text, ['关注了主播', '关注了你', '关注了直播间'])) return 'follow';
    if (hasAny(text, ['点赞', '点了赞'])) return 'like';
    if (hasAny(text, ['送出', '送了', '礼物'])) return 'gift';
    if (text.indexOf('分享了') !== -1) return 'share';
    return 'comment';
  }

  function parseItem(item) {
    var pieces = [];
    var walker = document.createTreeWalker(item, NodeFilter.SHOW_TEXT, null);
    for (var n = walker.nextNode(); n; n = walker.nextNode()) {
      var parent = n.parentElement;
      if (parent && contains(SKIP_TEXT_PARENTS, parent.tagName)) continue;
      if (inBadge(n, item)) continue;
      var piece = clean(n.nodeValue);
      if (piece) pieces.push(piece);
    }
    if (!pieces.length) return null;
    var joined = pieces.join(' ');
    // Rows of room figures: percentages, or only digits and separators.
    if (joined.length < 2 || joined.length > 160 || joined.indexOf('%') !== -1 || /^[\d\s.:\-]+$/.test(joined)) {
      return null;
    }
    if (pieces.length >= 3 && /^\d{1,3}$/.test(pieces[1])) pieces.splice(1, 1);  // a level number
    var user;
    var text;
    if (pieces.length >= 2) {
      user = pieces[0].replace(/[:：]\s*$/, '');
      text = pieces.slice(1).join(' ');
    } else {
      var m = /^(.{1,24}?)[:：]\s*(.+)$/.exec(pieces[0]);
      if (!m) return null;
      user = m[1];
      text = m[2];
    }
    user = clean(user);
    text = clean(text);
    if (!user || !text || user.length > 24 || text.length > 100 || /^\d+$/.test(user)) return null;
    return {
      kind: kindOf(text),
      user: user,
      text: text,
      raw: {cls: item.getAttribute('class') || '', html: item.outerHTML.slice(0, 400)}
    };
  }

  function queueComment(c) {
    var key = c.kind + '|' + c.user + '|' + c.text;
    var now = Date.now();
    seen.forEach(function (at, k) {
      if (now - at > SEEN_FOR_MS) seen.delete(k);
    });
    if (seen.has(key)) return;
    seen.set(key, now);
    var list = window.__quillonComments;
    if (!Array.isArray(list)) return;
    list.push(c);
    while (list.length > MAX_COMMENTS) list.shift();
  }

  function handleAdded(node, within) {
    if (node.nodeType !== 1 || contains(SKIP_NODES, node.tagName)) return;
    if (node.querySelector('input, textarea')) return;  // the card itself re-rendering
    var item = null;
    var el = node;
    for (var up = 0; up < 4 && el && el !== within; up++, el = el.parentElement) {
      if (isListItem(el)) {
        item = el;
        break;
      }
    }
    if (!item) return;
    var c = parseItem(item);
    if (c) queueComment(c);
  }

  function onBatch(records) {
    try {
      var found = findCard();
      window.__quillonPanelFound = !!found;
      if (!found) return;
      for (var i = 0; i < records.length; i++) {
        var added = records[i].addedNodes;
        for (var j = 0; j < added.length; j++) {
          if (added[j] !== found && found.contains(added[j])) handleAdded(added[j], found);
        }
      }
    } catch (e) {}
  }

  function start() {
    try {
      new MutationObserver(onBatch).observe(document, {childList: true, subtree: true});
    } catch (e) {}
    setInterval(function () {
      try {
        window.__quillonPanelFound = !!findCard();
      } catch (e) {}
    }, REFRESH_MS);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();

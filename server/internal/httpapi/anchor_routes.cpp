// The comment feed's routes. The feed itself, its auto-reply task and the way it learns the
// outcomes of the comments it handed over live in the feed package.
//
// The heartbeat and comment posts belong to the desktop program, which never reads their
// answers: they always answer 204, and a body they cannot read changes nothing. The page's
// routes answer through decode and writeJSON.
#include <exception>

#include "base/log.h"
#include "base/text.h"
#include "feed/anchor.h"
#include "feed/auto_reply.h"
#include "httpapi/rooms.h"
#include "httpapi/server.h"
#include "liveloop/loop.h"
#include "types/types.h"

namespace httpapi {

namespace {

// Turns HTTP requests into calls on one shared comment feed, and that feed's state back into JSON.
// Heartbeats update what the feed knows about the dashboard window. Posted comments are trimmed,
// filtered and added, after which the replier gets one chance to pick something to answer. The
// page reads the result as a status built by statusOf, which the settings route also returns, and
// it can push a single comment to the replier by hand. The live loop is optional: where it is
// null, comment counts and reply settings are simply not passed to it.
struct anchorHeartbeatIn {
  std::string URL;
  bool PanelFound = false;
  static constexpr const char* json_name = "anchorHeartbeatIn";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("url", &anchorHeartbeatIn::URL), field("panelFound", &anchorHeartbeatIn::PanelFound)};
  }
};

// The item's "raw" key is left out on purpose: a field here could not tell a missing key from an
// explicit null, so anchorComments looks it up in the parsed JSON instead.
struct anchorItemIn {
  std::string Kind, User, Text;
  static constexpr const char* json_name = "anchorItemIn";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("kind", &anchorItemIn::Kind), field("user", &anchorItemIn::User),
                      field("text", &anchorItemIn::Text)};
  }
};

struct anchorCommentsIn {
  std::vector<anchorItemIn> Items;
  static constexpr const char* json_name = "anchorCommentsIn";
  static constexpr auto json_fields() { return std::tuple{base::json::field("items", &anchorCommentsIn::Items)}; }
};

// Each key is optional so that a partial body works: a missing key stays empty and can be told
// apart from an explicit false, which for capture or autoReply means switching it off.
struct anchorSettingsIn {
  std::optional<bool> AutoReply;
  std::optional<bool> Capture;
  std::optional<std::int64_t> ReplyEverySec;
  std::optional<bool> ClearRecent;
  static constexpr const char* json_name = "anchorSettingsIn";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("autoReply", &anchorSettingsIn::AutoReply), field("capture", &anchorSettingsIn::Capture),
                      field("replyEverySec", &anchorSettingsIn::ReplyEverySec),
                      field("clearRecent", &anchorSettingsIn::ClearRecent)};
  }
};

struct anchorReplyIn {
  std::string User, Text;
  static constexpr const char* json_name = "anchorReplyIn";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("user", &anchorReplyIn::User), field("text", &anchorReplyIn::Text)};
  }
};

struct anchorStatusReply {
  bool AutoReply = false;
  bool Capture = false;
  bool LoggedIn = false;
  bool PanelFound = false;
  std::vector<feed::LiveComment> Recent;
  std::int64_t ReplyEverySec = 0;
  std::int64_t Total = 0;
  bool WindowOpen = false;
  static constexpr const char* json_name = "anchorStatusReply";
  static constexpr auto json_fields() {
    using base::json::field;
    // Keys are written in the order listed here, and the route tests compare the whole status body
    // as text, so reordering these fields breaks them.
    return std::tuple{field("autoReply", &anchorStatusReply::AutoReply),
                      field("capture", &anchorStatusReply::Capture),
                      field("loggedIn", &anchorStatusReply::LoggedIn),
                      field("panelFound", &anchorStatusReply::PanelFound),
                      field("recent", &anchorStatusReply::Recent),
                      field("replyEverySec", &anchorStatusReply::ReplyEverySec),
                      field("total", &anchorStatusReply::Total),
                      field("windowOpen", &anchorStatusReply::WindowOpen)};
  }
};

// The body's one JSON value, and the value itself for keys the record cannot tell apart.
base::Error readAnchorBody(Request& r, base::json::Value& raw) {
  auto body = r.body();
  if (!body) return body.error();
  auto v = base::json::parse_first(*body);
  if (!v) return v.error();
  // Assigned only after a successful parse, so on an error the caller's value is left as it was.
  raw = std::move(*v);
  return {};
}

// Runs a page route's work; a crash inside is logged and answered 500 when nothing was answered.
template <class F>
void guardedAnchor(std::string_view route, ResponseWriter& w, F&& work) {
  try {
    work();
  } catch (...) {
    base::logf("[anchor] {} failed: {}", route, base::exception_text(std::current_exception()));
    if (w.status() == 0) writeErr(w, 500, "internal error");
  }
}

anchorStatusReply statusOf(feed::AnchorFeed& feed) {
  anchorStatusReply out;
  auto [open, loggedIn] = feed.status();
  out.WindowOpen = open;
  out.LoggedIn = loggedIn;
  auto snap = feed.snapshot();
  // Index of the first comment to list. With 100 held and a limit of 30 it is 70, so items 70 to
  // 99 go out, oldest first. The size check comes first because the subtraction is unsigned and
  // would wrap round to a huge index when fewer are held.
  const std::size_t from =
      snap.recent.size() > feed::kAnchorStatusRecent ? snap.recent.size() - feed::kAnchorStatusRecent : 0;
  out.Recent.assign(snap.recent.begin() + static_cast<std::ptrdiff_t>(from), snap.recent.end());
  out.Total = snap.total;
  out.AutoReply = snap.autoReply;
  // The cast cuts the interval down to whole seconds, the unit the settings route takes.
  out.ReplyEverySec = std::chrono::duration_cast<std::chrono::seconds>(feed.replyEvery()).count();
  out.Capture = feed.capture();
  out.PanelFound = feed.panelFound();
  return out;
}

}  // namespace

// ---- Routes ----

void FeedRoutes::Register(Router& m) {
  addRoute(m, this, "POST", "/api/anchor/heartbeat", &FeedRoutes::anchorHeartbeat);
  addRoute(m, this, "POST", "/api/anchor/comments", &FeedRoutes::anchorComments);
  addRoute(m, this, "GET", "/api/anchor/status", &FeedRoutes::anchorStatus);
  addRoute(m, this, "PUT", "/api/anchor/settings", &FeedRoutes::anchorSettings);
  addRoute(m, this, "POST", "/api/anchor/reply", &FeedRoutes::anchorReply);
  addRoute(m, this, "GET", "/api/anchor/samples", &FeedRoutes::anchorSamples);
}

void FeedRoutes::anchorHeartbeat(ResponseWriter& w, Request& r) {
  try {
    anchorHeartbeatIn in;
    base::json::Value raw;
    // An unreadable body still counts as a heartbeat, reported with an empty URL and no panel. The
    // reset to {} matters because from_value may fail after filling some of the fields.
    if (readAnchorBody(r, raw) || base::json::from_value(raw, in)) in = {};
    anchor->heartbeat(std::move(in.URL), in.PanelFound);
  } catch (...) {
    base::logf("[anchor] heartbeat failed: {}", base::exception_text(std::current_exception()));
  }
  if (w.status() == 0) w.writeHeader(204);
}

void FeedRoutes::anchorComments(ResponseWriter& w, Request& r) {
  try {
    base::json::Value raw;
    anchorCommentsIn in;
    // The batch is read as a whole: one item of the wrong type, such as a numeric user, makes
    // from_value fail and none of the items is taken in. The conversion runs only if the body
    // itself could be parsed.
    if (base::Error err = readAnchorBody(r, raw); err || (err = base::json::from_value(raw, in))) {
      base::logf("[anchor] comments ignored, unreadable body: {}", err);
      return w.writeHeader(204);
    }
    // Read once, so the whole batch is treated alike even if the setting changes meanwhile.
    const bool capture = anchor->capture();
    // The untyped array runs parallel to in.Items, so index i means the same item in both. The
    // pointer refers into raw, which must stay unchanged during the loop.
    const base::json::Value* items = raw.contains("items") && raw["items"].is_array() ? &raw["items"] : nullptr;
    bool fresh = false;
    std::int64_t comments = 0;  // viewers' comments taken in (room events are no comments)
    for (std::size_t i = 0; i < in.Items.size(); ++i) {
      if (items && i < items->size()) {
        const base::json::Value& item = (*items)[i];
        // Comes before the capture and junk checks, so samples are kept with capture off and for
        // items that are then refused. An explicit null counts as a sample; a missing key does
        // not.
        if (item.is_object() && item.contains("raw")) anchor->addSample(item["raw"]);
      }
      if (!capture) continue;
      const std::string user = base::trim_space(in.Items[i].User);
      const std::string text = base::trim_space(in.Items[i].Text);
      if (feed::junkComment(user, text)) continue;
      feed::LiveComment c;
      c.Kind = in.Items[i].Kind;
      c.User = user;
      c.Text = text;
      // Must be worked out before add, because c is moved from there.
      const bool comment = c.cls() != feed::CommentClass::Event;
      // A repeat of a recent comment is refused here and neither counts as a comment nor triggers
      // a pick.
      if (anchor->add(std::move(c))) {
        fresh = true;
        if (comment) comments++;
      }
    }
    if (loop) loop->NoteComments(comments);
    // One pick after the whole batch, so the replier chooses with all the new items in view. The
    // time comes from the feed's own clock, so a replaced clock governs picks as well.
    if (fresh) replier->pickOnce(anchor->now());
  } catch (...) {
    base::logf("[anchor] comments failed: {}", base::exception_text(std::current_exception()));
  }
  if (w.status() == 0) w.writeHeader(204);
}

void FeedRoutes::anchorStatus(ResponseWriter& w, Request&) {
  guardedAnchor("status", w, [&] { writeJSON(w, statusOf(*anchor)); });
}

void FeedRoutes::anchorSettings(ResponseWriter& w, Request& r) {
  guardedAnchor("settings", w, [&] {
    anchorSettingsIn in;
    // On failure decode has already written the error answer, so nothing more may be sent.
    if (!decode(w, r, in)) return;
    // An interval out of range is ignored without an error: 601 leaves 30 in place, while 600 is
    // accepted. This must run before the loop stores its copy, which is read back from the feed.
    anchor->applySettings(in.AutoReply, in.Capture, in.ReplyEverySec);
    // A resume of the live broadcast answers comments as the operator just set it: stored
    // before this answers.
    if (loop) loop->KeepReplySettings(replySettingsOf(anchor.get()));
    // Done before statusOf so that the answer already shows the empty list. The total is not
    // reset.
    if (in.ClearRecent.value_or(false)) anchor->clearRecent();
    writeJSON(w, statusOf(*anchor));
  });
}

void FeedRoutes::anchorReply(ResponseWriter& w, Request& r) {
  guardedAnchor("reply", w, [&] {
    anchorReplyIn in;
    if (!decode(w, r, in)) return;
    feed::LiveComment c;
    // The page sends just user and text, so the kind is looked up in the feed.
    c.Kind = anchor->kindOf(in.User, in.Text);
    c.User = in.User;
    c.Text = in.Text;
    // Marked before the hand-over: the other way round, the mark could land after an outcome that
    // came back quickly.
    anchor->markReplied(in.User, in.Text);
    replier->handOff(c);
    // Confirms the hand-over, not an answer; the outcome appears later in the status.
    w.writeHeader(204);
  });
}

void FeedRoutes::anchorSamples(ResponseWriter& w, Request&) {
  guardedAnchor("samples", w, [&] {
    // Starts as an explicit array so that an empty feed answers [] and not null.
    base::json::Value list = base::json::Value::array();
    for (auto& v : anchor->samples()) list.push_back(std::move(v));
    writeJSON(w, list);
  });
}

}  // namespace httpapi

// Go-live control: the readiness of a room, its start with the automatic stop, stop, pause,
// resume, focus and the live loop's snapshot.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "feed/anchor.h"
#include "httpapi/rooms.h"
#include "store/store.h"

namespace httpapi {

// Wrapped by notReady so that startRoom can tell, with base::is, a room that still lacks something
// (400) from a store read that failed (500).
const base::Error ErrNotReady = base::sentinel("直播间还不能开播");
const base::Error ErrAutoStopRange = base::errorf("最长直播时长需在 0 到 {} 小时之间", kMaxAutoStopHours);

namespace {

// AutoStopAt is Unix milliseconds. It is marked omitempty, so a start without an automatic stop
// has no "autoStopAt" key at all, and a client must test for the key and not for 0.
struct startRoomResponse {
  std::string SessionID;
  types::LoopState State = types::LoopState::Idle;
  std::int64_t AutoStopAt = 0;
  static constexpr const char* json_name = "startRoomResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return std::tuple{field("sessionId", &startRoomResponse::SessionID), field("state", &startRoomResponse::State),
                      field("autoStopAt", &startRoomResponse::AutoStopAt, omitempty)};
  }
};

struct stateReply {
  types::LoopState State = types::LoopState::Idle;
  static constexpr const char* json_name = "stateReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("state", &stateReply::State)};
  }
};

// The stop route's optional body: why the room stops, when it is not the operator's own stop.
struct stopBody {
  std::string Reason;  // "" or "operator", "signout", "update", "quit"
  static constexpr const char* json_name = "stopBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("reason", &stopBody::Reason)};
  }
};

struct focusBody {
  std::string ProductID;
  static constexpr const char* json_name = "focusBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("productId", &focusBody::ProductID)};
  }
};

constexpr const char* kAutoStopLog = "已到设定的最长直播时长,自动下播";

// Puts all the problems into one text, split by ";" after the prefix, so the operator sees
// everything to fix at once. With two problems the text is prefix, first message, ";", second
// message. The wrapped ErrNotReady keeps the cause testable whatever the text says.
base::Error notReady(const std::vector<roomProblem>& problems) {
  std::string text = "直播间还不能开播:";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) text += ";";
    text += problems[i].Message;
  }
  return base::Error::wrap(std::move(text), ErrNotReady);
}

}  // namespace

// Collects what a start needs and lists what is missing. An error means only that the store could
// not be read; a room that lacks something still returns a value, with problems filled and run as
// complete as it can be. Callers must therefore look at problems before using run, as buildRoomRun
// does.
base::Result<roomReadinessResult> roomReadiness(roomBase& s, const types::Room& room) {
  auto idx = loadRoomIndex(s);
  if (!idx) return idx.error();
  auto views = roomProducts(s, room.ID, *idx);
  if (!views) return views.error();
  auto lines = s.store->ListRoomScripts(room.ID);
  if (!lines) return lines.error();

  roomReadinessResult out;
  liveloop::RoomRun& run = out.run;
  run.Room = room;
  // Grouped by product id, each product's lines keeping the order the store lists them in.
  for (const auto& l : *lines) run.Scripts[l.ProductID].push_back(types::ScriptLine{l.Type, l.Text});

  std::vector<std::string> unscripted;
  for (const auto& v : *views) {
    run.Products.push_back(v.product);
    // No break here: if several products are flagged as focus, the last one in the list wins.
    if (v.IsFocus) run.FocusProductID = v.product.ID;
    auto it = run.Scripts.find(v.product.ID);
    if (it == run.Scripts.end() || it->second.empty()) unscripted.push_back(v.product.Title);
  }
  // The outer loop runs over the room's own ids, so run.Hosts keeps the room's order and not the
  // index's. An id that is unknown or belongs to a disabled host is passed over silently; it
  // becomes a problem only when no host is left.
  for (const auto& id : room.HostIDs) {
    for (const auto& h : idx->hosts) {
      if (h.ID == id && h.Enabled) {
        run.Hosts.push_back(h);
        break;
      }
    }
  }
  // Problems are added in a fixed order, products, scripts, host, and notReady joins them in that
  // order. A room without products gets no scripts problem, since there is nothing to be
  // unscripted.
  if (run.Products.empty()) out.problems.push_back({"products", "还没有选择商品"});
  if (!unscripted.empty()) {
    std::string msg = "以下商品还没有话术:";
    for (std::size_t i = 0; i < unscripted.size(); ++i) msg += (i ? "、" : "") + unscripted[i];
    out.problems.push_back({"scripts", msg});
  }
  if (run.Hosts.empty()) out.problems.push_back({"host", "还没有选择启用的虚拟主播"});
  return out;
}

base::Result<liveloop::RoomRun> buildRoomRun(roomBase& s, const types::Room& room) {
  auto got = roomReadiness(s, room);
  if (!got) return got.error();
  if (!got->problems.empty()) return notReady(got->problems);
  return std::move(got->run);
}

// Turns a length in hours into a stop time and arms it. For example, 0.5 hours from startedAt
// gives startedAt + 1,800,000 ms. Returns the stop time, or 0 when there is no automatic stop.
std::int64_t planAutoStop(LiveRoutes& s, const std::string& roomID, const std::string& sessionID,
                          std::int64_t startedAt, double hours) {
  // Written as a negation so that NaN also counts as no limit. Disarming matters here: a plan left
  // by an earlier session would otherwise stay armed.
  if (!(hours > 0)) {
    s.autoStop.disarm();
    return 0;
  }
  if (startedAt == 0) startedAt = base::unix_millis_now();
  return planAutoStopAt(s, roomID, sessionID, liveloop::stopTimeOf(startedAt, hours));
}

// Arms the stop for an absolute time in Unix milliseconds; zero or less disarms. It replaces the
// plan held before, as there is one autoStop for the routes.
std::int64_t planAutoStopAt(LiveRoutes& s, const std::string& roomID, const std::string& sessionID,
                            std::int64_t stopAt) {
  if (stopAt <= 0) {
    s.autoStop.disarm();
    return 0;
  }
  const std::int64_t now = base::unix_millis_now();
  base::Duration wait = std::chrono::milliseconds(stopAt - now);
  // The hook changes only how long the timer waits. The plan and the returned value keep the real
  // stopAt, so a test can fire early and still check the time that clients are told.
  if (s.roomTiming.autoStopWait) wait = s.roomTiming.autoStopWait(wait);
  LiveRoutes* self = &s;
  // The callback holds a plain pointer to the routes, so they must outlive any armed timer. It
  // gets the plan as its argument, which lets fireAutoStop compare the session it was made for
  // with the live one.
  s.autoStop.arm(AutoStopPlan{roomID, sessionID, stopAt}, wait,
                 [self](const AutoStopPlan& plan) { fireAutoStop(*self, plan); });
  return stopAt;
}

void fireAutoStop(LiveRoutes& s, const AutoStopPlan& plan) {
  // A session can end without stopRoom, which leaves its plan armed. Comparing session ids, not
  // room ids, keeps such a plan from stopping a later broadcast, even one of the same room.
  if (!s.loop || s.loop->Current().SessionID != plan.SessionID) return;
  base::logf("[live] auto-stop of room {} session {}", plan.RoomID, plan.SessionID);
  // Published before Stop so that the page shows the reason ahead of the state changes the stop
  // causes.
  s.loop->Publish(liveloop::EventType::Log, base::json::Value(kAutoStopLog));
  (void)s.loop->Stop(liveloop::EndReason::MaxTime);
}

void LiveRoutes::Register(Router& m) {
  addRoute(m, this, "POST", "/api/rooms/{id}/start", &LiveRoutes::startRoom);
  addRoute(m, this, "POST", "/api/rooms/{id}/stop", &LiveRoutes::stopRoom);
  addRoute(m, this, "GET", "/api/live/autostop", &LiveRoutes::liveAutoStop);
  addRoute(m, this, "GET", "/api/live/current", &LiveRoutes::liveCurrent);
  addRoute(m, this, "POST", "/api/live/focus", &LiveRoutes::liveFocus);
  addRoute(m, this, "POST", "/api/live/pause", &LiveRoutes::livePause);
  addRoute(m, this, "POST", "/api/live/resume", &LiveRoutes::liveResume);
  addRoute(m, this, "GET", "/api/live/autoresume", &LiveRoutes::autoResumeState);
  addRoute(m, this, "POST", "/api/live/autoresume", &LiveRoutes::autoResumeStart);
}

// The checks run from cheap to costly, and each answers at once: unknown room, unreadable body,
// hours out of range, room not ready, no loop. Nothing is started or armed until all have passed.
void LiveRoutes::startRoom(ResponseWriter& w, Request& r) {
  auto room = getRoomOr404(*this, w, r);
  if (!room) return;
  startRoomRequest req;
  if (!decodeOptional(w, r, req)) return;
  // The negated form refuses NaN too, which would pass a plain "below 0 or above the maximum"
  // test. Both ends are allowed, and 0 means no automatic stop.
  if (!(req.MaxHours >= 0 && req.MaxHours <= kMaxAutoStopHours)) return writeErr(w, 400, ErrAutoStopRange);
  auto built = buildRoomRun(*this, *room);
  if (!built) {
    if (base::is(built.error(), ErrNotReady)) return writeErr(w, 400, built.error());
    return writeErr(w, 500, userText(built.error()));
  }
  if (!loop) return writeErr(w, 500, "直播引擎不可用");
  liveloop::RoomRun run = std::move(built).value();
  // Any output other than "phone", an empty one included, becomes "pc" and is not refused.
  run.Output = req.Output == "phone" ? "phone" : "pc";
  run.DeviceID = req.DeviceID;
  run.Voice = req.Voice;
  run.QueueLowWatermark = cfg ? static_cast<int>(cfg->Get().QueueLowWatermark) : 0;
  run.Record.MaxHours = req.MaxHours;
  run.Record.Reply = replySettingsOf(anchor.get());

  auto [session, err] = loop->StartRoom(std::move(run));
  if (err) {
    // 409 marks what the operator can clear up and try again: another broadcast, a device that
    // does not open, a start that was interrupted. Everything else is a 500.
    if (base::is(err, liveloop::ErrAlreadyRunning)) return writeErr(w, 409, "已有直播在进行,请先关闭");
    if (base::is(err, liveloop::ErrDeviceUnavailable) || base::is(err, liveloop::ErrStartInterrupted)) {
      return writeErr(w, 409, userText(err));
    }
    return writeErr(w, 500, userText(err));
  }
  startRoomResponse out;
  out.SessionID = session.ID;
  // Planned only after the start succeeded, and counted from the session's own start time, so the
  // limit matches the stored session. With MaxHours 0 this call also clears a plan left from
  // before.
  out.AutoStopAt = planAutoStop(*this, room->ID, session.ID, session.StartedAt, req.MaxHours);
  out.State = loop->State();
  writeJSON(w, out);
}

// Stops the room only if it is the one now live. The reason is checked first, so a bad reason gets
// 400 even when nothing is live.
void LiveRoutes::stopRoom(ResponseWriter& w, Request& r) {
  const std::string id = r.pathValue("id");
  stopBody body;
  if (!decodeOptional(w, r, body)) return;
  liveloop::EndReason why = liveloop::EndReason::Operator;
  if (!body.Reason.empty()) {
    auto named = base::json::from_name<liveloop::EndReason>(body.Reason);
    // What the routes may name: never the automatic stop's or a crash's reason, nor the
    // schedule's (nothing stops by the schedule; stored ends that name it still read).
    if (!named || *named == liveloop::EndReason::MaxTime || *named == liveloop::EndReason::Crash ||
        *named == liveloop::EndReason::Schedule) {
      return writeErr(w, 400, "未知的下播原因: " + base::rune_cut(body.Reason, 40));
    }
    why = *named;
  }
  const std::string active = activeRoomID(*this);
  // The test for an empty id stands apart so that "nothing is live" can never match an empty path
  // id.
  if (active.empty() || active != id) return writeErr(w, 409, "该直播间没有在直播");
  if (auto err = loop->Stop(why)) return writeErr(w, 500, userText(err));
  // Only after Stop succeeded: if it fails, the broadcast goes on and its automatic stop must stay
  // armed.
  autoStop.disarm();
  writeJSON(w, stateReply{loop->State()});
}

// The body is required here, unlike for start and stop, and is read before the loop is looked at,
// so an empty one gets 400 even while nothing is live. A product the loop refuses is 400 as well;
// 409 is kept for no live room.
void LiveRoutes::liveFocus(ResponseWriter& w, Request& r) {
  focusBody body;
  if (!decode(w, r, body)) return;
  if (!loop) return writeErr(w, 409, liveloop::ErrNotRunning);
  if (auto err = loop->FocusProduct(body.ProductID)) {
    if (base::is(err, liveloop::ErrNotRunning)) return writeErr(w, 409, err);
    return writeErr(w, 400, userText(err));
  }
  w.writeHeader(204);
}

void LiveRoutes::livePause(ResponseWriter& w, Request&) {
  if (activeRoomID(*this).empty()) return writeErr(w, 409, liveloop::ErrNotRunning);
  loop->Pause();
  w.writeHeader(204);
}

void LiveRoutes::liveResume(ResponseWriter& w, Request&) {
  if (activeRoomID(*this).empty()) return writeErr(w, 409, liveloop::ErrNotRunning);
  loop->Resume();
  w.writeHeader(204);
}

namespace {

// The broadcast of the live session, or null: the room's sessions as stored, the live one as the
// loop holds it (its record, and with it its link to the session it resumed, may not be written
// yet; its count is the stored one, written before each sentence is told). A store that cannot
// be read leaves it null (the snapshot is still answered: the desktop program's keep-awake reads
// it).
base::json::Value currentBroadcast(LiveRoutes& s, const liveloop::Current& cur) {
  if (cur.SessionID.empty()) return nullptr;
  auto sessions = s.store->ListSessions(cur.RoomID);
  // Carries the first read's error over into links, so the one check below covers both reads.
  auto links = sessions ? s.store->ListSessionLinks(cur.RoomID)
                        : base::Result<std::vector<store::SessionLink>>(sessions.error());
  if (!links) {
    base::logf("[live] the live broadcast: {}", userText(links.error()));
    return nullptr;
  }
  auto live = std::find_if(sessions->begin(), sessions->end(), [&](const auto& x) { return x.ID == cur.SessionID; });
  if (live == sessions->end()) {
    types::LiveSession held;
    held.ID = cur.SessionID;
    held.RoomID = cur.RoomID;
    held.HostID = cur.HostID;
    held.StartedAt = cur.StartedAt;
    held.Status = "live";
    held.Sentences = cur.Sentences;
    sessions->push_back(held);
    live = sessions->end() - 1;
  }
  store::StoredRecord held;
  s.loop->RecordOf(cur.SessionID, held);
  if (held.record && !held.record->PreviousSessionID.empty()) {
    // The link the loop holds takes the place of any stored one. Erasing first keeps a single link
    // for this session, so grouping cannot see it twice.
    links->erase(
        std::remove_if(links->begin(), links->end(), [&](const auto& l) { return l.SessionID == cur.SessionID; }),
        links->end());
    links->push_back({cur.SessionID, held.record->PreviousSessionID, 0});
  }
  const std::vector<Broadcast> grouped = groupBroadcasts(*sessions, *links, base::unix_millis_now());
  const Broadcast* b = broadcastOf(grouped, cur.SessionID);
  return b ? toJSON(*b) : base::json::Value(nullptr);
}

}  // namespace

// The loop's snapshot, and the broadcast it is part of ("broadcast", null while none is live).
void LiveRoutes::liveCurrent(ResponseWriter& w, Request&) {
  liveloop::Current cur;
  cur.State = types::LoopState::Idle;
  // One snapshot serves both the answer and the broadcast lookup, so the two speak of the same
  // session even if the loop moves on meanwhile.
  if (loop) cur = loop->Current();
  base::json::Value out = base::json::to_value(cur);
  out["broadcast"] = loop ? currentBroadcast(*this, cur) : base::json::Value(nullptr);
  writeJSON(w, out);
}

void LiveRoutes::liveAutoStop(ResponseWriter& w, Request&) {
  AutoStopPlan plan = autoStop.current();
  // A plan whose session is no longer live is shown as empty. Only the local copy is cleared: the
  // timer stays armed, and fireAutoStop makes the same check when it fires.
  if (!plan.SessionID.empty() && (!loop || loop->Current().SessionID != plan.SessionID)) plan = AutoStopPlan{};
  writeJSON(w, plan);
}

}  // namespace httpapi

// The automatic resume of a broadcast that ended unexpectedly. The desktop program asks for it
// after it started a server again that had died, or after it found itself killed and started
// again: the broadcast this start of the server found still live (and marked failed,
// "程序异常退出") starts again with the room and the settings it started with and the rest of its
// maximum time, in the state the operator left it in (paused, the focus product, the product
// being spoken, the comment answers' settings), as a new session linked to the one that ended.
//
// Codes of the answer ("code"; "ready" / "resumed" when it goes):
//   "disabled"        resuming is switched off
//   "signed_out"      the account signed out in this server's life
//   "live"            a room is live already
//   "none"            no broadcast was ever recorded
//   "not_unexpected"  the last broadcast ended normally or never got going
//   "silent"          the broadcast that died never spoke a sentence (nor did the segments
//                     before it, when it was a resume)
//   "no_settings"     it kept no start settings (a session from before the record)
//   "stale"           it was last seen alive longer ago than the bound (10 minutes)
//   "age_unknown"     when it was last seen alive cannot be known (a time after now: the clock
//                     was set back)
//   "room_gone"       its room was deleted
//   "time_up"         its maximum time is used up
//   "cap"             its room was resumed cap times within the window already
//   "not_ready"       the room cannot go live any more (the start's own refusal)
//   "start_failed"    the start itself failed
//   "read_failed"     the database could not be read
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/config.h"
#include "feed/anchor.h"
#include "httpapi/rooms.h"
#include "liveloop/loop.h"
#include "store/store.h"

namespace httpapi {

namespace {

constexpr const char* kServerDied = "server-died";
constexpr const char* kDesktopRestarted = "desktop-restarted";

struct resumeBody {
  std::string Reason;
  static constexpr const char* json_name = "resumeBody";
  static constexpr auto json_fields() { return std::tuple{base::json::field("reason", &resumeBody::Reason)}; }
};

struct resumeRefusal {
  std::string Error, Code;
  static constexpr const char* json_name = "resumeRefusal";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("error", &resumeRefusal::Error), field("code", &resumeRefusal::Code)};
  }
};

struct resumeStarted {
  std::string SessionID, PreviousSessionID, RoomID, Message;
  std::int64_t Count = 0;
  std::int64_t AutoStopAt = 0;
  static constexpr const char* json_name = "resumeStarted";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return std::tuple{
        field("sessionId", &resumeStarted::SessionID), field("previousSessionId", &resumeStarted::PreviousSessionID),
        field("roomId", &resumeStarted::RoomID),       field("count", &resumeStarted::Count),
        field("message", &resumeStarted::Message),     field("autoStopAt", &resumeStarted::AutoStopAt, omitempty)};
  }
};

struct resumeState {
  bool Candidate = false;
  bool Enabled = true;
  std::string Code, Message, SessionID, RoomID;
  std::int64_t Resumes = 0;  // automatic resumes of the room within the window
  std::optional<resumeOutcome> Last;
  static constexpr const char* json_name = "resumeState";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("candidate", &resumeState::Candidate), field("enabled", &resumeState::Enabled),
                      field("code", &resumeState::Code),           field("message", &resumeState::Message),
                      field("sessionId", &resumeState::SessionID), field("roomId", &resumeState::RoomID),
                      field("resumes", &resumeState::Resumes),     field("last", &resumeState::Last)};
  }
};

// What the operator left a broadcast in, as the live loop stored it ({} for a broadcast from
// before it was kept: then the start's settings count).
struct keptState {
  bool Paused = false;
  std::string FocusProductID, ProductID;
  base::json::Value Reply;
  static constexpr const char* json_name = "keptState";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("paused", &keptState::Paused), field("focusProductId", &keptState::FocusProductID),
                      field("productId", &keptState::ProductID), field("reply", &keptState::Reply)};
  }
};

// A start setting or an entry's member as it was stored, or nothing when another version or a
// damaged row holds another type there (Value::value would throw).
std::string textOf(const base::json::Value& v, std::string_view key) {
  return base::json::text_member(v, key).value_or(std::string());
}
std::int64_t intOf(const base::json::Value& v, std::string_view key) {
  return base::json::int_member(v, key).value_or(0);
}
double numberOf(const base::json::Value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : 0;
}

// How a broadcast ended, in the words of the refusal: the record's words for its reason.
std::string endWords(const std::string& reason) {
  const std::string_view words = liveloop::endReasonWords(reason);
  return words.empty() ? "已下播" : std::string(words);
}

// Whether the broadcast that died can start again, and with what.
struct verdict {
  std::string code, message;
  store::StoredRecord rec;  // the candidate's session and record ("ready", "cap")
  std::int64_t resumes = 0;
};

verdict judge(LiveRoutes& s) {
  verdict v;
  if (!s.resume.isEnabled()) return {"disabled", "已关闭“意外中断后自动复播”，不自动复播", {}, 0};
  if (s.resume.isSignedOut()) return {"signed_out", "已退出登录，不自动复播", {}, 0};
  if (!activeRoomID(s).empty()) return {"live", "已有直播在进行，不自动复播", {}, 0};
  const auto candidate = s.resume.candidate();
  if (!candidate) {
    // Nothing died with the server: say how the last broadcast ended (its end entry alone).
    auto newest = s.store->NewestSession();
    if (!newest) return {"read_failed", "读取场次失败: " + userText(newest.error()), {}, 0};
    if (!*newest) return {"none", "还没有直播过，没有可以复播的直播", {}, 0};
    const types::LiveSession& last = **newest;
    if (last.Status == "ended") {
      std::string reason;
      if (auto rec = s.store->ReadRecordPage(last.ID, store::RecordPage{})) reason = recordEndReason(*rec);
      return {"not_unexpected", "上一场直播是正常结束的（" + endWords(reason) + "），不自动复播", {}, 0};
    }
    const std::string why = base::redact_detail(last.FailReason);
    return {"not_unexpected", "上一场直播已结束（" + why + "），不是这次启动前意外中断的，不自动复播", {}, 0};
  }
  // Its record without its entries: when it was last seen alive and how often it was resumed.
  auto rec = s.store->ReadRecordPage(candidate->ID, store::RecordPage{.before = 0, .limit = 0, .lastSeen = true});
  if (!rec) return {"read_failed", "读取上一场直播的记录失败: " + userText(rec.error()), {}, 0};
  v.rec = std::move(*rec);
  // A segment that continues a broadcast (a resume: the segments before it spoke) never counts
  // as silent, though it spoke nothing itself (resumed paused and killed before it went on).
  if (v.rec.session.Sentences <= 0 && v.rec.resumeCount == 0) {
    v.code = "silent";
    v.message = "上一场直播还没有播出一句就中断了，不自动复播";
    return v;
  }
  if (!v.rec.record || !v.rec.record->Settings.contains("hostIds")) {
    v.code = "no_settings";
    v.message = "上一场直播没有留下开播设置，不能自动复播";
    return v;
  }
  const std::int64_t now = s.resume.nowMs();
  if (v.rec.lastSeen <= 0 || v.rec.lastSeen > now) {
    v.code = "age_unknown";
    v.message = "无法确定上一场直播中断了多久（系统时间可能被调整过），不自动复播";
    return v;
  }
  if (now - v.rec.lastSeen > std::chrono::duration_cast<std::chrono::milliseconds>(s.resume.maxAge).count()) {
    v.code = "stale";
    v.message = fmt::format("上一场直播中断已超过 {} 分钟，不自动复播",
                            std::chrono::duration_cast<std::chrono::minutes>(s.resume.maxAge).count());
    return v;
  }
  if (auto room = s.store->GetRoom(v.rec.session.RoomID); !room) {
    v.code = base::is(room.error(), store::ErrNotFound) ? "room_gone" : "read_failed";
    v.message = base::is(room.error(), store::ErrNotFound) ? "上一场直播的直播间已删除，不自动复播"
                                                           : "读取直播间失败: " + userText(room.error());
    return v;
  }
  const std::int64_t stopAt = intOf(v.rec.record->Settings, "stopAt");
  if (stopAt > 0 && stopAt <= now) {
    v.code = "time_up";
    v.message = "上一场直播的最长直播时长已用完，不自动复播";
    return v;
  }
  const std::int64_t since = now - std::chrono::duration_cast<std::chrono::milliseconds>(s.resume.window).count();
  auto n = s.store->CountRecordEntries(v.rec.session.RoomID, types::RecordKind::AutoResume, since);
  if (!n) return {"read_failed", "读取复播记录失败: " + userText(n.error()), {}, 0};
  v.resumes = *n;
  if (*n >= s.resume.cap) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(s.resume.window).count();
    v.code = "cap";
    v.message = fmt::format(
        "{} 分钟内已自动复播 {} 次，不再自动复播，直播已停止：程序反复异常退出，请查看日志找出原因后手动开播",
        minutes, *n);
    return v;
  }
  v.code = "ready";
  v.message = "上一场直播意外中断，可以自动复播";
  return v;
}

// The resume's number in its broadcast: one more than the session it continues had.
std::int64_t resumeNumber(const store::StoredRecord& rec) { return rec.resumeCount + 1; }

// The death it follows, in the words the record ends such a session with (whether the server or
// the whole program went: the record's "reason" tells which).
std::string announcement(std::int64_t n) {
  return fmt::format("已自动复播 (第 {} 次)：{}后已恢复直播", n, liveloop::endReasonWords("crash"));
}

}  // namespace

base::json::Value replySettingsOf(feed::AnchorFeed* anchor) {
  base::json::Value v = base::json::Value::object();
  if (!anchor) return v;
  v["autoReply"] = anchor->snapshot().autoReply;
  v["capture"] = anchor->capture();
  v["everySec"] =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(anchor->replyEvery()).count());
  return v;
}

void applyReplySettings(feed::AnchorFeed* anchor, const base::json::Value& settings) {
  if (!anchor || !settings.is_object()) return;
  auto flag = [&](const char* key) -> std::optional<bool> {
    if (settings.contains(key) && settings[key].is_boolean()) return settings[key].get<bool>();
    return std::nullopt;
  };
  std::optional<std::int64_t> every;
  if (settings.contains("everySec") && settings["everySec"].is_number_integer()) {
    every = settings["everySec"].get<std::int64_t>();
  }
  anchor->applySettings(flag("autoReply"), flag("capture"), every);
}

void LiveRoutes::autoResumeState(ResponseWriter& w, Request&) {
  const verdict v = judge(*this);
  resumeState out;
  out.Candidate = v.code == "ready";
  out.Enabled = resume.isEnabled();
  out.Code = v.code;
  out.Message = v.message;
  out.SessionID = v.rec.session.ID;
  out.RoomID = v.rec.session.RoomID;
  out.Resumes = v.resumes;
  out.Last = resume.last();
  writeJSON(w, out);
}

void LiveRoutes::autoResumeStart(ResponseWriter& w, Request& r) {
  resumeBody body;
  if (!decode(w, r, body)) return;
  if (body.Reason != kServerDied && body.Reason != kDesktopRestarted) {
    return writeErr(w, 400, "未知的复播原因: " + base::rune_cut(body.Reason, 40));
  }
  if (!loop) return writeErr(w, 500, "直播引擎不可用");
  base::MutexLock one(resume.requestMu);
  verdict v = judge(*this);
  resumeOutcome out;
  out.Reason = body.Reason;
  out.RoomID = v.rec.session.RoomID;
  out.PreviousSessionID = v.rec.session.ID;
  out.At = resume.nowMs();
  auto refuse = [&](int status, std::string code, std::string message) {
    out.Code = std::move(code);
    out.Message = std::move(message);
    base::logf("[live] 不自动复播 ({}): {}", out.Code, out.Message);
    const auto before = resume.remember(out);
    // The refusal at the cap stays in the broadcast's record (once), for the page after a reload.
    if (out.Code == "cap" && !out.PreviousSessionID.empty() &&
        !(before && before->Code == "cap" && before->PreviousSessionID == out.PreviousSessionID)) {
      loop->Note(out.PreviousSessionID, types::RecordKind::AutoResumeRefused,
                 base::json::Value{{"code", out.Code}, {"message", out.Message}, {"reason", out.Reason}});
    }
    writeStatusJSON(w, status, resumeRefusal{out.Message, out.Code});
  };
  if (v.code != "ready") {
    if (v.code == "live") {
      // Asked again after a resume made the room live (its first answer was slow to come): that
      // resume stands, and stays what the page reads.
      const auto last = resume.last();
      if (last && last->Code == "resumed" && last->SessionID == loop->Current().SessionID) {
        base::logf("[live] 再次请求复播: 第 {} 次自动复播的直播正在进行 (session {})", last->Count, last->SessionID);
        return writeStatusJSON(w, 409, resumeRefusal{v.message, v.code});
      }
    }
    if (v.code == "cap") out.Count = v.resumes;
    return refuse(409, v.code, v.message);
  }

  // The room and its settings as they were at the start, the rest of its maximum time, and what
  // the operator left it in.
  const base::json::Value& settings = v.rec.record->Settings;
  keptState kept;
  if (base::Error err = base::json::from_value(v.rec.state.Operator, kept)) {
    base::logf("[live] the operator's state of session {} partly unreadable: {}", v.rec.session.ID, err);
  }
  auto room = store->GetRoom(v.rec.session.RoomID);
  if (!room) return refuse(500, "start_failed", userText(room.error()));
  std::vector<std::string> hosts;
  if (auto err = base::json::from_value(settings["hostIds"], hosts); !err && !hosts.empty()) room->HostIDs = hosts;
  if (const std::string mode = textOf(settings, "loopMode"); !mode.empty()) room->LoopMode = mode;
  auto built = buildRoomRun(*this, *room);
  if (!built) {
    if (base::is(built.error(), ErrNotReady)) return refuse(409, "not_ready", userText(built.error()));
    return refuse(500, "start_failed", userText(built.error()));
  }
  liveloop::RoomRun run = std::move(built).value();
  // The focus as the operator last chose it, else as the broadcast began (the room's own flag
  // for a broadcast from before either was kept).
  if (!kept.FocusProductID.empty()) {
    run.FocusProductID = kept.FocusProductID;
  } else if (const std::string began = textOf(settings, "focusProductId"); !began.empty()) {
    run.FocusProductID = began;
  }
  run.Paused = kept.Paused;
  run.FirstProductID = kept.ProductID;
  run.Output = textOf(settings, "output") == "phone" ? "phone" : "pc";
  run.DeviceID = textOf(settings, "deviceId");
  run.Voice = textOf(settings, "voice");
  run.QueueLowWatermark = static_cast<int>(std::clamp<std::int64_t>(intOf(settings, "queueLowWatermark"), 0, 1000));
  if (run.QueueLowWatermark < 1 && cfg) run.QueueLowWatermark = static_cast<int>(cfg->Get().QueueLowWatermark);
  const std::int64_t n = resumeNumber(v.rec);
  const std::string message = announcement(n);
  run.Record.MaxHours = numberOf(settings, "maxHours");
  run.Record.StopAt = intOf(settings, "stopAt");
  run.Record.Reply = kept.Reply.is_object() && !kept.Reply.empty()
                         ? kept.Reply
                         : settings.contains("reply") && settings["reply"].is_object() ? settings["reply"]
                                                                                      : base::json::Value::object();
  run.Record.PreviousSessionID = v.rec.session.ID;
  run.Record.Resume = base::json::Value{{"count", n}, {"reason", body.Reason}, {"message", message}};
  applyReplySettings(anchor.get(), run.Record.Reply);

  auto [session, err] = loop->StartRoom(std::move(run));
  if (err) {
    if (base::is(err, liveloop::ErrAlreadyRunning)) return refuse(409, "live", "已有直播在进行，不自动复播");
    const bool refused = base::is(err, liveloop::ErrDeviceUnavailable) || base::is(err, liveloop::ErrStartInterrupted);
    return refuse(refused ? 409 : 500, "start_failed", "自动复播失败: " + userText(err));
  }
  resume.markUsed();
  resumeStarted reply;
  reply.SessionID = session.ID;
  reply.PreviousSessionID = v.rec.session.ID;
  reply.RoomID = session.RoomID;
  reply.Count = n;
  reply.Message = message;
  reply.AutoStopAt = planAutoStopAt(*this, session.RoomID, session.ID, intOf(settings, "stopAt"));
  out.Code = "resumed";
  out.Message = message;
  out.SessionID = session.ID;
  out.Count = n;
  (void)resume.remember(out);
  base::logf("[live] {} (room {}, session {} after {})", message, session.RoomID, session.ID, v.rec.session.ID);
  writeJSON(w, reply);
}

}  // namespace httpapi

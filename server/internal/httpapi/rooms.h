// Room operations shared by the room, go-live, dashboard and pre-live routes.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "httpapi/server.h"
#include "liveloop/loop.h"
#include "store/store.h"
#include "types/types.h"

namespace httpapi {

// The body of the start route; the pre-live check reads the same record (and ignores "maxHours").
struct startRoomRequest {
  std::string Output;
  std::string DeviceID;
  std::string Voice;
  double MaxHours = 0;
  static constexpr const char* json_name = "startRoomRequest";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("output", &startRoomRequest::Output), field("deviceId", &startRoomRequest::DeviceID),
                      field("voice", &startRoomRequest::Voice), field("maxHours", &startRoomRequest::MaxHours)};
  }
};


// An error's text as the page may see it: addresses cut to their host, credentials masked,
// shortened. Every error text that reaches a reply or an event goes through here.
std::string userText(const base::Error& err);

// Every stored product by id, and the ids of the enabled hosts.
struct roomIndex {
  std::map<std::string, types::Product> products;
  std::set<std::string> enabledHosts;
  std::vector<types::ScriptRule> hosts;  // every host, in the store's order
};

// A product of a room: the product's fields, then "isFocus".
struct RoomProductView {
  types::Product product;
  bool IsFocus = false;
};
base::json::Value toJSON(const RoomProductView& v);

// One broadcast: a start and the automatic resumes that continued it after the server's death,
// each resume a session of its own (a segment) linked through its record to the one it continues.
struct Broadcast {
  std::string ID;  // its first segment's session
  std::string RoomID;
  std::int64_t StartedAt = 0;  // its first start
  // Its last end (a segment's end is its record's end when it has one, else its session's);
  // 0 while live, and when no end is known.
  std::int64_t EndedAt = 0;
  std::string Status;                   // its last segment's: "live", "ended" or "failed"
  std::string FailReason;               // its last segment's
  std::vector<std::string> SessionIDs;  // its segments, first start first
  std::int64_t Sentences = 0;           // clips started in all of them
  // From its first start to its last end (to now while live): the time between a death and its
  // resume counts, as the stream stayed on air without a voice. GapMs is that time, each
  // segment's end to the start of the resume that continued it.
  std::int64_t DurationMs = 0;
  std::int64_t GapMs = 0;
  std::int64_t segments() const { return static_cast<std::int64_t>(SessionIDs.size()); }
  std::int64_t resumes() const { return SessionIDs.empty() ? 0 : segments() - 1; }
};
// "id", "roomId", "startedAt", "endedAt", "status", "failReason", "segments", "resumes",
// "sessionIds", "sentences", "durationMs", "gapMs".
base::json::Value toJSON(const Broadcast& b);
// The broadcasts of the sessions (in any order), newest first start first: a session whose link
// names an earlier session of its room among them continues that one's broadcast; a session
// without a link (no record, or its previous one gone) starts one. A live broadcast lasts until
// nowMs.
std::vector<Broadcast> groupBroadcasts(const std::vector<types::LiveSession>& sessions,
                                       const std::vector<store::SessionLink>& links, std::int64_t nowMs);
// The broadcast in the list that holds the session, or nullptr.
const Broadcast* broadcastOf(const std::vector<Broadcast>& list, const std::string& sessionID);
// The broadcasts of those of the room's sessions given (every room's for an empty id), with the
// links read from the store.
base::Result<std::vector<Broadcast>> roomBroadcasts(roomBase& s, const std::string& roomID,
                                                    const std::vector<types::LiveSession>& sessions,
                                                    std::int64_t nowMs);

// A room with what the room list shows of it.
struct RoomSummary {
  types::Room room;
  std::string DisplayStatus;  // "live", "draft", "ready", "ended" or "failed"
  std::int64_t ProductCount = 0;
  std::int64_t LineCount = 0;
  std::string Cover;
  std::int64_t SessionCount = 0;
  std::optional<types::LiveSession> LastSession;
  // Its broadcasts (a resume is no broadcast of its own), the automatic resumes in them, and the
  // broadcast of its last session.
  std::int64_t BroadcastCount = 0;
  std::int64_t ResumeCount = 0;
  std::optional<Broadcast> LastBroadcast;
};
// The room's keys, then the summary's; "lastSession" and "lastBroadcast" are null when there is
// none.
base::json::Value toJSON(const RoomSummary& s);

// One thing that keeps a room from going live.
struct roomProblem {
  std::string Code;  // "products", "scripts" or "host"
  std::string Message;
};

// The live loop's room, or "" (also without a loop).
std::string activeRoomID(roomBase& s);
// The room of the path value "id"; otherwise it has replied (404 "直播间不存在", 500) and returns
// nothing.
std::optional<types::Room> getRoomOr404(roomBase& s, ResponseWriter& w, Request& r);
base::Result<roomIndex> loadRoomIndex(roomBase& s);
// The room's products in position order, leaving out those that no longer exist.
base::Result<std::vector<RoomProductView>> roomProducts(roomBase& s, const std::string& roomID, const roomIndex& idx);
base::Result<bool> inRoom(roomBase& s, const std::string& roomID, const std::string& productID);
// Checks and completes a room before it is saved.
base::Error normalizeRoom(types::Room& room);
// The summary of a room and its product views.
base::Result<RoomSummary> summarize(roomBase& s, const types::Room& room, const roomIndex& idx,
                                    std::vector<RoomProductView>* views = nullptr);

// A session record's "end" entry: the latest by time of the one the store read alone (whatever
// the page holds) and those among its entries (what the loop holds and has not written yet);
// nullptr while it has none.
const types::RecordEntry* recordEnd(const store::StoredRecord& rec);
// The "reason" of that entry, or "" without one.
std::string recordEndReason(const store::StoredRecord& rec);

// What a start needs of a room, and what is missing. A store failure is the error.
struct roomReadinessResult {
  liveloop::RoomRun run;
  std::vector<roomProblem> problems;
};
base::Result<roomReadinessResult> roomReadiness(roomBase& s, const types::Room& room);
// The run, or the not-ready error listing the problems, or a store error.
base::Result<liveloop::RoomRun> buildRoomRun(roomBase& s, const types::Room& room);

inline constexpr int kMaxAutoStopHours = 72;
// "直播间还不能开播:" and the problems' messages; the not-ready error wraps ErrNotReady.
extern const base::Error ErrNotReady;
// "最长直播时长需在 0 到 72 小时之间".
extern const base::Error ErrAutoStopRange;
// Arms (hours > 0) or disarms the automatic stop; the planned stop in Unix ms, 0 for none.
std::int64_t planAutoStop(LiveRoutes& s, const std::string& roomID, const std::string& sessionID,
                          std::int64_t startedAt, double hours);
// Arms the automatic stop at stopAt (Unix ms), or disarms it for 0; returns stopAt.
std::int64_t planAutoStopAt(LiveRoutes& s, const std::string& roomID, const std::string& sessionID,
                            std::int64_t stopAt);
void fireAutoStop(LiveRoutes& s, const AutoStopPlan& plan);

// The comment answers' settings of the feed ({"autoReply", "capture", "everySec"}), kept with a
// start; {} without a feed. applyReplySettings gives a resumed broadcast those it started with.
base::json::Value replySettingsOf(feed::AnchorFeed* anchor);
void applyReplySettings(feed::AnchorFeed* anchor, const base::json::Value& settings);

// Calendar helpers in the machine's local time zone, on Unix ms.
std::int64_t localMidnight(std::int64_t ms);                // 00:00 of ms's local date
std::int64_t addLocalDays(std::int64_t midnight, int days);  // the same wall time days later
// [00:00 of the Sunday on or before now's date, 00:00 of the Sunday after).
std::pair<std::int64_t, std::int64_t> weekBounds(std::int64_t nowMs);

struct DashboardToday {
  std::int64_t DurationSec = 0;
  std::int64_t Sentences = 0;
  std::int64_t Sessions = 0;
  // The broadcasts begun today, the automatic resumes in them, and the broadcasts' time within
  // today (the time between a death and its resume included).
  std::int64_t Broadcasts = 0;
  std::int64_t Resumes = 0;
  std::int64_t BroadcastSec = 0;
};
struct DashboardDay {
  std::string Date;  // "MM-DD"
  double Hours = 0;
  double BroadcastHours = 0;  // as Hours, of the broadcasts' time
};
struct Dashboard {
  DashboardToday today;
  std::vector<DashboardDay> last7;
  std::vector<RoomSummary> recent;
};
inline constexpr std::size_t kDashboardRecent = 5;
Dashboard buildDashboard(std::int64_t nowMs, const std::vector<types::LiveSession>& sessions,
                         const std::vector<RoomSummary>& summaries, const std::vector<Broadcast>& broadcasts = {});
base::json::Value toJSON(const Dashboard& d);

}  // namespace httpapi

// Broadcasts: the sessions of one start and its automatic resumes, read as one, in the room
// summaries, the dashboard, the schedule, the live snapshot and the record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "httpapi/rooms.h"
#include "httpapi/rooms_rig_test.h"

namespace httpapi::roomtest {
namespace broadcasts_test {

// Checks how sessions and their links fold into broadcasts: first by calling the grouping function
// alone, then in the JSON form, then through the routes over the rig's store. The table test turns
// each broadcast into one line of text, so a case can state all it expects at once. The route test
// stores two crashed sessions with their records, starts a third one live that is linked to the
// second, and reads the routes while it runs and again after it is stopped. Times are in
// milliseconds; the table uses small numbers with a fixed now, while the route test counts back
// from the real clock.
constexpr std::int64_t kMin = 60'000;

// An end of 0 means that no end is known. The route test passes an empty id and goes on with the
// id of the session that CreateSession returns.
types::LiveSession seg(const std::string& id, std::int64_t start, std::int64_t end, const std::string& status,
                       std::int64_t sentences = 0, const std::string& room = "room-1") {
  types::LiveSession s;
  s.ID = id;
  s.RoomID = room;
  s.StartedAt = start;
  s.EndedAt = end;
  s.Status = status;
  s.Sentences = sentences;
  return s;
}

// "id:segments|startedAt-endedAt|status|duration|gap|sentences" of each broadcast.
std::vector<std::string> described(const std::vector<Broadcast>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) {
    std::string ids;
    // The comma goes before each id but the first, so a single session gives "a" and three give
    // "a,b,c".
    for (const auto& id : b.SessionIDs) ids += (ids.empty() ? "" : ",") + id;
    out.push_back(fmt::format("{}:{}|{}-{}|{}|{}|{}|{}", b.ID, ids, b.StartedAt, b.EndedAt, b.Status, b.DurationMs,
                              b.GapMs, b.Sentences));
  }
  return out;
}

TEST(Broadcasts, SessionsGroupByTheirLinks) {
  // Only a live broadcast depends on this: one that began at 100 has lasted 10000 - 100 = 9900.
  const std::int64_t now = 10'000;
  // A link reads as the session, the one it continues, and its recorded end. A recorded end of 0
  // means none, and then the session's own end counts.
  struct Case {
    const char* name;
    std::vector<types::LiveSession> sessions;
    std::vector<store::SessionLink> links;
    std::vector<std::string> want;
  };
  // In the case resumed twice, a ends at its recorded 500 and not at 510, so the gaps are 520 -
  // 500 = 20 and 1000 - 900 = 100, together 120. The time runs from 100 to 1500 with the gaps
  // included, which is 1400, and the sentences are 3 + 4 + 2 = 9. Its sessions are given newest
  // first, so the grouping has to order them itself. In the case of refused links, a names the
  // later c, b names x of another room and c names a session not in the list, so all four stand
  // alone.
  const std::vector<Case> cases = {
      {"one start, no record", {seg("a", 100, 400, "ended", 3)}, {}, {"a:a|100-400|ended|300|0|3"}},
      {"a start resumed twice: from the first start to the last end, the gaps counted and told apart",
       {seg("c", 1000, 1500, "ended", 2), seg("b", 520, 900, "failed", 4), seg("a", 100, 510, "failed", 3)},
       {{"a", "", 500}, {"b", "a", 0}, {"c", "b", 0}},
       {"a:a,b,c|100-1500|ended|1400|120|9"}},
      {"a live last segment runs to now",
       {seg("a", 100, 500, "failed"), seg("b", 600, 0, "live", 1)},
       {{"b", "a", 0}},
       {"a:a,b|100-0|live|9900|100|1"}},
      {"a crash found later ends when its record says",
       {seg("a", 100, 9000, "failed", 1)},
       {{"a", "", 700}},
       {"a:a|100-700|failed|600|0|1"}},
      {"two broadcasts of a room, newest first",
       {seg("d", 3000, 3500, "ended"), seg("c", 2000, 2600, "failed"), seg("b", 1000, 1200, "ended")},
       {{"d", "c", 0}},
       {"c:c,d|2000-3500|ended|1500|400|0", "b:b|1000-1200|ended|200|0|0"}},
      {"a link to a session not among them, of another room, or later, starts a broadcast",
       {seg("x", 50, 80, "ended", 0, "room-2"), seg("a", 100, 200, "ended"), seg("b", 300, 400, "ended"),
        seg("c", 500, 600, "ended")},
       {{"a", "c", 0}, {"b", "x", 0}, {"c", "gone", 0}},
       {"c:c|500-600|ended|100|0|0", "b:b|300-400|ended|100|0|0", "a:a|100-200|ended|100|0|0",
        "x:x|50-80|ended|30|0|0"}},
      {"no end known: no time", {seg("a", 100, 0, "failed")}, {}, {"a:a|100-0|failed|0|0|0"}},
  };
  // The lists are compared whole, so the order counts too: the broadcast that started last comes
  // first.
  for (const auto& c : cases) {
    EXPECT_EQ(described(groupBroadcasts(c.sessions, c.links, now)), c.want) << c.name;
  }
}

// The segments and resumes are not set here but follow from the three session ids: 3 segments, 2
// resumes. An empty fail reason is still written.
TEST(Broadcasts, ItsRecordSaysWhatTheBroadcastIs) {
  Broadcast b;
  b.ID = "a";
  b.RoomID = "room-1";
  b.StartedAt = 100;
  b.EndedAt = 1500;
  b.Status = "ended";
  b.SessionIDs = {"a", "b", "c"};
  b.Sentences = 9;
  b.DurationMs = 1400;
  b.GapMs = 120;
  EXPECT_EQ(toJSON(b), (Value{{"id", "a"},
                              {"roomId", "room-1"},
                              {"startedAt", 100},
                              {"endedAt", 1500},
                              {"status", "ended"},
                              {"failReason", ""},
                              {"segments", 3},
                              {"resumes", 2},
                              {"sessionIds", Value::array({"a", "b", "c"})},
                              {"sentences", 9},
                              {"durationMs", 1400},
                              {"gapMs", 120}}));
}

// A broadcast the server's death cut in three: two sessions it ended, then the one that resumed
// it live now. Every route speaks of one broadcast; the sessions stay as they were.
TEST(BroadcastRoutes, ABroadcastOfThreeSegmentsReadsAsOne) {
  Rig rig;
  auto ready = rig.readyRoom();
  // Twenty minutes back leaves room for both crashed sessions, the later of which ends at minute
  // nine, before the live one starts.
  const std::int64_t t0 = base::unix_millis_now() - 20 * kMin;
  // The second session starts 4000 ms after the first one's recorded end; that is the first gap.
  const std::int64_t firstEnd = t0 + 5 * kMin, secondStart = firstEnd + 4000, secondEnd = t0 + 9 * kMin;
  // Both stored sessions end 1500 ms later than their records say. Were the session's end used,
  // the first gap would come out as 2500 instead of 4000.
  auto first = *rig.db->CreateSession(seg("", t0, t0 + 5 * kMin + 1500, "failed", 10, ready.room));
  auto second = *rig.db->CreateSession(seg("", secondStart, secondEnd + 1500, "failed", 7, ready.room));
  store::RecordWrite w;
  // The first record has no previous session and the second names the first, which makes the
  // chain. The End entry carries the earlier, recorded end.
  for (const auto& [id, prev, end] :
       {std::tuple{first.ID, std::string(), firstEnd}, std::tuple{second.ID, first.ID, secondEnd}}) {
    types::SessionRecord r;
    r.SessionID = id;
    r.RoomID = ready.room;
    r.PreviousSessionID = prev;
    r.Totals.Answers = 2;
    w.records.push_back(r);
    types::RecordEntry e;
    e.At = end;
    e.Kind = types::RecordKind::End;
    e.Detail = {{"reason", "crash"}, {"status", "failed"}, {"failReason", "程序异常退出"}};
    w.entries.emplace_back(id, e);
  }
  ASSERT_FALSE(rig.db->WriteRecords(w));
  // A room whose one broadcast is a single session.
  auto other = rig.readyRoom("晚场");
  // It starts one minute after t0, between the two crashed sessions, so the schedule has to mix
  // the rooms by time.
  auto single = *rig.db->CreateSession(seg("", t0 + kMin, t0 + 3 * kMin, "ended", 5, other.room));

  // The resume, as the automatic resume starts it: the room again, linked to the second session.
  auto run = buildRoomRun(rig.s->live, *rig.db->GetRoom(ready.room));
  ASSERT_TRUE(run.ok()) << run.error().text();
  // This must be set before the run is moved into StartRoom; without the link the third session
  // would begin a broadcast of its own.
  run->Record.PreviousSessionID = second.ID;
  auto [third, err] = rig.loop->StartRoom(std::move(run).value());
  ASSERT_FALSE(err) << err.text();
  // Waits for one spoken sentence, so that the broadcast's total is at least 10 + 7 + 1 = 18.
  ASSERT_TRUE(eventually([&] { return rig.loop->Current().Sentences > 0; }));

  const Value cur = rig.call("GET", "/api/live/current").json();
  EXPECT_EQ(cur["sessionId"], third.ID);
  EXPECT_EQ(cur["startedAt"], third.StartedAt) << "the session's own start, as ever";
  const Value& live = cur["broadcast"];
  EXPECT_EQ(live["id"], first.ID);
  EXPECT_EQ(live["startedAt"], t0);
  EXPECT_EQ(live["segments"], 3);
  EXPECT_EQ(live["resumes"], 2);
  EXPECT_EQ(live["status"], "live");
  EXPECT_EQ(live["endedAt"], 0);
  EXPECT_EQ(live["sessionIds"], Value::array({first.ID, second.ID, third.ID}));
  // The 17 is the 10 and 7 sentences of the two ended sessions. A lower bound is enough, as the
  // live session may go on speaking.
  EXPECT_GE(live["sentences"].get<std::int64_t>(), 17 + cur["sentences"].get<std::int64_t>());
  // The second gap runs from the recorded end of the second session to the start of the third.
  EXPECT_EQ(live["gapMs"], 4000 + (third.StartedAt - secondEnd));
  EXPECT_GE(live["durationMs"].get<std::int64_t>(), third.StartedAt - t0);

  ASSERT_EQ(rig.call("POST", "/api/rooms/" + ready.room + "/stop").code, 200);
  // The expected end is chosen as the grouping chooses it: the record's End entry when there is
  // one, else the session's own end.
  auto ended = *rig.db->ReadRecord(third.ID);
  std::int64_t thirdEnd = ended.session.EndedAt;
  for (const auto& e : ended.entries) {
    if (e.Kind == types::RecordKind::End) thirdEnd = e.At;
  }
  EXPECT_EQ(rig.call("GET", "/api/live/current").json()["broadcast"], Value(nullptr)) << "none live";

  // The room summaries: the sessions as ever, and the broadcasts.
  std::map<std::string, Value> rooms;
  // Keyed by room id, so the checks do not depend on the order of the list.
  for (const auto& r : rig.call("GET", "/api/rooms").json()) rooms[r["id"]] = r;
  const Value& a = rooms[ready.room];
  EXPECT_EQ(a["sessionCount"], 3);
  EXPECT_EQ(a["lastSession"]["id"], third.ID);
  EXPECT_EQ(a["broadcastCount"], 1);
  EXPECT_EQ(a["resumeCount"], 2);
  EXPECT_EQ(a["lastBroadcast"]["id"], first.ID);
  EXPECT_EQ(a["lastBroadcast"]["status"], "ended");
  EXPECT_EQ(a["lastBroadcast"]["endedAt"], thirdEnd);
  EXPECT_EQ(a["lastBroadcast"]["durationMs"], thirdEnd - t0);
  const Value& b = rooms[other.room];
  EXPECT_EQ(b["sessionCount"], 1);
  EXPECT_EQ(b["broadcastCount"], 1);
  EXPECT_EQ(b["resumeCount"], 0);
  EXPECT_EQ(b["lastBroadcast"]["id"], single.ID);
  EXPECT_EQ(b["lastBroadcast"]["segments"], 1);
  EXPECT_EQ(b["lastBroadcast"]["durationMs"], 2 * kMin);
  EXPECT_EQ(b["lastBroadcast"]["gapMs"], 0);
  // The single room, the room list and the list of broadcasts must all give the same JSON for this
  // broadcast.
  EXPECT_EQ(rig.call("GET", "/api/rooms/" + ready.room).json()["lastBroadcast"], a["lastBroadcast"]);
  const Value list = rig.call("GET", "/api/rooms/" + ready.room + "/broadcasts").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], a["lastBroadcast"]);
  EXPECT_EQ(rig.call("GET", "/api/rooms/nope/broadcasts").error(), "直播间不存在");

  // The dashboard: today's broadcasts (when they began today), and its recent rooms as the list.
  const Value d = rig.call("GET", "/api/dashboard").json();
  const std::int64_t now = base::unix_millis_now();
  // When the test runs within twenty minutes after local midnight, t0 lies in the day before and
  // these counts would not hold, so they are skipped.
  if (t0 >= localMidnight(now)) {
    EXPECT_EQ(d["today"]["sessions"], 4);
    EXPECT_EQ(d["today"]["broadcasts"], 2);
    EXPECT_EQ(d["today"]["resumes"], 2);
    // The two durations are added in milliseconds and divided once; rounding each to seconds first
    // could come out one lower.
    EXPECT_EQ(d["today"]["broadcastSec"], (thirdEnd - t0 + 2 * kMin) / 1000);
  }
  // This holds on any day, so it stands outside the midnight condition.
  for (const auto& r : d["recent"]) EXPECT_EQ(r["lastBroadcast"], rooms[r["id"]]["lastBroadcast"]);

  // The schedule: every session as ever, each with its place in its broadcast.
  std::vector<std::string> items;
  for (const auto& it : rig.call("GET", fmt::format("/api/schedule?from=0&to={}", now + 1)).json()) {
    if (it["kind"] != "session") continue;
    // Each line reads as the session's status, the broadcast's id, the segment's place, the
    // resumes and the broadcast's status. A failed segment of a broadcast that ended well thus
    // shows both.
    items.push_back(fmt::format("{}:{}#{}/{}:{}", it["status"].get<std::string>(), it["broadcastId"].get<std::string>(),
                                it["segment"].get<std::int64_t>(), it["resumes"].get<std::int64_t>(),
                                it["broadcastStatus"].get<std::string>()));
  }
  // The items come oldest first. Segment places count from 1, so the third session is #3 with 2
  // resumes.
  EXPECT_EQ(items, (std::vector<std::string>{"failed:" + first.ID + "#1/2:ended", "ended:" + single.ID + "#1/0:ended",
                                             "failed:" + first.ID + "#2/2:ended", "ended:" + first.ID + "#3/2:ended"}));

  // The record of any of its sessions: the session's own as ever, and the broadcast's segments
  // in order with its totals.
  for (const auto& id : {first.ID, second.ID, third.ID}) {
    const Value rec = rig.call("GET", "/api/sessions/" + id + "/record").json();
    EXPECT_EQ(rec["session"]["id"], id);
    const Value& bc = rec["broadcast"];
    EXPECT_EQ(bc["id"], first.ID);
    EXPECT_EQ(bc["resumes"], 2);
    ASSERT_EQ(bc["records"].size(), 3u) << rec.dump();
    std::int64_t sentences = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(bc["records"][i]["session"]["id"], (std::vector<std::string>{first.ID, second.ID, third.ID})[i]);
      sentences += bc["records"][i]["totals"]["sentences"].get<std::int64_t>();
    }
    EXPECT_EQ(bc["totals"]["sentences"], sentences);
    EXPECT_GE(sentences, 18);
    // The 4 is the two answers stored in each crashed session's record.
    EXPECT_EQ(bc["totals"]["answers"], 4 + bc["records"][2]["totals"]["answers"].get<std::int64_t>());
    EXPECT_EQ(bc["durationMs"], thirdEnd - t0);
  }
  // A session without links still gets a broadcast, made of itself alone.
  const Value alone = rig.call("GET", "/api/sessions/" + single.ID + "/record").json()["broadcast"];
  EXPECT_EQ(alone["segments"], 1);
  EXPECT_EQ(alone["records"].size(), 1u);
}

}  // namespace broadcasts_test
}  // namespace httpapi::roomtest

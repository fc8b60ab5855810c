// Sessions, schedule and dashboard, in a fixed time zone with daylight saving.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <numeric>

#include "base/text.h"
#include "httpapi/rooms.h"
#include "httpapi/rooms_rig_test.h"

namespace httpapi::roomtest {
namespace dashboard_routes_test {

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kHour = 60 * kMin;

// New York rules: daylight saving from the second Sunday of March to the first of November.
class NewYorkTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Unix ms of a local wall time.
  static std::int64_t at(int y, int mon, int d, int h, int m) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
  }

 private:
  std::string saved_;
  bool had_ = false;
};

types::LiveSession sess(std::int64_t start, std::int64_t end, const std::string& status, std::int64_t sentences = 0) {
  types::LiveSession s;
  s.StartedAt = start;
  s.EndedAt = end;
  s.Status = status;
  s.Sentences = sentences;
  return s;
}

TEST_F(NewYorkTime, WeekBoundsFollowTheCalendar) {
  struct Case {
    std::int64_t now, from, to;
  };
  const Case cases[] = {
      {at(2026, 1, 14, 15, 0), at(2026, 1, 11, 0, 0), at(2026, 1, 18, 0, 0)},   // a Wednesday
      {at(2026, 1, 11, 0, 0), at(2026, 1, 11, 0, 0), at(2026, 1, 18, 0, 0)},    // Sunday midnight
      {at(2026, 1, 17, 23, 59), at(2026, 1, 11, 0, 0), at(2026, 1, 18, 0, 0)},  // Saturday night
      {at(2026, 3, 11, 12, 0), at(2026, 3, 8, 0, 0), at(2026, 3, 15, 0, 0)},    // the spring change
      {at(2026, 11, 4, 12, 0), at(2026, 11, 1, 0, 0), at(2026, 11, 8, 0, 0)},   // the autumn change
  };
  for (const auto& c : cases) {
    auto [from, to] = weekBounds(c.now);
    EXPECT_EQ(from, c.from) << c.now;
    EXPECT_EQ(to, c.to) << c.now;
  }
  auto [from, to] = weekBounds(at(2026, 3, 11, 12, 0));
  EXPECT_EQ(to - from, 7 * 24 * kHour - kHour);
  std::tie(from, to) = weekBounds(at(2026, 11, 4, 12, 0));
  EXPECT_EQ(to - from, 7 * 24 * kHour + kHour);
}

TEST_F(NewYorkTime, DashboardFigures) {
  const std::int64_t now = at(2026, 3, 9, 1, 30);  // the Monday after the spring change
  const std::vector<types::LiveSession> sessions = {
      sess(now - 10 * kMin, 0, "live", 4),                             // 10 min today, still live
      sess(at(2026, 3, 8, 23, 30), at(2026, 3, 9, 0, 30), "ended", 7),  // across midnight
      sess(at(2026, 3, 7, 10, 0), at(2026, 3, 7, 10, 59), "ended"),   // 59 min -> 1
      sess(at(2026, 3, 6, 10, 0), at(2026, 3, 6, 10, 2), "ended"),    // 2 min -> 0
      sess(at(2026, 3, 5, 10, 0), at(2026, 3, 5, 10, 3), "ended"),    // 3 min -> 0.1
      sess(at(2026, 3, 4, 10, 0), 0, "failed"),                       // no end: no time
      sess(at(2026, 3, 8, 0, 0), at(2026, 3, 9, 0, 0), "ended"),       // the whole short day
  };
  Dashboard d = buildDashboard(now, sessions, {});
  EXPECT_EQ(d.today.DurationSec, 10 * 60 + 30 * 60);
  EXPECT_EQ(d.today.Sessions, 1);
  EXPECT_EQ(d.today.Sentences, 4);
  ASSERT_EQ(d.last7.size(), 7u);
  const std::vector<std::string> dates = {"03-03", "03-04", "03-05", "03-06", "03-07", "03-08", "03-09"};
  const std::vector<double> hours = {0, 0, 0.1, 0, 1, 23.5, 0.7};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(d.last7[i].Date, dates[i]);
    EXPECT_DOUBLE_EQ(d.last7[i].Hours, hours[i]) << dates[i];
  }
  EXPECT_TRUE(buildDashboard(now, {}, {}).recent.empty());
}

// Today's broadcasts: one begun yesterday and resumed after midnight is no broadcast of today's
// (its resume counts as a session, as ever); one begun today and resumed twice is one, its time
// from its first start with the seconds between each death and its resume.
TEST_F(NewYorkTime, DashboardCountsAndTimesBroadcasts) {
  const std::int64_t now = at(2026, 3, 10, 12, 0);
  const std::int64_t y = at(2026, 3, 9, 23, 50), m = at(2026, 3, 10, 10, 0);
  const std::vector<types::LiveSession> sessions = {
      sess(m + 21 * kMin, 0, "live", 5),                       // the second resume, live
      sess(m + 10 * kMin + 5000, m + 20 * kMin, "failed", 4),  // the first resume
      sess(m, m + 10 * kMin, "failed", 3),                     // the first start
      sess(y + 15 * kMin, y + 30 * kMin, "ended"),             // yesterday's broadcast, resumed at 00:05
      sess(y, y + 10 * kMin, "failed"),
  };
  std::vector<types::LiveSession> named = sessions;
  const char* ids[] = {"m3", "m2", "m1", "y2", "y1"};
  for (std::size_t i = 0; i < named.size(); ++i) named[i].ID = ids[i];
  const auto broadcasts = groupBroadcasts(named, {{"m3", "m2", 0}, {"m2", "m1", 0}, {"y2", "y1", 0}}, now);
  Dashboard d = buildDashboard(now, sessions, {}, broadcasts);
  EXPECT_EQ(d.today.Sessions, 4) << "the sessions as ever";
  EXPECT_EQ(d.today.DurationSec, (10 * kMin + 10 * kMin - 5000 + (now - m - 21 * kMin) + 15 * kMin) / 1000);
  EXPECT_EQ(d.today.Broadcasts, 1);
  EXPECT_EQ(d.today.Resumes, 2);
  EXPECT_EQ(d.today.BroadcastSec, (now - m + 20 * kMin) / 1000) << "from each first start, the gaps in";
  EXPECT_DOUBLE_EQ(d.last7[6].BroadcastHours, 2.3);
  EXPECT_DOUBLE_EQ(d.last7[6].Hours, 2.2);
  EXPECT_DOUBLE_EQ(d.last7[5].BroadcastHours, 0.2) << "yesterday's 10 minutes";
  const Value v = toJSON(d);
  EXPECT_EQ(v["today"]["broadcasts"], 1);
  EXPECT_EQ(v["today"]["resumes"], 2);
  EXPECT_EQ(v["today"]["broadcastSec"], d.today.BroadcastSec);
  EXPECT_EQ(v["last7"][6]["broadcastHours"], 2.3);
}

TEST(DashboardRoutes, RecentRoomsPreferTheLatestBroadcast) {
  std::vector<RoomSummary> rooms;
  for (int i = 0; i < 6; ++i) {
    RoomSummary s;
    s.room.ID = "room" + std::to_string(i);
    s.room.UpdatedAt = 1000 - i;  // most recently saved first
    rooms.push_back(s);
  }
  rooms[4].LastSession = sess(5000, 6000, "ended");
  Dashboard d = buildDashboard(10'000, {}, rooms);
  std::vector<std::string> ids;
  for (const auto& s : d.recent) ids.push_back(s.room.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"room4", "room0", "room1", "room2", "room3"}));
}

TEST(DashboardRoutes, ScheduleSessionsAndDashboardOverHTTP) {
  Rig rig;
  const std::int64_t now = base::unix_millis_now();
  const std::string a = rig.room(R"({"name":"早场","plannedAt":1000})");
  const std::string b = rig.room(R"({"name":"晚场","plannedAt":2000})");
  const std::string unplanned = rig.room(R"({"name":"随时"})");
  types::LiveSession s = sess(1000, 1500, "live");
  s.RoomID = b;
  auto held = *rig.db->CreateSession(s);
  ASSERT_FALSE(rig.db->EndSession(held.ID, "ended", "", 1500));
  types::LiveSession today = sess(now - 30 * kMin, 0, "live", 9);
  today.RoomID = a;
  auto live = *rig.db->CreateSession(today);

  const std::string thisWeek = today.StartedAt >= weekBounds(now).first ? a + ":session" : "";
  struct Case {
    std::string query;
    int code;
    std::string want;  // the error text, or "roomId:kind" of every item
  };
  const Case cases[] = {
      {"?from=1000&to=2000", 200, a + ":planned," + b + ":session"},
      {"?from=0&to=2001", 200, unplanned + ":planned," + a + ":planned," + b + ":session," + b + ":planned"},
      {"?from=2001&to=1000", 200, ""},
      {"?from=abc&to=x", 400, "from 必须是毫秒时间戳"},
      {"?from=1000&to=1e3", 400, "to 必须是毫秒时间戳"},
      {"?from=&to=", 200, thisWeek},  // the week around now
      {"", 200, thisWeek},
  };
  for (const auto& c : cases) {
    auto r = rig.call("GET", "/api/schedule" + c.query);
    ASSERT_EQ(r.code, c.code) << c.query << " -> " << r.body;
    if (c.code != 200) {
      EXPECT_EQ(r.error(), c.want);
      continue;
    }
    std::string got;
    for (const auto& item : r.json()) {
      if (!got.empty()) got += ",";
      got += item["roomId"].get<std::string>() + ":" + item["kind"].get<std::string>();
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
  auto item = rig.call("GET", "/api/schedule?from=1000&to=1001").json()[1];
  EXPECT_EQ(item["roomName"], "晚场");
  EXPECT_EQ(item["status"], "ended");
  EXPECT_EQ(item["at"], 1000);
  // A session names itself (its entry opens its record); a plan names none.
  EXPECT_EQ(item["sessionId"], held.ID);
  EXPECT_EQ(rig.call("GET", "/api/schedule?from=1000&to=1001").json()[0]["sessionId"], "");

  auto list = rig.call("GET", "/api/rooms/" + a + "/sessions");
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.json().size(), 1u);
  EXPECT_EQ(list.json()[0]["id"], live.ID);
  EXPECT_EQ(rig.call("GET", "/api/rooms/" + unplanned + "/sessions").body, "[]\n");
  EXPECT_EQ(rig.call("GET", "/api/rooms/nope/sessions").error(), "直播间不存在");

  auto dash = rig.call("GET", "/api/dashboard");
  ASSERT_EQ(dash.code, 200);
  Value d = dash.json();
  // The live session counts up to now, from midnight at the earliest.
  const auto since = d["today"]["durationSec"].get<std::int64_t>();
  const std::int64_t want = (now - std::max(today.StartedAt, localMidnight(now))) / 1000;
  EXPECT_GE(since, want);
  EXPECT_LT(since, want + 60);
  EXPECT_EQ(d["last7"].size(), 7u);
  ASSERT_EQ(d["recent"].size(), 3u);
  // Saved just now, then broadcast 30 minutes ago, then broadcast long ago.
  EXPECT_EQ(d["recent"][0]["id"], unplanned);
  EXPECT_EQ(d["recent"][1]["id"], a);
  EXPECT_EQ(d["recent"][1]["lastSession"]["id"], live.ID);
  EXPECT_EQ(d["recent"][1]["sessionCount"], 1);
  EXPECT_EQ(d["recent"][2]["id"], b);
}

// One damaged entry never costs the record: a detail that is no object reads as {}, a member of
// its kind holding another type as absent; well-typed members, and members no kind has, stay.
TEST(DashboardRoutes, ARecordReadsAroundDamagedEntries) {
  Rig rig;
  types::LiveSession ls;
  ls.RoomID = "room-x";
  ls.StartedAt = 1000;
  ls.EndedAt = 9000;
  ls.Status = "ended";
  auto sess = rig.db->CreateSession(ls);
  ASSERT_TRUE(sess.ok()) << sess.error().text();
  using K = types::RecordKind;
  const Value none = Value::object();
  struct Case {
    const char* what;
    K kind;
    Value stored, read;
  };
  const Case cases[] = {
      {"a list", K::End, Value::parse("[null]"), none},
      {"a number", K::Focus, 7, none},
      {"null", K::Pause, nullptr, none},
      {"a text", K::Fault, "disk", none},
      {"members of the wrong types", K::Fault, {{"fault", 1}, {"reason", Value::array({"x"})}}, none},
      {"a text for a number", K::Silence, {{"cause", "queue_empty"}, {"ms", "1200"}}, {{"cause", "queue_empty"}}},
      {"a fraction for a whole number", K::Silence, {{"cause", "start"}, {"ms", 1.5}}, {{"cause", "start"}}},
      {"an object for a text, the rest kept", K::AutoResume,
       {{"previousSessionId", {{"id", 1}}}, {"count", 2}, {"message", "m"}, {"extra", Value::array({1})}},
       {{"count", 2}, {"message", "m"}, {"extra", Value::array({1})}}},
      {"a boolean for a text", K::AutoResumeRefused, {{"code", true}, {"message", "x"}}, {{"message", "x"}}},
      {"a start as written", K::Start, {{"by", "hand"}}, {{"by", "hand"}}},
      {"an end's reason a number", K::End, {{"reason", 5}, {"status", "ended"}}, {{"status", "ended"}}},
  };
  store::RecordWrite w;
  std::int64_t at = 1000;
  for (const Case& c : cases) {
    types::RecordEntry e;
    e.At = at += 100;
    e.Kind = c.kind;
    e.Detail = c.stored;
    w.entries.emplace_back(sess->ID, e);
  }
  ASSERT_FALSE(rig.db->WriteRecords(w));

  auto got = rig.call("GET", "/api/sessions/" + sess->ID + "/record");
  ASSERT_EQ(got.code, 200) << got.body;
  const Value rec = got.json();
  ASSERT_EQ(rec["events"].size(), std::size(cases)) << got.body;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rec["events"][i]["detail"], cases[i].read) << cases[i].what;
  }
  EXPECT_EQ(rec["endReason"], "") << "the last end has no reason of its type";

  // A well-typed end after them is read as ever.
  types::RecordEntry end;
  end.At = at + 100;
  end.Kind = K::End;
  end.Detail = {{"reason", "operator"}, {"status", "ended"}, {"failReason", ""}};
  store::RecordWrite more;
  more.entries.emplace_back(sess->ID, end);
  ASSERT_FALSE(rig.db->WriteRecords(more));
  got = rig.call("GET", "/api/sessions/" + sess->ID + "/record");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(got.json()["endReason"], "operator");
}

// The record's route is paged from the newest entry back: each page holds the newest `limit`
// entries numbered below `since`, listed by time; `more` and `nextSince` lead to the next. The
// totals, the end and the links are the session's whatever the page.
TEST(DashboardRoutes, TheRecordIsReadInPagesFromTheNewest) {
  Rig rig;
  auto session = [&](std::int64_t startedAt, std::int64_t sentences) {
    types::LiveSession ls;
    ls.RoomID = "room-x";
    ls.StartedAt = startedAt;
    ls.Sentences = sentences;
    ls.EndedAt = startedAt + 9000;
    ls.Status = "ended";
    auto s = rig.db->CreateSession(ls);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s->ID;
  };
  // A record as a version before the roll-up stored it: 25 entries, a silence among the last
  // ones that began early on (at 1005) and the end, with its totals. The sentences are the
  // session's own count, the one count of a broadcast: the record's row that counted further
  // (the session's last writes failed) does not show.
  const std::string stored = session(1000, 77);
  {
    store::RecordWrite w;
    types::SessionRecord rec;
    rec.SessionID = stored;
    rec.RoomID = "room-x";
    rec.Totals.SilentMs = 123'456;
    rec.Totals.Sentences = 80;
    w.records.push_back(rec);
    for (std::int64_t seq = 1; seq <= 25; ++seq) {
      types::RecordEntry e;
      e.Seq = seq;
      e.At = seq == 20 ? 1005 : 1000 + 10 * seq;
      e.Kind = seq == 1 ? types::RecordKind::Start : seq == 25 ? types::RecordKind::End : types::RecordKind::Silence;
      if (e.Kind == types::RecordKind::Silence) {
        e.EndAt = e.At + 5;
        e.Detail = {{"cause", "queue_empty"}, {"ms", 5}};
      }
      if (e.Kind == types::RecordKind::End)
        e.Detail = {{"reason", "operator"}, {"status", "ended"}, {"failReason", ""}};
      w.entries.emplace_back(stored, e);
    }
    ASSERT_FALSE(rig.db->WriteRecords(w));
  }
  const std::string bare = session(500, 0);  // from before the record: no row, no entries

  auto numbers = [](const Value& page) {
    std::string out;
    for (const auto& e : page["events"]) out += (out.empty() ? "" : " ") + std::to_string(e["seq"].get<std::int64_t>());
    return out;
  };
  struct Case {
    const char* what;
    std::string target;
    std::string seqs;  // the page's numbers, as listed (by time)
    bool more;
    std::int64_t nextSince;
  };
  const std::string rec = "/api/sessions/" + stored + "/record";
  const Case cases[] = {
      {"empty", "/api/sessions/" + bare + "/record", "", false, 0},
      {"one page", rec, "20 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 21 22 23 24 25", false, 0},
      {"the newest page", rec + "?limit=10", "20 16 17 18 19 21 22 23 24 25", true, 16},
      {"since in the middle", rec + "?since=13&limit=4", "9 10 11 12", true, 9},
      {"the last page", rec + "?since=4&limit=10", "1 2 3", false, 0},
      {"since above every number", rec + "?since=1000&limit=3", "23 24 25", true, 23},
      {"empty values are none",
       rec + "?since=&limit=", "20 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 21 22 23 24 25", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = rig.call("GET", c.target);
    ASSERT_EQ(got.code, 200) << got.body;
    const Value page = got.json();
    EXPECT_EQ(numbers(page), c.seqs);
    EXPECT_EQ(page.value("more", Value()), c.more);
    EXPECT_EQ(page.value("nextSince", Value()), c.nextSince);
    if (c.target.find(stored) != std::string::npos) {
      EXPECT_EQ(page["totals"]["silentMs"], 123'456);
      EXPECT_EQ(page["totals"]["sentences"], 77);
      EXPECT_EQ(page["endReason"], "operator");
      EXPECT_EQ(page.value("endAt", Value()), 1250);
    } else {
      EXPECT_EQ(page["settings"], Value::object());
      EXPECT_EQ(page["endReason"], "");
      EXPECT_EQ(page.value("endAt", Value()), 0);
    }
  }

  // The pages one after another hold every entry once.
  std::vector<std::int64_t> seen;
  std::string next = rec + "?limit=7";
  for (int guard = 0; guard < 10; ++guard) {
    const Value page = rig.call("GET", next).json();
    for (const auto& e : page["events"]) seen.push_back(e["seq"].get<std::int64_t>());
    if (!page.value("more", false)) break;
    next = rec + "?limit=7&since=" + std::to_string(page.value("nextSince", std::int64_t{0}));
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::int64_t> all(25);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(seen, all);

  for (const char* bad : {"?limit=0", "?limit=x", "?since=-3", "?since=1.5"}) {
    auto got = rig.call("GET", rec + bad);
    EXPECT_EQ(got.code, 400) << bad;
    EXPECT_EQ(got.error(), std::string(bad).starts_with("?limit") ? "limit 必须是正整数" : "since 必须是正整数") << bad;
  }
}

// A page is bounded: at most 1000 entries whatever the limit asks, 200 without one, and at most
// half a megabyte of them (one larger entry, which only a damaged row can be, alone).
TEST(DashboardRoutes, APageOfTheRecordIsBounded) {
  Rig rig;
  types::LiveSession ls;
  ls.RoomID = "room-x";
  ls.StartedAt = 1000;
  ls.Status = "ended";
  const std::string id = rig.db->CreateSession(ls)->ID;
  store::RecordWrite w;
  for (std::int64_t seq = 1; seq <= 1200; ++seq) {
    types::RecordEntry e;
    e.Seq = seq;
    e.At = 1000 + seq;
    e.Kind = types::RecordKind::Pause;
    // The three newest carry 300 KB each.
    if (seq > 1197) e.Detail = {{"note", std::string(300'000, 'x')}};
    w.entries.emplace_back(id, e);
  }
  ASSERT_FALSE(rig.db->WriteRecords(w));
  const std::string rec = "/api/sessions/" + id + "/record";
  auto size = [&](const std::string& target) {
    const Value page = rig.call("GET", target).json();
    return std::pair{page["events"].size(), page.value("nextSince", std::int64_t{0})};
  };
  EXPECT_EQ(size(rec), (std::pair<std::size_t, std::int64_t>{1, 1200}));
  EXPECT_EQ(size(rec + "?since=1198"), (std::pair<std::size_t, std::int64_t>{200, 998}));
  EXPECT_EQ(size(rec + "?since=1198&limit=5000"), (std::pair<std::size_t, std::int64_t>{1000, 198}));
  EXPECT_LT(rig.call("GET", rec + "?limit=1000").body.size(), 1'000'000u);
}

}  // namespace dashboard_routes_test
}  // namespace httpapi::roomtest

// Faults injected into the built program while a room is live: speech that fails, slows down and
// comes back; a language model that fails and comes back; a SIGKILL in the middle of a broadcast
// and a restart on the same home folder; a WebSocket client that stops reading; an output device
// whose every write fails. Each test checks what the program is meant to do about it (health
// events and codes, "error" events, session records, the hub's handling of a slow client), with
// the program's own timings: nothing here is tuned for the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "testlib/sanitizers.h"

namespace faults_test {

using namespace std::chrono_literals;
using e2e::EventLog;
using e2e::eventually;
using e2e::Json;
using e2e::nowMs;

// ---- Small readers of events and replies ----

std::string textOf(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is(const Json& e, const char* type) { return e.is_object() && e["type"] == type; }
bool isHealth(const Json& e, const char* code) { return is(e, "health") && e["payload"]["code"] == code; }

// The events in [from, to) of a type.
std::vector<Json> ofType(const EventLog& log, std::size_t from, std::size_t to, const char* type) {
  std::vector<Json> out;
  const auto all = log.since(from);
  for (std::size_t i = 0; i < all.size() && from + i < to; ++i) {
    if (is(all[i], type)) out.push_back(all[i]);
  }
  return out;
}

int64_t sentencesOf(const Json& current) {
  if (!current.is_object() || !current.contains("sentences") || !current["sentences"].is_number_integer()) return 0;
  return current["sentences"].get<int64_t>();
}

struct Live {
  std::string session;
  std::size_t mark = 0;     // events before the start
  std::size_t running = 0;  // index of the "running" state event
};

// Starts the room as the page does and waits for "running". Fails the test when it does not come.
Live goLive(const e2e::Server& s, const EventLog& events, const e2e::ShopSetup& shop,
             const Json& body = Json::object()) {
  Live live;
  live.mark = events.size();
  auto start = s.call("POST", shop.roomPath() + "/start", body);
  if (start.status != 200) {
    ADD_FAILURE() << "start: " << start.status << " " << start.body;
    return live;
  }
  live.session = textOf(start.json["sessionId"]);
  auto running = events.waitState(live.mark, "running");
  if (!running) {
    ADD_FAILURE() << "no running state: " << events.dump(live.mark);
    return live;
  }
  live.running = *running;
  return live;
}

// Stops the room and waits for the session's end and the idle state.
void stopRoom(const e2e::Server& s, const EventLog& events, const e2e::ShopSetup& shop) {
  const std::size_t mark = events.size();
  auto stop = s.call("POST", shop.roomPath() + "/stop");
  EXPECT_EQ(stop.status, 200) << stop.body;
  auto ended = events.waitFor(mark, [](const Json& e) {
    return is(e, "session.updated") && e["payload"]["status"] == "ended";
  });
  EXPECT_TRUE(ended) << events.dump(mark);
  if (ended) {
    EXPECT_TRUE(events.waitState(*ended, "idle")) << events.dump(mark);
  }
  EXPECT_EQ(s.call("GET", "/api/live/current").json["state"], "idle");
}

// Resident memory of a process in KiB (0 when it cannot be read).
long rssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (startsWith(line, "VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The TCP state (as in /proc/net/tcp: 1 established, 4 FIN_WAIT1, …) of the IPv4 loopback socket
// whose local port is local and remote port is remote; -1 when there is none.
int tcpState(uint16_t local, uint16_t remote) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, loc, rem, st;
    f >> sl >> loc >> rem >> st;
    auto portOf = [](const std::string& addr) {
      auto colon = addr.find(':');
      return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(addr.c_str() + colon + 1, nullptr, 16));
    };
    if (portOf(loc) == local && portOf(rem) == remote) return static_cast<int>(std::strtol(st.c_str(), nullptr, 16));
  }
  return -1;
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// The rows of a query on a database that a running program may be writing: read-only, waiting
// out the program's write locks.
using Rows = std::vector<std::vector<std::string>>;
Rows readRows(const std::string& path, const std::string& sql) {
  Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// "ok" when the database is intact.
std::string integrity(const std::string& db) {
  std::string out;
  for (const auto& r : readRows(db, "PRAGMA integrity_check")) out += (out.empty() ? "" : "; ") + (r.empty() ? "" : r[0]);
  return out;
}

// The tables that hold the user's records.
const char* const kRecordTables[] = {"products", "rules", "rooms", "room_products", "room_scripts",
                                     "room_script_rounds", "live_sessions"};

std::map<std::string, Rows> allRows(const std::string& db) {
  std::map<std::string, Rows> out;
  for (const char* t : kRecordTables) out[t] = readRows(db, std::string("SELECT * FROM ") + t + " ORDER BY 1");
  return out;
}

std::map<std::string, long> counts(const std::string& db) {
  std::map<std::string, long> out;
  for (const char* t : kRecordTables) {
    auto rows = readRows(db, std::string("SELECT count(*) FROM ") + t);
    out[t] = rows.empty() || rows[0].empty() ? -1 : std::strtol(rows[0][0].c_str(), nullptr, 10);
  }
  return out;
}

constexpr char kTTSFailingPrefix[] = "语音合成持续失败，直播间可能已经没有声音：";
constexpr char kTTSFailingSuffix[] = "。系统会自动降频重试；请检查网络、登录状态和账户余额。";

// ---- 1. Speech fails, slows down, recovers ----

// Every failed chunk (three attempts, 500 ms and 1 s apart) is one "error" event
// "TTS失败: …"; the fifth failed chunk in a row trips the speech gate and raises "critical"
// "tts_failing"; a tripped gate waits 5 s and tries once; the first success clears the entry,
// and health returns to "ok" with "已恢复正常". The speaking loop never stops and the state stays
// "running" throughout. Slowness alone (well under the 45 s stall bound) raises nothing.
TEST(FaultSpeech, FailingThenSlowThenRecoveredWhileLive) {
  e2e::Fakes fakes;
  e2e::Home home;
  home.writeConfig(e2e::fakeConfig(fakes));
  e2e::Server s(home, fakes);
  ASSERT_TRUE(s.ok()) << s.startupError();
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EventLog events(std::move(ws).value());
  const e2e::ShopSetup shop = e2e::makeShop(s, events);
  ASSERT_FALSE(testing::Test::HasFailure());

  // DashScope throttles every request: a 4xx is not retried inside the speech client, so each
  // attempt of the live loop is one request.
  fakes.speechBehaviour.failStatus = 429;
  const std::size_t synthesesBefore = fakes.syntheses();
  const Live live = goLive(s, events, shop);
  ASSERT_FALSE(testing::Test::HasFailure());

  auto tripped = events.waitFor(live.running, [](const Json& e) { return isHealth(e, "tts_failing"); }, 30s);
  ASSERT_TRUE(tripped) << events.dump(live.mark) << s.err();
  // Slow from now on, but answering: the tripped gate's next attempt succeeds, slowly.
  fakes.speechBehaviour.failStatus = 0;
  fakes.speechBehaviour.delayMs = 1500;

  {
    const Json h = events.at(*tripped)["payload"];
    EXPECT_EQ(h["level"], "critical");
    const std::string msg = textOf(h["message"]);
    EXPECT_TRUE(startsWith(msg, kTTSFailingPrefix)) << msg;
    EXPECT_TRUE(endsWith(msg, kTTSFailingSuffix)) << msg;
    EXPECT_NE(msg.find("429"), std::string::npos) << msg;  // the redacted reason
    EXPECT_EQ(msg.find("ds-key"), std::string::npos) << msg;
    EXPECT_GT(h["since"].get<int64_t>(), 0);
  }
  // Exactly five failed chunks, one "error" each, came before the trip; nothing else went wrong
  // and nothing paused the broadcast.
  const auto errors = ofType(events, live.running, *tripped, "error");
  EXPECT_EQ(errors.size(), 5u) << events.dump(live.mark);
  for (const Json& e : errors) {
    const std::string t = textOf(e["payload"]);
    EXPECT_TRUE(startsWith(t, "TTS失败: ")) << t;
    EXPECT_NE(t.find("429"), std::string::npos) << t;
    EXPECT_EQ(t.find("ds-key"), std::string::npos) << t;
  }
  EXPECT_TRUE(ofType(events, live.running + 1, *tripped, "health").empty()) << events.dump(live.mark);
  EXPECT_EQ(fakes.syntheses(), synthesesBefore + 15) << "three attempts for each of five chunks";
  {
    auto cur = s.call("GET", "/api/live/current");
    EXPECT_EQ(cur.json["state"], "running") << cur.body;
    EXPECT_EQ(cur.json["health"]["code"], "tts_failing") << cur.body;
    EXPECT_EQ(cur.json["health"]["level"], "critical") << cur.body;
  }

  // The first success (the tripped gate's single attempt, after its wait) clears "tts_failing":
  // health is "ok" again, and speech goes on.
  auto healed = events.waitFor(*tripped + 1, [](const Json& e) { return is(e, "health"); }, 20s);
  ASSERT_TRUE(healed) << events.dump(*tripped) << s.err();
  {
    const Json h = events.at(*healed)["payload"];
    EXPECT_EQ(h["level"], "ok") << base::json::marshal(h);
    EXPECT_EQ(h["code"], "ok") << base::json::marshal(h);
    EXPECT_EQ(h["message"], "已恢复正常") << base::json::marshal(h);
  }
  auto spoken = events.waitType(*healed, "speaking.sentence");
  ASSERT_TRUE(spoken) << events.dump(*tripped) << s.err();
  // Still slow: speech goes on, nothing is reported.
  auto spoken2 = events.waitType(*spoken + 1, "speaking.sentence");
  EXPECT_TRUE(spoken2) << events.dump(*tripped);

  // Recovered: full speed.
  fakes.speechBehaviour.delayMs = 0;
  const int64_t count = sentencesOf(s.call("GET", "/api/live/current").json);
  EXPECT_TRUE(eventually([&] { return sentencesOf(s.call("GET", "/api/live/current").json) >= count + 3; }))
      << events.dump(*tripped);
  const std::size_t endMark = events.size();
  EXPECT_TRUE(ofType(events, *tripped + 1, endMark, "error").empty()) << events.dump(*tripped);
  EXPECT_EQ(ofType(events, *tripped + 1, endMark, "health").size(), 1u) << events.dump(*tripped);
  EXPECT_TRUE(ofType(events, live.running + 1, endMark, "state").empty()) << events.dump(live.mark);
  {
    auto cur = s.call("GET", "/api/live/current");
    EXPECT_EQ(cur.json["state"], "running");
    EXPECT_EQ(cur.json["health"]["code"], "ok") << cur.body;
  }

  stopRoom(s, events, shop);
  EXPECT_EQ(events.failure(), "");
  EXPECT_EQ(s.sanitizerReports(), "");
}

// ---- 2. The model fails while live, then recovers ----

// A round of its own, so that the turn that speaks it can be told from the stored script.
constexpr char kRoundScript[] =
    "开场｜新一轮来啦，家人们晚上好！\n"
    "留人｜新一轮的福利马上就到，先别走！\n"
    "卖点｜这一轮给大家讲讲它的密封圈，怎么晃都不漏。\n"
    "场景｜开车带上它，热水一路都不凉。\n"
    "背书｜新一轮的老粉们都在夸它好用。\n"
    "价格｜新一轮还是三十九块九！\n"
    "逼单｜新一轮库存也不多了，抓紧下单！\n"
    "收尾｜新一轮讲完了，我们下一款见！\n";

// The round refresher's calls fail: each failure is logged and retried after the back-off (20 s
// after the first failure), and the products' turns go on with the lines they have. The model has
// no health code of its own, so health stays "ok" and no event tells of it. Once the model answers
// again, the retried round is written, stored, and spoken at the product's next turn.
TEST(FaultModel, RoundsFailWhileLiveThenRecover) {
  e2e::Fakes fakes;
  auto livePhase = std::make_shared<std::atomic<bool>>(false);
  fakes.replyFor = [livePhase](const std::string&) {
    return std::string(livePhase->load() ? kRoundScript : e2e::kScript);
  };
  e2e::Home home;
  home.writeConfig(e2e::fakeConfig(fakes));
  e2e::Server s(home, fakes);
  ASSERT_TRUE(s.ok()) << s.startupError();
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EventLog events(std::move(ws).value());
  const e2e::ShopSetup shop = e2e::makeShop(s, events);
  ASSERT_FALSE(testing::Test::HasFailure());
  auto scripts = s.call("GET", shop.roomPath() + "/scripts");
  ASSERT_EQ(scripts.status, 200) << scripts.body;
  std::map<std::string, Json> stored;  // product id → the texts of its stored lines
  for (const Json& sc : scripts.json) {
    Json texts = Json::array();
    for (const Json& l : sc["lines"]) texts.push_back(l["text"]);
    stored[textOf(sc["productId"])] = texts;
  }
  ASSERT_EQ(stored.size(), 2u) << scripts.body;

  // The model refuses every call (429: not retried by the client).
  livePhase->store(true);
  fakes.modelBehaviour.failStatus = 429;
  const std::size_t modelBefore = fakes.model.requestCount();
  const Live live = goLive(s, events, shop);
  ASSERT_FALSE(testing::Test::HasFailure());

  // The first round of each product fails: logged, retried in 20 s.
  const std::string failed1 = "[refresh] 保温杯 新一轮话术生成失败(连续第 1 次),20s 后重试,先继续播已有话术: ";
  const std::string failed2 = "[refresh] 帆布包 新一轮话术生成失败(连续第 1 次),20s 后重试,先继续播已有话术: ";
  ASSERT_TRUE(eventually([&] {
    const std::string err = s.err();
    return err.find(failed1) != std::string::npos && err.find(failed2) != std::string::npos;
  })) << s.err();
  fakes.modelBehaviour.failStatus = 0;
  EXPECT_GE(fakes.model.requestCount(), modelBefore + 2);
  {
    const std::string err = s.err();
    const std::string line = err.substr(err.find(failed1));
    const std::string reason = line.substr(0, line.find('\n'));
    EXPECT_NE(reason.find("429"), std::string::npos) << reason;
  }

  // Meanwhile the broadcast goes on with the stored scripts.
  std::size_t mark = events.size();
  for (const std::string& id : {shop.product1, shop.product2}) {
    auto turn = events.waitFor(mark, [&](const Json& e) { return is(e, "live.product") && e["payload"]["productId"] == id; });
    ASSERT_TRUE(turn) << events.dump(mark);
    auto lines = events.waitType(*turn, "script.generated");
    ASSERT_TRUE(lines) << events.dump(mark);
    EXPECT_EQ(events.at(*lines)["payload"], stored[id]) << events.dump(*turn);
  }
  EXPECT_TRUE(events.waitType(mark, "speaking.sentence")) << events.dump(mark);
  {
    auto cur = s.call("GET", "/api/live/current");
    EXPECT_EQ(cur.json["state"], "running");
    EXPECT_EQ(cur.json["health"]["code"], "ok") << cur.body;
  }

  // The retry after the back-off succeeds; the round is stored and spoken at the next turn.
  const std::string ready = "[refresh] 保温杯 第 1 轮话术已就绪: 8 句";
  ASSERT_TRUE(eventually([&] { return s.err().find(ready) != std::string::npos; }, 30s)) << s.err();
  mark = events.size();
  auto fresh = events.waitFor(mark, [](const Json& e) {
    return is(e, "script.generated") && e["payload"].is_array() && !e["payload"].empty() &&
           startsWith(textOf(e["payload"][0]), "新一轮");
  });
  ASSERT_TRUE(fresh) << events.dump(mark);
  EXPECT_TRUE(events.waitFor(*fresh, [](const Json& e) {
    return is(e, "speaking.sentence") && startsWith(textOf(e["payload"]["text"]), "新一轮");
  })) << events.dump(*fresh);
  // Stored with the room's rounds (one row a line; the newest five rounds are kept).
  auto rounds = readRows(home.guestDB(),
                                "SELECT round, count(*) FROM room_script_rounds WHERE product_id = '" + shop.product1 +
                                    "' GROUP BY round ORDER BY round");
  ASSERT_FALSE(rounds.empty());
  EXPECT_LE(rounds.size(), 5u);
  for (const auto& r : rounds) EXPECT_EQ(r[1], "8") << "round " << r[0];

  // Nothing of this reached the page as a problem, and nothing paused the broadcast.
  EXPECT_TRUE(ofType(events, live.running, events.size(), "health").empty()) << events.dump(live.mark);
  EXPECT_TRUE(ofType(events, live.running, events.size(), "error").empty()) << events.dump(live.mark);
  EXPECT_TRUE(ofType(events, live.running + 1, events.size(), "state").empty()) << events.dump(live.mark);

  stopRoom(s, events, shop);
  EXPECT_EQ(events.failure(), "");
  EXPECT_EQ(s.sanitizerReports(), "");
}

// ---- 3. SIGKILL in the middle of a broadcast, then a restart ----

// The server has no orderly shutdown; a session left "live" is marked
// "failed" with "程序异常退出" and the restart time before the first request is served. The
// database stays intact and keeps every record.
TEST(FaultKill, SigkillMidBroadcastThenRestart) {
  e2e::Fakes fakes;
  e2e::Home home;
  home.writeConfig(e2e::fakeConfig(fakes));
  const std::string db = home.guestDB();
  e2e::ShopSetup shop;
  std::string sessionId;
  int64_t spokenBeforeKill = 0;
  std::map<std::string, long> before;
  std::map<std::string, std::vector<std::vector<std::string>>> afterKill;
  {
    e2e::Server s(home, fakes);
    ASSERT_TRUE(s.ok()) << s.startupError();
    auto ws = s.ws();
    ASSERT_TRUE(ws.ok()) << ws.error().text();
    EventLog events(std::move(ws).value());
    shop = e2e::makeShop(s, events);
    ASSERT_FALSE(testing::Test::HasFailure());
    const Live live = goLive(s, events, shop);
    ASSERT_FALSE(testing::Test::HasFailure());
    sessionId = live.session;
    ASSERT_FALSE(sessionId.empty());
    ASSERT_TRUE(eventually([&] { return sentencesOf(s.call("GET", "/api/live/current").json) >= 3; })) << s.err();
    before = counts(db);
    // Kill it right as a clip starts, while the sentence count is being written.
    const std::size_t mark = events.size();
    ASSERT_TRUE(events.waitType(mark, "speaking.sentence"));
    spokenBeforeKill = sentencesOf(s.call("GET", "/api/live/current").json);
    s.proc().kill(9);
    auto code = s.proc().wait(10s);
    ASSERT_TRUE(code) << "the program did not end";
    EXPECT_EQ(*code, -9);

    // What the dead program left: the session still "live". A kill in the middle of a write
    // leaves a journal that only a writer (the next start) can roll back; then nothing can be
    // read before the restart.
    if (std::filesystem::exists(db + "-journal")) {
      std::printf("[ info ] killed during a write: the journal is rolled back at the restart\n");
    } else {
      EXPECT_EQ(integrity(db), "ok");
      auto row = readRows(db, "SELECT status FROM live_sessions WHERE id = '" + sessionId + "'");
      ASSERT_EQ(row.size(), 1u);
      EXPECT_EQ(row[0][0], "live");
      afterKill = allRows(db);
    }
  }
  EXPECT_EQ(before["products"], 2);
  EXPECT_EQ(before["rules"], 1);
  EXPECT_EQ(before["rooms"], 1);
  EXPECT_EQ(before["room_products"], 2);
  EXPECT_EQ(before["room_scripts"], 16);  // one row a line: eight lines for each product
  EXPECT_EQ(before["live_sessions"], 1);

  // ---- The restart on the same home folder ----
  const int64_t restartFrom = nowMs();
  e2e::Server s(home, fakes);
  ASSERT_TRUE(s.ok()) << s.startupError();
  const int64_t restarted = nowMs();
  EXPECT_NE(s.err().find("store: 1 个未结束的场次已标记为异常退出"), std::string::npos) << s.err();

  EXPECT_EQ(integrity(db), "ok");
  for (const auto& [table, n] : counts(db)) {
    if (std::string(table) == "room_script_rounds") {
      EXPECT_GE(n, before[table]) << table;  // rounds may have been written after the count
    } else {
      EXPECT_EQ(n, before[table]) << table;
    }
  }
  auto row = readRows(
      db, "SELECT status, fail_reason, ended_at, sentences, started_at FROM live_sessions WHERE id = '" + sessionId + "'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "failed");
  EXPECT_EQ(row[0][1], "程序异常退出");
  const int64_t endedAt = std::strtoll(row[0][2].c_str(), nullptr, 10);
  EXPECT_GE(endedAt, restartFrom);
  EXPECT_LE(endedAt, restarted);
  // Every clip that started was counted in the database at once; only the very last write may
  // have been cut by the kill.
  EXPECT_GE(std::strtoll(row[0][3].c_str(), nullptr, 10), spokenBeforeKill - 1);
  // Every other record is exactly as the killed program left it.
  auto nowRows = allRows(db);
  for (const char* t : kRecordTables) {
    if (std::string(t) == "live_sessions" || afterKill.empty()) continue;
    EXPECT_EQ(nowRows[t], afterKill[t]) << t;
  }
  ASSERT_EQ(nowRows["live_sessions"].size(), 1u);

  // The routes agree, and the room can go live again.
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EventLog events(std::move(ws).value());
  auto sessions = s.call("GET", shop.roomPath() + "/sessions");
  ASSERT_EQ(sessions.status, 200);
  ASSERT_EQ(sessions.json.size(), 1u) << sessions.body;
  EXPECT_EQ(sessions.json[0]["id"], sessionId);
  EXPECT_EQ(sessions.json[0]["status"], "failed");
  EXPECT_EQ(sessions.json[0]["failReason"], "程序异常退出");
  EXPECT_EQ(sessions.json[0]["endedAt"], endedAt);
  EXPECT_EQ(s.call("GET", "/api/live/current").json["state"], "idle");
  auto room = s.call("GET", shop.roomPath());
  EXPECT_NE(room.json["displayStatus"], "live") << room.body;
  EXPECT_EQ(room.json["productCount"], 2) << room.body;
  EXPECT_EQ(s.call("GET", shop.roomPath() + "/scripts").json.size(), 2u);

  const Live again = goLive(s, events, shop);
  ASSERT_FALSE(testing::Test::HasFailure());
  EXPECT_NE(again.session, sessionId);
  EXPECT_TRUE(events.waitType(again.running, "speaking.sentence")) << events.dump(again.mark) << s.err();
  stopRoom(s, events, shop);
  auto listed = s.call("GET", shop.roomPath() + "/sessions");
  ASSERT_EQ(listed.json.size(), 2u) << listed.body;
  EXPECT_EQ(listed.json[0]["id"], again.session);
  EXPECT_EQ(listed.json[0]["status"], "ended");
  EXPECT_EQ(listed.json[1]["id"], sessionId);
  EXPECT_EQ(listed.json[1]["status"], "failed");
  EXPECT_EQ(integrity(db), "ok");
  EXPECT_EQ(s.sanitizerReports(), "");
}

// ---- 3b. The broadcast a kill ended starts again when asked ----

// The desktop program starts the server again after it died and asks for the resume: the
// broadcast goes on as a new session with the settings it started with, linked to the one the
// kill ended, and is speaking again; a stop with a reason is never resumed.
TEST(FaultKill, TheBroadcastAKillEndedIsResumedWhenAsked) {
  e2e::Fakes fakes;
  e2e::Home home;
  home.writeConfig(e2e::fakeConfig(fakes));
  e2e::ShopSetup shop;
  std::string first;
  int64_t stopAt = 0;
  {
    e2e::Server s(home, fakes);
    ASSERT_TRUE(s.ok()) << s.startupError();
    auto ws = s.ws();
    ASSERT_TRUE(ws.ok()) << ws.error().text();
    EventLog events(std::move(ws).value());
    shop = e2e::makeShop(s, events);
    ASSERT_FALSE(testing::Test::HasFailure());
    const std::size_t mark = events.size();
    auto start = s.call("POST", shop.roomPath() + "/start", R"({"voice":"longxiaochun","maxHours":1})");
    ASSERT_EQ(start.status, 200) << start.body;
    first = textOf(start.json["sessionId"]);
    stopAt = start.json["autoStopAt"].get<int64_t>();
    ASSERT_TRUE(events.waitType(mark, "speaking.sentence")) << events.dump(mark) << s.err();
    const std::string db = home.guestDB();
    ASSERT_TRUE(eventually([&] {
      auto row = readRows(db, "SELECT sentences FROM live_sessions WHERE id = '" + first + "'");
      return !row.empty() && std::strtoll(row[0][0].c_str(), nullptr, 10) > 0;
    }));
    s.proc().kill(9);
    ASSERT_TRUE(s.proc().wait(10s));
  }

  e2e::Server s(home, fakes);
  ASSERT_TRUE(s.ok()) << s.startupError();
  const auto restarted = std::chrono::steady_clock::now();
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EventLog events(std::move(ws).value());
  auto state = s.call("GET", "/api/live/autoresume");
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.json["candidate"], true) << state.body;
  EXPECT_EQ(state.json["sessionId"], first);
  const std::size_t mark = events.size();
  auto resumed = s.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  const std::string second = textOf(resumed.json["sessionId"]);
  EXPECT_EQ(resumed.json["previousSessionId"], first);
  EXPECT_EQ(resumed.json["count"], 1);
  EXPECT_EQ(resumed.json["message"], "已自动复播 (第 1 次)：程序异常退出后已恢复直播");
  EXPECT_EQ(resumed.json["autoStopAt"], stopAt);
  ASSERT_TRUE(events.waitType(mark, "speaking.sentence")) << events.dump(mark) << s.err();
  std::printf(
      "[ info ] speaking again %lld ms after the new server's hand-shake\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count()));
  auto record = s.call("GET", "/api/sessions/" + second + "/record");
  ASSERT_EQ(record.status, 200) << record.body;
  EXPECT_EQ(record.json["previousSessionId"], first);
  EXPECT_EQ(record.json["settings"]["voice"], "longxiaochun");
  EXPECT_EQ(record.json["events"][1]["kind"], "autoresume") << record.body;
  auto before = s.call("GET", "/api/sessions/" + first + "/record");
  EXPECT_EQ(before.json["nextSessionId"], second) << before.body;
  EXPECT_EQ(before.json["endReason"], "crash") << before.body;
  EXPECT_GT(before.json["totals"]["sentences"], 0) << before.body;

  // An update's stop is an end like any other: nothing to resume after it.
  auto stop = s.call("POST", shop.roomPath() + "/stop", R"({"reason":"update"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(s.call("GET", "/api/sessions/" + second + "/record").json["endReason"], "update");
  EXPECT_EQ(s.call("GET", "/api/live/autoresume").json["code"], "not_unexpected");
  EXPECT_EQ(s.sanitizerReports(), "");
}

// ---- 4. A WebSocket client that stops reading ----

// Long lines (one chunk each) make big events, short clips make many: the slow client's buffers
// (on loopback the kernel's send buffer alone grows past a megabyte) fill within seconds.
std::string longScript() {
  const char* types[] = {"开场", "留人", "卖点", "场景", "背书", "价格", "逼单", "收尾"};
  std::string out;
  for (int i = 0; i < 8; ++i) {
    std::string words;
    for (int k = 0; k < 500; ++k) words += "家人们这款保温杯真的很好用，";
    out += std::string(types[i]) + "｜第" + std::to_string(i + 1) + "句，" + words + "喜欢就带走吧！\n";
  }
  return out;
}

// The hub queues at most 256 messages for a client and then closes that client alone. The others go on getting every event,
// HTTP goes on answering, the live loop goes on speaking, and memory stays bounded.
TEST(FaultWebSocket, ClientThatStopsReadingIsDroppedAlone) {
  e2e::Fakes fakes;
  fakes.clipMs = 10;
  const std::string script = longScript();
  fakes.replyFor = [script](const std::string&) { return script; };
  e2e::Home home;
  home.writeConfig(e2e::fakeConfig(fakes));
  e2e::Server s(home, fakes);
  ASSERT_TRUE(s.ok()) << s.startupError();
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EventLog events(std::move(ws).value());
  const e2e::ShopSetup shop = e2e::makeShop(s, events);
  ASSERT_FALSE(testing::Test::HasFailure());

  // The slow client: a tiny receive buffer, never read.
  auto slow = s.ws(2048);
  ASSERT_TRUE(slow.ok()) << slow.error().text();
  const uint16_t slowPort = localPort(slow->raw().fd());
  ASSERT_NE(slowPort, 0);
  ASSERT_TRUE(eventually([&] { return tcpState(s.port(), slowPort) == 1; }, 5s));
  const long rssBefore = rssKib(s.pid());

  const Live live = goLive(s, events, shop);
  ASSERT_FALSE(testing::Test::HasFailure());
  const auto t0 = std::chrono::steady_clock::now();
  // The hub closes the slow client: its end of the connection leaves "established". That takes
  // some 300 events: about 10 s in a plain build, 21-24 s under AddressSanitizer alone
  // and past 30 s beside other suites, so the bound is only a hang's.
  const bool dropped = eventually([&] { return tcpState(s.port(), slowPort) != 1; }, 120s);
  const auto droppedAfter = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(dropped) << "the slow client was never dropped; events so far: " << events.size() << "\n" << s.err();
  const std::size_t atDrop = events.size();

  // The other client still gets everything, the live loop still speaks, HTTP still answers.
  const int64_t count = sentencesOf(s.call("GET", "/api/live/current").json);
  auto more = events.waitType(atDrop, "speaking.sentence");
  EXPECT_TRUE(more) << events.dump(atDrop) << events.failure();
  EXPECT_TRUE(eventually([&] {
    auto cur = s.call("GET", "/api/live/current");
    return cur.status == 200 && sentencesOf(cur.json) >= count + 5;
  })) << events.failure();
  auto health = s.call("GET", "/api/health");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(events.failure(), "");
  EXPECT_TRUE(ofType(events, live.running + 1, events.size(), "state").empty()) << events.dump(live.mark);
  EXPECT_TRUE(ofType(events, live.running, events.size(), "health").empty()) << events.dump(live.mark);

  // A third client that connects now is served like the first.
  auto late = s.ws();
  ASSERT_TRUE(late.ok()) << late.error().text();
  EventLog lateEvents(std::move(late).value());
  EXPECT_TRUE(lateEvents.waitType(0, "speaking.sentence")) << lateEvents.failure();

  // At most 256 queued messages of the slow client, a few megabytes here. (Under AddressSanitizer
  // freed memory stays in its quarantine, so resident memory tells nothing there.)
  const long rssAfter = rssKib(s.pid());
  if (!testlib::kAddressSanitizer) {
    EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "KiB before " << rssBefore << ", after " << rssAfter;
  }

  // Once the slow client reads, it finds the connection closed by the server.
  EXPECT_TRUE(slow->waitClosed(10s));

  stopRoom(s, events, shop);
  EXPECT_EQ(events.failure(), "");
  EXPECT_EQ(s.sanitizerReports(), "");
  std::printf("[ info ] slow client dropped %.1f s after the start, %zu events to the other client; "
              "resident memory %ld KiB before, %ld KiB after\n",
              std::chrono::duration<double>(droppedAfter).count(), atDrop - live.mark, rssBefore, rssAfter);
}

// ---- 5. The output device fails every write ----

// SDL's disk driver writes each buffer with SDL_RWwrite; a short write (ENOSPC on /dev/full)
// makes it report the device disconnected (SDL_OpenedAudioDeviceDisconnected: the device is
// disabled, SDL_AUDIODEVICEREMOVED is pushed, the callback goes on being called on a work
// buffer). The device player takes the removal for a lost device ("输出设备已停止工作…"), reopens
// it every fifth monitor tick, and the reopened device fails again at its first write.
// The loss reaches the page as "health" "critical" "audio_device_lost"
// (never as a "device.lost" event); the broadcast keeps running; stop still works.
TEST(FaultDevice, OutputDeviceFailingEveryWrite) {
  e2e::Fakes fakes;
  e2e::Home home;
  home.writeConfig(e2e::fakeConfig(fakes));
  e2e::LaunchOptions opts;
  opts.audioDriver = "disk";
  opts.diskFile = "/dev/full";
  e2e::Server s(home, fakes, opts);
  ASSERT_TRUE(s.ok()) << s.startupError();
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EventLog events(std::move(ws).value());
  const e2e::ShopSetup shop = e2e::makeShop(s, events);
  ASSERT_FALSE(testing::Test::HasFailure());

  auto devices = s.call("GET", "/api/audio/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  ASSERT_TRUE(devices.json.is_array() && !devices.json.empty()) << devices.body;
  const std::string device = devices.json[0]["id"];

  const Live live = goLive(s, events, shop, Json{{"output", "pc"}, {"deviceId", device}});
  ASSERT_FALSE(testing::Test::HasFailure());
  auto lost = events.waitFor(live.running, [](const Json& e) { return isHealth(e, "audio_device_lost"); });
  ASSERT_TRUE(lost) << events.dump(live.mark) << s.err();
  {
    const Json h = events.at(*lost)["payload"];
    EXPECT_EQ(h["level"], "critical");
    EXPECT_EQ(h["message"],
              "音频输出设备异常，直播间没有声音：输出设备已停止工作，可能被拔出或被系统停用。"
              "请检查声卡或虚拟声卡，恢复后会自动继续；也可以在直播台重新选择输出设备。")
        << base::json::marshal(h);
  }
  EXPECT_NE(s.err().find("[audio] output device lost: 输出设备已停止工作，可能被拔出或被系统停用"), std::string::npos)
      << s.err();

  // The broadcast keeps running; the player goes on trying the device (every fifth second), and
  // each reopened device, failing again at its first write, is lost again.
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::size_t restores = count(s.err(), "[audio] output device restored");
  const std::size_t losses = count(s.err(), "[audio] output device lost");
  EXPECT_TRUE(eventually([&] { return count(s.err(), "[audio] output device restored") > restores; }, 15s)) << s.err();
  EXPECT_TRUE(eventually([&] { return count(s.err(), "[audio] output device lost") > losses; })) << s.err();
  EXPECT_TRUE(eventually([&] {
    return s.call("GET", "/api/live/current").json["health"]["code"] == "audio_device_lost";
  })) << events.dump(live.mark);
  {
    auto cur = s.call("GET", "/api/live/current");
    EXPECT_EQ(cur.status, 200);
    EXPECT_EQ(cur.json["state"], "running") << cur.body;
  }
  for (const Json& e : events.since(live.mark)) {
    EXPECT_FALSE(is(e, "device.lost") || is(e, "device.restored")) << base::json::marshal(e);
  }
  EXPECT_TRUE(ofType(events, live.running + 1, events.size(), "state").empty()) << events.dump(live.mark);

  // Stop still works, and the program still serves afterwards.
  stopRoom(s, events, shop);
  auto ended = s.call("GET", shop.roomPath() + "/sessions");
  ASSERT_EQ(ended.json.size(), 1u) << ended.body;
  EXPECT_EQ(ended.json[0]["status"], "ended");
  EXPECT_EQ(s.call("GET", "/api/health").status, 200);
  EXPECT_FALSE(s.proc().wait(0ms)) << "the program ended: " << s.err();
  EXPECT_EQ(events.failure(), "");
  EXPECT_EQ(s.sanitizerReports(), "");
}

}  // namespace faults_test

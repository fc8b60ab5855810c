// The automatic resume and the record routes through the real routes, over one database that
// several lives of the server share in turn: a life that dies leaves its session live in the
// database (its store is cut off first, as a killed process writes nothing more), and the next
// life starts the way main does (the dangling sessions marked failed, the newest kept as the
// candidate).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "httpapi/rooms.h"
#include "httpapi/rooms_rig_test.h"
#include "liveloop/loop.h"
#include "testlib/log_capture.h"

namespace httpapi::roomtest {
namespace resume_routes_test {

// The loop's store, until it is cut off: from then on every write fails. Some writes can be made
// to fail before that (a lock past the wait, an I/O error).
class CutStore final : public store::SessionStore, public store::RoundStore, public store::RecordStore {
 public:
  explicit CutStore(std::shared_ptr<store::SQLite> db) : db_(std::move(db)) {}
  std::atomic<bool> cut{false};
  std::atomic<bool> failEnds{false};     // EndSession
  std::atomic<bool> failRecords{false};  // WriteRecords
  std::atomic<bool> failIntents{false};  // KeepStopIntent

  base::Error SetSentences(const std::string& id, std::int64_t n) override {
    return cut ? gone() : db_->SetSentences(id, n);
  }
  base::Result<types::LiveSession> CreateSession(types::LiveSession s) override {
    if (cut) return gone();
    return db_->CreateSession(std::move(s));
  }
  base::Error EndSession(const std::string& id, const std::string& status, const std::string& reason,
                         std::int64_t endedAt) override {
    return cut || failEnds ? gone() : db_->EndSession(id, status, reason, endedAt);
  }
  base::Result<std::int64_t> FailDanglingSessions(const std::string& reason, std::int64_t at) override {
    if (cut) return gone();
    return db_->FailDanglingSessions(reason, at);
  }
  base::Result<std::vector<types::LiveSession>> ListSessions(const std::string& roomID) override {
    return db_->ListSessions(roomID);
  }
  base::Result<std::vector<types::LiveSession>> ListSessionsBetween(std::int64_t from, std::int64_t to) override {
    return db_->ListSessionsBetween(from, to);
  }
  base::Result<std::int64_t> AppendRoomScriptRound(const std::string& roomID, const std::string& productID,
                                                   const std::vector<types::ScriptLine>& lines,
                                                   std::int64_t keep) override {
    if (cut) return gone();
    return db_->AppendRoomScriptRound(roomID, productID, lines, keep);
  }
  base::Result<std::map<std::string, std::vector<store::ScriptRound>>> ListRoomScriptRounds(
      const std::string& roomID) override {
    return db_->ListRoomScriptRounds(roomID);
  }
  base::Error WriteRecords(const store::RecordWrite& w) override {
    return cut || failRecords ? gone() : db_->WriteRecords(w);
  }
  base::Result<store::StoredRecord> ReadRecord(const std::string& id) override { return db_->ReadRecord(id); }
  base::Result<store::StoredRecord> ReadRecordPage(const std::string& id, const store::RecordPage& page) override {
    return db_->ReadRecordPage(id, page);
  }
  base::Result<std::int64_t> CountRecordEntries(const std::string& roomID, types::RecordKind kind,
                                                std::int64_t since) override {
    return db_->CountRecordEntries(roomID, kind, since);
  }
  base::Result<std::vector<types::LiveSession>> EndDanglingSessions(const store::DanglingDecision& decide) override {
    if (cut) return gone();
    return db_->EndDanglingSessions(decide);
  }
  base::Error KeepOperatorState(const std::string& id, const base::json::Value& state) override {
    return cut ? gone() : db_->KeepOperatorState(id, state);
  }
  base::Error KeepAlive(const std::string& id, std::int64_t at) override {
    return cut ? gone() : db_->KeepAlive(id, at);
  }
  base::Error KeepStopIntent(const std::string& id, const std::string& reason, std::int64_t at) override {
    return cut || failIntents ? gone() : db_->KeepStopIntent(id, reason, at);
  }

 private:
  static base::Error gone() { return base::Error::make("the process is gone"); }
  std::shared_ptr<store::SQLite> db_;
};

// Speech that can be made to fail (a broadcast that never speaks), or to hold the text that holds
// holdOn until the broadcast ends; it remembers what it was asked to speak.
class SwitchSynth final : public tts::Synthesizer {
 public:
  std::atomic<bool> failing{false};
  std::string holdOn;  // set before the start
  std::atomic<int> holding{0};
  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const tts::SpeechRequest& req) override {
    {
      std::lock_guard lk(mu_);
      asked_.push_back(req.Text);
    }
    if (!holdOn.empty() && req.Text.find(holdOn) != std::string::npos) {
      holding++;
      (void)base::sleep(ctx, 1h);
    }
    if (ctx.done()) return ctx.err();
    if (failing) return base::Error::make("语音服务不可用");
    return types::AudioRef{req.Text, "", "audio"};
  }
  std::vector<std::string> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// One life of the server on the shared folder.
struct Life {
  std::shared_ptr<store::SQLite> db;
  std::shared_ptr<config::Store> cfg;
  std::shared_ptr<CutStore> cut;
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<SwitchSynth> synth = std::make_shared<SwitchSynth>();
  std::shared_ptr<TestPlayer> player = std::make_shared<TestPlayer>(5ms);
  std::shared_ptr<liveloop::Loop> loop;
  std::unique_ptr<Server> s;
  HandlerFunc h;
  std::vector<types::LiveSession> dangling;

  // found: how long after now this start finds what the last one left.
  explicit Life(const std::string& dir, std::chrono::milliseconds found = {})
      : db(*store::NewSQLite(dir + "/quillon.db")),
        cfg(*config::Open(dir + "/config.json")),
        cut(std::make_shared<CutStore>(db)) {
    // What main does at a start, before anything else uses the database.
    auto marked = liveloop::EndDanglingSessions(*db, base::unix_millis_now() + found.count());
    EXPECT_TRUE(marked.ok());
    if (marked) dangling = *marked;
    loop = liveloop::New(writer, synth, player, cut, cut, cut);
    s = New(kToken, cfg, db, loop, player, nullptr, nullptr, writer, synth);
    s->live.resume.setDangling(dangling);
    h = s->Handler();
  }
  ~Life() { die(); }
  // The process ends: nothing it does from now on reaches the database.
  void die() {
    if (!s) return;
    cut->cut = true;
    s.reset();
    loop->Close();
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    auto r = Request::withBody(method, target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return Reply{w.code(), w.body(), w.sentHeaders().get("Content-Type")};
  }
  // The live session has a sentence in the database.
  bool spoke() {
    return eventually([&] {
      auto rec = db->ReadRecord(loop->Current().SessionID);
      return rec.ok() && rec->session.Sentences > 0;
    });
  }
};

// A room ready to go live, made through the routes of the first life: its products (the first
// the room's focus) each with one line, "<title>一句".
struct Shop {
  std::string room, hostA, hostB;
  std::vector<std::string> products;
};
Shop makeShop(Life& l, const std::vector<std::string>& titles = {"保温杯"}, const std::string& loopMode = "sequence") {
  Shop out;
  types::ScriptRule a, b;
  a.Name = "小美";
  a.Enabled = true;
  b.Name = "阿强";
  b.Enabled = true;
  out.hostA = l.db->PutRule(a)->ID;
  out.hostB = l.db->PutRule(b)->ID;
  auto made = l.call("POST", "/api/rooms",
                     R"({"name":"早场","loopMode":")" + loopMode + R"(","hostIds":[")" + out.hostA + R"(",")" +
                         out.hostB + R"("]})");
  EXPECT_EQ(made.code, 201) << made.body;
  out.room = made.json().value("id", "");
  Value items = Value::array();
  for (const auto& title : titles) {
    types::Product p;
    p.Title = title;
    out.products.push_back(l.db->PutProduct(p)->ID);
    items.push_back(Value{{"productId", out.products.back()}, {"isFocus", items.empty()}});
    types::RoomScriptLine line;
    line.Type = "卖点";
    line.Text = title + "一句";
    EXPECT_TRUE(l.db->SetRoomScript(out.room, out.products.back(), {line}).ok());
  }
  EXPECT_EQ(l.call("PUT", "/api/rooms/" + out.room + "/products", items.dump()).code, 200);
  return out;
}

const char* kStartBody = R"({"output":"phone","deviceId":"0a0b","voice":"longxiaochun","maxHours":2})";

// What ended the broadcast → whether the next life resumes it.
TEST(AutoResume, WhatEndedTheBroadcastDecides) {
  struct Case {
    std::string name;
    std::function<void(Life&, const Shop&)> end;  // ends the first life's broadcast (and the life)
    std::string code;                             // the refusal's code; "" when it resumes
    std::string endReason;                        // what the first session's record says
  };
  auto stopWith = [](const std::string& body) {
    return [body](Life& l, const Shop& shop) {
      auto r = l.call("POST", "/api/rooms/" + shop.room + "/stop", body);
      EXPECT_EQ(r.code, 200) << r.body;
    };
  };
  const std::vector<Case> cases = {
      {"the operator's stop", stopWith(""), "not_unexpected", "operator"},
      {"the schedule's end, as an earlier version stored it",
       [](Life& l, const Shop& shop) {
         ASSERT_EQ(l.call("POST", "/api/rooms/" + shop.room + "/stop").code, 200);
         storeEndReason(*l.db, l.db->ListSessions(shop.room)->front().ID, "schedule");
       },
       "not_unexpected", "schedule"},
      {"a sign-out", stopWith(R"({"reason":"signout"})"), "not_unexpected", "signout"},
      {"an update's switch", stopWith(R"({"reason":"update"})"), "not_unexpected", "update"},
      {"a quit nobody answered", stopWith(R"({"reason":"quit"})"), "not_unexpected", "quit"},
      {"the maximum time",
       [](Life& l, const Shop&) {
         fireAutoStop(l.s->live, l.s->live.autoStop.current());
         EXPECT_EQ(l.loop->State(), types::LoopState::Idle);
       },
       "not_unexpected", "max_time"},
      {"a crash", [](Life& l, const Shop&) { l.die(); }, "", "crash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    std::string first;
    Shop shop;
    {
      Life one(dir.path());
      shop = makeShop(one);
      auto start = one.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody);
      ASSERT_EQ(start.code, 200) << start.body;
      first = start.json().value("sessionId", "");
      ASSERT_TRUE(one.spoke());
      c.end(one, shop);
    }
    Life two(dir.path());
    auto state = two.call("GET", "/api/live/autoresume").json();
    auto resumed = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
    auto record = two.call("GET", "/api/sessions/" + first + "/record").json();
    EXPECT_EQ(record["endReason"], c.endReason) << record.dump();
    if (!c.code.empty()) {
      EXPECT_EQ(state["candidate"], false);
      EXPECT_EQ(state["code"], c.code);
      EXPECT_EQ(resumed.code, 409) << resumed.body;
      EXPECT_EQ(resumed.json()["code"], c.code);
      EXPECT_EQ(two.loop->State(), types::LoopState::Idle);
      continue;
    }
    EXPECT_EQ(state["candidate"], true) << state.dump();
    EXPECT_EQ(state["sessionId"], first);
    ASSERT_EQ(resumed.code, 200) << resumed.body;
  }
}

// A resumed broadcast starts with the room and the settings its first start had, the rest of
// its maximum time and its comment answers' settings, as a new session linked to the one that
// ended, and says so.
TEST(AutoResume, AResumeContinuesTheBroadcastThatDied) {
  testlib::TempDir dir;
  std::string first;
  std::int64_t stopAt = 0;
  Shop shop;
  {
    Life one(dir.path());
    shop = makeShop(one);
    ASSERT_EQ(one.call("PUT", "/api/anchor/settings", R"({"autoReply":false,"replyEverySec":60})").code, 200);
    auto start = one.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody);
    ASSERT_EQ(start.code, 200) << start.body;
    first = start.json().value("sessionId", "");
    stopAt = start.json().value("autoStopAt", std::int64_t{0});
    ASSERT_GT(stopAt, 0);
    // The room's hosts change after the start: the resume keeps those it started with.
    auto room = *one.db->GetRoom(shop.room);
    room.HostIDs = {shop.hostB};
    ASSERT_TRUE(one.db->PutRoom(room).ok());
    ASSERT_TRUE(one.spoke());
  }  // the life dies with the room live

  Life two(dir.path());
  auto resumed = two.call("POST", "/api/live/autoresume", R"({"reason":"desktop-restarted"})");
  ASSERT_EQ(resumed.code, 200) << resumed.body;
  Value r = resumed.json();
  const std::string second = r.value("sessionId", "");
  EXPECT_EQ(r["previousSessionId"], first);
  EXPECT_EQ(r["roomId"], shop.room);
  EXPECT_EQ(r["count"], 1);
  EXPECT_EQ(r["message"], "已自动复播 (第 1 次)：程序异常退出后已恢复直播");
  EXPECT_EQ(r["autoStopAt"], stopAt);
  EXPECT_EQ(two.s->live.autoStop.current().StopAt, stopAt);
  ASSERT_TRUE(two.spoke());
  auto session = two.call("GET", "/api/sessions/" + second + "/record").json();
  EXPECT_EQ(session["session"]["output"], "phone");
  EXPECT_EQ(session["session"]["deviceId"], "0a0b");
  EXPECT_EQ(session["session"]["hostId"], shop.hostA);
  EXPECT_EQ(session["settings"]["voice"], "longxiaochun");
  EXPECT_EQ(session["settings"]["hostIds"], (Value{shop.hostA, shop.hostB}));
  EXPECT_EQ(session["settings"]["stopAt"], stopAt);
  EXPECT_EQ(session["previousSessionId"], first);
  EXPECT_EQ(session["events"][0]["kind"], "start");
  EXPECT_EQ(session["events"][0]["detail"]["by"], "auto");
  EXPECT_EQ(session["events"][1]["kind"], "autoresume");
  EXPECT_EQ(session["events"][1]["detail"]["message"], r["message"]);
  EXPECT_EQ(two.player->devicesSet(), std::vector<std::string>{"0a0b"});
  auto status = two.call("GET", "/api/anchor/status").json();
  EXPECT_EQ(status["autoReply"], false);
  EXPECT_EQ(status["replyEverySec"], 60);
  auto before = two.call("GET", "/api/sessions/" + first + "/record").json();
  EXPECT_EQ(before["nextSessionId"], second);
  EXPECT_EQ(before["session"]["status"], "failed");
  EXPECT_EQ(before["session"]["failReason"], "程序异常退出");
  EXPECT_EQ(two.call("GET", "/api/live/autoresume").json()["last"]["code"], "resumed");
  // Asked again while it is live (a retry after a slow first answer): nothing more happens, and
  // the resume stays what the page reads; the log tells of no refusal.
  testlib::LogCapture log;
  auto again = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.json()["code"], "live");
  auto last = two.call("GET", "/api/live/autoresume").json()["last"];
  EXPECT_EQ(last["code"], "resumed");
  EXPECT_EQ(last["sessionId"], second);
  EXPECT_EQ(log.find("不自动复播"), "");
}

// What the operator changed while live is stored before the route answers: the server killed
// right after it, the resume comes back in that state.
TEST(AutoResume, ComesBackAsTheOperatorLeftIt) {
  struct Case {
    std::string name;
    std::string loopMode;
    std::function<void(Life&, const Shop&)> change;      // while live, right before the kill
    std::function<void(Life&, const Shop&, const Value& resumed)> check;  // the resumed broadcast
  };
  auto record = [](Life& l, const Value& resumed) {
    return l.call("GET", "/api/sessions/" + resumed.value("sessionId", "") + "/record").json();
  };
  auto firstSpoken = [](Life& l) {
    EXPECT_TRUE(eventually([&] { return !l.synth->asked().empty(); }));
    return l.synth->asked().empty() ? std::string() : l.synth->asked().front();
  };
  const std::vector<Case> cases = {
      {"paused: stays paused until the operator lets it go on", "sequence",
       [](Life& l, const Shop&) { ASSERT_EQ(l.call("POST", "/api/live/pause").code, 204); },
       [&](Life& l, const Shop&, const Value& resumed) {
         EXPECT_EQ(l.call("GET", "/api/live/current").json()["paused"], true);
         auto events = record(l, resumed)["events"];
         ASSERT_GE(events.size(), 3u) << events.dump();
         EXPECT_EQ(events[2]["kind"], "pause") << events.dump();
         EXPECT_EQ(events[2]["detail"]["resumed"], true);
         EXPECT_TRUE(l.synth->asked().empty());  // paused from the start: nothing was spoken
         ASSERT_EQ(l.call("POST", "/api/live/resume").code, 204);
         EXPECT_TRUE(l.spoke());
       }},
      {"the automatic reply switched off", "sequence",
       [](Life& l, const Shop&) {
         ASSERT_EQ(l.call("PUT", "/api/anchor/settings", R"({"autoReply":false,"replyEverySec":45})").code, 200);
       },
       [&](Life& l, const Shop&, const Value& resumed) {
         auto status = l.call("GET", "/api/anchor/status").json();
         EXPECT_EQ(status["autoReply"], false);
         EXPECT_EQ(status["replyEverySec"], 45);
         EXPECT_EQ(record(l, resumed)["settings"]["reply"]["autoReply"], false);
       }},
      {"the focus product chosen", "focus",
       [](Life& l, const Shop& shop) {
         ASSERT_EQ(l.call("POST", "/api/live/focus", R"({"productId":")" + shop.products[1] + R"("})").code, 204);
       },
       [&](Life& l, const Shop& shop, const Value& resumed) {
         EXPECT_EQ(firstSpoken(l), "茶壶一句");
         EXPECT_EQ(record(l, resumed)["settings"]["focusProductId"], shop.products[1]);
       }},
      {"the product being spoken (sequence)", "sequence",
       [](Life& l, const Shop&) { ASSERT_TRUE(eventually([&] { return l.synth->holding.load() > 0; })); },
       [&](Life& l, const Shop&, const Value&) { EXPECT_EQ(firstSpoken(l), "茶壶一句"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    Shop shop;
    {
      Life one(dir.path());
      shop = makeShop(one, {"保温杯", "茶壶"}, c.loopMode);
      one.synth->holdOn = c.name.find("being spoken") != std::string::npos ? "茶壶一句" : "";
      ASSERT_EQ(one.call("PUT", "/api/anchor/settings", R"({"autoReply":true,"replyEverySec":30})").code, 200);
      auto start = one.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody);
      ASSERT_EQ(start.code, 200) << start.body;
      ASSERT_TRUE(one.spoke());
      c.change(one, shop);
    }  // killed right after: the record's writer had no time for it
    Life two(dir.path());
    auto resumed = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
    ASSERT_EQ(resumed.code, 200) << resumed.body;
    c.check(two, shop, resumed.json());
  }
}

// A broadcast resumed paused speaks nothing until the operator lets it go on; killed again before
// that, it is still a broadcast that spoke (in the segments before), and resumes again, paused.
TEST(AutoResume, AResumedPausedBroadcastKilledBeforeItWentOnResumesAgain) {
  testlib::TempDir dir;
  Shop shop;
  {
    Life one(dir.path());
    shop = makeShop(one);
    ASSERT_EQ(one.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody).code, 200);
    ASSERT_TRUE(one.spoke());
    ASSERT_EQ(one.call("POST", "/api/live/pause").code, 204);
  }
  {
    Life two(dir.path());
    auto resumed = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
    ASSERT_EQ(resumed.code, 200) << resumed.body;
    EXPECT_EQ(two.call("GET", "/api/live/current").json()["paused"], true);
  }
  Life three(dir.path());
  auto again = three.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  ASSERT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(again.json()["count"], 2);
  EXPECT_EQ(three.call("GET", "/api/live/current").json()["paused"], true);
  EXPECT_TRUE(three.synth->asked().empty());
}

// A stop stores its reason before the teardown: when the session's end (or the record's) cannot
// be written, or the server dies on the way, the next start ends the session as that stop ended
// it, never as a crash, and nothing resumes it.
TEST(AutoResume, AStopWhoseEndWasNotWrittenStaysAStop) {
  struct Case {
    std::string name;
    std::function<void(CutStore&)> failing;
  };
  const std::vector<Case> cases = {
      {"the session's end fails", [](CutStore& c) { c.failEnds = true; }},
      {"the session's end and the record fail",
       [](CutStore& c) {
         c.failEnds = true;
         c.failRecords = true;
       }},
      {"the stop's reason and the session's end fail (the record got to its end)",
       [](CutStore& c) {
         c.failIntents = true;
         c.failEnds = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    std::string first;
    {
      Life one(dir.path());
      Shop shop = makeShop(one);
      auto start = one.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody);
      ASSERT_EQ(start.code, 200) << start.body;
      first = start.json().value("sessionId", "");
      ASSERT_TRUE(one.spoke());
      c.failing(*one.cut);
      ASSERT_EQ(one.call("POST", "/api/rooms/" + shop.room + "/stop", R"({"reason":"quit"})").code, 200);
      ASSERT_EQ(one.db->ReadRecord(first)->session.Status, "live");  // what the failed write left
    }
    Life two(dir.path());
    auto resumed = two.call("POST", "/api/live/autoresume", R"({"reason":"desktop-restarted"})");
    EXPECT_EQ(resumed.code, 409) << resumed.body;
    EXPECT_EQ(resumed.json()["code"], "not_unexpected");
    EXPECT_EQ(resumed.json()["error"], "上一场直播是正常结束的（退出程序时下播），不自动复播");
    auto rec = two.call("GET", "/api/sessions/" + first + "/record").json();
    EXPECT_EQ(rec["session"]["status"], "ended");
    EXPECT_EQ(rec["session"]["failReason"], "");
    EXPECT_EQ(rec["endReason"], "quit");
    int ends = 0;
    for (const auto& e : rec["events"]) ends += e["kind"] == "end";
    EXPECT_EQ(ends, 1) << rec["events"].dump();
  }
}

// The server's own bound: a broadcast last seen alive more than 10 minutes before the request
// (here: found two hours after it died) is not resumed, nor one seen "after" now (the clock set
// back). The crash's end in its record is when it was last seen alive, with when it was found.
TEST(AutoResume, ABroadcastLastSeenLongAgoOrInTheFutureIsNotResumed) {
  testlib::TempDir dir;
  std::string first;
  std::int64_t seen = 0;
  {
    Life one(dir.path());
    Shop shop = makeShop(one);
    auto start = one.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody);
    ASSERT_EQ(start.code, 200) << start.body;
    first = start.json().value("sessionId", "");
    ASSERT_TRUE(one.spoke());
    one.die();
    seen = one.db->ReadRecord(first)->lastSeen;
    ASSERT_GT(seen, 0);
  }
  const auto found = std::chrono::hours(2);
  Life two(dir.path(), found);
  auto rec = two.call("GET", "/api/sessions/" + first + "/record").json();
  const Value& end = rec["events"].back();
  EXPECT_EQ(end["kind"], "end");
  EXPECT_EQ(end["detail"]["reason"], "crash");
  EXPECT_EQ(end["at"], seen);
  EXPECT_EQ(end["detail"].value("foundAt", std::int64_t{0}), rec["session"].value("endedAt", std::int64_t{-1}));
  EXPECT_GE(rec["session"]["endedAt"].get<std::int64_t>() - seen, std::chrono::milliseconds(found).count());

  auto at = [&](std::chrono::milliseconds shift) {
    two.s->live.resume.clock = base::TimeSource([] { return base::Clock::now(); },
                                                [shift] { return std::chrono::system_clock::now() + shift; });
  };
  at(found);
  auto stale = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  EXPECT_EQ(stale.code, 409);
  EXPECT_EQ(stale.json()["code"], "stale");
  EXPECT_EQ(stale.json()["error"], "上一场直播中断已超过 10 分钟，不自动复播");
  EXPECT_EQ(two.call("GET", "/api/live/autoresume").json()["code"], "stale");
  at(-std::chrono::minutes(1));
  auto future = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  EXPECT_EQ(future.code, 409);
  EXPECT_EQ(future.json()["code"], "age_unknown");
  EXPECT_EQ(two.loop->State(), types::LoopState::Idle);
  // Within the bound the same broadcast resumes.
  at(std::chrono::minutes(9));
  EXPECT_EQ(two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})").code, 200);
}

// Start settings that a damaged row or another version holds in other types read as absent:
// the broadcast resumes with the rest, and the request is never an internal error.
TEST(AutoResume, StartSettingsOfOtherTypesReadAsAbsent) {
  testlib::TempDir dir;
  std::string first;
  {
    Life one(dir.path());
    Shop shop = makeShop(one);
    auto start = one.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody);
    ASSERT_EQ(start.code, 200) << start.body;
    first = start.json().value("sessionId", "");
    ASSERT_TRUE(one.spoke());
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/quillon.db").c_str(), &raw), SQLITE_OK);
  const std::string damage =
      "UPDATE session_records SET settings = json_set(settings, '$.stopAt', 'soon', '$.loopMode', 5, "
      "'$.maxHours', 'two', '$.voice', json('[1]'), '$.queueLowWatermark', 'x', '$.reply', json('[null]'), "
      "'$.output', 7, '$.deviceId', json('{}')) WHERE session_id = '" + first + "'";
  EXPECT_EQ(sqlite3_exec(raw, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  EXPECT_EQ(sqlite3_changes(raw), 1);
  sqlite3_close(raw);

  Life two(dir.path());
  auto resumed = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  ASSERT_EQ(resumed.code, 200) << resumed.body;
  EXPECT_EQ(two.loop->State(), types::LoopState::Running);
  auto rec = two.call("GET", "/api/sessions/" + resumed.json().value("sessionId", "") + "/record").json();
  EXPECT_EQ(rec["settings"]["output"], "pc");
  EXPECT_EQ(rec["settings"]["voice"], "");
  EXPECT_EQ(rec["settings"]["stopAt"], 0);
}

// Two requests at once (the desktop program's retry beside a slow first answer) resume once.
TEST(AutoResume, TwoRequestsAtOnceResumeOnce) {
  testlib::TempDir dir;
  {
    Life one(dir.path());
    Shop shop = makeShop(one);
    ASSERT_EQ(one.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody).code, 200);
    ASSERT_TRUE(one.spoke());
  }
  Life two(dir.path());
  Reply a, b;
  std::thread other([&] { b = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})"); });
  a = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  other.join();
  EXPECT_EQ(std::min(a.code, b.code), 200) << a.body << " " << b.body;
  EXPECT_EQ(std::max(a.code, b.code), 409);
  EXPECT_EQ((a.code == 409 ? a : b).json()["code"], "live");
  EXPECT_EQ(two.call("GET", "/api/live/autoresume").json()["last"]["code"], "resumed");
}

// The cap: the fourth automatic resume of a room within the window is refused, loudly and for
// a page that reloads; a start by hand still works; once the window has passed a resume works
// again. A broadcast that never spoke, and resuming switched off, are not resumed.
TEST(AutoResume, TheCapTheSettingAndASilentBroadcast) {
  testlib::TempDir dir;
  Shop shop;
  std::string last;
  {
    Life one(dir.path());
    shop = makeShop(one);
    auto start = one.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody);
    ASSERT_EQ(start.code, 200) << start.body;
    last = start.json().value("sessionId", "");
    ASSERT_TRUE(one.spoke());
  }
  for (int n = 1; n <= 3; ++n) {
    Life l(dir.path());
    auto r = l.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
    ASSERT_EQ(r.code, 200) << n << ": " << r.body;
    EXPECT_EQ(r.json()["count"], n);
    EXPECT_EQ(r.json()["message"], "已自动复播 (第 " + std::to_string(n) + " 次)：程序异常退出后已恢复直播");
    last = r.json().value("sessionId", "");
    ASSERT_TRUE(l.spoke());
  }
  {
    Life l(dir.path());
    l.s->live.resume.enabled = [] { return false; };
    auto off = l.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
    EXPECT_EQ(off.code, 409);
    EXPECT_EQ(off.json()["code"], "disabled");
    l.s->live.resume.enabled = nullptr;

    auto capped = l.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
    EXPECT_EQ(capped.code, 409) << capped.body;
    EXPECT_EQ(capped.json()["code"], "cap");
    EXPECT_EQ(capped.json()["error"],
              "15 分钟内已自动复播 3 次，不再自动复播，直播已停止：程序反复异常退出，请查看日志找出原因后手动开播");
    auto state = l.call("GET", "/api/live/autoresume").json();
    EXPECT_EQ(state["code"], "cap");
    EXPECT_EQ(state["last"]["code"], "cap");
    EXPECT_EQ(state["last"]["message"], capped.json()["error"]);
    EXPECT_EQ(state["resumes"], 3);
    EXPECT_TRUE(eventually([&] {
      auto rec = l.call("GET", "/api/sessions/" + last + "/record").json();
      return rec["events"].size() > 0 && rec["events"].back()["kind"] == "autoresume.refused";
    }));
    // A start by hand is never capped.
    auto byHand = l.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody);
    ASSERT_EQ(byHand.code, 200) << byHand.body;
    last = byHand.json().value("sessionId", "");
    ASSERT_TRUE(l.spoke());
  }
  {
    // Sixteen minutes later the window holds no resume any more (the broadcast itself seen alive
    // as lately as ever: only the window is moved on here).
    Life l(dir.path());
    l.s->live.resume.clock =
        base::TimeSource([] { return base::Clock::now(); }, [] { return std::chrono::system_clock::now() + 16min; });
    l.s->live.resume.maxAge = 1h;
    auto r = l.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.json()["count"], 1);  // the start by hand began the broadcast anew
    // This life's broadcast never speaks.
    ASSERT_EQ(l.call("POST", "/api/rooms/" + shop.room + "/stop").code, 200);
    l.synth->failing = true;
    ASSERT_EQ(l.call("POST", "/api/rooms/" + shop.room + "/start", kStartBody).code, 200);
  }
  Life l(dir.path());
  auto silent = l.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  EXPECT_EQ(silent.code, 409);
  EXPECT_EQ(silent.json()["code"], "silent");
  EXPECT_EQ(l.call("POST", "/api/live/autoresume", R"({"reason":"because"})").code, 400);
  EXPECT_EQ(l.call("POST", "/api/live/autoresume", "").code, 400);
  EXPECT_EQ(l.call("POST", "/api/rooms/" + shop.room + "/stop", R"({"reason":"crash"})").code, 400);
}

// The live session's record through the route: the comment source is no fault before it came
// (nobody had connected the dashboard yet); once the signed-in dashboard showed its comment panel,
// losing the panel is one, closed when it is back.
TEST(SessionRecord, TheCommentSourceIsAFaultOnceItCameAndWent) {
  Rig rig;
  auto ready = rig.readyRoom();
  auto start = rig.call("POST", "/api/rooms/" + ready.room + "/start");
  ASSERT_EQ(start.code, 200) << start.body;
  const std::string path = "/api/sessions/" + start.json().value("sessionId", "") + "/record";
  auto faults = [&] {
    std::vector<Value> out;
    const Value rec = rig.call("GET", path).json();
    for (const auto& e : rec["events"]) {
      if (e["kind"] == "fault" && e["detail"]["fault"] == "comment_source_lost") out.push_back(e);
    }
    return out;
  };
  auto beat = [&](bool panel) {
    return rig
        .call("POST", "/api/anchor/heartbeat",
              std::string(R"({"url":"https://anchor.douyin.com/anchor/dashboard","panelFound":)") +
                  (panel ? "true" : "false") + "}")
        .code;
  };
  ASSERT_EQ(beat(true), 204);
  ASSERT_EQ(beat(false), 204);
  ASSERT_TRUE(eventually([&] { return !faults().empty(); }));
  ASSERT_EQ(beat(true), 204);
  ASSERT_TRUE(eventually([&] { return faults().front()["endAt"] > 0; }));
  ASSERT_EQ(rig.call("POST", "/api/rooms/" + ready.room + "/stop").code, 200);
  const auto all = faults();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.front()["detail"]["reason"], "中控台窗口里没找到「互动评论」");
  EXPECT_EQ(rig.call("GET", path).json()["endReason"], "operator");
  EXPECT_EQ(rig.call("GET", "/api/sessions/nope/record").code, 404);
}

}  // namespace resume_routes_test
}  // namespace httpapi::roomtest

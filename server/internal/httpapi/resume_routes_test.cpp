// The automatic resume and the record routes through the real routes, over one database that
// several lives of the server share in turn: a life that dies leaves its session live in the
// database (its store is cut off first, as a killed process writes nothing more), and the next
// life starts the way main does (the dangling sessions marked failed, the newest kept as the
// candidate).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "httpapi/rooms.h"
#include "httpapi/rooms_rig_test.h"
#include "liveloop/loop.h"

namespace httpapi::roomtest {
namespace resume_routes_test {

// The loop's store, until it is cut off: from then on every write fails.
class CutStore final : public store::SessionStore, public store::RoundStore, public store::RecordStore {
 public:
  explicit CutStore(std::shared_ptr<store::SQLite> db) : db_(std::move(db)) {}
  std::atomic<bool> cut{false};

  base::Error AddSentences(const std::string& id, std::int64_t n) override {
    return cut ? gone() : db_->AddSentences(id, n);
  }
  base::Result<types::LiveSession> CreateSession(types::LiveSession s) override {
    if (cut) return gone();
    return db_->CreateSession(std::move(s));
  }
  base::Error EndSession(const std::string& id, const std::string& status, const std::string& reason,
                         std::int64_t endedAt) override {
    return cut ? gone() : db_->EndSession(id, status, reason, endedAt);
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
  base::Error WriteRecords(const store::RecordWrite& w) override { return cut ? gone() : db_->WriteRecords(w); }
  base::Result<store::StoredRecord> ReadRecord(const std::string& id) override { return db_->ReadRecord(id); }
  base::Result<std::int64_t> CountRecordEntries(const std::string& roomID, types::RecordKind kind,
                                                std::int64_t since) override {
    return db_->CountRecordEntries(roomID, kind, since);
  }
  base::Result<std::vector<types::LiveSession>> EndDanglingSessions(const std::string& reason, std::int64_t at,
                                                                    const types::RecordEntry& end) override {
    if (cut) return gone();
    return db_->EndDanglingSessions(reason, at, end);
  }

 private:
  static base::Error gone() { return base::Error::make("the process is gone"); }
  std::shared_ptr<store::SQLite> db_;
};

// Speech that can be made to fail (a broadcast that never speaks).
class SwitchSynth final : public tts::Synthesizer {
 public:
  std::atomic<bool> failing{false};
  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const tts::SpeechRequest& req) override {
    if (ctx.done()) return ctx.err();
    if (failing) return base::Error::make("语音服务不可用");
    return types::AudioRef{req.Text, "", "audio"};
  }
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

  explicit Life(const std::string& dir)
      : db(*store::NewSQLite(dir + "/quillon.db")),
        cfg(*config::Open(dir + "/config.json")),
        cut(std::make_shared<CutStore>(db)) {
    // What main does at a start, before anything else uses the database.
    auto marked = liveloop::EndDanglingSessions(*db, base::unix_millis_now());
    EXPECT_TRUE(marked.ok());
    if (marked) dangling = *marked;
    loop = liveloop::New(writer, synth, player, nullptr, cut, cut, cut);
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
    auto r = Request::with_body(method, target, hs, body);
    web::ResponseRecorder w;
    h(w, r);
    return Reply{w.code(), w.body(), w.sent_headers().get("Content-Type")};
  }
  // The live session has a sentence in the database.
  bool spoke() {
    return eventually([&] {
      auto rec = db->ReadRecord(loop->Current().SessionID);
      return rec.ok() && rec->session.Sentences > 0;
    });
  }
};

// A room ready to go live, made through the routes of the first life.
struct Shop {
  std::string room, hostA, hostB;
};
Shop makeShop(Life& l) {
  Shop out;
  types::ScriptRule a, b;
  a.Name = "小美";
  a.Enabled = true;
  b.Name = "阿强";
  b.Enabled = true;
  out.hostA = l.db->PutRule(a)->ID;
  out.hostB = l.db->PutRule(b)->ID;
  types::Product p;
  p.Title = "保温杯";
  const std::string product = l.db->PutProduct(p)->ID;
  auto made =
      l.call("POST", "/api/rooms", R"({"name":"早场","hostIds":[")" + out.hostA + R"(",")" + out.hostB + R"("]})");
  EXPECT_EQ(made.code, 201) << made.body;
  out.room = made.json().value("id", "");
  EXPECT_EQ(l.call("PUT", "/api/rooms/" + out.room + "/products", R"([{"productId":")" + product + R"("}])").code, 200);
  types::RoomScriptLine line;
  line.Type = "卖点";
  line.Text = "保温杯一句";
  EXPECT_TRUE(l.db->SetRoomScript(out.room, product, {line}).ok());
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
  // Asked again while it is live: nothing more happens.
  auto again = two.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.json()["code"], "live");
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
    // Sixteen minutes later the window holds no resume any more.
    Life l(dir.path());
    l.s->live.resume.clock =
        base::TimeSource([] { return base::Clock::now(); }, [] { return std::chrono::system_clock::now() + 16min; });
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

// One whole broadcast, driven only through the HTTP routes and the WebSocket of the built
// program: records, scripts written by the model, going live, pause, focus, resume, stop, the
// lists and the automatic stop. The cloud account service is a dead local address, so the
// account stays signed out and nothing leaves the host. The tests are the steps of that one
// broadcast in one program (e2e::Road), in order.
#include <gtest/gtest.h>

#include <ctime>

#include "harness.h"

namespace broadcast_test {

using namespace std::chrono_literals;
using e2e::Json;
using e2e::EventLog;
using e2e::eventually;
using e2e::now_ms;

int64_t sentences_of(const Json& current) {
  if (!current.is_object() || !current.contains("sentences") || !current["sentences"].is_number_integer()) return 0;
  return current["sentences"].get<int64_t>();
}

int local_yday() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_year * 1000 + tm.tm_yday;
}

class Broadcast : public e2e::Road {
 protected:
  struct World {
    e2e::Fakes fakes;
    e2e::Home home;
    std::unique_ptr<e2e::Server> server;
    std::unique_ptr<EventLog> events;
    // What the steps made and saw, for the steps after them.
    std::string id1, id2, host_id, room_id, rp;
    int64_t planned = 0;
    std::size_t before_gen = 0;  // the events before the scripts were asked for
    std::string device, session_id;
    int64_t auto_stop_at = 0;
    std::size_t spoken = 0;  // the first sentence's event
    int64_t first_count = 0;  // the first sentence count read while live
    std::string last_taken;  // the product taken last before the pause
    std::size_t paused_mark = 0;  // the events before the focus while paused
    Json ended_session;
    int64_t started_at = 0, ended_at = 0, sentences = 0;
  };

  // Outside services: the model answers slowly while the scripts are written. The program runs
  // signed out, with settings that point at the fakes.
  static void SetUpTestSuite() {
    world = std::make_unique<World>();
    World& w = *world;
    w.fakes.model_behaviour.delay_ms = 1500;
    e2e::launch_road(w.home, w.fakes, {}, w.server, w.events);
  }
  static void TearDownTestSuite() { world.reset(); }

  static inline std::unique_ptr<World> world;
  World& w = *world;
  e2e::Server& s = *w.server;
  EventLog& events = *w.events;
};

TEST_F(Broadcast, StartsSignedOutWithTheSettingsOfItsFile) {
  auto status = s.call("GET", "/api/home/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json["logged_in"], false) << status.body;
  auto got_cfg = s.call("GET", "/api/config");
  ASSERT_EQ(got_cfg.status, 200);
  EXPECT_EQ(got_cfg.json["llmBaseUrl"], w.fakes.llm_base_url());
  EXPECT_EQ(got_cfg.json["ttsProvider"], "dashscope");
}

TEST_F(Broadcast, RecordsTwoProductsAHostAndARoom) {
  auto p1 = s.call("POST", "/api/products",
                 R"({"title":"保温杯","sellingPoints":"保温十二小时","price":"39.9","notes":"","image":"https://img.example/cup.png"})");
  ASSERT_EQ(p1.status, 200) << p1.body;
  auto p2 = s.call("POST", "/api/products", R"({"title":"帆布包","sellingPoints":"能装","price":"59"})");
  ASSERT_EQ(p2.status, 200) << p2.body;
  w.id1 = p1.json["id"].get<std::string>();
  w.id2 = p2.json["id"].get<std::string>();
  ASSERT_FALSE(w.id1.empty());
  ASSERT_NE(w.id1, w.id2);

  auto host = s.call("POST", "/api/rules", R"({"name":"小美","template":"热情的女主播","enabled":true,"voice":""})");
  ASSERT_EQ(host.status, 200) << host.body;
  w.host_id = host.json["id"].get<std::string>();
  ASSERT_FALSE(w.host_id.empty());

  w.planned = now_ms() + 3'600'000;
  Json room_body = {{"name", "  晚场好物  "},
                    {"category", "家居"},
                    {"plannedAt", w.planned},
                    {"loopMode", "sequence"},
                    {"hostIds", Json::array({w.host_id})}};
  auto room = s.call("POST", "/api/rooms", base::json::marshal(room_body));
  ASSERT_EQ(room.status, 201) << room.body;
  w.room_id = room.json["id"].get<std::string>();
  ASSERT_FALSE(w.room_id.empty());
  EXPECT_EQ(room.json["name"], "晚场好物");
  w.rp = "/api/rooms/" + w.room_id;
}

TEST_F(Broadcast, RoomTakesItsProductsWithOneFocusOnly) {
  auto bad_focus = s.call("PUT", w.rp + "/products",
                        R"([{"productId":")" + w.id1 + R"(","isFocus":true},{"productId":")" + w.id2 + R"(","isFocus":true}])");
  EXPECT_EQ(bad_focus.status, 400);
  EXPECT_EQ(bad_focus.error(), "只能设置一个主推商品");
  auto set = s.call("PUT", w.rp + "/products",
                  R"([{"productId":")" + w.id1 + R"(","isFocus":false},{"productId":")" + w.id2 + R"(","isFocus":true}])");
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_EQ(set.json.size(), 2u) << set.body;
}

TEST_F(Broadcast, DraftRoomShowsItsProductsAndCover) {
  auto detail = s.call("GET", w.rp);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.json["displayStatus"], "draft");
  EXPECT_EQ(detail.json["productCount"], 2);
  EXPECT_EQ(detail.json["cover"], "https://img.example/cup.png");
  ASSERT_EQ(detail.json["products"].size(), 2u);
  EXPECT_EQ(detail.json["products"][0]["id"], w.id1);
  EXPECT_EQ(detail.json["products"][1]["isFocus"], true);
}

TEST_F(Broadcast, StartRefusedWhileProductsHaveNoScript) {
  auto early = s.call("POST", w.rp + "/start");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.error(), "直播间还不能开播:以下商品还没有话术:保温杯、帆布包") << early.body;
}

// One job for the room: while the slow model writes, a second job and the room's deletion wait.
TEST_F(Broadcast, ScriptJobIsOneForTheRoomWhileItRuns) {
  w.before_gen = events.size();
  auto gen = s.call("POST", w.rp + "/scripts/generate");
  ASSERT_EQ(gen.status, 202) << gen.body;
  EXPECT_EQ(gen.json["total"], 2);
  auto again = s.call("POST", w.rp + "/scripts/generate", R"({"productIds":[")" + w.id1 + R"("]})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.error(), "这个直播间正在生成话术");
  auto del_gen = s.call("DELETE", w.rp);
  EXPECT_EQ(del_gen.status, 409);
  EXPECT_EQ(del_gen.error(), "直播间话术正在生成,请稍后再删除");
}

TEST_F(Broadcast, ScriptsWrittenWithOneProgressEventPerProduct) {
  auto progress = [&](int done) {
    return events.wait_for(w.before_gen, [&](const Json& e) {
      return e["type"] == "script.progress" && e["payload"]["done"] == done;
    });
  };
  auto first = progress(1);
  auto second = progress(2);
  ASSERT_TRUE(first && second) << events.dump(w.before_gen) << events.failure() << s.err();
  EXPECT_LT(*first, *second);
  for (auto [at, pid] : {std::pair{*first, w.id1}, std::pair{*second, w.id2}}) {
    const Json e = events.since(at)[0];
    EXPECT_EQ(e["payload"]["roomId"], w.room_id);
    EXPECT_EQ(e["payload"]["productId"], pid);
    EXPECT_EQ(e["payload"]["total"], 2);
    EXPECT_EQ(e["payload"]["error"], "") << base::json::marshal(e);
  }
  EXPECT_GE(w.fakes.model.request_count(), 2u);
  if (w.fakes.model.request_count() > 0) {
    auto req = w.fakes.model.requests()[0];
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
    auto body = base::json::parse(req.body);
    ASSERT_TRUE(body.ok()) << req.body;
    EXPECT_EQ((*body)["model"], "test-model");
    EXPECT_EQ((*body)["stream"], false);
  }
  w.fakes.model_behaviour.delay_ms = 0;
}

TEST_F(Broadcast, ScriptsListedAndTheRoomReady) {
  auto scripts = s.call("GET", w.rp + "/scripts");
  ASSERT_EQ(scripts.status, 200);
  ASSERT_EQ(scripts.json.size(), 2u) << scripts.body;
  for (const Json& sc : scripts.json) {
    EXPECT_GE(sc["lines"].size(), 3u) << scripts.body;
    if (!sc["lines"].empty()) {
      EXPECT_EQ(sc["lines"][0]["type"], "开场") << scripts.body;
    }
  }
  auto ready = s.call("GET", w.rp);
  EXPECT_EQ(ready.json["displayStatus"], "ready") << ready.body;
  EXPECT_GE(ready.json["lineCount"].get<int>(), 6);
}

TEST_F(Broadcast, StartRefusesAMaximumTimeOverThreeDays) {
  auto bad_hours = s.call("POST", w.rp + "/start", R"({"maxHours":72.5})");
  EXPECT_EQ(bad_hours.status, 400);
  EXPECT_EQ(bad_hours.error(), "最长直播时长需在 0 到 72 小时之间");
}

// Preparing, running, the first product of the room (sequence mode), its lines, then speech.
TEST_F(Broadcast, GoesLiveAndSpeaksTheFirstProduct) {
  auto devices = s.call("GET", "/api/audio/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  if (devices.json.is_array() && !devices.json.empty()) w.device = devices.json[0]["id"].get<std::string>();

  const std::size_t before_start = events.size();
  Json start_body = {{"output", "pc"}, {"deviceId", w.device}, {"voice", "longanhuan"}, {"maxHours", 1}};
  auto start = s.call("POST", w.rp + "/start", base::json::marshal(start_body));
  ASSERT_EQ(start.status, 200) << start.body << s.err();
  w.session_id = start.json["sessionId"].get<std::string>();
  ASSERT_FALSE(w.session_id.empty());
  EXPECT_EQ(start.json["state"], "running");
  ASSERT_TRUE(start.json.contains("autoStopAt")) << start.body;
  w.auto_stop_at = start.json["autoStopAt"].get<int64_t>();

  auto preparing = events.wait_state(before_start, "preparing");
  ASSERT_TRUE(preparing) << events.dump(before_start);
  auto running = events.wait_state(*preparing, "running");
  ASSERT_TRUE(running) << events.dump(before_start);
  auto product_ev = events.wait_type(*running, "live.product");
  ASSERT_TRUE(product_ev) << events.dump(before_start) << s.err();
  {
    const Json e = events.since(*product_ev)[0];
    EXPECT_EQ(e["payload"]["roomId"], w.room_id);
    // Sequence mode starts with the first product of the room.
    EXPECT_EQ(e["payload"]["productId"], w.id1);
  }
  auto lines_ev = events.wait_type(*product_ev, "script.generated");
  ASSERT_TRUE(lines_ev) << events.dump(before_start);
  {
    const Json e = events.since(*lines_ev)[0];
    ASSERT_TRUE(e["payload"].is_array());
    EXPECT_GE(e["payload"].size(), 3u);
  }
  auto spoken = events.wait_type(*lines_ev, "speaking.sentence");
  ASSERT_TRUE(spoken) << events.dump(before_start) << s.err();
  w.spoken = *spoken;
  {
    const Json e = events.since(*spoken)[0];
    EXPECT_EQ(e["payload"]["type"], "sentence.start");
    EXPECT_FALSE(e["payload"]["text"].get<std::string>().empty());
  }
}

TEST_F(Broadcast, SpeechAskedWithTheKeyAndTheVoiceOfTheSettings) {
  EXPECT_GE(w.fakes.speech.request_count(), 2u);  // a synthesis, then the clip's download
  if (w.fakes.speech.request_count() > 0) {
    auto req = w.fakes.speech.requests()[0];
    EXPECT_EQ(req.path, e2e::kSpeechPath);
    EXPECT_EQ(req.header("Authorization"), "Bearer ds-key");
    auto body = base::json::parse(req.body);
    ASSERT_TRUE(body.ok()) << req.body;
    EXPECT_EQ((*body)["input"]["voice"], "longanhuan");
  }
}

TEST_F(Broadcast, SentenceCountGrowsWhileLive) {
  int64_t count = 0;
  ASSERT_TRUE(eventually([&] {
    auto cur = s.call("GET", "/api/live/current");
    count = sentences_of(cur.json);
    return cur.status == 200 && count >= 1;
  })) << s.err();
  w.first_count = count;
  ASSERT_TRUE(eventually([&] {
    count = sentences_of(s.call("GET", "/api/live/current").json);
    return count > w.first_count;
  })) << s.err();
}

TEST_F(Broadcast, CurrentTellsTheLiveRoomAndItsAutomaticStop) {
  auto cur = s.call("GET", "/api/live/current");
  EXPECT_EQ(cur.json["state"], "running");
  EXPECT_EQ(cur.json["roomId"], w.room_id);
  EXPECT_EQ(cur.json["sessionId"], w.session_id);
  EXPECT_EQ(cur.json["hostId"], w.host_id);
  EXPECT_EQ(cur.json["paused"], false);
  EXPECT_GT(cur.json["startedAt"].get<int64_t>(), 0);
  EXPECT_EQ(w.auto_stop_at, cur.json["startedAt"].get<int64_t>() + 3'600'000);
  auto plan = s.call("GET", "/api/live/autostop");
  EXPECT_EQ(plan.json["roomId"], w.room_id);
  EXPECT_EQ(plan.json["sessionId"], w.session_id);
  EXPECT_EQ(plan.json["stopAt"], w.auto_stop_at);
}

TEST_F(Broadcast, OnlyOneRoomLiveAndTheLiveRoomKept) {
  auto twice = s.call("POST", w.rp + "/start");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), "已有直播在进行,请先关闭");
  auto del_live = s.call("DELETE", w.rp);
  EXPECT_EQ(del_live.status, 409);
  EXPECT_EQ(del_live.error(), "直播间正在直播,请先关闭直播");
  EXPECT_EQ(s.call("GET", w.rp).json["displayStatus"], "live");
  auto other_stop = s.call("POST", "/api/rooms/no-such-room/stop");
  EXPECT_EQ(other_stop.status, 409);
  EXPECT_EQ(other_stop.error(), "该直播间没有在直播");
}

// A second pause changes nothing and sends no event.
TEST_F(Broadcast, PauseIsOneStateEvent) {
  EXPECT_EQ(s.call("POST", "/api/live/pause").status, 204);
  EXPECT_EQ(s.call("POST", "/api/live/pause").status, 204);  // no change, no event
  auto paused_ev = events.wait_state(w.spoken, "running");
  ASSERT_TRUE(paused_ev) << events.dump(w.spoken);
  EXPECT_EQ(s.call("GET", "/api/live/current").json["paused"], true);
  // Let a product taken just before the pause finish its announcement.
  std::this_thread::sleep_for(500ms);
  w.paused_mark = events.size();
  int pause_events = 0;
  for (const Json& e : events.since(w.spoken)) pause_events += e["type"] == "state";
  EXPECT_EQ(pause_events, 1) << events.dump(w.spoken);
  for (const Json& e : events.since(0)) {
    if (e["type"] == "live.product") w.last_taken = e["payload"]["productId"].get<std::string>();
  }
}

// In sequence mode the other product would come next; the focus makes it this one again, once
// the room resumes.
TEST_F(Broadcast, FocusWhilePausedWaitsForTheResume) {
  const std::size_t mark = w.paused_mark;
  auto not_here = s.call("POST", "/api/live/focus", R"({"productId":"no-such-product"})");
  EXPECT_EQ(not_here.status, 400);
  EXPECT_EQ(not_here.error(), "商品 no-such-product 不在本直播间");
  auto focus = s.call("POST", "/api/live/focus", R"({"productId":")" + w.last_taken + R"("})");
  EXPECT_EQ(focus.status, 204) << focus.body;
  std::this_thread::sleep_for(500ms);
  for (const Json& e : events.since(mark)) {
    EXPECT_NE(e["type"], "live.product") << "a product was taken while paused: " << events.dump(mark);
    EXPECT_NE(e["type"], "state") << events.dump(mark);
  }
  EXPECT_EQ(s.call("POST", "/api/live/resume").status, 204);
  auto resumed = events.wait_state(mark, "running");
  EXPECT_TRUE(resumed) << events.dump(mark);
  EXPECT_EQ(s.call("GET", "/api/live/current").json["paused"], false);
  auto took = events.wait_type(mark, "live.product");
  ASSERT_TRUE(took) << events.dump(mark);
  EXPECT_EQ(events.since(*took)[0]["payload"]["productId"], w.last_taken) << events.dump(mark);
}

TEST_F(Broadcast, FocusWhileRunningTakesTheProductAndSpeechGoesOn) {
  const std::string other = w.last_taken == w.id1 ? w.id2 : w.id1;
  std::size_t mark = events.size();
  EXPECT_EQ(s.call("POST", "/api/live/focus", R"({"productId":")" + other + R"("})").status, 204);
  EXPECT_TRUE(events.wait_for(mark, [&](const Json& e) {
    return e["type"] == "live.product" && e["payload"]["productId"] == other;
  })) << events.dump(mark);
  // Speech goes on after the focus change.
  mark = events.size();
  EXPECT_TRUE(events.wait_type(mark, "speaking.sentence")) << events.dump(mark) << s.err();
}

TEST_F(Broadcast, StopEndsTheSessionThroughStoppingToIdle) {
  const std::size_t mark = events.size();
  auto stop = s.call("POST", w.rp + "/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json["state"], "idle");
  auto stopping = events.wait_state(mark, "stopping");
  ASSERT_TRUE(stopping) << events.dump(mark);
  auto ended = events.wait_for(*stopping, [&](const Json& e) {
    return e["type"] == "session.updated" && e["payload"]["status"] == "ended";
  });
  ASSERT_TRUE(ended) << events.dump(mark);
  EXPECT_TRUE(events.wait_state(*ended, "idle")) << events.dump(mark);
  w.ended_session = events.since(*ended)[0]["payload"];
  EXPECT_EQ(w.ended_session["id"], w.session_id);
}

TEST_F(Broadcast, IdleShowsNoRoomAndRefusesTheLiveControls) {
  auto idle = s.call("GET", "/api/live/current");
  EXPECT_EQ(idle.json["state"], "idle");
  EXPECT_EQ(idle.json["roomId"], "");
  EXPECT_EQ(idle.json["sentences"], 0);
  EXPECT_EQ(s.call("GET", "/api/live/autostop").body, "{\"roomId\":\"\",\"sessionId\":\"\",\"stopAt\":0}\n");
  auto stop_again = s.call("POST", w.rp + "/stop");
  EXPECT_EQ(stop_again.status, 409);
  EXPECT_EQ(stop_again.error(), "该直播间没有在直播");
  for (const char* route : {"/api/live/pause", "/api/live/resume"}) {
    auto r = s.call("POST", route);
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.error(), "没有正在直播的直播间") << route;
  }
  auto focus_idle = s.call("POST", "/api/live/focus", R"({"productId":")" + w.id1 + R"("})");
  EXPECT_EQ(focus_idle.status, 409);
  EXPECT_EQ(focus_idle.error(), "没有正在直播的直播间");
}

TEST_F(Broadcast, SessionListedWithItsFigures) {
  auto sessions = s.call("GET", w.rp + "/sessions");
  ASSERT_EQ(sessions.status, 200);
  ASSERT_EQ(sessions.json.size(), 1u) << sessions.body;
  const Json sess = sessions.json[0];
  EXPECT_EQ(sess["id"], w.session_id);
  EXPECT_EQ(sess["roomId"], w.room_id);
  EXPECT_EQ(sess["hostId"], w.host_id);
  EXPECT_EQ(sess["status"], "ended");
  EXPECT_EQ(sess["failReason"], "");
  EXPECT_EQ(sess["output"], "pc");
  EXPECT_EQ(sess["deviceId"], w.device);
  w.started_at = sess["startedAt"].get<int64_t>();
  w.ended_at = sess["endedAt"].get<int64_t>();
  EXPECT_GE(w.ended_at, w.started_at);
  EXPECT_EQ(w.auto_stop_at, w.started_at + 3'600'000);
  w.sentences = sess["sentences"].get<int64_t>();
  EXPECT_GE(w.sentences, w.first_count + 1);
  EXPECT_EQ(w.ended_session["sentences"], w.sentences);
}

TEST_F(Broadcast, RoomShowsItsEndedSession) {
  auto after = s.call("GET", w.rp);
  EXPECT_EQ(after.json["displayStatus"], "ended");
  EXPECT_EQ(after.json["sessionCount"], 1);
  EXPECT_EQ(after.json["lastSession"]["id"], w.session_id);
}

TEST_F(Broadcast, ScheduleHoldsTheSessionAndThePlannedStart) {
  const int64_t from = w.started_at - 1000, to = w.planned + 1000;
  auto sched = s.call("GET", "/api/schedule?from=" + std::to_string(from) + "&to=" + std::to_string(to));
  ASSERT_EQ(sched.status, 200) << sched.body;
  ASSERT_EQ(sched.json.size(), 2u) << sched.body;
  EXPECT_EQ(sched.json[0]["kind"], "session");
  EXPECT_EQ(sched.json[0]["roomId"], w.room_id);
  EXPECT_EQ(sched.json[0]["roomName"], "晚场好物");
  EXPECT_EQ(sched.json[0]["at"], w.started_at);
  EXPECT_EQ(sched.json[0]["status"], "ended");
  EXPECT_EQ(sched.json[1]["kind"], "planned");
  EXPECT_EQ(sched.json[1]["at"], w.planned);
  EXPECT_EQ(sched.json[1]["status"], "planned");
  auto bad_sched = s.call("GET", "/api/schedule?from=abc");
  EXPECT_EQ(bad_sched.status, 400);
  EXPECT_EQ(bad_sched.error(), "from 必须是毫秒时间戳");
}

TEST_F(Broadcast, DashboardCountsTheSessionOfToday) {
  const int day = local_yday();
  auto dash = s.call("GET", "/api/dashboard");
  ASSERT_EQ(dash.status, 200) << dash.body;
  ASSERT_EQ(dash.json["last7"].size(), 7u) << dash.body;
  if (local_yday() == day) {  // the figures of "today" only hold when no midnight came in between
    EXPECT_EQ(dash.json["today"]["sessions"], 1) << dash.body;
    EXPECT_EQ(dash.json["today"]["sentences"], w.sentences) << dash.body;
    EXPECT_EQ(dash.json["today"]["durationSec"], (w.ended_at - w.started_at) / 1000) << dash.body;
  }
  ASSERT_EQ(dash.json["recent"].size(), 1u) << dash.body;
  EXPECT_EQ(dash.json["recent"][0]["id"], w.room_id);
  EXPECT_EQ(dash.json["recent"][0]["displayStatus"], "ended");
  EXPECT_EQ(dash.json["recent"][0]["lastSession"]["id"], w.session_id);
}

// A second, short broadcast that the chosen maximum time ends.
TEST_F(Broadcast, MaximumTimeEndsASecondBroadcast) {
  const std::size_t mark = events.size();
  auto short_run = s.call("POST", w.rp + "/start", R"({"maxHours":0.0002})");  // 720 ms
  ASSERT_EQ(short_run.status, 200) << short_run.body;
  const std::string second_id = short_run.json["sessionId"];
  EXPECT_NE(second_id, w.session_id);
  auto log_ev = events.wait_for(mark, [](const Json& e) {
    return e["type"] == "log" && e["payload"] == "已到设定的最长直播时长,自动下播";
  });
  ASSERT_TRUE(log_ev) << events.dump(mark);
  auto auto_stopping = events.wait_state(*log_ev, "stopping");
  ASSERT_TRUE(auto_stopping) << events.dump(mark);
  EXPECT_TRUE(events.wait_state(*auto_stopping, "idle")) << events.dump(mark);
  ASSERT_TRUE(eventually([&] {
    auto list = s.call("GET", w.rp + "/sessions");
    return list.json.is_array() && list.json.size() == 2u && list.json[0]["id"] == second_id &&
           list.json[0]["status"] == "ended";
  })) << s.call("GET", w.rp + "/sessions").body;
  EXPECT_EQ(s.call("GET", "/api/live/current").json["state"], "idle");
}

TEST_F(Broadcast, NothingWentWrongInside) {
  EXPECT_EQ(events.failure(), "");
  // Nothing went wrong inside the program (its sanitizers report on standard error).
  EXPECT_EQ(s.sanitizer_reports(), "");
}

}  // namespace broadcast_test

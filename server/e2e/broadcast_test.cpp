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
using e2e::nowMs;

// Gives 0 for an answer that is no object, lacks the field or holds something other than an
// integer there. The polls that call it can thus read a refused or half-ready answer as "no
// sentences yet" and ask again.
int64_t sentencesOf(const Json& current) {
  if (!current.is_object() || !current.contains("sentences") || !current["sentences"].is_number_integer()) return 0;
  return current["sentences"].get<int64_t>();
}

// A number for the local calendar day, used only to compare two readings. The day of the year is
// at most 365, so the factor 1000 keeps the years apart: 1 March 2025 has tm_year 125 and tm_yday
// 59 and gives 125059.
int localYday() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_year * 1000 + tm.tm_yday;
}

// GoogleTest makes a new Broadcast object for each test, so whatever one step leaves for the next
// lives in the static world. The tests depend on running in the order written: one run alone
// through a filter would find empty ids and an empty room path.
class Broadcast : public e2e::Road {
 protected:
  struct World {
    e2e::Fakes fakes;
    e2e::Home home;
    // Members are destroyed in reverse order, so the event log goes first, then the server, and
    // only then the home folder and the fakes the program was using. Keep these two declared after
    // home and fakes.
    std::unique_ptr<e2e::Server> server;
    std::unique_ptr<EventLog> events;
    // What the steps made and saw, for the steps after them.
    std::string id1, id2, hostId, roomId, rp;
    // The room's planned start in Unix milliseconds, an hour after the room is recorded; the
    // schedule step looks for it again.
    int64_t planned = 0;
    std::size_t beforeGen = 0;  // the events before the scripts were asked for
    std::string device, sessionId;
    // The stop time answered by the start request, in Unix milliseconds. Later steps compare it
    // with the current broadcast, the stop plan and the listed session.
    int64_t autoStopAt = 0;
    std::size_t spoken = 0;  // the first sentence's event
    int64_t firstCount = 0;  // the first sentence count read while live
    std::string lastTaken;  // the product taken last before the pause
    std::size_t pausedMark = 0;  // the events before the focus while paused
    Json endedSession;
    int64_t startedAt = 0, endedAt = 0, sentences = 0;
  };

  // Outside services: the model answers slowly while the scripts are written. The program runs
  // signed out, with settings that point at the fakes.
  static void SetUpTestSuite() {
    world = std::make_unique<World>();
    World& w = *world;
    // A second and a half per answer keeps the script job running long enough for the next
    // requests to meet it. The step that waits for the scripts sets the delay back to 0.
    w.fakes.modelBehaviour.delayMs = 1500;
    e2e::launchRoad(w.home, w.fakes, {}, w.server, w.events);
  }
  static void TearDownTestSuite() { world.reset(); }

  static inline std::unique_ptr<World> world;
  // These references are bound anew for each test object, after SetUpTestSuite has run. They
  // dereference the pointers at once, so world, its server and its event log must all be filled by
  // then.
  World& w_ = *world;
  e2e::Server& s_ = *w_.server;
  EventLog& events_ = *w_.events;
};

TEST_F(Broadcast, StartsSignedOutWithTheSettingsOfItsFile) {
  auto status = s_.call("GET", "/api/home/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json["logged_in"], false) << status.body;
  auto gotCfg = s_.call("GET", "/api/config");
  ASSERT_EQ(gotCfg.status, 200);
  EXPECT_EQ(gotCfg.json["llmBaseUrl"], w_.fakes.llmBaseURL());
  EXPECT_EQ(gotCfg.json["ttsProvider"], "dashscope");
}

TEST_F(Broadcast, RecordsTwoProductsAHostAndARoom) {
  // Only the first product gets an image, and the room's cover is later expected to be that one.
  // The second leaves out notes and image altogether, so the route has to accept a product without
  // them.
  auto p1 = s_.call("POST", "/api/products",
                 R"({"title":"保温杯","sellingPoints":"保温十二小时","price":"39.9","notes":"","image":"https://img.example/cup.png"})");
  ASSERT_EQ(p1.status, 200) << p1.body;
  auto p2 = s_.call("POST", "/api/products", R"({"title":"帆布包","sellingPoints":"能装","price":"59"})");
  ASSERT_EQ(p2.status, 200) << p2.body;
  w_.id1 = p1.json["id"].get<std::string>();
  w_.id2 = p2.json["id"].get<std::string>();
  ASSERT_FALSE(w_.id1.empty());
  // The later steps tell the two products apart by id alone, so equal ids would make their checks
  // meaningless.
  ASSERT_NE(w_.id1, w_.id2);

  auto host = s_.call("POST", "/api/rules", R"({"name":"小美","template":"热情的女主播","enabled":true,"voice":""})");
  ASSERT_EQ(host.status, 200) << host.body;
  w_.hostId = host.json["id"].get<std::string>();
  ASSERT_FALSE(w_.hostId.empty());

  w_.planned = nowMs() + 3'600'000;
  // The name is sent with spaces on both sides and must come back without them; the schedule is
  // checked against the trimmed name as well.
  Json roomBody = {{"name", "  晚场好物  "},
                    {"category", "家居"},
                    {"plannedAt", w_.planned},
                    {"loopMode", "sequence"},
                    {"hostIds", Json::array({w_.hostId})}};
  auto room = s_.call("POST", "/api/rooms", base::json::marshal(roomBody));
  ASSERT_EQ(room.status, 201) << room.body;
  w_.roomId = room.json["id"].get<std::string>();
  ASSERT_FALSE(w_.roomId.empty());
  EXPECT_EQ(room.json["name"], "晚场好物");
  w_.rp = "/api/rooms/" + w_.roomId;
}

TEST_F(Broadcast, RoomTakesItsProductsWithOneFocusOnly) {
  // Two products marked as the focus make the whole list invalid. The request is refused with 400
  // instead of keeping one of the two marks.
  auto badFocus = s_.call("PUT", w_.rp + "/products",
                        R"([{"productId":")" + w_.id1 + R"(","isFocus":true},{"productId":")" + w_.id2 + R"(","isFocus":true}])");
  EXPECT_EQ(badFocus.status, 400);
  EXPECT_EQ(badFocus.error(), "只能设置一个主推商品");
  // Order and focus differ on purpose: id1 stands first without the focus, id2 second with it.
  // Going live in sequence mode must then begin with id1, which shows that the order decides and
  // not the focus mark.
  auto set = s_.call("PUT", w_.rp + "/products",
                  R"([{"productId":")" + w_.id1 + R"(","isFocus":false},{"productId":")" + w_.id2 + R"(","isFocus":true}])");
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_EQ(set.json.size(), 2u) << set.body;
}

TEST_F(Broadcast, DraftRoomShowsItsProductsAndCover) {
  auto detail = s_.call("GET", w_.rp);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.json["displayStatus"], "draft");
  EXPECT_EQ(detail.json["productCount"], 2);
  EXPECT_EQ(detail.json["cover"], "https://img.example/cup.png");
  ASSERT_EQ(detail.json["products"].size(), 2u);
  EXPECT_EQ(detail.json["products"][0]["id"], w_.id1);
  EXPECT_EQ(detail.json["products"][1]["isFocus"], true);
}

TEST_F(Broadcast, StartRefusedWhileProductsHaveNoScript) {
  auto early = s_.call("POST", w_.rp + "/start");
  EXPECT_EQ(early.status, 400);
  // The refusal names each product without a script, in the room's order, so the operator sees at
  // once what is left to do.
  EXPECT_EQ(early.error(), "直播间还不能开播:以下商品还没有话术:保温杯、帆布包") << early.body;
}

// One job for the room: while the slow model writes, a second job and the room's deletion wait.
TEST_F(Broadcast, ScriptJobIsOneForTheRoomWhileItRuns) {
  // The mark is taken before the request, because the first progress event may arrive before the
  // next step starts to wait for it.
  w_.beforeGen = events_.size();
  auto gen = s_.call("POST", w_.rp + "/scripts/generate");
  // 202 means the job was accepted and goes on after the answer. The two requests below must
  // therefore reach the server while the delayed model is still writing.
  ASSERT_EQ(gen.status, 202) << gen.body;
  EXPECT_EQ(gen.json["total"], 2);
  // Asking for one product only is refused too: the running job holds the whole room, not just the
  // products it is writing for.
  auto again = s_.call("POST", w_.rp + "/scripts/generate", R"({"productIds":[")" + w_.id1 + R"("]})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.error(), "这个直播间正在生成话术");
  auto delGen = s_.call("DELETE", w_.rp);
  EXPECT_EQ(delGen.status, 409);
  EXPECT_EQ(delGen.error(), "直播间话术正在生成,请稍后再删除");
}

TEST_F(Broadcast, ScriptsWrittenWithOneProgressEventPerProduct) {
  // Finds the progress event with this count of finished products and gives its position in the
  // log. The search starts at the mark of the step before, so events that have already arrived are
  // found as well.
  auto progress = [&](int done) {
    return events_.waitFor(w_.beforeGen, [&](const Json& e) {
      return e["type"] == "script.progress" && e["payload"]["done"] == done;
    });
  };
  auto first = progress(1);
  auto second = progress(2);
  ASSERT_TRUE(first && second) << events_.dump(w_.beforeGen) << events_.failure() << s_.err();
  EXPECT_LT(*first, *second);
  // The products are written in the room's order: done 1 belongs to id1 and done 2 to id2. A
  // position found by a wait is that of the event itself, so since(at)[0] is that event.
  for (auto [at, pid] : {std::pair{*first, w_.id1}, std::pair{*second, w_.id2}}) {
    const Json e = events_.since(at)[0];
    EXPECT_EQ(e["payload"]["roomId"], w_.roomId);
    EXPECT_EQ(e["payload"]["productId"], pid);
    EXPECT_EQ(e["payload"]["total"], 2);
    EXPECT_EQ(e["payload"]["error"], "") << base::json::marshal(e);
  }
  EXPECT_GE(w_.fakes.model.requestCount(), 2u);
  // EXPECT_GE lets the test go on after a failure, so this guard keeps requests()[0] from reading
  // an empty list.
  if (w_.fakes.model.requestCount() > 0) {
    auto req = w_.fakes.model.requests()[0];
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
    auto body = base::json::parse(req.body);
    ASSERT_TRUE(body.ok()) << req.body;
    EXPECT_EQ((*body)["model"], "test-model");
    EXPECT_EQ((*body)["stream"], false);
  }
  // The later steps need no slow model. An ASSERT that fails above returns before this line, and
  // the delay then stays on for the rest of the broadcast.
  w_.fakes.modelBehaviour.delayMs = 0;
}

TEST_F(Broadcast, ScriptsListedAndTheRoomReady) {
  auto scripts = s_.call("GET", w_.rp + "/scripts");
  ASSERT_EQ(scripts.status, 200);
  ASSERT_EQ(scripts.json.size(), 2u) << scripts.body;
  for (const Json& sc : scripts.json) {
    EXPECT_GE(sc["lines"].size(), 3u) << scripts.body;
    if (!sc["lines"].empty()) {
      EXPECT_EQ(sc["lines"][0]["type"], "开场") << scripts.body;
    }
  }
  auto ready = s_.call("GET", w_.rp);
  EXPECT_EQ(ready.json["displayStatus"], "ready") << ready.body;
  // Two products with at least three lines each, as checked above, make at least 6.
  EXPECT_GE(ready.json["lineCount"].get<int>(), 6);
}

TEST_F(Broadcast, StartRefusesAMaximumTimeOverThreeDays) {
  // Half an hour over the limit of 72. The room is ready by now, so the hours are the only reason
  // left to refuse, and the room must stay off air for the next step.
  auto badHours = s_.call("POST", w_.rp + "/start", R"({"maxHours":72.5})");
  EXPECT_EQ(badHours.status, 400);
  EXPECT_EQ(badHours.error(), "最长直播时长需在 0 到 72 小时之间");
}

// Preparing, running, the first product of the room (sequence mode), its lines, then speech.
TEST_F(Broadcast, GoesLiveAndSpeaksTheFirstProduct) {
  auto devices = s_.call("GET", "/api/audio/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  // On a host that lists no output device the id stays empty. It is sent like that in the start
  // request, and the session list must later give back the same value.
  if (devices.json.is_array() && !devices.json.empty()) w_.device = devices.json[0]["id"].get<std::string>();

  const std::size_t beforeStart = events_.size();
  Json startBody = {{"output", "pc"}, {"deviceId", w_.device}, {"voice", "longanhuan"}, {"maxHours", 1}};
  auto start = s_.call("POST", w_.rp + "/start", base::json::marshal(startBody));
  ASSERT_EQ(start.status, 200) << start.body << s_.err();
  w_.sessionId = start.json["sessionId"].get<std::string>();
  ASSERT_FALSE(w_.sessionId.empty());
  EXPECT_EQ(start.json["state"], "running");
  ASSERT_TRUE(start.json.contains("autoStopAt")) << start.body;
  w_.autoStopAt = start.json["autoStopAt"].get<int64_t>();

  // Each wait begins at the position the one before it found. The chain thus proves the order
  // preparing, running, product, lines, speech, and not merely that all of them came at some time.
  auto preparing = events_.waitState(beforeStart, "preparing");
  ASSERT_TRUE(preparing) << events_.dump(beforeStart);
  auto running = events_.waitState(*preparing, "running");
  ASSERT_TRUE(running) << events_.dump(beforeStart);
  auto productEv = events_.waitType(*running, "live.product");
  ASSERT_TRUE(productEv) << events_.dump(beforeStart) << s_.err();
  {
    const Json e = events_.since(*productEv)[0];
    EXPECT_EQ(e["payload"]["roomId"], w_.roomId);
    // Sequence mode starts with the first product of the room.
    EXPECT_EQ(e["payload"]["productId"], w_.id1);
  }
  auto linesEv = events_.waitType(*productEv, "script.generated");
  ASSERT_TRUE(linesEv) << events_.dump(beforeStart);
  {
    const Json e = events_.since(*linesEv)[0];
    ASSERT_TRUE(e["payload"].is_array());
    EXPECT_GE(e["payload"].size(), 3u);
  }
  auto spoken = events_.waitType(*linesEv, "speaking.sentence");
  ASSERT_TRUE(spoken) << events_.dump(beforeStart) << s_.err();
  // This position lies after the "running" event of the start. The pause step counts from here, so
  // the state events of going live do not get into its count.
  w_.spoken = *spoken;
  {
    const Json e = events_.since(*spoken)[0];
    EXPECT_EQ(e["payload"]["type"], "sentence.start");
    EXPECT_FALSE(e["payload"]["text"].get<std::string>().empty());
  }
}

TEST_F(Broadcast, SpeechAskedWithTheKeyAndTheVoiceOfTheSettings) {
  EXPECT_GE(w_.fakes.speech.requestCount(), 2u);  // a synthesis, then the clip's download
  if (w_.fakes.speech.requestCount() > 0) {
    auto req = w_.fakes.speech.requests()[0];
    EXPECT_EQ(req.path, e2e::kSpeechPath);
    EXPECT_EQ(req.header("Authorization"), "Bearer ds-key");
    auto body = base::json::parse(req.body);
    ASSERT_TRUE(body.ok()) << req.body;
    // This is the voice named in the start request; the host was recorded with an empty one.
    EXPECT_EQ((*body)["input"]["voice"], "longanhuan");
  }
}

TEST_F(Broadcast, SentenceCountGrowsWhileLive) {
  int64_t count = 0;
  // count is declared outside the lambda so that the value seen by the successful poll is still
  // there afterwards.
  ASSERT_TRUE(eventually([&] {
    auto cur = s_.call("GET", "/api/live/current");
    count = sentencesOf(cur.json);
    return cur.status == 200 && count >= 1;
  })) << s_.err();
  w_.firstCount = count;
  // The second wait asks for strictly more than the first count. This is why the ended session
  // must later show at least firstCount + 1 sentences.
  ASSERT_TRUE(eventually([&] {
    count = sentencesOf(s_.call("GET", "/api/live/current").json);
    return count > w_.firstCount;
  })) << s_.err();
}

TEST_F(Broadcast, CurrentTellsTheLiveRoomAndItsAutomaticStop) {
  auto cur = s_.call("GET", "/api/live/current");
  EXPECT_EQ(cur.json["state"], "running");
  EXPECT_EQ(cur.json["roomId"], w_.roomId);
  EXPECT_EQ(cur.json["sessionId"], w_.sessionId);
  EXPECT_EQ(cur.json["hostId"], w_.hostId);
  EXPECT_EQ(cur.json["paused"], false);
  EXPECT_GT(cur.json["startedAt"].get<int64_t>(), 0);
  // The two times must match to the millisecond: the stop is reckoned from the session's own start
  // time plus the one hour asked for (3'600'000 ms), not from a second reading of the clock.
  EXPECT_EQ(w_.autoStopAt, cur.json["startedAt"].get<int64_t>() + 3'600'000);
  auto plan = s_.call("GET", "/api/live/autostop");
  EXPECT_EQ(plan.json["roomId"], w_.roomId);
  EXPECT_EQ(plan.json["sessionId"], w_.sessionId);
  EXPECT_EQ(plan.json["stopAt"], w_.autoStopAt);
}

TEST_F(Broadcast, OnlyOneRoomLiveAndTheLiveRoomKept) {
  auto twice = s_.call("POST", w_.rp + "/start");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), "已有直播在进行,请先关闭");
  auto delLive = s_.call("DELETE", w_.rp);
  EXPECT_EQ(delLive.status, 409);
  EXPECT_EQ(delLive.error(), "直播间正在直播,请先关闭直播");
  EXPECT_EQ(s_.call("GET", w_.rp).json["displayStatus"], "live");
  // Stopping a room that is not the live one, even one that does not exist, is answered with 409,
  // and the running broadcast goes on.
  auto otherStop = s_.call("POST", "/api/rooms/no-such-room/stop");
  EXPECT_EQ(otherStop.status, 409);
  EXPECT_EQ(otherStop.error(), "该直播间没有在直播");
}

// A second pause changes nothing and sends no event.
TEST_F(Broadcast, PauseIsOneStateEvent) {
  EXPECT_EQ(s_.call("POST", "/api/live/pause").status, 204);
  EXPECT_EQ(s_.call("POST", "/api/live/pause").status, 204);  // no change, no event
  // A paused broadcast still has the state "running"; only the paused flag of the current
  // broadcast changes. So the pause shows itself as one more "running" event after the first
  // sentence.
  auto pausedEv = events_.waitState(w_.spoken, "running");
  ASSERT_TRUE(pausedEv) << events_.dump(w_.spoken);
  EXPECT_EQ(s_.call("GET", "/api/live/current").json["paused"], true);
  // Let a product taken just before the pause finish its announcement.
  std::this_thread::sleep_for(500ms);
  w_.pausedMark = events_.size();
  int pauseEvents = 0;
  // The comparison adds 1 for each state event and 0 for any other. Two pauses must give a sum of
  // 1.
  for (const Json& e : events_.since(w_.spoken)) pauseEvents += e["type"] == "state";
  EXPECT_EQ(pauseEvents, 1) << events_.dump(w_.spoken);
  // Walks the whole log and overwrites the id each time, so the product taken last remains. The
  // wait above must come first, or a late announcement would leave the wrong product here.
  for (const Json& e : events_.since(0)) {
    if (e["type"] == "live.product") w_.lastTaken = e["payload"]["productId"].get<std::string>();
  }
}

// In sequence mode the other product would come next; the focus makes it this one again, once
// the room resumes.
TEST_F(Broadcast, FocusWhilePausedWaitsForTheResume) {
  const std::size_t mark = w_.pausedMark;
  // The refused focus must send no state event either: the count below starts at the same mark and
  // allows just the one of the accepted focus.
  auto notHere = s_.call("POST", "/api/live/focus", R"({"productId":"no-such-product"})");
  EXPECT_EQ(notHere.status, 400);
  EXPECT_EQ(notHere.error(), "商品 no-such-product 不在本直播间");
  auto focus = s_.call("POST", "/api/live/focus", R"({"productId":")" + w_.lastTaken + R"("})");
  EXPECT_EQ(focus.status, 204) << focus.body;
  // The focus is told as one "state", the state unchanged.
  auto told = events_.waitState(mark, "running");
  ASSERT_TRUE(told) << events_.dump(mark);
  // Nothing can be waited for when no event is expected. Half a second gives a product taken in
  // spite of the pause time to show up before the loop looks for it.
  std::this_thread::sleep_for(500ms);
  // A mark of its own for the resume: the focus has already sent a "running" event, and a search
  // from the earlier mark would find that one instead.
  const std::size_t focused = events_.size();
  int states = 0;
  for (const Json& e : events_.since(mark)) {
    EXPECT_NE(e["type"], "live.product") << "a product was taken while paused: " << events_.dump(mark);
    states += e["type"] == "state";
  }
  EXPECT_EQ(states, 1) << events_.dump(mark);
  EXPECT_EQ(s_.call("POST", "/api/live/resume").status, 204);
  auto resumed = events_.waitState(focused, "running");
  EXPECT_TRUE(resumed) << events_.dump(mark);
  EXPECT_EQ(s_.call("GET", "/api/live/current").json["paused"], false);
  // The search may start at the older mark, since the loop above found no product taken during the
  // pause. The first one from there on is the one the resume took.
  auto took = events_.waitType(mark, "live.product");
  ASSERT_TRUE(took) << events_.dump(mark);
  EXPECT_EQ(events_.since(*took)[0]["payload"]["productId"], w_.lastTaken) << events_.dump(mark);
}

TEST_F(Broadcast, FocusWhileRunningTakesTheProductAndSpeechGoesOn) {
  const std::string other = w_.lastTaken == w_.id1 ? w_.id2 : w_.id1;
  std::size_t mark = events_.size();
  EXPECT_EQ(s_.call("POST", "/api/live/focus", R"({"productId":")" + other + R"("})").status, 204);
  // The condition names the product, so the wait passes over an announcement of the product before
  // it.
  EXPECT_TRUE(events_.waitFor(mark, [&](const Json& e) {
    return e["type"] == "live.product" && e["payload"]["productId"] == other;
  })) << events_.dump(mark);
  // Speech goes on after the focus change.
  mark = events_.size();
  EXPECT_TRUE(events_.waitType(mark, "speaking.sentence")) << events_.dump(mark) << s_.err();
}

TEST_F(Broadcast, StopEndsTheSessionThroughStoppingToIdle) {
  const std::size_t mark = events_.size();
  auto stop = s_.call("POST", w_.rp + "/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json["state"], "idle");
  // The answer already says idle, yet the events travel separately over the WebSocket and may
  // arrive after it. They are waited for in turn: stopping, the session's end, idle.
  auto stopping = events_.waitState(mark, "stopping");
  ASSERT_TRUE(stopping) << events_.dump(mark);
  auto ended = events_.waitFor(*stopping, [&](const Json& e) {
    return e["type"] == "session.updated" && e["payload"]["status"] == "ended";
  });
  ASSERT_TRUE(ended) << events_.dump(mark);
  EXPECT_TRUE(events_.waitState(*ended, "idle")) << events_.dump(mark);
  // Kept so that the sentence count announced at the end can be compared with the one in the
  // session list.
  w_.endedSession = events_.since(*ended)[0]["payload"];
  EXPECT_EQ(w_.endedSession["id"], w_.sessionId);
}

TEST_F(Broadcast, IdleShowsNoRoomAndRefusesTheLiveControls) {
  auto idle = s_.call("GET", "/api/live/current");
  EXPECT_EQ(idle.json["state"], "idle");
  EXPECT_EQ(idle.json["roomId"], "");
  EXPECT_EQ(idle.json["sentences"], 0);
  // Compared as text: with nothing live the route still sends all three fields with empty values,
  // in this order and with a line end, instead of null or an error.
  EXPECT_EQ(s_.call("GET", "/api/live/autostop").body, "{\"roomId\":\"\",\"sessionId\":\"\",\"stopAt\":0}\n");
  auto stopAgain = s_.call("POST", w_.rp + "/stop");
  EXPECT_EQ(stopAgain.status, 409);
  EXPECT_EQ(stopAgain.error(), "该直播间没有在直播");
  for (const char* route : {"/api/live/pause", "/api/live/resume"}) {
    auto r = s_.call("POST", route);
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.error(), "没有正在直播的直播间") << route;
  }
  auto focusIdle = s_.call("POST", "/api/live/focus", R"({"productId":")" + w_.id1 + R"("})");
  EXPECT_EQ(focusIdle.status, 409);
  EXPECT_EQ(focusIdle.error(), "没有正在直播的直播间");
}

TEST_F(Broadcast, SessionListedWithItsFigures) {
  auto sessions = s_.call("GET", w_.rp + "/sessions");
  ASSERT_EQ(sessions.status, 200);
  // Just one session, although the start was asked for four times: the refusals for missing
  // scripts, for too many hours and for a room already live must leave no session behind.
  ASSERT_EQ(sessions.json.size(), 1u) << sessions.body;
  const Json sess = sessions.json[0];
  EXPECT_EQ(sess["id"], w_.sessionId);
  EXPECT_EQ(sess["roomId"], w_.roomId);
  EXPECT_EQ(sess["hostId"], w_.hostId);
  EXPECT_EQ(sess["status"], "ended");
  EXPECT_EQ(sess["failReason"], "");
  EXPECT_EQ(sess["output"], "pc");
  EXPECT_EQ(sess["deviceId"], w_.device);
  w_.startedAt = sess["startedAt"].get<int64_t>();
  w_.endedAt = sess["endedAt"].get<int64_t>();
  EXPECT_GE(w_.endedAt, w_.startedAt);
  EXPECT_EQ(w_.autoStopAt, w_.startedAt + 3'600'000);
  w_.sentences = sess["sentences"].get<int64_t>();
  EXPECT_GE(w_.sentences, w_.firstCount + 1);
  EXPECT_EQ(w_.endedSession["sentences"], w_.sentences);
}

TEST_F(Broadcast, RoomShowsItsEndedSession) {
  auto after = s_.call("GET", w_.rp);
  EXPECT_EQ(after.json["displayStatus"], "ended");
  EXPECT_EQ(after.json["sessionCount"], 1);
  EXPECT_EQ(after.json["lastSession"]["id"], w_.sessionId);
}

TEST_F(Broadcast, ScheduleHoldsTheSessionAndThePlannedStart) {
  // A second of margin at each end keeps both entries inside the window. The session comes first
  // in the answer because it began before the planned start, which lies an hour after the room was
  // recorded.
  const int64_t from = w_.startedAt - 1000, to = w_.planned + 1000;
  auto sched = s_.call("GET", "/api/schedule?from=" + std::to_string(from) + "&to=" + std::to_string(to));
  ASSERT_EQ(sched.status, 200) << sched.body;
  ASSERT_EQ(sched.json.size(), 2u) << sched.body;
  EXPECT_EQ(sched.json[0]["kind"], "session");
  EXPECT_EQ(sched.json[0]["roomId"], w_.roomId);
  EXPECT_EQ(sched.json[0]["roomName"], "晚场好物");
  EXPECT_EQ(sched.json[0]["at"], w_.startedAt);
  EXPECT_EQ(sched.json[0]["status"], "ended");
  // The planned start stays in the schedule with its own entry, although the room has already been
  // live and has ended.
  EXPECT_EQ(sched.json[1]["kind"], "planned");
  EXPECT_EQ(sched.json[1]["at"], w_.planned);
  EXPECT_EQ(sched.json[1]["status"], "planned");
  auto badSched = s_.call("GET", "/api/schedule?from=abc");
  EXPECT_EQ(badSched.status, 400);
  EXPECT_EQ(badSched.error(), "from 必须是毫秒时间戳");
}

TEST_F(Broadcast, DashboardCountsTheSessionOfToday) {
  // Read before the request and again after it. When the two differ, the server may have counted
  // for either day, and the figures of today are left unchecked.
  const int day = localYday();
  auto dash = s_.call("GET", "/api/dashboard");
  ASSERT_EQ(dash.status, 200) << dash.body;
  ASSERT_EQ(dash.json["last7"].size(), 7u) << dash.body;
  if (localYday() == day) {  // the figures of "today" only hold when no midnight came in between
    EXPECT_EQ(dash.json["today"]["sessions"], 1) << dash.body;
    EXPECT_EQ(dash.json["today"]["sentences"], w_.sentences) << dash.body;
    // Milliseconds are divided as integers, so the dashboard has to drop the part of a second:
    // 12'999 ms count as 12 seconds.
    EXPECT_EQ(dash.json["today"]["durationSec"], (w_.endedAt - w_.startedAt) / 1000) << dash.body;
  }
  ASSERT_EQ(dash.json["recent"].size(), 1u) << dash.body;
  EXPECT_EQ(dash.json["recent"][0]["id"], w_.roomId);
  EXPECT_EQ(dash.json["recent"][0]["displayStatus"], "ended");
  EXPECT_EQ(dash.json["recent"][0]["lastSession"]["id"], w_.sessionId);
}

// A second, short broadcast that the chosen maximum time ends.
TEST_F(Broadcast, MaximumTimeEndsASecondBroadcast) {
  const std::size_t mark = events_.size();
  auto shortRun = s_.call("POST", w_.rp + "/start", R"({"maxHours":0.0002})");  // 720 ms
  ASSERT_EQ(shortRun.status, 200) << shortRun.body;
  const std::string secondID = shortRun.json["sessionId"];
  EXPECT_NE(secondID, w_.sessionId);
  // The log line must come before "stopping": it tells the operator why the broadcast ends.
  // Without it, a stop for some other reason would pass for the automatic one.
  auto logEv = events_.waitFor(mark, [](const Json& e) {
    return e["type"] == "log" && e["payload"] == "已到设定的最长直播时长,自动下播";
  });
  ASSERT_TRUE(logEv) << events_.dump(mark);
  auto autoStopping = events_.waitState(*logEv, "stopping");
  ASSERT_TRUE(autoStopping) << events_.dump(mark);
  EXPECT_TRUE(events_.waitState(*autoStopping, "idle")) << events_.dump(mark);
  // The list is polled because it may be read before the session's end is stored. The newest
  // session stands first, so the second broadcast is at index 0.
  ASSERT_TRUE(eventually([&] {
    auto list = s_.call("GET", w_.rp + "/sessions");
    return list.json.is_array() && list.json.size() == 2u && list.json[0]["id"] == secondID &&
           list.json[0]["status"] == "ended";
  })) << s_.call("GET", w_.rp + "/sessions").body;
  EXPECT_EQ(s_.call("GET", "/api/live/current").json["state"], "idle");
}

// Has to stay the last test: it looks at the event log and the program's standard error for the
// whole broadcast, and a step added after it would not be covered.
TEST_F(Broadcast, NothingWentWrongInside) {
  EXPECT_EQ(events_.failure(), "");
  // Nothing went wrong inside the program (its sanitizers report on standard error).
  EXPECT_EQ(s_.sanitizerReports(), "");
}

}  // namespace broadcast_test

// Go-live control over HTTP with a real live loop, and the automatic stop.
#include <gtest/gtest.h>

#include <regex>

#include "httpapi/rooms.h"
#include "httpapi/rooms_rig_test.h"

namespace httpapi::roomtest {
namespace live_routes_test {

// Walks the refusals of the start route and then of the steering routes, and checks that none of
// them leaves the loop running.
TEST(LiveRoutes, StartRefusals) {
  Rig rig;
  auto ready = rig.readyRoom();
  auto cup = rig.product("充电宝");
  // A disabled host together with an id that no host has: neither counts, so the room below is
  // reported as having no usable host.
  auto off = rig.host("阿强", false);
  const std::string bare = rig.room(R"({"name":"未完成","hostIds":[")" + off.ID + R"(","deleted"]})");
  // Two products, of which only the first gets a script below. The refusal must therefore name the
  // second one alone.
  ASSERT_EQ(rig.call("PUT", "/api/rooms/" + bare + "/products",
                     R"([{"productId":")" + ready.a.ID + R"("},{"productId":")" + cup.ID + R"("}])")
                .code,
            200);
  rig.script(bare, ready.a.ID, {"有话术"});
  const std::string empty = rig.room(R"({"name":"空的"})");
  // Spells out the text made from kMaxAutoStopHours, so changing that limit means changing this
  // line and the 72.5 case below.
  const std::string range = "最长直播时长需在 0 到 72 小时之间";
  struct Case {
    std::string room, body;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"nope", "", 404, "直播间不存在"},
      {ready.room, "{", 400, "请求内容格式不对"},
      {ready.room, "{} {}", 400, "请求内容格式不对"},
      {ready.room, R"({"maxHours":-1})", 400, range},
      {ready.room, R"({"maxHours":72.5})", 400, range},
      {bare, "", 400, "直播间还不能开播:以下商品还没有话术:充电宝;还没有选择启用的虚拟主播"},
      {empty, "", 400, "直播间还不能开播:还没有选择商品;还没有选择启用的虚拟主播"},
  };
  for (const auto& c : cases) {
    auto r = rig.call("POST", "/api/rooms/" + c.room + "/start", c.body);
    EXPECT_EQ(r.code, c.code) << c.room << " " << c.body << " -> " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error(), c.text) << c.body;
    }
  }
  EXPECT_EQ(rig.loop->State(), types::LoopState::Idle);

  // A device that cannot be opened: 409 with the loop's text, redacted.
  auto dev = rig.call("POST", "/api/rooms/" + ready.room + "/start", R"({"deviceId":"broken"})");
  EXPECT_EQ(dev.code, 409) << dev.body;
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
  // prefix is left open.
  EXPECT_EQ(dev.error().rfind("音频设备不可用", 0), 0u) << dev.body;
  EXPECT_EQ(dev.error().find("abcdef123"), std::string::npos) << dev.body;
  EXPECT_EQ(rig.loop->State(), types::LoopState::Idle);

  // Without a live room, nothing can be steered.
  for (const char* path : {"/api/live/pause", "/api/live/resume"}) {
    auto r = rig.call("POST", path);
    EXPECT_EQ(r.code, 409) << path;
    EXPECT_EQ(r.error(), "没有正在直播的直播间");
  }
  auto focus = rig.call("POST", "/api/live/focus", R"({"productId":")" + ready.a.ID + "\"}");
  EXPECT_EQ(focus.code, 409);
  EXPECT_EQ(focus.error(), "没有正在直播的直播间");
  // Nothing is live here either, yet the answer is 400 and not 409: the missing body is noticed
  // before the loop is asked.
  EXPECT_EQ(rig.call("POST", "/api/live/focus", "").code, 400);
  auto stop = rig.call("POST", "/api/rooms/" + ready.room + "/stop");
  EXPECT_EQ(stop.code, 409);
  EXPECT_EQ(stop.error(), "该直播间没有在直播");
}

// The routes whose body may be left out refuse one they cannot read as decode does: in Chinese,
// the reader's own (English) text in the log only.
TEST(LiveRoutes, AnOptionalBodyThatCannotBeReadIsRefusedInChinese) {
  Rig rig;
  auto ready = rig.readyRoom();
  const std::string room = "/api/rooms/" + ready.room;
  for (const std::string& path : {room + "/start", room + "/stop", room + "/preflight", room + "/scripts/generate"}) {
    // Three ways to be unreadable: cut off, wrong types, and a second value after the first. The
    // middle body gives several routes' fields the wrong type at once, so one text serves all
    // four.
    for (const std::string& body : {"{", R"({"maxHours":"many","reason":7,"productIds":"a"})", "{} {}"}) {
      auto r = rig.call("POST", path, body);
      EXPECT_EQ(r.code, 400) << path << " " << body << " -> " << r.body;
      EXPECT_EQ(r.error(), "请求内容格式不对") << path << " " << body;
    }
  }
  EXPECT_EQ(rig.loop->State(), types::LoopState::Idle);
}

// The stop route takes no reason that nothing behind it stops for: neither the automatic stop's
// nor a crash's, nor the schedule's (the schedule only shows); a stored end that names the
// schedule still reads, in its words.
TEST(LiveRoutes, TheStopRouteTakesNoScheduleAStoredOneStillReads) {
  Rig rig;
  auto ready = rig.readyRoom();
  auto start = rig.call("POST", "/api/rooms/" + ready.room + "/start");
  ASSERT_EQ(start.code, 200) << start.body;
  const std::string session = start.json()["sessionId"];
  // The first three are reasons the code knows but does not accept from a client; "because" is no
  // reason at all. All four get the same answer, which repeats the name that was sent.
  for (const std::string reason : {"schedule", "max_time", "crash", "because"}) {
    auto r = rig.call("POST", "/api/rooms/" + ready.room + "/stop", R"({"reason":")" + reason + "\"}");
    EXPECT_EQ(r.code, 400) << reason << " -> " << r.body;
    EXPECT_EQ(r.error(), "未知的下播原因: " + reason);
  }
  // A refused reason must not stop anything: the broadcast is still running after four attempts.
  EXPECT_EQ(rig.loop->State(), types::LoopState::Running);
  ASSERT_EQ(rig.call("POST", "/api/rooms/" + ready.room + "/stop").code, 200);

  // Written straight into the store, since the route has just been shown to refuse this reason.
  storeEndReason(*rig.db, session, "schedule");
  EXPECT_EQ(rig.call("GET", "/api/sessions/" + session + "/record").json()["endReason"], "schedule");
  auto state = rig.call("GET", "/api/live/autoresume").json();
  // The schedule counts as a normal end, so the automatic resume declines and gives the stored
  // reason in words.
  EXPECT_EQ(state["code"], "not_unexpected") << state.dump();
  EXPECT_EQ(state["message"], "上一场直播是正常结束的（按计划下播），不自动复播");
}

// Calls buildRoomRun directly, without HTTP, to look at the run that a start would hand to the
// loop.
TEST(LiveRoutes, ReadinessGathersTheRun) {
  Rig rig;
  auto ready = rig.readyRoom();
  auto disabled = rig.host("阿强", false);
  auto second = rig.host("小丽");
  auto room = *rig.db->GetRoom(ready.room);
  // Disabled, usable, unknown, usable: only the second and fourth may remain, and in this order,
  // which differs from the order the hosts were created in.
  room.HostIDs = {disabled.ID, second.ID, "deleted", ready.host.ID};
  ASSERT_TRUE(rig.db->PutRoom(room).ok());
  // Both flagged as focus in the store: the later one wins.
  ASSERT_FALSE(rig.db->SetRoomProducts(ready.room, {{ready.a.ID, 0, true}, {ready.b.ID, 1, true}}));
  auto got = buildRoomRun(rig.s->live, *rig.db->GetRoom(ready.room));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->Products.size(), 2u);
  EXPECT_EQ(got->Products[0].ID, ready.a.ID);
  EXPECT_EQ(got->FocusProductID, ready.b.ID);
  ASSERT_EQ(got->Hosts.size(), 2u);
  EXPECT_EQ(got->Hosts[0].ID, second.ID);
  EXPECT_EQ(got->Hosts[1].ID, ready.host.ID);
  ASSERT_EQ(got->Scripts.at(ready.a.ID).size(), 1u);
  EXPECT_EQ(got->Scripts.at(ready.a.ID)[0].Text, "保温杯一句");
}

// One broadcast from start to stop, then a second with an empty body to show the defaults. The
// steps depend on each other: the steering cases need the running session, and the second start
// needs the first one stopped.
TEST(LiveRoutes, StartSteerAndStop) {
  Rig rig;
  rig.watchEvents();
  auto ready = rig.readyRoom();
  // Has neither products nor hosts. Starting it while the first room is live shows that readiness
  // is checked before the loop, hence 400 and not 409.
  const std::string other = rig.room(R"({"name":"另一场"})");

  auto start = rig.call("POST", "/api/rooms/" + ready.room + "/start",
                        R"({"output":"phone","deviceId":"0a0b","voice":"longanhuan","maxHours":0.5})");
  ASSERT_EQ(start.code, 200) << start.body;
  Value st = start.json();
  const std::string session = st["sessionId"];
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(st["state"], "running");
  auto sessions = rig.call("GET", "/api/rooms/" + ready.room + "/sessions").json();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["status"], "live");
  EXPECT_EQ(sessions[0]["output"], "phone");
  EXPECT_EQ(sessions[0]["deviceId"], "0a0b");
  // Half an hour is 1,800,000 ms, counted from the stored start time, not from when the answer was
  // written.
  EXPECT_EQ(st["autoStopAt"], sessions[0]["startedAt"].get<std::int64_t>() + 1'800'000);
  auto plan = rig.call("GET", "/api/live/autostop").json();
  EXPECT_EQ(plan["roomId"], ready.room);
  EXPECT_EQ(plan["sessionId"], session);
  EXPECT_EQ(plan["stopAt"], st["autoStopAt"]);

  ASSERT_TRUE(rig.waitEvent(Rig::ofType("speaking.sentence")));
  for (const char* type : {"state", "live.product", "script.generated"}) {
    EXPECT_FALSE(rig.eventsOf(type).empty()) << type;
  }
  // Polled, because the count in the snapshot need not have moved by the time the sentence's event
  // arrives.
  ASSERT_TRUE(eventually([&] { return rig.call("GET", "/api/live/current").json()["sentences"] > 0; }));
  auto cur = rig.call("GET", "/api/live/current").json();
  EXPECT_EQ(cur["state"], "running");
  EXPECT_EQ(cur["roomId"], ready.room);
  EXPECT_EQ(cur["sessionId"], session);

  struct Case {
    const char* method;
    std::string path, body;
    int code;
    std::string text;
  };
  const Case whileLive[] = {
      {"POST", "/api/rooms/" + other + "/start", "", 400, ""},  // not ready comes before the loop
      {"POST", "/api/rooms/" + ready.room + "/start", "", 409, "已有直播在进行,请先关闭"},
      {"DELETE", "/api/rooms/" + ready.room, "", 409, "直播间正在直播,请先关闭直播"},
      {"POST", "/api/rooms/" + other + "/stop", "", 409, "该直播间没有在直播"},
      {"POST", "/api/live/focus", R"({"productId":"ghost"})", 400, ""},
      {"POST", "/api/live/pause", "", 204, ""},
      {"POST", "/api/live/resume", "", 204, ""},
      {"POST", "/api/live/focus", R"({"productId":")" + ready.a.ID + "\"}", 204, ""},
  };
  // The cases share one live session and run in order: the pause is undone by the resume after it,
  // so the last focus meets a running loop. An empty text means only the code is checked.
  for (const auto& c : whileLive) {
    auto r = rig.call(c.method, c.path, c.body);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error(), c.text);
    }
  }
  EXPECT_EQ(rig.call("GET", "/api/rooms/" + ready.room).json()["displayStatus"], "live");
  ASSERT_EQ(rig.call("POST", "/api/live/pause").code, 204);
  EXPECT_EQ(rig.call("GET", "/api/live/current").json()["paused"], true);
  ASSERT_EQ(rig.call("POST", "/api/live/resume").code, 204);
  EXPECT_EQ(rig.call("GET", "/api/live/current").json()["paused"], false);

  auto stop = rig.call("POST", "/api/rooms/" + ready.room + "/stop");
  ASSERT_EQ(stop.code, 200) << stop.body;
  EXPECT_EQ(stop.body, "{\"state\":\"idle\"}\n");
  // The stop route disarmed the plan, and an empty plan is written with all its keys, unlike the
  // start answer, which leaves "autoStopAt" out.
  EXPECT_EQ(rig.call("GET", "/api/live/autostop").body, "{\"roomId\":\"\",\"sessionId\":\"\",\"stopAt\":0}\n");
  sessions = rig.call("GET", "/api/rooms/" + ready.room + "/sessions").json();
  EXPECT_EQ(sessions[0]["status"], "ended");
  EXPECT_GT(sessions[0]["sentences"], 0);
  EXPECT_EQ(rig.call("GET", "/api/rooms/" + ready.room).json()["displayStatus"], "ended");

  // An empty body: output "pc", the player's device, no automatic stop.
  auto plain = rig.call("POST", "/api/rooms/" + ready.room + "/start");
  ASSERT_EQ(plain.code, 200) << plain.body;
  // The key is missing, not 0, because the field is omitted when empty.
  EXPECT_FALSE(plain.json().contains("autoStopAt"));
  EXPECT_EQ(rig.call("GET", "/api/live/autostop").json()["stopAt"], 0);
  // The room now has two sessions. Index 0 must be the new one, as the first was started with
  // "phone".
  EXPECT_EQ(rig.call("GET", "/api/rooms/" + ready.room + "/sessions").json()[0]["output"], "pc");
  ASSERT_EQ(rig.call("POST", "/api/rooms/" + ready.room + "/stop").code, 200);
}

// Each inserted line gets an id of its own from its post (one the body names is not taken), and
// its clip's "speaking.sentence" carries it.
TEST(LiveRoutes, AnInsertIsHeardUnderTheIdItsPostGave) {
  Rig rig;
  rig.watchEvents();
  auto ready = rig.readyRoom();
  ASSERT_EQ(rig.call("POST", "/api/rooms/" + ready.room + "/start").code, 200);
  ASSERT_TRUE(rig.waitEvent(Rig::ofType("speaking.sentence")));

  // The second body brings an insertId of its own. It cannot match the pattern checked below, so
  // taking it over would fail the test.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"第一句插播", R"({"kind":"pause","text":"第一句插播"})"},
      {"第二句插播", R"({"kind":"normal","text":"第二句插播","insertId":"ins-forged"})"},
  };
  std::vector<std::string> ids;
  for (const auto& [text, body] : bodies) {
    auto r = rig.call("POST", "/api/interaction", body);
    ASSERT_EQ(r.code, 202) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    const std::string id = r.json().value("insertId", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("ins-[0-9a-z]{12}-[0-9a-f]{8}"))) << r.body;
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string& text = bodies[i].first;
    // Text and id must match in the same event. Checking them apart would let the two lines swap
    // ids unnoticed.
    EXPECT_TRUE(rig.waitEvent([&](const Value& e) {
      return e.value("type", "") == "speaking.sentence" && e["payload"].value("text", "") == text &&
             e["payload"].value("insertId", "") == ids[i];
    })) << text;
  }
  ASSERT_EQ(rig.call("POST", "/api/rooms/" + ready.room + "/stop").code, 200);
}

TEST(LiveRoutes, AutoStopLogsThenStops) {
  Rig rig;
  std::atomic<std::int64_t> planned{0};
  // Notes the wait that was really planned and returns 300 ms instead, so the timer fires soon
  // while the two hours can still be checked.
  rig.s->live.roomTiming.autoStopWait = [&](base::Duration d) {
    planned = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return base::Duration(300ms);
  };
  rig.watchEvents();
  auto ready = rig.readyRoom();
  auto start = rig.call("POST", "/api/rooms/" + ready.room + "/start", R"({"maxHours":2})");
  ASSERT_EQ(start.code, 200) << start.body;
  const std::string session = start.json()["sessionId"];
  // Two hours are 7,200,000 ms. The wait is counted from now and the stop time from the session's
  // start, so it may be a little shorter but never longer; a minute is allowed for a slow machine.
  EXPECT_GT(planned.load(), 2 * 3'600'000 - 60'000);
  EXPECT_LE(planned.load(), 2 * 3'600'000);

  ASSERT_TRUE(rig.waitEvent([](const Value& e) { return e["type"] == "state" && e["payload"] == "idle"; }));
  // The log comes before the state events of the stop.
  std::size_t logAt = 0, stoppingAt = 0;
  // Positions are stored plus one, so 0 means not seen. For "stopping" the first event counts, and
  // the log must come before it.
  for (std::size_t i = 0; i < rig.events.size(); ++i) {
    const Value& e = rig.events[i];
    if (e["type"] == "log" && e["payload"] == "已到设定的最长直播时长,自动下播") logAt = i + 1;
    if (e["type"] == "state" && e["payload"] == "stopping" && !stoppingAt) stoppingAt = i + 1;
  }
  ASSERT_GT(logAt, 0u);
  ASSERT_GT(stoppingAt, 0u);
  EXPECT_LT(logAt, stoppingAt);
  EXPECT_EQ(rig.call("GET", "/api/live/current").json()["state"], "idle");
  auto sessions = *rig.db->ListSessions(ready.room);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ID, session);
  EXPECT_EQ(sessions[0].Status, "ended");
  // Once the timer has fired and the session is over, the route shows no plan.
  EXPECT_EQ(rig.call("GET", "/api/live/autostop").json()["sessionId"], "");
}

TEST(LiveRoutes, AStaleAutoStopDoesNothing) {
  Rig rig;
  auto ready = rig.readyRoom();
  // An hour's wait keeps the real timer out of the test; the firing is done by hand below.
  rig.s->live.roomTiming.autoStopWait = [](base::Duration) { return base::Duration(1h); };
  auto first = rig.call("POST", "/api/rooms/" + ready.room + "/start", R"({"maxHours":1})");
  ASSERT_EQ(first.code, 200);
  // A copy taken while the plan is valid, because the next start without maxHours disarms the
  // stored one.
  const AutoStopPlan plan = rig.s->live.autoStop.current();
  ASSERT_EQ(plan.SessionID, first.json()["sessionId"]);
  // The broadcast ends without the stop route: the plan stays but reads as empty and fires
  // without effect on the next broadcast.
  ASSERT_FALSE(rig.loop->Stop());
  EXPECT_EQ(rig.call("GET", "/api/live/autostop").json()["sessionId"], "");
  auto next = rig.call("POST", "/api/rooms/" + ready.room + "/start");
  ASSERT_EQ(next.code, 200);
  // The plan names the first session while the second is live, in the same room. Only the
  // comparison of session ids keeps it from stopping the broadcast.
  fireAutoStop(rig.s->live, plan);
  EXPECT_EQ(rig.loop->State(), types::LoopState::Running);
  ASSERT_EQ(rig.call("POST", "/api/rooms/" + ready.room + "/stop").code, 200);
}

// Tests the timer alone, without loop or HTTP: replacing, firing at once, disarming and closing.
// The hour-long waits stand for timers that must not fire during the test.
TEST(LiveRoutes, AutoStopperReplacesAndDisarms) {
  autoStopper stopper;
  std::atomic<int> fired{0};
  std::string firedFor;
  std::mutex mu;
  auto action = [&](const AutoStopPlan& p) {
    // The action runs on another thread, so the lock guards the string. The count goes up after
    // the string is set, so whoever sees the new count finds the matching session.
    std::lock_guard lk(mu);
    firedFor = p.SessionID;
    fired++;
  };
  stopper.arm({"r", "s1", 1}, 1h, action);
  stopper.arm({"r", "s2", 2}, 20ms, action);  // replaces the first
  ASSERT_TRUE(eventually([&] { return fired == 1; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(firedFor, "s2");
  }
  // Read right after the action has counted, so the stopper must have dropped its plan before it
  // ran the action.
  EXPECT_EQ(stopper.current(), AutoStopPlan{});
  stopper.arm({"r", "s3", 3}, 0ms, action);  // at once
  ASSERT_TRUE(eventually([&] { return fired == 2; }));
  stopper.arm({"r", "s4", 4}, 1h, action);
  stopper.disarm();
  EXPECT_EQ(stopper.current(), AutoStopPlan{});
  stopper.arm({"r", "s5", 5}, 1h, action);
  stopper.close();  // a pending timer never fires after close
  // After close, arm has no effect: even a wait of 0 ms must neither fire nor leave a plan behind.
  // The count stays at 2, from s2 and s3.
  stopper.arm({"r", "s6", 6}, 0ms, action);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(stopper.current(), AutoStopPlan{});
}

}  // namespace live_routes_test
}  // namespace httpapi::roomtest

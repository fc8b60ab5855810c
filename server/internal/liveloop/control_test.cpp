// The loop's control: state machine, events and queues, start refusals, stop from every state,
// pause, resume, focus, and the interaction task.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "liveloop/fakes_test.h"

namespace liveloop {
namespace {

using namespace fakes;

TEST(LoopControl, IdleLoopDoesNothing) {
  Rig r;
  r.log->stop();  // read the channel directly
  auto cur = r.loop->Current();
  EXPECT_EQ(cur.State, types::LoopState::Idle);
  EXPECT_EQ(cur.RoomID, "");
  EXPECT_EQ(cur.SessionID, "");
  EXPECT_EQ(cur.ProductID, "");
  EXPECT_FALSE(cur.Paused);
  EXPECT_EQ(cur.StartedAt, 0);
  EXPECT_EQ(cur.Sentences, 0);
  EXPECT_EQ(cur.health.Level, HealthLevel::OK);
  EXPECT_EQ(cur.health.Code, HealthCode::OK);
  EXPECT_EQ(base::json::marshal(base::json::to_value(cur)),
            R"({"state":"idle","roomId":"","sessionId":"","productId":"","hostId":"","paused":false,)"
            R"("startedAt":0,"sentences":0,"health":{"level":"ok","code":"ok","message":"","since":0}})");
  EXPECT_FALSE(r.loop->Stop());
  r.loop->Pause();
  r.loop->Resume();
  EXPECT_TRUE(base::is(r.loop->FocusProduct("p1"), ErrNotRunning));
  EXPECT_EQ(r.loop->ActiveRoomID(), "");
  EXPECT_EQ(r.loop->Events()->size(), 0u);
  EXPECT_EQ(r.player->clears.load(), 0);
}

TEST(LoopControl, FullChannelsDropAndCount) {
  Rig r;
  r.log->stop();
  for (int i = 0; i < 257; ++i) r.loop->Publish(EventType::Log, base::json::Value(i));
  EXPECT_EQ(r.loop->Dropped().first, 1);
  auto& ch = *r.loop->Events();
  for (int i = 0; i < 256; ++i) {
    auto ev = ch.try_recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Payload.get<int>(), i);
  }
  EXPECT_FALSE(ch.try_recv());

  for (int i = 0; i < 64; ++i) EXPECT_TRUE(r.loop->OnInteraction({types::InteractionKind::Normal, "x", "", "", ""}));
  EXPECT_FALSE(r.loop->OnInteraction({types::InteractionKind::Normal, "x", "", "", ""}));
  EXPECT_EQ(r.loop->Dropped().second, 1);
  // An operator's line that finds the queue full is told as its failure; a viewer's is not.
  EXPECT_FALSE(r.loop->OnInteraction({types::InteractionKind::Normal, "y", "观众", "douyin", "comment", "ins-v"}));
  EXPECT_FALSE(r.loop->OnInteraction({types::InteractionKind::Pause, "z", "", "", "", "ins-1"}));
  EXPECT_EQ(r.loop->Dropped().second, 3);
  auto ev = ch.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventType::InsertFailed);
  EXPECT_EQ(ev->Payload, (base::json::Value{{"insertId", "ins-1"}, {"reason", "互动队列已满，未播出"}}));
  EXPECT_FALSE(ch.try_recv());
}

TEST(LoopControl, StartRefusals) {
  Rig r;
  auto noProducts = makeRun(0, 1);
  auto [s1, e1] = r.loop->StartRoom(noProducts);
  EXPECT_EQ(e1.text(), "直播间没有商品");
  auto [s2, e2] = r.loop->StartRoom(makeRun(2, 0));
  EXPECT_EQ(e2.text(), "直播间没有可用的虚拟主播");
  EXPECT_EQ(r.loop->State(), types::LoopState::Idle);
  EXPECT_EQ(r.log->size(), 0u);

  r.start(makeRun(1, 1));
  auto [s3, e3] = r.loop->StartRoom(makeRun(1, 1));
  EXPECT_TRUE(base::is(e3, ErrAlreadyRunning));
  EXPECT_EQ(s3.ID, "");
}

TEST(LoopControl, BroadcastFromStartToStop) {
  Rig r;
  const auto sess = r.start(makeRun(2, 1));
  EXPECT_EQ(sess.Status, "live");
  EXPECT_FALSE(sess.ID.empty());
  EXPECT_EQ(sess.HostID, "h1");
  EXPECT_EQ(r.loop->ActiveRoomID(), "room1");

  // Both products come up with their lines, and their clips play.
  ASSERT_TRUE(r.waitFor([](const Events& evs) {
    auto sp = spoken(evs);
    return std::count(sp.begin(), sp.end(), "p1") >= 2 && std::count(sp.begin(), sp.end(), "p2") >= 2 &&
           count(evs, EventType::Queue) >= 4;
  }));
  auto cur = r.loop->Current();
  EXPECT_EQ(cur.State, types::LoopState::Running);
  EXPECT_EQ(cur.RoomID, "room1");
  EXPECT_EQ(cur.SessionID, sess.ID);
  EXPECT_EQ(cur.StartedAt, sess.StartedAt);
  EXPECT_EQ(cur.HostID, "h1");
  EXPECT_GT(cur.Sentences, 0);

  EXPECT_FALSE(r.loop->Stop());
  EXPECT_EQ(r.loop->State(), types::LoopState::Idle);
  EXPECT_EQ(r.loop->ActiveRoomID(), "");

  const Events evs = r.events();
  EXPECT_EQ(states(evs), (std::vector<std::string>{"preparing", "running", "stopping", "idle"}));
  // Each product's turn: "live.product", then "script.generated" with its lines.
  const Events turns = only(evs, {EventType::LiveProduct, EventType::ScriptGenerated, EventType::Error});
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) {
    if (turns[i].Type != EventType::LiveProduct) continue;
    EXPECT_EQ(turns[i].Payload.value("roomId", ""), "room1");
    const std::string id = turns[i].Payload.value("productId", "");
    ASSERT_EQ(turns[i + 1].Type, EventType::ScriptGenerated);
    EXPECT_EQ(turns[i + 1].Payload, base::json::Value::array({lineOf(id == "p1" ? 1 : 2)}));
  }
  EXPECT_EQ(errors(evs).size(), 0u);
  // Clips report their start and end with the clip's text.
  for (const auto& e : evs) {
    if (e.Type == EventType::SpeakingSentence) {
      EXPECT_EQ(e.Payload.value("type", ""), "sentence.start");
    }
    if (e.Type == EventType::Queue) {
      EXPECT_EQ(e.Payload.value("type", ""), "sentence.end");
    }
  }
  // The session: recorded live at start, ended with its count at stop.
  std::vector<types::LiveSession> updates;
  for (const auto& e : evs) {
    if (e.Type != EventType::SessionUpdated) continue;
    types::LiveSession s;
    ASSERT_FALSE(base::json::from_value(e.Payload, s));
    updates.push_back(s);
  }
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].Status, "live");
  EXPECT_EQ(updates[1].Status, "ended");
  EXPECT_EQ(updates[1].FailReason, "");
  EXPECT_GE(updates[1].EndedAt, updates[1].StartedAt);
  EXPECT_GT(updates[1].Sentences, 0);
  EXPECT_LE(updates[1].Sentences, static_cast<std::int64_t>(count(evs, EventType::SpeakingSentence)));
  ASSERT_TRUE(eventually([&] { return r.store->session(sess.ID)->Sentences == updates[1].Sentences; }));
  EXPECT_EQ(r.store->session(sess.ID)->Status, "ended");
  // Stop cleared the player.
  EXPECT_GE(r.player->clears.load(), 1);
  auto played = r.player->played();
  EXPECT_NE(std::find(played.begin(), played.end(), lineOf(1)), played.end());
  EXPECT_NE(std::find(played.begin(), played.end(), lineOf(2)), played.end());

  // A second Stop does nothing; the loop can go live again.
  const std::size_t n = r.log->size();
  EXPECT_FALSE(r.loop->Stop());
  r.start(makeRun(1, 1));
  EXPECT_FALSE(r.loop->Stop());
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return states(e).size() == 8; }));
  EXPECT_GT(r.log->size(), n);
}

// A sentence that starts as the broadcast ends is either in the ended session's count with its
// "speaking.sentence" published before the end, or in neither.
TEST(LoopControl, TheEndedCountHasAnEventForEverySentence) {
  Rig r;
  r.start(makeRun(1, 1));
  ASSERT_TRUE(r.waitFor([](const Events& e) { return count(e, EventType::SpeakingSentence) >= 1; }));
  // The next sentence is held while it is being stored; the broadcast ends meanwhile (its end
  // waits for that sentence).
  r.store->holdCount = true;
  ASSERT_TRUE(eventually([&] { return r.store->countsHeld.load() > 0; }));
  std::thread stop([&] { EXPECT_FALSE(r.loop->Stop()); });
  EXPECT_TRUE(r.waitState("stopping"));
  r.store->holdCount = false;
  stop.join();
  const Events evs = r.events();
  auto end = endedAt(evs);
  ASSERT_NE(end, evs.end());
  const auto before = static_cast<std::size_t>(end - evs.begin());
  EXPECT_EQ(end->Payload.value("sentences", std::int64_t{0}),
            static_cast<std::int64_t>(count(std::vector<Event>(evs.begin(), end), EventType::SpeakingSentence)))
      << "events before the end: " << before;
}

// Writes of the count that fail (a full disk) lose no sentence: the next write that succeeds
// holds the ones missed (each write is the whole count), and the failure is published once.
TEST(LoopControl, TheStoredCountCatchesUpAfterFailedWrites) {
  Rig r;
  auto sess = r.start(makeRun(1, 1));
  ASSERT_TRUE(r.waitFor([](const Events& e) { return count(e, EventType::SpeakingSentence) >= 1; }));
  r.store->failCounts(base::Error::make("disk I/O error: database or disk is full"));
  std::size_t from = r.mark();
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return count(e, EventType::SpeakingSentence, from) >= 3; }));
  r.store->failCounts({});
  from = r.mark();
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return count(e, EventType::SpeakingSentence, from) >= 2; }));
  EXPECT_FALSE(r.loop->Stop());
  const Events evs = r.events();
  EXPECT_EQ(errors(evs), std::vector<std::string>{"记录场次句数失败: disk I/O error: database or disk is full"});
  auto end = endedAt(evs);
  ASSERT_NE(end, evs.end());
  const auto ended = end->Payload.value("sentences", std::int64_t{0});
  EXPECT_GE(ended, 6);
  EXPECT_TRUE(eventually([&] { return r.store->session(sess.ID)->Sentences == ended; }))
      << r.store->session(sess.ID)->Sentences << " stored of " << ended;
}

// The session's stored count is the broadcast's one count: at every sentence the whole count is
// written before its "speaking.sentence" is out, so a write that failed for one sentence, whether
// or not it landed (its answer lost), is made good by the next sentence's and counts nothing
// twice; the ended session, the snapshot and the record's totals hold the same number.
TEST(LoopControl, EverySentenceWritesTheWholeCountBeforeItIsTold) {
  for (const bool landed : {false, true}) {
    SCOPED_TRACE(landed ? "the failed write landed" : "the failed write did not land");
    Rig r;
    // Each write shows in the event log where it was made, among the sentences told.
    r.store->onSetSentences = [&r](std::int64_t n) { r.loop->Publish(EventType::Log, {{"stored", n}}); };
    auto sess = r.start(makeRun(1, 1));
    ASSERT_TRUE(r.waitFor([](const Events& e) { return count(e, EventType::SpeakingSentence) >= 1; }));
    // The next sentence's write fails; the one after it succeeds.
    r.store->holdCount = true;
    ASSERT_TRUE(eventually([&] { return r.store->countsHeld.load() > 0; }));
    r.store->failCounts(base::Error::make("database is locked"), landed);
    r.store->holdCount = false;
    ASSERT_TRUE(r.waitFor([](const Events& e) { return !errors(e).empty(); }));
    r.store->failCounts({});
    const std::size_t from = r.mark();
    ASSERT_TRUE(r.waitFor([&](const Events& e) { return count(e, EventType::SpeakingSentence, from) >= 2; }));
    // The snapshot is the stored count, or one behind it while a sentence is being told.
    const std::int64_t before = r.loop->Current().Sentences;
    const std::int64_t inStore = r.store->session(sess.ID)->Sentences;
    const std::int64_t after = r.loop->Current().Sentences;
    EXPECT_GE(inStore, before);
    EXPECT_GE(after + 1, inStore);
    ASSERT_FALSE(r.loop->Stop());

    const Events evs = r.events();
    EXPECT_EQ(errors(evs), std::vector<std::string>{"记录场次句数失败: database is locked"});
    auto end = endedAt(evs);
    ASSERT_NE(end, evs.end());
    // Up to the end: the k-th sentence told follows the write of k, and no write of more.
    std::int64_t stored = 0, told = 0;
    for (auto e = evs.begin(); e != end; ++e) {
      if (e->Type == EventType::Log && e->Payload.contains("stored")) {
        stored = e->Payload["stored"].get<std::int64_t>();
        EXPECT_EQ(stored, told + 1) << "a write of the whole count at each sentence";
      }
      if (e->Type == EventType::SpeakingSentence) {
        ++told;
        EXPECT_EQ(stored, told) << "sentence " << told << " told before its count was written";
      }
    }
    EXPECT_GE(told, 4);
    EXPECT_EQ(end->Payload.value("sentences", std::int64_t{0}), told);
    EXPECT_EQ(r.store->session(sess.ID)->Sentences, told);
    auto rec = r.store->ReadRecord(sess.ID);
    ASSERT_TRUE(rec.ok() && rec->record);
    EXPECT_EQ(rec->record->Totals.Sentences, told);
  }
}

// A sentence's count is in the store before anyone is told of it: while its write is held, its
// "speaking.sentence" is not out.
TEST(LoopControl, TheCountIsStoredBeforeTheSentenceIsTold) {
  Rig r;
  r.store->holdCount = true;
  auto sess = r.start(makeRun(1, 1));
  ASSERT_TRUE(eventually([&] { return r.store->countsHeld.load() > 0; }));
  EXPECT_EQ(count(r.events(), EventType::SpeakingSentence), 0u);
  EXPECT_EQ(r.store->session(sess.ID)->Sentences, 0);
  EXPECT_EQ(r.loop->Current().Sentences, 0);
  r.store->holdCount = false;
  ASSERT_TRUE(r.waitFor([](const Events& e) { return count(e, EventType::SpeakingSentence) >= 1; }));
  EXPECT_GE(r.store->session(sess.ID)->Sentences, 1);
}

// Every stop stores its reason before anything is torn down, even when the session's end then
// cannot be written; while live, paused or not, the room stores a sign of life.
TEST(LoopControl, AStopsReasonAndTheSignsOfLifeAreStored) {
  Rig r;
  HandWall clock;
  Timings t = fastTimings();
  t.aliveEvery = 5ms;
  t.clock = clock.clock();
  r.loop->SetTimings(t);
  auto sess = r.start(makeRun(1, 1));
  r.loop->Pause();
  const int alive = r.store->alives();
  clock.set(1'700'000'060'000);
  ASSERT_TRUE(eventually([&] { return r.store->state(sess.ID).AliveAt == 1'700'000'060'000; }));
  EXPECT_GT(r.store->alives(), alive);
  EXPECT_TRUE(r.loop->Current().Paused);

  r.store->endErr = base::Error::make("database is locked");
  r.store->holdIntents = true;  // the stop waits here: nothing is torn down yet
  std::thread stop([&] { EXPECT_FALSE(r.loop->Stop(EndReason::Update)); });
  EXPECT_TRUE(eventually([&] { return r.store->intentsHeld.load() > 0; }));
  EXPECT_EQ(r.loop->ActiveRoomID(), "room1");
  EXPECT_EQ(r.store->ends(), 0);
  r.store->holdIntents = false;
  stop.join();
  EXPECT_EQ(r.store->state(sess.ID).StopReason, "update");
  EXPECT_EQ(r.store->state(sess.ID).StopAskedAt, 1'700'000'060'000);
  EXPECT_EQ(r.store->ends(), 1);
  EXPECT_EQ(r.store->session(sess.ID)->Status, "live");  // the failed end: the next start ends it
}

// A resume comes back as the operator left the broadcast: paused (nothing spoken until the
// operator lets it go on), the focus, the product that was being spoken.
TEST(LoopControl, AResumeStartsInTheStateItWasLeftIn) {
  {
    Rig r;
    auto run = makeRun(3, 2);
    run.Paused = true;
    run.FirstProductID = "p2";
    auto sess = r.start(run);
    EXPECT_TRUE(r.loop->Current().Paused);
    // Paused, it names the product it left on and that product's host.
    EXPECT_EQ(r.loop->Current().ProductID, "p2");
    EXPECT_EQ(r.loop->Current().HostID, "h2");
    EXPECT_EQ(r.store->state(sess.ID).Operator.value("paused", false), true);
    const int ticks = r.player->queueLens.load();
    ASSERT_TRUE(eventually([&] { return r.player->queueLens.load() >= ticks + 10; }));
    EXPECT_EQ(spoken(r.events()).size(), 0u);
    r.loop->Resume();
    EXPECT_EQ(r.store->state(sess.ID).Operator.value("paused", true), false);
    ASSERT_TRUE(r.waitFor([](const Events& e) { return spoken(e).size() >= 2; }));
    auto sp = spoken(r.events());
    EXPECT_EQ(sp[0], "p2");
    EXPECT_EQ(sp[1], "p3");
  }
  // What the speaking loop takes, and the operator's focus, are stored before they are spoken.
  Rig r;
  auto run = makeRun(3, 1);
  run.FirstProductID = "p2";
  r.synth->hold = true;  // the first product's synthesis waits
  auto sess = r.start(run);
  r.whileSynthesizing([&] {
    EXPECT_EQ(r.store->state(sess.ID).Operator.value("productId", ""), "p2");
    EXPECT_FALSE(r.loop->FocusProduct("p1"));
    EXPECT_EQ(r.store->state(sess.ID).Operator.value("productId", ""), "p1");
    r.loop->KeepReplySettings(base::json::Value{{"autoReply", false}});
    EXPECT_EQ(r.store->state(sess.ID).Operator["reply"], (base::json::Value{{"autoReply", false}}));
  });
}

TEST(LoopControl, StopDuringPreparingInterruptsTheStart) {
  Rig r;
  r.store->holdCreate = true;
  std::pair<types::LiveSession, base::Error> result;
  std::thread starter([&] { result = r.loop->StartRoom(makeRun(1, 1)); });
  ASSERT_TRUE(eventually([&] { return r.store->creating.load() == 1; }));
  EXPECT_EQ(r.loop->State(), types::LoopState::Preparing);
  EXPECT_EQ(r.loop->ActiveRoomID(), "");
  EXPECT_FALSE(r.loop->Stop());
  EXPECT_EQ(r.loop->State(), types::LoopState::Idle);
  r.store->holdCreate = false;
  starter.join();

  EXPECT_TRUE(base::is(result.second, ErrStartInterrupted));
  EXPECT_EQ(result.first.Status, "failed");
  EXPECT_EQ(result.first.FailReason, "启动被中断");
  ASSERT_TRUE(r.store->session(result.first.ID));
  EXPECT_EQ(r.store->session(result.first.ID)->Status, "failed");
  EXPECT_EQ(r.loop->State(), types::LoopState::Idle);
  ASSERT_TRUE(r.waitFor([](const Events& e) { return count(e, EventType::SessionUpdated) == 1; }));
  EXPECT_EQ(states(r.events()), (std::vector<std::string>{"preparing", "stopping", "idle"}));
  EXPECT_EQ(r.synth->count(), 0);
}

TEST(LoopControl, FailingDeviceRecordsAFailedSession) {
  Rig r;
  r.player->deviceErr = base::Error::make("no such device");
  auto run = makeRun(1, 1);
  run.DeviceID = "dev-x";
  auto [sess, err] = r.loop->StartRoom(run);
  EXPECT_TRUE(base::is(err, ErrDeviceUnavailable));
  EXPECT_EQ(err.text(), "音频设备不可用: no such device");
  EXPECT_EQ(sess.Status, "failed");
  EXPECT_EQ(sess.FailReason, "音频设备不可用: no such device");
  EXPECT_EQ(sess.EndedAt, sess.StartedAt);
  EXPECT_EQ(sess.DeviceID, "dev-x");
  EXPECT_FALSE(sess.ID.empty());
  EXPECT_EQ(r.loop->State(), types::LoopState::Idle);
  ASSERT_TRUE(r.waitFor([](const Events& e) { return states(e).size() == 2; }));
  const Events evs = r.events();
  EXPECT_EQ(states(evs), (std::vector<std::string>{"preparing", "idle"}));
  EXPECT_EQ(count(evs, EventType::SessionUpdated), 1u);
}

TEST(LoopControl, FailingSessionRecordRefusesTheStart) {
  Rig r;
  r.store->createErr = base::Error::make("disk full");
  auto [sess, err] = r.loop->StartRoom(makeRun(1, 1));
  EXPECT_EQ(err.text(), "记录场次失败: disk full");
  EXPECT_TRUE(base::is(err, r.store->createErr));
  EXPECT_EQ(sess.ID, "");
  EXPECT_EQ(r.loop->State(), types::LoopState::Idle);
  ASSERT_TRUE(r.waitFor([](const Events& e) { return states(e).size() == 2; }));
  EXPECT_EQ(count(r.events(), EventType::SessionUpdated), 0u);
}

TEST(LoopControl, PauseClearsThePlayerAndTakesNoProduct) {
  Rig r;
  r.synth->hold = true;
  r.start(makeRun(2, 1));
  ASSERT_TRUE(eventually([&] { return r.synth->blocked.load() == 1; }));
  const int clears = r.player->clears.load();

  r.loop->Pause();
  r.loop->Pause();
  EXPECT_TRUE(r.loop->Current().Paused);
  EXPECT_EQ(r.player->clears.load(), clears + 1);
  ASSERT_TRUE(r.waitFor([](const Events& e) { return states(e).size() == 3; }));
  EXPECT_EQ(states(r.events()).back(), "running");  // the unchanged state, so the page reads again
  const std::size_t paused = r.mark();

  // The clip in synthesis when the pause came is dropped, and no product comes up.
  r.synth->hold = false;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.player->enqueues.load(), 0);
  EXPECT_EQ(spoken(r.events(), paused).size(), 0u);
  EXPECT_EQ(r.synth->count(), 1);

  r.loop->Resume();
  r.loop->Resume();
  EXPECT_FALSE(r.loop->Current().Paused);
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return spoken(e, paused).size() >= 2; }));
  ASSERT_TRUE(eventually([&] { return r.player->enqueues.load() >= 2; }));
  EXPECT_EQ(states(r.events()).size(), 4u);  // one more "running" for the resume
}

TEST(LoopControl, FocusInSequenceModeMakesTheProductNext) {
  Rig r;
  r.start(makeRun(5, 1));
  const std::size_t from = r.whileSynthesizing([&] { EXPECT_FALSE(r.loop->FocusProduct("p3")); });
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return spoken(e, from).size() >= 3; }));
  auto sp = spoken(r.events(), from);
  EXPECT_EQ(sp[0], "p3");
  EXPECT_EQ(sp[1], "p4");
  EXPECT_EQ(sp[2], "p5");

  auto err = r.loop->FocusProduct("nope");
  EXPECT_EQ(err.text(), "商品 nope 不在本直播间");
}

// The page tells a line that began before a focus from one that came after it by where the
// focus's "state" stands among the sentences on the socket: behind the start of the clip the
// focus cut, even while that start is still on its way through the forwarding task.
TEST(LoopControl, AFocusIsToldAfterTheClipItCut) {
  Rig r({.playerInterval = 1h});
  r.start(makeRun(2, 1));
  ASSERT_TRUE(eventually([&] { return r.player->enqueues.load() >= 1; }));
  r.store->holdCount = true;  // the clip's start waits in the forwarding task, at its count
  r.player->playNext();
  ASSERT_TRUE(eventually([&] { return r.store->countsHeld.load() > 0; }));
  EXPECT_FALSE(r.loop->FocusProduct("p2"));
  r.store->holdCount = false;
  ASSERT_TRUE(r.waitFor([](const Events& e) { return states(e).size() == 3; }));
  const Events evs = only(r.events(), {EventType::State, EventType::SpeakingSentence});
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[2].Type, EventType::SpeakingSentence);
  EXPECT_EQ(evs[3].Type, EventType::State);
  EXPECT_EQ(evs[3].Payload, "running");
}

TEST(LoopControl, FocusModeSpeaksOneProductThroughout) {
  struct Case {
    std::string focus, want;
  };
  for (const Case& c : {Case{"p2", "p2"}, Case{"missing", "p1"}, Case{"", "p1"}}) {
    Rig r;
    auto run = makeRun(3, 2);
    run.Room.LoopMode = "focus";
    run.FocusProductID = c.focus;
    r.start(run);
    ASSERT_TRUE(r.waitFor([](const Events& e) { return spoken(e).size() >= 3; })) << c.focus;
    for (const auto& id : spoken(r.events())) EXPECT_EQ(id, c.want) << c.focus;
    if (c.focus != "p2") continue;

    // A new focus takes over from the next poll on.
    const std::size_t from = r.whileSynthesizing([&] { EXPECT_FALSE(r.loop->FocusProduct("p3")); });
    ASSERT_TRUE(r.waitFor([&](const Events& e) { return spoken(e, from).size() >= 3; }));
    for (const auto& id : spoken(r.events(), from)) EXPECT_EQ(id, "p3");
    // Host rotation follows the position: p3 is spoken by the first host.
    EXPECT_EQ(r.loop->Current().HostID, "h1");
  }
}

TEST(LoopControl, InteractionsWaitForAnAnswerPath) {
  Rig r;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> answered;  // (voice, text)
  EXPECT_TRUE(r.loop->OnInteraction({types::InteractionKind::Normal, "第一条", "", "", ""}));

  // Without an answer path the broadcast leaves the queue alone.
  r.loop->SetAnswerPath(nullptr);
  r.start(makeRun(1, 1));
  ASSERT_TRUE(r.waitFor([](const Events& e) { return count(e, EventType::Queue) >= 1; }));
  EXPECT_FALSE(r.loop->Stop());

  // The next broadcast with an answer path gets it, with the run's voice, one at a time.
  r.loop->SetAnswerPath([&](const base::Context&, const std::string& voice, const types::InteractionEvent& ev) {
    std::lock_guard lk(mu);
    answered.emplace_back(voice, ev.Text);
  });
  auto run = makeRun(1, 1);
  run.Voice = "run-voice";
  r.start(run);
  EXPECT_TRUE(r.loop->OnInteraction({types::InteractionKind::Normal, "第二条", "观众", "douyin", "comment"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return answered.size() == 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(answered[0], (std::pair<std::string, std::string>{"run-voice", "第一条"}));
  EXPECT_EQ(answered[1], (std::pair<std::string, std::string>{"run-voice", "第二条"}));
}

TEST(LoopControl, PlayerDeviceEventsAreNotPublished) {
  Rig r;
  audio::emit(*r.player->Events(), audio::PlaybackEvent{audio::EventType::DeviceLost, "拔出", 0});
  audio::emit(*r.player->Events(), audio::PlaybackEvent{audio::EventType::DeviceRestored, "", 0});
  audio::emit(*r.player->Events(), audio::PlaybackEvent{audio::EventType::SentenceEnd, "marker", 0});
  ASSERT_TRUE(r.waitFor([](const Events& e) { return !e.empty(); }));
  const Events evs =
      only(r.events(), {EventType::Queue, EventType::SpeakingSentence, EventType::Health, EventType::Error});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, EventType::Queue);
  EXPECT_EQ(evs[0].Payload.value("text", ""), "marker");
}

TEST(LoopControl, DropsAreReportedInTheLog) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::set_log_sink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  {
    Rig r;
    r.log->stop();  // nobody drains: the channel fills up
    for (int i = 0; i < 300; ++i) r.loop->Publish(EventType::Log, base::json::Value(i));
    r.start(makeRun(1, 1));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      for (const auto& l : lines) {
        if (l.find("[liveloop] channel full: dropped ") != std::string::npos) return true;
      }
      return false;
    }));
  }
  base::set_log_sink({});
  std::lock_guard lk(mu);
  for (const auto& l : lines) {
    if (l.find("channel full") == std::string::npos) continue;
    EXPECT_NE(l.find("interactions (+0) so far"), std::string::npos) << l;
    break;
  }
}

}  // namespace
}  // namespace liveloop

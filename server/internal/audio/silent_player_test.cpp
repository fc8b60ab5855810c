/*
 * Exercises the silent player through its public calls: clips enter by Enqueue, leave by a tick,
 * Clear or ClearAll, and can be followed in Played, QueueLen, ClipPaths and the event channel.
 * Most tests set an interval of one hour and, where they need a tick, call playNext themselves, so
 * that it comes at a known point. The tests that need the ticking task to be busy use one or two
 * milliseconds instead. Events wait in the channel until received, so takeAll returns what was
 * sent since the last drain.
 */
#include "audio/silent_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace audio {
namespace {

using namespace std::chrono_literals;

// Long enough that the ticker never fires during a test; ticks are then driven by playNext.
constexpr auto kManual = 1h;

// The other fields keep their defaults, so the clip has no path and no owner until a test sets
// them.
types::AudioRef clip(std::string text) {
  types::AudioRef r;
  r.Text = std::move(text);
  return r;
}

// Reduces clips to their texts, so that content and order are compared in one step.
std::vector<std::string> texts(const std::vector<types::AudioRef>& clips) {
  std::vector<std::string> out;
  for (const auto& c : clips) out.push_back(c.Text);
  return out;
}

// Gives null when the start fails, which is why callers assert on the pointer before using it.
// EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::shared_ptr<SilentPlayer> make(std::chrono::nanoseconds interval) {
  auto r = NewSilentPlayer(interval);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : nullptr;
}

// Takes events until the channel has none left. It does not wait, so it also ends on a channel
// that is still open.
std::vector<PlaybackEvent> takeAll(EventChan& ch) {
  std::vector<PlaybackEvent> out;
  while (auto e = ch.try_recv()) out.push_back(*e);
  return out;
}

TEST(SilentPlayer, PlaysByPriorityWithPairedEvents) {
  auto p = make(kManual);
  ASSERT_TRUE(p);
  // An Error tests as true when it holds a failure, so ASSERT_FALSE here means that the clip was
  // accepted.
  ASSERT_FALSE(p->Enqueue(clip("low"), Priority::List));
  ASSERT_FALSE(p->Enqueue(clip("high"), Priority::Pause));
  ASSERT_FALSE(p->Enqueue(clip("mid"), Priority::Normal));
  ASSERT_FALSE(p->Enqueue(clip("high2"), Priority::Pause));
  EXPECT_EQ(p->QueueLen(), 4);
  for (int i = 0; i < 4; ++i) p->playNext();
  // Pause goes before Normal and Normal before List, whatever the order of arrival; the two Pause
  // clips keep their arrival order between them.
  EXPECT_EQ(p->Played(), (std::vector<std::string>{"high", "high2", "mid", "low"}));
  EXPECT_EQ(p->QueueLen(), 0);

  // A played clip leaves two events, so clip i has its start at 2 * i and its end at 2 * i + 1.
  // For "mid" (i = 2) these are events 4 and 5, both with a QueueSize of 1.
  auto ev = takeAll(*p->Events());
  ASSERT_EQ(ev.size(), 8u);
  const char* texts[] = {"high", "high2", "mid", "low"};
  for (int i = 0; i < 4; ++i) {
    const auto& s = ev[2 * i];
    const auto& e = ev[2 * i + 1];
    EXPECT_EQ(s.Type, EventType::SentenceStart);
    EXPECT_EQ(e.Type, EventType::SentenceEnd);
    EXPECT_EQ(s.Text, texts[i]);
    EXPECT_EQ(e.Text, texts[i]);
    EXPECT_EQ(s.QueueSize, 3 - i);  // the clips left after the one taken
    EXPECT_EQ(e.QueueSize, 3 - i);
  }
}

// Clips of equal priority must keep their arrival order even when the queue has been emptied in
// between, once by a tick and once by ClearAll.
TEST(SilentPlayer, ArrivalOrderSurvivesPlayingAndClearing) {
  auto p = make(kManual);
  ASSERT_TRUE(p);
  (void)p->Enqueue(clip("a"), Priority::Normal);
  p->playNext();
  (void)p->Enqueue(clip("b"), Priority::Normal);
  (void)p->Enqueue(clip("c"), Priority::Normal);
  EXPECT_EQ(texts(p->ClearAll()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(p->QueueLen(), 0);
  (void)p->Enqueue(clip("d"), Priority::Normal);
  (void)p->Enqueue(clip("e"), Priority::Normal);
  p->playNext();
  p->playNext();
  EXPECT_EQ(p->Played(), (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_EQ(takeAll(*p->Events()).size(), 6u);  // ClearAll itself sent nothing
}

// Whom each clip belongs to comes back with both of its events, and with the clip when ClearAll
// drops it (without its bytes); a clip nobody named comes back as nobody's.
TEST(SilentPlayer, EachClipsOwnerComesBackWithItsEvents) {
  auto p = make(kManual);
  ASSERT_TRUE(p);
  // Two clips share the text "same", so their events can be told apart by the owner alone.
  types::AudioRef script = clip("same"), insert = clip("same"), dropped = clip("left");
  script.Owner = types::ClipOwner::Script("p1");
  insert.Owner = types::ClipOwner::Insert("ins-1");
  dropped.Owner = types::ClipOwner::Answer("a1");
  dropped.Bytes = "audio";
  ASSERT_FALSE(p->Enqueue(script, Priority::List));
  ASSERT_FALSE(p->Enqueue(insert, Priority::Normal));
  ASSERT_FALSE(p->Enqueue(clip("tone"), Priority::Pause));
  for (int i = 0; i < 3; ++i) p->playNext();
  // Queued after the three ticks, so that it is still waiting when ClearAll runs.
  ASSERT_FALSE(p->Enqueue(dropped, Priority::Pause));
  // The owners in playing order: the tone (Pause), the insert (Normal), the script (List). Two
  // events belong to each clip, so i / 2 picks the owner: events 2 and 3 are the insert's.
  const std::vector<types::ClipOwner> want = {{}, insert.Owner, script.Owner};
  auto ev = takeAll(*p->Events());
  ASSERT_EQ(ev.size(), 6u);
  for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].Owner, want[i / 2]) << i;
  const auto left = p->ClearAll();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Owner, dropped.Owner);
  EXPECT_EQ(left[0].Bytes, "");
}

// A Clear takes the script's clips alone: the operator's lines, the answers, the thank-you lines
// and the tests play after it in their order, also behind clips queued after the Clear; ClearAll
// then takes the rest.
TEST(SilentPlayer, ClearTakesTheScriptsClipsAlone) {
  auto p = make(kManual);
  ASSERT_TRUE(p);
  struct Row {
    std::string text;
    Priority p;
  };
  // The priorities are interleaved, so a Clear that merely cut off the front or the back of the
  // queue would fail here.
  const std::vector<Row> before = {{"script1", Priority::List}, {"script2", Priority::List},
                                   {"line", Priority::Normal},  {"answer", Priority::Pause},
                                   {"script3", Priority::List}, {"line2", Priority::Normal}};
  for (const Row& r : before) ASSERT_FALSE(p->Enqueue(clip(r.text), r.p));
  ASSERT_FALSE(p->Clear());
  EXPECT_EQ(p->QueueLen(), 3);
  // Dropped clips never started, so no events may be sent for them.
  EXPECT_TRUE(takeAll(*p->Events()).empty());
  ASSERT_FALSE(p->Enqueue(clip("line3"), Priority::Normal));
  ASSERT_FALSE(p->Enqueue(clip("script4"), Priority::List));
  // The queue now reads answer, line, line2, line3, script4. Three ticks take the clips that
  // survived the Clear and leave the two queued after it for ClearAll.
  for (int i = 0; i < 3; ++i) p->playNext();
  EXPECT_EQ(p->Played(), (std::vector<std::string>{"answer", "line", "line2"}));
  EXPECT_EQ(texts(p->ClearAll()), (std::vector<std::string>{"line3", "script4"}));
  EXPECT_EQ(p->QueueLen(), 0);
}

// The queued clips' files are named until they have played or been cleared.
TEST(SilentPlayer, ClipPathsNameTheQueuedClips) {
  auto p = make(kManual);
  ASSERT_TRUE(p);
  types::AudioRef a = clip("a"), b = clip("b");
  a.Path = "/c/a.wav";
  b.Path = "/c/b.wav";
  ASSERT_FALSE(p->Enqueue(a, Priority::Pause));
  ASSERT_FALSE(p->Enqueue(b, Priority::List));
  // A clip without a path must add nothing to the set, not even an empty string.
  ASSERT_FALSE(p->Enqueue(clip("no file"), Priority::List));
  EXPECT_EQ(p->ClipPaths(), (std::set<std::string>{"/c/a.wav", "/c/b.wav"}));
  // The Pause clip plays first, so a's path is the one that goes.
  p->playNext();
  EXPECT_EQ(p->ClipPaths(), (std::set<std::string>{"/c/b.wav"}));
  // Both clips still waiting have List priority, so Clear empties the queue and with it the set.
  EXPECT_FALSE(p->Clear());
  EXPECT_TRUE(p->ClipPaths().empty());
}

// A tick on an empty queue must neither send a pair of events nor record an empty text.
TEST(SilentPlayer, EmptyTickSendsNothing) {
  auto p = make(kManual);
  ASSERT_TRUE(p);
  p->playNext();
  EXPECT_EQ(p->Events()->size(), 0u);
  EXPECT_TRUE(p->Played().empty());
}

TEST(SilentPlayer, TickerPlaysEveryQueuedClip) {
  auto p = make(2ms);
  ASSERT_TRUE(p);
  for (const char* t : {"one", "two", "three"}) ASSERT_FALSE(p->Enqueue(clip(t), Priority::List));
  auto ch = p->Events();
  std::vector<PlaybackEvent> ev;
  // Three clips give six events. Waiting for that number, not for a fixed time, keeps the test
  // independent of how fast the ticks come.
  while (ev.size() < 6) {
    auto r = ch->recv(10s);  // bound only to prove the ticker does not stall
    ASSERT_TRUE(r.ok()) << "ticker stalled after " << ev.size() << " events";
    ev.push_back(*r.value);
  }
  // The ticker may take a clip before the later ones are queued, so the exact QueueSize is not
  // predictable. It must agree within a pair, and it must be 0 for the last clip.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[2 * i].Type, EventType::SentenceStart);
    EXPECT_EQ(ev[2 * i + 1].Type, EventType::SentenceEnd);
    EXPECT_EQ(ev[2 * i].Text, ev[2 * i + 1].Text);
    EXPECT_EQ(ev[2 * i].QueueSize, ev[2 * i + 1].QueueSize);
  }
  EXPECT_EQ(ev[5].QueueSize, 0);
  EXPECT_EQ(p->Played(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE(p->Stop());
}

TEST(SilentPlayer, StopClosesEventsAndLaterClipsNeverPlay) {
  auto p = make(1ms);
  ASSERT_TRUE(p);
  // Taken before Stop, to show below that Stop closes this very channel and that Events keeps
  // returning it.
  auto ch = p->Events();
  EXPECT_FALSE(p->Stop());
  EXPECT_FALSE(p->Stop());  // second call does nothing
  EXPECT_TRUE(ch->closed());
  EXPECT_EQ(p->Events(), ch);
  EXPECT_FALSE(p->Enqueue(clip("late"), Priority::Pause));
  // The late clip is accepted and counted, but it stays in the queue.
  EXPECT_EQ(p->QueueLen(), 1);
  std::this_thread::sleep_for(10ms);  // many intervals: a still-running ticker would play it
  EXPECT_TRUE(p->Played().empty());
}

TEST(SilentPlayer, StopWithLongIntervalReturnsPromptly) {
  auto p = make(kManual);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Stop());  // would hang for the whole interval if the ticker slept through it
}

TEST(SilentPlayer, FullEventBufferDropsWithoutBlocking) {
  auto p = make(kManual);
  ASSERT_TRUE(p);
  for (int i = 0; i < 200; ++i) (void)p->Enqueue(clip(std::to_string(i)), Priority::List);
  // Nobody receives here, so 200 clips offer 400 events. The channel stops growing at kEventBuffer
  // while Played still reaches 200: a full buffer costs events, not clips.
  for (int i = 0; i < 200; ++i) p->playNext();
  EXPECT_EQ(p->Events()->size(), kEventBuffer);
  EXPECT_EQ(p->Played().size(), 200u);
}

TEST(SilentPlayer, OneFixedDeviceAndNoCompanions) {
  auto p = make(kManual);
  ASSERT_TRUE(p);
  auto devs = p->Devices();
  ASSERT_TRUE(devs.ok());
  ASSERT_EQ(devs->size(), 1u);
  const Device& d = (*devs)[0];
  EXPECT_EQ(d.ID, "fake-default");
  EXPECT_EQ(d.Name, "Fake Output");
  EXPECT_TRUE(d.Default);
  EXPECT_EQ(d.Kind, "other");
  for (const char* id : {"", "fake-default", "nonsense"}) EXPECT_FALSE(p->SetDevice(id)) << id;
  // It keeps no gap and reports itself silent, with nothing lost, nothing playing, no crash.
  Player* asPlayer = p.get();
  // SilentPlayer declares no SetGap of its own, so this runs what Player provides.
  asPlayer->SetGap(std::chrono::seconds(1));
  const Status st = asPlayer->Status();
  EXPECT_TRUE(st.Silent);
  EXPECT_FALSE(st.DeviceLost);
  EXPECT_FALSE(st.Playing);
  EXPECT_EQ(st.Panics, 0);
}

// Zero is refused as well as negative values. Only a part of the message is compared, so the text
// around it may change.
TEST(SilentPlayer, RejectsNonPositiveInterval) {
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    auto r = NewSilentPlayer(d);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("interval must be positive"), std::string::npos);
  }
}

TEST(SilentPlayer, ConcurrentCallersAndStop) {
  auto p = make(1ms);
  ASSERT_TRUE(p);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        (void)p->Enqueue(clip("c"), static_cast<Priority>(i % 3));
        (void)p->QueueLen();
        // Thread t calls Clear at i = t, t + 25, t + 50 and t + 75, and ClearAll four rounds after
        // each of these. The threads thus clear at different counts while the others are queuing.
        if (i % 25 == t) (void)p->Clear();
        if (i % 25 == t + 4) (void)p->ClearAll();
      }
    });
  }
  // Stop races with the callers on purpose. How many clips get played depends on timing, so the
  // test asks only that all threads finish and that the channel ends up closed.
  std::thread stopper([&] { (void)p->Stop(); });
  for (auto& t : ts) t.join();
  stopper.join();
  EXPECT_TRUE(p->Events()->closed());
}

}  // namespace
}  // namespace audio

/*
 * Pins down the order in which the waiting line gives out clips, how it wakes and ends its
 * consumer, and the small helpers for devices, events and JSON. Clips carry just a text, so an
 * expected order is a list of strings. Some tests take mu and look at items and seqCtr directly,
 * because the numbering rules cannot be seen from the order alone.
 */
#include "audio/player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/json.h"

namespace audio {
namespace player_test {

using namespace std::chrono_literals;

types::AudioRef clip(std::string text) {
  types::AudioRef r;
  r.Text = std::move(text);
  return r;
}

// Uses popLocked under one lock and not waitPop, which would block for good once an open queue
// runs empty. It takes mu itself, so a caller must not hold it.
std::vector<std::string> drain(priorityQueue& q) {
  std::vector<std::string> out;
  base::MutexLock lk(q.mu);
  while (auto it = q.popLocked()) out.push_back(it->ref.Text);
  return out;
}

TEST(PriorityQueue, HigherPriorityFirstThenArrivalOrder) {
  priorityQueue q;
  q.push(clip("a0"), Priority::List);
  q.push(clip("b2"), Priority::Pause);
  q.push(clip("c0"), Priority::List);
  q.push(clip("d1"), Priority::Normal);
  q.push(clip("e2"), Priority::Pause);
  EXPECT_EQ(q.length(), 5);
  // The two Pause clips lead in arrival order, then the Normal one, then the two List clips.
  EXPECT_EQ(drain(q), (std::vector<std::string>{"b2", "e2", "d1", "a0", "c0"}));
  EXPECT_EQ(q.length(), 0);
}

TEST(PriorityQueue, ClearKeepsSequenceNumbersRising) {
  auto q = newPriorityQueue();
  q->push(clip("old1"), Priority::Normal);
  q->push(clip("old2"), Priority::Normal);
  q->clear();
  EXPECT_EQ(q->length(), 0);
  q->push(clip("new1"), Priority::List);
  q->push(clip("new2"), Priority::List);
  {
    base::MutexLock lk(q->mu);
    // Four pushes took the numbers 0 to 3 and clear did not reset the counter, so "new1" holds 2
    // and the next push would get 4.
    EXPECT_EQ(q->seqCtr, 4);
    ASSERT_EQ(q->items.size(), 2u);
    EXPECT_EQ(q->items[0].seq, 2);
  }
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"new1", "new2"}));
}

TEST(PriorityQueue, CloseDrainsWaitingItemsThenEnds) {
  priorityQueue q;
  q.push(clip("x"), Priority::List);
  q.push(clip("y"), Priority::Pause);
  q.close();
  q.close();  // a second close does nothing
  auto a = q.waitPop();
  auto b = q.waitPop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ref.Text, "y");
  EXPECT_EQ(b->ref.Text, "x");
  // Closed and empty: the wait's condition already holds, so this returns at once.
  EXPECT_FALSE(q.waitPop());
  q.push(clip("late"), Priority::List);  // push does not look at closed
  EXPECT_EQ(q.length(), 1);
  auto c = q.waitPop();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ref.Text, "late");
}

TEST(PriorityQueue, CloseWakesABlockedConsumer) {
  priorityQueue q;
  auto waiter = std::async(std::launch::async, [&] { return q.waitPop().has_value(); });
  std::this_thread::sleep_for(10ms);  // let it block (the test holds either way)
  q.close();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "waitPop did not wake on close";
  EXPECT_FALSE(waiter.get());
}

TEST(PriorityQueue, ConsumerGetsEveryItemFromConcurrentProducers) {
  priorityQueue q;
  constexpr int kProducers = 4, kEach = 200;
  // The consumer starts before the producers, so its pops can interleave with their pushes and it
  // can meet an empty queue in between.
  auto consumer = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    while (auto it = q.waitPop()) got.push_back(it->ref.Text);
    return got;
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The remainder 0, 1 or 2 maps onto List, Normal and Pause, so each producer uses all three
      // priorities.
      for (int i = 0; i < kEach; ++i)
        q.push(clip(std::to_string(p) + ":" + std::to_string(i)), static_cast<Priority>(i % 3));
    });
  }
  // The producers must finish before close: a consumer that finds the queue closed and empty ends,
  // and clips pushed after that would be left behind.
  for (auto& t : producers) t.join();
  q.close();
  ASSERT_EQ(consumer.wait_for(30s), std::future_status::ready);
  auto got = consumer.get();
  EXPECT_EQ(got.size(), std::size_t{kProducers * kEach});
  // The texts are unique per producer and index, so equal sizes mean that no clip was given out
  // twice; together with the count of 800, none was lost either.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

// A clip put back goes ahead of the others of its priority and behind every higher one;
// nothing else moves.
TEST(PriorityQueue, PushFrontGoesAheadOfItsOwnPriorityOnly) {
  struct Step {
    bool front;
    std::string text;
    Priority p;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  // In the first case a0, n0 and a1 take 0, 1 and 2, and x gets -1, one below a0. In the third, x
  // gets -1 and w gets -2, while a1 still takes 1 from the counter. In the last, x finds no List
  // clip and takes 0 from the counter, so the later a with 2 stays behind it.
  const std::vector<Case> cases = {
      {"among others",
       {{false, "a0", Priority::List},
        {false, "n0", Priority::Normal},
        {false, "a1", Priority::List},
        {true, "x", Priority::List}},
       {"n0", "x", "a0", "a1"}},
      {"alone in its priority, later pushes stay behind",
       {{false, "a0", Priority::List}, {true, "y", Priority::Pause}, {false, "z", Priority::Pause}},
       {"y", "z", "a0"}},
      {"the last one put back is first",
       {{false, "a0", Priority::List},
        {true, "x", Priority::List},
        {true, "w", Priority::List},
        {false, "a1", Priority::List}},
       {"w", "x", "a0", "a1"}},
      {"behind higher ones queued later",
       {{true, "x", Priority::List}, {false, "p", Priority::Pause}, {false, "a", Priority::List}},
       {"p", "x", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    priorityQueue q;
    for (const auto& s : c.steps) {
      if (s.front) {
        q.pushFront(clip(s.text), s.p);
      } else {
        q.push(clip(s.text), s.p);
      }
    }
    EXPECT_EQ(q.length(), static_cast<int>(c.want.size()));
    EXPECT_EQ(drain(q), c.want);
  }
}

TEST(PriorityQueue, PushFrontAfterClearAndPeek) {
  priorityQueue q;
  q.push(clip("old"), Priority::List);
  q.clear();
  // "old" used number 0 and is gone, so no List clip sets a lowest number: x takes 1 from the
  // counter and b follows with 2.
  q.pushFront(clip("x"), Priority::List);
  q.push(clip("b"), Priority::List);
  q.push(clip("n"), Priority::Normal);
  {
    base::MutexLock lk(q.mu);
    // The pointer leads into items, so it is used only while the lock is held and nothing is
    // pushed or popped.
    const queuedItem* next = q.peekLocked();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->ref.Text, "n");  // peek shows what pop takes and leaves it
    EXPECT_EQ(q.items.size(), 3u);
  }
  EXPECT_EQ(drain(q), (std::vector<std::string>{"n", "x", "b"}));
  // Taken only after drain has returned, since drain locks the same mutex.
  base::MutexLock lk(q.mu);
  EXPECT_EQ(q.peekLocked(), nullptr);
}

TEST(PriorityQueue, PushFrontWakesAWaiter) {
  priorityQueue q;
  auto waiter = std::async(std::launch::async, [&] {
    auto it = q.waitPop();
    return it ? it->ref.Text : std::string("none");
  });
  std::this_thread::sleep_for(10ms);  // let it block (the test holds either way)
  q.pushFront(clip("back"), Priority::Normal);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "waitPop did not wake on pushFront";
  EXPECT_EQ(waiter.get(), "back");
}

TEST(ClassifyDevice, KindsByName) {
  struct Case {
    const char* name;
    // The cases cover capitals, outer white space, Chinese names matched by their own markers, and
    // names that fit more than one list. "MacBook Pro Speakers" is builtin through "macbook", not
    // through its last word.
    const char* kind;
  } cases[] = {
      {"BlackHole 2ch", "virtual"},
      {"  BLACKHOLE 2CH \t", "virtual"},
      {"\u3000VB-Audio Virtual Cable", "virtual"},
      {"External Headphones", "wired"},
      {"USB Audio Device", "wired"},
      {"蓝牙耳机", "wired"},
      {"MacBook Pro Speakers", "builtin"},
      {"Speakers (Realtek High Definition Audio)", "builtin"},
      {"内置扬声器", "builtin"},
      {"LG HDR 4K", "other"},
      {"Speakers", "other"},  // "speakers (" needs the parenthesis
      {"", "other"},
      {"BlackHole Headphone Mix", "virtual"},  // earlier list wins
      {"USB-C Built-in", "wired"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyDevice(c.name), c.kind) << c.name;
}

TEST(Device, KindPredicatesCompareExactly) {
  // The values fill Device in field order: ID, Name, Default, Kind.
  auto kind = [](const char* k) { return Device{"1", "n", false, k}; };
  EXPECT_TRUE(kind("virtual").IsVirtual());
  EXPECT_FALSE(kind("Virtual").IsVirtual());
  EXPECT_FALSE(kind("virtual").IsWired());
  EXPECT_TRUE(kind("wired").IsWired());
  EXPECT_FALSE(kind("Wired").IsWired());
  EXPECT_FALSE(kind("wired").IsVirtual());
}

TEST(Records, JSONKeys) {
  // Owner is absent from the expected text because json_fields does not list it, and Chinese
  // characters are written as they are, without escapes.
  EXPECT_EQ(base::json::marshal(base::json::to_value(PlaybackEvent{EventType::SentenceEnd, "你好", 3})),
            R"({"type":"sentence.end","text":"你好","queueSize":3})");
  EXPECT_EQ(base::json::marshal(base::json::to_value(Device{"6869", "Fake", true, "other"})),
            R"({"id":"6869","name":"Fake","default":true,"kind":"other"})");
}

TEST(Events, EmitDropsWhenFullAndNeverWaits) {
  auto ch = newEventChan();
  EXPECT_EQ(ch->capacity(), 256u);
  // Of 300 events the first 256 fill the buffer and the last 44 are dropped. The oldest are the
  // ones kept, which is why "0" is received first.
  for (int i = 0; i < 300; ++i) emit(*ch, PlaybackEvent{EventType::SentenceStart, std::to_string(i), 0});
  EXPECT_EQ(ch->size(), 256u);
  EXPECT_EQ(ch->try_recv()->Text, "0");
  ch->close();
  emit(*ch, PlaybackEvent{EventType::DeviceRestored, "", 0});  // closed: dropped, no failure
}

}  // namespace player_test
}  // namespace audio

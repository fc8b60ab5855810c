/*
 * Exercises the channel, and the Select that waits on several sources at once, through their
 * public calls. The channel tests pin down what a sender or receiver sees when the queue is full,
 * empty, closed or tied to an ended context. The Select tests register sources with their handlers
 * first, then call wait or poll, which runs the handler of a source that is ready. Where one side
 * has to block, a second thread plays the other side, and it is joined before the locals it
 * captured go away.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, TrySendReportsAFullChannel) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full: the caller counts the drop
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(*ch.try_recv(), 1);
  EXPECT_TRUE(ch.try_send(4));
  // 3 was refused and 1 is taken, so 2 and 4 remain in that order. A zero timeout still hands over
  // an item already queued.
  EXPECT_EQ(ch.recv(0ms).value, 2);
  EXPECT_EQ(ch.recv(0ms).value, 4);
  EXPECT_EQ(ch.recv(1ms).status, RecvStatus::Timeout);
}

TEST(Chan, CloseDeliversWhatIsQueuedThenReportsClosed) {
  Chan<int> ch(4);
  ch.try_send(1);
  ch.close();
  EXPECT_FALSE(ch.try_send(2));
  auto r = ch.recv();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 1);
  EXPECT_EQ(ch.recv().status, RecvStatus::Closed);
}

TEST(Chan, CloseWakesABlockedReceiver) {
  Chan<int> ch(1);
  std::thread t([&] {
    // The sleep makes it likely, not certain, that recv is already blocked; the expected status is
    // the same in either order.
    std::this_thread::sleep_for(5ms);
    ch.close();
  });
  EXPECT_EQ(ch.recv().status, RecvStatus::Closed);
  t.join();
}

TEST(Chan, CancelWakesABlockedReceiverAndSender) {
  Chan<int> ch(1);
  auto [ctx, cancel] = with_cancel(Context::background());
  // An init-capture, because a C++17 lambda cannot capture a structured binding by name.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_EQ(ch.recv(ctx).status, RecvStatus::Canceled);
  t.join();
  // Fills the only slot, so the send below cannot succeed at once and the ended context decides
  // its result.
  ASSERT_TRUE(ch.try_send(1));
  EXPECT_TRUE(is(ch.send(ctx, 2), ErrCanceled));  // full and ctx already ended
}

// A context whose deadline has passed, asked before the timer thread has ended it: the waiting
// side must see it done without running the context's callbacks under the channel's lock (that
// used to deadlock the asking thread).
TEST(Chan, ADeadlineThatHasJustPassedEndsAWaitWithoutDeadlock) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = with_deadline(Context::background(), Clock::now() - 1ms);
    Chan<int> empty(1);
    auto r = empty.recv(ctx);
    EXPECT_FALSE(r.value.has_value());
    // Canceled covers a passed deadline too; only ctx.err() tells which of the two ended the wait.
    EXPECT_EQ(r.status, RecvStatus::Canceled);
    EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded));
    Chan<int> full(1);
    ASSERT_TRUE(full.try_send(0));
    ASSERT_TRUE(is(full.send(ctx, 1), ErrDeadlineExceeded));
    cancel();
  }
}

TEST(Chan, BlockingSendWaitsForRoom) {
  Chan<int> ch(1);
  ch.try_send(1);
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    ch.try_recv();
  });
  EXPECT_FALSE(ch.send(Context::background(), 2));
  t.join();
  EXPECT_EQ(*ch.try_recv(), 2);
}

TEST(Chan, ConcurrentProducersLoseNothingTheyWereToldWasSent) {
  Chan<int> ch(64);
  std::atomic<int> sent{0}, dropped{0};
  std::vector<std::thread> ps;
  for (int p = 0; p < 4; ++p) {
    ps.emplace_back([&] {
      // The conditional picks the counter to increment, so each of the 4 x 2000 attempts lands in
      // exactly one of them and the two add up to 8000.
      for (int i = 0; i < 2000; ++i) (ch.try_send(i) ? sent : dropped)++;
    });
  }
  int got = 0;
  std::thread consumer([&] {
    while (ch.recv().ok()) ++got;
  });
  for (auto& t : ps) t.join();
  // Without the close the consumer's last recv would block for good. Items still queued at this
  // point are delivered first, so got can reach sent.
  ch.close();
  consumer.join();
  EXPECT_EQ(got, sent.load());
  EXPECT_EQ(sent + dropped, 8000);
}

TEST(Select, TakesWhicheverSourceIsReady) {
  Chan<int> items(4);
  Signal sig;
  auto [ctx, cancel] = with_cancel(Context::background());
  std::vector<std::string> seen;
  Select sel;
  sel.recv<int>(items, [&](int v) { seen.push_back("item" + std::to_string(v)); })
      .signal(sig, [&] { seen.push_back("signal"); })
      .done(ctx, [&] { seen.push_back("done"); });

  items.try_send(7);
  // wait returns the position of the source in registration order: 0 for items, 1 for the signal,
  // 2 for the context.
  EXPECT_EQ(sel.wait(), 0u);
  sig.notify();
  sig.notify();  // two notices before a take count as one
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_FALSE(sel.poll());
  cancel();
  EXPECT_EQ(sel.wait(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"item7", "signal", "done"}));
}

TEST(Select, WakesForAnItemSentFromAnotherThread) {
  Chan<int> items(4);
  Select sel;
  int got = 0;
  sel.recv<int>(items, [&](int v) { got = v; });
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    items.try_send(42);
  });
  sel.wait();
  t.join();
  EXPECT_EQ(got, 42);
}

TEST(Select, ReportsAClosedChannel) {
  Chan<int> items(1);
  bool closed = false;
  Select sel;
  sel.recv<int>(items, [](int) {}, [&] { closed = true; });
  std::thread t([&] { items.close(); });
  sel.wait();
  t.join();
  EXPECT_TRUE(closed);
}

TEST(Select, TickerAndDeadlineFireWithoutOtherEvents) {
  Ticker tick(1ms);
  int ticks = 0;
  bool late = false;
  Chan<int> never(1);
  Select sel;
  sel.recv<int>(never, [](int) {})
      .tick(tick, [&] { ++ticks; })
      .at(Clock::now() + 20ms, [&] { late = true; });
  while (!late) sel.wait();
  // A 1 ms tick has room for about twenty firings before the 20 ms deadline; asking for just one
  // keeps a slow machine from failing the test.
  EXPECT_GT(ticks, 0);
}

TEST(Select, BusySourceDoesNotStarveOthers) {
  Chan<int> busy(1024);
  Signal sig;
  for (int i = 0; i < 1000; ++i) busy.try_send(i);
  sig.notify();
  bool signalled = false;
  Select sel;
  sel.recv<int>(busy, [](int) {}).signal(sig, [&] { signalled = true; });
  // With 1000 items queued, a Select that favoured its first source would take an item on all
  // three waits and never reach the signal.
  for (int i = 0; i < 3 && !signalled; ++i) sel.wait();
  EXPECT_TRUE(signalled);
}

TEST(Select, CancelWhileWaitingFromAnotherThread) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = with_cancel(Context::background());
    Chan<int> items(1);
    std::atomic<bool> done{false};
    std::thread t([&, c = ctx] {
      Select sel;
      sel.recv<int>(items, [](int) {}).done(c, [&] { done = true; });
      sel.wait();
    });
    // The cancel may land before the Select is built, while it registers or during its wait; done
    // must run in each case.
    cancel();
    t.join();
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace base

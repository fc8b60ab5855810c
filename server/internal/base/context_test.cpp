/*
 * Exercises cancellation, deadlines, callbacks and values of contexts through their public
 * handles. Contexts are derived from a parent, and the tests check what passes along that link: an
 * end travels down but not up, the earlier deadline wins, and values are looked up towards the
 * root. Several tests put the waiter or the canceller on another thread, and what they check must
 * hold whichever side gets there first.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.wait_for(1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [child, cancel_child] = with_cancel(parent);
  auto [grand, cancel_grand] = with_cancel(child);
  // Runs the callback that grand registered on child, on this thread, so grand has already ended
  // when the call returns.
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grand.done());
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(is(grand.err(), ErrCanceled));
  cancel_parent();
  cancel_parent();  // twice is fine
  EXPECT_TRUE(is(parent.err(), ErrCanceled));
}

TEST(Context, ChildOfEndedParentIsBornDone) {
  auto [parent, cancel] = with_cancel(Context::background());
  cancel();
  // Registering on an ended parent runs the callback inline, so the child takes over the parent's
  // error before with_cancel returns.
  auto [child, c2] = with_cancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(is(child.err(), ErrCanceled));
}

TEST(Context, DeadlineEndsWithItsOwnError) {
  auto [ctx, cancel] = with_timeout(Context::background(), 5ms);
  ASSERT_TRUE(ctx.deadline());
  EXPECT_TRUE(ctx.wait_for(10s));
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(is(ctx.err(), ErrCanceled));
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  // A child inherits the earlier deadline.
  auto [late, c2] = with_timeout(Context::background(), 1h);
  auto [early, c3] = with_timeout(late, 1ms);
  auto [child, c4] = with_timeout(early, 1h);
  // child asks for an hour, but early ends within a millisecond, so early's time point is copied
  // and the two compare exactly equal.
  EXPECT_EQ(*child.deadline(), *early.deadline());
}

TEST(Context, CancelWakesAWaiterOnAnotherThread) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<bool> woke{false};
  std::thread t([&, c = ctx] {
    c.wait();
    woke = true;
  });
  std::this_thread::sleep_for(5ms);
  cancel();
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = with_cancel(Context::background());
  // The copied cancel refers to the context's state only weakly; ctx in this scope keeps it alive
  // until the join.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  auto start = Clock::now();
  Error err = sleep(ctx, 1h);
  t.join();
  EXPECT_TRUE(is(err, ErrCanceled));
  // The loose bound shows that the one-hour sleep was cut short without depending on how threads
  // are scheduled.
  EXPECT_LT(Clock::now() - start, 1min);
  EXPECT_FALSE(sleep(Context::background(), 1ms));
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = with_cancel(Context::background());
  int a = 0, b = 0;
  ctx.on_done([&] { ++a; });
  auto id = ctx.on_done([&] { ++b; });
  ctx.remove(id);
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  // On an ended context the callback runs inline and nothing is stored, hence id 0, which remove
  // ignores.
  EXPECT_EQ(ctx.on_done([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(Context, RemoveWaitsForARunningCallback) {
  // After remove() returns, the callback's captures may be destroyed: remove must wait for a
  // callback that another thread is running at that moment.
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = with_cancel(Context::background());
    auto flag = std::make_unique<std::atomic<int>>(0);
    auto* p = flag.get();
    auto id = ctx.on_done([p] {
      std::this_thread::sleep_for(100us);
      p->store(1);
    });
    std::thread t([c = cancel] { c(); });
    // Either this erases the callback before it starts, waits while it runs, or finds it already
    // finished. In all three cases p is not used afterwards, so flag can be freed below.
    ctx.remove(id);
    int seen = flag->load();
    flag.reset();
    t.join();
    (void)seen;
  }
}

TEST(Context, ValuesSurviveDetachAndCancel) {
  int called = 0;
  auto base_ctx = with_max_synth_attempts(Context::background(), 2);
  base_ctx = with_voice_fallback(base_ctx, [&](const VoiceFallback& f) {
    ++called;
    EXPECT_EQ(f.Used, "longanhuan");
  });
  auto [ctx, cancel] = with_cancel(base_ctx);
  // Keeps the parent link for value look-ups but carries no cancel state, so the cancel below
  // cannot reach it.
  auto detached = without_cancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.done());
  EXPECT_FALSE(detached.done());
  EXPECT_FALSE(detached.deadline());
  EXPECT_EQ(max_synth_attempts(detached), 2);
  auto hook = voice_fallback_hook(detached);
  ASSERT_TRUE(hook);
  hook(VoiceFallback{"x", "longanhuan", "r"});
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(max_synth_attempts(Context::background()));
  EXPECT_FALSE(voice_fallback_hook(Context::background()));
  // The inner value shadows the outer one.
  EXPECT_EQ(max_synth_attempts(with_max_synth_attempts(detached, 5)), 5);
}

TEST(Context, ManyThreadsCancellingAndWaiting) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = with_cancel(Context::background());
    std::vector<std::thread> ts;
    std::atomic<int> ended{0};
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&, r = root] {
        auto [c, cc] = with_cancel(r);
        // A thread may derive its child before or after the root is cancelled; a cancellation lost
        // in between would leave it blocked here and hang the join.
        c.wait();
        if (is(c.err(), ErrCanceled)) ++ended;
        cc();
      });
    }
    cancel();
    for (auto& t : ts) t.join();
    EXPECT_EQ(ended, 8);
  }
}

}  // namespace
}  // namespace base

#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "base/chan.h"
#include "testlib/log_capture.h"

namespace base {
namespace task_group_test {

using namespace std::chrono_literals;

// close() cancels the tasks' shared context, returns only once every one of them has ended, and
// the group refuses work after it.
TEST(TaskGroup, CloseCancelsAndJoinsEveryTask) {
  TaskGroup g("test");
  std::atomic<int> ended{0};
  Chan<int> started(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.go("waiter", [&, i](const Context& ctx) {
      (void)started.try_send(i);
      ctx.wait();
      ended.fetch_add(1);
    }));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(started.recv(10s).ok());
  EXPECT_EQ(g.running(), 3);
  g.close();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(g.running(), 0);
  EXPECT_TRUE(g.context().done());
  EXPECT_FALSE(g.go("late", [&](const Context&) { ended.fetch_add(1); }));
  g.close();  // again: nothing to do
  EXPECT_EQ(ended.load(), 3);
}

// wait() waits for the tasks without cancelling them, and the group stays open.
TEST(TaskGroup, WaitEndsWithTheTasksAndCancelsNothing) {
  TaskGroup g("test");
  Chan<int> release(1);
  std::atomic<bool> done{false};
  ASSERT_TRUE(g.go("worker", [&](const Context& ctx) {
    auto got = release.recv(ctx);
    done.store(got.ok());
  }));
  ASSERT_TRUE(release.try_send(1));
  g.wait();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(g.context().done());
  EXPECT_TRUE(g.go("again", [](const Context&) {}));
}

// What a task throws stays in its thread: the log names the group and the task, and the other
// tasks and the group go on.
TEST(TaskGroup, AThrowingTaskIsLoggedAndContained) {
  testlib::LogCapture log;
  TaskGroup g("rooms");
  std::atomic<bool> other{false};
  ASSERT_TRUE(g.go("生成话术", [](const Context&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(g.go("other", [&](const Context&) { other.store(true); }));
  g.wait();
  EXPECT_TRUE(other.load());
  EXPECT_NE(log.find("[rooms] task 生成话术 ended by an uncaught exception: boom"), "");
  EXPECT_TRUE(g.go("after", [](const Context&) {}));
}

// A task may close its own group: the others are cancelled and joined, it is not waited for by
// itself, and the group's end joins it.
TEST(TaskGroup, ATaskMayCloseItsOwnGroup) {
  std::atomic<bool> other_ended{false};
  Chan<int> closed(1);
  {
    TaskGroup g("test");
    ASSERT_TRUE(g.go("other", [&](const Context& ctx) {
      ctx.wait();
      other_ended.store(true);
    }));
    ASSERT_TRUE(g.go("closer", [&](const Context&) {
      g.close();
      (void)closed.try_send(1);
    }));
    ASSERT_TRUE(closed.recv(10s).ok());
    EXPECT_TRUE(other_ended.load());
  }
}

// A parent's end reaches the tasks through the group's context.
TEST(TaskGroup, TheParentsEndReachesTheTasks) {
  auto [parent, cancel] = with_cancel(Context::background());
  TaskGroup g("test", parent);
  std::atomic<bool> ended{false};
  ASSERT_TRUE(g.go("waiter", [&](const Context& ctx) {
    ctx.wait();
    ended.store(true);
  }));
  cancel();
  g.wait();
  EXPECT_TRUE(ended.load());
}

}  // namespace task_group_test
}  // namespace base

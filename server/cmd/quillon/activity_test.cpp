/*
 * Drives the live-activity task with recording callbacks and a 2 ms poll, then compares the calls
 * as one growing list. The test thread flips an atomic flag and waits for the matching call before
 * flipping it again, because the task would miss a change that came and went between two polls. A
 * separate test covers the platform's own begin and end.
 */
#include "activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quillon {
namespace {

using namespace std::chrono_literals;

// What the platform was asked, in order; waits for the n-th call.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  void add(std::string what) {
    {
      std::lock_guard l(mu);
      seen.push_back(std::move(what));
    }
    cv.notify_all();
  }
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock l(mu);
    // Returns as soon as n calls are in, or after 20 s with whatever came, so a missing call fails
    // the comparison instead of hanging the test.
    cv.wait_for(l, 20s, [&] { return seen.size() >= n; });
    return seen;
  }
};

TEST(LiveActivity, BegunWhileLiveEndedAfterAndAtTheEnd) {
  Calls calls;
  std::atomic<bool> live{false};
  // Its address identifies the activity: an end given another pointer is recorded as "end?" and
  // breaks the expected list.
  static char token;
  {
    base::TaskGroup tasks("test");
    ASSERT_TRUE(holdActivityWhileLive(tasks, LiveActivity{
                                                 .live = [&] { return live.load(); },
                                                 .interval = 2ms,
                                                 .begin =
                                                     [&](std::string_view reason) {
                                                       calls.add("begin " + std::string(reason));
                                                       return static_cast<void*>(&token);
                                                     },
                                                 .end = [&](void* t) { calls.add(t == &token ? "end" : "end?"); },
                                             }));
    live = true;
    const std::string begin = "begin Tovanne Dari: a live room is on air";
    EXPECT_EQ(calls.wait(1), std::vector<std::string>{begin});
    live = false;
    EXPECT_EQ(calls.wait(2), (std::vector<std::string>{begin, "end"}));
    live = true;
    EXPECT_EQ(calls.wait(3), (std::vector<std::string>{begin, "end", begin}));
    tasks.close();  // the server ends while live
    // Closing the group while live must still produce the fourth call, the end that pairs with the
    // second begin.
    EXPECT_EQ(calls.wait(4), (std::vector<std::string>{begin, "end", begin, "end"}));
  }
  EXPECT_EQ(calls.wait(4).size(), 4u);  // once each: begun while live, never twice in a row
}

TEST(LiveActivity, TheStandInGivesAToken) {
  void* t = beginSystemActivity("test");
  EXPECT_NE(t, nullptr);
  endSystemActivity(t);
}

}  // namespace
}  // namespace quillon

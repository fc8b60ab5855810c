/*
 * Checks the text of stack traces taken in a catch handler, on several threads at once and under a
 * frame limit. Helpers kept out of line put known function names on the stack, and the tests
 * search the text for those names and for frame numbers.
 */
#include "base/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

std::atomic<int> sideEffect{0};

// Frames with names of their own; the count after each call keeps it out of tail position.
[[gnu::noinline]] std::string inner_frame() {
  std::string st = stack_trace();
  sideEffect.fetch_add(1);
  return st;
}

[[gnu::noinline]] std::string caught_in_outer_frame() {
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    std::string st = inner_frame();
    sideEffect.fetch_add(1);
    return st;
  }
}

TEST(StackTrace, NamesTheCallersInnermostFirst) {
  const std::string st = caught_in_outer_frame();
  const auto inner = st.find("inner_frame");
  const auto outer = st.find("caught_in_outer_frame");
  ASSERT_NE(inner, std::string::npos) << st;
  ASSERT_NE(outer, std::string::npos) << st;
  EXPECT_LT(inner, outer) << st;
  EXPECT_TRUE(st.starts_with(" 0# ")) << st;
  EXPECT_EQ(st.find("base::stack_trace"), std::string::npos) << "its own frame is left out:\n" << st;
}

TEST(StackTrace, FromManyThreadsAtOnce) {
  std::vector<std::string> got(6);
  std::vector<std::thread> ts;
  // The vector already has its full size and every thread writes only its own element, so no lock
  // is needed; the joins come before the reads.
  for (auto& g : got) ts.emplace_back([&g] { g = caught_in_outer_frame(); });
  for (auto& t : ts) t.join();
  for (const auto& st : got) EXPECT_NE(st.find("caught_in_outer_frame"), std::string::npos) << st;
}

TEST(StackTrace, KeepsToTheLimit) {
  // Frames are numbered from 0, so a limit of 2 leaves 0# and 1#.
  const std::string st = stack_trace(2);
  EXPECT_NE(st.find(" 1# "), std::string::npos) << st;
  EXPECT_EQ(st.find(" 2# "), std::string::npos) << st;
}

}  // namespace
}  // namespace base

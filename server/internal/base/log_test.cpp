/*
 * Checks the time prefix, the single closing newline and the padding of the fraction, capturing
 * lines through the sink.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <vector>

#include "re2/re2.h"

namespace base {
namespace {

TEST(Log, LinesStartWithTimeOfDayInMicroseconds) {
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  logf("[audio] device {} lost", 3);
  log_line("already ends\n");
  // The sink refers to the local vector, so it must be removed before the test returns.
  set_log_sink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d\d:\d\d:\d\d\.\d{6} \[audio\] device 3 lost\n)")) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(\d\d:\d\d:\d\d\.\d{6} already ends\n)")) << lines[1];
}

TEST(Log, TimeKeepsLeadingZeros) {
  using namespace std::chrono;
  std::string t = log_time(system_clock::time_point(microseconds(5)));
  // The hour depends on the local time zone.
  EXPECT_TRUE(RE2::FullMatch(t, R"(\d\d:\d\d:\d\d\.000005)")) << t;
}

}  // namespace
}  // namespace base

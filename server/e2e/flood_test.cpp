// Connections that never show the token, opened by any local process while a room is live:
// hundreds that send nothing and a hundred that send their header a byte at a time. The page's
// requests go on being answered, the room goes on speaking, its health stays ok; with the
// program's own limit on open files, and with a lowered one (256, what a macOS application gets
// by default) under which the flood would otherwise take every descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace flood_test {

using namespace std::chrono_literals;
using e2e::EventLog;
using e2e::eventually;
using e2e::Json;

constexpr int kIdle = 300;
constexpr int kSlow = 100;

bool is(const Json& e, const char* type) { return e.is_object() && e["type"] == type; }

int64_t sentences_of(const Json& current) {
  if (!current.is_object() || !current.contains("sentences") || !current["sentences"].is_number_integer()) return 0;
  return current["sentences"].get<int64_t>();
}

void flood_while_live(int open_files) {
  e2e::Fakes fakes;
  e2e::Home home;
  home.write_config(e2e::fake_config(fakes));
  e2e::LaunchOptions options;
  options.open_files = open_files;
  e2e::Server s(home, fakes, options);
  ASSERT_TRUE(s.ok()) << s.startup_error();
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EventLog events(std::move(ws).value());
  const e2e::ShopSetup shop = e2e::make_shop(s, events);
  ASSERT_FALSE(testing::Test::HasFailure());

  const std::size_t mark = events.size();
  auto start = s.call("POST", shop.room_path() + "/start", Json::object());
  ASSERT_EQ(start.status, 200) << start.body;
  auto running = events.wait_state(mark, "running");
  ASSERT_TRUE(running) << events.dump(mark);
  ASSERT_TRUE(events.wait_type(*running, "speaking.sentence")) << events.dump(mark);
  const int threads_before = e2e::thread_count(s.pid());

  e2e::ConnFlood flood(s.port(), kIdle, kSlow);
  ASSERT_TRUE(flood.ok()) << flood.error();
  const std::size_t flooded = events.size();
  const int64_t sentences = sentences_of(s.call("GET", "/api/live/current").json);
  const int threads_flooded = e2e::thread_count(s.pid());
  const int files_flooded = e2e::open_file_count(s.pid());

  // The page's requests, one connection each as the harness makes them, for about three seconds.
  std::vector<double> ms;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    for (const char* path : {"/api/live/current", "/api/products", "/api/health"}) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = s.call("GET", path);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      ASSERT_EQ(r.status, 200) << path << ": " << r.body << "\n" << s.err();
    }
  }
  auto current = s.call("GET", "/api/live/current");
  ASSERT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(current.json["state"], "running");
  EXPECT_EQ(current.json["health"]["level"], "ok") << current.body;
  EXPECT_TRUE(eventually([&] { return sentences_of(s.call("GET", "/api/live/current").json) >= sentences + 3; }))
      << events.dump(flooded);
  for (const auto& e : events.since(flooded)) EXPECT_FALSE(is(e, "health") || is(e, "error")) << e.dump();
  EXPECT_EQ(events.failure(), "");
  // Waiting for a header costs the program no thread.
  EXPECT_LT(threads_flooded - threads_before, (kIdle + kSlow) / 10)
      << threads_before << " threads before the flood, " << threads_flooded << " with it";
  const int closed = flood.closed();
  if (open_files > 0) {
    // A quarter of the descriptors at most for connections without the token: the rest closed.
    EXPECT_GE(closed, kIdle + kSlow - open_files / 4);
  }
  EXPECT_EQ(s.err().find("Too many open files"), std::string::npos) << s.err();

  const std::size_t stop_mark = events.size();
  auto stop = s.call("POST", shop.room_path() + "/stop");
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_TRUE(events.wait_state(stop_mark, "idle")) << events.dump(stop_mark);
  EXPECT_EQ(s.sanitizer_reports(), "");

  std::sort(ms.begin(), ms.end());
  std::printf("[ info ] open files %s: %d idle + %d slow-header connections, %d closed by the program; "
              "threads %d before, %d during; %d open files during; %zu page requests, latency median %.1f ms, "
              "p95 %.1f ms, max %.1f ms\n",
              open_files > 0 ? std::to_string(open_files).c_str() : "as raised", kIdle, kSlow, closed, threads_before,
              threads_flooded, files_flooded, ms.size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
}

TEST(Flood, ConnectionsWithoutTheTokenWhileLive) { flood_while_live(0); }

TEST(Flood, ConnectionsWithoutTheTokenWhileLiveWithFewDescriptors) { flood_while_live(256); }

}  // namespace flood_test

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

int64_t sentencesOf(const Json& current) {
  if (!current.is_object() || !current.contains("sentences") || !current["sentences"].is_number_integer()) return 0;
  return current["sentences"].get<int64_t>();
}

void floodWhileLive(int openFiles) {
  e2e::Fakes fakes;
  e2e::Home home;
  home.writeConfig(e2e::fakeConfig(fakes));
  e2e::LaunchOptions options;
  options.openFiles = openFiles;
  e2e::Server s(home, fakes, options);
  ASSERT_TRUE(s.ok()) << s.startupError();
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  EventLog events(std::move(ws).value());
  const e2e::ShopSetup shop = e2e::makeShop(s, events);
  ASSERT_FALSE(testing::Test::HasFailure());

  const std::size_t mark = events.size();
  auto start = s.call("POST", shop.roomPath() + "/start", Json::object());
  ASSERT_EQ(start.status, 200) << start.body;
  auto running = events.waitState(mark, "running");
  ASSERT_TRUE(running) << events.dump(mark);
  ASSERT_TRUE(events.waitType(*running, "speaking.sentence")) << events.dump(mark);
  const int threadsBefore = e2e::threadCount(s.pid());

  e2e::ConnFlood flood(s.port(), kIdle, kSlow);
  ASSERT_TRUE(flood.ok()) << flood.error();
  const std::size_t flooded = events.size();
  const int64_t sentences = sentencesOf(s.call("GET", "/api/live/current").json);
  const int threadsFlooded = e2e::threadCount(s.pid());
  const int filesFlooded = e2e::openFileCount(s.pid());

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
  EXPECT_TRUE(eventually([&] { return sentencesOf(s.call("GET", "/api/live/current").json) >= sentences + 3; }))
      << events.dump(flooded);
  for (const auto& e : events.since(flooded)) EXPECT_FALSE(is(e, "health") || is(e, "error")) << e.dump();
  EXPECT_EQ(events.failure(), "");
  // Waiting for a header costs the program no thread.
  EXPECT_LT(threadsFlooded - threadsBefore, (kIdle + kSlow) / 10)
      << threadsBefore << " threads before the flood, " << threadsFlooded << " with it";
  const int closed = flood.closed();
  if (openFiles > 0) {
    // A quarter of the descriptors at most for connections without the token: the rest closed.
    EXPECT_GE(closed, kIdle + kSlow - openFiles / 4);
  }
  EXPECT_EQ(s.err().find("Too many open files"), std::string::npos) << s.err();

  const std::size_t stopMark = events.size();
  auto stop = s.call("POST", shop.roomPath() + "/stop");
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_TRUE(events.waitState(stopMark, "idle")) << events.dump(stopMark);
  EXPECT_EQ(s.sanitizerReports(), "");

  std::sort(ms.begin(), ms.end());
  std::printf("[ info ] open files %s: %d idle + %d slow-header connections, %d closed by the program; "
              "threads %d before, %d during; %d open files during; %zu page requests, latency median %.1f ms, "
              "p95 %.1f ms, max %.1f ms\n",
              openFiles > 0 ? std::to_string(openFiles).c_str() : "as raised", kIdle, kSlow, closed, threadsBefore,
              threadsFlooded, filesFlooded, ms.size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
}

TEST(Flood, ConnectionsWithoutTheTokenWhileLive) { floodWhileLive(0); }

TEST(Flood, ConnectionsWithoutTheTokenWhileLiveWithFewDescriptors) { floodWhileLive(256); }

}  // namespace flood_test

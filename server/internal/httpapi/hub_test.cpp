#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "httpapi/server.h"
#include "liveloop/loop.h"
#include "testlib/raw_http.h"
#include "testlib/test_server.h"
#include "testlib/ws_client.h"

namespace httpapi {
namespace hub_test {

const char* const kToken = "hub-token";

liveloop::Event event(int i, std::size_t pad = 0) {
  liveloop::Event ev;
  ev.Type = liveloop::EventType::Log;
  ev.Payload = base::json::Value{{"i", i}, {"pad", std::string(pad, 'p')}, {"html", "<&>"}};
  return ev;
}

std::string messageOf(int i, std::size_t pad = 0) { return base::json::marshal(event(i, pad)) + "\n"; }

// Waits for pred (a bound against hangs only).
template <class F>
bool eventually(F pred) {
  auto deadline = std::chrono::steady_clock::now() + testlib::kIoBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Hub : ::testing::Test {
  // The live loop's own channel is the hub's source; tests publish on it as the loop does.
  std::shared_ptr<liveloop::Loop> loop = liveloop::New(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::shared_ptr<liveloop::EventChan> events = loop->Events();
  std::unique_ptr<Server> s = New(kToken, nullptr, nullptr, loop, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::unique_ptr<testlib::TestServer> srv;  // last: stops serving before the Server goes

  // Serves the Server's handler; the hub's settings are fixed from here on.
  std::uint16_t start() {
    srv = std::make_unique<testlib::TestServer>(s->Handler());
    return srv->port();
  }
  std::string target() const { return std::string("/ws?token=") + kToken; }
  // Publishes like the live loop, waiting for room when the channel is full.
  void publish(liveloop::Event ev) {
    ASSERT_TRUE(eventually([&] { return events->try_send(ev); }));
  }
  testlib::WsClient join(int rcvbuf = 0) {
    std::size_t before = s->hub->size();
    auto c = testlib::WsClient::connect(srv->port(), target(), rcvbuf);
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c.ok()) return {};
    EXPECT_TRUE(eventually([&] { return s->hub->size() == before + 1; }));
    return std::move(c).value();
  }
};

TEST_F(Hub, TokenIsCheckedBeforeTheUpgrade) {
  auto port = start();
  struct Case {
    const char* what;
    std::string target;
    int status;
  } cases[] = {
      {"no token", "/ws", 401},
      {"wrong token", "/ws?token=nope", 401},
      {"token in another parameter", std::string("/ws?tok=") + kToken, 401},
      {"empty token", "/ws?token=", 401},
  };
  for (const auto& c : cases) {
    auto r = testlib::httpExchange(port, testlib::wsHandshakeRequest(c.target));
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, "{\"error\":\"unauthorized\"}\n") << c.what;
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*") << c.what;
    EXPECT_FALSE(r->hasHeader("Sec-WebSocket-Accept")) << c.what;
  }
  // The right token on a plain GET is no handshake: the upgrader's own 400.
  auto plain = testlib::httpExchange(port, "GET " + target() + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(s->hub->size(), 0u);
}

TEST_F(Hub, EveryClientGetsEveryEventInOrder) {
  start();
  auto a = join();
  auto b = join();
  ASSERT_FALSE(a.sendText("text from a client means nothing"));
  const int n = 200;  // fewer than a client's send queue holds: nobody may be dropped
  std::jthread pub([&] {
    for (int i = 0; i < n; ++i) publish(event(i));
  });
  for (auto* c : {&a, &b}) {
    for (int i = 0; i < n; ++i) {
      auto m = c->recvText();
      ASSERT_TRUE(m.ok()) << i << ": " << m.error().text();
      ASSERT_EQ(*m, messageOf(i));
    }
  }
  pub.join();
  EXPECT_EQ(s->hub->size(), 2u);
}

// What the live loop publishes (here its state while idle and a log line) reaches the page.
TEST_F(Hub, LoopPublicationsReachClients) {
  start();
  auto c = join();
  loop->Publish(liveloop::EventType::Log, "已到设定的最长直播时长,自动下播");
  EXPECT_EQ(loop->Stop().text(), "<nil>");  // idle: publishes nothing
  loop->Publish(liveloop::EventType::State, base::json::to_value(loop->State()));
  auto first = c.recvText();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, "{\"type\":\"log\",\"payload\":\"已到设定的最长直播时长,自动下播\"}\n");
  auto second = c.recvText();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, "{\"type\":\"state\",\"payload\":\"idle\"}\n");
}

// A client that stopped reading fills its queue and is dropped; the other gets everything.
TEST_F(Hub, StalledClientIsDroppedWithoutHoldingUpOthers) {
  s->hub->up.sendQueue = 32;
  start();
  auto stalled = join(4096);
  auto healthy = join();
  const int n = 200;
  const std::size_t pad = 64 * 1024;
  // The publisher stays at most 8 events ahead of the healthy reader, so only the stalled
  // client's queue can fill.
  std::atomic<int> received{0};
  std::jthread pub([&] {
    for (int i = 0; i < n; ++i) {
      if (!eventually([&] { return received.load() >= i - 8; })) return;
      publish(event(i, pad));
    }
  });
  for (int i = 0; i < n; ++i) {
    auto m = healthy.recvText();
    ASSERT_TRUE(m.ok()) << i << ": " << m.error().text();
    ASSERT_EQ(*m, messageOf(i, pad)) << i;
    ++received;
  }
  pub.join();
  EXPECT_TRUE(eventually([&] { return s->hub->size() == 1; }));
  EXPECT_TRUE(stalled.waitClosed());
}

TEST_F(Hub, ClosedClientIsRemovedAndEventsFlowWithoutClients) {
  start();
  auto gone = join();
  gone.close();
  ASSERT_TRUE(eventually([&] { return s->hub->size() == 0; }));
  const int n = 1000;  // far more than the channel holds: each publish waits until it is drained
  for (int i = 0; i < n; ++i) publish(event(i));
  ASSERT_TRUE(eventually([&] { return events->size() == 0; }));
  // A page that joins afterwards gets what comes next (at most the last of the backlog, which
  // may still be on its way, comes before it).
  auto late = join();
  publish(event(n));
  std::string got;
  for (int k = 0; k < 2 && got != messageOf(n); ++k) {
    auto m = late.recvText();
    ASSERT_TRUE(m.ok()) << m.error().text();
    got = *m;
  }
  EXPECT_EQ(got, messageOf(n));
}

}  // namespace hub_test
}  // namespace httpapi

// For tests of this package: a handler served on 127.0.0.1 with an OS-chosen port, shut down and
// joined on destruction.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "httpapi/net.h"

namespace httpapi {

class TestServer {
 public:
  explicit TestServer(HandlerFunc handler) {
    auto l = listen("127.0.0.1", 0);
    if (!l) {
      ADD_FAILURE() << "listen: " << l.error().text();
      return;
    }
    listener_ = std::move(l).value();
    thread_ = std::thread([this, h = std::move(handler)] { result_ = serve(listener_, h); });
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }

  // Shuts down and waits for serve to return; returns what it returned.
  base::Error stop() {
    listener_.shutdown();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  Listener listener_;
  std::thread thread_;
  base::Error result_;
};

}  // namespace httpapi

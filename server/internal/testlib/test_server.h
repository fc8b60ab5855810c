// For tests that serve a handler of the HTTP layer: served on 127.0.0.1 with an OS-chosen port,
// shut down and joined on destruction.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "httpserver/net.h"

namespace testlib {

// Wraps a handler served on a real connection and keeps what it answered, for requests whose
// client is gone before the answer could reach it. One request at a time.
class AnswerProbe {
 public:
  explicit AnswerProbe(httpserver::HandlerFunc inner) : inner_(std::move(inner)) {}

  httpserver::HandlerFunc handler() {
    return [this](httpserver::ResponseWriter& w, httpserver::Request& r) {
      Tee tee(w);
      inner_(tee, r);
      std::lock_guard lk(mu_);
      status_ = tee.code();
      body_ = tee.body;
      done_.set_value();
    };
  }
  // Waits for the handler to return; false when the bound passed first.
  bool wait(std::chrono::milliseconds bound) { return ended_.wait_for(bound) == std::future_status::ready; }
  int status() {
    std::lock_guard lk(mu_);
    return status_;
  }
  std::string body() {
    std::lock_guard lk(mu_);
    return body_;
  }

 private:
  // Passes everything on and keeps a copy of the status and body.
  struct Tee : httpserver::ResponseWriter {
    explicit Tee(httpserver::ResponseWriter& w) : out(w) {}
    httpserver::Headers& header() override { return out.header(); }
    void writeHeader(int status) override { out.writeHeader(status); }
    base::Error write(std::string_view data) override {
      body.append(data);
      return out.write(data);
    }
    int status() const override { return out.status(); }
    int code() const { return out.status() ? out.status() : 200; }
    httpserver::ResponseWriter& out;
    std::string body;
  };

  httpserver::HandlerFunc inner_;
  std::mutex mu_;
  int status_ = 0;
  std::string body_;
  std::promise<void> done_;
  std::future<void> ended_ = done_.get_future();
};

class TestServer {
 public:
  explicit TestServer(httpserver::HandlerFunc handler, httpserver::ServeOptions options = {}) {
    auto l = httpserver::listen("127.0.0.1", 0);
    if (!l) {
      ADD_FAILURE() << "listen: " << l.error().text();
      return;
    }
    listener_ = std::move(l).value();
    thread_ =
        std::thread([this, h = std::move(handler), options] { result_ = httpserver::serve(listener_, h, options); });
  }
  // A server that stopped for any other reason than the shutdown fails the test.
  ~TestServer() {
    if (base::Error err = stop(); err && !base::is(err, httpserver::ErrServerClosed))
      ADD_FAILURE() << "serve: " << err.text();
  }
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
  httpserver::Listener listener_;
  std::thread thread_;
  base::Error result_;
};

}  // namespace testlib

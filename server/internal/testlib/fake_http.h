// A scripted HTTP/1.1 server on 127.0.0.1 for tests of code that calls outside services.
//
// Replies are set per method and path; everything else gets a 404. Every request is recorded
// (method, path, query, headers, body; Content-Length and chunked bodies are both read). One
// thread accepts connections and one thread serves each connection; the destructor stops them
// all, cutting short any delayed reply, and returns with no thread left behind.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testlib {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: the path, then "?" and the query when there is one
  std::string path;
  std::string query;  // without the "?"
  HeaderList headers;  // in the order sent
  std::string body;    // decoded when it came chunked
  bool chunked = false;

  // The first value of a header (any letter case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// Every member has a default, so designated initializers can name just the ones they need:
// Reply{.status = 503, .body = "busy"}.
struct Reply {
  int status = 200;
  // Sent as given. Content-Length is added unless present; with "Transfer-Encoding: chunked"
  // the body is sent in chunks instead.
  HeaderList headers{};
  std::string body{};
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Send the full Content-Length but only this many body bytes, then close the connection.
  std::optional<std::size_t> cutAfter{};
  // Close the connection after this reply.
  bool close = false;
};

// Builds the reply from the request; runs on the connection's thread. An exception becomes a
// 500 reply whose body is the exception's text.
using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  struct Options {
    bool keepAlive = true;  // false: every reply closes its connection
  };

  // Listens on 127.0.0.1 at a port the system picks; throws std::runtime_error on failure.
  FakeHttpServer();
  explicit FakeHttpServer(Options options);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing "/".
  std::string baseURL() const;

  // Scripts the reply to method + path (the path without query). Method "*" matches any
  // method; an exact method wins. A later call for the same pair replaces the earlier one.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least n requests have been recorded; false when timeout passed first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Requests read and not yet answered, right now and at most at once so far. A request counts as
  // answered once its reply is made, before it is sent: a client holding its reply finds it done.
  int active() const { return active_.load(); }
  int peakActive() const { return peak_.load(); }
  // Connections accepted so far.
  std::size_t connections() const { return connections_.load(); }

  // Stops accepting, closes every connection and joins every thread. Idempotent.
  void stop();

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void acceptLoop();
  void serve(int fd);
  bool sleepUnlessStopped(std::chrono::milliseconds d);
  Handler route(const std::string& method, const std::string& path) const;
  void reapFinished();

  Options options_;
  int listenFD_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // request recorded; stop
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  std::set<int> openFds_;
  std::list<std::unique_ptr<Conn>> conns_;

  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};
  std::atomic<std::size_t> connections_{0};
};

}  // namespace testlib

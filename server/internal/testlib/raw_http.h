// Raw HTTP for tests: exact request bytes to 127.0.0.1, replies parsed as they came.
//
// Every read waits at most a given time (a bound against hangs, never an assertion on speed).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace testlib {

inline constexpr std::chrono::milliseconds kIoBound{10000};

struct HttpReply {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  bool chunked = false;  // the body came chunked

  // The first value of a header (any letter case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // How many times the header occurs.
  int count(std::string_view name) const;
};

// A TCP connection to 127.0.0.1 with buffered reads.
class RawConn {
 public:
  // rcvbuf > 0 sets SO_RCVBUF before connecting (a small window for clients that stop reading).
  static base::Result<RawConn> dial(std::uint16_t port, int rcvbuf = 0);

  RawConn() = default;
  RawConn(RawConn&& o) noexcept;
  RawConn& operator=(RawConn&& o) noexcept;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn();

  // Writes all of bytes; fails when the peer is gone.
  base::Error send(std::string_view bytes);
  // Reads one reply. A reply to HEAD (head = true) has no body whatever its header says. A 1xx
  // reply (such as 100 Continue) is returned on its own.
  base::Result<HttpReply> readReply(bool head = false, std::chrono::milliseconds bound = kIoBound);
  // Reads and drops bytes until the peer closes: true; false when bound passed first.
  bool waitClosed(std::chrono::milliseconds bound = kIoBound);
  // Everything that arrives until the peer closes (or resets) the connection; fails when bound
  // passed first.
  base::Result<std::string> readToClose(std::chrono::milliseconds bound = kIoBound);
  // Whether bytes or the peer's close are ready within wait (used to check nothing arrived).
  bool readable(std::chrono::milliseconds wait);

  // Buffered reads, for protocols on top.
  base::Result<std::string> readUntil(std::string_view delim, std::chrono::milliseconds bound);
  base::Result<std::string> readExact(std::size_t n, std::chrono::milliseconds bound);

  void shutdownWrite();
  void close();
  // Closes with a reset (RST) instead of an orderly end.
  void reset();
  int fd() const { return fd_; }

 private:
  // Reads more into buf_; error on close, failure or when the deadline passed.
  base::Error fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buf_;
};

// Sends request on a new connection and reads one reply.
base::Result<HttpReply> httpExchange(std::uint16_t port, std::string_view request, bool head = false);

}  // namespace testlib

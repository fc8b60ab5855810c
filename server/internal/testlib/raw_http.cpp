/*
 * Speaks HTTP/1.1 over a plain loopback socket, with little between the test and the bytes on the
 * wire. Incoming data passes through fill, which appends to buf_; the read methods take what they
 * need from the front and leave the rest for the next call, so several replies can be read in turn
 * from one connection. Each read turns its bound into one deadline shared by all its steps.
 * Callers tell the ways fill can fail apart by the error's text, so "timeout" and "connection
 * closed" must match wherever they are compared.
 */
#include "testlib/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace testlib {

namespace {

using Clock = std::chrono::steady_clock;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

bool HttpReply::hasHeader(std::string_view name) const { return count(name) > 0; }

int HttpReply::count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += iequal(k, name) ? 1 : 0;
  return n;
}

base::Result<RawConn> RawConn::dial(std::uint16_t port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::errorf("socket: {}", std::strerror(errno));
  // Set before connect because the receive window is first announced, and its scaling agreed,
  // during the handshake.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, as close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::errorf("connect 127.0.0.1:{}: {}", port, std::strerror(e));
  }
  RawConn c;
  c.fd_ = fd;
  return c;
}

// The source gives up its descriptor, so that only one object closes it.
RawConn::RawConn(RawConn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

RawConn& RawConn::operator=(RawConn&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
  }
  return *this;
}

RawConn::~RawConn() { close(); }

void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConn::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send RST.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void RawConn::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

base::Error RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test program. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::errorf("send: {}", std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Error RawConn::fill(Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Error::make("timeout");
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::errorf("poll: {}", std::strerror(errno));
    // Goes round again so that the deadline check above gives the "timeout" error.
    if (r == 0) continue;
    char tmp[64 * 1024];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::errorf("recv: {}", std::strerror(errno));
    if (n == 0) return base::Error::make("connection closed");
    buf_.append(tmp, static_cast<std::size_t>(n));
    return {};
  }
}

base::Result<std::string> RawConn::readUntil(std::string_view delim, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    // The buffer is searched before any read, so data already here is returned even when the bound
    // is zero or used up. The delimiter is part of the result: "5\r\nhello" read until "\r\n"
    // gives "5\r\n" and leaves "hello".
    if (auto at = buf_.find(delim); at != std::string::npos) {
      std::string out = buf_.substr(0, at + delim.size());
      buf_.erase(0, at + delim.size());
      return out;
    }
    if (auto err = fill(deadline)) return err;
  }
}

base::Result<std::string> RawConn::readExact(std::size_t n, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  while (buf_.size() < n) {
    if (auto err = fill(deadline)) return err;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

bool RawConn::waitClosed(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  buf_.clear();
  for (;;) {
    auto err = fill(deadline);
    if (!err) {
      buf_.clear();
      continue;
    }
    // An error other than the timeout counts as closed, so a reset by the peer gives true as well.
    return err.text() != "timeout";
  }
}

base::Result<std::string> RawConn::readToClose(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    auto err = fill(deadline);
    if (!err) continue;
    // On a timeout the bytes received so far stay in buf_ for a later read.
    if (err.text() == "timeout") return err;
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }
}

bool RawConn::readable(std::chrono::milliseconds wait) {
  if (!buf_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

base::Result<HttpReply> RawConn::readReply(bool head, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  auto headText = readUntil("\r\n\r\n", left());
  if (!headText) return headText.error();
  std::string_view h = *headText;
  // Drops the blank line's "\r\n\r\n", so the last header line has no line end and the find below
  // returns npos for it.
  h.remove_suffix(4);
  HttpReply r;
  auto eol = h.find("\r\n");
  std::string_view statusLine = h.substr(0, eol);
  h = eol == std::string_view::npos ? std::string_view() : h.substr(eol + 2);
  auto sp1 = statusLine.find(' ');
  if (sp1 == std::string_view::npos) return base::errorf("bad status line {:?}", std::string(statusLine));
  r.version = std::string(statusLine.substr(0, sp1));
  auto rest = statusLine.substr(sp1 + 1);
  auto sp2 = rest.find(' ');
  try {
    // Without a reason phrase, as in "HTTP/1.1 200", sp2 is npos and substr takes the whole rest.
    r.status = std::stoi(std::string(rest.substr(0, sp2)));
  } catch (...) {
    return base::errorf("bad status line {:?}", std::string(statusLine));
  }
  if (sp2 != std::string_view::npos) r.reason = std::string(rest.substr(sp2 + 1));
  while (!h.empty()) {
    auto e = h.find("\r\n");
    std::string_view line = h.substr(0, e);
    h = e == std::string_view::npos ? std::string_view() : h.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return base::errorf("bad header line {:?}", std::string(line));
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // These replies carry no body. A 304 or a reply to HEAD may still state a Content-Length, and
  // waiting for those bytes would run into the bound.
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (iequal(r.header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      auto sizeLine = readUntil("\r\n", left());
      if (!sizeLine) return sizeLine.error();
      std::size_t size = 0;
      try {
        // The size is hexadecimal, and stoul stops at the first character that is no hex digit, so
        // "1a;x=1\r\n" gives 26.
        size = std::stoul(*sizeLine, nullptr, 16);
      } catch (...) {
        return base::errorf("bad chunk size {:?}", *sizeLine);
      }
      if (size == 0) {
        // Trailers end with an empty line.
        for (;;) {
          auto t = readUntil("\r\n", left());
          if (!t) return t.error();
          if (*t == "\r\n") return r;
        }
      }
      // The two extra bytes are the CRLF after the data: for "5\r\nhello\r\n" 7 bytes are taken
      // and 5 are kept.
      auto data = readExact(size + 2, left());
      if (!data) return data.error();
      r.body.append(*data, 0, size);
    }
  }
  if (r.hasHeader("Content-Length")) {
    std::size_t n = 0;
    try {
      n = std::stoul(r.header("Content-Length"));
    } catch (...) {
      return base::errorf("bad Content-Length {:?}", r.header("Content-Length"));
    }
    auto data = readExact(n, left());
    if (!data) return data.error();
    r.body = std::move(data).value();
    return r;
  }
  // The body ends with the connection.
  for (;;) {
    auto err = fill(deadline);
    // Only an orderly close ends the body; a reset or a timeout is returned as an error.
    if (err && err.text() == "connection closed") break;
    if (err) return err;
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// The connection closes on return, so bytes after the first reply are dropped.
base::Result<HttpReply> httpExchange(std::uint16_t port, std::string_view request, bool head) {
  auto c = RawConn::dial(port);
  if (!c) return c.error();
  if (auto err = c->send(request)) return err;
  return c->readReply(head);
}

}  // namespace testlib

// The socket side of the HTTP layer: accepting, HTTP/1.1 connections, WebSocket sessions.
//
// Threads: serve's caller runs the I/O context, which accepts connections and does all WebSocket
// I/O (so each WebSocket has exactly one reader and one writer, on one thread). Each accepted
// HTTP connection gets a thread of its own with blocking reads and writes, so handlers may block.
// A connection taken over for a WebSocket leaves its thread and is driven by the I/O context.
//
// This is the only file that includes the HTTP library; keep it that way (it is slow to compile).
// Two false alarms from inside the library: the HTTP parser's optional body limit looks
// uninitialized to GCC's flow analysis under the sanitizers, and Asio's fenced blocks use
// std::atomic_thread_fence, which GCC warns about under ThreadSanitizer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <utility>  // before Asio: Boost 1.74's Asio needs std::exchange without including it

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "httpapi/net.h"

namespace httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
// After an answer with "Connection: close", what the peer still sends is read and dropped up to
// these bounds, so that closing does not reset the connection before the peer read the answer.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}


std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

bool is_parse_error(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A header value without line breaks, so a handler cannot split the answer.
std::string sanitize_value(const std::string& v) {
  std::string out = v;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

class WsSession;

}  // namespace

namespace detail {

// Everything served from one listening socket.
struct Core {
  asio::io_context ioc{1};  // declared first: destroyed after the sockets that use it
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::uint16_t port = 0;

  std::mutex mu;
  bool closing = false;  // shutdown was asked (or serving failed)
  bool serving = false;  // serve has started
  bool running = false;  // the I/O context takes posted work
  base::Error failure;   // why serving stopped, when not by shutdown
  HandlerFunc handler;

  struct ConnEntry {
    std::thread thread;
    int fd = -1;  // -1 once the connection closed its socket or handed it over
    bool done = false;
  };
  std::map<std::uint64_t, ConnEntry> conns;
  std::uint64_t next_id = 0;
  std::map<const void*, std::weak_ptr<WsSession>> sessions;

  // Queues fn on the I/O thread; false once serving has ended.
  bool post(std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (!running) return false;
    asio::post(ioc, std::move(fn));
    return true;
  }

  void release_fd(std::uint64_t id) {
    std::lock_guard lk(mu);
    if (auto it = conns.find(id); it != conns.end()) it->second.fd = -1;
  }

  void conn_done(std::uint64_t id) {
    std::lock_guard lk(mu);
    if (auto it = conns.find(id); it != conns.end()) {
      it->second.fd = -1;
      it->second.done = true;
    }
  }

  // Joins the threads of connections that have ended.
  void reap() {
    std::vector<std::thread> finished;
    {
      std::lock_guard lk(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->second.done) {
          finished.push_back(std::move(it->second.thread));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : finished) {
      if (t.joinable()) t.join();
    }
  }

  void begin_shutdown(base::Error why);
  void accept_next(const std::shared_ptr<Core>& self);
  void close_sessions();
};

}  // namespace detail

namespace {

using detail::Core;

// A WebSocket connection; all its I/O runs on the I/O thread.
class WsSession : public WsConn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Core> core, websocket::stream<tcp::socket> ws, std::size_t cap)
      : core_(std::move(core)), ws_(std::move(ws)), cap_(cap) {}

  bool send_text(std::string message) override {
    bool overflow = false;
    bool post_write = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (queue_.size() >= cap_) {
        overflow = true;  // the peer stopped reading
        closed_ = true;
        queue_.clear();
      } else {
        queue_.push_back(std::move(message));
        post_write = !writing_;
        writing_ = true;
      }
    }
    auto self = shared_from_this();
    if (overflow) {
      core_->post([self] { self->fail(); });
      return false;
    }
    if (post_write && !core_->post([self] { self->write_next(); })) {
      std::lock_guard lk(mu_);
      closed_ = true;
      queue_.clear();
      return false;
    }
    return true;
  }

  void start(std::function<void()> on_closed) override {
    auto self = shared_from_this();
    auto run = [self, on_closed]() mutable {
      if (self->finished_) {
        if (on_closed) invoke(on_closed);
        return;
      }
      self->on_closed_ = std::move(on_closed);
      self->read_next();
    };
    if (!core_->post(run)) {
      {
        std::lock_guard lk(mu_);
        closed_ = true;
      }
      if (on_closed) invoke(on_closed);
    }
  }

  void close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    auto self = shared_from_this();
    core_->post([self] { self->fail(); });
  }

  bool closed() const override { return is_closed(); }

  // Ends the connection; on the I/O thread.
  void fail() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      queue_.clear();
    }
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    {
      std::lock_guard lk(core_->mu);
      core_->sessions.erase(this);
    }
    auto cb = std::move(on_closed_);
    on_closed_ = nullptr;
    if (cb) invoke(cb);
  }

 private:
  static void invoke(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      base::logf("websocket: close hook failed: {}", base::exception_text(std::current_exception()));
    }
  }

  bool is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void write_next() {
    if (finished_) return;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(current_), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->write_next();
    });
  }

  void read_next() {
    if (finished_) return;
    auto self = shared_from_this();
    ws_.async_read_some(rbuf_, 64 * 1024, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->rbuf_.consume(self->rbuf_.size());  // the peer's messages mean nothing here
      self->read_next();
    });
  }

  std::shared_ptr<Core> core_;  // first: outlives the stream
  websocket::stream<tcp::socket> ws_;
  std::size_t cap_;

  mutable std::mutex mu_;  // guards queue_, writing_, closed_
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;

  // Only on the I/O thread:
  bool finished_ = false;
  std::function<void()> on_closed_;
  std::string current_;
  beast::flat_buffer rbuf_;
};

// Body bytes a streamed answer collects before they go to the socket.
constexpr std::size_t kFlushBytes = 64 * 1024;

bool bodyless_status(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// The Content-Length a handler set: one value of decimal digits that fits 64 bits.
std::optional<std::uint64_t> declared_length(const Headers& h) {
  auto values = h.values("Content-Length");
  if (values.size() != 1) return std::nullopt;
  const std::string& v = values[0];
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

template <class Body>
void fill_header(http::response<Body>& res, int status, unsigned version, const Headers& fields) {
  res.version(version == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(status));
  if (auto reason = status_text(status); !reason.empty()) res.reason(bsv(reason));
  for (const auto& [name, value] : fields.fields()) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) {
      continue;
    }
    res.insert(name, sanitize_value(value));
  }
}

// The answer a handler builds, in one of two ways, chosen at its first write (or when the
// handler returns without writing):
//  - buffered: the body is collected and sent with its length when the handler returns (only
//    counted for HEAD);
//  - streamed, when the handler set a valid Content-Length itself: the header goes out with
//    that length at once, and the body follows as it comes, in pieces of kFlushBytes, so memory
//    stays bounded whatever the size. HEAD sends no body. A body longer than declared is
//    refused (ErrContentLength); one that ends short, or a failed write, aborts the connection,
//    so the client sees a cut answer and never a complete-looking one.
class ConnWriter : public ResponseWriter {
 public:
  // How an answer ended.
  enum class End { kKeep, kClose, kAbort };
  // may_keep tells, from the answer's header fields, whether the connection may serve another
  // request; asked when the header is sent.
  ConnWriter(tcp::socket& sock, bool head, unsigned version, std::function<bool(const Headers&)> may_keep)
      : sock_(sock), head_(head), version_(version), may_keep_(std::move(may_keep)) {}

  Headers& header() override { return header_; }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }

  base::Error write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (mode_ == Mode::kUndecided) decide();
    if (mode_ == Mode::kBuffered) {
      if (head_) {
        head_bytes_ += data.size();
      } else {
        body_.append(data);
      }
      return {};
    }
    return stream(data);
  }

  // Sends what is left after the handler returned.
  End finish() {
    if (status_ == 0) status_ = 200;
    if (mode_ == Mode::kUndecided) decide();
    if (mode_ == Mode::kBuffered) return send_buffered();
    if (!header_sent_) (void)send_header();
    if (!failed_ && !pending_.empty()) (void)flush({});
    bool complete = !failed_ && (!carries_body() || written_ == declared_);
    if (!complete) return End::kAbort;
    return keep_ ? End::kKeep : End::kClose;
  }

 private:
  enum class Mode { kUndecided, kBuffered, kStreamed };

  void decide() {
    if (auto n = declared_length(header_)) {
      mode_ = Mode::kStreamed;
      declared_ = *n;
    } else {
      mode_ = Mode::kBuffered;
    }
  }

  bool carries_body() const { return !head_ && !bodyless_status(status_); }

  base::Error stream(std::string_view data) {
    if (failed_) return failed_;
    if (!header_sent_) {
      if (auto e = send_header()) return e;
    }
    if (!carries_body()) return {};
    if (data.size() > declared_ - written_) return ErrContentLength;
    written_ += data.size();
    if (pending_.size() + data.size() < kFlushBytes) {
      pending_.append(data);
      return {};
    }
    return flush(data);
  }

  // Writes the pending bytes, then data.
  base::Error flush(std::string_view data) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(pending_), asio::buffer(data.data(), data.size())};
    beast::error_code ec;
    asio::write(sock_, bufs, ec);
    pending_.clear();
    if (ec) failed_ = base::errorf("http: writing the answer: {}", ec.message());
    return failed_;
  }

  base::Error send_header() {
    header_sent_ = true;
    keep_ = may_keep_(header_);
    http::response<http::empty_body> res;
    fill_header(res, status_, version_, header_);
    if (!bodyless_status(status_)) res.set(http::field::content_length, std::to_string(declared_));
    res.keep_alive(keep_);
    http::response_serializer<http::empty_body> sr(res);
    beast::error_code ec;
    http::write_header(sock_, sr, ec);
    if (ec) failed_ = base::errorf("http: writing the answer: {}", ec.message());
    return failed_;
  }

  End send_buffered() {
    bool keep = may_keep_(header_);
    http::response<http::string_body> res;
    fill_header(res, status_, version_, header_);
    if (!bodyless_status(status_)) {
      res.set(http::field::content_length, std::to_string(head_ ? head_bytes_ : body_.size()));
      if (!head_) res.body() = std::move(body_);
    }
    res.keep_alive(keep);
    beast::error_code ec;
    http::write(sock_, res, ec);
    if (ec) return End::kAbort;
    return keep ? End::kKeep : End::kClose;
  }

  tcp::socket& sock_;
  bool head_;
  unsigned version_;
  std::function<bool(const Headers&)> may_keep_;

  Headers header_;
  int status_ = 0;
  Mode mode_ = Mode::kUndecided;
  // Buffered:
  std::string body_;
  std::uint64_t head_bytes_ = 0;
  // Streamed:
  std::uint64_t declared_ = 0;
  std::uint64_t written_ = 0;  // body bytes accepted, pending_ included
  std::string pending_;
  bool header_sent_ = false;
  bool keep_ = false;
  base::Error failed_;
};

class Conn;

// The request's view of its connection; valid while the handler runs.
class ConnTransport : public detail::Transport {
 public:
  ConnTransport(Conn* c, bool expect_continue) : conn_(c), expect_continue_(expect_continue) {}
  base::Result<std::size_t> read_some(char* buf, std::size_t n) override;
  base::Result<std::shared_ptr<WsConn>> upgrade_websocket(const Request& r, std::size_t queue) override;
  void detach() { conn_ = nullptr; }

 private:
  Conn* conn_;
  bool expect_continue_;
  bool continue_sent_ = false;
};

// One HTTP connection, served on its own thread.
class Conn {
 public:
  Conn(std::shared_ptr<Core> core, std::uint64_t id, tcp::socket sock)
      : core_(std::move(core)), id_(id), sock_(std::move(sock)) {}
  ~Conn() { finish(); }

  void run() {
    for (;;) {
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      // No body limit. (Boost 1.74 treats body_limit(none) as "limit exceeded" for every sized
      // body, so the largest value stands for none.)
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      http::read_header(sock_, buf_, *parser_, ec);
      if (ec) {
        if (is_parse_error(ec)) reply_bad_request(ec == http::error::header_limit ? 431 : 400);
        return;
      }
      if (!serve_one()) return;
    }
  }

  base::Result<std::size_t> read_body(char* buf, std::size_t n, bool send_continue) {
    auto& p = *parser_;
    if (p.is_done() || n == 0) return std::size_t{0};
    beast::error_code ec;
    if (send_continue) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(sock_, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec) return base::errorf("http: writing 100 Continue: {}", ec.message());
    }
    for (;;) {
      p.get().body().data = buf;
      p.get().body().size = n;
      http::read_some(sock_, buf_, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = n - p.get().body().size;
      p.get().body().data = nullptr;
      if (ec && got == 0) {
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
          return base::Error::make("unexpected EOF");
        }
        return base::errorf("http: reading the request body: {}", ec.message());
      }
      if (got > 0 || p.is_done()) return got;
    }
  }

  base::Result<std::shared_ptr<WsConn>> upgrade(std::size_t queue) {
    {
      std::lock_guard lk(core_->mu);
      if (core_->closing) return ErrServerClosed;
      if (auto it = core_->conns.find(id_); it != core_->conns.end()) it->second.fd = -1;
    }
    hijacked_ = true;
    websocket::stream<tcp::socket> ws(std::move(sock_));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    ws.auto_fragment(false);
    beast::error_code ec;
    ws.accept(parser_->get(), ec);
    if (ec) return base::errorf("websocket: handshake: {}", ec.message());
    auto session = std::make_shared<WsSession>(core_, std::move(ws), queue);
    {
      std::lock_guard lk(core_->mu);
      if (!core_->closing) {
        core_->sessions[session.get()] = session;
        return std::shared_ptr<WsConn>(session);
      }
    }
    return ErrServerClosed;
  }

 private:
  // Serves the request whose header was read; false when the connection is to end.
  bool serve_one() {
    auto& h = parser_->get();
    std::string target(h.target());
    bool target_ok = !target.empty() && (target[0] == '/' || target == "*" || target.find("://") != std::string::npos);
    if (target_ok) {
      std::string_view path(target);
      path = path.substr(0, path.find('?'));
      target_ok = unescape(path, false).ok();
    }
    if (!target_ok) {
      reply_bad_request(400);
      return false;
    }
    Headers headers;
    for (const auto& f : h) headers.add(std::string(f.name_string()), std::string(f.value()));
    bool expect_continue = h.version() >= 11 && iequals(sv(h[http::field::expect]), "100-continue");
    auto transport = std::make_shared<ConnTransport>(this, expect_continue);
    Request req(std::string(h.method_string()), std::move(target), std::move(headers), transport);
    bool head = h.method() == http::verb::head;
    // Asked when the answer's header goes out: a body the handler left unread ends the connection.
    auto may_keep = [this, &h](const Headers& answer) {
      return h.keep_alive() && parser_->is_done() && !has_token(answer.get("Connection"), "close");
    };
    ConnWriter w(sock_, head, h.version(), may_keep);
    bool crashed = false;
    try {
      core_->handler(w, req);
    } catch (...) {
      crashed = true;
      base::logf("http: handler of {} {} failed: {}", req.method(), req.path(), base::exception_text(std::current_exception()));
    }
    transport->detach();
    if (hijacked_) return false;
    ConnWriter::End end;
    if (crashed) {
      if (w.status() != 0) return false;  // a partial answer is never completed
      ConnWriter failed(sock_, head, h.version(), may_keep);
      write_plain_error(failed, 500, status_text(500));
      end = failed.finish();
    } else {
      end = w.finish();
    }
    switch (end) {
      case ConnWriter::End::kKeep:
        return true;
      case ConnWriter::End::kClose:
        linger_close();
        return false;
      case ConnWriter::End::kAbort:
        break;
    }
    return false;  // the socket closes without a proper end, so the peer sees the answer cut
  }

  void reply_bad_request(int status) {
    std::string text = fmt::format("{} {}", status, status_text(status));
    std::string raw = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text, text);
    beast::error_code ec;
    asio::write(sock_, asio::buffer(raw), ec);
    if (!ec) linger_close();
  }

  void linger_close() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    int fd = sock_.native_handle();
    char buf[16 * 1024];
    std::size_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    while (total < kLingerBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k <= 0) break;
      total += static_cast<std::size_t>(k);
    }
    finish();
  }

  void finish() {
    if (hijacked_ || !sock_.is_open()) return;
    core_->release_fd(id_);
    beast::error_code ec;
    sock_.close(ec);
  }

  std::shared_ptr<Core> core_;
  std::uint64_t id_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool hijacked_ = false;
};

base::Result<std::size_t> ConnTransport::read_some(char* buf, std::size_t n) {
  if (!conn_) return base::Error::make("http: read of a request body after its handler returned");
  bool send_continue = expect_continue_ && !continue_sent_;
  continue_sent_ = true;
  return conn_->read_body(buf, n, send_continue);
}

base::Result<std::shared_ptr<WsConn>> ConnTransport::upgrade_websocket(const Request&, std::size_t queue) {
  if (!conn_) return base::Error::make("websocket: upgrade after the handler returned");
  auto c = conn_->upgrade(queue);
  conn_ = nullptr;  // the connection is gone either way
  return c;
}

void serve_conn(std::shared_ptr<Core> core, std::uint64_t id, tcp::socket sock) {
  try {
    Conn c(core, id, std::move(sock));
    c.run();
  } catch (...) {
    base::logf("http: connection failed: {}", base::exception_text(std::current_exception()));
  }
  core->conn_done(id);
}

bool temporary_accept_error(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec.value() == ENFILE;
}

}  // namespace

namespace detail {

void Core::accept_next(const std::shared_ptr<Core>& self) {
  acceptor.async_accept([self](beast::error_code ec, tcp::socket sock) {
    Core& c = *self;
    c.reap();
    if (ec) {
      {
        std::lock_guard lk(c.mu);
        if (c.closing) return;
      }
      if (!temporary_accept_error(ec)) {
        c.begin_shutdown(base::errorf("http: accept: {}", ec.message()));
        return;
      }
      base::logf("http: accept: {}; retrying", ec.message());
      c.retry.expires_after(std::chrono::milliseconds(50));
      c.retry.async_wait([self](beast::error_code e) {
        if (!e) self->accept_next(self);
      });
      return;
    }
    set_cloexec(sock.native_handle());
    {
      std::lock_guard lk(c.mu);
      if (c.closing) return;  // sock closes here
      std::uint64_t id = c.next_id++;
      auto& entry = c.conns[id];
      entry.fd = sock.native_handle();
      try {
        entry.thread = std::thread(serve_conn, self, id, std::move(sock));
      } catch (...) {
        base::logf("http: cannot start a connection task: {}", base::exception_text(std::current_exception()));
        c.conns.erase(id);
      }
    }
    c.accept_next(self);
  });
}

void Core::close_sessions() {
  std::vector<std::shared_ptr<WsSession>> all;
  {
    std::lock_guard lk(mu);
    for (auto& [key, weak] : sessions) {
      if (auto s = weak.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& s : all) s->fail();
}

// Stops accepting and ends every connection. The I/O side runs on the I/O thread when serving.
void Core::begin_shutdown(base::Error why) {
  bool on_io = false;
  {
    std::lock_guard lk(mu);
    if (closing) return;
    closing = true;
    failure = std::move(why);
    for (auto& [id, entry] : conns) {
      if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
    }
    on_io = serving;
  }
  auto io_side = [this] {
    beast::error_code ec;
    acceptor.close(ec);
    retry.cancel();
    close_sessions();
  };
  if (on_io) {
    asio::post(ioc, io_side);  // serve runs the context until this is done
  } else {
    io_side();
  }
}

}  // namespace detail

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    shutdown();
    core_ = std::move(o.core_);
  }
  return *this;
}

Listener::~Listener() { shutdown(); }

std::uint16_t Listener::port() const { return core_ ? core_->port : 0; }

void Listener::shutdown() {
  if (core_) core_->begin_shutdown(ErrServerClosed);
}

base::Result<Listener> listen(const std::string& host, std::uint16_t port) {
  auto fail = [&](const std::string& op, const beast::error_code& ec) {
    return base::errorf("listen tcp {}:{}: {}{}", host, port, op, ec.message());
  };
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail("", ec);
  auto core = std::make_shared<Core>();
  tcp::endpoint ep(addr, port);
  auto& a = core->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return fail("socket: ", ec);
  set_cloexec(a.native_handle());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt: ", ec);
  a.bind(ep, ec);
  if (ec) return fail("bind: ", ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec);
  auto local = a.local_endpoint(ec);
  if (ec) return fail("getsockname: ", ec);
  core->port = local.port();
  return Listener(std::move(core));
}

base::Error serve(Listener& listener, HandlerFunc handler) {
  std::shared_ptr<Core> core = listener.core();
  if (!core) return base::Error::make("http: serve without a listener");
  if (!handler) return base::Error::make("http: serve without a handler");
  {
    std::lock_guard lk(core->mu);
    if (core->closing) return core->failure ? core->failure : ErrServerClosed;
    if (core->serving) return base::Error::make("http: the listener is already served");
    core->serving = true;
    core->running = true;
    core->handler = std::move(handler);
  }
  core->accept_next(core);
  // Runs until shutdown closed the acceptor and every WebSocket operation has ended.
  for (;;) {
    try {
      core->ioc.run();
      break;
    } catch (...) {
      base::logf("http: I/O task failed: {}", base::exception_text(std::current_exception()));
    }
  }
  // Wait for the connection threads; their sockets were shut down.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(core->mu);
      if (core->conns.empty()) break;
      for (auto& [id, entry] : core->conns) threads.push_back(std::move(entry.thread));
      core->conns.clear();
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  // Nothing is queued after this; run what was queued before.
  {
    std::lock_guard lk(core->mu);
    core->running = false;
  }
  try {
    core->ioc.restart();
    core->ioc.run();
  } catch (...) {
    base::logf("http: I/O task failed: {}", base::exception_text(std::current_exception()));
  }
  std::lock_guard lk(core->mu);
  return core->failure ? core->failure : ErrServerClosed;
}

}  // namespace httpapi

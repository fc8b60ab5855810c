// The socket side of the HTTP layer: accepting, HTTP/1.1 connections, WebSocket sessions.
//
// Threads: serve's caller runs the I/O context. It accepts connections, reads every request's
// header with a deadline, keeps kept-alive connections while they wait for their next request,
// lingers before closing, and does all WebSocket I/O (so each WebSocket has exactly one reader
// and one writer, on one thread). A request whose header is in gets a task thread of its own for
// its handler (a task of the listener's task group, which serve joins before it returns), with
// blocking reads of the body and blocking writes of the answer, so handlers may block; the thread
// hands the connection back to the I/O context when the answer is out. While a handler that uses
// its request's context runs, the I/O context watches the socket for the client's close once the
// body has been read. A connection taken over for a WebSocket leaves the task and is driven by the
// I/O context.
//
// Connections that have not passed the token check yet cost no thread while they wait, and at
// most ServeOptions::maxPreAuth of them are open at once: a new one closes the oldest.
//
// This file and the WebSocket session's (ws_session.h, .cpp) are the only ones that include the
// HTTP library; keep it that way (it is slow to compile).
// Two false alarms from inside the library: the HTTP parser's optional body limit looks
// uninitialized to GCC's flow analysis under the sanitizers, and Asio's fenced blocks use
// std::atomic_thread_fence, which GCC warns about under ThreadSanitizer.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <utility>  // before Asio: Boost 1.74's Asio needs std::exchange without including it

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "httpserver/net.h"
#include "httpserver/ws_session.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
// What one read of a header asks for.
constexpr std::size_t kReadChunk = 16 * 1024;
// After an answer with "Connection: close", what the peer still sends is read and dropped up to
// these bounds, so that closing does not reset the connection before the peer read the answer.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
// Repeated log lines of the accept loop (a failing accept, connections closed for the bound)
// come at most this often.
constexpr auto kLogEvery = std::chrono::seconds(1);
// How long a task thread without a request waits for the next one before it ends.
constexpr auto kWorkerIdle = std::chrono::seconds(10);
// The bound on connections without the token: a share of the open-files limit, within these.
constexpr std::size_t kPreAuthShare = 4, kPreAuthFloor = 16, kPreAuthCeiling = 512;

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

// A header value without line breaks, so a handler cannot split the answer.
std::string sanitizeValue(const std::string& v) {
  std::string out = v;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The whole answer the layer gives on its own to a request it cannot take; the connection
// closes after it.
std::string plainAnswer(int status) {
  std::string text = fmt::format("{} {}", status, status_text(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      text, text.size(), text);
}

// A request target the layer can route: origin form (with a path that decodes), "*", or
// absolute form.
bool targetOk(std::string_view target) {
  if (target.empty()) return false;
  if (target[0] != '/' && target != "*" && target.find("://") == std::string_view::npos) return false;
  return unescape(target.substr(0, target.find('?')), false).ok();
}

// Whether a request's Transfer-Encoding, when it has one, ends with "chunked": only then can the
// end of its body be known (HTTP/1.1), so any other coding last ("gzip" alone, "xchunked") is
// refused before the body could be taken for the next request.
template <class Fields>
bool transferCodingOk(const Fields& h) {
  bool present = false;
  std::string_view last;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    present = true;
    std::string_view list = sv(f.value());
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return !present || iequals(last, "chunked");
}

class Conn;

}  // namespace

std::size_t preAuthLimit(std::uint64_t openFiles) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(openFiles / kPreAuthShare, kPreAuthFloor, kPreAuthCeiling));
}

std::uint64_t openFilesLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

namespace detail {

// Everything served from one listening socket.
//
// Locks: mu guards the fields marked with it; the rest are set once before serving starts, or
// belong to the I/O thread. mu is held only for short bookkeeping, never across I/O or a handler.
// A WebSocket's own lock and mu are never held together. startTask starts a task with mu held,
// so mu comes before the task group's own lock; a task ends holding nothing whose release takes
// mu, so the group's joining of ended tasks never waits for it.
struct Core final : WsHost {
  asio::io_context ioc{1};  // declared first: destroyed after the sockets that use it
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::uint16_t port = 0;
  ServeOptions options;  // set by serve before the first accept
  HandlerFunc handler;   // set by serve before the first accept

  // Every request's context is a child of this one; shutdown ends it.
  base::Context requests = base::Context::background();
  base::CancelFunc cancelRequests;

  // Only on the I/O thread:
  std::chrono::steady_clock::time_point acceptLogged{}, evictLogged{};
  std::uint64_t evictedUnlogged = 0;

  base::Mutex mu;
  bool closing GUARDED_BY(mu) = false;     // shutdown was asked (or serving failed)
  bool serving GUARDED_BY(mu) = false;     // serve has started
  bool running GUARDED_BY(mu) = false;     // the I/O context takes posted work
  bool ioStopped GUARDED_BY(mu) = false;  // the I/O context has stopped running (serve waits for the tasks)
  base::Error failure GUARDED_BY(mu);      // why serving stopped, when not by shutdown

  struct ConnEntry {
    std::weak_ptr<Conn> conn;
    int fd = -1;            // -1 once the connection closed its socket or handed it over
    bool handling = false;  // a handler's task has the socket
  };
  std::map<std::uint64_t, ConnEntry> conns GUARDED_BY(mu);
  // The connections that have not passed the token check; ids grow with every accept, so the
  // first is the oldest.
  std::set<std::uint64_t> preAuth GUARDED_BY(mu);
  std::uint64_t nextID GUARDED_BY(mu) = 0;

  // The handlers' tasks: one for each request in flight. A task whose request is over waits a
  // while for the next one before it ends, so that a busy connection does not start a thread per
  // request.
  std::deque<std::function<void()>> jobs GUARDED_BY(mu);  // taken by idle tasks
  std::size_t idleWorkers GUARDED_BY(mu) = 0;
  bool workersStop GUARDED_BY(mu) = false;
  base::CondVar workReady;

  std::map<const void*, std::weak_ptr<WsSession>> sessions GUARDED_BY(mu);

  // The handlers' tasks run in this group; serve closes it (joining every one) before it returns.
  // Last: it ends before the fields its tasks use.
  base::TaskGroup tasks{"http"};

  Core() { std::tie(requests, cancelRequests) = base::with_cancel(base::Context::background()); }

  // Queues fn on the I/O thread; false once serving has ended.
  bool post(std::function<void()> fn) override EXCLUDES(mu) {
    base::MutexLock lk(mu);
    if (!running) return false;
    asio::post(ioc, std::move(fn));
    return true;
  }

  void forgetSession(const void* session) override EXCLUDES(mu) {
    base::MutexLock lk(mu);
    sessions.erase(session);
  }

  // Runs job on a task at once: an idle one, or a new one. False (job dropped) when no task can
  // be started.
  bool startTask(std::function<void()> job) REQUIRES(mu) {
    jobs.push_back(std::move(job));
    if (idleWorkers >= jobs.size()) {
      workReady.notify_one();
      return true;
    }
    if (tasks.go("request", [this](const base::Context&) { work(); })) return true;
    // Still ours, mu being held since it was queued; the caller holds the connection too, so
    // dropping the job here ends nothing that takes mu.
    jobs.pop_back();
    return false;
  }

  // A handler task: jobs until it was idle for kWorkerIdle, or serving ends.
  void work() EXCLUDES(mu) {
    base::MutexLock lk(mu);
    for (;;) {
      if (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lk.unlock();
        try {
          job();
        } catch (...) {
          base::logf("http: request task failed: {}", base::exception_text(std::current_exception()));
        }
        job = nullptr;  // its connection may go with it, which takes mu
        lk.lock();
        continue;
      }
      if (workersStop) break;
      ++idleWorkers;
      const bool woken =
          workReady.wait_for(mu, kWorkerIdle, [&]() REQUIRES(mu) { return !jobs.empty() || workersStop; });
      --idleWorkers;
      if (!woken) break;
    }
  }

  void beginShutdown(base::Error why) EXCLUDES(mu);
  void acceptNext(const std::shared_ptr<Core>& self) EXCLUDES(mu);
  // Takes an accepted connection in; closes the oldest without the token when the bound is full.
  void admit(const std::shared_ptr<Core>& self, tcp::socket sock) EXCLUDES(mu);
  void closeSessions() EXCLUDES(mu);
  void closeConns() EXCLUDES(mu);
};

}  // namespace detail

namespace {

using detail::Core;
using detail::WsSession;

// Body bytes a streamed answer collects before they go to the socket.
constexpr std::size_t kFlushBytes = 64 * 1024;

bool bodylessStatus(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// The Content-Length a handler set: one value of decimal digits that fits 64 bits.
std::optional<std::uint64_t> declaredLength(const Headers& h) {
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
void fillHeader(http::response<Body>& res, int status, unsigned version, const Headers& fields) {
  res.version(version == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(status));
  if (auto reason = status_text(status); !reason.empty()) res.reason(bsv(reason));
  for (const auto& [name, value] : fields.fields()) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection")) {
      continue;
    }
    res.insert(name, sanitizeValue(value));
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
  // mayKeep tells, from the answer's header fields, whether the connection may serve another
  // request; asked when the header is sent. *onWire becomes true once any of the answer went
  // to the socket.
  ConnWriter(tcp::socket& sock, bool head, unsigned version, std::function<bool(const Headers&)> mayKeep,
             bool* onWire)
      : sock_(sock), head_(head), version_(version), mayKeep_(std::move(mayKeep)), onWire_(onWire) {}

  Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int status() const override { return status_; }

  base::Error write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (mode_ == Mode::kUndecided) decide();
    if (mode_ == Mode::kBuffered) {
      if (head_) {
        headBytes_ += data.size();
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
    if (mode_ == Mode::kBuffered) return sendBuffered();
    if (!headerSent_) (void)sendHeader();
    if (!failed_ && !pending_.empty()) (void)flush({});
    bool complete = !failed_ && (!carriesBody() || written_ == declared_);
    if (!complete) return End::kAbort;
    return keep_ ? End::kKeep : End::kClose;
  }

 private:
  enum class Mode { kUndecided, kBuffered, kStreamed };

  void decide() {
    if (auto n = declaredLength(header_)) {
      mode_ = Mode::kStreamed;
      declared_ = *n;
    } else {
      mode_ = Mode::kBuffered;
    }
  }

  bool carriesBody() const { return !head_ && !bodylessStatus(status_); }

  base::Error stream(std::string_view data) {
    if (failed_) return failed_;
    if (!headerSent_) {
      if (auto e = sendHeader()) return e;
    }
    if (!carriesBody()) return {};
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
    *onWire_ = true;
    beast::error_code ec;
    asio::write(sock_, bufs, ec);
    pending_.clear();
    if (ec) failed_ = base::errorf("http: writing the answer: {}", ec.message());
    return failed_;
  }

  base::Error sendHeader() {
    headerSent_ = true;
    keep_ = mayKeep_(header_);
    http::response<http::empty_body> res;
    fillHeader(res, status_, version_, header_);
    if (!bodylessStatus(status_)) res.set(http::field::content_length, std::to_string(declared_));
    res.keep_alive(keep_);
    http::response_serializer<http::empty_body> sr(res);
    *onWire_ = true;
    beast::error_code ec;
    http::write_header(sock_, sr, ec);
    if (ec) failed_ = base::errorf("http: writing the answer: {}", ec.message());
    return failed_;
  }

  End sendBuffered() {
    bool keep = mayKeep_(header_);
    http::response<http::string_body> res;
    fillHeader(res, status_, version_, header_);
    if (!bodylessStatus(status_)) {
      res.set(http::field::content_length, std::to_string(head_ ? headBytes_ : body_.size()));
      if (!head_) res.body() = std::move(body_);
    }
    res.keep_alive(keep);
    *onWire_ = true;
    beast::error_code ec;
    http::write(sock_, res, ec);
    if (ec) return End::kAbort;
    return keep ? End::kKeep : End::kClose;
  }

  tcp::socket& sock_;
  bool head_;
  unsigned version_;
  std::function<bool(const Headers&)> mayKeep_;
  bool* onWire_;

  Headers header_;
  int status_ = 0;
  Mode mode_ = Mode::kUndecided;
  // Buffered:
  std::string body_;
  std::uint64_t headBytes_ = 0;
  // Streamed:
  std::uint64_t declared_ = 0;
  std::uint64_t written_ = 0;  // body bytes accepted, pending_ included
  std::string pending_;
  bool headerSent_ = false;
  bool keep_ = false;
  base::Error failed_;
};

// The request's view of its connection; valid while the handler runs.
class ConnTransport : public detail::Transport {
 public:
  ConnTransport(Conn* c, bool expectContinue) : conn_(c), expectContinue_(expectContinue) {}
  base::Result<std::size_t> readSome(char* buf, std::size_t n) override;
  base::Result<std::shared_ptr<WsConn>> upgradeWebSocket(const Request& r, std::size_t queue) override;
  void passedTokenCheck() override;
  void watchClient() override;
  void detach() { conn_ = nullptr; }

 private:
  Conn* conn_;
  bool expectContinue_;
  bool continueSent_ = false;
};

// One HTTP connection. Reading headers, the deadlines, lingering and closing run on the I/O
// thread; each request's handler runs on a task thread of its own, which has the socket to
// itself until it hands the connection back (handBack). Fields are the I/O thread's unless
// marked; the task's fields are reset at the start of each request.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Core> core, std::uint64_t id, tcp::socket sock)
      : core_(std::move(core)), id_(id), sock_(std::move(sock)), timer_(core_->ioc) {
    newParser();
  }
  ~Conn() {
    if (!sock_.is_open()) return;
    forget();
    beast::error_code ec;
    sock_.close(ec);
  }

  // The first request: its header deadline counts from now.
  void start() {
    arm(core_->options.headerTimeout);
    readHeader();
  }

  // Closes the connection at once. While a handler has the socket it is only cut (shut down),
  // and the handler's task then ends the connection.
  void close() EXCLUDES(core_->mu) {
    if (closed_) return;
    if (handling_) {
      base::MutexLock lk(core_->mu);
      if (auto it = core_->conns.find(id_); it != core_->conns.end() && it->second.fd >= 0) {
        ::shutdown(it->second.fd, SHUT_RDWR);
      }
      return;
    }
    closed_ = true;
    disarm();
    forget();
    beast::error_code ec;
    sock_.close(ec);
  }

  // On the handler's task:

  base::Result<std::size_t> readBody(char* buf, std::size_t n, bool sendContinue) {
    try {
      auto got = readBodyPart(buf, n, sendContinue);
      if (!got) cancel_();  // the client went away, or its body cannot be read: nobody waits for the answer
      maybeWatch();
      return got;
    } catch (...) {
      cancel_();
      return base::errorf("http: reading the request body: {}", base::exception_text(std::current_exception()));
    }
  }

  base::Result<std::shared_ptr<WsConn>> upgrade(std::size_t queue) EXCLUDES(core_->mu) {
    {
      base::MutexLock lk(core_->mu);
      if (core_->closing) return ErrServerClosed;
    }
    if (watchPosted_) stopWatch();  // the I/O thread must be done with the socket before it moves
    {
      base::MutexLock lk(core_->mu);
      if (core_->closing) return ErrServerClosed;
      if (auto it = core_->conns.find(id_); it != core_->conns.end()) it->second.fd = -1;
      core_->preAuth.erase(id_);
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
      base::MutexLock lk(core_->mu);
      if (!core_->closing) {
        core_->sessions[session.get()] = session;
        return std::shared_ptr<WsConn>(session);
      }
    }
    return ErrServerClosed;
  }

  void passedTokenCheck() EXCLUDES(core_->mu) {
    base::MutexLock lk(core_->mu);
    core_->preAuth.erase(id_);
  }

  void watchClient() {
    watchWanted_ = true;
    maybeWatch();
  }

 private:
  friend struct detail::Core;

  // What becomes of the connection after a request.
  enum class Next { kKeep, kClose, kAbort, kGone };

  void newParser() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // No body limit. (Boost 1.74 treats body_limit(none) as "limit exceeded" for every sized
    // body, so the largest value stands for none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  void forget() EXCLUDES(core_->mu) {
    base::MutexLock lk(core_->mu);
    core_->conns.erase(id_);
    core_->preAuth.erase(id_);
  }

  // The deadline: the connection closes when it passes, unless armed anew or disarmed first.
  void arm(std::chrono::milliseconds d) {
    const std::uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timerGen_) self->close();
    });
  }
  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  // A kept-alive connection waits for its next request: idle until its first byte, then the
  // header's deadline.
  void waitRequest() {
    if (buf_.size() > 0) {
      arm(core_->options.headerTimeout);
      return parse();
    }
    arm(core_->options.idleTimeout);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->arm(self->core_->options.headerTimeout);
      self->readHeader();
    });
  }

  void readHeader() {
    sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      // The end of the stream or a failure before the header was whole: nothing to answer.
      if (ec) return self->close();
      self->buf_.commit(n);
      self->parse();
    });
  }

  // Feeds what arrived to the parser; dispatches once the header is whole.
  void parse() {
    while (buf_.size() > 0) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (...) {
        // A line longer than the parser keeps (each field, as the target, holds at most 64 KiB).
        return replyError(431);
      }
      buf_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return replyError(ec == http::error::header_limit ? 431 : 400);
      if (parser_->is_header_done()) return dispatch();
      if (used == 0) break;
    }
    readHeader();
  }

  // The header is whole: checks what the layer must refuse, then starts the handler's task.
  void dispatch() EXCLUDES(core_->mu) {
    disarm();
    const auto& h = parser_->get();
    if (!transferCodingOk(h) || !targetOk(sv(h.target()))) return replyError(400);
    auto [ctx, cancel] = base::with_cancel(core_->requests);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    const std::uint64_t seq = ++seq_;
    bool closing = false, started = false;
    {
      base::MutexLock lk(core_->mu);
      auto it = core_->conns.find(id_);
      closing = core_->closing || it == core_->conns.end();
      if (!closing) {
        handling_ = true;
        it->second.handling = true;
        // A task that cannot be started has been logged by the group.
        started = core_->startTask([self = shared_from_this(), seq] { self->runHandler(seq); });
        if (!started) {
          handling_ = false;
          it->second.handling = false;
        }
      }
    }
    if (closing) return close();
    if (!started) replyError(503);
  }

  // Answers a request the layer cannot take with a plain error, then closes.
  void replyError(int status) {
    out_ = plainAnswer(status);
    arm(core_->options.headerTimeout);  // a client that never reads does not hold the connection
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->linger();
    });
  }

  // Ends the connection after an answer that closes it: no more sending, and what the peer still
  // sends is dropped for a while, so that closing does not reset the connection before the peer
  // read the answer.
  void linger() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buf_.consume(buf_.size());
    lingerLeft_ = kLingerBytes;
    arm(kLingerTime);
    drain();
  }
  void drain() {
    sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || n >= self->lingerLeft_) return self->close();
      self->lingerLeft_ -= n;
      self->drain();
    });
  }

  // The handler's task is over.
  void afterRequest(Next next) EXCLUDES(core_->mu) {
    handling_ = false;
    ++seq_;
    if (watching_) {
      beast::error_code ec;
      sock_.cancel(ec);
      watching_ = false;
    }
    bool closing = false;
    {
      base::MutexLock lk(core_->mu);
      closing = core_->closing;
      if (auto it = core_->conns.find(id_); it != core_->conns.end()) it->second.handling = false;
    }
    switch (next) {
      case Next::kGone:
        closed_ = true;
        forget();
        return;
      case Next::kAbort:
        return close();
      case Next::kClose:
        return closing ? close() : linger();
      case Next::kKeep:
        if (closing) return close();
        break;
    }
    newParser();
    waitRequest();
  }

  // The client watch: once the body has been read, a readable socket means the client closed or
  // reset the connection (or sent its next request already).
  void startWatch(std::uint64_t seq) {
    if (seq != seq_ || !handling_ || hijacking_ || closed_ || watching_) return;
    watching_ = true;
    awaitClient(seq);
  }
  void awaitClient(std::uint64_t seq) {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), seq](beast::error_code ec) {
      if (ec || seq != self->seq_ || !self->handling_ || self->hijacking_) return;
      char c = 0;
      const ssize_t r = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->awaitClient(seq);
      self->watching_ = false;
      if (r > 0) return;  // more bytes, the next request: the client is still there
      self->cancel_();    // end of stream or a reset: the client is gone
    });
  }

  // On the handler's task:

  void runHandler(std::uint64_t seq) {
    Next next = Next::kAbort;
    try {
      next = serveOne(seq);
    } catch (...) {
      base::logf("http: connection failed: {}", base::exception_text(std::current_exception()));
      next = onWire_ ? Next::kAbort : answerFailure();
    }
    cancel_();
    handBack(next);
  }

  // Gives the connection back to the I/O thread; nothing of it is touched on this task after.
  void handBack(Next next) {
    auto self = shared_from_this();
    if (core_->post([self, next] { self->afterRequest(next); })) return;
    // Serving has ended: nobody else drives the connection any more.
    if (next == Next::kGone) return;
    forget();
    beast::error_code ec;
    sock_.close(ec);
  }

  // Serves the request whose header was read.
  Next serveOne(std::uint64_t seq) {
    taskSeq_ = seq;
    onWire_ = false;
    watchWanted_ = false;
    watchPosted_ = false;
    auto& h = parser_->get();
    Headers headers;
    for (const auto& f : h) headers.add(std::string(f.name_string()), std::string(f.value()));
    bool expectContinue = h.version() >= 11 && iequals(sv(h[http::field::expect]), "100-continue");
    auto transport = std::make_shared<ConnTransport>(this, expectContinue);
    Request req(std::string(h.method_string()), std::string(h.target()), std::move(headers), transport);
    req.setContext(ctx_);
    bool head = h.method() == http::verb::head;
    // Asked when the answer's header goes out: a body the handler left unread ends the connection.
    auto mayKeep = [this, &h](const Headers& answer) {
      return h.keep_alive() && parser_->is_done() && !hasToken(answer.get("Connection"), "close");
    };
    ConnWriter w(sock_, head, h.version(), mayKeep, &onWire_);
    bool crashed = false;
    try {
      core_->handler(w, req);
    } catch (...) {
      crashed = true;
      base::logf("http: handler of {} {} failed: {}", req.method(), req.path(), base::exception_text(std::current_exception()));
    }
    transport->detach();
    cancel_();  // the handler is over: what it started under the request's context stops
    if (hijacked_) return Next::kGone;
    ConnWriter::End end = ConnWriter::End::kAbort;
    try {
      if (crashed) {
        if (w.status() != 0) return Next::kAbort;  // a partial answer is never completed
        ConnWriter failed(sock_, head, h.version(), mayKeep, &onWire_);
        writePlainError(failed, 500, status_text(500));
        end = failed.finish();
      } else {
        end = w.finish();
      }
    } catch (...) {
      base::logf("http: answer of {} {} failed: {}", req.method(), req.path(), base::exception_text(std::current_exception()));
      return onWire_ ? Next::kAbort : answerFailure();
    }
    switch (end) {
      case ConnWriter::End::kKeep:
        return Next::kKeep;
      case ConnWriter::End::kClose:
        return Next::kClose;
      case ConnWriter::End::kAbort:
        break;
    }
    return Next::kAbort;  // the socket closes without a proper end, so the peer sees the answer cut
  }

  // A 500 for a request whose answer failed before any of it was sent.
  Next answerFailure() {
    const std::string raw = plainAnswer(500);
    beast::error_code ec;
    asio::write(sock_, asio::buffer(raw), ec);
    return ec ? Next::kAbort : Next::kClose;
  }

  base::Result<std::size_t> readBodyPart(char* buf, std::size_t n, bool sendContinue) {
    auto& p = *parser_;
    if (p.is_done() || n == 0) return std::size_t{0};
    beast::error_code ec;
    if (sendContinue) {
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

  // Starts the client watch once the handler asked for its context and the body is read.
  void maybeWatch() {
    if (!watchWanted_ || watchPosted_ || hijacked_ || !parser_->is_done()) return;
    watchPosted_ = true;
    core_->post([self = shared_from_this(), seq = taskSeq_] { self->startWatch(seq); });
  }

  // Stops the client watch and waits until the I/O thread is done with the socket (or no longer
  // runs at all).
  void stopWatch() EXCLUDES(core_->mu) {
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    bool posted = core_->post([self = shared_from_this(), stopped] {
      self->hijacking_ = true;
      if (self->watching_) {
        beast::error_code ec;
        self->sock_.cancel(ec);
        self->watching_ = false;
      }
      stopped->set_value();
    });
    while (posted && done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      base::MutexLock lk(core_->mu);
      if (core_->ioStopped) break;
    }
  }

  std::shared_ptr<Core> core_;
  std::uint64_t id_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string out_;  // a plain answer being written
  std::uint64_t timerGen_ = 0;
  std::size_t lingerLeft_ = 0;
  bool closed_ = false;
  bool handling_ = false;   // a handler's task has the socket
  bool watching_ = false;   // a client watch is waiting on the socket
  bool hijacking_ = false;  // the handler takes the socket over: no more watching
  std::uint64_t seq_ = 0;   // counts dispatches and their ends, so late watch events are told apart
  // The current request's context; set before its task starts.
  base::Context ctx_ = base::Context::background();
  base::CancelFunc cancel_ = [] {};

  // The handler's task:
  std::uint64_t taskSeq_ = 0;
  bool onWire_ = false;  // some of the answer went to the socket
  bool watchWanted_ = false;
  bool watchPosted_ = false;
  bool hijacked_ = false;
};

base::Result<std::size_t> ConnTransport::readSome(char* buf, std::size_t n) {
  if (!conn_) return base::Error::make("http: read of a request body after its handler returned");
  bool sendContinue = expectContinue_ && !continueSent_;
  continueSent_ = true;
  return conn_->readBody(buf, n, sendContinue);
}

base::Result<std::shared_ptr<WsConn>> ConnTransport::upgradeWebSocket(const Request&, std::size_t queue) {
  if (!conn_) return base::Error::make("websocket: upgrade after the handler returned");
  auto c = conn_->upgrade(queue);
  conn_ = nullptr;  // the connection is gone either way
  return c;
}

void ConnTransport::passedTokenCheck() {
  if (conn_) conn_->passedTokenCheck();
}

void ConnTransport::watchClient() {
  if (conn_) conn_->watchClient();
}

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec.value() == ENFILE;
}

}  // namespace

namespace detail {

void Core::acceptNext(const std::shared_ptr<Core>& self) {
  acceptor.async_accept([self](beast::error_code ec, tcp::socket sock) {
    Core& c = *self;
    if (ec) {
      {
        base::MutexLock lk(c.mu);
        if (c.closing) return;
      }
      if (!temporaryAcceptError(ec)) {
        c.beginShutdown(base::errorf("http: accept: {}", ec.message()));
        return;
      }
      // Out of descriptors, the accept fails every time it is tried: one line a second is enough.
      const auto now = std::chrono::steady_clock::now();
      if (now - c.acceptLogged >= kLogEvery) {
        c.acceptLogged = now;
        base::logf("http: accept: {}; retrying", ec.message());
      }
      c.retry.expires_after(std::chrono::milliseconds(50));
      c.retry.async_wait([self](beast::error_code e) {
        if (!e) self->acceptNext(self);
      });
      return;
    }
    try {
      c.admit(self, std::move(sock));
    } catch (...) {
      base::logf("http: cannot take a connection: {}", base::exception_text(std::current_exception()));
    }
    c.acceptNext(self);
  });
}

void Core::admit(const std::shared_ptr<Core>& self, tcp::socket sock) {
  setCloexec(sock.native_handle());
  const int fd = sock.native_handle();
  std::uint64_t id = 0;
  {
    base::MutexLock lk(mu);
    if (closing) return;  // sock closes here
    id = nextID++;
  }
  auto conn = std::make_shared<Conn>(self, id, std::move(sock));
  std::vector<std::shared_ptr<Conn>> oldest;  // released after mu
  {
    base::MutexLock lk(mu);
    if (closing) return;
    while (!preAuth.empty() && preAuth.size() >= options.maxPreAuth) {
      const std::uint64_t victim = *preAuth.begin();
      preAuth.erase(preAuth.begin());
      ++evictedUnlogged;
      auto it = conns.find(victim);
      if (it == conns.end()) continue;
      if (it->second.handling) {
        if (it->second.fd >= 0) ::shutdown(it->second.fd, SHUT_RDWR);  // its task ends it
      } else if (auto v = it->second.conn.lock()) {
        oldest.push_back(std::move(v));
      }
    }
    conns[id] = ConnEntry{conn, fd, false};
    preAuth.insert(id);
  }
  for (auto& c : oldest) c->close();
  oldest.clear();
  const auto now = std::chrono::steady_clock::now();
  if (evictedUnlogged > 0 && now - evictLogged >= kLogEvery) {
    base::logf("http: {} connections without the token at once; closed the oldest ({} since the last line)",
               options.maxPreAuth, evictedUnlogged);
    evictLogged = now;
    evictedUnlogged = 0;
  }
  conn->start();
}

void Core::closeSessions() {
  std::vector<std::shared_ptr<WsSession>> all;
  {
    base::MutexLock lk(mu);
    for (auto& [key, weak] : sessions) {
      if (auto s = weak.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& s : all) s->fail();
}

// On the I/O thread: every connection closes, or is cut while its handler runs.
void Core::closeConns() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    base::MutexLock lk(mu);
    for (auto& [id, entry] : conns) {
      if (auto c = entry.conn.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) c->close();
}

// Stops accepting and ends every connection. The I/O side runs on the I/O thread when serving.
void Core::beginShutdown(base::Error why) {
  bool onIO = false;
  {
    base::MutexLock lk(mu);
    if (closing) return;
    closing = true;
    failure = std::move(why);
    for (auto& [id, entry] : conns) {
      if (entry.handling && entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
    }
    onIO = serving;
  }
  cancelRequests();
  auto ioSide = [this] {
    beast::error_code ec;
    acceptor.close(ec);
    retry.cancel();
    closeSessions();
    closeConns();
  };
  if (onIO) {
    asio::post(ioc, ioSide);  // serve runs the context until this is done
  } else {
    ioSide();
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
  if (core_) core_->beginShutdown(ErrServerClosed);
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
  setCloexec(a.native_handle());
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

base::Error serve(Listener& listener, HandlerFunc handler, ServeOptions options) {
  std::shared_ptr<Core> core = listener.core();
  if (!core) return base::Error::make("http: serve without a listener");
  if (!handler) return base::Error::make("http: serve without a handler");
  {
    base::MutexLock lk(core->mu);
    if (core->closing) return core->failure ? core->failure : ErrServerClosed;
    if (core->serving) return base::Error::make("http: the listener is already served");
    core->serving = true;
    core->running = true;
    core->handler = std::move(handler);
    core->options = options;
    if (core->options.maxPreAuth == 0) core->options.maxPreAuth = preAuthLimit(openFilesLimit());
  }
  core->acceptNext(core);
  // Runs until shutdown closed the acceptor and every WebSocket operation has ended.
  for (;;) {
    try {
      core->ioc.run();
      break;
    } catch (...) {
      base::logf("http: I/O task failed: {}", base::exception_text(std::current_exception()));
    }
  }
  // Wait for the handlers' tasks; their sockets were shut down.
  {
    base::MutexLock lk(core->mu);
    core->ioStopped = true;
    core->workersStop = true;
  }
  core->workReady.notify_all();
  core->tasks.close();
  // Nothing is queued after this; run what was queued before (the tasks' hand-backs, which close
  // their connections now).
  {
    base::MutexLock lk(core->mu);
    core->running = false;
  }
  try {
    core->ioc.restart();
    core->ioc.run();
  } catch (...) {
    base::logf("http: I/O task failed: {}", base::exception_text(std::current_exception()));
  }
  base::MutexLock lk(core->mu);
  return core->failure ? core->failure : ErrServerClosed;
}

}  // namespace httpserver

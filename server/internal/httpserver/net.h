// The HTTP and WebSocket layer under the local API.
//
// A handler gets a Request and a ResponseWriter. The request's header is parsed before the
// handler runs; its body stays on the socket until the handler reads it (readSome or body), so
// a handler that refuses a request never makes the server buffer its body. The writer collects
// headers, a status (the first writeHeader counts) and the body, and the layer sends the answer
// with its Content-Length when the handler returns. A handler that sets "Content-Length" itself
// before its first write (file content) gets a streamed answer instead: the header goes out at
// the first write (or when the handler returns) with that length, and the body follows as it is
// written, in pieces of 64 KiB, never held whole. Writing more than declared fails with
// ErrContentLength; a streamed body that ends short, or whose write failed, ends the connection
// without completing the answer. A HEAD answer never carries a body; its Content-Length is the
// handler's, or the count of what it wrote.
//
// listen + serve run the server: HTTP/1.1 keep-alive, no body limit, and no limit on how long a
// handler runs or a body takes to arrive. The layer's I/O thread accepts connections and reads
// every request's header (with a deadline, ServeOptions); each request whose header is in then
// runs its handler on a thread of its own, so handlers may block. A connection that has not
// passed the token check yet (Request::passedTokenCheck) costs no thread while it waits, and
// there is a bound on how many of them may be open at once: when it is full, the oldest one is
// closed. Each request carries a context that ends when its client goes away (see
// Request::context). Upgrader turns a request into a WebSocket connection whose I/O runs on the
// I/O thread; each connection has a bounded send queue, so sending never blocks.
//
// Only net_server.cpp and the WebSocket session it makes (ws_session.h, .cpp) know the HTTP library
// behind this interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpstatus.h"
#include "base/result.h"

namespace httpserver {

// Header fields in arrival order. Names compare without regard to ASCII letter case; a name can
// occur more than once.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value under name; empty when there is none.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value under name by value.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);
// Whether the comma-separated header value list holds token (without regard to case), as in
// "Connection: keep-alive, Upgrade".
bool hasToken(std::string_view list, std::string_view token);
// Percent-decoding; plusAsSpace for query components. Fails on a malformed escape.
base::Result<std::string> unescape(std::string_view s, bool plusAsSpace);

// Where a request's body comes from. The layer's connections read it from the socket on demand;
// requests made in memory read it from a string.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes of the body into buf; 0 at its end.
  virtual base::Result<std::size_t> readSome(char* buf, std::size_t n) = 0;
};

class ResponseWriter;
class Request;
class WsConn;

namespace detail {
// What a request knows of the connection it came on.
class Transport : public BodySource {
 public:
  // Takes the connection over for a WebSocket after the handshake was checked. On failure the
  // connection answered nothing yet.
  virtual base::Result<std::shared_ptr<WsConn>> upgradeWebSocket(const Request& r, std::size_t queue);
  // The request carried the access token.
  virtual void passedTokenCheck() {}
  // The handler uses the request's context: from the end of the body on, watch for the client
  // going away.
  virtual void watchClient() {}
};
}  // namespace detail

class Request {
 public:
  // target is the request target as sent ("/path?query"). body may be null: no body.
  Request(std::string method, std::string target, Headers headers,
          std::shared_ptr<detail::Transport> body = nullptr);
  // A request over an in-memory body, for tests of handlers.
  static Request withBody(std::string method, std::string target, Headers headers, std::string body);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The path, percent-decoded ("+" stays "+"; a path whose escapes are malformed is kept as
  // sent), and as sent.
  const std::string& path() const { return path_; }
  const std::string& rawPath() const { return rawPath_; }
  // The query after '?', as sent.
  const std::string& rawQuery() const { return rawQuery_; }
  // The first value of the query parameter name, decoded; empty when absent or malformed.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;

  const Headers& headers() const { return headers_; }
  // The first value of the header name (any letter case); empty when absent.
  std::string header(std::string_view name) const { return headers_.get(name); }

  // The value of a {name} segment of the route pattern that matched; empty when there is none.
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Reads the next part of the body; 0 at its end. The first read answers "Expect:
  // 100-continue" on the wire.
  base::Result<std::size_t> readSome(char* buf, std::size_t n);
  // Reads the rest of the body.
  base::Result<std::string> body();

  // The request's context. On the layer's connections it ends (Canceled) when the client goes
  // away: the connection closed or reset once the body has been read (watched from the first
  // call of context() on), or broken while the body is read; and when the handler returns, or
  // the server shuts down. A request made in memory carries the background context unless
  // setContext gave it another. Take it on the handler's thread; copies may go anywhere.
  const base::Context& context() const;
  void setContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // Tells the layer that the request carried the access token: its connection no longer counts
  // among those that have not passed the token check (which the layer bounds and may close).
  void passedTokenCheck() const;

  detail::Transport* transport() const { return transport_.get(); }

 private:
  base::Context ctx_ = base::Context::background();
  std::string method_, target_, path_, rawPath_, rawQuery_;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::shared_ptr<detail::Transport> transport_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields; changes after the status was written have no effect.
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends to the body; writes status 200 first when no status was written. Fails when the
  // body cannot reach the client (then the answer is cut, and later writes fail too).
  virtual base::Error write(std::string_view data) = 0;
  // The status written so far; 0 before writeHeader or write.
  virtual int status() const = 0;
};

// A writer that keeps the answer in memory, for tests of handlers.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  base::Error write(std::string_view data) override;
  int status() const override { return code_; }

  // The answer as sent: status (200 when the handler wrote nothing), headers at write time, body.
  int code() const { return code_ ? code_ : 200; }
  const Headers& sentHeaders() const { return wrote_ ? sent_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Headers header_, sent_;
  bool wrote_ = false;
  int code_ = 0;
  std::string body_;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of an HTTP status ("Not Found"); empty for unknown codes.
using base::http::status_text;

// Replies with a plain-text error: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", and the text followed by a newline.
void writePlainError(ResponseWriter& w, int status, std::string_view text);

// A WebSocket connection of the layer. One reader (the layer's, started by start) and any
// number of senders may use it at once.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Queues one text message; never blocks. Returns false when the connection is closed, or when
  // its send queue was full: the peer stopped reading, and the connection is then closed.
  virtual bool sendText(std::string message) = 0;
  // Starts reading and dropping the peer's messages. onClosed runs once when the connection
  // ends for any reason (read or write failure, full queue, close), on the layer's I/O thread
  // (on the caller's when serving has already ended). Call it once.
  virtual void start(std::function<void()> onClosed) = 0;
  // Closes the connection; safe from any thread and more than once.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

// Accepts WebSocket opening handshakes (RFC 6455 section 4.2) and turns the request into a
// connection.
struct Upgrader {
  // Decides whether a request's origin may connect; empty: every origin may.
  std::function<bool(const Request&)> checkOrigin;
  // The most messages a connection queues for sending before it is dropped.
  std::size_t sendQueue = 256;

  // Checks the handshake and takes the connection over. When the request is no valid WebSocket
  // handshake, answers the HTTP error itself (400, 403, 405, 426) and returns the error.
  base::Result<std::shared_ptr<WsConn>> upgrade(ResponseWriter& w, Request& r) const;
};

// A write past the Content-Length the handler declared; nothing of that write is sent.
extern const base::Error ErrContentLength;

// The error serve returns after shutdown.
extern const base::Error ErrServerClosed;

namespace detail {
struct Core;
}

// A listening socket and everything served from it.
class Listener {
 public:
  Listener() = default;
  explicit Listener(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Shuts down (see shutdown).
  ~Listener();

  // The port the socket is bound to (the chosen one after listening on port 0).
  std::uint16_t port() const;
  // Closes the listening socket and every connection, HTTP and WebSocket. serve returns
  // ErrServerClosed once every connection task has ended. Safe from any thread, more than once.
  void shutdown();

  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  std::shared_ptr<detail::Core> core_;
};

// Binds host:port (host an IP address; port 0 picks a free port).
base::Result<Listener> listen(const std::string& host, std::uint16_t port);

// How serve treats connections; the defaults are the production values.
struct ServeOptions {
  // The longest a request's header may take to arrive: counted from the connection's start for
  // its first request, from the first byte of each later one. The connection closes when it
  // passes.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // The longest a kept-alive connection may wait for its next request; it closes then.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // The most connections open at once that have not passed the token check; 0: preAuthLimit
  // of the process's open-files limit.
  std::size_t maxPreAuth = 0;
};

// The bound on connections without the token for an open-files limit: a quarter of it, at least
// 16 and at most 512, so that they never hold the descriptors the rest of the server needs.
std::size_t preAuthLimit(std::uint64_t openFiles);
// The process's soft limit on open files now (RLIMIT_NOFILE).
std::uint64_t openFilesLimit();

// Serves handler on the listener until shutdown; blocks and returns only with an error
// (ErrServerClosed after shutdown). When a handler left a request body unread, its answer says
// "Connection: close" and the connection ends. A handler that throws gets a 500 answer (or a cut
// connection when it had written a status already); the server goes on. A request the layer
// cannot take is answered and its connection closed: 400 for a malformed request (a
// Transfer-Encoding whose last coding is not "chunked" among them), 431 for a header, or one
// header line, too large.
base::Error serve(Listener& listener, HandlerFunc handler, ServeOptions options = {});

}  // namespace httpserver

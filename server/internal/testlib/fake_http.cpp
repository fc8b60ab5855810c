/*
 * Runs an HTTP/1.x server on the loopback interface that records what clients send and answers
 * from a table of handlers. One thread accepts connections and starts a thread for each; that
 * thread loops over reading a request, recording it, finding its handler and writing the reply,
 * until either side ends the connection. The routes, the recorded requests, the open sockets and
 * the stopping flag are shared under one mutex, whose condition variable wakes both tests waiting
 * for requests and replies being delayed. Stopping shuts the sockets down to unblock their
 * threads, then joins the acceptor before the connection threads.
 */
#include "testlib/fake_http.h"

#include "base/httpstatus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace testlib {

namespace {

// Limits a line still missing its newline, not the header block as a whole or the body. It is
// checked before each further read, so the buffer can end somewhat above it.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// The first match wins. A missing header reads like an empty one; hasHeaderIn tells the two apart.
std::string headerOf(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::equal_fold_ascii(k, name)) return v;
  }
  return "";
}

bool hasHeaderIn(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::equal_fold_ascii(k, name)) return true;
  }
  return false;
}

// A case-insensitive substring test rather than a parse of the list: "Keep-Alive, Close" contains
// "close".
bool containsToken(std::string_view value, std::string_view token) {
  return base::to_lower_ascii(value).find(base::to_lower_ascii(token)) != std::string::npos;
}

std::string reasonOf(int status) {
  auto t = base::http::status_text(status);
  return t.empty() ? std::string("Status") : std::string(t);
}

// One send may take only part of the data, so this loops over the rest. MSG_NOSIGNAL turns a write
// to a closed peer into an error return; otherwise SIGPIPE could end the whole test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reads from one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // One line without its CRLF (a bare LF also ends it).
  bool line(std::string& out) {
    for (;;) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        // The nl > pos_ test keeps the look back for '\r' inside this line, also when the newline
        // is the first unread byte.
        std::size_t end = nl > pos_ && buf_[nl - 1] == '\r' ? nl - 1 : nl;
        out.assign(buf_, pos_, end - pos_);
        pos_ = nl + 1;
        return true;
      }
      if (buf_.size() - pos_ > kMaxHeaderBytes || !more()) return false;
    }
  }

  // Appends to out instead of replacing it, which lets readRequest gather the chunks of a body in
  // one string.
  bool exact(std::size_t n, std::string& out) {
    while (buf_.size() - pos_ < n) {
      if (!more()) return false;
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  // Drops the consumed bytes but keeps those after pos_, which may already be the start of the
  // next request on this connection.
  void compact() {
    buf_.erase(0, pos_);
    pos_ = 0;
  }

 private:
  bool more() {
    char tmp[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

enum class ReadResult { Ok, Closed, Bad };

// Closed ends the connection silently, while Bad makes serve answer 400 first. The Reader must be
// the same one for the whole connection, as it may hold bytes read ahead.
ReadResult readRequest(int fd, Reader& r, RecordedRequest& req, std::string& version) {
  std::string line;
  do {  // empty lines before a request line are allowed
    if (!r.line(line)) return ReadResult::Closed;
  } while (line.empty());
  const std::size_t sp1 = line.find(' ');
  // Without a first space the search is skipped, because npos + 1 wraps to 0 and would search from
  // the start.
  const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return ReadResult::Bad;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || !base::has_prefix(version, "HTTP/1.")) return ReadResult::Bad;
  const std::size_t q = req.target.find('?');
  // "/a?b=1" gives path "/a" and query "b=1". Without a '?', q is npos and the path is the whole
  // target.
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);

  for (;;) {
    if (!r.line(line)) return ReadResult::Bad;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !req.headers.empty()) {  // folded continuation
      req.headers.back().second += " " + base::trim_space(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return ReadResult::Bad;
    req.headers.emplace_back(line.substr(0, colon), base::trim_space(std::string_view(line).substr(colon + 1)));
  }

  req.chunked = containsToken(req.header("Transfer-Encoding"), "chunked");
  const std::string cl = req.header("Content-Length");
  const bool hasBody = req.chunked || (!cl.empty() && cl != "0");
  // A client that sent this header may hold its body back until it gets the interim reply, so it
  // must go out before the body is read.
  if (hasBody && containsToken(req.header("Expect"), "100-continue")) {
    if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadResult::Closed;
  }
  // Chunked framing takes precedence; a Content-Length sent along with it is not used.
  if (req.chunked) {
    for (;;) {
      if (!r.line(line)) return ReadResult::Bad;
      std::size_t size = 0;
      try {
        // The size is hexadecimal and may carry an extension after ';': "1a;x=y" announces 26
        // bytes. Text without digits or a value out of range throws and becomes Bad.
        size = std::stoull(line.substr(0, line.find(';')), nullptr, 16);
      } catch (...) {
        return ReadResult::Bad;
      }
      if (size == 0) break;
      std::string crlf;
      if (!r.exact(size, req.body) || !r.exact(2, crlf) || crlf != "\r\n") return ReadResult::Bad;
    }
    do {  // trailers up to the empty line
      if (!r.line(line)) return ReadResult::Bad;
    } while (!line.empty());
  } else if (!cl.empty()) {
    std::size_t n = 0;
    try {
      n = std::stoull(cl);
    } catch (...) {
      return ReadResult::Bad;
    }
    if (!r.exact(n, req.body)) return ReadResult::Bad;
  }
  r.compact();
  return ReadResult::Ok;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const { return headerOf(headers, name); }
bool RecordedRequest::hasHeader(std::string_view name) const { return hasHeaderIn(headers, name); }

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : options_(options) {
  listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFD_ < 0) throw std::runtime_error(std::string("fake http: socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listenFD_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for baseURL.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFD_, 128) != 0 ||
      ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first because the close calls may change errno. The descriptors are closed by hand
    // since no destructor runs for an object whose constructor throws.
    const int e = errno;
    ::close(listenFD_);
    if (wakeFds_[0] >= 0) ::close(wakeFds_[0]);
    if (wakeFds_[1] >= 0) ::close(wakeFds_[1]);
    throw std::runtime_error(std::string("fake http: listen: ") + std::strerror(e));
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the loop uses the listening socket and the wake pipe, so both must exist by
  // then.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  try {
    stop();
  } catch (...) {
    // A destructor must not throw; stop() only fails if joining does, which leaves nothing to do.
  }
}

std::string FakeHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

// Registering the same method and path again replaces the handler, from the next lookup on.
void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// n is the total recorded, not the number of new ones since the call. A request counts before its
// handler has run, so a true result does not mean it was answered.
bool FakeHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

// May be called again, as the destructor does after an explicit stop. It waits for running
// handlers to return, so a handler must not call it.
void FakeHttpServer::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Shutdown makes a blocked recv or send return, while closing stays with the connection's own
    // thread.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wakeFds_[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], "x", 1);
  }
  // Once the acceptor has ended nothing can add to conns_, so the swap below catches every
  // connection. The joins run without mu_, which serve needs for its last step.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(conns_);
  }
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  for (int* fd : {&listenFD_, &wakeFds_[0], &wakeFds_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void FakeHttpServer::reapFinished() {
  std::list<std::unique_ptr<Conn>> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      // Splicing moves the node without copying it; next was taken beforehand because the iterator
      // then belongs to the other list.
      if ((*it)->finished.load()) done.splice(done.end(), conns_, it);
      it = next;
    }
  }
  for (auto& c : done) c->thread.join();
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFD_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reapFinished();
    std::lock_guard lk(mu_);
    // stop() sets the flag and shuts the open sockets under this same mutex, so a new connection
    // is either in openFds_ by then or turned away here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.fetch_add(1);
    openFds_.insert(fd);
    auto conn = std::make_unique<Conn>();
    Conn* c = conn.get();
    conns_.push_back(std::move(conn));
    // Started with mu_ held. serve needs mu_ before it can return, so finished cannot be set until
    // c->thread has been assigned.
    c->thread = std::thread([this, fd, c] {
      serve(fd);
      c->finished.store(true);
    });
  }
}

// Returns true when the full delay passed and false when the server is stopping. Wakeups for new
// requests only recheck the flag.
bool FakeHttpServer::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

// An exact method goes before "*". The handler is returned as a copy, so it runs without mu_ and
// may itself call on() or requests().
Handler FakeHttpServer::route(const std::string& method, const std::string& path) const {
  std::lock_guard lk(mu_);
  if (auto it = routes_.find({method, path}); it != routes_.end()) return it->second;
  if (auto it = routes_.find({"*", path}); it != routes_.end()) return it->second;
  return nullptr;
}

void FakeHttpServer::serve(int fd) {
  try {
    Reader reader(fd);
    for (;;) {
      RecordedRequest req;
      std::string version;
      ReadResult rr = readRequest(fd, reader, req, version);
      if (rr == ReadResult::Bad) {
        sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      if (rr != ReadResult::Ok) break;
      {
        std::lock_guard lk(mu_);
        // Recorded before routing, so requests answered with 404 are listed too, while malformed
        // ones are not.
        requests_.push_back(req);
      }
      cv_.notify_all();
      const int now = active_.fetch_add(1) + 1;
      // Raises the peak without a lock: a failed exchange reloads peak, and the loop ends once
      // another thread has stored a value at least as high.
      for (int peak = peak_.load(); now > peak && !peak_.compare_exchange_weak(peak, now);) {
      }

      Reply rep;
      if (Handler h = route(req.method, req.path)) {
        try {
          rep = h(req);
        } catch (const std::exception& e) {
          rep = Reply{.status = 500, .body = std::string("handler threw: ") + e.what()};
        } catch (...) {
          rep = Reply{.status = 500, .body = "handler threw"};
        }
      } else {
        rep = Reply{.status = 404,
                    .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                    .body = "404 page not found\n"};
      }
      const bool stopped = rep.delay.count() > 0 && !sleepUnlessStopped(rep.delay);
      // Answered from here on: the count drops before the reply goes out, so a client that has its
      // reply (and sends its next request) never finds this one still counted.
      active_.fetch_sub(1);
      if (stopped) break;

      const std::string connHdr = req.header("Connection");
      // HTTP/1.1 connections stay open unless one side says close; HTTP/1.0 ones only when the
      // client asked for keep-alive.
      bool keep = options_.keepAlive && !rep.close && !rep.cutAfter && !containsToken(connHdr, "close") &&
                  !containsToken(headerOf(rep.headers, "Connection"), "close") &&
                  (version != "HTTP/1.0" || containsToken(connHdr, "keep-alive"));
      const bool chunked = containsToken(headerOf(rep.headers, "Transfer-Encoding"), "chunked");
      // Replies with these statuses end at their headers; a client would take any body bytes for
      // the start of the next reply.
      const bool bodylessStatus = rep.status < 200 || rep.status == 204 || rep.status == 304;
      const bool sendBody = req.method != "HEAD" && !bodylessStatus;

      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + reasonOf(rep.status) + "\r\n";
      for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
      if (!chunked && !bodylessStatus && !hasHeaderIn(rep.headers, "Content-Length")) {
        out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
      }
      if (!keep && !hasHeaderIn(rep.headers, "Connection")) out += "Connection: close\r\n";
      out += "\r\n";
      if (sendBody && chunked) {
        // A few chunks, so that readers have to join them.
        const std::size_t step = rep.body.size() / 3 + 1;
        // The step gives at most three chunks: 10 bytes go out as 4, 4 and 2. An empty body sends
        // just the closing zero chunk.
        for (std::size_t off = 0; off < rep.body.size(); off += step) {
          const std::string_view part = std::string_view(rep.body).substr(off, step);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", part.size());
          out += size;
          out += part;
          out += "\r\n";
        }
        out += "0\r\n\r\n";
      } else if (sendBody) {
        // The generated Content-Length still names the full body: cut after 4 of 10 bytes, the
        // client is promised 10 and sees the connection end early.
        out += rep.cutAfter ? rep.body.substr(0, *rep.cutAfter) : rep.body;
      }
      if (!sendAll(fd, out) || !keep) break;
    }
  } catch (...) {
    // Nothing may leave a server thread; the connection just ends.
  }
  // Held through the close, so stop() cannot shut down a descriptor number that has already been
  // reused.
  std::lock_guard lk(mu_);
  openFds_.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace testlib

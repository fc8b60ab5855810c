// The library-free part of the HTTP layer: headers, requests, the recorder, the handshake checks.
#include "httpserver/net.h"

#include <algorithm>
#include <cctype>

namespace httpserver {

// Parses a request target into path and query, looks up header fields and query parameters without
// an HTTP library, and checks WebSocket handshakes before handing the connection to the transport.
// A Request pulls its body through a detail::Transport, which may be null or, for requests made in
// memory, a string reader. Answers go through a ResponseWriter, where headers must be set before
// the status: the recorder copies them at the first writeHeader. Upgrader::upgrade ties these
// together, answering each failed check itself and calling the transport only once all checks have
// passed.
const base::Error ErrServerClosed = base::sentinel("http: Server closed");
const base::Error ErrContentLength = base::sentinel("http: wrote more than the declared Content-Length");

namespace {

// Maps ASCII A-Z only, so the result doesn't depend on the locale and other bytes compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An in-memory body.
class StringBody : public detail::Transport {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  base::Result<std::size_t> readSome(char* buf, std::size_t n) override {
    // pos_ never passes the string's size, so the subtraction can't wrap; once all is read k is 0,
    // which callers take as the end of the body.
    std::size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

bool validWSKey(std::string_view key) {
  // Base64 of 16 bytes: 22 characters of the alphabet and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Items are compared whole after trimming spaces and tabs: "keep-alive, Upgrade" holds "upgrade",
// but "upgrades" does not.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trimOws(list.substr(0, comma));
    if (iequals(item, token)) return true;
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

base::Result<std::string> unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string; a cut-off escape such as "%4" gives -1 here and
      // fails below.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return base::errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      // For "%2F", hi is 2 and lo is 15, giving 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Headers

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
}

void Headers::set(std::string name, std::string value) {
  // Must come before the move, while name still holds its text. The new field goes to the end, not
  // to the place of the old one.
  del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

// Transport

base::Result<std::shared_ptr<WsConn>> detail::Transport::upgradeWebSocket(const Request&, std::size_t) {
  // Default for transports without a socket, such as the in-memory body; Upgrader::upgrade turns
  // this error into a 503.
  return base::Error::make("websocket: the connection cannot be taken over");
}

// Request

Request::Request(std::string method, std::string target, Headers headers, std::shared_ptr<detail::Transport> body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), transport_(std::move(body)) {
  std::string_view t = target_;
  // Absolute form: drop scheme and authority.
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.find('/') > scheme) {
    t.remove_prefix(scheme + 3);
    auto slash = t.find('/');
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  // Decoding follows the split at '?', so an escaped "%3F" stays part of the path.
  auto decoded = unescape(rawPath_, false);
  path_ = decoded ? std::move(decoded).value() : rawPath_;
}

Request Request::withBody(std::string method, std::string target, Headers headers, std::string body) {
  return Request(std::move(method), std::move(target), std::move(headers), std::make_shared<StringBody>(std::move(body)));
}

namespace {
// Calls f with the decoded key and the still-encoded value of each pair until f returns true.
// Empty pairs and pairs with a malformed key are skipped. The value stays raw so that callers
// decode only the one they want.
template <class F>
void eachQueryPair(std::string_view q, F&& f) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto key = unescape(pair.substr(0, eq), true);
      if (key) {
        // A pair without '=' has an empty value; eq + 1 would wrap to 0 and pass the whole pair as
        // its value.
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (f(key.value(), rawValue)) return;
      }
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
}
}  // namespace

std::string Request::query(std::string_view name) const {
  std::string out;
  eachQueryPair(rawQuery_, [&](const std::string& key, std::string_view rawValue) {
    if (key != name) return false;
    auto v = unescape(rawValue, true);
    if (!v) return false;  // a pair with a malformed value is skipped: a later one of the name counts
    out = std::move(v).value();
    return true;
  });
  return out;
}

bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  eachQueryPair(rawQuery_, [&](const std::string& key, std::string_view rawValue) {
    // Applies the same test as query, so "a=%zz&a=1" counts as having a, through the second pair.
    found = key == name && unescape(rawValue, true).ok();
    return found;
  });
  return found;
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

// Overwrites an existing name in place, so each name occurs at most once. Names here are
// case-sensitive, unlike header names.
void Request::setPathValue(std::string name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

base::Result<std::size_t> Request::readSome(char* buf, std::size_t n) {
  // Answers a zero-length read without touching the transport. The 0 then doesn't mean that the
  // body has ended.
  if (!transport_ || n == 0) return std::size_t{0};
  return transport_->readSome(buf, n);
}

const base::Context& Request::context() const {
  // Asking for the context is what starts the watch for the client leaving, so this accessor has a
  // side effect on the transport.
  if (transport_) transport_->watchClient();
  return ctx_;
}

void Request::passedTokenCheck() const {
  if (transport_) transport_->passedTokenCheck();
}

base::Result<std::string> Request::body() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto r = readSome(buf, sizeof buf);
    // A failed read discards the part already gathered; the caller gets only the error.
    if (!r) return r.error();
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

// ResponseRecorder

void ResponseRecorder::writeHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  code_ = status;
  // The snapshot keeps later changes to header() out of what sentHeaders returns.
  sent_ = header_;
}

base::Error ResponseRecorder::write(std::string_view data) {
  if (!wrote_) writeHeader(200);
  body_.append(data);
  return {};
}

void writePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // Text and newline are joined first so that the body goes out in a single write.
  std::string body(text);
  body.push_back('\n');
  (void)w.write(body);
}

// Upgrader

base::Result<std::shared_ptr<WsConn>> Upgrader::upgrade(ResponseWriter& w, Request& r) const {
  // The client sees only the standard phrase for the status, while the detailed reason goes to the
  // caller in the error. The version header must be set before writePlainError writes the status.
  auto refuse = [&](int status, std::string reason) -> base::Error {
    w.header().set("Sec-Websocket-Version", "13");
    writePlainError(w, status, status_text(status));
    return base::Error::make("websocket: " + std::move(reason));
  };
  const std::string notWS = "the client is not using the websocket protocol: ";
  if (!hasToken(r.header("Connection"), "upgrade")) {
    return refuse(400, notWS + "'upgrade' token not found in 'Connection' header");
  }
  if (!hasToken(r.header("Upgrade"), "websocket")) {
    return refuse(400, notWS + "'websocket' token not found in 'Upgrade' header");
  }
  if (r.method() != "GET") return refuse(405, notWS + "request method is not GET");
  if (!hasToken(r.header("Sec-Websocket-Version"), "13")) {
    return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // An empty checkOrigin would throw when called, so it is tested first; unset means every origin
  // passes.
  if (checkOrigin && !checkOrigin(r)) return refuse(403, "request origin not allowed by the upgrader");
  if (!validWSKey(r.header("Sec-Websocket-Key"))) {
    return refuse(400, "not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                       "16-byte in length");
  }
  if (!r.transport()) {
    writePlainError(w, 500, status_text(500));
    return base::Error::make("websocket: the request has no connection to take over");
  }
  // A queue size of 0 is raised to 1, so the transport is always asked for room for at least one
  // message.
  auto conn = r.transport()->upgradeWebSocket(r, sendQueue == 0 ? 1 : sendQueue);
  if (!conn) {
    // Answers only if no status has been written yet, so an answer already begun isn't followed by
    // a second one.
    if (w.status() == 0) writePlainError(w, 503, status_text(503));
    return conn.error();
  }
  return conn;
}

}  // namespace httpserver

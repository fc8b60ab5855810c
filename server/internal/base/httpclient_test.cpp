/*
 * Runs Client against a FakeHttpServer on the local machine and checks both ends of a call: the
 * Result that the caller gets and the requests that the server recorded. A test scripts replies by
 * method and path with on(), makes its calls, then reads the server's counters or record. Failures
 * are checked by FailureKind, often by exact text, and through the error chain with is(). The
 * download and upload tests also use a TempDir whose entries are counted, so a leftover partial
 * file shows up. The last two tests talk to the fake server over a raw connection, because the
 * client tests rely on its connection handling and request counts.
 */
#include "httpclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testlib/fake_http.h"
#include "testlib/raw_http.h"

namespace base::http {

// GoogleTest finds a type's printer by this name.
void PrintTo(FailureKind k, std::ostream* os) {  // NOLINT(readability-identifier-naming)
  *os << "FailureKind(" << static_cast<int>(k) << ")";
}

namespace {

using namespace std::chrono_literals;
using testlib::FakeHttpServer;
using testlib::RecordedRequest;
using testlib::Reply;
namespace fs = std::filesystem;

// Generous bound for "returned at once": far below every delay the fake server is told to use.
constexpr auto kPromptly = 3s;
// A delay no test waits for: the fake server cuts it short when it stops.
constexpr auto kForever = 60s;

Context bg() { return Context::background(); }

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, not an error, so comparing with non-empty content also proves that the file is there.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Owns a fresh directory for one test and removes it with its content at the end of the scope,
// including when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "httpclient-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl's own buffer. The condition is evaluated first, so
    // the tmpl copied into path_ already holds the final name.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : throw std::runtime_error("mkdtemp failed");
  }
  ~TempDir() {
    // The error_code overload reports a failed removal in ec instead of throwing, which would end
    // the program if it happened in a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Counts direct entries only, without descending into subdirectories. The {} is a
  // default-constructed directory_iterator, which is the end iterator.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), {})); }

 private:
  fs::path path_;
};

// Makes the same bytes on every run, zero bytes included, so text handling that stops at a NUL
// would be noticed. The i / 7 term keeps the pattern from repeating every 256 bytes: index 0 gives
// 0, index 1 gives 131, index 2 gives 262 & 0xFF = 6, and index 256 gives 36 instead of 0 again.
std::string binary_blob(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST(HttpClient, SendsHeadersAndUtf8BodyAndReadsReply) {
  FakeHttpServer srv;
  srv.on("POST", "/api/echo", [](const RecordedRequest& r) {
    // The same header is sent twice in different letter case, so the lookup of X-MULTI below must
    // ignore case and also pick the first value, "a".
    return Reply{.status = 201,
                 .headers = {{"Content-Type", "application/json"}, {"X-Multi", "a"}, {"x-multi", "b"}},
                 .body = "{\"echo\":" + r.body + "}"};
  });
  Client client;
  const std::string body = R"({"text":"你好，世界"})";
  auto res = client.do_request(bg(), {.method = "POST",
                                      .url = srv.baseURL() + "/api/echo?q=%E4%BD%A0&x=1",
                                      .headers = {{"Content-Type", "application/json"},
                                                  {"Authorization", "Bearer tok"},
                                                  {"X-Name", "主播"}},
                                      .body = body});
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"echo\":" + body + "}");
  EXPECT_EQ(res->header("content-type"), "application/json");
  EXPECT_EQ(res->header("X-MULTI"), "a");
  EXPECT_FALSE(res->has_header("X-Missing"));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/echo");
  // The query must arrive with its percent escapes untouched: neither decoded nor escaped a second
  // time.
  EXPECT_EQ(r.query, "q=%E4%BD%A0&x=1");
  EXPECT_EQ(r.body, body);
  // Content-Length counts bytes, not characters: the five Chinese characters take three bytes each
  // in UTF-8, so the body is 9 + 15 + 2 = 26 bytes.
  EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header("X-Name"), "主播");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(r.hasHeader("Expect"));
  EXPECT_FALSE(r.hasHeader("Accept"));
}

TEST(HttpClient, MethodsAndStatuses) {
  FakeHttpServer srv;
  srv.on("*", "/m", [](const RecordedRequest& r) { return Reply{.status = 200, .body = "got " + r.method}; });
  for (int status : {200, 202, 204, 400, 401, 429, 500, 503}) {
    // A 204 reply has no body by the HTTP standard, so it is scripted empty and expected empty
    // below.
    srv.on("GET", "/s" + std::to_string(status), Reply{.status = status, .body = status == 204 ? "" : "why"});
  }
  Client client;
  struct Case {
    std::string method, body, want_reply;
  };
  // The HEAD row expects an empty body although the handler returns "got HEAD": a HEAD reply
  // carries no body, and the client must not wait for one. The PATCH and POST rows check that an
  // empty body does not change the method that is sent.
  const Case cases[] = {
      {"GET", "", "got GET"},      {"DELETE", "", "got DELETE"}, {"PUT", "p", "got PUT"},
      {"PATCH", "", "got PATCH"},  {"POST", "", "got POST"},     {"HEAD", "", ""},
      {"OPTIONS", "", "got OPTIONS"},
  };
  for (const auto& c : cases) {
    auto res = client.do_request(bg(), {.method = c.method, .url = srv.baseURL() + "/m", .body = c.body});
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.error().text();
    EXPECT_EQ(res->body, c.want_reply) << c.method;
    // Calls in this loop run one after another, so the last recorded request is the one just made.
    auto last = srv.requests().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.body, c.body) << c.method;
  }
  // Status codes are answers, not errors; unscripted paths get the default 404.
  for (int status : {200, 202, 204, 400, 401, 429, 500, 503}) {
    auto res = client.do_request(bg(), {.url = srv.baseURL() + "/s" + std::to_string(status)});
    ASSERT_TRUE(res.ok()) << status;
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, status == 204 ? "" : "why");
  }
  auto res = client.do_request(bg(), {.url = srv.baseURL() + "/nowhere"});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
}

// Dot segments are folded away by default and sent as written when the request asks for it.
TEST(HttpClient, PathAsIsKeepsDotSegments) {
  FakeHttpServer srv;
  Client client;
  const std::string url = srv.baseURL() + "/api/files/../quota/./x";
  ASSERT_TRUE(client.do_request(bg(), {.url = url}).ok());
  ASSERT_TRUE(client.do_request(bg(), {.url = url, .path_as_is = true}).ok());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Folding drops "files" together with the ".." after it, and then the "." segment:
  // /api/files/../quota/./x becomes /api/quota/x, a different endpoint. The check uses target,
  // which shows what was sent on the wire.
  EXPECT_EQ(reqs[0].target, "/api/quota/x");
  EXPECT_EQ(reqs[1].target, "/api/files/../quota/./x");
}

TEST(HttpClient, ChunkedReplyAndRedirect) {
  FakeHttpServer srv;
  srv.on("GET", "/chunked",
         Reply{.headers = {{"Transfer-Encoding", "chunked"}}, .body = "一二三四五六七八九十 chunks joined"});
  // The Location is relative, so it has to be resolved against the server's address. X-Hop exists
  // only on this intermediate reply, which lets the test see whether headers of an earlier hop
  // leak into the final Response.
  srv.on("POST", "/old", Reply{.status = 302, .headers = {{"Location", "/new"}, {"X-Hop", "1"}}, .body = "moved"});
  srv.on("GET", "/new", Reply{.headers = {{"X-Final", "yes"}}, .body = "landed"});
  Client client;
  auto res = client.do_request(bg(), {.url = srv.baseURL() + "/chunked"});
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "一二三四五六七八九十 chunks joined");

  res = client.do_request(bg(), {.method = "POST", .url = srv.baseURL() + "/old", .body = "x"});
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "landed");
  EXPECT_EQ(res->header("X-Final"), "yes");
  EXPECT_FALSE(res->has_header("X-Hop"));  // headers are those of the final reply
  EXPECT_EQ(srv.requests().back().method, "GET");  // as browsers do after a 302
}

TEST(HttpClient, BodyLimits) {
  FakeHttpServer srv;
  srv.on("GET", "/ten", Reply{.body = "0123456789"});
  srv.on("GET", "/eleven", Reply{.body = "0123456789A"});
  srv.on("GET", "/eleven-chunked", Reply{.headers = {{"Transfer-Encoding", "chunked"}}, .body = "0123456789A"});
  Client capped(Client::Options{.max_body_bytes = 10});
  struct Case {
    std::string path;
    bool ok;
  };
  // Ten bytes is exactly the cap and must pass; eleven is the first length that fails. The chunked
  // variant announces no total length, so the excess can only be found by counting bytes as they
  // arrive.
  for (const Case& c : {Case{"/ten", true}, Case{"/eleven", false}, Case{"/eleven-chunked", false}}) {
    auto res = capped.do_request(bg(), {.url = srv.baseURL() + c.path});
    EXPECT_EQ(res.ok(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(res->body, "0123456789");
    } else {
      EXPECT_EQ(failure_kind(res.error()), FailureKind::BodyTooLarge) << res.error().text();
      EXPECT_EQ(res.error().text(), "http: reply body larger than 10 bytes");
    }
  }
  // A read limit keeps the start of the body and is no error.
  Client client;
  for (const char* path : {"/eleven", "/eleven-chunked"}) {
    // The limit cuts "0123456789A" to its first four bytes. The status must still be there, since
    // stopping early counts as success.
    auto res = client.do_request(bg(), {.url = srv.baseURL() + path, .body_read_limit = 4});
    ASSERT_TRUE(res.ok()) << path << ": " << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "0123");
  }
}

TEST(HttpClient, ClientTimeoutIsNotAContextError) {
  FakeHttpServer srv;
  srv.on("GET", "/slow", Reply{.body = "late", .delay = kForever});
  // Long enough for the connection to be made on a loaded machine, so that the limit strikes
  // while the answer is awaited ("connect timeout" otherwise).
  Client client(Client::Options{.timeout = 300ms});
  const auto start = Clock::now();
  auto res = client.do_request(bg(), {.url = srv.baseURL() + "/slow"});
  ASSERT_FALSE(res.ok());
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_EQ(failure_kind(res.error()), FailureKind::Timeout);
  EXPECT_EQ(res.error().text(), "http: timeout");
  // The client's own limit must not look like an ended context: code that tests for
  // ErrDeadlineExceeded would otherwise take a slow server for its caller's deadline.
  EXPECT_FALSE(is(res.error(), ErrCanceled));
  EXPECT_FALSE(is(res.error(), ErrDeadlineExceeded));
}

TEST(HttpClient, ContextDeadlineBoundsTheCall) {
  FakeHttpServer srv;
  srv.on("GET", "/slow", Reply{.body = "late", .delay = kForever});
  Client client;  // no time limit of its own
  auto [ctx, cancel] = with_timeout(bg(), 100ms);
  const auto start = Clock::now();
  auto res = client.do_request(ctx, {.url = srv.baseURL() + "/slow"});
  // Called only after the result is in, so it cannot turn the expected deadline error into a
  // cancellation.
  cancel();
  ASSERT_FALSE(res.ok());
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_TRUE(is(res.error(), ErrDeadlineExceeded)) << res.error().text();
  EXPECT_EQ(failure_kind(res.error()), FailureKind::Canceled);
  // The context's own text comes through without the "http: " prefix that the client's timeout
  // has.
  EXPECT_EQ(res.error().text(), "context deadline exceeded");
}

TEST(HttpClient, CancelAbortsAtOnce) {
  FakeHttpServer srv;
  srv.on("GET", "/slow", Reply{.body = "late", .delay = kForever});
  srv.on("GET", "/slow-body", Reply{.body = std::string(1 << 20, 'x'), .delay = kForever});
  Client client(Client::Options{.timeout = kForever});
  TempDir dir;
  for (bool to_file : {false, true}) {
    auto [ctx, cancel] = with_cancel(bg());
    // Taken before the thread starts, so that it waits for this pass's request and not for one
    // already counted. In the second pass before is 1 and the thread waits for request number 2.
    const std::size_t before = srv.requestCount();
    // The call blocks this thread, so the cancel has to come from another one. Waiting for the
    // request to reach the server makes sure that a running transfer is aborted, not a call that
    // has yet to start.
    std::thread canceller([&, cancel = cancel] {
      srv.waitForRequests(before + 1, kPromptly);
      cancel();
    });
    const auto start = Clock::now();
    auto res = to_file ? client.download(ctx, {.url = srv.baseURL() + "/slow-body"}, (dir / "f").string())
                       : client.do_request(ctx, {.url = srv.baseURL() + "/slow"});
    // Must come before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_TRUE(is(res.error(), ErrCanceled)) << res.error().text();
    EXPECT_EQ(res.error().text(), "context canceled");
  }
  // Neither "f" nor "f.part" may remain after the cancelled download.
  EXPECT_EQ(dir.entries(), 0u);

  // A context that has already ended sends nothing.
  auto [done, cancel] = with_cancel(bg());
  cancel();
  const std::size_t before = srv.requestCount();
  auto res = client.do_request(done, {.url = srv.baseURL() + "/slow"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(is(res.error(), ErrCanceled));
  EXPECT_EQ(srv.requestCount(), before);
}

TEST(HttpClient, RefusesWhatItMustNotSend) {
  FakeHttpServer srv;
  srv.on("GET", "/to-file", Reply{.status = 302, .headers = {{"Location", "file:///etc/hostname"}}});
  srv.on("GET", "/to-ftp", Reply{.status = 301, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
  Client client;
  struct Case {
    Request req;
    FailureKind kind;
  };
  // Rows marked InvalidRequest must fail before anything is sent; the two Redirect rows fail only
  // after the server's answer. The capital FILE row shows that scheme matching ignores case, the
  // line break in a header value would otherwise add a header of its own, and the row with both
  // body and body_file is refused because only one source can be the body.
  const Case cases[] = {
      {{.url = "file:///etc/hostname"}, FailureKind::InvalidRequest},
      {{.url = "FILE:///etc/passwd"}, FailureKind::InvalidRequest},
      {{.url = "ftp://127.0.0.1/x"}, FailureKind::InvalidRequest},
      {{.url = "gopher://127.0.0.1/"}, FailureKind::InvalidRequest},
      {{.url = "127.0.0.1/no-scheme"}, FailureKind::InvalidRequest},
      {{.url = ""}, FailureKind::InvalidRequest},
      {{.url = "http:///no-host"}, FailureKind::InvalidRequest},
      {{.url = "https://"}, FailureKind::InvalidRequest},
      {{.url = srv.baseURL() + "/x", .headers = {{"X-Bad", "a\r\nInjected: 1"}}}, FailureKind::InvalidRequest},
      {{.url = srv.baseURL() + "/x", .headers = {{"Bad Name", "v"}}}, FailureKind::InvalidRequest},
      {{.method = "GE T", .url = srv.baseURL() + "/x"}, FailureKind::InvalidRequest},
      {{.method = "POST", .url = srv.baseURL() + "/x", .body = "a", .body_file = "/etc/hostname"},
       FailureKind::InvalidRequest},
      {{.url = srv.baseURL() + "/to-file"}, FailureKind::Redirect},
      {{.url = srv.baseURL() + "/to-ftp"}, FailureKind::Redirect},
  };
  for (const auto& c : cases) {
    auto res = client.do_request(bg(), c.req);
    ASSERT_FALSE(res.ok()) << c.req.url;
    EXPECT_EQ(failure_kind(res.error()), c.kind) << c.req.url << ": " << res.error().text();
  }
  // Only the two redirecting requests reached the server.
  EXPECT_EQ(srv.requestCount(), 2u);
  EXPECT_EQ(client.do_request(bg(), {.url = "file:///etc/hostname"}).error().text(),
            "http: unsupported protocol scheme \"file\"");
}

TEST(HttpClient, ErrorTextsNeverHoldTheUrl) {
  // A port with nothing listening: bind one, note it, close it.
  std::uint16_t closed_port;
  {
    FakeHttpServer tmp;
    closed_port = tmp.port();
  }
  FakeHttpServer srv;
  srv.on("GET", "/slow", Reply{.delay = kForever});
  // The body is ten bytes long but the connection ends after three, so the client has to notice
  // that the reply is incomplete.
  srv.on("GET", "/cut", Reply{.body = "0123456789", .cutAfter = 3});
  const std::string secret = "key=SECRET-123";
  struct Case {
    std::string url;
    FailureKind kind;
    std::string text;
  };
  // Each URL carries the same marker in its query, and each row fails at a different stage. The
  // row with a space in its path also points at the closed port: if the URL were let through, the
  // kind would be Connect and not InvalidRequest.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/v1?" + secret, FailureKind::Connect,
       "http: connect failed"},
      {srv.baseURL() + "/slow?" + secret, FailureKind::Timeout, "http: timeout"},
      {srv.baseURL() + "/cut?" + secret, FailureKind::Transfer, "http: reply body cut short"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/a b?" + secret, FailureKind::InvalidRequest,
       "http: invalid url"},
  };
  // Only the /slow row is meant to run into this limit; the others fail by themselves.
  Client client(Client::Options{.timeout = 200ms});
  for (const auto& c : cases) {
    auto res = client.do_request(bg(), {.url = c.url});
    ASSERT_FALSE(res.ok()) << c.url;
    EXPECT_EQ(failure_kind(res.error()), c.kind) << res.error().text();
    EXPECT_EQ(res.error().text(), c.text);
    EXPECT_EQ(res.error().text().find("SECRET"), std::string::npos);
    EXPECT_EQ(res.error().text().find("127.0.0.1"), std::string::npos);
  }
}

TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
  FakeHttpServer srv, proxy;
  srv.on("GET", "/direct", Reply{.body = "direct"});
  // A client sends the full URL as the request target when it talks to an HTTP proxy, so the
  // script is keyed by the URL and not by a path. Names under .invalid never resolve, so this
  // reply can only have come through the proxy.
  proxy.on("*", "http://shop.invalid/via", Reply{.body = "proxied"});
  ::setenv("http_proxy", proxy.baseURL().c_str(), 1);
  Client client;
  auto direct = client.do_request(bg(), {.url = srv.baseURL() + "/direct"});
  auto localhost = client.do_request(bg(), {.url = "http://localhost:" + std::to_string(srv.port()) + "/direct"});
  auto via = client.do_request(bg(), {.url = "http://shop.invalid/via"});
  ::unsetenv("http_proxy");
  // The asserts wait until http_proxy is unset again, because a failed one returns at once and
  // would leave the variable in place for later tests in this process.
  ASSERT_TRUE(direct.ok() && localhost.ok() && via.ok());
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(localhost->body, "direct");
  EXPECT_EQ(via->body, "proxied");
  // Both the numeric address and the name localhost went straight to srv; the proxy saw only the
  // shop.invalid request.
  EXPECT_EQ(srv.requestCount(), 2u);
  EXPECT_EQ(proxy.requestCount(), 1u);
}

TEST(HttpClient, DownloadWritesWholeFilesOnly) {
  FakeHttpServer srv;
  const std::string blob = binary_blob(300 * 1024);
  srv.on("GET", "/blob", Reply{.headers = {{"Content-Type", "image/png"}}, .body = blob});
  srv.on("GET", "/empty", Reply{.body = ""});
  srv.on("GET", "/cut", Reply{.body = blob, .cutAfter = 100 * 1024});
  srv.on("GET", "/gone", Reply{.status = 404, .body = "no such file"});
  Client client;
  TempDir dir;

  auto res = client.download(bg(), {.url = srv.baseURL() + "/blob"}, (dir / "a").string());
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Type"), "image/png");
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(read_file(dir / "a"), blob);

  // An empty 2xx body still has to create the file, even though no body byte ever arrives to be
  // written.
  ASSERT_TRUE(client.download(bg(), {.url = srv.baseURL() + "/empty"}, (dir / "e").string()).ok());
  EXPECT_TRUE(fs::exists(dir / "e"));
  EXPECT_EQ(fs::file_size(dir / "e"), 0u);

  // A leftover partial file is truncated; a failed transfer changes nothing and leaves no part.
  { std::ofstream(dir / "old", std::ios::binary) << "previous"; }
  { std::ofstream(dir / "old.part", std::ios::binary) << "stale stale stale"; }
  res = client.download(bg(), {.url = srv.baseURL() + "/cut"}, (dir / "old").string());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(failure_kind(res.error()), FailureKind::Transfer) << res.error().text();
  // The old content survives because new bytes go to the partial file and the rename never
  // happens.
  EXPECT_EQ(read_file(dir / "old"), "previous");
  EXPECT_FALSE(fs::exists(dir / "old.part"));

  res = client.download(bg(), {.url = srv.baseURL() + "/gone"}, (dir / "g").string());
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "no such file");
  EXPECT_FALSE(fs::exists(dir / "g"));

  // before_rename runs with the whole file still aside; its error leaves nothing in place.
  for (bool refuse : {false, true}) {
    const fs::path target = dir / (refuse ? "refused" : "checked");
    // The checks inside the callback would pass unnoticed if it were never called, so this flag
    // proves that it ran.
    bool ran = false;
    Request req{.url = srv.baseURL() + "/blob"};
    // Uses EXPECT and not ASSERT because a failed ASSERT executes a plain return, which does not
    // compile in a lambda that returns Error. A default-constructed Error means success and lets
    // the rename go ahead.
    req.before_rename = [&](const Response& got) -> Error {
      ran = true;
      EXPECT_EQ(got.header("Content-Type"), "image/png");
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(fs::file_size(target.string() + ".part"), blob.size());
      return refuse ? Error::make("type file: disk full") : Error();
    };
    res = client.download(bg(), req, target.string());
    EXPECT_TRUE(ran);
    EXPECT_EQ(fs::exists(target), !refuse);
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    if (refuse) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(failure_kind(res.error()), FailureKind::LocalIo);
      // The callback's text arrives unchanged, while the kind tells the caller that the fault was
      // local.
      EXPECT_EQ(res.error().text(), "type file: disk full");
    } else {
      EXPECT_TRUE(res.ok());
      // Removed so that the entry count at the end of the test stays at three.
      fs::remove(target);
    }
  }

  // The body cap applies to the file too.
  Client capped(Client::Options{.max_body_bytes = 1000});
  res = capped.download(bg(), {.url = srv.baseURL() + "/blob"}, (dir / "big").string());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(failure_kind(res.error()), FailureKind::BodyTooLarge);

  // An unwritable target fails as a local error.
  res = client.download(bg(), {.url = srv.baseURL() + "/blob"}, (dir / "no-dir" / "x").string());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(failure_kind(res.error()), FailureKind::LocalIo) << res.error().text();

  // One count covers every failed download above: no target and no partial file of theirs may
  // exist, and the missing directory must not have been created.
  EXPECT_EQ(dir.entries(), 3u);  // a, e, old
}

TEST(HttpClient, StreamedUploads) {
  FakeHttpServer srv;
  srv.on("*", "/up", Reply{.status = 200, .body = "stored"});
  Client client;
  TempDir dir;
  // The size is 262161 bytes, an odd number, so any buffer of even size ends with a short read.
  const std::string blob = binary_blob(256 * 1024 + 17);
  { std::ofstream(dir / "sample.wav", std::ios::binary) << blob; }

  auto res = client.do_request(bg(), {.method = "PUT",
                                      .url = srv.baseURL() + "/up",
                                      .headers = {{"Content-Type", "audio/wav"}},
                                      .body_file = (dir / "sample.wav").string()});
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "stored");
  auto r = srv.requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(blob.size()));
  EXPECT_FALSE(r.chunked);
  // Comparing inside EXPECT_TRUE keeps a quarter of a megabyte of binary data out of the failure
  // message.
  EXPECT_TRUE(r.body == blob);

  // A reader of unknown length goes out chunked, with the method asked for.
  std::size_t offset = 0;
  auto reader = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    // Hands out at most 1000 bytes, and never more than the buffer or the rest of the blob. With a
    // buffer of at least 1000 bytes that makes 262 full reads, one of 161 bytes, and then 0, which
    // marks the end of the body. offset stays at the end afterwards, so this reader serves one
    // call only.
    const std::size_t k = std::min<std::size_t>({n, 1000, blob.size() - offset});
    std::copy_n(blob.data() + offset, k, buf);
    offset += k;
    return k;
  };
  res = client.do_request(bg(), {.method = "POST", .url = srv.baseURL() + "/up", .body_reader = reader});
  ASSERT_TRUE(res.ok()) << res.error().text();
  r = srv.requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.body == blob);

  // The reader's error ends the call and stays attached.
  const Error disk_gone = sentinel("disk gone");
  int calls = 0;
  // Ten bytes are announced, but the reader gives one and then fails, so the body can never be
  // completed. The call must report the reader's error and not a generic transfer failure.
  res = client.do_request(bg(), {.method = "PUT",
                                 .url = srv.baseURL() + "/up",
                                 .body_reader = [&](char* buf, std::size_t) -> Result<std::size_t> {
                                   if (++calls > 1) return disk_gone;
                                   buf[0] = 'x';
                                   return std::size_t{1};
                                 },
                                 .body_size = 10});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(failure_kind(res.error()), FailureKind::LocalIo);
  // is() finds the reader's own error object in the chain, so callers can test for a cause they
  // defined themselves.
  EXPECT_TRUE(is(res.error(), disk_gone));
  EXPECT_EQ(res.error().text(), "http: reading request body: disk gone");

  res = client.do_request(bg(), {.method = "PUT", .url = srv.baseURL() + "/up",
                                 .body_file = (dir / "missing").string()});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(failure_kind(res.error()), FailureKind::LocalIo);
}

TEST(HttpClient, ConcurrentCallsShareOneClient) {
  FakeHttpServer srv;
  constexpr int kThreads = 4;
  // Each request waits until all of them are in the server at once (bounded, never hangs).
  std::atomic<int> arrived{0};
  // Acts as a barrier: each handler is held until all four have arrived, so they overlap if the
  // client and the server allow it. Replying with the request's own query, such as "n=2", lets
  // each thread see that it got its own answer.
  srv.on("GET", "/together", [&arrived](const RecordedRequest& r) {
    arrived.fetch_add(1);
    const auto until = Clock::now() + kPromptly;
    while (arrived.load() < kThreads && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return Reply{.body = r.query};
  });
  // Longer than the handlers can hold the calls. If the calls ran strictly one by one, the first
  // three would wait 3 s each and the fourth would pass at once, about 9 s in all; the fault would
  // then show in peakActive() and not as a timeout.
  Client client(Client::Options{.timeout = 10s});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads run. Results are
    // gathered in an atomic and checked after the joins, in the main thread.
    threads.emplace_back([&, i] {
      auto res = client.do_request(bg(), {.url = srv.baseURL() + "/together?n=" + std::to_string(i)});
      if (res.ok() && res->body == "n=" + std::to_string(i)) good.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
  EXPECT_EQ(srv.peakActive(), kThreads);
  // A request is counted done before its reply goes out: the clients have their answers.
  EXPECT_EQ(srv.active(), 0);
}

// A client holding its reply finds the request done: the count drops before the reply goes out
// (counted after the send, a next request could find the one before it still in flight).
TEST(FakeHttpServer, ARequestIsDoneOnceItsReplyIsRead) {
  FakeHttpServer srv;
  srv.on("GET", "/a", Reply{.body = "a"});
  auto conn = testlib::RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  // A count that drops too late would show only now and then, so the exchange is repeated many
  // times on one connection.
  for (int i = 0; i < 200; ++i) {
    // send returns an Error, which is true when something failed, hence ASSERT_FALSE for success.
    ASSERT_FALSE(conn->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = conn->readReply();
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    ASSERT_EQ(srv.active(), 0) << "request " << i;
  }
  EXPECT_EQ(srv.peakActive(), 1);
}

TEST(FakeHttpServer, KeepAliveOrClose) {
  for (bool keep : {true, false}) {
    FakeHttpServer srv(FakeHttpServer::Options{.keepAlive = keep});
    srv.on("POST", "/a", [](const RecordedRequest& r) { return Reply{.body = "echo:" + r.body}; });
    auto conn = testlib::RawConn::dial(srv.port());
    ASSERT_TRUE(conn.ok());
    // Written by hand as two chunks of 3 and 2 bytes, closed by the zero-length chunk, so the
    // handler must see "abcde" with the chunk framing removed.
    ASSERT_FALSE(conn->send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    auto first = conn->readReply();
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first->body, "echo:abcde");
    if (keep) {
      // Follows on the same connection with a Content-Length body. It is understood only if the
      // server consumed the chunked request to its exact end, as leftover bytes would be read as
      // the start of this one.
      ASSERT_FALSE(conn->send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz"));
      auto second = conn->readReply();
      ASSERT_TRUE(second.ok()) << second.error().text();
      EXPECT_EQ(second->body, "echo:z");
      EXPECT_EQ(srv.connections(), 1u);
    } else {
      EXPECT_EQ(first->header("Connection"), "close");
      // The header alone only announces the close; this checks that the server really ends the
      // connection.
      EXPECT_TRUE(conn->waitClosed());
    }
  }
}

}  // namespace
}  // namespace base::http

#include "httpserver/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testlib/raw_http.h"
#include "testlib/sanitizers.h"
#include "testlib/test_server.h"
#include "testlib/ws_client.h"

namespace httpserver {
namespace net_test {

using testlib::RawConn;
using testlib::TestServer;
using namespace std::chrono_literals;

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", path, extra);
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n{}", path, body.size(), extra, body);
}

TEST(Request, TargetAndQuery) {
  Request r("GET", "/a%2Fb/c?x=1&y=a+b%21&x=2&bad=%zz&flag", {});
  EXPECT_EQ(r.path(), "/a/b/c");
  EXPECT_EQ(r.rawPath(), "/a%2Fb/c");
  EXPECT_EQ(r.rawQuery(), "x=1&y=a+b%21&x=2&bad=%zz&flag");
  struct Case {
    const char* name;
    const char* value;
    bool present;
  } cases[] = {{"x", "1", true}, {"y", "a b!", true}, {"flag", "", true}, {"bad", "", false}, {"none", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.query(c.name), c.value) << c.name;
    EXPECT_EQ(r.hasQuery(c.name), c.present) << c.name;
  }
  Request abs("GET", "http://127.0.0.1:9/p?q=1", {});
  EXPECT_EQ(abs.path(), "/p");
  EXPECT_EQ(abs.query("q"), "1");
}

TEST(Headers, CaseInsensitiveFirstValue) {
  Headers h;
  h.add("X-Thing", "one");
  h.add("x-thing", "two");
  EXPECT_EQ(h.get("X-THING"), "one");
  EXPECT_EQ(h.values("x-Thing"), (std::vector<std::string>{"one", "two"}));
  h.set("X-THING", "three");
  EXPECT_EQ(h.values("x-thing"), (std::vector<std::string>{"three"}));
  h.del("x-thing");
  EXPECT_FALSE(h.has("X-Thing"));
  EXPECT_TRUE(hasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(hasToken("keep-alive, Upgraded", "upgrade"));
}

TEST(ResponseRecorder, FirstStatusCountsAndHeadersFreezeAtWrite) {
  ResponseRecorder w;
  w.header().set("A", "1");
  w.writeHeader(201);
  w.writeHeader(500);
  w.header().set("B", "2");
  ASSERT_FALSE(w.write("x"));
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.sentHeaders().get("A"), "1");
  EXPECT_FALSE(w.sentHeaders().has("B"));
  EXPECT_EQ(w.body(), "x");
}

// Handshake checks run before the connection is touched; their answers are plain HTTP errors.
TEST(Upgrader, RefusesWhatIsNoHandshake) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* what;
    const char* method;
    const char* connection;
    const char* upgrade;
    const char* version;
    std::string key;
    int status;
  } cases[] = {
      {"no Connection upgrade", "GET", "keep-alive", "websocket", "13", key, 400},
      {"no Upgrade websocket", "GET", "Upgrade", "h2c", "13", key, 400},
      {"POST", "POST", "Upgrade", "websocket", "13", key, 405},
      {"old version", "GET", "Upgrade", "websocket", "8", key, 400},
      {"short key", "GET", "Upgrade", "websocket", "13", "abc", 400},
      {"missing key", "GET", "Upgrade", "websocket", "13", "", 400},
  };
  for (const auto& c : cases) {
    Headers h;
    h.add("Connection", c.connection);
    h.add("Upgrade", c.upgrade);
    h.add("Sec-WebSocket-Version", c.version);
    if (!c.key.empty()) h.add("Sec-WebSocket-Key", c.key);
    Request r(c.method, "/ws", h);
    ResponseRecorder w;
    auto conn = Upgrader{}.upgrade(w, r);
    EXPECT_FALSE(conn.ok()) << c.what;
    EXPECT_EQ(w.code(), c.status) << c.what;
    EXPECT_EQ(w.body(), std::string(status_text(c.status)) + "\n") << c.what;
  }
}

TEST(WsClient, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(testlib::wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Listen, FailuresAreErrors) {
  EXPECT_FALSE(listen("not-an-address", 0).ok());
  auto first = listen("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(first->port(), 0);
  auto second = listen("127.0.0.1", first->port());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("bind"), std::string::npos) << second.error().text();
}

TEST(Serve, EndsWithServerClosedAfterShutdown) {
  auto l = listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  l->shutdown();
  EXPECT_TRUE(base::is(serve(*l, [](ResponseWriter&, Request&) {}), ErrServerClosed));
}

// The handler sees the request as sent; the answer carries its headers and status.
TEST(Serve, RequestAndAnswer) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    auto body = r.body();
    w.header().set("X-Seen", fmt::format("{}|{}|{}|{}|{}", r.method(), r.path(), r.query("q"), r.header("x-multi"),
                                          body ? *body : body.error().text()));
    w.header().set("X-Evil", "a\r\nInjected: yes");
    w.writeHeader(201);
    w.writeHeader(500);
    (void)w.write("created");
  });
  auto reply = testlib::httpExchange(
      srv.port(), post("/p%20q?q=a+b", "payload", "X-Multi: first\r\nx-multi: second\r\n"));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->header("X-Seen"), "POST|/p q|a b|first|payload");
  EXPECT_FALSE(reply->hasHeader("Injected"));
  EXPECT_EQ(reply->header("Content-Length"), "7");
  EXPECT_EQ(reply->body, "created");
}

// Keep-alive holds only when the request's body was consumed; otherwise the answer says close
// and the connection ends, whatever the handler.
TEST(Serve, UnreadBodyClosesTheConnection) {
  struct Case {
    const char* what;
    bool readBody;
    std::string request;
    const char* answer;
    bool closes;
  } cases[] = {
      {"no body", false, get("/"), "got:", false},
      {"body read", true, post("/", "hello"), "got:hello", false},
      {"body unread", false, post("/", "hello"), "got:", true},
      {"chunked read", true,
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "got:hello", false},
      {"chunked unread", false,
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "got:", true},
      {"client asks close", true, post("/", "hello", "Connection: close\r\n"), "got:hello", true},
  };
  for (const auto& c : cases) {
    bool readBody = c.readBody;
    TestServer srv([readBody](ResponseWriter& w, Request& r) {
      std::string got;
      if (readBody) got = r.body().value_or("ERR");
      (void)w.write("got:" + got);
    });
    auto conn = RawConn::dial(srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE(conn->send(c.request));
    auto reply = conn->readReply();
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error().text();
    EXPECT_EQ(reply->body, c.answer) << c.what;
    EXPECT_EQ(reply->header("Connection") == "close", c.closes) << c.what;
    if (c.closes) {
      EXPECT_TRUE(conn->waitClosed()) << c.what;
    } else {
      ASSERT_FALSE(conn->send(get("/again"))) << c.what;
      auto second = conn->readReply();
      EXPECT_TRUE(second.ok() && second->status == 200) << c.what;
    }
  }
}

// A refusing handler answers at once although the announced body is huge and never comes.
TEST(Serve, HugeUnreadBodyIsNeverWaitedFor) {
  TestServer srv([](ResponseWriter& w, Request&) { w.writeHeader(401); });
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\n"));
  ASSERT_FALSE(conn->send(std::string(64 * 1024, 'a')));
  auto reply = conn->readReply();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(conn->waitClosed());
}

TEST(Serve, ExpectContinueOnlyWhenTheBodyIsRead) {
  for (bool readBody : {true, false}) {
    TestServer srv([readBody](ResponseWriter& w, Request& r) {
      if (!readBody) return w.writeHeader(401);
      (void)w.write("len=" + std::to_string(r.body().value_or("").size()));
    });
    auto conn = RawConn::dial(srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE(conn->send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n"));
    auto first = conn->readReply();
    ASSERT_TRUE(first.ok()) << first.error().text();
    if (!readBody) {
      EXPECT_EQ(first->status, 401);
      EXPECT_EQ(first->header("Connection"), "close");
      continue;
    }
    ASSERT_EQ(first->status, 100);
    ASSERT_FALSE(conn->send(std::string(100000, 'z')));
    auto finalReply = conn->readReply();
    ASSERT_TRUE(finalReply.ok()) << finalReply.error().text();
    EXPECT_EQ(finalReply->status, 200);
    EXPECT_EQ(finalReply->body, "len=100000");
  }
}

TEST(Serve, HeadSendsHeadersOnly) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/plain");
    (void)w.write("hello");
  });
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn->readReply(true);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->header("Content-Length"), "5");
  // No stray body bytes: the next answer on the connection parses.
  ASSERT_FALSE(conn->send(get("/")));
  auto next = conn->readReply();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->body, "hello");
}

// A body byte at offset i of the streamed test answers.
char bodyByte(std::size_t i) { return static_cast<char>('a' + i * 7 % 26); }

std::string bodyBytes(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = bodyByte(from + i);
  return out;
}

// A handler that declares its length gets its body to the client while it is still writing:
// here it waits for the client to have read the first part before writing the rest, which a
// buffered answer could never satisfy.
TEST(Serve, DeclaredLengthStreamsTheBody) {
  constexpr std::size_t kTotal = 8 << 20, kFirst = 1 << 20, kPiece = 4096;
  std::promise<void> clientGotFirst;
  std::atomic<bool> handlerSawClient{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/small") return (void)w.write("small");
    w.header().set("Content-Length", std::to_string(kTotal));
    for (std::size_t off = 0; off < kFirst; off += kPiece) ASSERT_FALSE(w.write(bodyBytes(off, kPiece)));
    handlerSawClient =
        clientGotFirst.get_future().wait_for(testlib::kIoBound) == std::future_status::ready;
    for (std::size_t off = kFirst; off < kTotal; off += kPiece) ASSERT_FALSE(w.write(bodyBytes(off, kPiece)));
  });
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send(get("/big")));
  auto head = conn->readUntil("\r\n\r\n", testlib::kIoBound);
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_NE(head->find("Content-Length: " + std::to_string(kTotal) + "\r\n"), std::string::npos) << *head;
  EXPECT_EQ(head->find("chunked"), std::string::npos) << *head;
  auto first = conn->readExact(kFirst, testlib::kIoBound);
  ASSERT_TRUE(first.ok()) << first.error().text();
  clientGotFirst.set_value();
  auto rest = conn->readExact(kTotal - kFirst, testlib::kIoBound);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  EXPECT_TRUE(handlerSawClient);
  EXPECT_TRUE(*first + *rest == bodyBytes(0, kTotal));
  // The answer ended exactly at its length: the connection serves the next request.
  ASSERT_FALSE(conn->send(get("/small")));
  auto next = conn->readReply();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->body, "small");
}

// HEAD answers carry the handler's Content-Length and no body bytes, whether or not the handler
// wrote its body; a write past the declared length is refused and the answer stays whole.
TEST(Serve, DeclaredLengthForHeadAndOverlongWrites) {
  std::atomic<bool> overlongRefused{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    w.header().set("Content-Length", "12345");
    if (r.path() == "/written") (void)w.write(bodyBytes(0, 12345));
    if (r.path() == "/overlong") {
      w.header().set("Content-Length", "5");
      EXPECT_FALSE(w.write("hello"));
      overlongRefused = base::is(w.write("!"), ErrContentLength);
    }
  });
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  for (const char* path : {"/silent", "/written"}) {
    ASSERT_FALSE(conn->send(fmt::format("HEAD {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
    auto head = conn->readReply(true);
    ASSERT_TRUE(head.ok()) << path << ": " << head.error().text();
    EXPECT_EQ(head->status, 200) << path;
    EXPECT_EQ(head->header("Content-Length"), "12345") << path;
  }
  ASSERT_FALSE(conn->send(get("/overlong")));
  auto whole = conn->readReply();
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(whole->body, "hello");
  EXPECT_TRUE(overlongRefused);
  // No stray bytes on the connection: the next answer parses.
  ASSERT_FALSE(conn->send(get("/written")));
  auto next = conn->readReply();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->body, bodyBytes(0, 12345));
}

// A streamed body that ends short (the handler's source failed, or it threw) cuts the
// connection: the client never gets a complete-looking answer.
TEST(Serve, StreamedBodyEndingShortAbortsTheConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.header().set("Content-Length", std::to_string(1 << 20));
    (void)w.write(bodyBytes(0, 200 * 1024));
    if (r.path() == "/throw") throw std::runtime_error("source failed");
  });
  for (const char* path : {"/short", "/throw"}) {
    auto conn = RawConn::dial(srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE(conn->send(get(path)));
    auto head = conn->readUntil("\r\n\r\n", testlib::kIoBound);
    ASSERT_TRUE(head.ok()) << path << ": " << head.error().text();
    EXPECT_NE(head->find("Content-Length: 1048576\r\n"), std::string::npos) << path;
    auto body = conn->readExact(1 << 20, testlib::kIoBound);
    EXPECT_FALSE(body.ok()) << path;
    EXPECT_TRUE(conn->waitClosed()) << path;
  }
}

// When the client goes away mid-body, the handler's writes fail instead of going on.
TEST(Serve, StreamedWritesFailOnceTheClientIsGone) {
  constexpr std::size_t kTotal = std::size_t{256} << 20, kPiece = 64 * 1024;
  std::promise<std::size_t> writtenAtFailure;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", std::to_string(kTotal));
    const std::string piece = bodyBytes(0, kPiece);
    std::size_t sent = 0;
    while (sent < kTotal && !w.write(piece)) sent += kPiece;
    writtenAtFailure.set_value(sent);
  });
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send(get("/")));
  ASSERT_TRUE(conn->readUntil("\r\n\r\n", testlib::kIoBound).ok());
  conn->close();
  auto result = writtenAtFailure.get_future();
  ASSERT_EQ(result.wait_for(testlib::kIoBound), std::future_status::ready);
  EXPECT_LT(result.get(), kTotal);
}

TEST(Serve, BadRequestsAndFailingHandlers) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/throw") throw std::runtime_error("boom");
    // A header value longer than the HTTP library keeps: the answer cannot be built.
    if (r.path() == "/unsendable") w.header().set("X-Long", std::string(100 * 1024, 'v'));
    (void)w.write("ok");
  });
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", 400},
      {"bad escape", get("/a%zz"), 400},
      {"throwing handler", get("/throw"), 500},
      {"huge header", get("/", "X-Big: " + std::string(2 << 20, 'a') + "\r\n"), 431},
      {"one header line too long for the parser", get("/", "X-Big: " + std::string(100 * 1024, 'a') + "\r\n"), 431},
      {"an answer that cannot be built", get("/unsendable"), 500},
  };
  for (const auto& c : cases) {
    auto reply = testlib::httpExchange(srv.port(), c.request);
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error().text();
    EXPECT_EQ(reply->status, c.status) << c.what;
  }
  auto fine = testlib::httpExchange(srv.port(), get("/"));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->body, "ok");
}

// Deadlines short enough for a test; the connection bound left to the open-files limit.
ServeOptions quick(std::chrono::milliseconds header, std::chrono::milliseconds idle) {
  ServeOptions o;
  o.headerTimeout = header;
  o.idleTimeout = idle;
  return o;
}

// A header that does not arrive in time closes the connection without an answer, whether
// nothing came or it trickles in; a kept-alive connection may stay idle longer than the header's
// deadline, and closes once it was idle for its own.
TEST(Serve, HeaderAndIdleDeadlines) {
  {
    TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, quick(200ms, 1h));
    auto silent = RawConn::dial(srv.port());
    auto trickle = RawConn::dial(srv.port());
    ASSERT_TRUE(silent.ok() && trickle.ok());
    const std::string request = get("/");
    for (std::size_t i = 0; i < request.size() && !trickle->send(request.substr(i, 1)); ++i) {
      if (trickle->readable(50ms)) break;
    }
    auto silentGot = silent->readToClose();
    auto trickleGot = trickle->readToClose();
    ASSERT_TRUE(silentGot.ok()) << silentGot.error().text();
    ASSERT_TRUE(trickleGot.ok()) << trickleGot.error().text();
    EXPECT_EQ(*silentGot, "");
    EXPECT_EQ(*trickleGot, "");

    // Between requests the header's deadline does not count.
    auto kept = RawConn::dial(srv.port());
    ASSERT_TRUE(kept.ok());
    ASSERT_FALSE(kept->send(get("/")));
    ASSERT_TRUE(kept->readReply().ok());
    std::this_thread::sleep_for(600ms);
    ASSERT_FALSE(kept->send(get("/")));
    auto again = kept->readReply();
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->body, "ok");
  }
  {
    TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, quick(1h, 200ms));
    auto idle = RawConn::dial(srv.port());
    ASSERT_TRUE(idle.ok());
    ASSERT_FALSE(idle->send(get("/")));
    auto first = idle->readReply();
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first->header("Connection"), "");
    auto rest = idle->readToClose();
    ASSERT_TRUE(rest.ok()) << rest.error().text();
    EXPECT_EQ(*rest, "");
  }
}

// At most maxPreAuth connections without the token: each new one closes the oldest of them,
// never itself and never one that passed the check.
TEST(Serve, TheOldestConnectionWithoutTheTokenMakesRoom) {
  ServeOptions o;
  o.maxPreAuth = 3;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.header("X-Token") == "yes") r.passedTokenCheck();
        (void)w.write("ok");
      },
      o);
  const std::string withToken = get("/", "X-Token: yes\r\n");
  auto exchange = [](RawConn& c, const std::string& request) {
    if (c.send(request)) return std::string("send failed");
    auto reply = c.readReply();
    return reply.ok() ? reply->body : reply.error().text();
  };
  auto authed = RawConn::dial(srv.port());
  ASSERT_TRUE(authed.ok());
  ASSERT_EQ(exchange(*authed, withToken), "ok");

  std::vector<RawConn> first;
  for (int i = 0; i < 4; ++i) {
    auto c = RawConn::dial(srv.port());
    ASSERT_TRUE(c.ok());
    first.push_back(std::move(c).value());
  }
  // The fourth closed the first; the second and third are served, one of them with the token.
  auto closed = first[0].readToClose();
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(*closed, "");
  EXPECT_EQ(exchange(first[1], withToken), "ok");
  EXPECT_EQ(exchange(first[2], get("/")), "ok");

  // Without the token now: the third and fourth. Ten more close them and seven of their own.
  std::vector<RawConn> more;
  for (int i = 0; i < 10; ++i) {
    auto c = RawConn::dial(srv.port());
    ASSERT_TRUE(c.ok());
    more.push_back(std::move(c).value());
  }
  EXPECT_EQ(exchange(more[9], get("/")), "ok");
  for (RawConn* gone : {&first[2], &first[3], &more[0], &more[6]}) EXPECT_TRUE(gone->waitClosed());
  EXPECT_EQ(exchange(more[7], get("/")), "ok");
  EXPECT_EQ(exchange(*authed, get("/")), "ok");
  EXPECT_EQ(exchange(first[1], get("/")), "ok");
}

// A handler with the token may take as long as it needs, and so may its body; neither the
// deadlines nor new connections cut them.
TEST(Serve, NoDeadlineForHandlersAndBodiesWithTheToken) {
  ServeOptions o = quick(100ms, 100ms);
  o.maxPreAuth = 2;
  std::promise<void> slowStarted;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        r.passedTokenCheck();
        if (r.path() == "/slow") {
          slowStarted.set_value();
          std::this_thread::sleep_for(500ms);
        }
        auto body = r.body();
        (void)w.write(body ? "got:" + *body : "failed: " + body.error().text());
      },
      o);
  auto slow = RawConn::dial(srv.port());
  ASSERT_TRUE(slow.ok());
  ASSERT_FALSE(slow->send(get("/slow")));
  ASSERT_EQ(slowStarted.get_future().wait_for(testlib::kIoBound), std::future_status::ready);
  std::vector<RawConn> others;
  for (int i = 0; i < 5; ++i) {
    auto c = RawConn::dial(srv.port());
    ASSERT_TRUE(c.ok());
    others.push_back(std::move(c).value());
  }
  auto reply = slow->readReply();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->body, "got:");

  auto upload = RawConn::dial(srv.port());
  ASSERT_TRUE(upload.ok());
  ASSERT_FALSE(upload->send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc"));
  for (const char* piece : {"def", "ghi"}) {
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(upload->send(piece));
  }
  auto uploaded = upload->readReply();
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().text();
  EXPECT_EQ(uploaded->body, "got:abcdefghi");
}

// A Transfer-Encoding whose last coding is not "chunked" leaves the body's end unknown: 400 and
// the connection closes, so the body is never taken for a second request.
TEST(Serve, TransferEncodingThatDoesNotEndInChunked) {
  std::atomic<int> smuggled{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/smuggled") ++smuggled;
    auto body = r.body();
    (void)w.write("got:" + body.value_or("ERR"));
  });
  const std::string inner = get("/smuggled");
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
  struct Case {
    const char* coding;
    int status;
  } cases[] = {{"gzip", 400}, {"xchunked", 400}, {"chunked, gzip", 400}, {"chunked;x=1, identity", 400},
               {"gzip, chunked", 200}, {"Chunked", 200}};
  for (const auto& c : cases) {
    auto conn = RawConn::dial(srv.port());
    ASSERT_TRUE(conn.ok());
    const std::string body = c.status == 200 ? chunk : inner;
    ASSERT_FALSE(conn->send(fmt::format("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {}\r\n\r\n{}", c.coding, body)));
    auto reply = conn->readReply();
    ASSERT_TRUE(reply.ok()) << c.coding << ": " << reply.error().text();
    EXPECT_EQ(reply->status, c.status) << c.coding;
    if (c.status == 400) {
      EXPECT_EQ(reply->header("Connection"), "close") << c.coding;
      auto rest = conn->readToClose();
      ASSERT_TRUE(rest.ok()) << c.coding;
      EXPECT_EQ(*rest, "") << c.coding;
    } else {
      EXPECT_EQ(reply->body, "got:" + inner) << c.coding;
    }
  }
  EXPECT_EQ(smuggled.load(), 0);
}

// The request's context ends when the client goes away while the handler runs (closed, reset,
// or gone in the middle of the body), and when the handler returns; a client that only sends its
// next request early is still there.
TEST(Serve, ClientGoneCancelsTheRequestsContext) {
  struct Seen {
    std::promise<void> waiting;
    std::promise<std::string> ended;
  };
  std::mutex mu;
  std::shared_ptr<Seen> seen;
  std::optional<base::Context> kept;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/next") return (void)w.write("next");
    std::shared_ptr<Seen> s;
    {
      std::lock_guard lk(mu);
      s = seen;
      kept = r.context();
    }
    auto body = r.body();
    s->waiting.set_value();
    const base::Context& ctx = r.context();
    const bool ended = r.path() == "/stays" ? ctx.wait_for(300ms) : ctx.wait_for(testlib::kIoBound);
    s->ended.set_value(!body ? "body failed, " + ctx.err().text() : ended ? ctx.err().text() : "still there");
    (void)w.write("done");
  });
  struct Case {
    const char* what;
    std::string request;
    std::string rest;  // sent once the handler waits
    bool reset;
    const char* seen;
  } cases[] = {
      {"closed", get("/"), "", false, "context canceled"},
      {"closed after the body", post("/", "payload"), "", false, "context canceled"},
      {"reset", get("/"), "", true, "context canceled"},
      {"gone in the middle of the body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", "", false,
       "body failed, context canceled"},
      {"next request early", get("/stays"), get("/next"), false, "still there"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<Seen>();
    {
      std::lock_guard lk(mu);
      seen = s;
    }
    auto conn = RawConn::dial(srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE(conn->send(c.request));
    if (std::string(c.what) == "gone in the middle of the body") {
      conn->close();
    } else {
      ASSERT_EQ(s->waiting.get_future().wait_for(testlib::kIoBound), std::future_status::ready) << c.what;
      if (!c.rest.empty()) {
        ASSERT_FALSE(conn->send(c.rest));
      } else if (c.reset) {
        conn->reset();
      } else {
        conn->close();
      }
    }
    auto ended = s->ended.get_future();
    ASSERT_EQ(ended.wait_for(testlib::kIoBound), std::future_status::ready) << c.what;
    EXPECT_EQ(ended.get(), c.seen) << c.what;
    if (!c.rest.empty()) {
      auto first = conn->readReply();
      auto second = conn->readReply();
      ASSERT_TRUE(first.ok() && second.ok()) << c.what;
      EXPECT_EQ(first->body + "," + second->body, "done,next") << c.what;
      std::lock_guard lk(mu);
      EXPECT_TRUE(kept && kept->done()) << "the handler returned: its context is over";
    }
  }
}

// serve returns only once every handler's task has ended: handlers still running at shutdown
// see their context end and finish before it, on a fresh task or a reused idle one.
TEST(Serve, ShutdownWaitsForEveryHandler) {
  constexpr int kHandlers = 4;
  std::atomic<int> waiting{0}, ended{0};
  auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/quick") return (void)w.write("quick");
    ++waiting;
    r.context().wait_for(testlib::kIoBound);
    std::this_thread::sleep_for(50ms);  // still busy after the context ended
    ++ended;
  });
  // One task first serves a quick request and then waits idle for the next one.
  auto reused = RawConn::dial(srv->port());
  ASSERT_TRUE(reused.ok());
  ASSERT_FALSE(reused->send(get("/quick")));
  auto quick = reused->readReply();
  ASSERT_TRUE(quick.ok()) << quick.error().text();
  EXPECT_EQ(quick->body, "quick");
  ASSERT_FALSE(reused->send(get("/slow")));
  std::vector<RawConn> conns;
  for (int i = 1; i < kHandlers; ++i) {
    auto c = RawConn::dial(srv->port());
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->send(get("/slow")));
    conns.push_back(std::move(*c));
  }
  const auto bound = std::chrono::steady_clock::now() + testlib::kIoBound;
  while (waiting < kHandlers && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting, kHandlers);
  EXPECT_TRUE(base::is(srv->stop(), ErrServerClosed));
  EXPECT_EQ(ended, kHandlers);
}

// With no descriptor left the accept fails every time it is retried; its log line comes at most
// once a second, and the connections waiting in the backlog are served once descriptors are free.
TEST(Serve, AcceptFailuresAreLoggedAtMostOnceASecond) {
  if (testlib::kAddressSanitizer) {
    // The undefined-behaviour checks that come with the address sanitizer make a pipe to test
    // whether memory can be read; with no descriptor left they report a fault that is none.
    GTEST_SKIP() << "needs a process that can run out of descriptors";
  }
  std::mutex mu;
  int lines = 0;
  base::set_log_sink([&](std::string_view line) {
    if (line.find("http: accept: ") == std::string_view::npos) return;
    std::lock_guard lk(mu);
    ++lines;
  });
  struct restore {
    rlimit saved{};
    restore() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~restore() {
      ::setrlimit(RLIMIT_NOFILE, &saved);
      base::set_log_sink(nullptr);
    }
  } restored;
  ServeOptions o;
  o.maxPreAuth = 16;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  // Client sockets made while descriptors are free, connected once none are left.
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int lowestFree = 0;
  while (::fcntl(lowestFree, F_GETFD) >= 0) ++lowestFree;
  rlimit none = restored.saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);  // a new descriptor always takes the lowest free number
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(srv.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : waiting) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto firstBound = std::chrono::steady_clock::now() + testlib::kIoBound;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (lines > 0) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), firstBound) << "the accept never failed";
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1300ms);  // some 26 retries
  {
    std::lock_guard lk(mu);
    EXPECT_LE(lines, 2);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &restored.saved), 0);
  const std::string request = get("/");
  ASSERT_EQ(::send(waiting[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char got[256] = {};
  pollfd p{waiting[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(testlib::kIoBound.count())), 1);
  ASSERT_GT(::recv(waiting[0], got, sizeof got - 1, 0), 0);
  EXPECT_EQ(std::string_view(got).substr(0, 15), "HTTP/1.1 200 OK");
  for (int fd : waiting) ::close(fd);
}

// Keeps the connections an upgrading handler made, and the close callbacks seen.
struct WsProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WsConn>> conns;
  int closed = 0;

  HandlerFunc handler(std::size_t queue = 256) {
    return [this, queue](ResponseWriter& w, Request& r) {
      Upgrader up;
      up.sendQueue = queue;
      auto c = up.upgrade(w, r);
      if (!c) return;
      {
        std::lock_guard lk(mu);
        conns.push_back(*c);
      }
      cv.notify_all();
      (*c)->start([this] {
        std::lock_guard lk(mu);
        ++closed;
        cv.notify_all();
      });
    };
  }
  std::shared_ptr<WsConn> waitConn(std::size_t i) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, testlib::kIoBound, [&] { return conns.size() > i; });
    return conns.size() > i ? conns[i] : nullptr;
  }
  bool waitClosed(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, testlib::kIoBound, [&] { return closed >= n; });
  }
};

TEST(WebSocket, MessagesInOrderAndPeerCloseEndsTheConnection) {
  WsProbe probe;
  TestServer srv(probe.handler());
  auto refused = testlib::httpExchange(srv.port(), get("/ws"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 400);

  auto client = testlib::WsClient::connect(srv.port(), "/ws?x=1");
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto conn = probe.waitConn(0);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(client->sendText("ignored"));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(conn->sendText("m" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) {
    auto m = client->recvText();
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(*m, "m" + std::to_string(i));
  }
  client->close();
  ASSERT_TRUE(probe.waitClosed(1));
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(conn->sendText("late"));
}

// A peer that stops reading fills its queue; the next send fails at once and the connection
// is dropped, never blocking the sender.
TEST(WebSocket, FullQueueDropsTheConnection) {
  WsProbe probe;
  TestServer srv(probe.handler(8));
  auto stalled = testlib::WsClient::connect(srv.port(), "/ws", 4096);
  ASSERT_TRUE(stalled.ok()) << stalled.error().text();
  auto conn = probe.waitConn(0);
  ASSERT_TRUE(conn);
  const std::string big(256 * 1024, 'x');
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) refused = !conn->sendText(big);
  EXPECT_TRUE(refused);
  ASSERT_TRUE(probe.waitClosed(1));
  EXPECT_TRUE(stalled->waitClosed());
}

// Shutdown ends idle keep-alive connections and WebSockets, and serve returns.
TEST(WebSocket, ShutdownEndsEveryConnection) {
  WsProbe probe;
  auto srv = std::make_unique<TestServer>(probe.handler());
  auto idle = RawConn::dial(srv->port());
  ASSERT_TRUE(idle.ok());
  auto client = testlib::WsClient::connect(srv->port(), "/ws");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(probe.waitConn(0));
  EXPECT_TRUE(base::is(srv->stop(), ErrServerClosed));
  EXPECT_TRUE(probe.waitClosed(1));
  EXPECT_TRUE(client->waitClosed());
  EXPECT_TRUE(idle->waitClosed());
  EXPECT_FALSE(probe.conns[0]->sendText("after"));
}

}  // namespace net_test
}  // namespace httpserver

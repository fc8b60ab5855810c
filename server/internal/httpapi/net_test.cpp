/*
 * Exercises the HTTP layer from its value types up to live connections. The first tests use
 * requests, headers, the recorder and the upgrade checks purely in memory. The Serve tests start a
 * server around a small handler and speak raw bytes to it over a socket, so that framing,
 * connection reuse and early closing can be observed. The WebSocket tests put a probe inside the
 * handler, which hands the server's side of each connection back to the test thread. Waits on the
 * other side are mostly bounded, so a stuck server shows as a failed expectation.
 */
#include "httpapi/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "httpapi/test_server.h"
#include "testlib/raw_http.h"
#include "testlib/ws_client.h"

namespace httpapi {
namespace net_test {

using testlib::RawConn;

// Builds a whole request as text. The extra argument must be complete header lines, each ending in
// CRLF, because the CRLF that follows it is the blank line closing the head.
std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", path, extra);
}

// Content-Length is taken from the body's byte count, so the framing matches what is sent. Tests
// that need a false length or chunks spell the request out themselves.
std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n{}", path, body.size(), extra, body);
}

// The path is decoded while raw_path and raw_query keep the bytes as sent, so an escaped slash can
// still be told from a real one: "/a%2Fb/c" reads as "/a/b/c" in the first and stays as it is in
// the second.
TEST(Request, TargetAndQuery) {
  Request r("GET", "/a%2Fb/c?x=1&y=a+b%21&x=2&bad=%zz&flag", {});
  EXPECT_EQ(r.path(), "/a/b/c");
  EXPECT_EQ(r.raw_path(), "/a%2Fb/c");
  EXPECT_EQ(r.raw_query(), "x=1&y=a+b%21&x=2&bad=%zz&flag");
  // Presence is checked apart from the value because both "flag" and "none" give an empty string.
  // The pair with the broken escape %zz counts as absent, x gives the first of its two values, and
  // "a+b%21" decodes to "a b!".
  struct Case {
    const char* name;
    const char* value;
    bool present;
  } cases[] = {{"x", "1", true}, {"y", "a b!", true}, {"flag", "", true}, {"bad", "", false}, {"none", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.query(c.name), c.value) << c.name;
    EXPECT_EQ(r.has_query(c.name), c.present) << c.name;
  }
  // A target in absolute form loses its scheme and authority, leaving "/p" as the path.
  Request abs("GET", "http://127.0.0.1:9/p?q=1", {});
  EXPECT_EQ(abs.path(), "/p");
  EXPECT_EQ(abs.query("q"), "1");
}

// Names match in any case. Adding appends and keeps the order, while setting replaces every value
// held under the name. Tokens match whole, so "Upgraded" does not pass for "upgrade".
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
  EXPECT_TRUE(has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_FALSE(has_token("keep-alive, Upgraded", "upgrade"));
}

// The first write_header takes the snapshot of the headers: B, set after it but before the body is
// written, is missing from sent_headers, and the later 500 changes nothing.
TEST(ResponseRecorder, FirstStatusCountsAndHeadersFreezeAtWrite) {
  ResponseRecorder w;
  w.header().set("A", "1");
  w.write_header(201);
  w.write_header(500);
  w.header().set("B", "2");
  // A write returns an error value that is false on success, hence the ASSERT_FALSE around calls
  // that should work.
  ASSERT_FALSE(w.write("x"));
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.sent_headers().get("A"), "1");
  EXPECT_FALSE(w.sent_headers().has("B"));
  EXPECT_EQ(w.body(), "x");
}

// Handshake checks run before the connection is touched; their answers are plain HTTP errors.
TEST(Upgrader, RefusesWhatIsNoHandshake) {
  // A well-formed key shared by the rows that are about something else, so each of them is refused
  // for its own field.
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
  // The recorder has no socket behind it, so each refusal must come from the request alone.
  for (const auto& c : cases) {
    Headers h;
    h.add("Connection", c.connection);
    h.add("Upgrade", c.upgrade);
    h.add("Sec-WebSocket-Version", c.version);
    // An empty key leaves the header out altogether; the last row tests a missing header, not an
    // empty one.
    if (!c.key.empty()) h.add("Sec-WebSocket-Key", c.key);
    Request r(c.method, "/ws", h);
    ResponseRecorder w;
    auto conn = Upgrader{}.upgrade(w, r);
    EXPECT_FALSE(conn.ok()) << c.what;
    EXPECT_EQ(w.code(), c.status) << c.what;
    // The refusal's body is the standard text of its status and a newline.
    EXPECT_EQ(w.body(), std::string(status_text(c.status)) + "\n") << c.what;
  }
}

// Checks the test client's own calculation against the example pair in RFC 6455, with no server
// involved.
TEST(WsClient, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(testlib::ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Failures come back as error results. Port 0 lets the system pick a free port, which the second
// listen then asks for while the first listener still holds it.
TEST(Listen, FailuresAreErrors) {
  EXPECT_FALSE(listen("not-an-address", 0).ok());
  auto first = listen("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_NE(first->port(), 0);
  auto second = listen("127.0.0.1", first->port());
  ASSERT_FALSE(second.ok());
  // The text must name the step that failed, so that a taken port can be told from a bad address.
  EXPECT_NE(second.error().text().find("bind"), std::string::npos) << second.error().text();
}

// The shutdown comes before serve is even called, and serve must still return with the sentinel
// instead of waiting for connections.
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
    // Packs what the handler saw into one header, so a single comparison covers method, decoded
    // path, query, the first of two repeated headers and the body.
    w.header().set("X-Seen", fmt::format("{}|{}|{}|{}|{}", r.method(), r.path(), r.query("q"), r.header("x-multi"),
                                          body ? *body : body.error().text()));
    // A line break inside a value must not start a header of its own; the client later checks that
    // no "Injected" header arrived.
    w.header().set("X-Evil", "a\r\nInjected: yes");
    w.write_header(201);
    w.write_header(500);
    (void)w.write("created");
  });
  auto reply = testlib::http_exchange(
      srv.port(), post("/p%20q?q=a+b", "payload", "X-Multi: first\r\nx-multi: second\r\n"));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->header("X-Seen"), "POST|/p q|a b|first|payload");
  EXPECT_FALSE(reply->has_header("Injected"));
  // The handler declared no length, so the server supplies it: "created" is 7 bytes.
  EXPECT_EQ(reply->header("Content-Length"), "7");
  EXPECT_EQ(reply->body, "created");
}

// Keep-alive holds only when the request's body was consumed; otherwise the answer says close
// and the connection ends, whatever the handler.
TEST(Serve, UnreadBodyClosesTheConnection) {
  // Each row pairs what the handler does with the body and what must then happen to the
  // connection. The chunked rows show that the rule does not depend on Content-Length: chunks of 3
  // and 2 bytes join to "hello".
  struct Case {
    const char* what;
    bool read_body;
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
    bool read_body = c.read_body;
    TestServer srv([read_body](ResponseWriter& w, Request& r) {
      std::string got;
      // A failed read becomes "ERR" in the answer, so it shows up as a wrong body.
      if (read_body) got = r.body().value_or("ERR");
      (void)w.write("got:" + got);
    });
    auto conn = RawConn::dial(srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE(conn->send(c.request));
    auto reply = conn->read_reply();
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error().text();
    EXPECT_EQ(reply->body, c.answer) << c.what;
    // The header must agree with what the socket does next: "close" exactly in the rows whose
    // connection ends.
    EXPECT_EQ(reply->header("Connection") == "close", c.closes) << c.what;
    if (c.closes) {
      EXPECT_TRUE(conn->wait_closed()) << c.what;
    } else {
      // Reuse is proved by a second request on the same socket. Body bytes left over from the
      // first would be parsed as its start and spoil the answer.
      ASSERT_FALSE(conn->send(get("/again"))) << c.what;
      auto second = conn->read_reply();
      EXPECT_TRUE(second.ok() && second->status == 200) << c.what;
    }
  }
}

// A refusing handler answers at once although the announced body is huge and never comes.
TEST(Serve, HugeUnreadBodyIsNeverWaitedFor) {
  TestServer srv([](ResponseWriter& w, Request&) { w.write_header(401); });
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\n"));
  // Sends 64 KiB of the announced 10,000,000,000 bytes, so the server has unread data on its hands
  // when it answers and closes; the 401 must still reach the client.
  ASSERT_FALSE(conn->send(std::string(64 * 1024, 'a')));
  auto reply = conn->read_reply();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(conn->wait_closed());
}

// The interim 100 answer is tied to the handler asking for the body. A handler that refuses first
// sends its final status straight away, and the client never has to upload the 100000 bytes.
TEST(Serve, ExpectContinueOnlyWhenTheBodyIsRead) {
  for (bool read_body : {true, false}) {
    TestServer srv([read_body](ResponseWriter& w, Request& r) {
      if (!read_body) return w.write_header(401);
      (void)w.write("len=" + std::to_string(r.body().value_or("").size()));
    });
    auto conn = RawConn::dial(srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE(conn->send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n"));
    auto first = conn->read_reply();
    ASSERT_TRUE(first.ok()) << first.error().text();
    if (!read_body) {
      EXPECT_EQ(first->status, 401);
      EXPECT_EQ(first->header("Connection"), "close");
      continue;
    }
    // The body is held back until the 100 has arrived, as a client that sent the Expect header
    // would do.
    ASSERT_EQ(first->status, 100);
    ASSERT_FALSE(conn->send(std::string(100000, 'z')));
    auto final_reply = conn->read_reply();
    ASSERT_TRUE(final_reply.ok()) << final_reply.error().text();
    EXPECT_EQ(final_reply->status, 200);
    EXPECT_EQ(final_reply->body, "len=100000");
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
  // The argument tells the reader that no body follows, although the head announces 5 bytes;
  // without it the reader would have to wait for them.
  auto head = conn->read_reply(true);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->header("Content-Length"), "5");
  // No stray body bytes: the next answer on the connection parses.
  ASSERT_FALSE(conn->send(get("/")));
  auto next = conn->read_reply();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->body, "hello");
}

// A body byte at offset i of the streamed test answers.
char body_byte(std::size_t i) { return static_cast<char>('a' + i * 7 % 26); }

// Depends only on absolute offsets, so pieces written separately join into the same bytes as one
// large call. The pattern repeats every 26 bytes and 4096 is no multiple of 26, so a lost, doubled
// or swapped piece breaks the comparison.
std::string body_bytes(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = body_byte(from + i);
  return out;
}

// A handler that declares its length gets its body to the client while it is still writing:
// here it waits for the client to have read the first part before writing the rest, which a
// buffered answer could never satisfy.
TEST(Serve, DeclaredLengthStreamsTheBody) {
  // 8 MiB in all: 256 pieces of 4096 bytes before the handler waits, and 1792 after.
  constexpr std::size_t kTotal = 8 << 20, kFirst = 1 << 20, kPiece = 4096;
  std::promise<void> client_got_first;
  std::atomic<bool> handler_saw_client{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // Must return before the promise is touched, since a second get_future on the same promise
    // throws.
    if (r.path() == "/small") return (void)w.write("small");
    w.header().set("Content-Length", std::to_string(kTotal));
    for (std::size_t off = 0; off < kFirst; off += kPiece) ASSERT_FALSE(w.write(body_bytes(off, kPiece)));
    // The wait is bounded, so a server that buffers the answer leaves this false instead of
    // hanging the test.
    handler_saw_client =
        client_got_first.get_future().wait_for(testlib::kIoBound) == std::future_status::ready;
    for (std::size_t off = kFirst; off < kTotal; off += kPiece) ASSERT_FALSE(w.write(body_bytes(off, kPiece)));
  });
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send(get("/big")));
  auto head = conn->read_until("\r\n\r\n", testlib::kIoBound);
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_NE(head->find("Content-Length: " + std::to_string(kTotal) + "\r\n"), std::string::npos) << *head;
  EXPECT_EQ(head->find("chunked"), std::string::npos) << *head;
  auto first = conn->read_exact(kFirst, testlib::kIoBound);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Releases the handler only once the whole first MiB has been read here.
  client_got_first.set_value();
  auto rest = conn->read_exact(kTotal - kFirst, testlib::kIoBound);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  // Set before the handler writes its remaining 7 MiB, so it is settled by the time those bytes
  // have been read.
  EXPECT_TRUE(handler_saw_client);
  EXPECT_TRUE(*first + *rest == body_bytes(0, kTotal));
  // The answer ended exactly at its length: the connection serves the next request.
  ASSERT_FALSE(conn->send(get("/small")));
  auto next = conn->read_reply();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->body, "small");
}

// HEAD answers carry the handler's Content-Length and no body bytes, whether or not the handler
// wrote its body; a write past the declared length is refused and the answer stays whole.
TEST(Serve, DeclaredLengthForHeadAndOverlongWrites) {
  std::atomic<bool> overlong_refused{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // A default for every path. The overlong branch can still replace it with 5 because nothing
    // has been written yet.
    w.header().set("Content-Length", "12345");
    if (r.path() == "/written") (void)w.write(body_bytes(0, 12345));
    if (r.path() == "/overlong") {
      w.header().set("Content-Length", "5");
      EXPECT_FALSE(w.write("hello"));
      // The five declared bytes are already used up, so a single further byte is refused with its
      // own error.
      overlong_refused = base::is(w.write("!"), ErrContentLength);
    }
  });
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  // One path writes no body and the other writes all of it; over HEAD the client must not be able
  // to tell them apart.
  for (const char* path : {"/silent", "/written"}) {
    ASSERT_FALSE(conn->send(fmt::format("HEAD {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
    auto head = conn->read_reply(true);
    ASSERT_TRUE(head.ok()) << path << ": " << head.error().text();
    EXPECT_EQ(head->status, 200) << path;
    EXPECT_EQ(head->header("Content-Length"), "12345") << path;
  }
  ASSERT_FALSE(conn->send(get("/overlong")));
  auto whole = conn->read_reply();
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(whole->body, "hello");
  EXPECT_TRUE(overlong_refused);
  // No stray bytes on the connection: the next answer parses.
  ASSERT_FALSE(conn->send(get("/written")));
  auto next = conn->read_reply();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->body, body_bytes(0, 12345));
}

// A streamed body that ends short (the handler's source failed, or it threw) cuts the
// connection: the client never gets a complete-looking answer.
TEST(Serve, StreamedBodyEndingShortAbortsTheConnection) {
  // Declares 1 MiB but writes 200 KiB. The head has left by then, so a throw can no longer become
  // a 500 and cutting the connection is the one honest signal.
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.header().set("Content-Length", std::to_string(1 << 20));
    (void)w.write(body_bytes(0, 200 * 1024));
    if (r.path() == "/throw") throw std::runtime_error("source failed");
  });
  for (const char* path : {"/short", "/throw"}) {
    auto conn = RawConn::dial(srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE(conn->send(get(path)));
    auto head = conn->read_until("\r\n\r\n", testlib::kIoBound);
    ASSERT_TRUE(head.ok()) << path << ": " << head.error().text();
    EXPECT_NE(head->find("Content-Length: 1048576\r\n"), std::string::npos) << path;
    // Asking for the full declared length must fail, for the plain return and for the throw alike.
    auto body = conn->read_exact(1 << 20, testlib::kIoBound);
    EXPECT_FALSE(body.ok()) << path;
    EXPECT_TRUE(conn->wait_closed()) << path;
  }
}

// When the client goes away mid-body, the handler's writes fail instead of going on.
TEST(Serve, StreamedWritesFailOnceTheClientIsGone) {
  // 256 MiB in 4096 pieces, far more than socket buffers normally take in, so the handler cannot
  // finish before it notices that the client has gone.
  constexpr std::size_t kTotal = std::size_t{256} << 20, kPiece = 64 * 1024;
  // Carries the byte count from the handler's thread to the test. It can be set once, which is
  // enough because the test sends a single request.
  std::promise<std::size_t> written_at_failure;
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", std::to_string(kTotal));
    const std::string piece = body_bytes(0, kPiece);
    std::size_t sent = 0;
    while (sent < kTotal && !w.write(piece)) sent += kPiece;
    written_at_failure.set_value(sent);
  });
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send(get("/")));
  // Waiting for the head makes sure the answer is under way before the client closes.
  ASSERT_TRUE(conn->read_until("\r\n\r\n", testlib::kIoBound).ok());
  conn->close();
  auto result = written_at_failure.get_future();
  ASSERT_EQ(result.wait_for(testlib::kIoBound), std::future_status::ready);
  EXPECT_LT(result.get(), kTotal);
}

TEST(Serve, BadRequestsAndFailingHandlers) {
  // The throw comes before anything is written, so the server is still free to answer 500.
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/throw") throw std::runtime_error("boom");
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
  };
  // The same server takes all the rows, and the plain request after them shows that neither bad
  // input nor a throwing handler stopped it.
  for (const auto& c : cases) {
    auto reply = testlib::http_exchange(srv.port(), c.request);
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error().text();
    EXPECT_EQ(reply->status, c.status) << c.what;
  }
  auto fine = testlib::http_exchange(srv.port(), get("/"));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->body, "ok");
}

// Keeps the connections an upgrading handler made, and the close callbacks seen.
struct WsProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WsConn>> conns;
  int closed = 0;

  // The queue size is captured by value and given to each upgrader, letting a test choose a small
  // one.
  HandlerFunc handler(std::size_t queue = 256) {
    return [this, queue](ResponseWriter& w, Request& r) {
      Upgrader up;
      up.send_queue = queue;
      auto c = up.upgrade(w, r);
      // A failed upgrade has already written its error answer, so nothing is left to do here.
      if (!c) return;
      {
        std::lock_guard lk(mu);
        // The connection is stored before it is started, so a close callback can never be counted
        // for one the list does not hold.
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
  // Connections are numbered in the order they were stored. Gives null when the i-th has not come
  // within the time bound, which callers assert on.
  std::shared_ptr<WsConn> wait_conn(std::size_t i) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, testlib::kIoBound, [&] { return conns.size() > i; });
    return conns.size() > i ? conns[i] : nullptr;
  }
  // Waits for at least n closes, so callbacks that ran before the call count too.
  bool wait_closed(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, testlib::kIoBound, [&] { return closed >= n; });
  }
};

TEST(WebSocket, MessagesInOrderAndPeerCloseEndsTheConnection) {
  WsProbe probe;
  TestServer srv(probe.handler());
  // A plain GET is refused and stores nothing, so index 0 still belongs to the real client below.
  auto refused = testlib::http_exchange(srv.port(), get("/ws"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 400);

  auto client = testlib::WsClient::connect(srv.port(), "/ws?x=1");
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto conn = probe.wait_conn(0);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(client->send_text("ignored"));
  // Fifty messages stay well under the handler's default queue setting of 256, so every send must
  // be accepted.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(conn->send_text("m" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) {
    auto m = client->recv_text();
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(*m, "m" + std::to_string(i));
  }
  client->close();
  ASSERT_TRUE(probe.wait_closed(1));
  // After the close callback the connection reports itself closed, and a late send returns false
  // instead of being accepted.
  EXPECT_TRUE(conn->closed());
  EXPECT_FALSE(conn->send_text("late"));
}

// A peer that stops reading fills its queue; the next send fails at once and the connection
// is dropped, never blocking the sender.
TEST(WebSocket, FullQueueDropsTheConnection) {
  WsProbe probe;
  TestServer srv(probe.handler(8));
  auto stalled = testlib::WsClient::connect(srv.port(), "/ws", 4096);
  ASSERT_TRUE(stalled.ok()) << stalled.error().text();
  auto conn = probe.wait_conn(0);
  ASSERT_TRUE(conn);
  const std::string big(256 * 1024, 'x');
  bool refused = false;
  // The bound only keeps a failing test finite: 1000 sends of 256 KiB would be 250 MiB, while the
  // queue is set to 8.
  for (int i = 0; i < 1000 && !refused; ++i) refused = !conn->send_text(big);
  EXPECT_TRUE(refused);
  ASSERT_TRUE(probe.wait_closed(1));
  EXPECT_TRUE(stalled->wait_closed());
}

// Shutdown ends idle keep-alive connections and WebSockets, and serve returns.
TEST(WebSocket, ShutdownEndsEveryConnection) {
  WsProbe probe;
  auto srv = std::make_unique<TestServer>(probe.handler());
  // Never sends a request, so shutdown has to end a connection on which the server is merely
  // waiting for input.
  auto idle = RawConn::dial(srv->port());
  ASSERT_TRUE(idle.ok());
  auto client = testlib::WsClient::connect(srv->port(), "/ws");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(probe.wait_conn(0));
  // Hands back what serve returned, showing that its loop ended through shutdown.
  EXPECT_TRUE(base::is(srv->stop(), ErrServerClosed));
  EXPECT_TRUE(probe.wait_closed(1));
  EXPECT_TRUE(client->wait_closed());
  EXPECT_TRUE(idle->wait_closed());
  EXPECT_FALSE(probe.conns[0]->send_text("after"));
}

}  // namespace net_test
}  // namespace httpapi

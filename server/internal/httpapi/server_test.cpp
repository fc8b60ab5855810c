#include "httpapi/server.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "audio/player.h"
#include "base/log.h"
#include "testlib/log_capture.h"
#include "testlib/raw_http.h"
#include "testlib/route_table.h"
#include "testlib/test_server.h"

namespace httpapi {
namespace server_test {

using testlib::RawConn;

const char* const kToken = "s3cret-token";
const char* const kUnauthorized = "{\"error\":\"unauthorized\"}\n";

struct Frame {
  std::unique_ptr<Server> s = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  testlib::TestServer srv{s->Handler()};  // declared last: stops serving before the Server goes
};

void expectCORS(const testlib::HttpReply& r, const std::string& what) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << what;
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << what;
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Authorization, Content-Type") << what;
}

// The layers in order: CORS (pre-flight answered for any path), token check (health and the
// WebSocket pass), router (404/405 only behind a valid token).
TEST(Frame, CorsTokenCheckAndRouting) {
  Frame f;
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    bool head;
    int status;
    std::string body;
    const char* contentType;
    const char* allow;
    const char* maxAge = "";  // only a pre-flight's answer may be cached
  } cases[] = {
      {"pre-flight on a route", "OPTIONS /api/rooms HTTP/1.1\r\nHost: x\r\n\r\n", false, 204, "", "", "", "7200"},
      {"pre-flight on no route", "OPTIONS /no/such/path HTTP/1.1\r\nHost: x\r\n\r\n", false, 204, "", "", "", "7200"},
      {"health without token", "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, "{\"status\":\"ok\"}\n",
       "application/json", ""},
      {"health HEAD", "HEAD /api/health HTTP/1.1\r\nHost: x\r\n\r\n", true, 200, "", "application/json", ""},
      {"no token", "GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", false, 401, kUnauthorized, "application/json", ""},
      {"wrong token", "GET /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n\r\n", false, 401,
       kUnauthorized, "application/json", ""},
      {"lower-case bearer",
       std::string("GET /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: bearer ") + kToken + "\r\n\r\n", false, 401,
       kUnauthorized, "application/json", ""},
      {"two blanks",
       std::string("GET /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer  ") + kToken + "\r\n\r\n", false, 401,
       kUnauthorized, "application/json", ""},
      {"token prefix only", "GET /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\n\r\n", false, 401,
       kUnauthorized, "application/json", ""},
      {"only the first Authorization counts",
       "GET /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n" + bearer + "\r\n", false, 401,
       kUnauthorized, "application/json", ""},
      {"unknown path without token is 401", "GET /api/nope HTTP/1.1\r\nHost: x\r\n\r\n", false, 401, kUnauthorized,
       "application/json", ""},
      {"unknown path", "GET /api/nope HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", false, 404, "404 page not found\n",
       "text/plain; charset=utf-8", ""},
      {"wrong method", "PATCH /api/health HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", false, 405,
       "Method Not Allowed\n", "text/plain; charset=utf-8", "GET, HEAD"},
      {"wrong method on the open path", "POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", false, 405,
       "Method Not Allowed\n", "text/plain; charset=utf-8", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::dial(f.srv.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE(conn->send(c.request));
    auto r = conn->readReply(c.head);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
    EXPECT_EQ(r->header("Content-Type"), c.contentType) << c.what;
    EXPECT_EQ(r->header("Allow"), c.allow) << c.what;
    EXPECT_EQ(r->header("Access-Control-Max-Age"), c.maxAge) << c.what;
    expectCORS(*r, c.what);
    // Nothing stray follows the answer: the connection serves the next request cleanly.
    ASSERT_FALSE(conn->send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")) << c.what;
    auto next = conn->readReply();
    ASSERT_TRUE(next.ok()) << c.what << ": " << next.error().text();
    EXPECT_EQ(next->body, "{\"status\":\"ok\"}\n") << c.what;
  }
}

// Every route of the table registers (a conflict or a bad pattern would be logged).
TEST(Frame, RouteTableRegistersCleanly) {
  std::vector<std::string> lines;
  base::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto s = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  (void)s->Handler();
  base::set_log_sink({});
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// The router holds exactly the documented route table: nothing missing, nothing extra, no
// route twice.
TEST(Frame, RouterHoldsExactlyTheRouteTable) {
  auto s = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  const std::vector<std::string> got = s->RoutePatterns();
  const std::vector<std::string>& want = testlib::apiRouteTable();
  const std::set<std::string> gotSet(got.begin(), got.end()), wantSet(want.begin(), want.end());
  EXPECT_EQ(got.size(), gotSet.size()) << "a route is registered twice";
  EXPECT_EQ(want.size(), 79u);
  for (const auto& r : wantSet) EXPECT_TRUE(gotSet.count(r)) << "not registered: " << r;
  for (const auto& r : gotSet) EXPECT_TRUE(wantSet.count(r)) << "not in the table: " << r;
}

// The wire strips blanks around header values; in memory, a trailing blank must not pass.
TEST(Frame, TokenCheckIsExact) {
  auto s = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  auto h = s->Handler();
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {
      {std::string("Bearer ") + kToken, 404},
      {std::string("Bearer ") + kToken + " ", 401},
      {std::string(" Bearer ") + kToken, 401},
      {std::string("Bearer\t") + kToken, 401},
      {"Bearer ", 401},
      {kToken, 401},
  };
  for (const auto& c : cases) {
    Headers hd;
    hd.add("Authorization", c.authorization);
    Request r("GET", "/api/missing", hd);
    httpserver::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.code(), c.status) << '"' << c.authorization << '"';
  }
}

// A refused request with a huge announced body is answered at once; the body is never read.
TEST(Frame, UnauthenticatedBodyIsNeverRead) {
  Frame f;
  auto conn = RawConn::dial(f.srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send("POST /api/products HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000000\r\n\r\n"));
  ASSERT_FALSE(conn->send(std::string(128 * 1024, '{')));
  auto r = conn->readReply();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, kUnauthorized);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(conn->waitClosed());
}

// The token check tells the connection layer: a connection whose request carried the token is
// no longer among those the layer bounds, so new connections never close it. One with requests
// that need no token (health, pre-flight) stays among them and is closed when it is the oldest.
TEST(Frame, ConnectionsWithTheTokenAreNeverClosedForNewOnes) {
  std::unique_ptr<Server> s = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  httpserver::ServeOptions o;
  o.maxPreAuth = 2;
  testlib::TestServer srv(s->Handler(), o);
  auto health = RawConn::dial(srv.port());
  auto page = RawConn::dial(srv.port());
  ASSERT_TRUE(health.ok() && page.ok());
  auto ask = [](RawConn& c, const std::string& request) {
    if (c.send(request)) return 0;
    auto r = c.readReply();
    return r.ok() ? r->status : 0;
  };
  const std::string withToken = std::string("GET /api/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") + kToken + "\r\n\r\n";
  EXPECT_EQ(ask(*health, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
  EXPECT_EQ(ask(*health, "OPTIONS /api/rooms HTTP/1.1\r\nHost: x\r\n\r\n"), 204);
  EXPECT_EQ(ask(*page, withToken), 200);
  std::vector<RawConn> flood;
  for (int i = 0; i < 6; ++i) {
    auto c = RawConn::dial(srv.port());
    ASSERT_TRUE(c.ok());
    flood.push_back(std::move(c).value());
  }
  EXPECT_TRUE(health->waitClosed());
  EXPECT_EQ(ask(flood.back(), "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"), 200);
  EXPECT_EQ(ask(*page, withToken), 200);
}

struct Item {
  std::string Name;
  int Count = 0;
  std::vector<std::string> Tags;

  static constexpr const char* json_name = "Item";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("name", &Item::Name), field("count", &Item::Count), field("tags", &Item::Tags)};
  }
};

// decode answers 400 in Chinese, the reader's own error text in the log; on success the handler
// replies.
TEST(Frame, DecodeRules) {
  struct Case {
    const char* what;
    std::string body;
    const char* refusal;  // nullptr: read
    const char* name;
    int count;
  } cases[] = {
      {"empty body", "", "请求内容为空", "", 0},
      {"malformed", "{\"name\":", "请求内容格式不对", "", 0},
      {"wrong type", "{\"count\":\"many\"}", "请求内容格式不对", "", 0},
      {"not an object", "[1,2]", "请求内容格式不对", "", 0},
      {"keys without case, unknown ignored", "{\"NAME\":\"a\",\"extra\":true,\"count\":3}", nullptr, "a", 3},
      {"only the first value", "{\"name\":\"b\"} trailing {garbage", nullptr, "b", 0},
      {"empty object", "{}", nullptr, "", 0},
  };
  for (const auto& c : cases) {
    testlib::LogCapture log;
    Request r = Request::withBody("POST", "/x", {}, c.body);
    httpserver::ResponseRecorder w;
    Item it;
    bool ok = decode(w, r, it);
    EXPECT_EQ(ok, c.refusal == nullptr) << c.what;
    if (!ok) {
      Item probe;
      auto readerErr = base::json::decode_first(c.body, probe);
      ASSERT_TRUE(readerErr) << c.what;
      EXPECT_EQ(w.code(), 400) << c.what;
      EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json") << c.what;
      EXPECT_EQ(w.body(), std::string("{\"error\":\"") + c.refusal + "\"}\n") << c.what;
      EXPECT_EQ(log.messages(), std::vector<std::string>{"[http] POST /x: request body refused: " + readerErr.text()})
          << c.what;
    } else {
      EXPECT_EQ(w.status(), 0) << c.what;
      EXPECT_EQ(it.Name, c.name) << c.what;
      EXPECT_EQ(it.Count, c.count) << c.what;
      EXPECT_EQ(log.messages(), std::vector<std::string>{}) << c.what;
    }
  }
}

TEST(Frame, ReplyHelpers) {
  {
    httpserver::ResponseRecorder w;
    writeErr(w, 502, base::Error::make("say \"hi\" <b> & go"));
    EXPECT_EQ(w.code(), 502);
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), "{\"error\":\"say \\\"hi\\\" \\u003cb\\u003e \\u0026 go\"}\n");
  }
  {
    // A handler answering 201 sets the type, writes the status, then writeJSON.
    httpserver::ResponseRecorder w;
    w.header().set("Content-Type", "application/json");
    w.writeHeader(201);
    writeJSON(w, Item{"n", 2, {}});
    EXPECT_EQ(w.code(), 201);
    EXPECT_EQ(w.body(), "{\"name\":\"n\",\"count\":2,\"tags\":[]}\n");
  }
}

// A player whose device list throws, as anything a handler calls may; the text carries an
// address with a key and a token, as a library's might.
class ThrowingPlayer final : public audio::Player {
 public:
  base::Error Clear() override { return {}; }
  std::vector<types::AudioRef> ClearAll() override { return {}; }
  base::Result<std::vector<audio::Device>> Devices() override {
    throw std::runtime_error("device list from https://dev.example/list?key=k3y failed: Bearer sk-abcdef0123456789");
  }
  base::Error Enqueue(types::AudioRef, audio::Priority) override { return {}; }
  std::shared_ptr<audio::EventChan> Events() override { return nullptr; }
  int QueueLen() override { return 0; }
  base::Error SetDevice(const std::string&) override { return {}; }
  base::Error Stop() override { return {}; }
};

// A handler that throws is answered with the error envelope and the CORS headers, so the page
// can read it (an answer without them it cannot even see); the page's text is Chinese, the cause
// goes to the log redacted, and the connection serves on.
TEST(Frame, AHandlerThatThrowsIsAnsweredWithTheEnvelopeAndCors) {
  testlib::LogCapture log;
  std::unique_ptr<Server> s = New(kToken, nullptr, nullptr, nullptr, std::make_shared<ThrowingPlayer>(), nullptr,
                                  nullptr, nullptr, nullptr);
  testlib::TestServer srv{s->Handler()};
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  ASSERT_FALSE(conn->send("GET /api/audio/devices HTTP/1.1\r\nHost: x\r\nOrigin: http://page.example\r\n" + bearer +
                          "\r\n"));
  auto r = conn->readReply();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  expectCORS(*r, "a handler that threw");
  auto body = base::json::parse(r->body);
  ASSERT_TRUE(body.ok()) << r->body;
  const std::string error = body->value("error", std::string());
  EXPECT_EQ(error, "本地服务内部错误，详情已记入日志");
  bool logged = false;
  for (const std::string& line : log.messages()) {
    if (!line.starts_with("[http] GET /api/audio/devices failed: ")) continue;
    logged = true;
    EXPECT_NE(line.find("device list from dev.example"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-abcdef"), std::string::npos) << line;
    EXPECT_EQ(line.find("k3y"), std::string::npos) << line;
  }
  EXPECT_TRUE(logged);

  ASSERT_FALSE(conn->send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = conn->readReply();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->status, 200);
}

// An upload through the layer with "Expect: 100-continue", read by decode, answered by writeJSON.
TEST(Frame, ExpectContinueUploadIsDecoded) {
  Router m;
  ASSERT_FALSE(m.handle("POST", "/items", [](ResponseWriter& w, Request& r) {
    Item it;
    if (!decode(w, r, it)) return;
    it.Count = static_cast<int>(it.Name.size());
    writeJSON(w, it);
  }));
  testlib::TestServer srv([&m](ResponseWriter& w, Request& r) { m.serve(w, r); });
  const std::string body = "{\"name\":\"" + std::string(300000, 'q') + "\",\"tags\":[\"x\"]}";
  auto conn = RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send("POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  auto cont = conn->readReply();
  ASSERT_TRUE(cont.ok()) << cont.error().text();
  ASSERT_EQ(cont->status, 100);
  ASSERT_FALSE(conn->send(body));
  auto r = conn->readReply();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"name\":\"" + std::string(300000, 'q') + "\",\"count\":300000,\"tags\":[\"x\"]}\n");
}

}  // namespace server_test
}  // namespace httpapi

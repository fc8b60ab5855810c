// The server client against a fake server: per route, the request that went out (method, path,
// body, token) and how the answer is read, on the event loop and on a blocking thread alike; and
// why no answer came, in texts that never hold the token or the address.
#include <QTest>
#include <chrono>
#include <optional>
#include <string>

#include "core/server_client.h"
#include "testlib/fake_http.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// every_route looks for this token in the Authorization header, and no_answer checks that it is
// absent from the error text.
constexpr const char* kToken = "tok-secret-123";

// Folds a result into one string, the value as ok renders it or "error " and the reason, so a
// single table column covers both outcomes.
template <class T>
std::string text_of(const base::Result<T>& r, std::string (*ok)(const T&)) {
  return r ? ok(*r) : "error " + r.error().text();
}
// The space stays when the room is empty: an idle state without roomId gives "idle ", which the
// rows expect.
std::string live_text(const LiveNow& n) { return n.state + " " + n.room_id; }
std::string resume_text(const ResumeAnswer& a) { return std::to_string(a.status) + " " + a.code + " " + a.message; }
std::string last_text(const LastResume& l) { return l.code + " " + l.reason + " " + l.message; }
std::string json_text(const base::json::Value& v) { return v.dump(); }

// Waits on the event loop for the answer done is given.
template <class T>
T await(const std::function<void(std::function<void(T)>)>& call) {
  // The callback runs while qWaitFor turns the event loop; the optional tells a call that has
  // answered from one still under way. After 20 seconds the test is marked as failed and an error
  // stands in for the answer.
  std::optional<T> got;
  call([&](T r) { got = std::move(r); });
  if (!QTest::qWaitFor([&] { return got.has_value(); }, 20000)) QTest::qFail("no answer came", __FILE__, __LINE__);
  return got ? std::move(*got) : T(base::Error::make("no answer"));
}

// Makes call (a row's name) against the server of c and gives its outcome as text.
std::string make(const std::string& call, const Connection& c, std::chrono::milliseconds timeout) {
  ServerClient client;
  if (call == "read") {
    // T is spelled out because it cannot be deduced from a lambda with an auto parameter.
    return text_of(await<base::Result<LiveNow>>([&](auto done) { client.read(c, timeout, done); }), &live_text);
  }
  if (call == "read_live_now") return text_of(read_live_now(c, timeout), &live_text);
  if (call == "stop") {
    // The room id holds a space and a slash, which must go out as a%20b%2Fc; a bare slash would
    // add a path segment.
    const base::Error err =
        await<base::Error>([&](auto done) { client.stop(c, "a b/c", kStopByOperator, timeout, done); });
    return err ? "error " + err.text() : "ok";
  }
  if (call == "resume") {
    return text_of(
        await<base::Result<ResumeAnswer>>([&](auto done) { client.resume(c, "server-died", timeout, done); }),
        &resume_text);
  }
  if (call == "last_resume") {
    return text_of(await<base::Result<LastResume>>([&](auto done) { client.last_resume(c, timeout, done); }),
                   &last_text);
  }
  if (call == "read_server_json") return text_of(read_server_json(c, route::kConfig, timeout), &json_text);
  QTest::qFail(("no such call " + call).c_str(), __FILE__, __LINE__);
  return "";
}

}  // namespace

// Both tests run from tables: a row names a call, make() carries it out, and the outcome comes
// back as text to compare. every_route covers the answers, no_answer the lack of one.
class ServerClientTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void every_route_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("status");      // of the fake's answer
    QTest::addColumn<QString>("answer");  // its body
    QTest::addColumn<QString>("sent");    // "METHOD target body" as the fake saw it
    QTest::addColumn<QString>("got");
    // The space at the end stands before an empty body, so these rows also check that a GET sends
    // none.
    const QString live = "GET /api/live/current ";
    QTest::newRow("live") << "read" << 200 << R"({"state":"running","roomId":"r1"})" << live << "running r1";
    QTest::newRow("live, blocking") << "read_live_now" << 200 << R"({"state":"idle"})" << live << "idle ";
    QTest::newRow("live, server's error")
        << "read" << 500 << R"({"error":"坏了"})" << live << "error 无法确认是否在直播: 坏了";
    // The body is not JSON, so the error text falls back to the HTTP status.
    QTest::newRow("live, blocking, bare status")
        << "read_live_now" << 503 << "busy" << live << "error 无法确认是否在直播: 本地服务出错 (HTTP 503)";
    QTest::newRow("live, no state") << "read" << 200 << R"({"roomId":"r"})" << live
                                    << "error 无法确认是否在直播: 本地服务的回答不是直播状态";
    // Members are looked up in an object alone: the state inside the list's element is not
    // searched for, and the call ends in an error.
    QTest::newRow("live, blocking, a list") << "read_live_now" << 200 << R"([{"state":"running"}])" << live
                                            << "error 无法确认是否在直播: 本地服务的回答不是直播状态";
    const QString stop = R"(POST /api/rooms/a%20b%2Fc/stop {"reason":"operator"})";
    // A 204 has no body; stop succeeds on the 2xx status alone.
    QTest::newRow("stop") << "stop" << 204 << "" << stop << "ok";
    QTest::newRow("stop, not live") << "stop" << 409 << R"({"error":"该直播间没有在直播"})" << stop
                                    << "error 该直播间没有在直播";
    const QString resume = R"(POST /api/live/autoresume {"reason":"server-died"})";
    // The answer carries no code: the client fills in "resumed" itself for status 200.
    QTest::newRow("resume") << "resume" << 200 << R"({"message":"已恢复"})" << resume << "200 resumed 已恢复";
    // A refusal is still an answer, so the text has no "error " prefix; its message comes from the
    // answer's error member.
    QTest::newRow("resume refused") << "resume" << 409 << R"({"code":"cap","error":"次数已满"})" << resume
                                    << "409 cap 次数已满";
    const QString last = "GET /api/live/autoresume ";
    QTest::newRow("last resume") << "last_resume" << 200
                                 << R"({"last":{"code":"cap","reason":"server-died","message":"m"}})" << last
                                 << "cap server-died m";
    // A null last is a valid answer with three empty fields, which last_text joins with two
    // spaces; the bare list in the next row is an error.
    QTest::newRow("no resume yet") << "last_resume" << 200 << R"({"last":null})" << last << "  ";
    QTest::newRow("last resume, no record")
        << "last_resume" << 200 << "[]" << last << "error 本地服务的回答不是复播状态";
    QTest::newRow("settings") << "read_server_json" << 200 << R"({"a":1})"
                              << "GET /api/config "
                              << R"({"a":1})";
    QTest::newRow("settings, no json") << "read_server_json" << 200 << "a"
                                       << "GET /api/config "
                                       << "error 本地服务的回答不是 JSON";
  }
  void every_route() {
    QFETCH(QString, call);
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(QString, sent);
    QFETCH(QString, got);
    testlib::FakeHttpServer http;
    // The target is the second field of sent, with the room id still encoded; the method is
    // checked later, in the comparison with sent.
    const std::string path = sent.section(' ', 1, 1).toStdString();
    http.on("*", path, testlib::Reply{.status = status, .body = answer.toStdString()});
    QCOMPARE(QString::fromStdString(make(call.toStdString(), Connection{http.port(), kToken}, 20s)), got);
    const auto requests = http.requests();
    // QCOMPARE leaves the test on a mismatch, so at(0) below is reached with exactly one request.
    QCOMPARE(requests.size(), std::size_t(1));
    const auto& r = requests.at(0);
    QCOMPARE(QString::fromStdString(r.method + " " + r.target + " " + r.body), sent);
    QCOMPARE(r.header("Authorization"), std::string("Bearer ") + kToken);
    if (r.method == "POST") QCOMPARE(r.header("Content-Type"), std::string("application/json"));
  }

  // No answer, either way in: none at all (nothing listens), or none within the time limit.
  void no_answer_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("got");
    for (const char* call : {"read", "read_live_now"}) {
      QTest::addRow("%s, nothing listens", call) << call << false << "error 无法确认是否在直播: 本地服务没有回应";
      // The limit of 200 ms is divided by 1000 and printed in its short form, hence 0.2.
      QTest::addRow("%s, too late", call) << call << true << "error 无法确认是否在直播: 本地服务没有在 0.2 秒内回答";
    }
    QTest::newRow("stop, too late") << "stop" << true << "error 本地服务没有在 0.2 秒内回答";
    QTest::newRow("resume, nothing listens") << "resume" << false << "error 本地服务没有回应";
    QTest::newRow("settings, too late") << "read_server_json" << true << "error 本地服务没有在 0.2 秒内回答";
  }
  void no_answer() {
    QFETCH(QString, call);
    QFETCH(bool, listening);
    QFETCH(QString, got);
    std::optional<testlib::FakeHttpServer> http(std::in_place);
    // The port is read before the server may be destroyed; the call then goes to a number where
    // nothing listens any more.
    const std::uint16_t port = http->port();
    if (listening) {
      // An answer that would come long after the limit; the fake cuts it short when it stops.
      http->on("*", "/api/live/current", testlib::Reply{.delay = 60s});
      http->on("*", "/api/rooms/a%20b%2Fc/stop", testlib::Reply{.delay = 60s});
      http->on("*", "/api/config", testlib::Reply{.delay = 60s});
    } else {
      http.reset();
    }
    // Too late is always after 0.2 s; nothing listening is known at once, within any limit.
    const std::string text = make(call.toStdString(), Connection{port, kToken}, listening ? 200ms : 20s);
    QCOMPARE(QString::fromStdString(text), got);
    QVERIFY(text.find(kToken) == std::string::npos && text.find("127.0.0.1") == std::string::npos);
  }
};

// This main still creates a QCoreApplication, which the network replies need for their event loop,
// but no display.
QTEST_GUILESS_MAIN(ServerClientTest)
#include "server_client_test.moc"

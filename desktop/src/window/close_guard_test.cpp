#include <QApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/auto_resume.h"
#include "testlib/fake_http.h"
#include "window/close_guard.h"

using namespace quillon;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::optional<LiveQuestionKind>)

namespace close_guard_test {

// How the fake server answers GET /api/live/current.
enum class Current { Idle, Stopping, Running, Preparing, NotAState, Silent, Down };

// A fake server answering the live state and the stop of room-1; its requests.
struct Server {
  testlib::FakeHttpServer http;
  AppState state;

  Server(Current current, int stop_status = 200) {
    const char* body = "";
    switch (current) {
      case Current::Idle:
        body = R"({"state":"idle","roomId":""})";
        break;
      case Current::Stopping:
        body = R"({"state":"stopping","roomId":"room-1"})";
        break;
      case Current::Running:
        body = R"({"state":"running","roomId":"room-1"})";
        break;
      case Current::Preparing:
        body = R"({"state":"preparing","roomId":"room-1"})";
        break;
      case Current::NotAState:
        body = "not json";
        break;
      case Current::Silent:
      case Current::Down:
        break;
    }
    // Silent: no answer before the server stops at the end of the test.
    http.on("GET", "/api/live/current",
            testlib::Reply{.body = body, .delay = current == Current::Silent ? std::chrono::milliseconds(5min) : 0ms});
    http.on("POST", "/api/rooms/room-1/stop",
            testlib::Reply{.status = stop_status,
                           .body = stop_status == 200 ? R"({"state":"idle"})" : R"({"error":"停止失败"})"});
    state.connection =
        Connection{current == Current::Down ? std::uint16_t{1} : http.port(), "tok"};  // nothing listens on port 1
  }

  // What the stops said, as the server's record keeps it.
  std::vector<std::string> stop_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : http.requests()) {
      if (r.header("Authorization") != "Bearer tok") QTest::qFail("a request without the token", __FILE__, __LINE__);
      if (r.method == "POST") out.push_back(r.body);
    }
    return out;
  }
};

// A server whose automatic resume is under way: the answer to POST /api/live/autoresume is held
// until released; once given, room-1 is live until it is stopped.
struct Resuming {
  testlib::FakeHttpServer http;
  AppState state;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool live = false;

  Resuming() {
    http.on("POST", "/api/live/autoresume", [this](const testlib::RecordedRequest&) {
      std::unique_lock l(mu);
      cv.wait(l, [this] { return released; });
      live = true;
      return testlib::Reply{
          .body = R"({"sessionId":"s2","previousSessionId":"s1","roomId":"room-1","count":1,"message":"已自动复播"})"};
    });
    http.on("GET", "/api/live/current", [this](const testlib::RecordedRequest&) {
      std::lock_guard l(mu);
      return testlib::Reply{.body =
                                live ? R"({"state":"running","roomId":"room-1"})" : R"({"state":"idle","roomId":""})"};
    });
    http.on("POST", "/api/rooms/room-1/stop", [this](const testlib::RecordedRequest&) {
      std::lock_guard l(mu);
      if (!live) return testlib::Reply{.status = 409, .body = R"({"error":"该直播间没有在直播"})"};
      live = false;
      return testlib::Reply{.body = R"({"state":"idle"})"};
    });
    state.connection = Connection{http.port(), "tok"};
  }
  ~Resuming() {
    release();
    http.stop();
  }
  void release() {
    {
      std::lock_guard l(mu);
      released = true;
    }
    cv.notify_all();
  }
  bool on_air() {
    std::lock_guard l(mu);
    return live;
  }
  std::vector<std::string> stop_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : http.requests()) {
      if (r.method == "POST" && r.path == "/api/rooms/room-1/stop") out.push_back(r.body);
    }
    return out;
  }
};

}  // namespace close_guard_test

using close_guard_test::Current;
using close_guard_test::Resuming;
using close_guard_test::Server;

class CloseGuardTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The operator's close.
  void decisions_data() {
    QTest::addColumn<Current>("current");
    QTest::addColumn<bool>("user_goes_on");
    QTest::addColumn<std::optional<LiveQuestionKind>>("asked");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("quits");
    const std::optional<LiveQuestionKind> none, live = LiveQuestionKind::Live, unknown = LiveQuestionKind::Unknown;
    QTest::newRow("nothing live") << Current::Idle << true << none << false << true;
    QTest::newRow("stopping") << Current::Stopping << true << none << false << true;
    QTest::newRow("live, the user goes on") << Current::Running << true << live << true << true;
    QTest::newRow("preparing, the user goes on") << Current::Preparing << true << live << true << true;
    QTest::newRow("live, the user stays") << Current::Running << false << live << false << false;
    // The live state cannot be read: a room may be live, so the operator is asked all the same.
    QTest::newRow("an answer that is no state") << Current::NotAState << true << unknown << false << true;
    QTest::newRow("the server is down") << Current::Down << true << unknown << false << true;
    QTest::newRow("no answer in time, the user stays") << Current::Silent << false << unknown << false << false;
    QTest::newRow("no answer in time, the user goes on") << Current::Silent << true << unknown << false << true;
  }
  void decisions() {
    QFETCH(Current, current);
    QFETCH(bool, user_goes_on);
    QFETCH(std::optional<LiveQuestionKind>, asked);
    QFETCH(bool, stopped);
    QFETCH(bool, quits);

    Server server(current);
    std::optional<LiveQuestionKind> was_asked;
    CloseGuard guard(server.state, [&](LiveQuestionKind kind) {
      was_asked = kind;
      return user_goes_on;
    });
    guard.state_timeout = 300ms;
    std::optional<bool> decided;
    guard.check([&](bool quit) { decided = quit; });
    guard.check([&](bool) { QFAIL("a second check while one runs"); });
    QVERIFY(QTest::qWaitFor([&] { return decided.has_value(); }, 20000));
    QCOMPARE(*decided, quits);
    QCOMPARE(was_asked, asked);
    // The operator's own stop.
    QCOMPARE(server.stop_bodies(),
             stopped ? std::vector<std::string>{R"({"reason":"operator"})"} : std::vector<std::string>{});
    QVERIFY(!guard.busy());
  }

  void without_a_server_it_lets_go_at_once() {
    AppState state;
    CloseGuard guard(state, [](LiveQuestionKind) { return false; });
    std::optional<bool> decided;
    guard.check([&](bool quit) { decided = quit; });
    QCOMPARE(decided, std::optional<bool>(true));
  }

  // A quit nobody answers: never a question; the live room is stopped, and a server that does not
  // answer, or fails the stop, holds nothing up.
  void unattended_data() {
    QTest::addColumn<Current>("current");
    QTest::addColumn<int>("stop_status");
    QTest::addColumn<bool>("stopped");
    QTest::newRow("live") << Current::Running << 200 << true;
    QTest::newRow("preparing") << Current::Preparing << 200 << true;
    QTest::newRow("nothing live") << Current::Idle << 200 << false;
    QTest::newRow("no answer in time") << Current::Silent << 200 << false;
    QTest::newRow("the server is down") << Current::Down << 200 << false;
    QTest::newRow("the stop fails") << Current::Running << 500 << true;
  }
  void unattended() {
    QFETCH(Current, current);
    QFETCH(int, stop_status);
    QFETCH(bool, stopped);

    Server server(current, stop_status);
    CloseGuard guard(server.state, [](LiveQuestionKind) {
      QTest::qFail("a question while nobody answers", __FILE__, __LINE__);
      return false;
    });
    guard.state_timeout = 300ms;
    int done = 0;
    guard.leave_unattended([&] { ++done; });
    guard.leave_unattended([&] { QFAIL("a second leave"); });
    // The operator's close meanwhile (the system asks the windows to close) asks nothing either.
    guard.check([](bool) { QFAIL("a close decided while leaving"); });
    QVERIFY(QTest::qWaitFor([&] { return done > 0; }, 20000));
    QCOMPARE(done, 1);
    // A quit nobody answered: never resumed, and the record says so.
    QCOMPARE(server.stop_bodies(),
             stopped ? std::vector<std::string>{R"({"reason":"quit"})"} : std::vector<std::string>{});
  }

  // A quit that begins while the automatic resume's request is under way (the server has not
  // answered it yet): the quit waits for the answer, and the room it brought back is stopped with
  // the quit's reason, never left live on a server the program leaves behind.
  void a_resume_under_way_when_quitting_is_stopped_with_the_quit_data() {
    QTest::addColumn<bool>("unattended");
    QTest::addColumn<std::string>("stopped");
    QTest::newRow("a quit nobody answers") << true << std::string(R"({"reason":"quit"})");
    QTest::newRow("the operator's close, nothing live yet") << false << std::string(R"({"reason":"operator"})");
  }
  void a_resume_under_way_when_quitting_is_stopped_with_the_quit() {
    QFETCH(bool, unattended);
    QFETCH(std::string, stopped);

    Resuming server;
    AutoResume resume({});
    resume.server_up(*current_conn(server.state), ServerStart::AfterDeath);
    QVERIFY(QTest::qWaitFor([&] { return server.http.requestCount() == 1; }, 20000));  // the request is under way
    CloseGuard guard(server.state, [](LiveQuestionKind) {
      QTest::qFail("a question: nothing was live when the operator closed", __FILE__, __LINE__);
      return false;
    });
    bool settling = false;
    guard.settle = [&](std::function<void(bool)> done) {
      settling = true;
      resume.stop(20s, std::move(done));
    };
    bool done = false;
    if (unattended) {
      guard.leave_unattended([&] { done = true; });
    } else {
      guard.check([&](bool quit) { done = quit; });
    }
    // The quit has begun: it waits for the request, or (were it not to) it has let go already.
    QVERIFY(QTest::qWaitFor([&] { return settling || done; }, 20000));
    server.release();
    QVERIFY(QTest::qWaitFor([&] { return done; }, 20000));
    QVERIFY(!server.on_air());
    QCOMPARE(server.stop_bodies(), std::vector<std::string>{stopped});
  }

  // What the quit learns of the automatic resume: nothing under way lets it go at once; a request
  // that does not answer in time does not hold it up.
  void the_resume_tells_the_quit_when_it_is_settled() {
    Resuming server;
    {
      AutoResume idle({});
      std::optional<bool> may_be_live;
      idle.stop(20s, [&](bool b) { may_be_live = b; });
      QCOMPARE(may_be_live, std::optional<bool>(false));
    }
    std::vector<std::string> logs;
    AutoResume resume({.log = [&](std::string_view line) { logs.emplace_back(line); }});
    resume.server_up(*current_conn(server.state), ServerStart::AfterDeath);
    QVERIFY(QTest::qWaitFor([&] { return server.http.requestCount() == 1; }, 20000));
    std::optional<bool> may_be_live;
    resume.stop(50ms, [&](bool b) { may_be_live = b; });
    QVERIFY(QTest::qWaitFor([&] { return may_be_live.has_value(); }, 20000));
    QCOMPARE(*may_be_live, true);
    QVERIFY(std::find(logs.begin(), logs.end(),
                      "[resume] the request under way has no answer after 50 ms; the quit goes on") != logs.end());
  }
};

QTEST_MAIN(CloseGuardTest)
#include "close_guard_test.moc"

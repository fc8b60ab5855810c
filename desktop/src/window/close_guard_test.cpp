#include <QApplication>
#include <QTest>

#include "testlib/fake_http.h"
#include "window/close_guard.h"

using namespace quillon;

class CloseGuardTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void decisions_data() {
    QTest::addColumn<QString>("current");  // the answer of GET /api/live/current; empty: the server is down
    QTest::addColumn<bool>("user_goes_on");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("quits");
    QTest::newRow("nothing live") << R"({"state":"idle","roomId":""})" << true << false << false << true;
    QTest::newRow("stopping") << R"({"state":"stopping","roomId":"room-1"})" << true << false << false << true;
    QTest::newRow("live, the user goes on") << R"({"state":"running","roomId":"room-1"})" << true << true << true << true;
    QTest::newRow("preparing, the user goes on") << R"({"state":"preparing","roomId":"room-1"})" << true << true << true << true;
    QTest::newRow("live, the user stays") << R"({"state":"running","roomId":"room-1"})" << false << true << false << false;
    QTest::newRow("an answer that is no state") << "not json" << true << false << false << true;
    QTest::newRow("the server is down") << "" << true << false << false << true;
  }
  void decisions() {
    QFETCH(QString, current);
    QFETCH(bool, user_goes_on);
    QFETCH(bool, asked);
    QFETCH(bool, stopped);
    QFETCH(bool, quits);

    testlib::FakeHttpServer server;
    server.on("GET", "/api/live/current", testlib::Reply{.body = current.toStdString()});
    server.on("POST", "/api/rooms/room-1/stop", testlib::Reply{.body = R"({"state":"idle"})"});
    AppState state;
    state.connection = Connection{server.port(), "tok"};
    if (current.isEmpty()) state.connection = Connection{1, "tok"};  // nothing listens on port 1

    bool was_asked = false;
    CloseGuard guard(state, [&] {
      was_asked = true;
      return user_goes_on;
    });
    std::optional<bool> decided;
    guard.check([&](bool quit) { decided = quit; });
    guard.check([&](bool) { QFAIL("a second check while one runs"); });
    QVERIFY(QTest::qWaitFor([&] { return decided.has_value(); }, 20000));
    QCOMPARE(*decided, quits);
    QCOMPARE(was_asked, asked);
    int stops = 0;
    for (const auto& r : server.requests()) {
      if (r.method == "POST") {
        ++stops;
        QCOMPARE(QString::fromStdString(r.header("Authorization")), QString("Bearer tok"));
      }
      if (r.method == "GET") QCOMPARE(QString::fromStdString(r.header("Authorization")), QString("Bearer tok"));
    }
    QCOMPARE(stops, stopped ? 1 : 0);
    QVERIFY(!guard.busy());
  }

  void without_a_server_it_lets_go_at_once() {
    AppState state;
    CloseGuard guard(state, [] { return false; });
    std::optional<bool> decided;
    guard.check([&](bool quit) { decided = quit; });
    QCOMPARE(decided, std::optional<bool>(true));
  }
};

QTEST_MAIN(CloseGuardTest)
#include "close_guard_test.moc"

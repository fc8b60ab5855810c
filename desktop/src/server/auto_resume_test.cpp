#include <fcntl.h>
#include <sys/stat.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/run_marker.h"
#include "server/auto_resume.h"
#include "server/supervisor.h"
#include "testlib/fake_http.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace auto_resume_test {

// What one start of the stub server does.
enum class Step {
  Dies,   // shakes hands, then ends by itself
  Early,  // ends before its hand-shake
  Stays,  // shakes hands and runs
};

// What happens to the program meanwhile.
enum class Action {
  None,
  StopSidecar,   // the page's stop for good (before a relaunch)
  UpdateFailed,  // the updater's switch: the server stopped, then started again after a failed install
  Quits,         // the program quits: a server that ends meanwhile resumes nothing
};

// A fake server answering the resume request.
struct Fake {
  testlib::FakeHttpServer http;
  std::vector<std::string> resume_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : http.requests()) {
      if (r.method != "POST" || r.path != "/api/live/autoresume") continue;
      if (r.header("Authorization") != "Bearer tok") QTest::qFail("a request without the token", __FILE__, __LINE__);
      if (r.header("Content-Type") != "application/json") QTest::qFail("not sent as JSON", __FILE__, __LINE__);
      out.push_back(r.body);
    }
    return out;
  }
};

// The automatic resume as the program has it: its log and its notifications kept for the test.
struct Resume {
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::string> notes;  // "title: body"
  std::unique_ptr<AutoResume> resume;

  explicit Resume(AutoResume::Options o) {
    o.log = [this](std::string_view line) {
      std::lock_guard l(mu);
      logs.emplace_back(line);
    };
    o.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard l(mu);
      notes.push_back(title + ": " + body);
    };
    resume = std::make_unique<AutoResume>(std::move(o));
  }
  bool logged(const std::string& text) {
    std::lock_guard l(mu);
    for (const auto& line : logs) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> notifications() {
    std::lock_guard l(mu);
    return notes;
  }
};

// A stub server (a shell script) whose n-th start does steps[n-1] (the last step from then on),
// its hand-shake naming the fake's port.
struct Stub {
  QTemporaryDir dir;
  std::string path = dir.path().toStdString() + "/quillon-server";
  Stub(const std::vector<Step>& steps, std::uint16_t port) {
    const std::string hs = "printf '{\"port\":" + std::to_string(port) + ",\"token\":\"tok\"}\\n'";
    std::string script = "#!/bin/sh\necho run >> '" + dir.path().toStdString() + "/runs'\nn=$(wc -l < '" +
                         dir.path().toStdString() + "/runs')\ncase $n in\n";
    for (std::size_t i = 0; i < steps.size(); ++i) {
      script += (i + 1 == steps.size() ? std::string("*") : std::to_string(i + 1)) + ") ";
      switch (steps[i]) {
        case Step::Dies:
          script += hs + "; exit 1";
          break;
        case Step::Early:
          script += "echo 'cannot start' >&2; exit 1";
          break;
        case Step::Stays:
          script += hs + "; exec sleep 30";
          break;
      }
      script += ";;\n";
    }
    script += "esac\n";
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::WriteOnly);
    f.write(script.c_str());
    f.close();
    ::chmod(path.c_str(), 0755);
  }
};

// The last copy quit in order: it left no marker.
constexpr int kQuitInOrder = std::numeric_limits<int>::min();

// The age of the marker an earlier copy left, minutes_ago before this start (below zero: a marker
// from the future, the clock set back since); none for a copy that quit in order (kQuitInOrder).
std::optional<std::chrono::milliseconds> marker_left(const QTemporaryDir& dir, int minutes_ago) {
  const std::string path = dir.path().toStdString() + "/" + kRunMarkerName;
  RunMarker earlier(path);
  if (earlier.write()) {
    QTest::qFail("the marker cannot be written", __FILE__, __LINE__);
    return std::nullopt;
  }
  if (minutes_ago == kQuitInOrder) earlier.remove();
  return run_marker_age(
      path, std::chrono::system_clock::now() + std::chrono::minutes(minutes_ago == kQuitInOrder ? 0 : minutes_ago));
}

}  // namespace auto_resume_test

using auto_resume_test::Action;
using auto_resume_test::Fake;
using auto_resume_test::Resume;
using auto_resume_test::Step;
using auto_resume_test::Stub;

Q_DECLARE_METATYPE(std::vector<Step>)
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(std::vector<std::string>)

class AutoResumeTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Which ends of a server, and of the program, lead to a request to resume, and with which reason.
  void decisions_data() {
    const int quit_in_order = auto_resume_test::kQuitInOrder;
    QTest::addColumn<std::vector<Step>>("steps");
    QTest::addColumn<Action>("action");
    QTest::addColumn<int>("killed_minutes_ago");            // kQuitInOrder: the last copy quit in order
    QTest::addColumn<std::vector<std::string>>("decided");  // the reason asked at each hand-shake
    QTest::newRow("the server died after its hand-shake")
        << std::vector{Step::Dies, Step::Stays} << Action::None << quit_in_order
        << std::vector<std::string>{"", "server-died"};
    QTest::newRow("it died, the next one ended before its hand-shake")
        << std::vector{Step::Dies, Step::Early, Step::Stays} << Action::None << quit_in_order
        << std::vector<std::string>{"", "server-died"};
    QTest::newRow("only servers that ended before their hand-shakes")
        << std::vector{Step::Early, Step::Early, Step::Stays} << Action::None << quit_in_order
        << std::vector<std::string>{""};
    QTest::newRow("stop_sidecar") << std::vector{Step::Stays} << Action::StopSidecar << quit_in_order
                                  << std::vector<std::string>{""};
    QTest::newRow("the updater's switch, the server started again")
        << std::vector{Step::Stays} << Action::UpdateFailed << quit_in_order << std::vector<std::string>{"", ""};
    QTest::newRow("the server ended while the program quits")
        << std::vector{Step::Dies, Step::Stays} << Action::Quits << quit_in_order << std::vector<std::string>{"", ""};
    QTest::newRow("the last copy was killed 9 minutes ago")
        << std::vector{Step::Stays} << Action::None << 9 << std::vector<std::string>{"desktop-restarted"};
    QTest::newRow("killed 11 minutes ago")
        << std::vector{Step::Stays} << Action::None << 11 << std::vector<std::string>{""};
    // The clock was set back since: how long ago that copy was seen cannot be known.
    QTest::newRow("the last copy's marker is from the future")
        << std::vector{Step::Stays} << Action::None << -5 << std::vector<std::string>{""};
    QTest::newRow("killed a moment ago, then the server died")
        << std::vector{Step::Dies, Step::Stays} << Action::None << 0
        << std::vector<std::string>{"desktop-restarted", "server-died"};
  }
  void decisions() {
    QFETCH(std::vector<Step>, steps);
    QFETCH(Action, action);
    QFETCH(int, killed_minutes_ago);
    QFETCH(std::vector<std::string>, decided);

    Fake fake;
    fake.http.on("POST", "/api/live/autoresume",
                 testlib::Reply{.status = 409, .body = R"({"error":"没有","code":"none"})"});
    QTemporaryDir data;
    Resume r({.killed_ago = auto_resume_test::marker_left(data, killed_minutes_ago)});
    QSignalSpy spy(r.resume.get(), &AutoResume::decided);
    Stub stub(steps, fake.http.port());
    AppState state;
    Supervisor sup(state,
                   Supervisor::Options{
                       .resolve = [p = stub.path]() -> base::Result<std::string> { return p; },
                       .restart_pause = 20ms,
                       .shook_hands = [&r](const Connection& c, ServerStart why) { r.resume->server_up(c, why); },
                   });
    struct Killed {
      Supervisor& sup;
      ~Killed() { sup.shutdown(Supervisor::Child::Kill); }
    } killed{sup};
    if (action == Action::Quits) r.resume->stop();
    sup.start();

    if (action == Action::StopSidecar || action == Action::UpdateFailed) {
      QVERIFY(QTest::qWaitFor([&] { return spy.count() == 1; }, 20000));
      stop_sidecar(state);
      QVERIFY(sup.wait_ended(20s));
      if (action == Action::UpdateFailed) {
        state.stopping = false;
        sup.resume();
      }
    }
    QVERIFY(QTest::qWaitFor([&] { return spy.count() == static_cast<int>(decided.size()); }, 20000));
    std::vector<std::string> got, asked;
    for (const auto& args : spy) got.push_back(args.at(0).toString().toStdString());
    QCOMPARE(got, decided);
    for (const auto& reason : decided) {
      if (!reason.empty()) asked.push_back(R"({"reason":")" + reason + R"("})");
    }
    QVERIFY(QTest::qWaitFor([&] { return fake.resume_bodies().size() >= asked.size(); }, 20000));
    QCOMPARE(fake.resume_bodies(), asked);
    sup.shutdown(Supervisor::Child::Kill);
    QCOMPARE(spy.count(), static_cast<int>(decided.size()));
  }

  // What the program does with the server's answer: every one logged with its status and code,
  // a resume and a refusal at the cap told in a notification with the server's message.
  void answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("notified");  // empty: no notification
    const QString resumed = "已自动复播 (第 1 次)：程序异常退出后已恢复直播";
    const QString cap =
        "15 分钟内已自动复播 3 次，不再自动复播，直播已停止：程序反复异常退出，请查看日志找出原因后手动开播";
    const QString resumed_body = QString::fromStdString(base::json::Value{
        {"sessionId", "s2"},
        {"previousSessionId", "s1"},
        {"roomId", "r1"},
        {"count", 1},
        {"message", resumed.toStdString()}}.dump());
    const QString cap_body =
        QString::fromStdString(base::json::Value{{"error", cap.toStdString()}, {"code", "cap"}}.dump());
    QTest::newRow("resumed") << 200 << resumed_body << "[resume] server-died: 200 resumed: " + resumed
                             << "Tovanne Dari 直播异常: " + resumed;
    QTest::newRow("the cap") << 409 << cap_body << "[resume] server-died: 409 cap: " + cap
                             << "Tovanne Dari 直播异常: " + cap;
    QTest::newRow("nothing to resume") << 409 << R"({"error":"还没有直播过，没有可以复播的直播","code":"none"})"
                                       << "[resume] server-died: 409 none: 还没有直播过，没有可以复播的直播"
                                       << "";
    QTest::newRow("switched off") << 409 << R"({"error":"已关闭“意外中断后自动复播”，不自动复播","code":"disabled"})"
                                  << "[resume] server-died: 409 disabled: 已关闭“意外中断后自动复播”，不自动复播"
                                  << "";
    QTest::newRow("the start failed") << 500 << R"({"error":"自动复播失败: 坏了","code":"start_failed"})"
                                      << "[resume] server-died: 500 start_failed: 自动复播失败: 坏了"
                                      << "";
    QTest::newRow("no JSON") << 500 << "oops"
                             << "[resume] server-died: 500 -: 本地服务出错 (HTTP 500)"
                             << "";
  }
  void answers() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, logged);
    QFETCH(QString, notified);

    Fake fake;
    fake.http.on("POST", "/api/live/autoresume", testlib::Reply{.status = status, .body = body.toStdString()});
    Resume r({});
    r.resume->server_up(Connection{fake.http.port(), "tok"}, ServerStart::AfterDeath);
    QVERIFY2(QTest::qWaitFor([&] { return r.logged(logged.toStdString()); }, 20000), qPrintable(logged));
    QCOMPARE(fake.resume_bodies().size(), std::size_t{1});
    const std::vector<std::string> notes =
        notified.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{notified.toStdString()};
    QCOMPARE(r.notifications(), notes);
  }

  // A request that gets no answer in time is tried again; one that never gets any is given up once
  // its time is spent. The tries that count their requests give each try 3 s: the first one's
  // answer never comes, and the retry's must come within that time, or the retry is tried again
  // (a loopback request under the thread sanitizer, on two cores busy with other suites, has
  // taken more than the 0.3 s these tests once gave it).
  void no_answer_is_tried_again() {
    Fake fake;
    std::atomic<int> asked{0};
    fake.http.on("POST", "/api/live/autoresume", [&](const testlib::RecordedRequest&) {
      return ++asked == 1
                 ? testlib::Reply{.delay = 5min}
                 : testlib::Reply{.body = R"json({"sessionId":"s2","count":1,"message":"已自动复播 (第 1 次)"})json"};
    });
    Resume r({.attempt_timeout = 3s, .retry_pause = 10ms, .budget = 20s});
    r.resume->server_up(Connection{fake.http.port(), "tok"}, ServerStart::AfterDeath);
    QVERIFY(QTest::qWaitFor([&] { return !r.notifications().empty(); }, 20000));
    QCOMPARE(r.notifications(), std::vector<std::string>{"Tovanne Dari 直播异常: 已自动复播 (第 1 次)"});
    QVERIFY(r.logged("[resume] server-died: no answer (本地服务没有在 3 秒内回答); trying again"));
    QCOMPARE(asked.load(), 2);

    // Nothing listens on port 1.
    Resume down({.retry_pause = 20ms, .budget = 400ms});
    down.resume->server_up(Connection{1, "tok"}, ServerStart::AfterDeath);
    QVERIFY(QTest::qWaitFor([&] { return down.logged("given up"); }, 20000));
    QVERIFY(down.logged("[resume] server-died: no answer (本地服务没有回应); given up"));
    QVERIFY(down.notifications().empty());
  }

  // A first try answered too late, and its retry refused because a room is live: the server's last
  // answer tells whether that first try resumed the broadcast, and then it is told as the resume it
  // was, once.
  void a_retry_that_finds_a_room_live_data() {
    QTest::addColumn<QString>("last");  // the "last" of GET /api/live/autoresume
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("notified");
    QTest::newRow("the first try resumed it")
        << R"json({"code":"resumed","reason":"server-died","message":"已自动复播 (第 1 次)"})json"
        << "[resume] server-died: 200 resumed: 已自动复播 (第 1 次) (an earlier try's, its answer too late)" << true;
    QTest::newRow("live by another start") << R"json({"code":"live","reason":"server-died","message":"已有直播"})json"
                                           << "[resume] server-died: 409 live: 已有直播在进行，不自动复播" << false;
  }
  void a_retry_that_finds_a_room_live() {
    QFETCH(QString, last);
    QFETCH(QString, logged);
    QFETCH(bool, notified);

    Fake fake;
    std::atomic<int> asked{0};
    fake.http.on("POST", "/api/live/autoresume", [&](const testlib::RecordedRequest&) {
      return ++asked == 1
                 ? testlib::Reply{.delay = 5min}
                 : testlib::Reply{.status = 409, .body = R"({"error":"已有直播在进行，不自动复播","code":"live"})"};
    });
    fake.http.on("GET", "/api/live/autoresume",
                 testlib::Reply{.body = R"({"candidate":false,"code":"live","last":)" + last.toStdString() + "}"});
    Resume r({.attempt_timeout = 3s, .retry_pause = 10ms, .budget = 20s});
    r.resume->server_up(Connection{fake.http.port(), "tok"}, ServerStart::AfterDeath);
    QVERIFY2(QTest::qWaitFor([&] { return r.logged(logged.toStdString()); }, 20000), qPrintable(logged));
    QCOMPARE(r.notifications(), notified ? std::vector<std::string>{"Tovanne Dari 直播异常: 已自动复播 (第 1 次)"}
                                         : std::vector<std::string>{});
    QCOMPARE(asked.load(), 2);
  }

  // The marker says when its copy was last seen running, and is gone after an orderly end.
  void the_marker_tells_when_its_copy_was_last_seen() {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/" + kRunMarkerName;
    const auto now = std::chrono::system_clock::now();
    QVERIFY(!run_marker_age(path, now));
    RunMarker marker(path);
    QVERIFY(!marker.write());
    // Last touched five minutes ago.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(now) - 300, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto age = run_marker_age(path, now);
    QVERIFY(age && *age > 299s && *age < 301s);
    QVERIFY(!marker.touch());
    age = run_marker_age(path, now);
    QVERIFY(age && *age < 60s);
    // A marker from the future (the clock went back since): its age is below zero, unknown.
    age = run_marker_age(path, now - 1h);
    QVERIFY(age && *age < -59min);
    marker.remove();
    QVERIFY(!run_marker_age(path, now));
    QVERIFY(!marker.touch());
    QVERIFY(!run_marker_age(path, now));
  }
};

QTEST_GUILESS_MAIN(AutoResumeTest)
#include "auto_resume_test.moc"

// Keep-awake against a fake server whose live state the test sets, with the real keep-awake
// tool of this platform's build (on Linux the stand-in, which logs its arguments).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <mutex>

#include "core/child_process.h"
#include "platform/app_activity.h"
#include "platform/keepawake.h"
#include "testlib/fake_http.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// A process's state letter from /proc ('Z' for one that ended and waits to be collected); 0
// when there is no such process.
char proc_state(pid_t pid) {
  QFile f(QString("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray stat = f.readAll();
  // The program's name stands in parentheses and may itself hold spaces or a ')', so the last ')'
  // is the one that ends it. In "42 (a b) S 1" it is at 7 and the state letter at 9.
  const qsizetype close = stat.lastIndexOf(')');
  return close > 0 && close + 2 < stat.size() ? stat[close + 2] : 0;
}
bool running(pid_t pid) {
  const char s = proc_state(pid);
  return s != 0 && s != 'Z';
}

// The fake server: GET /api/live/current answers {"state": state}, or fail_status with no
// state at all when that is set.
struct LiveServer {
  testlib::FakeHttpServer http;
  std::mutex mu;
  std::string state = "idle";
  int fail_status = 0;
  LiveServer() {
    http.on("GET", "/api/live/current", [this](const testlib::RecordedRequest& r) {
      // Guards state and fail_status as a pair, so a request never sees one of them changed
      // without the other.
      std::lock_guard l(mu);
      // The token is checked before anything else, so a read without it fails whatever state the
      // test has set.
      if (r.header("Authorization") != "Bearer tok") return testlib::Reply{.status = 401, .body = R"({"error":"unauthorized"})"};
      if (fail_status) return testlib::Reply{.status = fail_status, .body = "{}"};
      return testlib::Reply{.headers = {{"Content-Type", "application/json"}},
                            .body = "{\"state\":\"" + state + "\",\"roomId\":\"room1\"}"};
    });
  }
  // Leaving fail out also clears a failure set earlier.
  void set(std::string s, int fail = 0) {
    std::lock_guard l(mu);
    state = std::move(s);
    fail_status = fail;
  }
};

// One KeepAwake wired to the fake server, with recorders in place of the log and the system
// activity. keep is declared last and so destroyed first: its end still calls into the recorders,
// and it refers to state.
struct Rig {
  QTemporaryDir dir;
  QString standin_log = dir.path() + "/standin.log";
  AppState state;
  LiveServer server;
  std::mutex log_mu;
  std::vector<std::string> logs;
  SleepInhibitor* inhibitor = nullptr;  // owned by keep
  // The program's activity: its begins and ends as the platform saw them, and its log lines.
  std::vector<std::string> activity_calls;
  std::vector<std::string> activity_logs;
  std::unique_ptr<KeepAwake> keep;

  explicit Rig(std::string program = QUILLON_STANDIN, std::chrono::milliseconds period = 5000ms) {
    ::setenv("QUILLON_STANDIN_LOG", standin_log.toLocal8Bit().constData(), 1);
    // args stays empty, so the inhibitor fills in its own "-dims -w" and this process's id, which
    // the tests then look for.
    auto inh = std::make_unique<SleepInhibitor>(SleepInhibitor::Options{
        .program = std::move(program),
        .log =
            [this](std::string_view line) {
              std::lock_guard l(log_mu);
              logs.emplace_back(line);
            },
    });
    // Taken before the move below; moving the unique_ptr leaves the object where it is, so the
    // pointer holds for as long as keep lives.
    inhibitor = inh.get();
    auto activity = std::make_unique<ActivityInhibitor>(ActivityInhibitor::Options{
        .begin =
            [this](std::string_view reason) {
              std::lock_guard l(log_mu);
              activity_calls.push_back("begin " + std::string(reason));
              // Any address that is not null would do as a token; this one lets end check that it
              // gets back what begin gave.
              return static_cast<void*>(&activity_calls);
            },
        .end =
            [this](void* token) {
              std::lock_guard l(log_mu);
              activity_calls.push_back(token == &activity_calls ? "end" : "end of another token");
            },
        .log =
            [this](std::string_view line) {
              std::lock_guard l(log_mu);
              activity_logs.emplace_back(line);
            },
    });
    keep = std::make_unique<KeepAwake>(
        state, KeepAwake::Options{.period = period, .inhibitor = std::move(inh), .activity = std::move(activity)});
    // Set after keep is built, which is early enough: building it starts no thread, so no check
    // has run yet.
    std::lock_guard l(state.connection_mu);
    state.connection = Connection{server.http.port(), "tok"};
  }
  ~Rig() { ::unsetenv("QUILLON_STANDIN_LOG"); }

  // Sets the server's answer, then makes one check on the calling thread, so its effects are
  // complete on return. The watching thread must not be running meanwhile.
  void tick(const std::string& live, int fail = 0) {
    server.set(live, fail);
    keep->tick();
  }
  std::vector<std::string> log_lines() {
    std::lock_guard l(log_mu);
    return logs;
  }
  // The stand-in's own record of its starts: one line each, "<pid> <arguments>".
  QStringList starts() {
    QFile f(standin_log);
    // No file yet means no start so far, not an error.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  // The tool writes its line in its own time, after hold has returned, so its record has to be
  // waited for.
  bool wait_starts(int n) {
    return QTest::qWaitFor([&] { return starts().size() >= n; }, 20000);
  }
};

const std::string kBegin = "[keepawake] 直播中,本程序已开始活动(不进入 App Nap)\n";
const std::string kEnd = "[keepawake] 直播结束,本程序已结束活动\n";
// With the "begin " that the rig's recorder puts before the reason.
const std::string kReason = "begin Tovanne Dari: a live room is on air";
const std::string kHold = "[keepawake] 直播中,已阻止系统休眠\n";
const std::string kRelease = "[keepawake] 直播结束,恢复系统休眠\n";

}  // namespace

// Tests of KeepAwake mostly call tick by hand, so each check falls at a known point and the 5 s
// period plays no part; one test starts the real thread.
class KeepAwakeTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void a_room_from_preparing_to_stopping() {
    Rig rig;
    rig.tick("idle");
    // Nothing was held, so an idle room starts no tool and causes no release either.
    QVERIFY(rig.inhibitor->child() < 0);
    rig.tick("preparing");
    const pid_t tool = rig.inhibitor->child();
    QVERIFY(tool > 0);
    QVERIFY(rig.keep->held());
    rig.tick("running");
    rig.tick("running");
    // The later holds find the child still running and return before they start or log anything.
    QCOMPARE(rig.inhibitor->child(), tool);  // one tool across both live states
    QVERIFY(rig.wait_starts(1));
    // The whole record is compared, so a second start would show here as well as wrong arguments.
    QCOMPARE(rig.starts(), QStringList{QString("%1 -dims -w %2").arg(tool).arg(::getpid())});
    QCOMPARE(rig.log_lines(), std::vector<std::string>{kHold});
    QVERIFY(running(tool));
    // Stopping is not live: released at once, before the room is idle.
    rig.tick("stopping");
    QVERIFY(!rig.keep->held());
    QVERIFY(rig.inhibitor->child() < 0);
    // 0, not 'Z': the process is gone from /proc, which takes the wait as well as the kill.
    QCOMPARE(proc_state(tool), char(0));  // killed and collected
    QCOMPARE(rig.log_lines(), (std::vector<std::string>{kHold, kRelease}));
    rig.tick("idle");
    // held_ is already false, so a second state that is not live writes no second release line.
    QCOMPARE(rig.log_lines().size(), std::size_t(2));
    QCOMPARE(rig.starts().size(), 1);
  }

  // While live the program holds its own activity (against App Nap), begun once and ended with
  // the room, at the third failed check, and without a word when the program quits while live.
  void the_program_holds_its_activity_while_live() {
    // Copied out of the rig, so they can be compared once it is gone.
    std::vector<std::string> calls, logs;
    {
      Rig rig;
      rig.tick("idle");
      QVERIFY(rig.activity_calls.empty());
      rig.tick("preparing");
      rig.tick("running");
      rig.tick("running");
      // Three live checks, one begin: the held token stops the other two.
      QCOMPARE(rig.activity_calls, std::vector<std::string>{kReason});
      QCOMPARE(rig.activity_logs, std::vector<std::string>{kBegin});
      rig.tick("stopping");
      QCOMPARE(rig.activity_calls, (std::vector<std::string>{kReason, "end"}));
      QCOMPARE(rig.activity_logs, (std::vector<std::string>{kBegin, kEnd}));
      rig.tick("idle");
      QCOMPARE(rig.activity_calls.size(), std::size_t(2));
      // Live again: the server gone for three checks ends it.
      rig.tick("running");
      rig.tick("running", 500);
      rig.tick("running", 500);
      // Begin, end and the new begin: two failed checks have added nothing yet.
      QCOMPARE(rig.activity_calls.size(), std::size_t(3));
      // The third failure in a row brings the fourth call, an end.
      rig.tick("running", 500);
      QCOMPARE(rig.activity_calls, (std::vector<std::string>{kReason, "end", kReason, "end"}));
      // Quitting while live.
      rig.tick("running");
      // Dropping keep while live ends the activity through the inhibitor's destructor, which calls
      // end but logs nothing.
      rig.keep.reset();
      calls = rig.activity_calls;
      logs = rig.activity_logs;
    }
    QCOMPARE(calls, (std::vector<std::string>{kReason, "end", kReason, "end", kReason, "end"}));
    // Six calls but five lines: the last end, made by the destructor, has none.
    QCOMPARE(logs, (std::vector<std::string>{kBegin, kEnd, kBegin, kEnd, kBegin}));
  }

  // The platform's own activity (on Linux the stand-in): begun once, ended once, each with its line.
  void the_system_activity() {
    std::vector<std::string> logs;
    // Only the log is replaced, so begin and end are the platform's own.
    ActivityInhibitor a(ActivityInhibitor::Options{.log = [&](std::string_view l) { logs.emplace_back(l); }});
    QVERIFY(!a.held());
    a.hold();
    a.hold();
    QVERIFY(a.held());
    a.release();
    // The token was cleared by the first release, so this one neither ends nor logs again.
    a.release();
    QVERIFY(!a.held());
    QCOMPARE(logs, (std::vector<std::string>{kBegin, kEnd}));
  }

  void released_at_the_third_failed_check() {
    Rig rig;
    rig.tick("running");
    const pid_t tool = rig.inhibitor->child();
    QVERIFY(tool > 0);
    // With a failure status set, the "running" given here never reaches the reply; the check
    // simply fails.
    rig.tick("running", 500);
    rig.tick("running", 401);  // a stale token fails like any other read
    QVERIFY(rig.keep->held());
    QVERIFY(running(tool));
    // Two failures, 500 and 401, are one short of the limit, so the tool above still runs.
    QCOMPARE(rig.keep->failures(), std::uint8_t(2));
    rig.tick("running", 503);
    QVERIFY(!rig.keep->held());
    // The release on failure kills and collects the tool just as an ordinary one does.
    QCOMPARE(proc_state(tool), char(0));
    QCOMPARE(rig.log_lines(), (std::vector<std::string>{kHold, kRelease}));
    // A read that works again sets the count back.
    rig.tick("idle");
    QCOMPARE(rig.keep->failures(), std::uint8_t(0));
  }

  void no_connection_counts_as_a_failed_check() {
    Rig rig;
    rig.tick("running");
    QVERIFY(rig.keep->held());
    {
      std::lock_guard l(rig.state.connection_mu);
      // Without a connection tick does not call fetch at all, yet it counts the check as failed.
      rig.state.connection.reset();
    }
    rig.keep->tick();
    rig.keep->tick();
    QVERIFY(rig.keep->held());
    // The third check in a row without a connection, which is the one that releases.
    rig.keep->tick();
    QVERIFY(!rig.keep->held());
    QCOMPARE(rig.log_lines().back(), kRelease);
  }

  void a_tool_killed_from_outside_is_started_again() {
    Rig rig;
    rig.tick("running");
    const pid_t first = rig.inhibitor->child();
    QVERIFY(rig.wait_starts(1));
    ::kill(first, SIGKILL);
    // The dead tool stays a zombie, since its parent, this process, collects it only at the next
    // hold.
    QVERIFY(QTest::qWaitFor([&] { return proc_state(first) == 'Z'; }, 20000));
    rig.tick("running");
    const pid_t second = rig.inhibitor->child();
    QVERIFY(second > 0 && second != first);
    // Two hold lines and no release between them: the room was live throughout, only the tool was
    // replaced.
    QCOMPARE(rig.log_lines(), (std::vector<std::string>{kHold, kHold}));
    QVERIFY(rig.wait_starts(2));
  }

  void a_tool_that_cannot_start() {
    Rig rig("/nonexistent/caffeinate");
    rig.tick("running");
    rig.tick("running");
    // held tells what the room's state asked for, not that a tool is running.
    QVERIFY(rig.keep->held());
    const auto logs = rig.log_lines();
    // One line for each live check, as every hold tries the start again.
    QCOMPARE(logs.size(), std::size_t(2));
    for (const auto& l : logs) {
      QVERIFY2(l == "[keepawake] caffeinate 启动失败: /nonexistent/caffeinate: No such file or directory\n", l.c_str());
    }
    rig.tick("idle");  // nothing to release: no line
    QVERIFY(!rig.keep->held());
    QCOMPARE(rig.log_lines().size(), std::size_t(2));
  }

  void failures_stop_counting_at_255() {
    AppState state;  // never a connection
    // Does nothing on hold or release, so that no real tool can be started here.
    struct Null : Inhibitor {
      void hold() override {}
      void release() override {}
    };
    KeepAwake keep(state, KeepAwake::Options{.inhibitor = std::make_unique<Null>()});
    for (int i = 0; i < 300; ++i) keep.tick();
    // Uncapped, 300 failures in eight bits would read 300 - 256 = 44.
    QCOMPARE(keep.failures(), std::uint8_t(255));
  }

  void the_state_as_read_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("state");  // "-" for no result
    QTest::newRow("running") << 200 << R"({"state":"running"})" << "running";
    // The text comes back as the server wrote it; the exact comparison with "running" is left to
    // tick, which would not take this one as live.
    QTest::newRow("any other text") << 200 << R"({"state":"Running"})" << "Running";
    QTest::newRow("unauthorized") << 401 << R"({"error":"unauthorized"})" << "-";
    // The status outweighs the body: a state in a failed reply is not believed.
    QTest::newRow("server error with a state") << 500 << R"({"state":"running"})" << "-";
    QTest::newRow("no state") << 200 << R"({"roomId":"r"})" << "-";
    QTest::newRow("state not a string") << 200 << R"({"state":1})" << "-";
    QTest::newRow("not json") << 200 << "running" << "-";
    QTest::newRow("a list") << 200 << R"([{"state":"running"}])" << "-";
  }
  void the_state_as_read() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, state);
    testlib::FakeHttpServer http;
    http.on("GET", "/api/live/current", testlib::Reply{.status = status, .body = body.toStdString()});
    const auto got = fetch_state(Connection{http.port(), "tok"});
    // "-" stands for an empty result, so one text column covers both outcomes.
    QCOMPARE(got ? QString::fromStdString(*got) : QString("-"), state);
    QCOMPARE(http.requests().at(0).header("Authorization"), std::string("Bearer tok"));
  }

  void the_thread_holds_and_its_end_leaves_no_tool_behind() {
    pid_t tool = -1;
    std::vector<std::string> logs;
    {
      Rig rig(QUILLON_STANDIN, 20ms);
      rig.server.set("running");
      rig.keep->start();
      QVERIFY(rig.wait_starts(1));
      // The id is read from the tool's own record, not from child(), because the thread may be
      // writing pid_ at this moment.
      tool = rig.starts().at(0).split(' ').at(0).toInt();
      QVERIFY(running(tool));
      // After this the thread makes no more checks, so the lines copied next are final.
      rig.keep->stop();
      logs = rig.log_lines();
    }
    // The program quit while live: the tool went with it, without the release line.
    QCOMPARE(proc_state(tool), char(0));
    // Many checks at 20 ms gave a single hold line, and stopping the thread alone released
    // nothing.
    QCOMPARE(logs, std::vector<std::string>{kHold});
  }

  void the_tool_ends_by_itself_with_the_process_it_watches() {
    // A process of the test's own to watch, so that it can be ended without ending the test.
    auto watched = spawn_program("/bin/sleep", {"60"}, Streams::Null);
    QVERIFY(watched.ok());
    auto tool = spawn_program(QUILLON_STANDIN, {"-dims", "-w", std::to_string(*watched)}, Streams::Null);
    QVERIFY(tool.ok());
    // Time for a tool that ignores its "-w" process and quits at once to show itself.
    QTest::qWait(200);
    QVERIFY(running(*tool));
    ::kill(*watched, SIGKILL);
    int status = 0;
    // A killed process keeps its id until it is collected, so this wait is what makes the id
    // disappear.
    QCOMPARE(::waitpid(*watched, &status, 0), *watched);
    // running also counts a zombie as ended, and the tool stays one until the wait below.
    QVERIFY(QTest::qWaitFor([&] { return !running(*tool); }, 20000));
    QCOMPARE(::waitpid(*tool, &status, 0), *tool);
    // A normal exit with 0, not death by a signal, shows that the tool ended of its own accord.
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

QTEST_GUILESS_MAIN(KeepAwakeTest)
#include "keepawake_test.moc"

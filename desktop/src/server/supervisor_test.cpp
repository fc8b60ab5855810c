#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>

#include "core/child_process.h"
#include "server/supervisor.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// A supervisor over a stub server (a shell script) or the real one, with what it logs and
// announces kept for the test.
struct Harness {
  AppState state;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::chrono::steady_clock::time_point> log_times;
  std::vector<Connection> ready;
  std::vector<ServerStart> starts;  // why each server that shook hands had been started
  std::unique_ptr<Supervisor> sup;
  // With fake_pauses: called on the supervisor's thread with the length of each pause in place of
  // its wait (set before start()).
  std::function<void(std::chrono::milliseconds)> on_pause;
  // Called on the supervisor's thread as a connection is announced, before it is kept (set
  // before start()).
  std::function<void()> on_ready;

  Harness(std::function<base::Result<std::string>()> resolve, std::chrono::milliseconds pause,
          std::chrono::milliseconds longest_pause = 30s, std::function<void()> spawned = {}, bool fake_pauses = false) {
    sup = std::make_unique<Supervisor>(state,
                                       Supervisor::Options{
                                           .resolve = std::move(resolve),
                                           .restart_pause = pause,
                                           .longest_pause = longest_pause,
                                           .ready =
                                               [this](const Connection& c) {
                                                 if (on_ready) on_ready();
                                                 std::lock_guard l(mu);
                                                 ready.push_back(c);
                                               },
                                           .shook_hands =
                                               [this](const Connection&, ServerStart why) {
                                                 std::lock_guard l(mu);
                                                 starts.push_back(why);
                                               },
                                           .log =
                                               [this](std::string_view line) {
                                                 std::lock_guard l(mu);
                                                 logs.emplace_back(line);
                                                 log_times.push_back(std::chrono::steady_clock::now());
                                               },
                                           .spawned = std::move(spawned),
                                           .pause_for = fake_pauses ? std::function<void(std::chrono::milliseconds)>(
                                                                          [this](std::chrono::milliseconds ms) {
                                                                            if (on_pause) on_pause(ms);
                                                                          })
                                                                    : nullptr,
                                       });
  }
  ~Harness() { sup->shutdown(Supervisor::Child::Kill); }

  // Waits for pred, which runs under mu. The announcement takes mu under the connection's lock,
  // so pred never reads the connection: wait_unlocked is for that.
  template <class F>
  bool wait(F pred, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard l(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard l(mu);
    return pred();
  }
  // Waits for pred without mu (for predicates that take their own locks).
  template <class F>
  static bool wait_unlocked(F pred, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  int count_logs(std::string_view prefix) {
    int n = 0;
    for (const auto& l : logs) n += l.starts_with(prefix);
    return n;
  }
  int logged(std::string_view prefix) {
    std::lock_guard l(mu);
    return count_logs(prefix);
  }
  std::string all_logs() {
    std::lock_guard l(mu);
    std::string s;
    for (const auto& l : logs) s += l;
    return s;
  }
  std::string all_logs_locked() {
    std::string s;
    for (const auto& l : logs) s += l;
    return s;
  }
  std::size_t ready_count() {
    std::lock_guard l(mu);
    return ready.size();
  }
};

// A stub server: a shell script that counts its runs in <dir>/runs.
struct Stub {
  QTemporaryDir dir;
  std::string path;
  explicit Stub(const std::string& body) {
    path = dir.path().toStdString() + "/quillon-server";
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\necho run >> '" + dir.path().toStdString() + "/runs'\n" + body + "\n").c_str());
    f.close();
    ::chmod(path.c_str(), 0755);
  }
  std::function<base::Result<std::string>()> resolve() const {
    return [p = path]() -> base::Result<std::string> { return p; };
  }
  int runs() const {
    QFile f(dir.path() + "/runs");
    return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
  }
};

int count_entries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

const char* kHandshake = R"(printf '{"port":%d,"token":"t%d"}\n' )";

// The descriptors a process holds, by number.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Where the descriptors of a process lead.
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  return out;
}

QString targets_of(pid_t pid) {
  QStringList out;
  for (const std::string& t : descriptor_targets(pid)) out << QString::fromStdString(t);
  return "descriptors to " + out.join(", ");
}

// A descriptor of this process that a child would inherit if nothing closed it: a file opened
// without close-on-exec.
struct InheritableFile {
  QTemporaryDir dir;
  std::string path = dir.path().toStdString() + "/held-by-the-parent";
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ~InheritableFile() { ::close(fd); }
};

const std::vector<std::string> kStandardStreams{"0", "1", "2"};

}  // namespace

class SupervisorTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void handshakes_are_stored_and_announced_stderr_is_passed_on() {
    Stub stub(std::string("printf 'noise\\n'; ") + kHandshake + "1111 1; echo 'log one' >&2; printf 'two\\r\\n' >&2; " +
              "sleep 0.2; " + kHandshake + "2222 2; [ -p /dev/stdin ] && echo 'stdin is a pipe' >&2; exec sleep 30");
    Harness h(stub.resolve(), 50ms);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.ready.size() == 2 && h.count_logs("[sidecar] stdin") == 1; }));
    QCOMPARE(h.ready[0], (Connection{1111, "t1"}));
    QCOMPARE(h.ready[1], (Connection{2222, "t2"}));
    QCOMPARE(current_conn(h.state), (Connection{2222, "t2"}));
    QCOMPARE(QString::fromStdString(h.all_logs()),
             QString("[sidecar] log one\n[sidecar] two\r\n[sidecar] stdin is a pipe\n"));  // stdout noise stays out
  }

  void an_ended_server_is_started_again_after_the_pause() {
    Stub stub(std::string(kHandshake) + "1 1; exit 3");
    Harness h(stub.resolve(), 600ms);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.count_logs("[sidecar] terminated: ") >= 1; }));
    QCOMPARE(h.logs.back(), std::string("[sidecar] terminated: exit code 3, signal none\n"));
    // During the pause no server is ready.
    QVERIFY(h.wait_unlocked([&] { return !current_conn(h.state).has_value(); }, 300ms));
    QVERIFY(h.wait([&] { return h.count_logs("[sidecar] terminated: ") >= 3; }));
    QVERIFY(stub.runs() >= 3);
    QVERIFY(h.ready_count() >= 3);
  }

  void a_server_ended_by_a_signal() {
    Stub stub(std::string(kHandshake) + "1 1; kill -9 $$");
    Harness h(stub.resolve(), 5s);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.count_logs("[sidecar] terminated: ") == 1; }));
    QCOMPARE(h.logs.back(), std::string("[sidecar] terminated: exit code none, signal 9\n"));
  }

  void stop_sidecar_kills_the_server_for_good() {
    Stub stub(std::string(kHandshake) + "1 1; exec sleep 30");
    Harness h(stub.resolve(), 50ms);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.ready.size() == 1; }));
    stop_sidecar(h.state);
    QVERIFY(!current_conn(h.state));
    QVERIFY(h.sup->wait_ended(20s));
    QCOMPARE(h.logs.back(), std::string("[sidecar] terminated: exit code none, signal 9\n"));
    QCOMPARE(stub.runs(), 1);
    QCOMPARE(QString::fromStdString(get_connection(h.state).error().text()), QString("sidecar 尚未就绪"));
    stop_sidecar(h.state);  // again: nothing changes
    QVERIFY(h.state.stopping);
  }

  // An update install stops the server for good, and when it fails sets `stopping` back and
  // resumes the supervisor: a new server with a new connection.
  void resume_after_a_failed_install_starts_the_server_again() {
    Stub stub(std::string(kHandshake) + "1 1; exec sleep 30");
    Harness h(stub.resolve(), 50ms);
    h.sup->resume();  // never started: nothing
    h.sup->start();
    QVERIFY(h.wait([&] { return h.ready.size() == 1; }));
    h.sup->resume();  // still running: nothing
    stop_sidecar(h.state);
    QVERIFY(h.sup->wait_ended(20s));
    h.state.stopping = false;
    h.sup->resume();
    QVERIFY(h.wait([&] { return h.ready.size() == 2; }));
    QVERIFY(current_conn(h.state));
    QCOMPARE(stub.runs(), 2);
  }

  // Why each server that shook hands had been started. A stop_sidecar in the pause after a death
  // stops that server for good: the start after resume() follows a stop, not a death (were it one,
  // the automatic resume would bring back a broadcast after an intended stop).
  void why_a_server_was_started() {
    Stub stub(std::string("n=$(wc -l < \"$(dirname \"$0\")/runs\"); ") + kHandshake +
              "$n $n; [ $n -ge 2 ] && exec sleep 30; exit 1");
    Harness h(stub.resolve(), 1500ms, 30s, {}, true);
    std::atomic<int> pauses{0};
    // The server that shook hands second dies too; the stop lands in the pause after its death.
    h.on_pause = [&](std::chrono::milliseconds) {
      if (++pauses == 2) stop_sidecar(h.state);
    };
    h.sup->start();
    QVERIFY(h.wait([&] { return h.ready.size() == 2; }));
    {
      std::lock_guard l(h.state.sidecar_child_mu);
      ::kill(h.state.sidecar_child->pid(), SIGKILL);
    }
    QVERIFY(h.sup->wait_ended(20s));
    QCOMPARE(stub.runs(), 2);
    // The install failed: the supervisor goes on.
    h.state.stopping = false;
    h.sup->resume();
    QVERIFY(h.wait([&] { return h.ready.size() == 3; }));
    std::lock_guard l(h.mu);
    QCOMPARE(h.starts, (std::vector<ServerStart>{ServerStart::First, ServerStart::AfterDeath, ServerStart::Again}));
  }

  // stop_sidecar landing after the supervisor's check of `stopping` and before it stores the new
  // server's handle: that server is ended all the same, never left running beside the next.
  void stop_sidecar_between_the_start_and_the_store_ends_that_server() {
    // The pid file appears whole or not at all: killed between the shell's creation of a file and
    // its write, the script would leave an empty one.
    Stub stub(std::string("echo $$ > 'PIDFILE.part' && mv 'PIDFILE.part' '") + "PIDFILE" + "'; " + kHandshake +
              "1 1; exec sleep 30");
    const std::string pid_file = stub.dir.path().toStdString() + "/pid";
    {
      QFile f(QString::fromStdString(stub.path));
      QVERIFY(f.open(QIODevice::ReadOnly));
      QByteArray text = f.readAll().replace("PIDFILE", QByteArray::fromStdString(pid_file));
      f.close();
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(text);
    }
    AppState* state = nullptr;
    Harness h(stub.resolve(), 50ms, 30s, [&state] { stop_sidecar(*state); });
    state = &h.state;
    h.sup->start();
    QVERIFY(h.sup->wait_ended(10s));
    QVERIFY(!current_conn(h.state));
    QVERIFY(stub.runs() <= 1);  // killed at once, maybe before the script's first line
    QFile f(QString::fromStdString(pid_file));
    if (f.open(QIODevice::ReadOnly)) {  // the script may not have got that far
      const pid_t pid = static_cast<pid_t>(f.readAll().trimmed().toLong());
      QVERIFY(pid > 0);
      QVERIFY(::kill(pid, 0) != 0);
    }
  }

  // The pause before the restart is long enough that the test sees the first end before the
  // second start on a loaded machine (with 0.4 s it once missed that moment: the server had ended
  // twice between two looks), and a supervisor that waited the pause out would not end in time.
  void stop_sidecar_while_pausing_ends_the_supervisor() {
    Stub stub("exit 0");
    Harness h(stub.resolve(), 60s);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.count_logs("[sidecar] terminated: ") == 1; }));
    stop_sidecar(h.state);
    QVERIFY(h.sup->wait_ended(20s));
    QCOMPARE(stub.runs(), 1);
  }

  void a_hand_shake_left_in_the_pipe_of_a_stopped_server_is_not_taken() {
    // The stub floods its output with hand-shakes; whatever is still in the pipe when
    // stop_sidecar kills it must not become the connection again.
    Stub stub("while :; do printf '{\"port\":7,\"token\":\"flood\"}\\n'; done");
    Harness h(stub.resolve(), 50ms);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.ready.size() >= 100; }));
    stop_sidecar(h.state);
    const std::size_t announced = h.ready_count();
    QVERIFY(h.sup->wait_ended(20s));
    QVERIFY(!current_conn(h.state));
    QCOMPARE(h.ready_count(), announced);
  }

  // A stop that comes while a hand-shake is being announced waits for it: once stop_sidecar has
  // returned, nothing more is announced. The announcement here goes on only once the stop has
  // begun, and then waits for the stop to return (which it must not, until the announcement is
  // done; a second at most).
  void a_stop_during_an_announcement_returns_after_it() {
    Stub stub(std::string(kHandshake) + "1 1; exec sleep 30");
    Harness h(stub.resolve(), 50ms);
    std::atomic<bool> announcing{false}, returned{false};
    h.on_ready = [&] {
      announcing = true;
      while (!h.state.stopping) std::this_thread::yield();
      const auto bound = std::chrono::steady_clock::now() + 1s;
      while (!returned && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    };
    h.sup->start();
    QVERIFY(h.wait([&] { return announcing.load(); }));
    stop_sidecar(h.state);
    returned = true;
    const std::size_t announced = h.ready_count();
    QVERIFY(h.sup->wait_ended(20s));
    QCOMPARE(announced, std::size_t{1});
    QCOMPARE(h.ready_count(), std::size_t{1});
    QVERIFY(!current_conn(h.state));
  }

  // A server program that is missing, cannot be executed or cannot be located: tried again and
  // again, backing off, with the reason for the page; put back, it is started.
  void a_server_that_cannot_be_started_is_tried_again_until_it_can() {
    struct Case {
      const char* what;
      bool resolves;
      mode_t mode;  // 0: no file
      std::string log, reason;
    };
    Stub stub("true");  // only for its folder
    const std::string path = stub.dir.path().toStdString() + "/missing/quillon-server";
    const std::vector<Case> cases{
        {"missing", true, 0, "[sidecar] spawn error: " + path + ": No such file or directory\n", "找不到程序 " + path},
        {"not executable", true, 0644, "[sidecar] spawn error: " + path + ": Permission denied\n",
         "程序不可执行 " + path},
        {"not located", false, 0, "[sidecar] command error: no executable path\n", "no executable path"},
    };
    for (const Case& c : cases) {
      QDir(stub.dir.path() + "/missing").removeRecursively();
      QDir().mkpath(stub.dir.path() + "/missing");
      if (c.mode) {
        QFile f(QString::fromStdString(path));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(("#!/bin/sh\n" + std::string(kHandshake) + "5 5; exec sleep 30\n").c_str());
        f.close();
        ::chmod(path.c_str(), c.mode);
      }
      std::atomic<bool> located = c.resolves;
      Harness h(
          [&]() -> base::Result<std::string> {
            if (!located) return base::Error::make("no executable path");
            return path;
          },
          20ms, 80ms);
      h.sup->start();
      QVERIFY2(h.wait([&] { return h.count_logs("[sidecar]") >= 6; }), c.what);
      QVERIFY2(!h.sup->wait_ended(0ms), c.what);
      {
        std::lock_guard l(h.mu);
        QCOMPARE(h.logs[0], c.log);
        // 20, 40, 80, 80, … ms apart.
        for (std::size_t i = 3; i < 6; ++i) QVERIFY2(h.log_times[i] - h.log_times[i - 1] >= 75ms, c.what);
      }
      QCOMPARE(QString::fromStdString(get_connection(h.state).error().text()),
               QString::fromStdString("本地服务无法启动: " + c.reason));
      QVERIFY(!current_conn(h.state));

      // The program is put back: the next try starts it, and the reason goes.
      QFile f(QString::fromStdString(path));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(("#!/bin/sh\n" + std::string(kHandshake) + "5 5; exec sleep 30\n").c_str());
      f.close();
      ::chmod(path.c_str(), 0755);
      located = true;
      QVERIFY2(h.wait([&] { return h.ready.size() == 1; }), c.what);
      QCOMPARE(QString::fromStdString(base::json::marshal(*get_connection(h.state))),
               QString(R"({"port":5,"token":"t5"})"));
      stop_sidecar(h.state);
      QVERIFY(h.sup->wait_ended(20s));
    }
  }

  // A server that ends before its hand-shake is tried again as a program that cannot be started
  // is: 1.5 s, then twice as long each time up to 30 s, with the last line it wrote on standard
  // error, masked, for the page. A hand-shake clears that and ends the row: a server that had
  // shaken hands comes back after 1.5 s, and the next early end starts the row again at 1.5 s.
  void a_server_that_ends_before_its_hand_shake_backs_off_and_says_why() {
    Stub stub(std::string("if [ -e \"$(dirname \"$0\")/mend\" ]; then ") + kHandshake +
              "1 1; exec sleep 30; fi; echo 'config: first line' >&2; "
              "echo 'store: open https://cloud.example.com/v1/db?token=abc with sk-abcdefghijkl: disk I/O error' >&2; "
              "printf '\\n   \\n' >&2; exit 1");
    const QString mend = stub.dir.path() + "/mend";
    const std::string why = "本地服务启动后立即退出: store: open cloud.example.com with [已隐藏]: disk I/O error";
    Harness h(stub.resolve(), 1500ms, 30s, {}, true);
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::string> answers;  // what get_connection answered during each pause
    h.on_pause = [&](std::chrono::milliseconds ms) {
      auto answer = get_connection(h.state);
      std::size_t n = 0;
      {
        std::lock_guard l(h.mu);
        pauses.push_back(ms);
        answers.push_back(answer ? base::json::marshal(*answer) : answer.error().text());
        n = pauses.size();
      }
      if (n == 8) {  // the program mended: the next server shakes hands
        QFile f(mend);
        f.open(QIODevice::WriteOnly);
      }
      // Not under mu: the stop takes the connection's lock, under which hand-shakes are announced.
      if (n == 11) stop_sidecar(h.state);
    };
    h.sup->start();
    QVERIFY(h.wait([&] { return h.ready.size() == 1; }));
    QCOMPARE(QString::fromStdString(base::json::marshal(*get_connection(h.state))),
             QString(R"({"port":1,"token":"t1"})"));
    QVERIFY(QFile::remove(mend));
    pid_t pid;
    {
      std::lock_guard l(h.state.sidecar_child_mu);
      pid = h.state.sidecar_child->pid();
    }
    ::kill(pid, SIGKILL);
    QVERIFY(h.sup->wait_ended(20s));
    std::lock_guard l(h.mu);
    const std::vector<std::chrono::milliseconds> want{1500ms,  3000ms,  6000ms, 12000ms, 24000ms, 30000ms,
                                                      30000ms, 30000ms, 1500ms, 1500ms,  3000ms};
    QCOMPARE(pauses, want);
    const std::vector<std::string> said{why, why, why, why, why, why, why, why, "sidecar 尚未就绪", why, why};
    QCOMPARE(answers, said);
    QCOMPARE(stub.runs(), 11);
  }

  // stop_sidecar ends even a long pause between failed starts soon.
  void stop_sidecar_ends_the_back_off() {
    Harness h([]() -> base::Result<std::string> { return std::string("/nonexistent/quillon-server"); }, 30s, 30s);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.count_logs("[sidecar] spawn error: ") == 1; }));
    stop_sidecar(h.state);
    QVERIFY(h.sup->wait_ended(5s));
  }

  void a_server_that_dies_at_once_costs_no_threads_or_files() {
    Stub stub("exit 1");
    Harness h(stub.resolve(), 5ms, 5ms);
    h.sup->start();
    // The fewest over a while: a start under way holds a waiter thread and its pipes for a moment.
    auto fewest = [](const char* dir) {
      int n = INT_MAX;
      for (int i = 0; i < 100; ++i) {
        n = std::min(n, count_entries(dir));
        std::this_thread::sleep_for(1ms);
      }
      return n;
    };
    QVERIFY(h.wait([&] { return h.count_logs("[sidecar] terminated: ") >= 20; }));
    const int threads = fewest("/proc/self/task"), fds = fewest("/proc/self/fd");
    QVERIFY(h.wait([&] { return h.count_logs("[sidecar] terminated: ") >= 150; }, 60s));
    const int threads_after = fewest("/proc/self/task"), fds_after = fewest("/proc/self/fd");
    QVERIFY2(threads_after <= threads, qPrintable(QString("threads %1 -> %2").arg(threads).arg(threads_after)));
    QVERIFY2(fds_after <= fds, qPrintable(QString("open files %1 -> %2").arg(fds).arg(fds_after)));
  }

  void a_program_left_behind_holding_the_pipes_does_not_hide_the_end() {
    Stub stub(std::string("sleep 5 & ") + kHandshake + "1 1; exit 0");
    Harness h(stub.resolve(), 50ms);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.count_logs("[sidecar] terminated: exit code 0") >= 2; }));
  }

  // Neither the server nor a program started by spawn_program inherits a descriptor of this
  // process: only its three standard streams.
  void children_hold_only_their_three_standard_streams() {
    InheritableFile held;
    QVERIFY(held.fd > 2);
    Stub stub(std::string(kHandshake) + "1 1; exec sleep 30");
    Harness h(stub.resolve(), 50ms);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.ready.size() == 1; }));
    pid_t pid;
    {
      std::lock_guard l(h.state.sidecar_child_mu);
      pid = h.state.sidecar_child->pid();
    }
    // Once the script has become sleep (the shell's own script descriptor goes at its exec).
    QVERIFY2(h.wait([&] { return descriptors_of(pid) == kStandardStreams; }, 5s),
             qPrintable(QString::number(descriptors_of(pid).size()) + " descriptors"));

    for (Streams streams : {Streams::Null, Streams::Shared}) {
      auto started = spawn_program("/bin/sleep", {"30"}, streams);
      QVERIFY(started);
      // A program's own start-up may hold a descriptor for a moment (its loader opening its
      // libraries); one that was inherited never goes.
      QVERIFY2(h.wait([&] { return descriptors_of(*started) == kStandardStreams; }, 5s),
               qPrintable(targets_of(*started)));
      ::kill(*started, SIGKILL);
      ::waitpid(*started, nullptr, 0);
    }
  }

  void the_real_server() {
    InheritableFile held;
    QTemporaryDir home;
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      qputenv(v, home.path().toUtf8());
    }
    Harness h([]() -> base::Result<std::string> { return std::string(QUILLON_SERVER_BIN); }, 1500ms);
    h.sup->start();
    QVERIFY(h.wait([&] { return h.ready.size() == 1; }, 60s));
    const Connection first = h.ready[0];
    QCOMPARE(first.token.size(), std::size_t(48));
    {
      std::lock_guard l(h.state.sidecar_child_mu);
      const auto targets = descriptor_targets(h.state.sidecar_child->pid());
      QVERIFY(std::find(targets.begin(), targets.end(), held.path) == targets.end());
    }
    QVERIFY(h.wait([&] {
      return h.all_logs_locked().find("quillon sidecar listening on 127.0.0.1:" + std::to_string(first.port)) !=
             std::string::npos;
    }));
    pid_t pid;
    {
      std::lock_guard l(h.state.sidecar_child_mu);
      pid = h.state.sidecar_child->pid();
    }
    ::kill(pid, SIGKILL);
    QVERIFY(h.wait([&] { return h.count_logs("[sidecar] terminated: ") == 1; }));
    const auto ended = std::chrono::steady_clock::now();
    QVERIFY(h.wait([&] { return h.ready.size() == 2; }, 60s));
    QVERIFY(std::chrono::steady_clock::now() - ended >= 1400ms);  // the pause, not a hurry
    QVERIFY(h.ready[1].token != first.token);
    stop_sidecar(h.state);
    QVERIFY(h.sup->wait_ended(20s));
  }
};

QTEST_GUILESS_MAIN(SupervisorTest)
#include "supervisor_test.moc"

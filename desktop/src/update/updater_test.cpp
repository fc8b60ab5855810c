// The updater against a feed on 127.0.0.1, with packages signed by the package script and the
// test key, installing into temporary folders laid out as an installed program: what it installs,
// what it refuses (with nothing changed on disk and the server never stopped), and a switch that
// fails, after which the server is started again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "core/log.h"
#include "testlib/fake_http.h"
#include "update/updater.h"

extern char** environ;

using namespace quillon;

namespace {

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& text) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(text);
  f.close();
  QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

struct Signed {
  QByteArray package;
  QString signature;
};

// Runs the package script with argv; its exit status.
int run_script(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/python3", QUILLON_PACKAGE_SCRIPT});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) ::waitpid(pid, &status, 0);
  return status;
}

// A package of `version` made and signed by the package script.
Signed make_package(const QString& dir, const QString& version, bool legacy = false) {
  QDir().mkpath(dir + "/files");
  write(dir + "/files/quillon", "#!/bin/sh\necho " + version.toUtf8() + "\n");
  const QString out = dir + "/quillon-" + version + ".tar.gz";
  // posix_spawn, not QProcess: under ThreadSanitizer a fork of this many-threaded test breaks
  // the threads it starts afterwards.
  std::vector<std::string> argv{"/usr/bin/python3", QUILLON_PACKAGE_SCRIPT, "--version", version.toStdString(),
                                "--program-dir", (dir + "/files").toStdString(), "--key",
                                QUILLON_TEST_KEY_DIR "/key.secret.json", "--out", out.toStdString(), "--level", "1"};
  if (legacy) argv.push_back("--legacy");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return {read_all(out), QString::fromUtf8(read_all(out + ".minisig"))};
}

// An HTTP server on 127.0.0.1 whose answers never end: a flood as fast as the client reads, or a
// trickle of one byte every 20 ms.
class EndlessServer {
 public:
  explicit EndlessServer(bool trickle) : trickle_(trickle) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::size_t sent() const { return sent_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      const std::string chunk(trickle_ ? 1 : 65536, ' ');
      while (ok && !stop_) {
        const ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) sent_ += static_cast<std::size_t>(n);
        if (trickle_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::close(c);
    }
  }

  bool trickle_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

}  // namespace

class UpdaterTest : public QObject {
  Q_OBJECT

  QTemporaryDir tmp_;
  Signed v25_, v25_legacy_, v23_;
  std::mutex mu_;
  std::string feed_json_;
  std::string served_;
  // Last, so it stops (and joins its threads) before what its handlers read goes.
  testlib::FakeHttpServer feed_;

  void offer(const QString& version, const Signed& s, const QByteArray& body) {
    const base::json::Value o{{"notes", "n"},
                              {"signature", s.signature.toStdString()},
                              {"url", "pkg.tar.gz"},
                              {"version", version.toStdString()}};
    std::lock_guard lock(mu_);
    feed_json_ = base::json::marshal(o);
    served_ = body.toStdString();
  }

  // <root>/quillon-1.0.24 with <root>/current pointing at it.
  QString installed(const QString& name) {
    const QString root = tmp_.path() + "/" + name;
    QDir().mkpath(root + "/quillon-1.0.24");
    write(root + "/quillon-1.0.24/quillon", "old");
    QFile::link("quillon-1.0.24", root + "/current");
    return root;
  }
  static QStringList entries(const QString& root) {
    return QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  }

  struct Run {
    std::vector<std::string> events;
    int stops = 0, resumes = 0;
    std::vector<std::string> relaunches;  // the programs each relaunch was asked to start
    int failing_relaunches = 0;           // this many relaunches fail first
    base::Result<bool> room_live{false};  // what the check before the switch finds
    int live_checks = 0;
    std::unique_ptr<Updater> updater;
  };
  std::unique_ptr<Run> updater_for(const QString& root) {
    auto r = std::make_unique<Run>();
    Run* raw = r.get();
    r->updater = std::make_unique<Updater>(Updater::Options{
        .feed = feed_.baseURL() + "/quillon/latest.json",
        .pubkey = read_all(QUILLON_TEST_KEY_DIR "/key.pub").toStdString(),
        .current_version = "1.0.24",
        .program_dir = (root + "/quillon-1.0.24").toStdString(),
        .allow_loopback_http = true,
        .timeout = std::chrono::milliseconds(20000),
        .progress = [raw](const std::string& e) { raw->events.push_back(e); },
        .room_live =
            [raw] {
              raw->live_checks++;
              return raw->room_live;
            },
        .stop_server = [raw] { raw->stops++; },
        .resume_server = [raw] { raw->resumes++; },
        .relaunch = [raw](const std::string& program) -> base::Error {
          raw->relaunches.push_back(program);
          if (raw->failing_relaunches-- > 0) return base::Error::make("no such program");
          return base::Error();
        },
    });
    return r;
  }

 public:
  UpdaterTest() {
    feed_.on("GET", "/quillon/latest.json", [this](const testlib::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return testlib::Reply{.headers = {{"Content-Type", "application/json"}}, .body = feed_json_};
    });
    feed_.on("GET", "/quillon/pkg.tar.gz", [this](const testlib::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return testlib::Reply{.body = served_};
    });
  }

 private Q_SLOTS:
  void initTestCase() {
    v25_ = make_package(tmp_.path() + "/p25", "1.0.25");
    v25_legacy_ = make_package(tmp_.path() + "/p25l", "1.0.25", true);
    v23_ = make_package(tmp_.path() + "/p23", "1.0.23");
    QVERIFY(v25_.package.size() > 100 && v23_.package.size() > 100);
    QVERIFY(v25_.signature.contains("\nRUR") && v25_legacy_.signature.contains("\nRWR"));  // "ED" and "Ed"
  }

  void installs_a_signed_package_in_either_form_data() {
    QTest::addColumn<bool>("legacy");
    QTest::newRow("ED") << false;
    QTest::newRow("Ed") << true;
  }
  void installs_a_signed_package_in_either_form() {
    QFETCH(bool, legacy);
    const Signed& s = legacy ? v25_legacy_ : v25_;
    offer("1.0.25", s, s.package);
    const QString root = installed(legacy ? "ok-legacy" : "ok");
    auto run = updater_for(root);
    auto info = run->updater->check("id-1");
    QVERIFY2(info.ok(), info.ok() ? "" : info.error().text().c_str());
    QCOMPARE(QString::fromStdString(base::json::marshal(*info)),
             QString(R"({"version":"1.0.25","currentVersion":"1.0.24","body":"n"})"));
    QCOMPARE(feed_.requests().back().header("X-Install-Id"), std::string("id-1"));
    auto done = run->updater->download_and_install("1.0.25");
    QVERIFY2(done.ok(), done.ok() ? "" : done.error().text().c_str());
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.25");
    QCOMPARE(entries(root), QStringList({"current", "quillon-1.0.24", "quillon-1.0.25"}));
    QCOMPARE(QString::fromStdString(run->updater->installed_program().value_or("")), root + "/current/quillon");
    QCOMPARE(run->stops, 1);
    QCOMPARE(run->resumes, 0);
    QCOMPARE(run->relaunches, std::vector<std::string>{(root + "/current/quillon").toStdString()});
    QVERIFY(run->events.size() >= 3);
    QCOMPARE(QString::fromStdString(run->events.front()),
             QString(R"({"event":"Started","contentLength":%1})").arg(s.package.size()));
    QCOMPARE(run->events.back(), std::string(R"({"event":"Finished"})"));
    // Installed: nothing pending any more.
    QCOMPARE(QString::fromStdString(run->updater->download_and_install("1.0.26").error().text()),
             QString(kNoPendingUpdate));
  }

  // The download verifies and unpacks beside the running program while the server keeps running
  // and nothing in use changes; only the install stops the server, switches and relaunches.
  void download_and_install_are_two_steps() {
    offer("1.0.25", v25_, v25_.package);
    const QString root = installed("two-steps");
    auto run = updater_for(root);
    QVERIFY(run->updater->check("").ok());
    auto d = run->updater->download("1.0.25");
    QVERIFY2(d.ok(), d.ok() ? "" : d.error().text().c_str());
    QCOMPARE(run->stops, 0);
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.24");
    const QStringList staged = entries(root);
    QCOMPARE(staged.size(), 3);
    QVERIFY(staged[0].startsWith(".quillon-staging-1.0.25-"));
    QVERIFY(run->relaunches.empty());
    // Asked again (a reloaded page): nothing is downloaded twice.
    const std::size_t requests = feed_.requestCount();
    QVERIFY(run->updater->download("1.0.25").ok());
    QCOMPARE(feed_.requestCount(), requests);
    auto i = run->updater->install("1.0.25");
    QVERIFY2(i.ok(), i.ok() ? "" : i.error().text().c_str());
    QCOMPARE(run->stops, 1);
    QCOMPARE(entries(root), QStringList({"current", "quillon-1.0.24", "quillon-1.0.25"}));
    QCOMPARE(run->relaunches.size(), std::size_t(1));
    QVERIFY(!run->updater->last_error());
  }

  // A room that went live after the page asked (say during the download) is found right before
  // the switch: nothing is switched and the server keeps running, so the broadcast goes on; the
  // download stays, and the install goes through once nothing is live. A live state that cannot
  // be read switches nothing either.
  void the_switch_never_ends_a_live_room_data() {
    QTest::addColumn<bool>("live");
    QTest::addColumn<QString>("error");
    QTest::newRow("a room is live") << true << QString::fromUtf8(kRoomLive);
    QTest::newRow("the state cannot be read") << false << "无法确认是否在直播: 本地服务没有回应,没有切换到新版本";
  }
  void the_switch_never_ends_a_live_room() {
    QFETCH(bool, live);
    QFETCH(QString, error);
    offer("1.0.25", v25_, v25_.package);
    const QString root = installed(live ? "live" : "unknown");
    auto run = updater_for(root);
    QVERIFY(run->updater->check("").ok());
    QVERIFY(run->updater->download("1.0.25").ok());
    run->room_live = live ? base::Result<bool>(true) : base::Error::make("无法确认是否在直播: 本地服务没有回应");
    auto refused = run->updater->install("1.0.25");
    QVERIFY(!refused.ok());
    QCOMPARE(QString::fromStdString(refused.error().text()), error);
    QCOMPARE(run->stops, 0);
    QVERIFY(run->relaunches.empty());
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.24");
    QCOMPARE(entries(root).size(), 3);  // the staged download is still there
    // Nothing failed: no text for a reloaded page.
    QVERIFY(!run->updater->last_error());

    run->room_live = false;
    const std::size_t requests = feed_.requestCount();
    auto installed = run->updater->download_and_install("1.0.25");
    QVERIFY2(installed.ok(), installed.ok() ? "" : installed.error().text().c_str());
    QCOMPARE(feed_.requestCount(), requests);
    QCOMPARE(run->live_checks, 2);
    QCOMPARE(run->stops, 1);
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.25");
    // After the switch (a relaunch asked for again) nothing is checked: the server is gone.
    QVERIFY(run->updater->install("1.0.25").ok());
    QCOMPARE(run->live_checks, 2);
  }

  // A relaunch that fails keeps its text and can be asked for again: the install, already
  // switched, then only relaunches.
  void a_failed_relaunch_can_be_retried() {
    offer("1.0.25", v25_, v25_.package);
    const QString root = installed("relaunch");
    auto run = updater_for(root);
    run->failing_relaunches = 1;
    QVERIFY(run->updater->check("").ok());
    auto first = run->updater->download_and_install("1.0.25");
    QVERIFY(!first.ok());
    QCOMPARE(QString::fromStdString(first.error().text()), QString("重启失败: 新版本没有启动（详情见日志）"));
    QCOMPARE(run->updater->last_error().value_or(""), std::string("重启失败: 新版本没有启动（详情见日志）"));
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.25");
    auto again = run->updater->download_and_install("1.0.25");
    QVERIFY2(again.ok(), again.ok() ? "" : again.error().text().c_str());
    QCOMPARE(run->stops, 1);
    QCOMPARE(run->relaunches.size(), std::size_t(2));
    QCOMPARE(run->relaunches[1], (root + "/current/quillon").toStdString());
  }

  void refusals_change_nothing_data() {
    QTest::addColumn<QString>("case_");
    QTest::addColumn<QString>("error");
    // The page's words only: the detail (English, paths) is the log's.
    QTest::newRow("tampered") << "tampered" << "更新包校验失败: 更新包的签名不符";
    QTest::newRow("signed as another version") << "other version"
                                               << "更新包校验失败: 签名的版本 1.0.23 与提供的版本 1.0.25 不符";
    QTest::newRow("wrong key") << "wrong key" << "更新包校验失败: 更新包的签名不符";
    QTest::newRow("download fails") << "404"
                                    << "下载更新失败: 更新服务器出错 (HTTP 404)";
    QTest::newRow("not the checked version") << "stale" << kNoPendingUpdate;
  }
  void refusals_change_nothing() {
    QFETCH(QString, case_);
    QFETCH(QString, error);
    const QString root = installed("refused-" + QString::number(qHash(case_)));
    auto run = updater_for(root);
    QByteArray body = v25_.package;
    Signed s = v25_;
    if (case_ == "tampered") body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 1);
    if (case_ == "other version") s = v23_, body = v23_.package;  // an older signed package offered as new
    if (case_ == "wrong key") {
      // The signature line's key id changed: "Ed"/"ED", then 8 bytes of id.
      QStringList lines = s.signature.split('\n');
      QByteArray raw = QByteArray::fromBase64(lines[1].toLatin1());
      raw[2] = static_cast<char>(raw[2] ^ 0xff);
      lines[1] = QString::fromLatin1(raw.toBase64());
      s.signature = lines.join('\n');
    }
    offer("1.0.25", s, body);
    if (case_ == "404") feed_.on("GET", "/quillon/pkg.tar.gz", testlib::Reply{.status = 404});
    QVERIFY(run->updater->check("").ok());
    auto r = run->updater->download_and_install(case_ == "stale" ? "1.0.26" : "1.0.25");
    if (case_ == "404") {
      feed_.on("GET", "/quillon/pkg.tar.gz", [this](const testlib::RecordedRequest&) {
        std::lock_guard lock(mu_);
        return testlib::Reply{.body = served_};
      });
    }
    QVERIFY(!r.ok());
    QVERIFY2(QString::fromStdString(r.error().text()).startsWith(error), r.error().text().c_str());
    QCOMPARE(entries(root), QStringList({"current", "quillon-1.0.24"}));
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.24");
    QCOMPARE(run->stops, 0);
    QVERIFY(!run->updater->installed_program());
  }

  void no_update_and_replays() {
    const QString root = installed("none");
    auto run = updater_for(root);
    for (const char* v : {"1.0.24", "1.0.23", "1.0.24-rc.1"}) {
      offer(v, v23_, v23_.package);
      auto r = run->updater->check("");
      QVERIFY(r.ok() && r->is_null());
    }
    QVERIFY(!feed_.requests().back().hasHeader("X-Install-Id"));
    QCOMPARE(QString::fromStdString(run->updater->download_and_install("1.0.23").error().text()), QString(kNoPendingUpdate));
  }

  // The package script packs no link: a program folder holding one makes no package.
  void the_package_script_refuses_links() {
    const QString dir = tmp_.path() + "/with-link";
    QVERIFY(QDir().mkpath(dir + "/files/lib"));
    write(dir + "/files/quillon", "#!/bin/sh\n");
    QVERIFY(QFile::link("/etc", dir + "/files/lib/etc"));
    const QString out = dir + "/pkg.tar.gz";
    const int status = run_script({"--version", "1.0.25", "--program-dir", (dir + "/files").toStdString(), "--key",
                                   QUILLON_TEST_KEY_DIR "/key.secret.json", "--out", out.toStdString()});
    QVERIFY(status != 0);
    QVERIFY(!QFileInfo::exists(out));
  }

  // A feed that never ends is read no further than 1 MiB; one that trickles ends at its deadline.
  void an_endless_feed_is_cut_short() {
    struct Case {
      bool trickle;
      const char* error;
    };
    for (const Case c : {Case{false, "检查更新失败: 更新服务器的回答超过 1 MiB"},
                         Case{true, "检查更新失败: 更新服务器超过 1 秒没有答完"}}) {
      EndlessServer server(c.trickle);
      Updater u(Updater::Options{.feed = server.url("/latest.json"),
                                 .current_version = "1.0.24",
                                 .allow_loopback_http = true,
                                 .timeout = std::chrono::milliseconds(20000),
                                 .check_deadline = std::chrono::milliseconds(1000)});
      auto r = u.check("");
      QVERIFY(!r.ok());
      QCOMPARE(QString::fromStdString(r.error().text()), QString::fromUtf8(c.error));
      if (!c.trickle) QVERIFY(server.sent() < (std::size_t{64} << 20));
    }
  }

  // A feed that cannot be reached: the reason in Chinese for the page, the network's own word
  // for it in the log.
  void network_failures_are_told_in_chinese() {
    std::string logged;
    std::mutex logged_mu;
    set_log_sink([&](std::string_view l) {
      std::lock_guard lock(logged_mu);
      logged += l;
    });
    testlib::FakeHttpServer closed;
    const std::string closed_url = closed.baseURL() + "/latest.json";
    closed.stop();
    const std::vector<std::tuple<std::string, QString, std::string>> cases{
        {closed_url, "检查更新失败: 无法连接更新服务器", "[updater] check: connection refused"},
        {feed_.baseURL() + "/missing.json", "检查更新失败: 更新服务器出错 (HTTP 404)", "[updater] check: HTTP 404"},
    };
    for (const auto& [url, shown, detail] : cases) {
      Updater updater(Updater::Options{.feed = url,
                                       .current_version = "1.0.24",
                                       .allow_loopback_http = true,
                                       .timeout = std::chrono::milliseconds(20000)});
      auto r = updater.check("");
      QVERIFY(!r);
      QCOMPARE(QString::fromStdString(r.error().text()), shown);
      std::lock_guard lock(logged_mu);
      QVERIFY2(logged.find(detail) != std::string::npos, logged.c_str());
    }
    set_log_sink({});
  }

  // The program quits during a download that hangs: the download ends at once, nothing changes.
  void cancel_ends_a_download_under_way() {
    const QString root = installed("cancel");
    auto run = updater_for(root);
    offer("1.0.25", v25_, v25_.package);
    QVERIFY(run->updater->check("").ok());
    feed_.on("GET", "/quillon/pkg.tar.gz", testlib::Reply{.body = "x", .delay = std::chrono::minutes(5)});
    base::Result<base::json::Value> r = base::Error::make("not run");
    const std::size_t before = feed_.requestCount();
    std::thread t([&] { r = run->updater->download_and_install("1.0.25"); });
    QVERIFY(feed_.waitForRequests(before + 1, std::chrono::seconds(20)));
    run->updater->cancel();
    t.join();
    feed_.on("GET", "/quillon/pkg.tar.gz", [this](const testlib::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return testlib::Reply{.body = served_};
    });
    QVERIFY(!r.ok());
    QCOMPARE(QString::fromStdString(r.error().text()), QString("下载更新失败: 程序正在退出"));
    QCOMPARE(run->stops, 0);
    QCOMPARE(entries(root), QStringList({"current", "quillon-1.0.24"}));
  }

  // The switch fails (a file sits where the new version's folder goes): the server, stopped for
  // the switch, is started again, and the root holds what it held.
  void a_failed_switch_starts_the_server_again() {
    const QString root = installed("switch");
    write(root + "/quillon-1.0.25", "in the way");
    auto run = updater_for(root);
    offer("1.0.25", v25_, v25_.package);
    QVERIFY(run->updater->check("").ok());
    auto r = run->updater->download_and_install("1.0.25");
    QVERIFY(!r.ok());
    QCOMPARE(QString::fromStdString(r.error().text()), QString("安装更新失败: 无法切换到新版本（详情见日志）"));
    QCOMPARE(run->stops, 1);
    QCOMPARE(run->resumes, 1);
    QVERIFY(run->relaunches.empty());
    QCOMPARE(entries(root), QStringList({"current", "quillon-1.0.24", "quillon-1.0.25"}));
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.24");
    // The text stays for a page that the restarted server reloads.
    QCOMPARE(QString::fromStdString(run->updater->last_error().value_or("")), QString::fromStdString(r.error().text()));
  }
};

QTEST_GUILESS_MAIN(UpdaterTest)
#include "updater_test.moc"

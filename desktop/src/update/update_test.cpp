// The update flow in the real program under an X server (run under xvfb-run): installed as
// <root>/current -> quillon-1.0.24, it checks a feed on 127.0.0.1, the banner shows the offer,
// "稍后" survives a reload of the page, a tampered package is refused with the server still
// running, and "立即更新" downloads the signed package of 1.0.25 (through a reload of the page),
// switches to it and relaunches into it by itself.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

#include "base/json.h"
#include "testlib/fake_http.h"

#include "testing/qt_testing.h"

namespace {

using namespace quillon::qt_testing;

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool copy_exec(const QString& from, const QString& to) {
  return QFile::copy(from, to) && QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
}

constexpr char kPhone[] = "13800138000";
constexpr char kPassword[] = "secret-pass";

}  // namespace

class UpdateTest : public QObject {
  Q_OBJECT

  QTemporaryDir home_;
  QString root_ = home_.path() + "/app";
  std::mutex mu_;
  std::string feed_json_;  // what the feed answers
  QByteArray package_, tampered_, served_;
  // After what their handlers read, so they stop first.
  testlib::FakeHttpServer cloud_, feed_;
  QProcess app_;
  qint64 pid_ = 0;

  QProcessEnvironment env() const {
    QProcessEnvironment e = program_environment(home_.path(), QString::fromStdString(cloud_.baseURL()));
    e.insert("QUILLON_UPDATE_FEED", QString::fromStdString(feed_.baseURL()) + "/quillon/latest.json");
    e.insert("QUILLON_UPDATE_PUBKEY", QString::fromUtf8(read_all(QUILLON_TEST_KEY_DIR "/key.pub")));
    return e;
  }

  QString log_file() const {
    return QString::fromUtf8(read_all(home_.path() + "/com.tovanne.dari/logs/quillon.log"));
  }
  bool wait_log(const QString& needle, int count = 1, int ms = 60000) {
    return QTest::qWaitFor([&] { return log_file().count(needle) >= count; }, ms);
  }
  // The program's processes, the log's end, and the end of what the program's copies wrote to
  // their standard error (a copy that ends before it opens its log says why only there).
  QString tail() const {
    return "--- the program's processes ---\n" + run("ps", {"-C", "quillon", "-o", "pid,ppid,stat,wchan:24,etime,args"}) +
           "--- the log ---\n" + log_file().right(3000) + "\n--- standard error ---\n" +
           QString::fromUtf8(read_all(home_.path() + "/stderr.log")).right(2000);
  }

  // The feed offers version, with the package's signature; the download answers with download.
  void offer(const QString& version, const QByteArray& download) {
    const QByteArray sig = read_all(home_.path() + "/out/quillon-1.0.25.tar.gz.minisig");
    const base::json::Value feed{{"notes", "更快的启动"},
                                 {"signature", sig.toStdString()},
                                 {"url", "pkg/quillon.tar.gz"},
                                 {"version", version.toStdString()}};
    std::lock_guard lock(mu_);
    feed_json_ = base::json::marshal(feed);
    served_ = download;
  }

  QString window_of(qint64 pid) const {
    const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}).split('\n', Qt::SkipEmptyParts);
    return ids.size() == 1 ? ids[0] : QString();
  }
  // The copy of the program that shows the window now.
  bool wait_window(QString& win, int ms = 60000) {
    return QTest::qWaitFor(
        [&] {
          const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--name", "Tovanne Dari"}).split('\n', Qt::SkipEmptyParts);
          if (ids.size() != 1) return false;
          win = ids[0];
          pid_ = run("xdotool", {"getwindowpid", win}).trimmed().toLongLong();
          return pid_ > 0;
        },
        ms);
  }
  QImage screenshot(const QString& win, const QString& name) const {
    const QString shot = QDir::currentPath() + "/" + name;
    run("import", {"-window", win, shot});
    qInfo("screenshot: %s", qPrintable(shot));
    return QImage(shot);
  }
  // The banner's "立即更新" button in a screenshot: the black button on the banner's tint, right half.
  QRect install_button(const QImage& img) const {
    QRect box;
    for (int y = 40; y < 240; ++y) {
      if (!near(img.pixelColor(400, y), QColor("#fff4eb"), 6)) continue;
      for (int x = 900; x < img.width() - 10; ++x) {
        if (near(img.pixelColor(x, y), QColor("#1d1d1f"), 10)) box |= QRect(x, y, 1, 1);
      }
    }
    return box;
  }
  // Screenshots until the banner's button shows (or, with shown false, is gone); its box.
  QRect wait_button(const QString& win, const QString& name, bool shown = true) {
    QRect box;
    (void)QTest::qWaitFor(  // the caller checks the box
        [&] {
          box = install_button(screenshot(win, name));
          return box.isEmpty() != shown;
        },
        30000);
    return box;
  }
  void click(const QString& win, QPoint at) {
    run("xdotool", {"mousemove", "--window", win, QString::number(at.x()), QString::number(at.y())});
    run("xdotool", {"click", "1"});
  }
  // Kills the server: the supervisor starts a new one with a new port, and the page reloads.
  void reload_through_a_new_server(int ready_before) {
    const qint64 server = server_of(pid_);
    QVERIFY(server > 0);
    ::kill(static_cast<pid_t>(server), SIGKILL);
    QVERIFY2(wait_log("[page] [connection] ready on port ", ready_before + 1), qPrintable(tail()));
  }
  std::size_t feed_checks() const {
    std::size_t n = 0;
    for (const auto& r : feed_.requests()) n += r.path == "/quillon/latest.json";
    return n;
  }

 public:
  UpdateTest() {
    auto json = [](const std::string& body) {
      return testlib::Reply{.headers = {{"Content-Type", "application/json"}}, .body = body};
    };
    cloud_.on("POST", "/api/v1/auth/login/password", [json](const testlib::RecordedRequest&) {
      return json("{\"code\":0,\"msg\":\"ok\",\"data\":{\"token\":\"cloud-session-token\"}}");
    });
    cloud_.on("GET", "/api/v1/model-gateway/self", [json](const testlib::RecordedRequest&) {
      return json("{\"code\":0,\"msg\":\"\",\"data\":{\"username\":\"shop13800\",\"quota\":1500,\"used_quota\":500}}");
    });
    feed_.on("GET", "/quillon/latest.json", [this, json](const testlib::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return json(feed_json_);
    });
    feed_.on("GET", "/quillon/pkg/quillon.tar.gz", [this](const testlib::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return testlib::Reply{.headers = {{"Content-Type", "application/gzip"}}, .body = served_.toStdString()};
    });
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "run under xvfb-run");
    // The installed program, and the package of the next version, signed with the test key.
    QVERIFY(QDir().mkpath(root_ + "/quillon-1.0.24") && QDir().mkpath(home_.path() + "/next") &&
            QDir().mkpath(home_.path() + "/out"));
    QVERIFY(copy_exec(QUILLON_BIN, root_ + "/quillon-1.0.24/quillon"));
    QVERIFY(copy_exec(QUILLON_SERVER_BIN, root_ + "/quillon-1.0.24/quillon-server"));
    QVERIFY(QFile::link("quillon-1.0.24", root_ + "/current"));
    QVERIFY(copy_exec(QUILLON_NEXT_BIN, home_.path() + "/next/quillon"));
    QVERIFY(copy_exec(QUILLON_SERVER_BIN, home_.path() + "/next/quillon-server"));
    const QString out = home_.path() + "/out/quillon-1.0.25.tar.gz";
    const QString made = run("/usr/bin/python3", {QUILLON_PACKAGE_SCRIPT, "--version", "1.0.25", "--program-dir", home_.path() + "/next",
                                         "--key", QUILLON_TEST_KEY_DIR "/key.secret.json", "--out", out, "--level", "1"},
                             60000, /*with_errors=*/true);
    package_ = read_all(out);
    QVERIFY2(package_.size() > 1000, qPrintable(made));
    tampered_ = package_;
    tampered_[tampered_.size() / 2] = static_cast<char>(tampered_[tampered_.size() / 2] ^ 0x20);
    // First offered: a pre-release, to be put off.
    offer("1.0.25-rc.1", package_);

    app_.setProcessEnvironment(env());
    app_.setStandardErrorFile(home_.path() + "/stderr.log");
    app_.start(root_ + "/current/quillon", {});
    QVERIFY(app_.waitForStarted(20000));
    pid_ = app_.processId();
  }

  void cleanupTestCase() {
    if (pid_ > 0 && alive(pid_)) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    if (app_.state() != QProcess::NotRunning) {
      app_.kill();
      app_.waitForFinished(20000);
    }
    QFile log(QDir::currentPath() + "/update-test.log");
    if (log.open(QIODevice::WriteOnly)) log.write(log_file().toUtf8());
    // What the copies wrote to their standard error, kept beside the log (the failure's message
    // has only its end).
    QFile::remove(QDir::currentPath() + "/update-test-stderr.log");
    QFile::copy(home_.path() + "/stderr.log", QDir::currentPath() + "/update-test-stderr.log");
  }

  // The banner belongs to the frame, which shows once signed in (a relaunch of 1.0.24).
  void signed_in_the_banner_shows_the_offer() {
    QVERIFY2(wait_log("[page] [connection] ready on port "), qPrintable(tail()));
    QVERIFY(QTest::qWaitFor([&] { return log_file().contains("[perf] first paint"); }, 30000));
    QTest::qWait(1500);
    const QString id = window_of(app_.processId());
    QVERIFY(!id.isEmpty());
    // The sign-in form's two fields, where the 1280 x 820 window draws them.
    click(id, QPoint(975, 375));
    run("xdotool", {"type", "--delay", "30", kPhone});
    click(id, QPoint(975, 462));
    run("xdotool", {"type", "--delay", "30", kPassword});
    run("xdotool", {"key", "Return"});
    QVERIFY2(app_.waitForFinished(60000), qPrintable(tail()));
    QString win;
    QVERIFY2(wait_window(win), qPrintable(tail()));
    QVERIFY2(wait_log("[page] [update] offered v1.0.25-rc.1"), qPrintable(tail()));
    // Every check carries the same install id.
    const auto reqs = feed_.requests();
    QVERIFY(!reqs.empty());
    const std::string id0 = reqs.front().header("X-Install-Id");
    QVERIFY(id0.size() >= 16);
    for (const auto& r : reqs) QCOMPARE(r.header("X-Install-Id"), id0);
    QVERIFY2(!wait_button(win, "update-banner.png").isEmpty(), "the banner with its button");
  }

  void later_survives_a_reload() {
    QString win;
    QVERIFY(wait_window(win));
    const QRect button = wait_button(win, "update-banner.png");
    QVERIFY(!button.isEmpty());
    click(win, QPoint(button.right() + 26, button.center().y()));  // "稍后", beside the button
    QVERIFY2(wait_log("[page] [update] put off v1.0.25-rc.1"), qPrintable(tail()));
    QVERIFY(wait_button(win, "update-put-off.png", false).isEmpty());

    const std::size_t checks = feed_checks();
    reload_through_a_new_server(log_file().count("[page] [connection] ready on port "));
    QVERIFY(QTest::qWaitFor([&] { return feed_checks() > checks; }, 30000));
    QTest::qWait(1500);
    QCOMPARE(log_file().count("[page] [update] offered v1.0.25-rc.1"), 1);
    QVERIFY(install_button(screenshot(win, "update-after-reload.png")).isEmpty());
  }

  void a_tampered_package_is_refused_and_the_server_keeps_running() {
    offer("1.0.25", tampered_);
    reload_through_a_new_server(log_file().count("[page] [connection] ready on port "));
    QVERIFY2(wait_log("[page] [update] offered v1.0.25"), qPrintable(tail()));
    QString win;
    QVERIFY(wait_window(win));
    const QRect button = wait_button(win, "update-offer.png");
    QVERIFY(!button.isEmpty());
    const qint64 server = server_of(pid_);
    QVERIFY(server > 0);
    click(win, button.center());
    QVERIFY2(wait_log("[page] [update] install failed: 更新包校验失败: 更新包的签名不符"), qPrintable(tail()));
    QTest::qWait(500);
    screenshot(win, "update-refused.png");
    QVERIFY(alive(server));
    QCOMPARE(server_of(pid_), server);
    QCOMPARE(QDir(root_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"current", "quillon-1.0.24"}));
  }

  // The page is reloaded (its server restarted) while the package downloads: the download goes
  // on and nothing in use changes; the reloaded page offers the update again, and its "立即更新"
  // switches to the downloaded version, after which the program relaunches by itself.
  void install_relaunches_into_the_new_version() {
    {
      std::lock_guard lock(mu_);
      served_ = package_;
    }
    feed_.on("GET", "/quillon/pkg/quillon.tar.gz", [this](const testlib::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return testlib::Reply{.headers = {{"Content-Type", "application/gzip"}},
                            .body = served_.toStdString(),
                            .delay = std::chrono::seconds(4)};
    });
    QString win;
    QVERIFY(wait_window(win));
    const qint64 old_pid = pid_;
    const QRect button = wait_button(win, "update-retry.png");
    QVERIFY(!button.isEmpty());
    const std::size_t downloads = feed_.requests().size();
    click(win, button.center());  // the buttons came back after the failure: a retry
    QVERIFY(QTest::qWaitFor(
        [&] {
          return feed_.requests().size() > downloads && feed_.requests().back().path == "/quillon/pkg/quillon.tar.gz";
        },
        30000));
    reload_through_a_new_server(log_file().count("[page] [connection] ready on port "));
    QVERIFY2(wait_log("[updater] version 1.0.25 downloaded and verified"), qPrintable(tail()));
    QCOMPARE(QFile::symLinkTarget(root_ + "/current"), root_ + "/quillon-1.0.24");
    QVERIFY(alive(old_pid));
    const std::size_t checks = feed_checks();
    const QRect again = wait_button(win, "update-after-download.png");
    QVERIFY(!again.isEmpty());
    click(win, again.center());
    QVERIFY2(wait_log("[updater] installed version 1.0.25"), qPrintable(tail()));
    QVERIFY(QTest::qWaitFor([&] { return !alive(old_pid); }, 60000));
    QVERIFY2(wait_log("[app] version 1.0.25 in " + root_ + "/quillon-1.0.25"), qPrintable(tail()));
    QVERIFY2(wait_window(win), qPrintable(tail()));
    QVERIFY(pid_ != old_pid);
    QCOMPARE(QFile::symLinkTarget(root_ + "/current"), root_ + "/quillon-1.0.25");
    QCOMPARE(QFileInfo(QString("/proc/%1/exe").arg(pid_)).symLinkTarget(), root_ + "/quillon-1.0.25/quillon");
    QVERIFY(QTest::qWaitFor([&] { return server_of(pid_) > 0; }, 30000));
    // Started: the old folder goes; the feed's 1.0.25 is no longer newer, so no banner.
    QVERIFY2(wait_log("[updater] removed quillon-1.0.24"), qPrintable(tail()));
    QCOMPARE(QDir(root_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"current", "quillon-1.0.25"}));
    QVERIFY(QTest::qWaitFor([&] { return feed_checks() > checks; }, 60000));  // the new copy's check
    QTest::qWait(1500);
    QVERIFY(install_button(screenshot(win, "update-installed.png")).isEmpty());
    QVERIFY(!log_file().contains("cloud-session-token"));
  }
};

QTEST_GUILESS_MAIN(UpdateTest)
#include "update_test.moc"

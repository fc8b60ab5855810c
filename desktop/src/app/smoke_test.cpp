// The real program in an X server (run under xvfb-run): the window, the web UI with its theme in
// the real web engine, the server as its child, a server killed and started again, a second
// copy, a sign-in through a fake maker's cloud that relaunches the program signed in, and
// quitting.
#include <signal.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "testlib/fake_http.h"

#include "testing/qt_testing.h"

namespace {

using namespace quillon::qt_testing;

constexpr char kPhone[] = "13800138000";
constexpr char kPassword[] = "secret-pass";
constexpr char kCloudToken[] = "cloud-session-token";

// The maker's cloud: password sign-in and the account's balance.
void answer_as_the_cloud(testlib::FakeHttpServer& cloud) {
  auto json = [](const std::string& body) {
    return testlib::Reply{.headers = {{"Content-Type", "application/json"}}, .body = body};
  };
  cloud.on("POST", "/api/v1/auth/login/password", [json](const testlib::RecordedRequest& r) {
    const bool ok = r.body.find(std::string("\"phone\":\"") + kPhone + "\"") != std::string::npos &&
                    r.body.find(std::string("\"password\":\"") + kPassword + "\"") != std::string::npos;
    return ok ? json(std::string("{\"code\":0,\"msg\":\"ok\",\"data\":{\"token\":\"") + kCloudToken + "\"}}")
              : json("{\"code\":1001,\"msg\":\"wrong password\",\"data\":null}");
  });
  cloud.on("GET", "/api/v1/model-gateway/self", [json](const testlib::RecordedRequest&) {
    return json("{\"code\":0,\"msg\":\"\",\"data\":{\"username\":\"shop13800\",\"quota\":1500,\"used_quota\":500}}");
  });
}

}  // namespace

class SmokeTest : public QObject {
  Q_OBJECT

  QTemporaryDir home_;
  QProcess app_;
  // The program's standard error goes to a file, so that a relaunched copy, which inherits it,
  // keeps writing there after the first copy has ended.
  QString err_;
  // The maker's cloud: password sign-in and the account's balance.
  testlib::FakeHttpServer cloud_;
  // The running copy of the program: app_ until the sign-in relaunches it.
  qint64 pid_ = 0;

  QProcessEnvironment env() const {
    QProcessEnvironment e = program_environment(home_.path(), QString::fromStdString(cloud_.baseURL()));
    // The update check goes to a closed port on this machine, never to the maker's feed.
    e.insert("QUILLON_UPDATE_FEED", "http://127.0.0.1:9/latest.json");
    return e;
  }

  QString stderr_path() const { return home_.path() + "/stderr.log"; }

  const QString& err() {
    QFile f(stderr_path());
    if (f.open(QIODevice::ReadOnly)) err_ = QString::fromUtf8(f.readAll());
    return err_;
  }

  bool wait_log(const QString& needle, int count = 1, int ms = 60000) {
    return QTest::qWaitFor([&] { return err().count(needle) >= count; }, ms);
  }

  // The data folder's log: every copy of the program writes to it.
  QString log_file() const {
    QFile log(home_.path() + "/com.tovanne.dari/logs/quillon.log");
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
  }

  QString window_of(qint64 pid) const {
    const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)})
                                .split('\n', Qt::SkipEmptyParts);
    return ids.size() == 1 ? ids[0] : QString();
  }

  QImage screenshot(const QString& id, const QString& name) const {
    const QString shot = QDir::currentPath() + "/" + name;
    run("import", {"-window", id, shot});
    qInfo("screenshot: %s", qPrintable(shot));
    return QImage(shot);
  }

 public:
  SmokeTest() { answer_as_the_cloud(cloud_); }

 private:

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "run under xvfb-run");
    app_.setProcessEnvironment(env());
    app_.setStandardErrorFile(stderr_path());
    app_.start(QUILLON_BIN, {});
    QVERIFY(app_.waitForStarted(20000));
    pid_ = app_.processId();
  }

  void cleanupTestCase() {
    if (app_.state() != QProcess::NotRunning) {
      app_.kill();
      app_.waitForFinished(20000);
    }
    if (pid_ > 0 && alive(pid_)) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    QFile log(QDir::currentPath() + "/smoke-stderr.log");
    if (log.open(QIODevice::WriteOnly)) log.write(err().toUtf8());
  }

  void the_page_gets_the_connection_of_the_servers_hand_shake() {
    QVERIFY2(wait_log("[page] [connection] ready on port "), qPrintable(err()));
    const auto m = QRegularExpression(R"(quillon sidecar listening on 127\.0\.0\.1:(\d+))").match(err());
    QVERIFY2(m.hasMatch(), qPrintable(err()));
    QVERIFY2(err().contains("[sidecar] "), qPrintable(err()));
    QVERIFY(err().contains("[page] [connection] ready on port " + m.captured(1)));
    QVERIFY(err().contains("[app] window main shown"));
    QVERIFY(server_of(app_.processId()) > 0);
  }

  void the_window() {
    const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(app_.processId())})
                                .split('\n', Qt::SkipEmptyParts);
    QCOMPARE(ids.size(), 1);
    const QString id = ids[0];
    const QString info = run("xwininfo", {"-id", id});
    QVERIFY2(info.contains("Width: 1280") && info.contains("Height: 820"), qPrintable(info));
    const QString hints = run("xprop", {"-id", id, "WM_NORMAL_HINTS", "_NET_WM_NAME", "_NET_WM_ICON"});
    QVERIFY2(hints.contains("program specified minimum size: 960 by 640"), qPrintable(hints));
    QVERIFY2(hints.contains(QString::fromUtf8("_NET_WM_NAME(UTF8_STRING) = \"Tovanne Dari · 无人口播直播\"")), qPrintable(hints));
    QVERIFY2(hints.contains("Icon (32 x 32)"), qPrintable(hints.left(400)));

    // The screenshot shows the sign-in page (the server says a sign-in is required) drawn with
    // the theme in the real engine: the canvas on the left, the white form on the right, the
    // inputs with the theme's line colour and the focused one in the accent colour.
    QVERIFY(QTest::qWaitFor([&] { return err().contains("[perf] first paint"); }, 30000));
    // The focus ring comes once the window has the focus, which on a loaded machine can be a
    // while after the first paint: shots are taken until it shows (or the wait runs out).
    const QRect left(0, 0, 640, 820), right(700, 0, 580, 820);
    auto accent_pixels = [&](const QImage& shot) {
      return count_pixels(shot, right, [](const QColor& c) { return near(c, QColor("#c94b0a"), 16); });
    };
    QImage img;
    QDeadlineTimer focus_wait(20000);
    do {
      QTest::qWait(400);
      img = screenshot(id, "smoke-window.png");
    } while (accent_pixels(img) <= 300 && !focus_wait.hasExpired());
    QCOMPARE(img.size(), QSize(1280, 820));
    QCOMPARE(img.pixelColor(1250, 40), QColor("#ffffff"));
    const QColor canvas = img.pixelColor(20, 800);
    QVERIFY2(canvas != QColor("#ffffff") && near(canvas, QColor("#edeef0"), 24), qPrintable(canvas.name()));
    const int lines = count_pixels(img, right, [](const QColor& c) { return c == QColor("#d2d2d7"); });
    QVERIFY2(lines > 300, qPrintable(QString("input lines: %1").arg(lines)));
    const int accent = accent_pixels(img);
    QVERIFY2(accent > 300, qPrintable(QString("accent: %1").arg(accent)));
    const int text = count_pixels(img, left, [](const QColor& c) { return near(c, QColor("#1d1d1f"), 20); });
    QVERIFY2(text > 2000, qPrintable(QString("heading pixels: %1").arg(text)));
    QVERIFY2(!err().contains("Uncaught"), qPrintable(err()));
  }

  void a_killed_server_comes_back_with_a_new_connection() {
    const qint64 server = server_of(app_.processId());
    QVERIFY(server > 0);
    QElapsedTimer t;
    t.start();
    ::kill(static_cast<pid_t>(server), SIGKILL);
    QVERIFY2(wait_log("[sidecar] terminated: exit code none, signal 9"), qPrintable(err()));
    QVERIFY2(wait_log("[page] [connection] ready on port ", 2), qPrintable(err()));
    qInfo("SIGKILL of the server -> new connection at the page: %lld ms", t.elapsed());
    QVERIFY(server_of(app_.processId()) != server);
  }

  void a_second_copy_shows_the_first_window_and_exits() {
    QProcess second;
    second.setProcessEnvironment(env());
    second.start(QUILLON_BIN, {});
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(QString::fromUtf8(second.readAllStandardError()).contains("[app] another copy is running"));
    QVERIFY(wait_log("[app] another copy was started; showing the window"));
  }

  // Typed into the real window: the phone field has the focus, Tab goes to the password, Enter
  // signs in. The page stops the server and relaunches the program; the new copy opens signed in
  // and shows the frame.
  void signing_in_relaunches_the_program_signed_in() {
    const QString id = window_of(app_.processId());
    QVERIFY(!id.isEmpty());
    // A click in the phone field first: the window the second copy raised takes the keyboard a
    // moment later, and keys typed before that are lost.
    run("xdotool", {"mousemove", "--window", id, "975", "375", "click", "1"});
    QTest::qWait(500);
    run("xdotool", {"type", "--delay", "40", kPhone});
    run("xdotool", {"key", "Tab"});
    run("xdotool", {"type", "--delay", "40", kPassword});
    run("xdotool", {"key", "Return"});
    QVERIFY2(app_.waitForFinished(60000), qPrintable(err()));
    QCOMPARE(app_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app_.exitCode(), 0);
    bool signed_in = false;
    for (const auto& r : cloud_.requests()) signed_in |= r.path == "/api/v1/auth/login/password";
    QVERIFY(signed_in);

    // The new copy: its own window, its own server, the page connected.
    QString win;
    QStringList seen;
    const bool shown = QTest::qWaitFor(
        [&] {
          seen = run("xdotool", {"search", "--onlyvisible", "--name", "Tovanne Dari"}).split('\n', Qt::SkipEmptyParts);
          if (seen.size() != 1) return false;
          win = seen[0];
          return true;
        },
        60000);
    if (!shown) {
      // A failure message is cut at 1 kB: the program's log goes out whole, line by line.
      qInfo("visible windows of that name: %lld", static_cast<long long>(seen.size()));
      for (const QString& line : log_file().right(8000).split('\n')) qInfo("log: %s", qPrintable(line));
    }
    QVERIFY2(shown, qPrintable(err().right(600) + "\n--- log file:\n" + log_file().right(300)));
    pid_ = run("xdotool", {"getwindowpid", win}).trimmed().toLongLong();
    QVERIFY(pid_ > 0 && pid_ != app_.processId());
    QVERIFY2(QTest::qWaitFor([&] { return log_file().count("[page] [connection] ready on port ") >= 3; }, 60000),
             qPrintable(log_file().right(3000)));
    QVERIFY(QTest::qWaitFor([&] { return server_of(pid_) > 0; }, 20000));

    // The frame, not the sign-in page: the canvas everywhere, the rail's current entry black,
    // the white top bar pills. On a loaded machine the page may still show its loading line
    // for a while: take pictures until the rail is drawn (or the wait ends), then check.
    const auto rail_black_of = [](const QImage& i) {
      return count_pixels(i, QRect(18, 80, 48, 740), [](const QColor& c) { return near(c, QColor("#1d1d1f"), 8); });
    };
    QImage img;
    QTest::qWait(1500);
    const bool drawn = QTest::qWaitFor(
        [&] {
          img = screenshot(win, "smoke-signed-in.png");
          return rail_black_of(img) > 800;
        },
        30000);
    if (!drawn) qInfo("the rail was not drawn within 30 s");
    QCOMPARE(img.size(), QSize(1280, 820));
    QVERIFY2(img.pixelColor(1250, 790) != QColor("#ffffff"), "the sign-in page's white side is gone");
    const int rail_black = rail_black_of(img);
    QVERIFY2(rail_black > 800, qPrintable(QString("rail black: %1").arg(rail_black)));
    const int rail_white = count_pixels(img, QRect(18, 80, 48, 740), [](const QColor& c) { return c == QColor("#ffffff"); });
    QVERIFY2(rail_white > 4000, qPrintable(QString("rail white: %1").arg(rail_white)));
    const int pills = count_pixels(img, QRect(640, 0, 640, 70), [](const QColor& c) { return c == QColor("#ffffff"); });
    QVERIFY2(pills > 3000, qPrintable(QString("top bar white: %1").arg(pills)));
  }

  void quitting_leaves_the_server_to_end_by_itself() {
    QVERIFY(pid_ > 0 && alive(pid_));
    const qint64 server = server_of(pid_);
    QVERIFY(server > 0);
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    QVERIFY(QTest::qWaitFor([&] { return !alive(pid_); }, 30000));
    QElapsedTimer t;
    t.start();
    QVERIFY(QTest::qWaitFor([&] { return !alive(server); }, 20000));
    qInfo("desktop program gone -> server gone: %lld ms", t.elapsed());
    // The log file of the data folder kept the same lines.
    const QString text = log_file();
    QVERIFY(text.contains("[sidecar] terminated: exit code none, signal 9"));
    QVERIFY(!text.contains("\"token\""));
    QVERIFY(!text.contains(kCloudToken));
    QVERIFY(!text.contains(kPassword));
  }

  // (The tests below start programs of their own; they come after the ones typing into the
  // first copy's window, whose focus they would take.)

  // A data folder that cannot be used (here a file in its place): a plain dialog with the folder
  // and the reason, the same in the log, and a failed exit once the dialog is closed.
  void a_data_folder_that_cannot_be_used_is_said_so() {
    QTemporaryDir home;
    const QString data = home.path() + "/com.tovanne.dari";
    QFile blocker(data);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcess p;
    p.setProcessEnvironment(program_environment(home.path(), QString::fromStdString(cloud_.baseURL())));
    p.start(QUILLON_BIN, {});
    QVERIFY(p.waitForStarted(20000));
    QString err;
    const QString line = "[app] 无法使用数据文件夹 " + data + ": 路径上有同名的文件,不是文件夹";
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   err += QString::fromUtf8(p.readAllStandardError());
                   return err.contains(line);
                 },
                 60000),
             qPrintable(err));
    QString dialog;
    QVERIFY(QTest::qWaitFor([&] { return !(dialog = window_of(p.processId())).isEmpty(); }, 20000));
    QVERIFY(!screenshot(dialog, "smoke-data-folder-dialog.png").isNull());
    QCOMPARE(p.state(), QProcess::Running);  // the dialog waits for the user
    run("xdotool", {"key", "--window", dialog, "Return"});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
  }

  // A second signal ends the program at once, whether it comes while the first one's quit is
  // under way (here it asks a server that never answers what is live) or with the first, taken on
  // another thread at the same moment. The operator meant to quit: no marker is left behind from
  // which the next start would resume the broadcast; it goes as soon as the first signal is taken.
  void a_second_signal_ends_the_program_and_leaves_no_marker_data() {
    QTest::addColumn<bool>("at_once");
    QTest::newRow("during the quit") << false;
    // SIGTERM then SIGINT: two of one kind sent before the first is taken would count as one.
    QTest::newRow("with the first") << true;
  }
  void a_second_signal_ends_the_program_and_leaves_no_marker() {
    QFETCH(bool, at_once);
    QTemporaryDir home, folder;
    const QString program = folder.path() + "/quillon", server = folder.path() + "/quillon-server";
    const QString marker = home.path() + "/com.tovanne.dari/quillon.running";
    QVERIFY(QFile::copy(QUILLON_BIN, program));
    // The program's server: a hand-shake naming the fake, then it waits for its standard input to
    // close (the program gone).
    testlib::FakeHttpServer api;
    api.on("GET", "/api/live/current", testlib::Reply{.delay = std::chrono::minutes(5)});
    {
      QFile f(server);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QString("#!/bin/sh\nprintf '{\"port\":%1,\"token\":\"tok\"}\\n'\nread -r line\n")
                  .arg(api.port())
                  .toUtf8());
      f.close();
      QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    QProcess p;
    p.setProcessEnvironment(program_environment(home.path(), QString::fromStdString(cloud_.baseURL())));
    p.start(program, {});
    QVERIFY(p.waitForStarted(20000));
    QString err;
    auto wait_err = [&](const QString& needle) {
      return QTest::qWaitFor(
          [&] {
            err += QString::fromUtf8(p.readAllStandardError());
            return err.contains(needle);
          },
          60000);
    };
    // The page has the server's connection: the quit will ask that server what is live.
    QVERIFY2(wait_err("[page] [connection] ready on port"), qPrintable(err));
    QVERIFY(QFileInfo::exists(marker));
    const auto pid = static_cast<pid_t>(p.processId());
    ::kill(pid, SIGTERM);
    if (at_once) {
      ::kill(pid, SIGINT);
    } else {
      QVERIFY2(wait_err("[app] quitting on a signal: nobody is asked"), qPrintable(err));
      QVERIFY(!QFileInfo::exists(marker));
      ::kill(pid, SIGTERM);
    }
    QVERIFY(p.waitForFinished(20000));
    err += QString::fromUtf8(p.readAllStandardError());
    // Two at once: the quit cannot have ended by itself (the server holds its question).
    if (at_once) QVERIFY2(p.exitStatus() == QProcess::CrashExit, qPrintable(err.right(2000)));
    QVERIFY(!QFileInfo::exists(marker));
  }

  // The server program missing beside the program: it is tried again and again, the page's
  // pill says why there is no connection, and once the program is put back the page connects.
  void a_missing_server_is_tried_until_it_is_put_back() {
    QTemporaryDir home, folder;
    const QString program = folder.path() + "/quillon", server = folder.path() + "/quillon-server";
    QVERIFY(QFile::copy(QUILLON_BIN, program));
    QProcess p;
    p.setProcessEnvironment(program_environment(home.path(), QString::fromStdString(cloud_.baseURL())));
    p.start(program, {});
    QVERIFY(p.waitForStarted(20000));
    QString err;
    auto wait_err = [&](const QString& needle, int count) {
      return QTest::qWaitFor(
          [&] {
            err += QString::fromUtf8(p.readAllStandardError());
            return err.count(needle) >= count;
          },
          60000);
    };
    QVERIFY2(wait_err("[sidecar] spawn error: " + server + ": No such file or directory", 3), qPrintable(err));
    // The page gives up asking after 20 s; the pill keeps the reason.
    QVERIFY2(wait_err("sidecar 未就绪: 本地服务无法启动: 找不到程序 " + server, 1), qPrintable(err));
    QString id;
    QVERIFY(QTest::qWaitFor([&] { return !(id = window_of(p.processId())).isEmpty(); }, 20000));
    QTest::qWait(3000);  // the account gate's own wait gives up about when the live store's does
    QVERIFY(!screenshot(id, "smoke-no-server.png").isNull());
    QVERIFY(QFile::copy(QFileInfo(QUILLON_BIN).absolutePath() + "/quillon-server", server));
    QVERIFY2(wait_err("[page] [connection] ready on port", 1), qPrintable(err));
    p.kill();  // its server ends by its own watch
    p.waitForFinished(20000);
  }
};

QTEST_GUILESS_MAIN(SmokeTest)
#include "smoke_test.moc"

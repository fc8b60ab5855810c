// The real program in an X server (run under xvfb-run): the window, the page, the server as its
// child, a server killed and started again, a second copy, and quitting.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Gives back only the standard output, and an empty string when the program cannot start or runs
// longer than 20 seconds. The exit code is not reported, so callers judge a run by its text.
QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(20000)) return {};
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The process ids of the children of pid.
QList<qint64> children_of(qint64 pid) {
  QList<qint64> out;
  // The kernel lists children under the thread that started them, so the children file of each
  // thread has to be read. Reading only the main thread would miss a server started from another
  // one.
  for (const QString& task : QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(QString("/proc/%1/task/%2/children").arg(pid).arg(task));
    // A thread can end between the listing and the open; it is then skipped.
    if (!f.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& c : f.readAll().split(' ')) {
      // The list ends with a space, so split yields an empty last piece that would otherwise
      // become process id 0.
      if (!c.trimmed().isEmpty()) out << c.trimmed().toLongLong();
    }
  }
  return out;
}

// The kernel cuts this name to 15 characters. "quillon-server" has 14, so the exact comparison in
// server_of works; a name longer than 15 would not match.
QString comm(qint64 pid) {
  QFile f(QString("/proc/%1/comm").arg(pid));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

qint64 server_of(qint64 pid) {
  for (qint64 c : children_of(pid)) {
    if (comm(c) == "quillon-server") return c;
  }
  return 0;
}

bool alive(qint64 pid) {
  QFile f(QString("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray stat = f.readAll();
  // The state letter follows the command name, which is in parentheses and may itself hold spaces
  // or ')'. Searching from the end finds the real close: in "12 (a) b) S 1" the state is two
  // characters after the last ')'.
  const int close = stat.lastIndexOf(')');
  // A zombie still has its /proc entry until it is reaped, so state Z counts as ended.
  return close > 0 && stat.mid(close + 2, 1) != "Z";
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and they share one running program. The
// restart test needs the first connection, and the quitting test must stay last because it ends
// app_ and looks for the log line the restart test caused.
class SmokeTest : public QObject {
  Q_OBJECT

  QTemporaryDir home_;
  QProcess app_;
  // The program's whole standard error since its start. It is not cleared between tests, so counts
  // taken from it are cumulative.
  QString err_;

  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Points the home and XDG folders at the temporary folder, which keeps the tests away from the
    // user's own data. The second copy gets the same folder as the first.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) e.insert(v, home_.path());
    // An inherited platform choice could keep the window off the X server, where xdotool and
    // import look for it.
    e.remove("QT_QPA_PLATFORM");
    e.remove("QUILLON_NO_PARENT_WATCH");
    e.insert("SDL_AUDIODRIVER", "dummy");
    if (::geteuid() == 0) e.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");  // Chromium's sandbox cannot run as root
    return e;
  }

  // Waits until needle has appeared count times since the program started, not since this call.
  // qWaitFor runs the event loop, which the handler that fills err_ depends on.
  bool wait_log(const QString& needle, int count = 1, int ms = 60000) {
    return QTest::qWaitFor([&] { return err_.count(needle) >= count; }, ms);
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "run under xvfb-run");
    app_.setProcessEnvironment(env());
    connect(&app_, &QProcess::readyReadStandardError, this, [this] {
      const QByteArray chunk = app_.readAllStandardError();
      err_ += QString::fromUtf8(chunk);
    });
    app_.start(QUILLON_BIN, {});
    // This only proves that the process was launched; the first test waits for the page.
    QVERIFY(app_.waitForStarted(20000));
  }

  void cleanupTestCase() {
    // After the quitting test the program is already gone, so the kill only matters when an
    // earlier step failed.
    if (app_.state() != QProcess::NotRunning) {
      app_.kill();
      app_.waitForFinished(20000);
    }
    QFile log(QDir::currentPath() + "/smoke-stderr.log");
    if (log.open(QIODevice::WriteOnly)) log.write(err_.toUtf8());
  }

  void the_page_gets_the_connection_of_the_servers_hand_shake() {
    QVERIFY2(wait_log("[page] [connection] ready on port "), qPrintable(err_));
    // The port is taken from the server's own line and then looked for in the page's line, which
    // shows that the page got this server's connection.
    const auto m = QRegularExpression(R"(quillon sidecar listening on 127\.0\.0\.1:(\d+))").match(err_);
    QVERIFY2(m.hasMatch(), qPrintable(err_));
    QVERIFY2(err_.contains("[sidecar] "), qPrintable(err_));
    QVERIFY(err_.contains("[page] [connection] ready on port " + m.captured(1)));
    QVERIFY(err_.contains("[app] window main shown"));
    QVERIFY(server_of(app_.processId()) > 0);
  }

  void the_window() {
    const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(app_.processId())})
                                .split('\n', Qt::SkipEmptyParts);
    // More than one visible window of this process fails here, as does none.
    QCOMPARE(ids.size(), 1);
    const QString id = ids[0];
    const QString info = run("xwininfo", {"-id", id});
    QVERIFY2(info.contains("Width: 1280") && info.contains("Height: 820"), qPrintable(info));
    const QString hints = run("xprop", {"-id", id, "WM_NORMAL_HINTS", "_NET_WM_NAME", "_NET_WM_ICON"});
    QVERIFY2(hints.contains("program specified minimum size: 960 by 640"), qPrintable(hints));
    QVERIFY2(hints.contains(QString::fromUtf8("_NET_WM_NAME(UTF8_STRING) = \"Tovanne Dari · 无人口播直播\"")), qPrintable(hints));
    QVERIFY2(hints.contains("Icon (32 x 32)"), qPrintable(hints.left(400)));

    // The screenshot shows the web UI: its background, its white card, its green "ready" text.
    QVERIFY(QTest::qWaitFor([&] { return err_.contains("[perf] first paint"); }, 30000));
    // The first paint may come before the page has finished drawing, so the screenshot waits a
    // little longer.
    QTest::qWait(500);
    const QString shot = QDir::currentPath() + "/smoke-window.png";
    run("import", {"-window", id, shot});
    qInfo("screenshot: %s", qPrintable(shot));
    QImage img(shot);
    // An image that could not be loaded has an empty size, so a failed screenshot stops here
    // before any pixel is read.
    QCOMPARE(img.size(), QSize(1280, 820));
    QCOMPARE(img.pixelColor(20, 20), QColor("#f6f4f8"));
    QCOMPARE(img.pixelColor(640, 140), QColor("#ffffff"));
    int green = 0;
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        // Adds 1 for a pixel that is clearly green. For example (22, 163, 74) counts, while white
        // fails on its red value of 255.
        green += c.green() > 120 && c.red() < 80 && c.blue() < 120;
      }
    }
    QVERIFY2(green > 50, "the ready line in green");
  }

  void a_killed_server_comes_back_with_a_new_connection() {
    // The process id is needed before the kill, both as the target and to compare with the new
    // server's.
    const qint64 server = server_of(app_.processId());
    QVERIFY(server > 0);
    QElapsedTimer t;
    t.start();
    ::kill(static_cast<pid_t>(server), SIGKILL);
    QVERIFY2(wait_log("[sidecar] terminated: exit code none, signal 9"), qPrintable(err_));
    // Waits for two occurrences because the line from the first start is still in err_; with one,
    // this would pass at once.
    QVERIFY2(wait_log("[page] [connection] ready on port ", 2), qPrintable(err_));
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
    // The second copy's output is complete once it has exited, but the first copy's line arrives
    // through the event loop and has to be waited for.
    QVERIFY(wait_log("[app] another copy was started; showing the window"));
  }

  void quitting_leaves_the_server_to_end_by_itself() {
    // Noted while the program still runs: once it is gone, its child list can no longer be read.
    const qint64 server = server_of(app_.processId());
    QVERIFY(server > 0);
    ::kill(static_cast<pid_t>(app_.processId()), SIGTERM);
    QVERIFY(app_.waitForFinished(30000));
    // A process that the signal itself ended would be reported as CrashExit, so this requires the
    // program to handle SIGTERM and leave in the ordinary way.
    QCOMPARE(app_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app_.exitCode(), 0);
    QElapsedTimer t;
    t.start();
    QVERIFY(QTest::qWaitFor([&] { return !alive(server); }, 20000));
    qInfo("desktop program gone -> server gone: %lld ms", t.elapsed());
    // The log file of the data folder kept the same lines.
    QFile log(home_.path() + "/com.tovanne.dari/logs/quillon.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // This line comes from the earlier test that killed the server.
    QVERIFY(text.contains("[sidecar] terminated: exit code none, signal 9"));
    QVERIFY(!text.contains("\"token\""));
  }
};

// Gives the test a QCoreApplication, whose event loop QProcess and qWaitFor use, without opening a
// display for the test itself.
QTEST_GUILESS_MAIN(SmokeTest)
#include "smoke_test.moc"

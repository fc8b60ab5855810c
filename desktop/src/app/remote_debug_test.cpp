// The engine's remote debugging stays closed whatever the environment and command line ask, and
// a test build opens it on loopback only when its own knob asks.
#include <QTest>

#include "app/remote_debug.h"

// Covers the three ways a debugging request can arrive: the flag string, argv and the environment.
// The first two are tested on plain values. The last test sets real environment variables, calls
// the settling function and reads the variables back, so it changes the state of the test process
// itself.
class RemoteDebugTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test runs this slot first and then calls the slot of the same name without _data once for
  // each row.
  void flags_lose_the_debugging_switches_data() {
    QTest::addColumn<QString>("flags");
    QTest::addColumn<QString>("kept");
    QTest::newRow("port") << "--remote-debugging-port=9222" << "";
    QTest::newRow("single dash") << "-remote-debugging-port=9222 --disable-gpu" << "--disable-gpu";
    QTest::newRow("address and pipe") << "--a  --remote-debugging-address=0.0.0.0 --remote-debugging-pipe --b" << "--a --b";
    QTest::newRow("allowed origins") << "--remote-allow-origins=* --no-sandbox" << "--no-sandbox";
    // Nothing is dropped here, yet the text changes: leading, trailing and repeated spaces are
    // reduced to single separators.
    QTest::newRow("nothing to drop") << " --disable-gpu   --lang=zh-CN " << "--disable-gpu --lang=zh-CN";
    // The match looks at the start of a word only, so the name inside another switch's value is
    // kept.
    QTest::newRow("a value that only names it") << "--lang=remote-debugging-port" << "--lang=remote-debugging-port";
  }
  void flags_lose_the_debugging_switches() {
    QFETCH(QString, flags);
    QFETCH(QString, kept);
    QCOMPARE(QString::fromStdString(quillon::without_remote_debugging(flags.toStdString())), kept);
  }

  void the_command_line_loses_them() {
    char a0[] = "quillon", a1[] = "--remote-debugging-port=9222", a2[] = "--x", a3[] = "-remote-debugging-address=0.0.0.0";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    const int argc = quillon::drop_remote_debugging_args(4, argv);
    QCOMPARE(argc, 2);
    QCOMPARE(QByteArray(argv[0]), QByteArray("quillon"));
    QCOMPARE(QByteArray(argv[1]), QByteArray("--x"));
    // The terminator has to move along with the new count, from index 4 to index 2.
    QVERIFY(argv[2] == nullptr);
  }

  void only_a_test_build_asked_by_its_knob_opens_the_port_on_loopback() {
    struct Case {
      bool test_build;
      const char* knob;  // nullptr: unset
      bool opens;
    };
    for (const Case c : {Case{false, "1", false}, Case{true, nullptr, false}, Case{true, "9222", false}, Case{true, "1", true}}) {
      // Hostile values are set again in every round, because the previous call removed or replaced
      // them.
      qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "0.0.0.0:9222");
      qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--remote-debugging-port=9333 --disable-gpu");
      if (c.knob) {
        qputenv("QUILLON_TEST_REMOTE_DEBUG", c.knob);
      } else {
        qunsetenv("QUILLON_TEST_REMOTE_DEBUG");
      }
      const int port = quillon::settle_remote_debugging(c.test_build);
      // Checked in every case: the flags are cleaned whether or not a port is opened.
      QCOMPARE(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), QByteArray("--disable-gpu"));
      if (c.opens) {
        QVERIFY(port > 0);
        QCOMPARE(qgetenv("QTWEBENGINE_REMOTE_DEBUGGING"), QByteArray("127.0.0.1:") + QByteArray::number(port));
      } else {
        QCOMPARE(port, 0);
        QVERIFY(!qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"));
      }
    }
  }
};

QTEST_GUILESS_MAIN(RemoteDebugTest)
#include "remote_debug_test.moc"

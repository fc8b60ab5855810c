// The test knobs: a build without -DQUILLON_TEST_KNOBS=ON (the default, whatever the build type:
// cmake/knobs-default.cmake checks that) ignores every one of them, however the environment sets
// them; a test build takes them.
#include <QTest>

#include "app/remote_debug.h"
#include "app/test_knobs.h"

using namespace quillon;

class TestKnobsTest : public QObject {
  Q_OBJECT

  static void set_every_knob() {
    qputenv("QUILLON_UPDATE_FEED", "http://127.0.0.1:9/latest.json");
    qputenv("QUILLON_UPDATE_PUBKEY", "dW50cnVzdGVkIGNvbW1lbnQ6");
    qputenv("QUILLON_BUYIN_ORIGIN", "http://127.0.0.1:8001");
    qputenv("QUILLON_ANCHOR_ORIGIN", "http://127.0.0.1:8002");
    qputenv("QUILLON_TEST_REMOTE_DEBUG", "1");
    qputenv("QUILLON_TEST_SAVE_PATH", "/tmp/diagnostics.txt");
  }

 private Q_SLOTS:
  void a_default_build_ignores_every_knob() {
    set_every_knob();
    const TestKnobs k = read_test_knobs(false);
    QVERIFY(!k.update_feed && !k.update_pubkey && !k.buyin_origin && !k.anchor_origin && !k.save_path);
    QVERIFY(!k.loopback_http);
    QCOMPARE(settle_remote_debugging(false), 0);
    QVERIFY(!qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"));
  }

  void a_test_build_takes_them() {
    set_every_knob();
    const TestKnobs k = read_test_knobs(true);
    QCOMPARE(k.update_feed.value_or(""), std::string("http://127.0.0.1:9/latest.json"));
    QCOMPARE(k.update_pubkey.value_or(""), std::string("dW50cnVzdGVkIGNvbW1lbnQ6"));
    QCOMPARE(k.buyin_origin.value_or(""), std::string("http://127.0.0.1:8001"));
    QCOMPARE(k.anchor_origin.value_or(""), std::string("http://127.0.0.1:8002"));
    QCOMPARE(k.save_path.value_or(""), std::string("/tmp/diagnostics.txt"));
    QVERIFY(k.loopback_http);
    // An empty knob is no knob.
    qputenv("QUILLON_UPDATE_FEED", "");
    QVERIFY(!read_test_knobs(true).update_feed);
  }
};

QTEST_GUILESS_MAIN(TestKnobsTest)
#include "test_knobs_test.moc"

/*
 * Checks the hand-shake reader and writer against literal JSON texts. Qt Test pairs reads_data
 * with reads by name and runs reads once for each row, with port -1 marking a text that must be
 * refused. The other two tests cover the written form and very deep nesting.
 */
#include <QTest>

#include "core/connection.h"

using quillon::Connection;

class ConnectionTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void reads_data() {
    QTest::addColumn<QByteArray>("text");  // bytes: QString would drop a byte order mark
    QTest::addColumn<int>("port");  // -1: no Connection
    QTest::addColumn<QString>("token");
    QTest::newRow("plain") << QByteArray(R"({"port":4321,"token":"ab"})") << 4321 << "ab";
    QTest::newRow("keys swapped") << QByteArray(R"({"token":"ab","port":4321})") << 4321 << "ab";
    // The inner "port" and "token" sit at depth 2, so their wrong types neither fail the read nor
    // count as repeats.
    QTest::newRow("other keys skipped") << QByteArray(R"({"port":1,"x":{"port":"no","token":5},"token":"t","y":[1,2]})") << 1 << "t";
    // Port 0 and an empty token are accepted: the reader asks whether each was present, not what
    // it holds.
    QTest::newRow("white space around") << QByteArray(" \t{ \"port\" : 0 , \"token\" : \"\" }\r\n ") << 0 << "";
    QTest::newRow("highest port") << QByteArray(R"({"port":65535,"token":"t"})") << 65535 << "t";
    QTest::newRow("escaped key and token") << QByteArray(R"({"p\u006frt":7,"token":"\u4e16"})") << 7 << "世";
    QTest::newRow("port 65536") << QByteArray(R"({"port":65536,"token":"t"})") << -1 << "";
    QTest::newRow("port -1") << QByteArray(R"({"port":-1,"token":"t"})") << -1 << "";
    // The parser reports -0 as a signed integer, which is refused for the port although it equals
    // 0.
    QTest::newRow("port -0") << QByteArray(R"({"port":-0,"token":"t"})") << -1 << "";
    QTest::newRow("port 1.5") << QByteArray(R"({"port":1.5,"token":"t"})") << -1 << "";
    QTest::newRow("port 80.0") << QByteArray(R"({"port":80.0,"token":"t"})") << -1 << "";
    QTest::newRow("port 8e1") << QByteArray(R"({"port":8e1,"token":"t"})") << -1 << "";
    QTest::newRow("port as string") << QByteArray(R"({"port":"80","token":"t"})") << -1 << "";
    QTest::newRow("port null") << QByteArray(R"({"port":null,"token":"t"})") << -1 << "";
    QTest::newRow("port twice") << QByteArray(R"({"port":1,"port":1,"token":"t"})") << -1 << "";
    QTest::newRow("token twice") << QByteArray(R"({"port":1,"token":"t","token":"t"})") << -1 << "";
    QTest::newRow("token a number") << QByteArray(R"({"port":1,"token":5})") << -1 << "";
    QTest::newRow("token an object") << QByteArray(R"({"port":1,"token":{}})") << -1 << "";
    QTest::newRow("no token") << QByteArray(R"({"port":1})") << -1 << "";
    QTest::newRow("no port") << QByteArray(R"({"token":"t"})") << -1 << "";
    QTest::newRow("text after") << QByteArray(R"({"port":1,"token":"t"} x)") << -1 << "";
    QTest::newRow("two objects") << QByteArray(R"({"port":1,"token":"t"}{"port":1,"token":"t"})") << -1 << "";
    QTest::newRow("a list") << QByteArray(R"([{"port":1,"token":"t"}])") << -1 << "";
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{\"port\":1,\"token\":\"t\"}") << -1 << "";
    // Both members have been read by the time the text ends; the parse error alone refuses it.
    QTest::newRow("cut short") << QByteArray(R"({"port":1,"token":"t")") << -1 << "";
    QTest::newRow("empty") << QByteArray("") << -1 << "";
    QTest::newRow("log line") << QByteArray("quillon sidecar listening on 127.0.0.1:4321") << -1 << "";
  }
  void reads() {
    QFETCH(QByteArray, text);
    QFETCH(int, port);
    QFETCH(QString, token);
    const auto c = quillon::read_connection(text.toStdString());
    if (port < 0) {
      // The token column is not compared for a refused text.
      QVERIFY2(!c, qPrintable(text));
    } else {
      QVERIFY2(c.has_value(), qPrintable(text));
      QCOMPARE(c->port, port);
      QCOMPARE(QString::fromStdString(c->token), token);
    }
  }

  void writes_port_then_token_only() {
    const auto c = quillon::read_connection(R"({"extra":true,"token":"ab<c","port":80})");
    QVERIFY(c);
    QCOMPARE(QString::fromStdString(quillon::write_connection(*c)), QString(R"({"port":80,"token":"ab\u003cc"})"));
    QCOMPARE(quillon::read_connection(quillon::write_connection(*c)), c);
  }

  void deep_nesting_in_a_skipped_key_does_not_overflow() {
    // The parser keeps its nesting on the heap and the reader only counts depth, so 100000 open
    // lists use no call stack.
    std::string deep = R"({"port":1,"token":"t","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const auto c = quillon::read_connection(deep);
    QVERIFY(c);
    QCOMPARE(c->port, 1);
  }
};

// Runs on QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(ConnectionTest)
#include "connection_test.moc"

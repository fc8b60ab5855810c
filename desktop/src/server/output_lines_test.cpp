/*
 * Checks how output is cut into lines and what becomes of a line event, without starting a server.
 * The table-driven tests come in pairs: Qt Test runs the slot ending in _data first, then the slot
 * of the same name once for each row. Expected lines are compared with their line ends, since
 * those tell a carriage return, a line feed and the two together apart.
 */
#include <QTest>

#include "server/output_lines.h"

using quillon::OutputLines;

namespace {

// Each chunk stands for one read into the same OutputLines, so a chunk boundary can fall inside a
// line or a line end. The remainder from finish() comes last in the list, recognisable by its
// missing line end.
QStringList all(OutputLines& s, const QStringList& chunks, bool finish = true) {
  QStringList out;
  for (const QString& c : chunks) {
    for (const auto& l : s.feed(c.toStdString())) out << QString::fromStdString(l);
  }
  if (finish) {
    if (auto last = s.finish()) out << QString::fromStdString(*last);
  }
  return out;
}

}  // namespace

class OutputLinesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void splits_data() {
    // The column names and types must match the QFETCH calls in splits(), which look the values up
    // by name.
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("line feeds") << QStringList{"a\nb\n"} << QStringList{"a\n", "b\n"};
    QTest::newRow("crlf is one line end") << QStringList{"a\r\nb\r\n"} << QStringList{"a\r\n", "b\r\n"};
    // The first read yields nothing: "a\r" is held until '\n' completes it, and "b" comes only
    // from finish().
    QTest::newRow("crlf split across reads") << QStringList{"a\r", "\nb"} << QStringList{"a\r\n", "b"};
    QTest::newRow("lone carriage return") << QStringList{"50%\r75%\rdone\n"} << QStringList{"50%\r", "75%\r", "done\n"};
    // Same first read as in the row before last, but 'b' shows that the carriage return stood
    // alone, so "a\r" is passed on during the second read.
    QTest::newRow("lone cr at the end of a read") << QStringList{"a\r", "b\n"} << QStringList{"a\r", "b\n"};
    QTest::newRow("line across reads") << QStringList{"ab", "c", "d\ne"} << QStringList{"abcd\n", "e"};
    QTest::newRow("unterminated last line") << QStringList{"a\nrest"} << QStringList{"a\n", "rest"};
    QTest::newRow("nothing left") << QStringList{"a\n"} << QStringList{"a\n"};
    QTest::newRow("empty lines") << QStringList{"\n\n"} << QStringList{"\n", "\n"};
  }
  void splits() {
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, lines);
    OutputLines s;
    QCOMPARE(all(s, chunks), lines);
  }

  void a_line_without_end_is_cut_at_the_limit() {
    OutputLines s;
    // The piece is cut as soon as it holds kMaxLine bytes, so the ten bytes beyond it stay pending
    // and feed() returns a single line.
    const std::string big(OutputLines::kMaxLine + 10, 'x');
    auto lines = s.feed(big);
    QCOMPARE(lines.size(), std::size_t(1));
    QCOMPARE(lines[0].size(), OutputLines::kMaxLine);
    QCOMPARE(s.finish()->size(), std::size_t(10));
  }

  void connections_in_a_line_event_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("ports");
    QTest::newRow("one") << "{\"port\":1,\"token\":\"a\"}\n" << QList<int>{1};
    QTest::newRow("spaces and crlf") << "  {\"port\":2,\"token\":\"a\"} \r\n" << QList<int>{2};
    QTest::newRow("two in one event, in order") << "{\"port\":3,\"token\":\"a\"}\n{\"port\":4,\"token\":\"b\"}\n"
                                                << QList<int>{3, 4};
    QTest::newRow("without line end") << "{\"port\":5,\"token\":\"a\"}" << QList<int>{5};
    // The whole trimmed line has to read as a Connection; a valid object at its start is not
    // enough.
    QTest::newRow("object then other text") << "{\"port\":6,\"token\":\"a\"} ok\n" << QList<int>{};
    QTest::newRow("log lines around") << "hello\n{\"port\":7,\"token\":\"a\"}\nbye" << QList<int>{7};
    // The bad byte has a line of its own, so decoding it leaves the hand-shake on the next line
    // untouched.
    QTest::newRow("invalid utf-8 elsewhere") << QString::fromLatin1("\xff\n{\"port\":8,\"token\":\"a\"}\n")
                                             << QList<int>{8};
    // With no line feed the carriage return is not dropped as part of a line end; trimming the
    // line removes it.
    QTest::newRow("lone cr line end") << "{\"port\":9,\"token\":\"a\"}\r" << QList<int>{9};
  }
  void connections_in_a_line_event() {
    QFETCH(QString, text);
    QFETCH(QList<int>, ports);
    QList<int> got;
    // Latin-1 keeps the invalid byte of one row as the byte itself.
    for (const auto& c : quillon::connections_in(text.toLatin1().toStdString())) got << c.port;
    QCOMPARE(got, ports);
  }

  void invalid_utf8_in_a_token_becomes_replacement_characters() {
    const auto cs = quillon::connections_in("{\"port\":1,\"token\":\"a\xff\"}\n");
    QCOMPARE(cs.size(), std::size_t(1));
    // EF BF BD is U+FFFD in UTF-8: the one bad byte grows to three, and the line still reads as a
    // Connection.
    QCOMPARE(cs[0].token, std::string("a\xEF\xBF\xBD"));
  }

  void why_a_server_ended_before_its_hand_shake_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("code");  // -1: ended by signal 9
    QTest::addColumn<QString>("reason");
    QTest::newRow("the line, without its end")
        << QByteArray("config: 磁盘已满\r\n") << 1 << "config: 磁盘已满";
    QTest::newRow("without the log's time")
        << QByteArray("12:00:00.000001 config: 磁盘已满\n") << 1 << "config: 磁盘已满";
    // Once trimmed, the line has 15 characters, fewer than the 16 of a time with its space, so
    // nothing is cut off.
    QTest::newRow("a time that is the whole line stays") << QByteArray("12:00:00.000001\n") << 1 << "12:00:00.000001";
    // The address shrinks to its host, losing scheme, path and query, and the name before "="
    // stays readable while its value is masked.
    QTest::newRow("address to host, secrets masked")
        << QByteArray("store: https://cloud.example.com/v1?x=1 Bearer abc.def key sk-abcdefghijkl token=q\n") << 1
        << "store: cloud.example.com [已隐藏] key [已隐藏] token=[已隐藏]";
    QTest::newRow("invalid utf-8") << QByteArray("bad \xff\n") << 1 << "bad \uFFFD";
    // The ellipsis comes on top of the 200 characters kept, making 201.
    QTest::newRow("cut") << QByteArray(300, 'x') << 1 << QString(200, 'x') + "…";
    // White space alone says nothing, so the reason falls back to how the process ended.
    QTest::newRow("blank: the exit code") << QByteArray("  \t\n") << 3 << "退出码 3";
    QTest::newRow("none: the signal") << QByteArray() << -1 << "被信号 9 结束";
  }
  void why_a_server_ended_before_its_hand_shake() {
    QFETCH(QByteArray, line);
    QFETCH(int, code);
    QFETCH(QString, reason);
    // Just one of code and signal is set, as early_exit_reason takes the first that holds a value,
    // the code before the signal.
    quillon::ChildProcess::Exit exit;
    if (code >= 0) {
      exit.code = code;
    } else {
      exit.signal = 9;
    }
    QCOMPARE(QString::fromStdString(quillon::early_exit_reason(line.toStdString(), exit)), reason);
  }

  void stderr_lines_get_one_prefix_and_one_line_end() {
    // Unlike the reason for the page, the log keeps the server's own time.
    QCOMPARE(quillon::sidecar_log_line("12:00:00.000001 listening\n"), std::string("[sidecar] 12:00:00.000001 listening\n"));
    QCOMPARE(quillon::sidecar_log_line("crlf\r\n"), std::string("[sidecar] crlf\r\n"));
    // A last line from finish() may lack an end; the added line feed keeps the next log line from
    // running into it.
    QCOMPARE(quillon::sidecar_log_line("last"), std::string("[sidecar] last\n"));
    QCOMPARE(quillon::sidecar_log_line("bad \xff\n"), std::string("[sidecar] bad \xEF\xBF\xBD\n"));
  }
};

// The tests need no window system, so this main creates no GUI application. The moc file is
// included below because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(OutputLinesTest)
#include "output_lines_test.moc"

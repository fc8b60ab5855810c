/*
 * Runs the log against real files in temporary folders and reads them back, once for masking and
 * once for rotation under several writers. The sink and the open file belong to the whole process,
 * so each test sets both and cleanup resets them.
 */
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "core/log.h"

class LogTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test calls this after each test function, also a failed one, so no sink that refers to a
  // finished test's locals stays set.
  void cleanup() {
    quillon::close_log_file();
    quillon::set_log_sink({});
  }

  void stderr_keeps_the_line_the_file_masks_secrets() {
    QTemporaryDir dir;
    std::string err;
    quillon::set_log_sink([&](std::string_view l) { err += l; });
    // The "logs" folder does not exist yet, so this also checks that opening creates it.
    quillon::open_log_file({.dir = dir.path().toStdString() + "/logs"});
    quillon::log_line("[sidecar] GET https://api.example.com/v1?token=abc failed: Bearer sk-abcdefgh12345\n");
    quillon::log_line("[app] no line end");
    QCOMPARE(QString::fromStdString(err),
             QString("[sidecar] GET https://api.example.com/v1?token=abc failed: Bearer sk-abcdefgh12345\n"
                     "[app] no line end\n"));
    QFile f(dir.path() + "/logs/quillon.log");
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].endsWith("[sidecar] GET api.example.com failed: [已隐藏]"), qPrintable(lines[0]));
    QVERIFY(lines[0].contains(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} ")));
    QVERIFY(lines[1].endsWith("[app] no line end"));
  }

  void rotates_and_keeps_the_newest_files() {
    QTemporaryDir dir;
    quillon::set_log_sink([](std::string_view) {});
    quillon::open_log_file({.dir = dir.path().toStdString(), .max_bytes = 1000, .keep = 2});
    // Lines from several threads at once, each whole.
    std::vector<std::thread> threads;
    // An entry takes 62 bytes: 27 of time stamp, 34 of text and the line end. 16 of them (992
    // bytes) fit in a file, so 200 lines rotate often enough to fill all the kept files and drop
    // older ones.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) quillon::logf("[t{}] line {:03} {}", t, i, std::string(20, 'x'));
      });
    }
    for (auto& th : threads) th.join();
    const QRegularExpression whole("^\\S+ \\S+ \\[t\\d\\] line \\d{3} x{20}$");
    const QStringList files = QDir(dir.path()).entryList({"quillon.log*"}, QDir::Files, QDir::Name);
    QCOMPARE(files, (QStringList{"quillon.log", "quillon.log.1", "quillon.log.2"}));
    for (const QString& name : files) {
      QFile f(dir.path() + "/" + name);
      QVERIFY(f.open(QIODevice::ReadOnly));
      const QByteArray all = f.readAll();
      // The limit is inclusive: a file may reach exactly max_bytes.
      QVERIFY(all.size() <= 1000);
      for (const QByteArray& l : all.split('\n')) {
        if (!l.isEmpty()) QVERIFY2(whole.match(QString::fromUtf8(l)).hasMatch(), l.constData());
      }
    }
  }
};

QTEST_GUILESS_MAIN(LogTest)
#include "log_test.moc"

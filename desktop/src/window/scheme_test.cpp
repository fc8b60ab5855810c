/*
 * Checks path fallback, content types and the test for the app's own address, without an engine or
 * a window. The first two are table-driven: each _data slot fills the rows, and the slot of the
 * same name runs once per row. Files are a set of names passed in as the exists callback, so the
 * resource tree is not needed.
 */
#include <QSet>
#include <QTest>

#include "window/scheme.h"

class SchemeTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void fallback_chain_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("served");  // empty: not found
    QTest::newRow("a file") << "/assets/index-abc.js" << "/assets/index-abc.js";
    QTest::newRow("with .html") << "/about" << "/about.html";
    QTest::newRow("a folder's index") << "/docs" << "/docs/index.html";
    QTest::newRow("a folder with slash") << "/docs/" << "/docs/index.html";
    QTest::newRow("the root") << "/" << "/index.html";
    // Even a missing script is answered with the start page, the last link of the chain.
    QTest::newRow("a missing script") << "/assets/missing.js" << "/index.html";
    QTest::newRow("without leading slash") << "favicon.png" << "/favicon.png";
  }
  void fallback_chain() {
    QFETCH(QString, path);
    QFETCH(QString, served);
    const QSet<QString> files{"/index.html", "/assets/index-abc.js", "/about.html", "/docs/index.html", "/favicon.png"};
    const auto got = quillon::resolve_asset(path, [&](const QString& p) { return files.contains(p); });
    QCOMPARE(got.value_or(QString()), served);
    // With no file at all, not even "/index.html", the result is none for each of the paths.
    QVERIFY(!quillon::resolve_asset(path, [](const QString&) { return false; }));
  }

  void content_types_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("html") << "/index.html" << QByteArray() << QByteArray("text/html; charset=utf-8");
    QTest::newRow("module script") << "/assets/index-x.js" << QByteArray() << QByteArray("text/javascript; charset=utf-8");
    QTest::newRow("style") << "/assets/index-x.css" << QByteArray() << QByteArray("text/css; charset=utf-8");
    // The upper-case extension checks that the lookup ignores case.
    QTest::newRow("picture") << "/portraits/1-1.PNG" << QByteArray() << QByteArray("image/png");
    QTest::newRow("font") << "/assets/a.woff2" << QByteArray() << QByteArray("font/woff2");
    // An empty extension is not in the table, so the type comes from the PNG signature in the
    // eight bytes.
    QTest::newRow("no extension, png bytes") << "/blob" << QByteArray("\x89PNG\r\n\x1a\n", 8) << QByteArray("image/png");
  }
  void content_types() {
    QFETCH(QString, path);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, type);
    QCOMPARE(quillon::content_type(path, data), type);
  }

  void only_the_app_origin_is_the_app() {
    QVERIFY(quillon::is_app_url(QUrl("quillon://app/index.html")));
    // The start address must count as the app's own, or MainPage would refuse to load it.
    QVERIFY(quillon::is_app_url(quillon::app_start_url()));
    QVERIFY(!quillon::is_app_url(QUrl("quillon://other/index.html")));
    // Holds where kDevelopment is false; in a development build the result depends on kDevUrl.
    QVERIFY(!quillon::is_app_url(QUrl("http://127.0.0.1:1420/")));
    QVERIFY(!quillon::is_app_url(QUrl("https://buyin.jinritemai.com/")));
    QVERIFY(!quillon::is_app_url(QUrl("data:text/html,x")));
  }
};

QTEST_GUILESS_MAIN(SchemeTest)
#include "scheme_test.moc"

// What Qt's values become as the program's JSON: every kind of value a page's script gives back
// to runJavaScript, and the lists that go into page scripts.
#include <QSize>
#include <QTest>
#include <QUrl>
#include <QVariant>
#include <cmath>
#include <limits>

#include "core/qt_json.h"

using namespace quillon;

// QtTest runs texts() once for each row that texts_data() adds, so a further kind of value takes a
// row and no new test code.
class QtJsonTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void texts_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("text");  // bytes: UTF-8 as it is written
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("no value (undefined)") << QVariant() << QByteArray("null");
    QTest::newRow("null") << QVariant::fromValue(nullptr) << QByteArray("null");
    QTest::newRow("true") << QVariant(true) << QByteArray("true");
    QTest::newRow("false") << QVariant(false) << QByteArray("false");
    QTest::newRow("int") << QVariant(5) << QByteArray("5");
    QTest::newRow("negative int") << QVariant(-7) << QByteArray("-7");
    QTest::newRow("uint") << QVariant(5u) << QByteArray("5");
    QTest::newRow("lowest qlonglong") << QVariant(std::numeric_limits<qlonglong>::min())
                                      << QByteArray("-9223372036854775808");
    QTest::newRow("qulonglong in the int64 range")
        << QVariant(qulonglong(9223372036854775807ULL)) << QByteArray("9223372036854775807");
    // 2^64-1 does not fit a signed 64-bit integer and becomes the nearest double, 2^64 =
    // 18446744073709551616. The shortest digits that read back as that double are
    // 18446744073709552, filled up with zeros to full length.
    QTest::newRow("qulonglong above it: a double")
        << QVariant(std::numeric_limits<qulonglong>::max()) << QByteArray("18446744073709552000");
    QTest::newRow("integral double") << QVariant(3e9) << QByteArray("3000000000");
    QTest::newRow("double 2^53") << QVariant(9007199254740992.0) << QByteArray("9007199254740992");
    QTest::newRow("negative zero") << QVariant(-0.0) << QByteArray("0");
    QTest::newRow("fraction") << QVariant(1.5) << QByteArray("1.5");
    QTest::newRow("shortest form") << QVariant(0.1) << QByteArray("0.1");
    // The exponent starts at 1e21, as in JavaScript; the smaller 18446744073709552000 above is
    // still written out in full.
    QTest::newRow("large double") << QVariant(1e21) << QByteArray("1e+21");
    QTest::newRow("small double") << QVariant(1e-7) << QByteArray("1e-7");
    // The float is widened to a double first, so the digits are those of that double and not the
    // short 0.1 of the row for 0.1.
    QTest::newRow("float") << QVariant(0.1F) << QByteArray("0.10000000149011612");
    QTest::newRow("NaN") << QVariant(std::nan("")) << QByteArray("null");
    QTest::newRow("infinity") << QVariant(-inf) << QByteArray("null");
    QTest::newRow("empty string") << QVariant(QString("")) << QByteArray(R"("")");
    // A null QString still counts as a string and gives empty quotes, whereas the null QByteArray
    // further down gives null.
    QTest::newRow("null string") << QVariant(QString()) << QByteArray(R"("")");
    QTest::newRow("escapes") << QVariant(QString::fromUtf8("a<b>&\"\\\n\t\x01\x7f\u2028 好 😀"))
                             << QByteArray("\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\t\\u0001\x7f\\u2028 好 😀\"");
    QTest::newRow("a record's text") << QVariant(QString::fromUtf8("{\"a\":\"好\"}"))
                                     << QByteArray("\"{\\\"a\\\":\\\"好\\\"}\"");
    // An unpaired surrogate has no UTF-8 form and turns into a question mark; the stray byte 0xff
    // in the next row turns into U+FFFD instead.
    QTest::newRow("lone surrogate") << QVariant(QString(QChar(0xd800)) + "x") << QByteArray(R"("?x")");
    QTest::newRow("bytes") << QVariant(QByteArray("ab\xff")) << QByteArray("\"ab\xef\xbf\xbd\"");
    QTest::newRow("no bytes") << QVariant(QByteArray()) << QByteArray("null");
    QTest::newRow("list") << QVariant(QVariantList{1, "x", QVariant(), QVariantList{}, QVariantMap{}, 2.5})
                          << QByteArray(R"([1,"x",null,[],{},2.5])");
    QTest::newRow("string list") << QVariant(QStringList{"quillon://app", "http://127.0.0.1:1420"})
                                 << QByteArray("[\"quillon://app\",\"http://127.0.0.1:1420\"]");
    QTest::newRow("empty string list") << QVariant(QStringList{}) << QByteArray("[]");
    QTest::newRow("map") << QVariant(QVariantMap{{"url", "u"}}) << QByteArray(R"({"url":"u"})");
    // Keys by UTF-16 code units: U+1F600 (D83D DE00) before U+FF41.
    const QVariantMap members{{"b", 1}, {"a", QVariantList{true}}, {"\xef\xbd\x81", 3}, {"\xf0\x9f\x98\x80", 4}};
    // In UTF-8 byte order U+FF41 (EF BD 81) would come before U+1F600 (F0 9F 98 80), so this row
    // tells the two orders apart.
    QTest::newRow("map in key order") << QVariant(members) << QByteArray("{\"a\":[true],\"b\":1,\"😀\":4,\"ａ\":3}");
    QVariantHash hash;
    // A QVariantHash has no fixed iteration order, so the row below depends on the keys being
    // sorted during the conversion.
    for (auto it = members.cbegin(); it != members.cend(); ++it) hash.insert(it.key(), it.value());
    QTest::newRow("hash in key order") << QVariant(hash) << QByteArray("{\"a\":[true],\"b\":1,\"😀\":4,\"ａ\":3}");
    QTest::newRow("nested") << QVariant(QVariantMap{{"items", QVariantList{QVariantMap{{"n", 1}, {"t", QVariant()}}}}})
                            << QByteArray(R"({"items":[{"n":1,"t":null}]})");
    QTest::newRow("other value: its text") << QVariant(QUrl("http://x/a")) << QByteArray("\"http://x/a\"");
    QTest::newRow("other value without text") << QVariant(QSize(1, 2)) << QByteArray("null");
  }

  void texts() {
    QFETCH(QVariant, value);
    QFETCH(QByteArray, text);
    QCOMPARE(QByteArray::fromStdString(json_text(value)), text);
    // Valid JSON, of the same value.
    const auto parsed = base::json::parse(json_text(value));
    QVERIFY(parsed.ok());
    // Writing the parsed value again must give the same bytes, so numbers, escapes and key order
    // have to survive the round trip. QVERIFY has already left the test if the text did not parse.
    QCOMPARE(QByteArray::fromStdString(base::json::marshal(*parsed)), text);
  }
};

QTEST_GUILESS_MAIN(QtJsonTest)
#include "qt_json_test.moc"

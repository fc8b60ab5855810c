// The console views' decisions without a web engine: the embedded view's geometry, the
// navigation filter, buyin_goto's paths and the console addresses; the poll results as the
// poller reads them and the bodies it posts.
#include <QTest>
#include <limits>

#include "consoles/console_logic.h"
#include "consoles/poll_records.h"

using namespace quillon;

// Checks the pure functions behind the console views, feeding them fixed input and comparing what
// comes back, so no web engine or network is needed. The rectangle, navigation and path tests are
// table driven: Qt Test calls the _data slot first and then the slot of the same name once per
// row. The poll tests go the other way round the poller's work, from JSON text to records and from
// records to the bodies that are posted. No state is shared between tests, so they can run singly
// or in any order. The rectangle types are registered as metatypes because the tables hold them as
// column values.
Q_DECLARE_METATYPE(quillon::PhysicalRect)
Q_DECLARE_METATYPE(quillon::LogicalRect)

namespace {

// Beyond both 32-bit ranges even at scale 1. Converting such a double straight to an integer is
// undefined in C++, so the clamp has to come before the conversion.
constexpr double kBig = 1e12;
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t kUintMax = std::numeric_limits<std::uint32_t>::max();

// Records of the anchor poll script (here, since moc reads raw strings as plain ones).
const char* const kAnchorRecord =
    R"({"injected":true,"url":"https://anchor.douyin.com/anchor/dashboard","panelFound":true,"items":[{"kind":"comment"}]})";
const char* const kAnchorErrorForm = R"({"injected":false,"url":"https://other/","items":[]})";

// text as the content of a JSON string, as the poll scripts hand their records over.
std::string in_string(const std::string& text) { return base::json::marshal(base::json::Value(text)); }

}  // namespace

// Qt Test finds the tests through the meta-object: a private slot is a test, unless its name ends
// in _data, which makes it the table of the slot without that ending.
class ConsoleLogicTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Values are streamed in column order and must have exactly the column's type, hence 300.0 and
  // not 300: an int in a double column stops the run.
  void physical_rect_data() {
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("w");
    QTest::addColumn<double>("h");
    QTest::addColumn<double>("scale");
    QTest::addColumn<PhysicalRect>("want");
    // 10.25 * 2 = 20.5 rounds to 21, while 20.5 * 2 = 41 needs no rounding.
    QTest::newRow("scale 2, quarter and half") << 10.25 << 20.5 << 300.0 << 200.0 << 2.0 << PhysicalRect{21, 41, 600, 400};
    QTest::newRow("scale 1 as given") << 15.0 << 72.0 << 1280.0 << 640.0 << 1.0 << PhysicalRect{15, 72, 1280, 640};
    // The minimum applies before scaling: 0.4 becomes 1, then 1 * 2 = 2. Raising it after scaling
    // would give 0.8, rounded to 1, and fail here.
    QTest::newRow("width below 1 counts as 1") << 0.0 << 0.0 << 0.4 << 0.0 << 2.0 << PhysicalRect{0, 0, 2, 2};
    // Tells apart the usual roundings: half-to-even would turn 0.5 into 0 and 2.5 into 2, and
    // floor(x + 0.5) would turn -0.5 into 0 instead of -1.
    QTest::newRow("halves away from zero") << 0.5 << -0.5 << 2.5 << 3.5 << 1.0 << PhysicalRect{1, -1, 3, 4};
    QTest::newRow("negative halves away from zero") << -1.25 << -2.75 << 1.0 << 1.0 << 2.0 << PhysicalRect{-3, -6, 2, 2};
    // 4.5, 7.5, 151.5 and 49.5 before rounding, so all four values go up.
    QTest::newRow("scale 1.5") << 3.0 << 5.0 << 101.0 << 33.0 << 1.5 << PhysicalRect{5, 8, 152, 50};
    QTest::newRow("clamped high") << kBig << kBig << kBig << kBig << 2.0 << PhysicalRect{kIntMax, kIntMax, kUintMax, kUintMax};
    // Positions stop at the lowest int, but negative sizes become 1, since a size has a minimum of
    // its own.
    QTest::newRow("clamped low") << -kBig << -kBig << -kBig << -5.0 << 1.0 << PhysicalRect{kIntMin, kIntMin, 1, 1};
    // These round to values that still fit, so a clamp that cuts in too early shows: 2147483646.6
    // becomes 2147483647, and the width becomes 4294967294, one below the unsigned maximum and too
    // large for a signed int.
    QTest::newRow("just inside the range") << 2147483646.6 << -2147483647.6 << 4294967294.4 << 1.0 << 1.0
                                            << PhysicalRect{kIntMax, kIntMin, 4294967294u, 1};
  }
  void physical_rect() {
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(double, w);
    QFETCH(double, h);
    QFETCH(double, scale);
    QFETCH(PhysicalRect, want);
    // The qualification is needed: inside the class the plain name finds this test slot and hides
    // the function under test.
    const PhysicalRect got = quillon::physical_rect(x, y, w, h, scale);
    QVERIFY2(got == want, qPrintable(QString("%1,%2 %3x%4").arg(got.x).arg(got.y).arg(got.w).arg(got.h)));
  }

  void logical_rect_data() {
    QTest::addColumn<PhysicalRect>("physical");
    QTest::addColumn<double>("scale");
    QTest::addColumn<LogicalRect>("want");
    QTest::newRow("scale 1") << PhysicalRect{15, 72, 1280, 640} << 1.0 << LogicalRect{15, 72, 1280, 640};
    // The inverse of the first physical_rect row: 21 / 2 = 10.5 gives 11 and 41 / 2 = 20.5 gives
    // 21. Consoles::buyin_embed chains the two functions with one scale, so a view asked for at
    // 10.25, 20.5 ends up at 11, 21.
    QTest::newRow("scale 2, odd pixels") << PhysicalRect{21, 41, 600, 400} << 2.0 << LogicalRect{11, 21, 300, 200};
    // 1 / 3 rounds to 0, which would leave a view without any area.
    QTest::newRow("never below one pixel") << PhysicalRect{0, 0, 1, 1} << 3.0 << LogicalRect{0, 0, 1, 1};
    QTest::newRow("no scale factor counts as 1") << PhysicalRect{4, 5, 6, 7} << 0.0 << LogicalRect{4, 5, 6, 7};
    // Physical widths are unsigned, but QRect takes ints, so a width above the int maximum is cut
    // to it.
    QTest::newRow("the widest fits an int") << PhysicalRect{kIntMin, kIntMax, kUintMax, 8} << 1.0
                                            << LogicalRect{kIntMin, kIntMax, kIntMax, 8};
  }
  void logical_rect() {
    QFETCH(PhysicalRect, physical);
    QFETCH(double, scale);
    QFETCH(LogicalRect, want);
    const LogicalRect got = quillon::logical_rect(physical, scale);
    QVERIFY2(got == want, qPrintable(QString("%1,%2 %3x%4").arg(got.x).arg(got.y).arg(got.w).arg(got.h)));
  }

  // ConsolePage asks this filter for the embedded view only; the console windows navigate
  // unfiltered.
  void navigation_filter_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("https") << "https://buyin.jinritemai.com/dashboard" << true;
    QTest::newRow("http") << "http://127.0.0.1:8080/x" << true;
    QTest::newRow("about") << "about:blank" << true;
    // QUrl lowercases the scheme when it parses, so the filter sees "https" here.
    QTest::newRow("upper case scheme") << "HTTPS://buyin.jinritemai.com/" << true;
    QTest::newRow("douyin app link") << "snssdk1128://aweme/detail/1" << false;
    QTest::newRow("another app link") << "snssdk://open" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("data") << "data:text/html,<p>x</p>" << false;
    // Parses as a relative QUrl with an empty scheme, as does the empty text below.
    QTest::newRow("no scheme") << "/dashboard" << false;
    QTest::newRow("empty") << "" << false;
  }
  void navigation_filter() {
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    QCOMPARE(buyin_nav_allowed(QUrl(url)), allowed);
  }

  // The error column holds the expected message; an empty one means the path is accepted.
  void console_paths_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");
    QTest::newRow("the cart") << "/dashboard/merch-picking-cart" << "";
    QTest::newRow("the root") << "/" << "";
    QTest::newRow("empty") << "" << "invalid path";
    QTest::newRow("relative") << "dashboard" << "invalid path";
    // Begins with a slash like a good path, but as a URL reference two slashes introduce a host,
    // so testing the first character alone is not enough.
    QTest::newRow("another host") << "//evil.example/x" << "invalid path";
    QTest::newRow("just two slashes") << "//" << "invalid path";
    QTest::newRow("an address") << "https://evil.example/" << "invalid path";
  }
  void console_paths() {
    QFETCH(QString, path);
    QFETCH(QString, error);
    const base::Error err = check_console_path(path.toStdString());
    // No error becomes a null QString, which compares equal to the empty text in the table.
    QCOMPARE(err ? QString::fromStdString(err.text()) : QString(), error);
  }

  void console_addresses() {
    QCOMPARE(ConsoleOrigins::built_in().buyin, std::string("https://buyin.jinritemai.com"));
    QCOMPARE(ConsoleOrigins::built_in().anchor, std::string("https://anchor.douyin.com"));
    auto cart = console_url("https://buyin.jinritemai.com", kBuyinCartPath);
    QVERIFY(cart.ok());
    QCOMPARE(cart->toString(), QString("https://buyin.jinritemai.com/dashboard/merch-picking-cart"));
    auto fixture = console_url("http://127.0.0.1:4567", "/?q=1#top");
    QVERIFY(fixture.ok());
    QCOMPARE(fixture->host(), QString("127.0.0.1"));
    QCOMPARE(fixture->port(), 4567);
    for (const char* bad : {"", "https://", "not an origin", "https://exa mple.com"}) {
      auto u = console_url(bad, "/x");
      QVERIFY2(!u.ok(), bad);
      QCOMPARE(QString::fromStdString(u.error().text()), QString("bad url"));
    }
  }

  // ---- Poll results ----

  void buyin_results() {
    const std::string record =
        R"({"injected":true,"url":"https://b/cart","login":false,"items":[{"url":"/api/x","body":"[]","req":{"method":"GET"}},)"
        R"({"url":"/api/y","body":"{}","req":null},{"url":"/api/z","body":"{}"}],"log":["a"]})";
    // A script that returns text reaches the parser as a JSON string with the record inside, one
    // that returns an object as the record itself. Both forms must give the same result.
    const auto from_string = parse_poll(base::json::marshal(base::json::Value(record)));
    const auto from_object = parse_poll(record);
    // QVERIFY returns from the test when it fails, so the dereferences below are not reached with
    // an empty optional.
    QVERIFY(from_string && from_object);
    QVERIFY(*from_string == *from_object);
    const PollResult& r = *from_string;
    QCOMPARE(r.injected, true);
    QCOMPARE(r.url, std::string("https://b/cart"));
    QCOMPARE(r.login, false);
    QCOMPARE(r.items.size(), std::size_t(3));
    QCOMPARE(r.items[0].req->at("method").get<std::string>(), std::string("GET"));
    QVERIFY(!r.items[1].req);  // null is none
    QVERIFY(!r.items[2].req);
    QCOMPARE(r.log, std::vector<std::string>{"a"});
    // Missing keys take their empty values; keys the record does not have are ignored.
    const auto sparse = parse_poll(in_string(R"({"url":"u","extra":{"login":1}})"));
    QVERIFY(sparse);
    // Comparing the whole record also shows that the login nested in "extra" did not leak into the
    // record's own field.
    QVERIFY(*sparse == (PollResult{.url = "u"}));
    // Keys are matched exactly: one that differs in case is another key.
    const auto cased = parse_poll(R"({"Login":"yes","URL":5,"login":true})");
    // Matched without regard to case, "Login" and "URL" would bring values of the wrong type into
    // the record.
    QVERIFY(cased && cased->login && cased->url.empty());
  }

  void unreadable_buyin_results_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("no json") << "{";
    QTest::newRow("trailing text") << R"({"url":"u"} x)";
    QTest::newRow("trailing text inside the string") << QString::fromStdString(in_string(R"({"url":"u"} x)"));
    // The outer text is a valid JSON string, but its content, ok, is not JSON.
    QTest::newRow("string content no json") << R"("ok")";
    QTest::newRow("login a text") << R"({"login":"no"})";
    // Null is not the same as missing here: a missing key takes its empty value, and among an
    // item's keys req may be null.
    QTest::newRow("injected null") << R"({"injected":null})";
    QTest::newRow("url a number") << R"({"url":5})";
    QTest::newRow("items an object") << R"({"items":{}})";
    QTest::newRow("an item no object") << R"({"items":["x"]})";
    QTest::newRow("the body of an item a number") << R"({"items":[{"body":1}]})";
    QTest::newRow("a log line a number") << R"({"log":[1]})";
    QTest::newRow("a repeated key") << R"({"url":"a","url":"b"})";
    QTest::newRow("a repeated key inside the string")
        << QString::fromStdString(in_string(R"({"login":false,"login":true})"));
    QTest::newRow("a repeated key of an item") << R"({"items":[{"url":"a","body":"[]","body":"{}"}]})";
    QTest::newRow("a list") << "[]";
    QTest::newRow("null") << "null";
  }
  void unreadable_buyin_results() {
    QFETCH(QString, text);
    // One bad value voids the whole result; the readable rest is not handed on.
    QVERIFY(!parse_poll(text.toStdString()));
  }

  void repeated_keys_inside_passed_on_values_are_no_fault() {
    // A captured request is passed on as it is; it is no record of the poller's.
    const auto r = parse_poll(R"({"items":[{"url":"a","body":"[]","req":{"h":1,"h":2}}]})");
    QVERIFY(r);
    // The later of the repeated keys wins: h is 1, then 2.
    QCOMPARE(r->items[0].req->at("h").get<int>(), 2);
    const auto a = parse_anchor_poll(R"({"items":[{"user":"u","user":"v"}],"injected":true,"injected":false})");
    // The size matters: an unreadable anchor record also gives a value, but the empty one with no
    // items.
    QVERIFY(a && a->items.size() == 1);
  }

  void anchor_results() {
    const auto a = parse_anchor_poll(in_string(kAnchorRecord));
    QVERIFY(a);
    QCOMPARE(a->url, std::string("https://anchor.douyin.com/anchor/dashboard"));
    QCOMPARE(a->panelFound, true);
    QCOMPARE(a->items.size(), std::size_t(1));
    // The error form of the poll script, without panelFound.
    const auto error_form = parse_anchor_poll(kAnchorErrorForm);
    QVERIFY(error_form && *error_form == (AnchorPoll{.url = "https://other/"}));
    // The outer text no JSON: nothing; an unreadable record: the empty one.
    QVERIFY(!parse_anchor_poll("not json"));
    QVERIFY(!parse_anchor_poll(""));
    // Mixes bare and wrapped records with valid JSON that is no object. parse_poll answers nothing
    // for such input, so callers of the two parsers must test for failure differently.
    for (const std::string& bad : {std::string(R"({"panelFound":"yes","url":"u"})"), in_string(R"({"url":"u"} trailing)"),
                                   std::string(R"({"url":1})"), std::string(R"({"items":5})"),
                                   std::string(R"({"url":"a","url":"b"})"), std::string("42"), std::string("null")}) {
      const auto empty = parse_anchor_poll(bad);
      QVERIFY2(empty && *empty == AnchorPoll{}, bad.c_str());
    }
  }

  void bodies_are_compact_with_sorted_keys() {
    const std::string heartbeat = R"({"login":true,"url":"https://b/cart?a=\u003c1\u003e"})";
    // Sorting goes down into nested objects and by character code, so "A" comes before "m" and
    // "z".
    const std::string capture =
        R"({"body":"[]","req":{"body":"","headers":{"A":"2","m":"3","z":"1"},"method":"POST","path":"/x","url":"/x"},"url":"/x"})";
    // A capture without a request still carries the req key, as null, and an empty url is written
    // too.
    const std::string bare_capture = R"({"body":"{}","req":null,"url":""})";
    const std::string anchor_heartbeat = R"({"panelFound":true,"url":"https://a/anchor/dashboard"})";
    const std::string comments =
        R"({"items":[{"kind":"comment","raw":{"cls":"item","html":"\u003ci\u003e"},"text":"好看吗","user":"用户A"}]})";

    // injected is set but must not appear in the heartbeat, which carries only login and url.
    PollResult r{.injected = true, .url = "https://b/cart?a=<1>", .login = true};
    QCOMPARE(buyin_heartbeat_body(r), heartbeat);
    auto req = base::json::parse(R"({"url":"/x","method":"POST","headers":{"z":"1","A":"2","m":"3"},"body":"","path":"/x"})");
    QVERIFY(req.ok());
    QCOMPARE(buyin_capture_body(PollItem{.url = "/x", .body = "[]", .req = *req}), capture);
    QCOMPARE(buyin_capture_body(PollItem{.url = "", .body = "{}"}), bare_capture);
    auto comment = base::json::parse(R"({"user":"用户A","kind":"comment","text":"好看吗","raw":{"html":"<i>","cls":"item"}})");
    QVERIFY(comment.ok());
    // One record feeds two bodies: the heartbeat leaves the items out, and the comments body holds
    // nothing but them, with the Chinese text unescaped.
    AnchorPoll a{.url = "https://a/anchor/dashboard", .panelFound = true, .items = {*comment}};
    QCOMPARE(anchor_heartbeat_body(a), anchor_heartbeat);
    QCOMPARE(anchor_comments_body(a), comments);
  }
};

// Runs under a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ConsoleLogicTest)
#include "console_logic_test.moc"

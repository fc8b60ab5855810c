// The real program in an X server (run under xvfb-run), signed in through a fake maker's cloud,
// its Buyin console a fixture page on 127.0.0.1 in one solid colour: on the products page's
// Buyin tab the embedded view covers a rectangle inside the page's main area, scrolling the
// main area moves it with the box, and leaving the page hides it with one buyin_embed_hide.
#include <signal.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "testlib/fake_http.h"

#include "testing/qt_testing.h"

namespace {

using namespace quillon::qt_testing;

constexpr char kPhone[] = "13800138000";
constexpr char kPassword[] = "secret-pass";

const QColor kFixture("#e0301e");

void answer_as_the_cloud(testlib::FakeHttpServer& cloud) {
  auto json = [](const std::string& body) {
    return testlib::Reply{.headers = {{"Content-Type", "application/json"}}, .body = body};
  };
  cloud.on("POST", "/api/v1/auth/login/password",
           [json](const testlib::RecordedRequest&) { return json("{\"code\":0,\"msg\":\"ok\",\"data\":{\"token\":\"t\"}}"); });
  cloud.on("GET", "/api/v1/model-gateway/self", [json](const testlib::RecordedRequest&) {
    return json("{\"code\":0,\"msg\":\"\",\"data\":{\"username\":\"shop13800\",\"quota\":1500,\"used_quota\":500}}");
  });
}

// The bounding box of the pixels of img near colour (an empty rectangle when there are none).
QRect area_of(const QImage& img, const QColor& colour) {
  int left = img.width(), top = img.height(), right = -1, bottom = -1;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (!near(img.pixelColor(x, y), colour, 6)) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    }
  }
  return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

class BuyinPageTest : public QObject {
  Q_OBJECT

  QTemporaryDir home_;
  QProcess app_;
  testlib::FakeHttpServer cloud_;
  testlib::FakeHttpServer buyin_;
  qint64 pid_ = 0;
  QString win_;

  QString log_file() const {
    QFile log(home_.path() + "/com.tovanne.dari/logs/quillon.log");
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
  }
  int hides() const { return log_file().count("[consoles] buyin_embed_hide"); }

  QImage screenshot(const QString& name) const {
    const QString shot = QDir::currentPath() + "/" + name;
    run("import", {"-window", win_, shot});
    qInfo("screenshot: %s", qPrintable(shot));
    return QImage(shot);
  }

  // Shots until the fixture's colour covers the rectangle want says (or the wait runs out).
  template <class Want>
  QRect wait_area(const QString& name, Want want, int ms = 60000) {
    QRect r;
    QDeadlineTimer deadline(ms);
    do {
      QTest::qWait(300);
      r = area_of(screenshot(name), kFixture);
    } while (!want(r) && !deadline.hasExpired());
    return r;
  }

  void click(int x, int y) const {
    run("xdotool", {"mousemove", "--window", win_, QString::number(x), QString::number(y), "click", "1"});
  }

 public:
  BuyinPageTest() {
    answer_as_the_cloud(cloud_);
    buyin_.on("GET", "/dashboard/merch-picking-cart",
              testlib::Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                             .body = "<!doctype html><body style='margin:0;background:#e0301e;height:100vh'></body>"});
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "run under xvfb-run");
    QProcessEnvironment e = program_environment(home_.path(), QString::fromStdString(cloud_.baseURL()));
    e.insert("QUILLON_UPDATE_FEED", "http://127.0.0.1:9/latest.json");
    e.insert("QUILLON_BUYIN_ORIGIN", QString::fromStdString(buyin_.baseURL()));
    app_.setProcessEnvironment(e);
    app_.setStandardErrorFile(home_.path() + "/stderr.log");
    app_.start(QUILLON_BIN, {});
    QVERIFY(app_.waitForStarted(20000));
  }

  void cleanupTestCase() {
    if (app_.state() != QProcess::NotRunning) {
      app_.kill();
      app_.waitForFinished(20000);
    }
    if (pid_ > 0 && alive(pid_)) ::kill(static_cast<pid_t>(pid_), SIGTERM);
    if (pid_ > 0) (void)QTest::qWaitFor([&] { return !alive(pid_); }, 20000);
    if (pid_ > 0 && alive(pid_)) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }

  // The sign-in page takes the phone and password typed into the window; the program relaunches
  // signed in.
  void signing_in() {
    QVERIFY2(QTest::qWaitFor([&] { return log_file().contains("[perf] first paint"); }, 60000), qPrintable(log_file()));
    const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(app_.processId())})
                                .split('\n', Qt::SkipEmptyParts);
    QCOMPARE(ids.size(), 1);
    win_ = ids[0];
    // The form's fields are clicked before typing: the focus may come late on a loaded machine.
    QTest::qWait(1000);
    click(975, 375);
    run("xdotool", {"type", "--delay", "40", kPhone});
    click(975, 462);
    run("xdotool", {"type", "--delay", "40", kPassword});
    run("xdotool", {"key", "Return"});
    QVERIFY2(app_.waitForFinished(60000), qPrintable(log_file().right(2000)));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   const QStringList ids = run("xdotool", {"search", "--onlyvisible", "--name", "Tovanne Dari"})
                                               .split('\n', Qt::SkipEmptyParts);
                   if (ids.size() != 1) return false;
                   win_ = ids[0];
                   return true;
                 },
                 60000),
             qPrintable(log_file().right(2000)));
    pid_ = run("xdotool", {"getwindowpid", win_}).trimmed().toLongLong();
    QVERIFY(pid_ > 0);
    QVERIFY2(QTest::qWaitFor([&] { return log_file().count("[page] [connection] ready on port ") >= 2; }, 60000),
             qPrintable(log_file().right(2000)));
  }

  void the_view_sits_in_the_main_area_and_leaving_hides_it() {
    // The rail's 商品管理, then the page's 巨量百应 tab, both clicked until the window shows the tab
    // chosen (a dark pill). The first paint is the HTML's own loading sign, so the rail may not be
    // drawn yet when the log tells of it; and the products page is loaded on first use and may
    // come well after the rail's click on a loaded machine. Until the page is there a click on
    // the tab lands on the home page's first card, which does nothing with it.
    QVERIFY(QTest::qWaitFor([&] { return log_file().count("[perf] first paint") >= 2; }, 60000));
    const QRect tab(214, 180, 64, 20);
    auto dark = [](const QColor& c) { return c.lightness() < 80; };
    QDeadlineTimer chosen_by(60000);
    int dark_pixels = 0;
    do {
      click(42, 469);
      QTest::qWait(300);
      click(246, 190);
      QTest::qWait(300);
      dark_pixels = count_pixels(screenshot("buyin-page-tab.png"), tab, dark);
    } while (dark_pixels < tab.width() * tab.height() / 2 && !chosen_by.hasExpired());
    QVERIFY2(dark_pixels >= tab.width() * tab.height() / 2,
             qPrintable(QString("dark pixels of the tab: %1").arg(dark_pixels)));
    // The main area: right of the rail, below the top bar, left of its scroll bar.
    const QRect main(80, 64, 1176, 756);
    const QRect shown = wait_area("buyin-page-embedded.png", [&](const QRect& r) {
      return r.width() > 900 && r.height() > 400 && main.contains(r);
    });
    QVERIFY2(shown.width() > 900 && shown.height() > 400 && main.contains(shown),
             qPrintable(QString("fixture colour at %1,%2 %3x%4").arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())));
    // One solid rectangle: the fixture page fills it.
    const QImage img(QDir::currentPath() + "/buyin-page-embedded.png");
    const int solid = count_pixels(img, shown, [](const QColor& c) { return near(c, kFixture, 6); });
    QVERIFY2(solid > shown.width() * shown.height() * 99 / 100, qPrintable(QString::number(solid)));
    qInfo("embedded view at %d,%d %dx%d", shown.x(), shown.y(), shown.width(), shown.height());

    // The main area scrolled to its end by the wheel over the page's heading, outside the view:
    // the box is the page's last block, so its lower part stays in sight and the view follows it
    // up without being hidden.
    const int hidden_before = hides();
    run("xdotool", {"mousemove", "--window", win_, "400", "100", "click", "--repeat", "10", "--delay", "50", "5"});
    const QRect scrolled = wait_area("buyin-page-scrolled.png", [&](const QRect& r) {
      return !r.isEmpty() && r.top() < shown.top() && main.contains(r);
    });
    QVERIFY2(!scrolled.isEmpty() && scrolled.top() < shown.top() && main.contains(scrolled),
             qPrintable(QString("fixture colour at %1,%2 %3x%4").arg(scrolled.x()).arg(scrolled.y()).arg(scrolled.width()).arg(scrolled.height())));
    QCOMPARE(scrolled.height(), shown.height());
    QCOMPARE(hides(), hidden_before);

    // Leaving for the home page hides the view, with one call.
    click(42, 301);
    const QRect left = wait_area("buyin-page-left.png", [](const QRect& r) { return r.isEmpty(); });
    QVERIFY2(left.isEmpty(), qPrintable(QString("fixture colour at %1,%2 %3x%4").arg(left.x()).arg(left.y()).arg(left.width()).arg(left.height())));
    QVERIFY(QTest::qWaitFor([&] { return hides() > hidden_before; }, 20000));
    QTest::qWait(2500);  // a few of the page's placement rounds: none may hide again
    QCOMPARE(hides(), hidden_before + 1);
  }
};

QTEST_GUILESS_MAIN(BuyinPageTest)
#include "buyin_page_test.moc"

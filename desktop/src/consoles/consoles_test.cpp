// The Douyin console views in an X server (run under xvfb-run), on fixture consoles on
// 127.0.0.1, driven through the page's bridge from the app's own page in window main, as the
// web UI drives them: the two console windows, the embedded Buyin view placed in window main
// (with a screenshot), its one "buyin-loaded", its navigation filter, buyin_goto and
// buyin_relogin, which leaves the app's storage alone.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "consoles/console_profile.h"
#include "consoles/consoles.h"
#include "core/web_profile.h"
#include "testlib/fake_http.h"
#include "window/bridge.h"
#include "window/commands.h"
#include "window/main_window.h"
#include "window/page.h"
#include "window/scheme.h"
#include "window/ui_profile.h"
#include "window/web_ui.h"

using namespace quillon;
using namespace std::chrono_literals;

#include "testing/qt_testing.h"

namespace {

using namespace quillon::qt_testing;

// How long a wait may take before the test calls it a hang: a bound, never a pace. On two cores
// busy with other suites, a console profile's first renderer can take half a minute to start and
// its page as long again to ask for its first script (measured: the cart page requested after
// 24.5 s, its script after 50.9 s).
constexpr int kBound = 120000;

// Waits for pred, looking at it at least every 20 ms. (QTest::qWaitFor hands the event loop the
// whole time that is left, and while web views paint, events keep coming: it can look at its
// predicate only seconds later.)
template <class Pred>
bool wait_until(Pred pred, int ms = kBound) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    if (pred()) return true;
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

QVariant eval(QWebEnginePage* page, const QString& script) {
  std::optional<QVariant> result;
  page->runJavaScript(script, [&](const QVariant& v) { result = v; });
  if (!wait_until([&] { return result.has_value(); }, kBound)) return QStringLiteral("<timeout>");
  return *result;
}

// Awaits the promise of expr in page: "<ok>" or the error text. The answer comes back as the
// page's title, so nothing is polled.
QString await_js(QWebEnginePage* page, const QString& expr) {
  static int n = 0;
  const QString prefix = QStringLiteral("quillon-test-%1:").arg(++n);
  QString result;
  bool done = false;
  auto c = QObject::connect(page, &QWebEnginePage::titleChanged, [&](const QString& title) {
    if (!title.startsWith(prefix)) return;
    result = title.mid(prefix.size());
    done = true;
  });
  page->runJavaScript(QStringLiteral("(async () => { try { await (%1); return '<ok>'; }"
                                     " catch (e) { return typeof e === 'string' ? e : 'Error: ' + e.message; } })()"
                                     ".then(r => { document.title = '%2' + r; });")
                          .arg(expr, prefix));
  const bool answered = wait_until([&] { return done; }, kBound);
  QObject::disconnect(c);
  return answered ? result : QStringLiteral("<timeout>");
}

QString invoke(QWebEnginePage* page, const QString& command, const QString& args = "{}") {
  return await_js(page, QStringLiteral("window.__QUILLON__.invoke('%1', %2)").arg(command, args));
}

// Fixture consoles: the Buyin cart page in a solid colour with links of several schemes, and the
// anchor dashboard.
void serve_consoles(testlib::FakeHttpServer& s, bool cart_never_finishes = false) {
  const std::string cart =
      "<!doctype html><html><head><meta charset=utf-8><title>选品车</title></head>"
      "<body style='margin:0;background:#e0301e;height:100vh'>"
      "<a id=app href='snssdk1128://aweme/detail/1'>打开抖音</a> <a id=web href='/dashboard/other'>其他</a> "
      "<a id=tab href='/dashboard/tab' target=_blank>新标签</a>" +
      std::string(cart_never_finishes ? "<script src='/hang'></script>" : "") + "</body></html>";
  s.on("GET", "/dashboard/merch-picking-cart", testlib::Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = cart});
  s.on("GET", "/hang", testlib::Reply{.body = "x", .delay = 120s});
  for (const char* p : {"/dashboard/other", "/dashboard/tab", "/", "/passport"}) {
    s.on("GET", p,
         testlib::Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                        .body = std::string("<!doctype html><body style='margin:0;background:#1e60e0'>") + p + "</body>"});
  }
  s.on("GET", "/anchor/dashboard",
       testlib::Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                      .body = "<!doctype html><meta charset=utf-8><title>中控台</title><div>互动评论</div>"});
}

// The program around the console views, as app.cpp assembles it: window main on the app's own
// page with the bridge, the console views, the command table.
struct World {
  QTemporaryDir dir;
  AppState state;
  QThreadPool pool;
  CommandTable table;
  std::unique_ptr<QWebEngineProfile> ui_profile;
  std::unique_ptr<ConsoleProfile> console_profile;
  MainWindow* window = nullptr;
  MainPage* page = nullptr;
  Bridge* bridge = nullptr;
  std::unique_ptr<Consoles> consoles;
  bool ready = false;

  World(const testlib::FakeHttpServer& buyin, const testlib::FakeHttpServer& anchor,
        std::chrono::milliseconds fallback = 10000ms) {
    ui_profile = make_ui_profile(web_profiles_dir(dir.path()));
    console_profile = std::make_unique<ConsoleProfile>(web_profiles_dir(dir.path()));
    page = new MainPage(ui_profile.get(), [](const QUrl&) {});
    bridge = new Bridge(table, [this] { return is_app_url(page->url()); }, &pool, page);
    install_bridge(page, bridge, app_origins());
    window = new MainWindow(page, nullptr, [] {});
    consoles = std::make_unique<Consoles>(
        state, *console_profile, window->centralWidget(),
        ConsoleOptions{.origins = {buyin.baseURL(), anchor.baseURL()},
                       .reveal_fallback = fallback,
                       .loaded_event = [this] { bridge->send_event("buyin-loaded", "null"); }});
    add_commands(table, state, Framework{.consoles = consoles.get()});
    QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
    page->load(app_start_url());
    window->show();
    ready = loaded.wait(kBound) && QTest::qWaitForWindowExposed(window);
    eval(page, "window.__loaded = 0; window.__QUILLON__.listen('buyin-loaded', () => { window.__loaded++; });");
  }
  ~World() {
    consoles->close_calls();
    pool.waitForDone();
    consoles.reset();
    delete window;
    console_profile.reset();
    ui_profile.reset();
    QTest::qWait(200);  // the engine lets go of the profiles' files
  }
  QString call(const QString& command, const QString& args = "{}") { return invoke(page, command, args); }
  int loaded_events() { return eval(page, "window.__loaded").toInt(); }
  QWebEngineView* view(std::string_view label) { return consoles->view(label); }
  // The console windows on screen.
  int console_windows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += w != window && w->isVisible() && qobject_cast<QWebEngineView*>(w);
    return n;
  }
};

QString url_of(QWebEngineView* v) { return eval(v->page(), "location.href").toString(); }

// Waits until the view shows a page of its own, loaded.
bool wait_loaded(QWebEngineView* v) {
  return wait_until(
      [&] {
        return url_of(v) != "about:blank" && eval(v->page(), "document.readyState").toString() == "complete";
      },
      kBound);
}

}  // namespace

class ConsolesTest : public QObject {
  Q_OBJECT

  testlib::FakeHttpServer buyin_;
  testlib::FakeHttpServer anchor_;
  testlib::FakeHttpServer slow_buyin_;
  // One program for the first three tests, which go on from one another in this order (the
  // embedded view's "buyin-loaded" comes once per run).
  std::unique_ptr<World> world_;
  QElapsedTimer clock_;

 private Q_SLOTS:
  void init() { clock_.start(); }
  void cleanup() { qInfo("%s: %lld ms", QTest::currentTestFunction(), clock_.elapsed()); }

  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "run under xvfb-run");
    serve_consoles(buyin_);
    serve_consoles(anchor_);
    serve_consoles(slow_buyin_, /*cart_never_finishes=*/true);
    world_ = std::make_unique<World>(buyin_, anchor_);
    QVERIFY(world_->ready);
  }
  void cleanupTestCase() { world_.reset(); }

  void the_console_windows() {
    World& w = *world_;
    QCOMPARE(w.call("buyin_goto", "{path: '/dashboard/merch-picking-cart'}"), QString("百应尚未打开"));
    QCOMPARE(w.call("buyin_relogin"), QString("百应尚未打开"));
    QCOMPARE(w.call("open_buyin", "{port: 70000, token: 't'}"),
             QString(R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)"));
    QCOMPARE(w.console_windows(), 0);

    QCOMPARE(w.call("open_buyin", "{port: 1, token: 't'}"), QString("<ok>"));
    QWebEngineView* buyin = w.view(kBuyinWindow);
    QVERIFY(buyin && wait_loaded(buyin));
    QCOMPARE(url_of(buyin), QString::fromStdString(buyin_.baseURL() + "/dashboard/merch-picking-cart"));
    const QString id = QString::number(buyin->winId());
    const QString info = run("xwininfo", {"-id", id});
    QVERIFY2(info.contains("Width: 1280") && info.contains("Height: 860"), qPrintable(info));
    QVERIFY2(run("xprop", {"-id", id, "_NET_WM_NAME"}).contains(QString::fromUtf8("\"巨量百应 · 选品 / 开播\"")),
             qPrintable(run("xprop", {"-id", id, "_NET_WM_NAME"})));
    QVERIFY(QTest::qWaitForWindowActive(buyin));
    // The console's page: the console user agent, its page script, no bridge.
    QCOMPARE(eval(buyin->page(), "navigator.userAgent").toString(), QString::fromLatin1(kConsoleUserAgent));
    QCOMPARE(eval(buyin->page(), "window.__quillonInjected === true && Array.isArray(window.__quillonQueue)").toBool(), true);
    QCOMPARE(eval(buyin->page(), "typeof window.__QUILLON__ + typeof window.qt").toString(), QString("undefinedundefined"));
    QVERIFY(buyin->page()->profile() == w.console_profile->profile());

    QCOMPARE(w.call("open_anchor"), QString("<ok>"));
    QWebEngineView* anchor = w.view(kAnchorWindow);
    QVERIFY(anchor && wait_loaded(anchor));
    QCOMPARE(url_of(anchor), QString::fromStdString(anchor_.baseURL() + "/anchor/dashboard"));
    const QString aid = QString::number(anchor->winId());
    const QString ainfo = run("xwininfo", {"-id", aid});
    QVERIFY2(ainfo.contains("Width: 1180") && ainfo.contains("Height: 820"), qPrintable(ainfo));
    QVERIFY(run("xprop", {"-id", aid, "_NET_WM_NAME"}).contains(QString::fromUtf8("\"抖音直播中控台 · 评论\"")));
    QCOMPARE(eval(anchor->page(), "window.__quillonAnchor === true && window.__quillonQueue === undefined").toBool(), true);
    QVERIFY(QTest::qWaitForWindowActive(anchor));

    // Open again: the same window, focused.
    QCOMPARE(w.call("open_buyin", "{port: 1, token: 't'}"), QString("<ok>"));
    QCOMPARE(w.view(kBuyinWindow), buyin);
    QVERIFY(QTest::qWaitForWindowActive(buyin));
    QCOMPARE(w.console_windows(), 2);

    // No console window opens new windows: window.open and target links stay in the page.
    eval(buyin->page(), "document.getElementById('tab').click()");
    QVERIFY(wait_until([&] { return url_of(buyin).endsWith("/dashboard/tab"); }, kBound));
    eval(buyin->page(), "window.open('/passport')");
    QVERIFY(wait_until([&] { return url_of(buyin).endsWith("/passport"); }, kBound));
    QCOMPARE(w.console_windows(), 2);

    // buyin_goto goes to the window while there is no embedded view.
    QCOMPARE(w.call("buyin_goto", "{path: '/'}"), QString("<ok>"));
    QVERIFY(wait_until([&] { return url_of(buyin) == QString::fromStdString(buyin_.baseURL() + "/"); }, kBound));
    for (const char* bad : {"''", "'dashboard'", "'//evil.example/x'"}) {
      QCOMPARE(w.call("buyin_goto", QString("{path: %1}").arg(bad)), QString("invalid path"));
    }

    // A poll under way when its view goes gives no result (the engine answers it with no value).
    {
      int answers = 0;
      QVERIFY(w.consoles->evaluate(kAnchorWindow, "JSON.stringify({url: location.href})", [&](std::string) { ++answers; }));
      QVERIFY(wait_until([&] { return answers == 1; }, kBound));
      QVERIFY(w.consoles->evaluate(kAnchorWindow, "JSON.stringify({url: location.href})", [&](std::string) { ++answers; }));
      QVERIFY(w.consoles->evaluate(kBuyinWindow, "1", [&](std::string json) { answers += json == "1" ? 10 : 100; }));
      delete w.view(kAnchorWindow);
      QVERIFY(wait_until([&] { return answers >= 10; }, kBound));
      QCOMPARE(answers, 11);
      QVERIFY(!w.view(kAnchorWindow));
      QCOMPARE(w.call("open_anchor"), QString("<ok>"));
      QVERIFY(w.view(kAnchorWindow) && wait_loaded(w.view(kAnchorWindow)));
    }

    // close_anchor closes the window; again with none open succeeds; the next open makes a new one.
    QCOMPARE(w.call("close_anchor"), QString("<ok>"));
    QVERIFY(wait_until([&] { return w.console_windows() == 1; }, kBound));
    QCOMPARE(w.call("close_anchor"), QString("<ok>"));
    // The user closes the Buyin window: the next open_buyin builds a new one.
    QPointer<QWebEngineView> closed = buyin;
    buyin->close();
    QVERIFY(wait_until([&] { return closed.isNull(); }, kBound));
    QCOMPARE(w.call("open_buyin", "{port: 1, token: 't'}"), QString("<ok>"));
    QVERIFY(w.view(kBuyinWindow) && w.view(kBuyinWindow) != closed);
    QCOMPARE(w.console_windows(), 1);
  }

  void the_embedded_view_in_window_main() {
    World& w = *world_;
    QCOMPARE(w.call("buyin_embed_hide"), QString("<ok>"));  // nothing to hide: success, nothing made
    QVERIFY(!w.view(kBuyinEmbedded));

    // The page's placeholder, as the products page draws one: a green frame whose inside is
    // where the page asks for the view (40.25, 100.5, 520 × 300 CSS pixels).
    eval(w.page,
         "const slot = document.createElement('div');"
         "slot.style.cssText = 'position:fixed;left:36.25px;top:96.5px;width:528px;height:308px;box-sizing:border-box;"
         "border:4px solid #1f8f3a;background:#ffffff;z-index:2147483647';"
         "slot.id = 'test-slot'; document.body.appendChild(slot);");
    QCOMPARE(await_js(w.page, "(() => { const r = document.getElementById('test-slot').getBoundingClientRect();"
                              " return window.__QUILLON__.invoke('buyin_embed',"
                              " {x: r.left + 4, y: r.top + 4, w: r.width - 8, h: r.height - 8}); })()"),
             QString("<ok>"));
    QWebEngineView* v = w.view(kBuyinEmbedded);
    QVERIFY(v);
    QCOMPARE(v->parentWidget(), w.window->centralWidget());
    QVERIFY(wait_until([&] { return w.loaded_events() == 1; }, kBound));
    QVERIFY(v->isVisible());
    QCOMPARE(v->geometry(), QRect(40, 101, 520, 300));
    QVERIFY(w.state.buyin_loaded);

    // The screenshot: the console's red page inside the placeholder's frame, the app's page around it.
    w.window->raise();  // above the console window of the test before
    w.window->activateWindow();
    // Pictures are taken until the view's first frames are on the screen (or the wait ends); the
    // last one is checked.
    const QString shot = QDir::currentPath() + "/consoles-embedded.png";
    auto reddish = [](QColor c) { return c.red() > 200 && c.green() < 80 && c.blue() < 60; };
    auto green = [](QColor c) { return c.green() > 110 && c.red() < 60 && c.blue() < 90; };
    const QPoint frames[] = {QPoint(38, 250), QPoint(40 + 521, 250), QPoint(300, 98), QPoint(300, 101 + 301)};
    // What is wrong with the picture, "" when nothing is.
    auto faults = [&](const QImage& img) -> QString {
      if (img.size() != QSize(1280, 820)) return QString("size %1 × %2").arg(img.width()).arg(img.height());
      if (!reddish(img.pixelColor(40 + 260, 101 + 150))) return "inside " + img.pixelColor(300, 251).name();
      if (!reddish(img.pixelColor(41, 102)) || !reddish(img.pixelColor(40 + 518, 101 + 298))) return "corners not red";
      if (reddish(img.pixelColor(38, 99)) || reddish(img.pixelColor(40 + 522, 101 + 302))) return "red outside the slot";
      for (QPoint frame : frames) {
        if (!green(img.pixelColor(frame))) return "frame " + img.pixelColor(frame).name();
      }
      // Outside the frame: the app's own light page.
      const QColor page = img.pixelColor(20, 20);
      if (page.red() <= 200 || page.green() <= 200 || page.blue() <= 200) return "page " + page.name();
      return {};
    };
    QString wrong;
    const bool drawn = wait_until(
        [&] {
          run("import", {"-window", QString::number(w.window->winId()), shot});
          wrong = faults(QImage(shot));
          return wrong.isEmpty();
        },
        kBound);
    qInfo("screenshot: %s", qPrintable(shot));
    QVERIFY2(drawn, qPrintable(wrong));

    // Moved, hidden, shown again where the page asks now.
    QCOMPARE(w.call("buyin_embed", "{x: 300, y: 200, w: 0.4, h: 100}"), QString("<ok>"));
    QCOMPARE(v->geometry(), QRect(300, 200, 1, 100));
    QVERIFY(v->isVisible());
    QCOMPARE(w.call("buyin_embed_hide"), QString("<ok>"));
    QVERIFY(!v->isVisible());
    QCOMPARE(w.call("buyin_embed", "{x: 10, y: 20, w: 300, h: 200}"), QString("<ok>"));
    QVERIFY(v->isVisible());
    QCOMPARE(v->geometry(), QRect(10, 20, 300, 200));
    // Two embeds whose bodies land out of order (they run on workers): the view ends where the
    // page asked last.
    w.consoles->embed_requested(12, 24, 320, 210);            // the later call, as it arrives
    QVERIFY(!w.consoles->buyin_embed(50, 60, 300, 200));       // the earlier call's body, late
    QCOMPARE(v->geometry(), QRect(12, 24, 320, 210));
    // An embed and at once a hide: the hide wins, whenever the embed lands.
    QCOMPARE(await_js(w.page, "Promise.all([window.__QUILLON__.invoke('buyin_embed', {x: 50, y: 60, w: 300, h: 200}),"
                              " window.__QUILLON__.invoke('buyin_embed_hide')])"),
             QString("<ok>"));
    QTest::qWait(300);
    QVERIFY(!v->isVisible());

    // The navigation filter: an app link does nothing, web links open in the view; buyin_goto
    // acts on the embedded view, hidden or not; later loads send no more "buyin-loaded".
    QCOMPARE(w.call("buyin_embed", "{x: 10, y: 20, w: 300, h: 200}"), QString("<ok>"));
    QCOMPARE(w.call("open_buyin", "{port: 1, token: 't'}"), QString("<ok>"));
    const QString cart = QString::fromStdString(buyin_.baseURL() + "/dashboard/merch-picking-cart");
    QCOMPARE(url_of(v), cart);
    eval(v->page(), "document.getElementById('app').click()");
    QTest::qWait(500);
    QCOMPARE(url_of(v), cart);
    eval(v->page(), "document.getElementById('web').click()");
    QVERIFY(wait_until([&] { return url_of(v).endsWith("/dashboard/other"); }, kBound));
    QCOMPARE(w.call("buyin_embed_hide"), QString("<ok>"));
    QCOMPARE(w.call("buyin_goto", "{path: '/dashboard/merch-picking-cart'}"), QString("<ok>"));
    QVERIFY(wait_until([&] { return url_of(v) == cart; }, kBound));
    QVERIFY(wait_loaded(w.view(kBuyinWindow)));
    QVERIFY(url_of(w.view(kBuyinWindow)) == cart);  // the window was not navigated
    QTest::qWait(300);
    QCOMPARE(w.loaded_events(), 1);
  }

  // Out of sight, a console page stays in sight for the engine (its timers keep their pace, its
  // animation frames come): the anchor window minimised by the operator, the embedded view hidden
  // behind another page of the UI. The window stays minimised.
  void console_pages_out_of_sight_stay_visible_to_the_engine() {
    World& w = *world_;
    QCOMPARE(w.call("open_anchor"), QString("<ok>"));
    QWebEngineView* anchor = w.view(kAnchorWindow);
    QVERIFY(anchor && wait_loaded(anchor));
    QWebEngineView* embedded = w.view(kBuyinEmbedded);
    QVERIFY(embedded && !embedded->isVisible());  // hidden by buyin_embed_hide above
    anchor->showMinimized();
    QVERIFY(anchor->isMinimized());
    for (QWebEngineView* v : {anchor, embedded}) {
      QVERIFY(v->page()->isVisible());
      QCOMPARE(eval(v->page(), "document.visibilityState").toString(), QString("visible"));
      QCOMPARE(eval(v->page(), "document.hidden").toBool(), false);
    }
    // The minimised window's page is drawn as in sight (the hidden embedded view has no picture to
    // draw: its frames wait until it is shown again).
    QCOMPARE(await_js(anchor->page(), "new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))"),
             QString("<ok>"));
    QVERIFY(anchor->isMinimized());
    // Closed, the page goes hidden with its view, and stays so.
    QPointer<QWebEngineView> closing = anchor;
    QSignalSpy visible(anchor->page(), &QWebEnginePage::visibleChanged);
    QCOMPARE(w.call("close_anchor"), QString("<ok>"));
    QVERIFY(wait_until([&] { return closing.isNull(); }, kBound));
    QVERIFY(!visible.isEmpty());
    QCOMPARE(visible.last().at(0).toBool(), false);
  }

  void relogin_drops_the_consoles_data_and_keeps_the_apps() {
    World& w = *world_;
    QCOMPARE(w.call("buyin_embed", "{x: 40, y: 100, w: 500, h: 300}"), QString("<ok>"));
    QCOMPARE(w.call("open_buyin", "{port: 1, token: 't'}"), QString("<ok>"));
    QCOMPARE(w.call("open_anchor"), QString("<ok>"));
    QVERIFY(wait_loaded(w.view(kAnchorWindow)));
    QWebEngineView* v = w.view(kBuyinEmbedded);
    QVERIFY(wait_loaded(v) && wait_loaded(w.view(kBuyinWindow)));
    // Signed in, say: a cookie and local storage of the console, which both Buyin views share;
    // local storage of the app's page.
    eval(v->page(), "document.cookie = 'sid=secret; max-age=3600'; localStorage.setItem('login', 'yes');");
    QVERIFY(wait_until(
        [&] { return eval(w.view(kBuyinWindow)->page(), "document.cookie").toString() == "sid=secret"; }, kBound));
    eval(w.page, "localStorage.setItem('quillon-install-id', 'keep-me');");
    const QString old_store = w.console_profile->profile()->persistentStoragePath();
    const QRect window_at = w.view(kBuyinWindow)->geometry();

    QCOMPARE(w.call("buyin_relogin"), QString("<ok>"));
    // Every console view is back, on a fresh profile: the Buyin ones on the cart page, where they were.
    QWebEngineView* fresh = w.view(kBuyinEmbedded);
    QVERIFY(fresh && wait_loaded(fresh));
    const QString cart = QString::fromStdString(buyin_.baseURL() + "/dashboard/merch-picking-cart");
    QCOMPARE(url_of(fresh), cart);
    QCOMPARE(fresh->geometry(), QRect(40, 100, 500, 300));
    QVERIFY(fresh->isVisible());  // revealed before, revealed still
    QWebEngineView* window = w.view(kBuyinWindow);
    QVERIFY(window && wait_loaded(window));
    QCOMPARE(url_of(window), cart);
    QCOMPARE(window->geometry(), window_at);
    QVERIFY(w.view(kAnchorWindow) && wait_loaded(w.view(kAnchorWindow)));
    QCOMPARE(w.console_windows(), 2);
    for (QWebEngineView* c : {fresh, window, w.view(kAnchorWindow)}) {
      QCOMPARE(eval(c->page(), "document.cookie + '|' + localStorage.getItem('login')").toString(), QString("|null"));
      QVERIFY(c->page()->profile() == w.console_profile->profile());
    }
    QVERIFY(w.console_profile->profile()->persistentStoragePath() != old_store);
    QVERIFY(wait_until([&] { return !QDir(old_store).exists(); }, kBound));
    QCOMPARE(w.loaded_events(), 1);
    // The app's own storage is untouched, also for its page loaded anew.
    QCOMPARE(eval(w.page, "localStorage.getItem('quillon-install-id')").toString(), QString("keep-me"));
    QSignalSpy reloaded(w.page, &QWebEnginePage::loadFinished);
    w.page->triggerAction(QWebEnginePage::Reload);
    QVERIFY(reloaded.wait(kBound));
    QCOMPARE(eval(w.page, "localStorage.getItem('quillon-install-id')").toString(), QString("keep-me"));
  }

  void a_later_run_keeps_to_the_fresh_console_profile() {
    QTemporaryDir dir;
    QString name;
    {
      ConsoleProfile first(web_profiles_dir(dir.path()));
      QCOMPARE(first.profile()->storageName(), QString("consoles"));
      name = first.reset()->storageName();
      QCOMPARE(name, QString("consoles-1"));
    }
    // The engine closes the old profile's files in the background, and this process keeps the
    // engine: once the reset's later clean-up has run, nothing of it writes any more.
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(dir.path() + "/web/consoles").exists(), kBound);
    QTest::qWait(500);
    QDir(dir.path() + "/web").mkpath("consoles/Local Storage");  // what the engine left of the old one
    ConsoleProfile later(web_profiles_dir(dir.path()));
    QVERIFY(!QDir(dir.path() + "/web/consoles").exists());
    QCOMPARE(later.profile()->storageName(), name);
    QCOMPARE(make_ui_profile(web_profiles_dir(dir.path()))->storageName(), QString("ui"));
  }

  void a_page_that_never_finishes_is_revealed_by_the_fallback() {
    World w(slow_buyin_, anchor_, 1500ms);
    QVERIFY(w.ready);
    QElapsedTimer t;
    t.start();
    // The first embed and at once a hide: the reveal must not show what the page hid.
    QCOMPARE(await_js(w.page, "Promise.all([window.__QUILLON__.invoke('buyin_embed', {x: 0, y: 0, w: 400, h: 300}),"
                              " window.__QUILLON__.invoke('buyin_embed_hide')])"),
             QString("<ok>"));
    QWebEngineView* v = w.view(kBuyinEmbedded);
    QVERIFY(v && !v->isVisible());
    // What the view went through, for a failure to tell (read on the browser's side: a renderer
    // that is not there answers no script).
    QStringList seen;
    QObject::connect(v->page(), &QWebEnginePage::renderProcessPidChanged,
                     [&](qint64 pid) { seen << QStringLiteral("renderer %1").arg(pid); });
    QObject::connect(v->page(), &QWebEnginePage::renderProcessTerminated,
                     [&](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                       seen << QStringLiteral("renderer ended (status %1, code %2)").arg(int(status)).arg(code);
                     });
    QObject::connect(v->page(), &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo& info) {
      seen << QStringLiteral("load %1 of %2").arg(int(info.status())).arg(info.url().path());
    });
    auto story = [&] {
      QStringList paths;
      for (const auto& r : slow_buyin_.requests()) paths << QString::fromStdString(r.path);
      return QStringLiteral("the fixture served [%1]; the view at %2, loading %3, renderer %4; since: %5")
          .arg(paths.join(", "), v->url().toString(), v->page()->isLoading() ? "yes" : "no")
          .arg(v->page()->renderProcessPid())
          .arg(seen.join("; "))
          .toUtf8();
    };
    // The page stays at its script that never comes.
    auto stuck = [&] {
      for (const auto& r : slow_buyin_.requests()) {
        if (r.path == "/hang") return true;
      }
      return false;
    };
    QVERIFY2(wait_until(stuck, kBound), story().constData());
    QVERIFY(wait_until([&] { return w.loaded_events() == 1; }, kBound));
    QVERIFY2(t.elapsed() >= 1400, "the event came from the fallback");
    QCOMPARE(eval(v->page(), "document.readyState").toString(), QString("loading"));
    QVERIFY(!v->isVisible());
    QCOMPARE(w.call("buyin_embed", "{x: 0, y: 0, w: 400, h: 300}"), QString("<ok>"));
    QVERIFY(v->isVisible());
    QTest::qWait(300);
    QCOMPARE(w.loaded_events(), 1);
  }

  void defaults() { QCOMPARE(ConsoleOptions{}.reveal_fallback, std::chrono::milliseconds(10000)); }
};

int main(int argc, char** argv) {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");  // Chromium's sandbox cannot run as root
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  if (!register_web_ui()) return 1;
  ConsolesTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "consoles_test.moc"

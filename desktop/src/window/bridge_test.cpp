// The bridge, the scheme and the page rules through a real page of the web engine (offscreen),
// on the built web UI.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "consoles/console_profile.h"
#include "core/language.h"
#include "core/log.h"
#include "core/web_profile.h"
#include "server/supervisor.h"
#include "testlib/fake_http.h"
#include "window/bridge.h"
#include "window/commands.h"
#include "window/edit_menu.h"
#include "window/page.h"
#include "window/scheme.h"
#include "window/ui_profile.h"
#include "window/web_ui.h"

using namespace quillon;
using base::json::Value;

namespace {

// Runs script in page and waits for its value.
QVariant eval(QWebEnginePage* page, const QString& script) {
  std::optional<QVariant> result;
  page->runJavaScript(script, [&](const QVariant& v) { result = v; });
  if (!QTest::qWaitFor([&] { return result.has_value(); }, 20000)) return QStringLiteral("<timeout>");
  return *result;
}

// Awaits the promise of expr in page: {"ok": true, "value": …} or {"ok": false, "error": text}.
Value await_js(QWebEnginePage* page, const QString& expr) {
  static int n = 0;
  const QString key = QString::number(++n);
  eval(page, QStringLiteral("window.__t = window.__t || {};"
                            "(async () => { try { return {ok: true, value: await (%1)}; }"
                            " catch (e) { return {ok: false, error: typeof e === 'string' ? e : 'Error: ' + e.message}; } })()"
                            ".then(r => { window.__t['%2'] = JSON.stringify(r); });")
                 .arg(expr, key));
  QString text;
  const bool settled = QTest::qWaitFor(
      [&] {
        text = eval(page, QStringLiteral("window.__t['%1'] || ''").arg(key)).toString();
        return !text.isEmpty();
      },
      20000);
  if (!settled) return {{"ok", false}, {"error", "<timeout>"}};
  auto r = base::json::parse(text.toStdString());
  if (!r || !r->is_object()) return {{"ok", false}, {"error", "<no JSON object: " + text.toStdString() + ">"}};
  return std::move(*r);
}

// Whether the promise was kept: "ok" is true.
bool ok_of(const Value& r) {
  const auto it = r.find("ok");
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

// A text member of r; "<no text>" when r has none there.
QString text_of(const Value& r, std::string_view key) {
  const auto text = base::json::text_member(r, key);
  return text ? QString::fromStdString(*text) : QStringLiteral("<no text>");
}

QString error_of(const Value& r) { return ok_of(r) ? QStringLiteral("<ok>") : text_of(r, "error"); }

bool load(QWebEnginePage* page, const QUrl& url) {
  QSignalSpy done(page, &QWebEnginePage::loadFinished);
  page->load(url);
  return done.wait(30000) && done.takeFirst().at(0).toBool();
}

}  // namespace

class BridgeTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  std::unique_ptr<QWebEngineProfile> ui_profile_;
  std::unique_ptr<ConsoleProfile> console_profile_;
  AppState state_;
  CommandTable table_;
  QThreadPool pool_;
  QList<QUrl> opened_;
  MainPage* page_ = nullptr;
  Bridge* bridge_ = nullptr;
  std::string log_;
  std::mutex log_mu_;

  std::string log_text() {
    std::lock_guard l(log_mu_);
    return log_;
  }

 private Q_SLOTS:
  void initTestCase() {
    set_log_sink([this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_ += l;
    });
    add_commands(table_, state_, Framework{});
    QCOMPARE(QString::fromStdString(use_chinese(*QCoreApplication::instance())), QString());
    ui_profile_ = make_ui_profile(web_profiles_dir(dir_.path()));
    console_profile_ = std::make_unique<ConsoleProfile>(web_profiles_dir(dir_.path()));
    page_ = new MainPage(ui_profile_.get(), [this](const QUrl& u) { opened_ << u; });
    bridge_ = new Bridge(table_, [this] { return is_app_url(page_->url()); }, &pool_, page_);
    install_bridge(page_, bridge_, app_origins());
    // A script of the page that calls before the channel can be up.
    QWebEngineScript early;
    early.setInjectionPoint(QWebEngineScript::DocumentCreation);
    early.setWorldId(QWebEngineScript::MainWorld);
    early.setSourceCode("window.__early = window.__QUILLON__.invoke('app_version');");
    page_->scripts().insert(early);
    QVERIFY(load(page_, app_start_url()));
  }

  void cleanupTestCase() {
    delete page_;
    console_profile_.reset();
    ui_profile_.reset();
    set_log_sink({});
  }

  void the_page_is_the_built_ui_in_a_secure_context() {
    QCOMPARE(page_->url(), QUrl("quillon://app/index.html"));
    QCOMPARE(eval(page_, "document.title").toString(), QString::fromUtf8("Tovanne Dari · 无人口播直播"));
    QCOMPARE(eval(page_, "location.origin").toString(), QString("quillon://app"));
    QCOMPARE(eval(page_, "window.isSecureContext").toBool(), true);
    QCOMPARE(eval(page_, "crypto.randomUUID().length").toInt(), 36);
    QCOMPARE(eval(page_, "typeof window.__QUILLON__.invoke + typeof window.__QUILLON__.listen").toString(),
             QString("functionfunction"));
    QCOMPARE(eval(page_, "typeof QWebChannel").toString(), QString("undefined"));  // no globals of its own
  }

  void a_call_made_before_the_channel_was_up_waited_for_it() {
    QCOMPARE(text_of(await_js(page_, "window.__early"), "value"), QString("1.0.24"));
  }

  void commands_answer_through_the_page() {
    QCOMPARE(error_of(await_js(page_, "window.__QUILLON__.invoke('get_connection')")), QString("sidecar 尚未就绪"));
    {
      std::lock_guard l(state_.connection_mu);
      state_.connection = Connection{4321, "tok"};
    }
    const Value c = await_js(page_, "window.__QUILLON__.invoke('get_connection')").value("value", Value());
    QCOMPARE(base::json::int_member(c, "port").value_or(-1), std::int64_t{4321});
    QCOMPARE(text_of(c, "token"), QString("tok"));
    QCOMPARE(error_of(await_js(page_, "window.__QUILLON__.invoke('nope', {})")), QString(R"(unknown command "nope")"));
    QCOMPARE(error_of(await_js(page_, "window.__QUILLON__.invoke('open_buyin', {port: 70000, token: 't'})")),
             QString(R"(command "open_buyin": argument "port" must be a whole number from 0 to 65535)"));
    QCOMPARE(error_of(await_js(page_, "window.__QUILLON__.invoke('open_buyin', {port: 80})")),
             QString(R"(command "open_buyin": missing argument "token")"));
    // An asynchronous command answers from its worker (the package is not in a build folder).
    QCOMPARE(error_of(await_js(page_, "window.__QUILLON__.invoke('install_virtual_cable')")),
             QString("安装包缺失: resources/BlackHole2ch-0.7.1.pkg"));
    QCOMPARE(error_of(await_js(page_, "window.__QUILLON__.invoke('app_version', 5)")), QString("<ok>"));
    const Value stop = await_js(page_, "window.__QUILLON__.invoke('stop_sidecar')");
    QVERIFY(ok_of(stop));
    QVERIFY(stop.contains("value") && stop.at("value").is_null());
    QCOMPARE(error_of(await_js(page_, "window.__QUILLON__.invoke('get_connection')")), QString("sidecar 尚未就绪"));
  }

  // Events of a name the page itself does not hear: a "sidecar-ready" carrying a connection other
  // than the one the page holds reloads it (the next test), at a moment of the page's choosing, and
  // takes the test's listeners with it. A second listener that stays is the mark that an event sent
  // after the unlisten has been delivered.
  void events_reach_the_listeners_until_they_stop() {
    eval(page_,
         "window.__ev = []; window.__all = [];"
         "window.__un = window.__QUILLON__.listen('test-event', p => window.__ev.push(p.n));"
         "window.__QUILLON__.listen('test-event', p => window.__all.push(p.n));");
    bridge_->send_event("test-event", R"({"n":1})");
    bridge_->send_event("test-other", R"({"n":9})");
    bridge_->send_event("test-event", R"({"n":2})");
    QVERIFY(QTest::qWaitFor([&] { return eval(page_, "window.__ev.join(',')").toString() == "1,2"; }, 20000));
    eval(page_, "window.__un();");
    bridge_->send_event("test-event", R"({"n":3})");
    QVERIFY(QTest::qWaitFor([&] { return eval(page_, "window.__all.join(',')").toString() == "1,2,3"; }, 20000));
    QCOMPARE(eval(page_, "window.__ev.join(',')").toString(), QString("1,2"));
  }

  // The page asks get_connection for the server and keeps the answer; a "sidecar-ready" with
  // another port or token reloads it, one with the same connection does nothing.
  void the_page_keeps_its_connection_and_reloads_for_a_new_one() {
    {
      std::lock_guard l(state_.connection_mu);
      state_.connection = Connection{5555, "x"};
    }
    QSignalSpy loaded(page_, &QWebEnginePage::loadFinished);
    page_->triggerAction(QWebEnginePage::Reload);
    QVERIFY(loaded.wait(30000));
    QVERIFY(QTest::qWaitFor([&] { return log_text().find("[page] [connection] ready on port 5555") != std::string::npos; }, 20000));
    loaded.clear();
    bridge_->send_event("sidecar-ready", R"({"port":5555,"token":"x"})");
    QVERIFY(!loaded.wait(1000));
    {
      std::lock_guard l(state_.connection_mu);
      state_.connection = Connection{6666, "y"};
    }
    bridge_->send_event("sidecar-ready", R"({"port":6666,"token":"y"})");
    QVERIFY(loaded.wait(30000));
    QVERIFY(QTest::qWaitFor([&] { return log_text().find("[page] [connection] ready on port 6666") != std::string::npos; }, 20000));
    {
      std::lock_guard l(state_.connection_mu);
      state_.connection.reset();
    }
  }

  // Every load of the page has call ids of its own, so an answer to a call made before a reload
  // (a command that outlived it) can never settle a call of the new page.
  void each_load_of_the_page_has_call_ids_of_its_own() {
    QSignalSpy replies(bridge_, &Bridge::reply);
    auto load_ids = [&] {
      replies.clear();
      QSignalSpy loaded(page_, &QWebEnginePage::loadFinished);
      page_->triggerAction(QWebEnginePage::Reload);
      if (!loaded.wait(30000)) return QSet<QString>();
      // The early script's call, and one more.
      await_js(page_, "window.__early");
      await_js(page_, "window.__QUILLON__.invoke('app_version')");
      QSet<QString> ids;
      for (const QList<QVariant>& r : replies) ids.insert(r.at(0).toString());
      return ids;
    };
    const QSet<QString> first = load_ids();
    const QSet<QString> second = load_ids();
    QVERIFY(first.size() >= 2 && second.size() >= 2);
    QVERIFY2(!first.intersects(second), qPrintable(QStringList(first.values()).join(',')));
  }

  // A right click shows the edit actions on an editable field, in Chinese, and nothing elsewhere
  // (never the engine's menu with its back, reload and view source).
  void the_right_click_menu_is_the_edit_actions_on_editable_fields() {
    QWebEngineView view;
    install_edit_menu(&view);
    view.resize(600, 400);
    view.setHtml(
        "<body style='margin:0'><input id=f style='position:absolute;left:10px;top:10px;width:200px;height:30px'>"
        "<p style='position:absolute;left:10px;top:200px'>text</p></body>");
    QSignalSpy done(view.page(), &QWebEnginePage::loadFinished);
    view.show();
    QVERIFY(done.wait(30000));
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy asked(&view, &QWidget::customContextMenuRequested);
    auto menu_at = [&](QPoint at) -> QStringList {
      asked.clear();
      QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
      QTest::mouseClick(target, Qt::RightButton, {}, at);
      if (!asked.wait(10000)) return {"<no request>"};
      std::unique_ptr<QMenu> menu(edit_menu_for(&view, view.lastContextMenuRequest()));
      if (!menu) return {};
      QStringList texts;
      for (QAction* a : menu->actions()) texts << a->text();
      return texts;
    };
    QCOMPARE(menu_at(QPoint(50, 25)), QStringList({"剪切", "复制", "粘贴", "全选"}));
    QCOMPARE(menu_at(QPoint(20, 210)), QStringList());
    QCOMPARE(view.contextMenuPolicy(), Qt::CustomContextMenu);
  }

  // Whatever the machine's locale: the page's language, its date and number formats and the
  // languages its requests name are Chinese.
  void the_page_speaks_chinese() {
    QCOMPARE(eval(page_, "navigator.language").toString(), QString("zh-CN"));
    QCOMPARE(eval(page_, "new Date(2026, 11, 16).toLocaleDateString()").toString(), QString("2026/12/16"));
    testlib::FakeHttpServer server;
    server.on("GET", "/language", testlib::Reply{.body = "ok"});
    await_js(page_, QString("fetch('%1/language')").arg(QString::fromStdString(server.baseURL())));
    QVERIFY(server.waitForRequests(1, std::chrono::seconds(20)));
    QCOMPARE(QString::fromStdString(server.requests()[0].header("Accept-Language")), QString("zh-CN,zh;q=0.9"));
  }

  void the_security_policy_is_in_force() {
    testlib::FakeHttpServer server;
    server.on("GET", "/ok", testlib::Reply{.headers = {{"Access-Control-Allow-Origin", "*"}}, .body = "fine"});
    const QString port = QString::number(server.port());
    QCOMPARE(
        text_of(await_js(page_, QString("fetch('http://127.0.0.1:%1/ok').then(r => r.text())").arg(port)), "value"),
        QString("fine"));
    QVERIFY(!ok_of(await_js(page_, QString("fetch('http://localhost:%1/ok').then(r => r.text())").arg(port))));
    QVERIFY(!ok_of(await_js(page_, "Promise.resolve().then(() => eval('1 + 1'))")));
    eval(page_, "window.__inline = 0; const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                "document.head.appendChild(s);");
    QCOMPARE(eval(page_, "window.__inline").toInt(), 0);
    // The policy came with the document, as its first element.
    QVERIFY(eval(page_, "document.head.firstElementChild.getAttribute('http-equiv')").toString() == "Content-Security-Policy");
  }

  void the_page_never_leaves_its_origin() {
    opened_.clear();
    eval(page_, "location.href = 'https://example.com/shop';");
    QVERIFY(QTest::qWaitFor([&] { return opened_.size() == 1; }, 20000));
    QCOMPARE(opened_[0], QUrl("https://example.com/shop"));
    eval(page_, "window.open('http://example.org/x', '_blank');");
    QVERIFY(QTest::qWaitFor([&] { return opened_.size() == 2; }, 20000));
    QCOMPARE(opened_[1], QUrl("http://example.org/x"));
    eval(page_, "location.href = 'file:///etc/passwd';");
    QTest::qWait(300);
    QCOMPARE(opened_.size(), 2);
    QCOMPARE(page_->url(), QUrl("quillon://app/index.html"));
    QCOMPARE(eval(page_, "typeof window.__QUILLON__").toString(), QString("object"));
  }

  void a_page_of_another_origin_gets_no_bridge_and_no_answer() {
    testlib::FakeHttpServer server;
    server.on("GET", "/page", testlib::Reply{.headers = {{"Content-Type", "text/html"}}, .body = "<p>elsewhere</p>"});
    // A page with the bridge installed but without window main's navigation rules.
    QWebEnginePage other(ui_profile_.get());
    Bridge bridge(table_, [&other] { return is_app_url(other.url()); }, &pool_);
    install_bridge(&other, &bridge, app_origins());
    QVERIFY(load(&other, QUrl(QString::fromStdString(server.baseURL() + "/page"))));
    QCOMPARE(eval(&other, "typeof window.__QUILLON__").toString(), QString("undefined"));
    // Speaking to the channel directly is refused by the native side.
    QFile f(":/qtwebchannel/qwebchannel.js");
    QVERIFY(f.open(QIODevice::ReadOnly));
    eval(&other, QString::fromUtf8(f.readAll()) +
                     "; new QWebChannel(qt.webChannelTransport, ch => { ch.objects.bridge.reply.connect((id, ok, t) => "
                     "{ window.__got = t; }); ch.objects.bridge.call('1', 'get_connection', '{}'); });");
    QVERIFY(QTest::qWaitFor([&] { return !eval(&other, "window.__got || ''").toString().isEmpty(); }, 20000));
    QCOMPARE(eval(&other, "window.__got").toString(),
             QString(R"(command "get_connection" refused: the caller is not the app's page)"));
    // The console views' profile never gets the bridge: nothing installs it there.
    QWebEnginePage console(console_profile_->profile());
    QVERIFY(load(&console, QUrl(QString::fromStdString(server.baseURL() + "/page"))));
    QCOMPARE(eval(&console, "typeof window.__QUILLON__ + typeof window.qt").toString(), QString("undefinedundefined"));
  }

  void a_dead_renderer_is_reloaded_once() {
    QSignalSpy loaded(page_, &QWebEnginePage::loadFinished);
    const qint64 pid = page_->renderProcessPid();
    QVERIFY(pid > 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    QVERIFY(loaded.wait(30000));
    QVERIFY(loaded.takeFirst().at(0).toBool());
    QVERIFY(page_->renderProcessPid() != pid);
    QCOMPARE(text_of(await_js(page_, "window.__QUILLON__.invoke('app_version')"), "value"), QString("1.0.24"));
    QVERIFY(log_text().find("[app] the page's renderer was killed") != std::string::npos);
  }

  void two_named_profiles_that_keep_their_data_apart() {
    QWebEngineProfile* ui = ui_profile_.get();
    QWebEngineProfile* consoles = console_profile_->profile();
    QVERIFY(ui != consoles);
    QVERIFY(!ui->isOffTheRecord() && !consoles->isOffTheRecord());
    QCOMPARE(ui->storageName(), QString("ui"));
    QCOMPARE(consoles->storageName(), QString("consoles"));
    QCOMPARE(ui->persistentStoragePath(), dir_.path() + "/web/ui");
    QCOMPARE(consoles->persistentStoragePath(), dir_.path() + "/web/consoles");
    QVERIFY(ui->urlSchemeHandler("quillon") && !consoles->urlSchemeHandler("quillon"));
  }
};

int main(int argc, char** argv) {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");  // Chromium's sandbox cannot run as root
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  if (!register_web_ui()) return 1;
  BridgeTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "bridge_test.moc"

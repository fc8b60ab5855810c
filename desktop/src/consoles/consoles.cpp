#include "consoles/consoles.h"

#include <QCloseEvent>
#include <QHideEvent>
#include <QRect>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWidget>
#include <memory>
#include <optional>

#include "consoles/console_profile.h"
#include "consoles/page_scripts.h"
#include "core/log.h"
#include "core/qt_json.h"

namespace quillon {

namespace {

// A console page: it opens no new windows (the engine's default without a handler) and, for the
// embedded view, goes only to http, https and about addresses.
class ConsolePage : public QWebEnginePage {
 public:
  ConsolePage(QWebEngineProfile* profile, bool filtered, QObject* parent)
      : QWebEnginePage(profile, parent), filtered_(filtered) {}
  // The engine answers the evaluations still under way of a page that goes with no value, as
  // its own destructor runs, after this one: those answers are no results of the page.
  ~ConsolePage() override { *alive_ = false; }
  std::shared_ptr<const bool> alive() const { return alive_; }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    return !filtered_ || buyin_nav_allowed(url);
  }
  // The consoles' own console output is theirs: it may carry their tokens, it is not logged.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

 private:
  bool filtered_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A console's view. Its page stays visible to the engine while the view is out of sight: a
// minimised window, or the embedded view hidden behind another page of the UI. Told that a page is
// hidden, the engine fires its timers at most once a second, after five minutes hidden a chain of
// them at most once a minute, and draws it no animation frames; a console whose own code collects
// or draws its comments that way would then add a row a minute. (QWebEngineView hides its page
// whenever it is hidden itself; covered windows and other desktops hide nothing, and neither does
// this view.) Only closing the view hides its page: it goes.
class ConsoleView : public QWebEngineView {
 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void hideEvent(QHideEvent* e) override {
    QWebEngineView::hideEvent(e);
    if (!closing_) page()->setVisible(true);
  }
  void closeEvent(QCloseEvent* e) override {
    closing_ = true;
    QWebEngineView::closeEvent(e);
    closing_ = e->isAccepted();
  }

 private:
  bool closing_ = false;
};

void focus_window(QWidget* w) {
  w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  w->show();
  w->raise();
  w->activateWindow();
}

base::Error closed_error() { return base::Error::make("the console views are closing"); }

}  // namespace

Consoles::Consoles(AppState& state, ConsoleProfile& profile, QWidget* host, ConsoleOptions options, QObject* parent)
    : QObject(parent), state_(state), profile_(profile), host_(host), opts_(std::move(options)) {
  if (opts_.buyin_init.empty()) opts_.buyin_init = page_script(PageScript::BuyinInit);
  if (opts_.anchor_init.empty()) opts_.anchor_init = page_script(PageScript::AnchorInit);
}

Consoles::~Consoles() {
  close_calls();
  delete buyin_.data();
  delete buyin_win_.data();
  delete anchor_win_.data();
}

void Consoles::close_calls() {
  {
    std::lock_guard l(calls_mu_);
    calls_closed_ = true;
  }
  calls_cv_.notify_all();
}

base::Error Consoles::on_gui(std::function<base::Error()> fn) {
  if (QThread::currentThread() == thread()) return fn();
  struct Pending {
    std::optional<base::Error> result;
  };
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard l(calls_mu_);
    if (calls_closed_) return closed_error();
  }
  QMetaObject::invokeMethod(
      this,
      [this, fn = std::move(fn), pending] {
        base::Error e = fn();
        {
          std::lock_guard l(calls_mu_);
          pending->result = std::move(e);
        }
        calls_cv_.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock l(calls_mu_);
  calls_cv_.wait(l, [&] { return pending->result.has_value() || calls_closed_; });
  return pending->result ? *pending->result : closed_error();
}

QWebEngineView* Consoles::view(std::string_view label) const {
  if (label == kBuyinEmbedded) return buyin_;
  if (label == kBuyinWindow) return buyin_win_;
  if (label == kAnchorWindow) return anchor_win_;
  return nullptr;
}

QWebEngineView* Consoles::make_view(std::string_view label, QWidget* parent, const QUrl& url) {
  auto* v = new ConsoleView(parent);
  v->setObjectName(QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())));
  auto* page = new ConsolePage(profile_.profile(), label == kBuyinEmbedded, v);
  QWebEngineScript script;
  script.setName(QStringLiteral("quillon-console"));
  script.setSourceCode(QString::fromStdString(label == kAnchorWindow ? opts_.anchor_init : opts_.buyin_init));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
  v->setPage(page);
  // Visible from the start, also for the embedded view, which is made hidden.
  page->setVisible(true);
  page->load(url);
  return v;
}

QWebEngineView* Consoles::make_window(std::string_view label, const QUrl& url) {
  QWebEngineView* v = make_view(label, nullptr, url);
  v->setAttribute(Qt::WA_DeleteOnClose);
  if (label == kAnchorWindow) {
    v->setWindowTitle(QString::fromUtf8(kAnchorWindowTitle));
    v->resize(kAnchorWindowWidth, kAnchorWindowHeight);
  } else {
    v->setWindowTitle(QString::fromUtf8(kBuyinWindowTitle));
    v->resize(kBuyinWindowWidth, kBuyinWindowHeight);
  }
  return v;
}

QWebEngineView* Consoles::make_embedded(const QUrl& url, const QRect& geometry) {
  QWebEngineView* v = make_view(kBuyinEmbedded, host_, url);
  v->setGeometry(geometry);
  v->hide();
  connect(v->page(), &QWebEnginePage::loadFinished, this, [this] { mark_buyin_loaded(); });
  return v;
}

base::Error Consoles::open_window(std::string_view label) {
  return on_gui([this, label]() -> base::Error {
    QPointer<QWebEngineView>& slot = label == kAnchorWindow ? anchor_win_ : buyin_win_;
    if (slot) {
      focus_window(slot);
      return {};
    }
    const bool anchor = label == kAnchorWindow;
    auto url = console_url(anchor ? opts_.origins.anchor : opts_.origins.buyin,
                           anchor ? kAnchorDashboardPath : kBuyinCartPath);
    if (!url) return url.error();
    slot = make_window(label, *url);
    focus_window(slot);
    return {};
  });
}

base::Error Consoles::open_buyin() { return open_window(kBuyinWindow); }
base::Error Consoles::open_anchor() { return open_window(kAnchorWindow); }

base::Error Consoles::close_anchor() {
  return on_gui([this]() -> base::Error {
    QPointer<QWebEngineView> w = anchor_win_;
    anchor_win_ = nullptr;
    if (w) w->close();
    return {};
  });
}

void Consoles::embed_requested(double x, double y, double w, double h) {
  (void)on_gui([=, this]() -> base::Error {
    embed_wanted_ = true;
    embed_asked_ = {x, y, w, h};
    return {};
  });
}

void Consoles::show_embedded_if_wanted() {
  if (!buyin_ || !embed_wanted_ || !state_.buyin_loaded) return;
  buyin_->show();
  buyin_->raise();
}

base::Error Consoles::buyin_embed(double x, double y, double w, double h) {
  return on_gui([=, this]() -> base::Error {
    if (!host_) return base::Error::make(kMainWindowMissing);
    const auto [ax, ay, aw, ah] = embed_asked_.value_or(std::array<double, 4>{x, y, w, h});
    const double scale = host_->devicePixelRatioF();
    const LogicalRect r = logical_rect(physical_rect(ax, ay, aw, ah, scale), scale);
    const QRect geometry(r.x, r.y, r.w, r.h);
    if (!buyin_) {
      auto url = console_url(opts_.origins.buyin, kBuyinCartPath);
      if (!url) return url.error();
      buyin_ = make_embedded(*url, geometry);
      QTimer::singleShot(opts_.reveal_fallback, this, [this] { mark_buyin_loaded(); });
      return {};
    }
    buyin_->setGeometry(geometry);
    show_embedded_if_wanted();
    return {};
  });
}

base::Error Consoles::buyin_embed_hide() {
  return on_gui([this]() -> base::Error {
    embed_wanted_ = false;
    log_line("[consoles] buyin_embed_hide");
    if (buyin_) buyin_->hide();
    return {};
  });
}

void Consoles::mark_buyin_loaded() {
  if (state_.buyin_loaded.exchange(true)) return;
  show_embedded_if_wanted();
  if (opts_.loaded_event) opts_.loaded_event();
}

base::Error Consoles::buyin_goto(const std::string& path) {
  if (base::Error err = check_console_path(path)) return err;
  auto url = console_url(opts_.origins.buyin, path);
  if (!url) return url.error();
  return on_gui([this, url = *url]() -> base::Error {
    QWebEngineView* target = buyin_ ? buyin_.data() : buyin_win_.data();
    if (!target) return base::Error::make(kBuyinNotOpen);
    target->load(url);
    return {};
  });
}

base::Error Consoles::buyin_relogin() {
  return on_gui([this]() -> base::Error {
    if (!buyin_ && !buyin_win_) return base::Error::make(kBuyinNotOpen);
    auto cart = console_url(opts_.origins.buyin, kBuyinCartPath);
    if (!cart) return cart.error();
    auto dashboard = console_url(opts_.origins.anchor, kAnchorDashboardPath);
    // The console profile goes with everything it stored, so its views go first and come back
    // on a fresh one: where they were, the Buyin ones on the cart page.
    const bool embedded = buyin_, shown = buyin_ && buyin_->isVisible();
    const QRect embedded_at = buyin_ ? buyin_->geometry() : QRect();
    std::optional<QRect> buyin_at, anchor_at;
    if (buyin_win_) buyin_at = buyin_win_->geometry();
    if (anchor_win_) anchor_at = anchor_win_->geometry();
    delete buyin_.data();
    delete buyin_win_.data();
    delete anchor_win_.data();
    profile_.reset();
    if (embedded) {
      buyin_ = make_embedded(*cart, embedded_at);
      if (shown) show_embedded_if_wanted();
    }
    if (buyin_at) {
      buyin_win_ = make_window(kBuyinWindow, *cart);
      buyin_win_->setGeometry(*buyin_at);
      buyin_win_->show();
    }
    if (anchor_at && dashboard) {
      anchor_win_ = make_window(kAnchorWindow, *dashboard);
      anchor_win_->setGeometry(*anchor_at);
      anchor_win_->show();
    }
    return {};
  });
}

bool Consoles::evaluate(std::string_view label, const std::string& script, std::function<void(std::string)> done) {
  QWebEngineView* v = view(label);
  auto* page = v ? dynamic_cast<ConsolePage*>(v->page()) : nullptr;
  if (!page) return false;
  // The engine gives the script's value as a QVariant: here it becomes the program's JSON.
  page->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld,
                      [done = std::move(done), alive = page->alive()](const QVariant& value) {
                        if (*alive && done) done(json_text(value));  // dropped when the page went first
                      });
  return true;
}

}  // namespace quillon

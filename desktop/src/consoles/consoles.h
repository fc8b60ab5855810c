// The Douyin console views: the Buyin console in its own window (buyin-win) and inside window
// main over the products page's placeholder (buyin), and the anchor dashboard in its own window
// (anchor-win). All three use the console profile (never the app's), send a desktop browser's
// user agent, run their page script at the start of every page (main frame only) and open no
// new windows. Their pages get no bridge: what they yield is read by the poller's evaluations.
//
// Everything here lives on the event loop's thread; the operations of ConsoleActions may be
// called from any thread and wait there for their turn on the event loop.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "consoles/console_actions.h"
#include "consoles/console_logic.h"
#include "core/app_state.h"

class QWebEngineView;
class QWidget;

namespace quillon {

class ConsoleProfile;

struct ConsoleOptions {
  ConsoleOrigins origins = ConsoleOrigins::built_in();
  // The embedded view is revealed at its first finished load, or this long after it was made.
  std::chrono::milliseconds reveal_fallback{10000};
  // Sends "buyin-loaded" to the page (once per run).
  std::function<void()> loaded_event{};
  // The init scripts (the shipped ones when empty).
  std::string buyin_init{};
  std::string anchor_init{};
};

class Consoles : public QObject, public ConsoleActions {
  Q_OBJECT

 public:
  // host: the widget of window main whose top left is the page's, where the embedded view goes.
  Consoles(AppState& state, ConsoleProfile& profile, QWidget* host, ConsoleOptions options, QObject* parent = nullptr);
  // Closes every console view. Calls from other threads must be over (close_calls, then wait).
  ~Consoles() override;

  base::Error open_buyin() override;
  base::Error open_anchor() override;
  base::Error close_anchor() override;
  void embed_requested(double x, double y, double w, double h) override;
  base::Error buyin_embed(double x, double y, double w, double h) override;
  base::Error buyin_embed_hide() override;
  base::Error buyin_goto(const std::string& path) override;
  base::Error buyin_relogin() override;

  // The poller's read: evaluates script in the main world of the view with label when it exists
  // now (false when not); done gets the value as JSON text (json_text of core/qt_json.h: "null"
  // when the script gave none) later, on this thread, unless the view goes before its page has
  // answered.
  bool evaluate(std::string_view label, const std::string& script, std::function<void(std::string json)> done);

  // From now on calls from other threads answer an error at once, and those waiting stop.
  void close_calls();

  // The view with label; null when there is none.
  QWebEngineView* view(std::string_view label) const;

  // The embedded view's one-time reveal: the first call shows it (when the page wants it shown)
  // and sends "buyin-loaded"; later calls do nothing.
  void mark_buyin_loaded();

 private:
  base::Error on_gui(std::function<base::Error()> fn);
  base::Error open_window(std::string_view label);
  QWebEngineView* make_view(std::string_view label, QWidget* parent, const QUrl& url);
  QWebEngineView* make_window(std::string_view label, const QUrl& url);
  QWebEngineView* make_embedded(const QUrl& url, const QRect& geometry);
  void show_embedded_if_wanted();

  AppState& state_;
  ConsoleProfile& profile_;
  QPointer<QWidget> host_;
  ConsoleOptions opts_;
  QPointer<QWebEngineView> buyin_;
  QPointer<QWebEngineView> buyin_win_;
  QPointer<QWebEngineView> anchor_win_;
  bool embed_wanted_ = false;  // buyin_embed sets it, buyin_embed_hide takes it back
  std::optional<std::array<double, 4>> embed_asked_;  // the rectangle of the latest buyin_embed call

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  bool calls_closed_ = false;
};

}  // namespace quillon

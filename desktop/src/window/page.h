// The page of window main: it never leaves the app's own origin (web links open in the system
// browser, other navigations do nothing), writes its console to the log, grants the microphone
// to the app's own page only, and comes back once when its renderer process dies.
#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <functional>

namespace quillon {

class MainPage : public QWebEnginePage {
  Q_OBJECT

 public:
  // open_external opens an http(s) address in the system browser.
  MainPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> open_external, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  void on_render_process_terminated(RenderProcessTerminationStatus status, int exit_code);
  void on_permission(const QUrl& origin, Feature feature);

  std::function<void(const QUrl&)> open_external_;
  bool reloading_after_crash_ = false;
};

}  // namespace quillon

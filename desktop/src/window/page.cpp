/*
 * Decides what a page may do when the engine asks. Navigations and new windows are checked with
 * is_app_url and is_web, permission requests are answered at once, and console messages and
 * renderer ends go to the log. The constructor connects the signals, and the two overrides are
 * called by the engine. reloading_after_crash_ links two of these paths: the end of a renderer
 * sets it, a successful load clears it.
 */
#include "window/page.h"

#include <QWebEngineNewWindowRequest>

#include "core/log.h"
#include "window/scheme.h"

namespace quillon {

namespace {

bool is_web(const QUrl& url) { return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"); }

const char* status_text(QWebEnginePage::RenderProcessTerminationStatus s) {
  switch (s) {
    case QWebEnginePage::NormalTerminationStatus: return "ended";
    case QWebEnginePage::AbnormalTerminationStatus: return "ended abnormally";
    case QWebEnginePage::CrashedTerminationStatus: return "crashed";
    case QWebEnginePage::KilledTerminationStatus: return "was killed";
  }
  return "ended";
}

}  // namespace

MainPage::MainPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> open_external, QObject* parent)
    : QWebEnginePage(profile, parent), open_external_(std::move(open_external)) {
  connect(this, &QWebEnginePage::renderProcessTerminated, this, &MainPage::on_render_process_terminated);
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &MainPage::on_permission);
  connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    // A failed load leaves the flag set, so a renderer that dies again before a load has worked is
    // not reloaded a second time.
    if (ok) reloading_after_crash_ = false;
  });
  // A request for a new window opens nothing; a web address goes to the system browser.
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    if (is_web(request.requestedUrl()) && open_external_) open_external_(request.requestedUrl());
  });
}

bool MainPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  // Comes before the web check because a development address may be http(s) itself and would
  // otherwise go to the browser.
  if (is_app_url(url)) return true;
  // A web address in a subframe is refused without opening the browser.
  if (is_main_frame && is_web(url) && open_external_) open_external_(url);
  return false;
}

void MainPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                        const QString& source) {
  switch (level) {
    case InfoMessageLevel:
      logf("[page] {}", message.toStdString());
      break;
    case WarningMessageLevel:
      logf("[page] warning: {} ({}:{})", message.toStdString(), source.toStdString(), line);
      break;
    case ErrorMessageLevel:
      logf("[page] error: {} ({}:{})", message.toStdString(), source.toStdString(), line);
      break;
  }
}

void MainPage::on_render_process_terminated(RenderProcessTerminationStatus status, int exit_code) {
  if (reloading_after_crash_) {
    logf("[app] the page's renderer {} again (exit code {}) before the page came back; not reloading again",
         status_text(status), exit_code);
    return;
  }
  logf("[app] the page's renderer {} (exit code {}); reloading the page", status_text(status), exit_code);
  // Set before the reload starts, so that an end during that load already finds it.
  reloading_after_crash_ = true;
  triggerAction(Reload);
}

void MainPage::on_permission(const QUrl& origin, Feature feature) {
  const bool own = is_app_url(origin);
  // Both must hold: the app's own page asking for the camera is denied, and so is another origin
  // asking for the microphone.
  const bool granted = own && feature == MediaAudioCapture;
  setFeaturePermission(origin, feature, granted ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace quillon

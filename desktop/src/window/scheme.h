// The URL scheme that serves the embedded web UI: quillon://app/<path>. It is registered before
// the application object exists, as a secure, CORS-enabled scheme with a host, so the page is a
// secure context whose origin is quillon://app.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <optional>

namespace quillon {

inline constexpr const char* kAppScheme = "quillon";
inline constexpr const char* kAppHost = "app";
// Where the web UI's files are in the resource tree.
inline constexpr const char* kWebRoot = ":/web";

// Registers the scheme; call once, before the application object is made.
void register_app_scheme();

// The address of the page of window main: quillon://app/index.html (or the development address
// in a development build).
QUrl app_start_url();
// True for an address of the app's own page: the scheme quillon with the host app, or the
// development address's origin in a development build.
bool is_app_url(const QUrl& url);
// The origins whose pages get the bridge: the app's own, and the development address in a
// development build.
QStringList app_origins();

// The file a request for path is answered with: path, then path + ".html", then path +
// "/index.html", then "/index.html"; none when all four are missing.
std::optional<QString> resolve_asset(const QString& path, const std::function<bool(const QString&)>& exists);
// The content type of a served file, by its name and, for names that tell nothing, its bytes.
QByteArray content_type(const QString& path, const QByteArray& data);

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace quillon

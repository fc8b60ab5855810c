/*
 * Answers requests for the app's scheme from the resource tree and tells the app's addresses from
 * others. A request passes through requestStarted, which checks method, host and path, lets
 * resolve_asset pick a file, and replies with its bytes under the type from content_type. The
 * address helpers share the scheme and host constants and, in a development build, also take the
 * development address into account.
 */
#include "window/scheme.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "core/app_config.h"

namespace quillon {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  // Host syntax means an address with a host but no port or user name, so the origin is just
  // scheme and host.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl app_start_url() {
  if constexpr (config::kDevelopment) return QUrl(QString::fromUtf8(config::kDevUrl));
  return QUrl(QStringLiteral("%1://%2/index.html").arg(kAppScheme, kAppHost));
}

bool is_app_url(const QUrl& url) {
  if (url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost)) return true;
  if constexpr (config::kDevelopment) {
    const QUrl dev(QString::fromUtf8(config::kDevUrl));
    // port() is -1 when an address states none, so the port must be written, or left out, in both
    // alike.
    return url.scheme() == dev.scheme() && url.host() == dev.host() && url.port() == dev.port();
  }
  return false;
}

QStringList app_origins() {
  QStringList origins{QStringLiteral("%1://%2").arg(kAppScheme, kAppHost)};
  if constexpr (config::kDevelopment) {
    origins << QUrl(QString::fromUtf8(config::kDevUrl)).adjusted(QUrl::RemovePath).toString(QUrl::StripTrailingSlash);
  }
  return origins;
}

std::optional<QString> resolve_asset(const QString& path, const std::function<bool(const QString&)>& exists) {
  const QString base = path.startsWith('/') ? path : '/' + path;
  const QString dir = base.endsWith('/') ? base : base + '/';
  // For "docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  // exists must be true for files only, or a folder "/docs" would be chosen before its index.
  for (const QString& candidate : {base, base + ".html", dir + "index.html", QStringLiteral("/index.html")}) {
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

QByteArray content_type(const QString& path, const QByteArray& data) {
  static const QHash<QString, QByteArray> kByExtension = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"txt", "text/plain; charset=utf-8"},
  };
  // Only the part after the last dot counts, in lower case: "a.min.JS" is looked up as "js".
  const QString ext = QFileInfo(path).suffix().toLower();
  if (auto it = kByExtension.find(ext); it != kByExtension.end()) return *it;
  return QMimeDatabase().mimeTypeForFileNameAndData(path, data).name().toUtf8();
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  const QByteArray method = job->requestMethod();
  if (method != "GET" && method != "HEAD") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.host() != QLatin1String(kAppHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Decoded before the check below, so "%2e%2e" is seen as "..". Only whole segments count: a name
  // such as "a..b" passes.
  QString path = url.path(QUrl::FullyDecoded);
  // No way out of the web UI's folder.
  if (path.split('/').contains(QStringLiteral(".."))) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const auto file = resolve_asset(path, [](const QString& p) { return QFileInfo(QLatin1String(kWebRoot) + p).isFile(); });
  // Reached when even "/index.html" is missing, as when register_web_ui has not made the tree
  // available.
  if (!file) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QFile f(QLatin1String(kWebRoot) + *file);
  if (!f.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The engine reads the body after this method has returned, so the buffer lives on the heap and
  // goes with the job, its parent.
  auto* body = new QBuffer(job);
  body->setData(f.readAll());
  body->open(QIODevice::ReadOnly);
  job->reply(content_type(*file, body->data()), body);
}

}  // namespace quillon

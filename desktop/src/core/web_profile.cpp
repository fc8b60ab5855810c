/*
 * Puts the web engine's data on disk: web_profiles_dir makes the shared folder, and
 * make_web_profile gives each name two separate folders inside the one it is passed.
 */
#include "core/web_profile.h"

#include <QDir>
#include <QWebEngineProfile>

#include "core/language.h"

namespace quillon {

QString web_profiles_dir(const QString& data_dir) {
  const QString dir = data_dir + "/web";
  // mkpath makes missing parents too and succeeds on a folder already there.
  QDir().mkpath(dir);
  return dir;
}

QWebEngineProfile* make_web_profile(const QString& name, const QString& web_dir) {
  auto* p = new QWebEngineProfile(name);
  p->setPersistentStoragePath(web_dir + "/" + name);
  p->setCachePath(web_dir + "/" + name + "-cache");
  p->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  p->setHttpAcceptLanguage(QString::fromLatin1(kAcceptLanguage));
  return p;
}

}  // namespace quillon

/*
 * Builds the persistent web profiles: the app's own at construction, the consoles' on the first
 * call that needs it.
 */
#include "profiles.h"

#include <QWebEngineProfile>

#include "scheme.h"

namespace quillon {

namespace {

QWebEngineProfile* make_profile(const QString& name, const QString& dir) {
  auto* p = new QWebEngineProfile(name);
  // The name also picks the directories: "ui" gives web/ui and web/ui-cache.
  p->setPersistentStoragePath(dir + "/" + name);
  p->setCachePath(dir + "/" + name + "-cache");
  p->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  return p;
}

}  // namespace

Profiles::Profiles(const QString& data_dir) : dir_(data_dir + "/web") {
  ui_ = make_profile(QStringLiteral("ui"), dir_);
  // Parented to the profile, so the handler is deleted with it.
  ui_->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(ui_));
}

Profiles::~Profiles() {
  // Still null if consoles() was never called; deleting null does nothing.
  delete consoles_;
  delete ui_;
}

QWebEngineProfile* Profiles::consoles() {
  if (!consoles_) consoles_ = make_profile(QStringLiteral("consoles"), dir_);
  return consoles_;
}

}  // namespace quillon

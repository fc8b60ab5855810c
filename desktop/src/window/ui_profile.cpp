/*
 * Makes the app page's profile through make_web_profile and adds the scheme handler, which the
 * profile owns as its parent.
 */
#include "window/ui_profile.h"

#include <QWebEngineProfile>

#include "core/web_profile.h"
#include "window/scheme.h"

namespace quillon {

std::unique_ptr<QWebEngineProfile> make_ui_profile(const QString& web_dir) {
  std::unique_ptr<QWebEngineProfile> p(make_web_profile(QStringLiteral("ui"), web_dir));
  p->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(p.get()));
  return p;
}

}  // namespace quillon

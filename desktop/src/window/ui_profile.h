// The web profile of the app's own page: "ui", with the quillon scheme that serves the embedded
// web UI. The console views have a profile of their own (consoles/console_profile.h), so
// dropping the consoles' site data never touches the app's own storage.
#pragma once

#include <QString>
#include <memory>

class QWebEngineProfile;

namespace quillon {

// The profile, its data in <web_dir>/ui (web_dir: web_profiles_dir). Its pages must be gone
// before it.
std::unique_ptr<QWebEngineProfile> make_ui_profile(const QString& web_dir);

}  // namespace quillon

// The program's language: Chinese, whatever the environment's locale. Texts that come from below
// (Qt's dialogs and message boxes, the web engine's date fields and its requests' languages) are
// Chinese too, and file names always pass through as UTF-8.
#pragma once

#include <QString>
#include <string>

class QCoreApplication;

namespace quillon {

// The languages the web engine's requests name.
inline constexpr const char* kAcceptLanguage = "zh-CN,zh;q=0.9";

// Before the application object exists: when the environment names a locale the machine does
// not have, or one that is not UTF-8, a UTF-8 locale that exists takes its place (also for the
// programs this one starts), so that names of files outside ASCII are never lost on the way to
// the page. The line to log about it; empty when the environment's locale was used.
std::string ensure_utf8_locale();

// Once the application object exists, before the first web profile: Chinese (China) as the
// default locale, which the web engine takes as its own, and Qt's own Chinese texts. The line to
// log when Qt's translations cannot be found; empty otherwise.
std::string use_chinese(QCoreApplication& app);

}  // namespace quillon

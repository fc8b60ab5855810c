#include "core/language.h"

#include <langinfo.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <clocale>
#include <cstring>

#include "core/executable.h"

namespace quillon {

namespace {

bool utf8_codeset() {
  const char* set = ::nl_langinfo(CODESET);
  return set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
}

}  // namespace

std::string ensure_utf8_locale() {
  if (std::setlocale(LC_ALL, "") && utf8_codeset()) return "";
  const char* named = std::getenv("LC_ALL");
  if (!named || !*named) named = std::getenv("LC_CTYPE");
  if (!named || !*named) named = std::getenv("LANG");
  const std::string wanted = named && *named ? named : "C";
  for (const char* fallback : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
    if (std::setlocale(LC_ALL, fallback) && utf8_codeset()) {
      ::setenv("LC_ALL", fallback, 1);
      return "[app] the locale " + wanted + " cannot be used: " + fallback + " in its place";
    }
  }
  std::setlocale(LC_ALL, "C");
  return "[app] the locale " + wanted + " cannot be used, and no UTF-8 locale is installed";
}

std::string use_chinese(QCoreApplication& app) {
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  // Debian's Qt translations, or those shipped beside the program.
  QStringList dirs{QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
  if (auto dir = executable_dir()) dirs << QString::fromStdString(*dir) + "/translations";
  bool found = false;
  for (const char* catalog : {"qtbase", "qtwebengine"}) {
    auto* t = new QTranslator(&app);
    bool loaded = false;
    for (const QString& dir : dirs) {
      if ((loaded = t->load(QLocale(), QString::fromLatin1(catalog), QStringLiteral("_"), dir))) break;
    }
    if (loaded) {
      QCoreApplication::installTranslator(t);
      found = true;
    } else {
      delete t;
    }
  }
  return found ? "" : "[app] Qt's Chinese translations are missing: its own dialogs speak English";
}

}  // namespace quillon

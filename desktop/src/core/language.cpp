#include "core/language.h"

#include <langinfo.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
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

namespace {

// The names of files' kinds in Qt's file dialog ("Folder", "File", "Drive"…): Qt 6 asks for them
// under a name its Chinese catalogue lacks, and the catalogue has them under the file dialog's
// name, where Qt 5 asked. They are taken from there.
class FileKindNames : public QTranslator {
 public:
  FileKindNames(const QTranslator* qtbase, QObject* parent) : QTranslator(parent), qtbase_(qtbase) {}
  QString translate(const char* context, const char* source, const char* disambiguation, int n) const override {
    if (std::strcmp(context, "QAbstractFileIconProvider") != 0) return {};
    return qtbase_->translate("QFileDialog", source, disambiguation, n);
  }
  bool isEmpty() const override { return false; }

 private:
  const QTranslator* qtbase_;
};

}  // namespace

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
      // Searched after the catalogue itself, so a catalogue that has the kinds' names wins.
      if (std::strcmp(catalog, "qtbase") == 0) QCoreApplication::installTranslator(new FileKindNames(t, &app));
      QCoreApplication::installTranslator(t);
      found = true;
    } else {
      delete t;
    }
  }
  return found ? "" : "[app] Qt's Chinese translations are missing: its own dialogs speak English";
}

}  // namespace quillon

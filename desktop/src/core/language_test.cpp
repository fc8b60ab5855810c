#include <dirent.h>
#include <langinfo.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <clocale>
#include <cstring>
#include <cwchar>

#include "core/language.h"

using namespace quillon;

namespace {

// A locale this machine does not have: the one of the Chinese shop when it is not installed.
QString missing_locale() {
  const bool have = std::setlocale(LC_ALL, "zh_CN.UTF-8") != nullptr;
  std::setlocale(LC_ALL, "");
  return have ? QStringLiteral("xx_XX.UTF-8") : QStringLiteral("zh_CN.UTF-8");
}

// What the engine does with a file name's bytes: the C library's conversion under the current
// locale. Empty when the name does not convert.
std::wstring as_wide(const char* bytes) {
  const std::size_t n = std::mbstowcs(nullptr, bytes, 0);
  if (n == static_cast<std::size_t>(-1)) return {};
  std::wstring out(n, L'\0');
  std::mbstowcs(out.data(), bytes, n + 1);
  return out;
}

// The environment's locale variables, put back afterwards.
struct SavedLocale {
  QByteArray lang = qgetenv("LANG"), all = qgetenv("LC_ALL"), ctype = qgetenv("LC_CTYPE");
  bool had_lang = qEnvironmentVariableIsSet("LANG"), had_all = qEnvironmentVariableIsSet("LC_ALL"),
       had_ctype = qEnvironmentVariableIsSet("LC_CTYPE");
  ~SavedLocale() {
    auto put = [](const char* name, bool had, const QByteArray& v) {
      if (had) {
        qputenv(name, v);
      } else {
        qunsetenv(name);
      }
    };
    put("LANG", had_lang, lang);
    put("LC_ALL", had_all, all);
    put("LC_CTYPE", had_ctype, ctype);
    std::setlocale(LC_ALL, "");
  }
};

}  // namespace

class LanguageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Under a LANG the machine does not have (or one that is not UTF-8), a file with a Chinese
  // name still reaches the program whole.
  void file_names_pass_as_utf8_whatever_the_locale() {
    QTemporaryDir dir;
    const QString name = QStringLiteral("声音样本 01.wav");
    QFile f(dir.path() + "/" + name);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    const std::vector<std::pair<QString, bool>> langs{
        {missing_locale(), true}, {"C", true}, {"POSIX", true}, {"C.UTF-8", false}};
    for (const auto& [lang, replaced] : langs) {
      SavedLocale saved;
      qputenv("LANG", lang.toLatin1());
      qunsetenv("LC_ALL");
      qunsetenv("LC_CTYPE");
      std::setlocale(LC_ALL, "C");  // as every process starts
      const std::string note = ensure_utf8_locale();
      QCOMPARE(QString::fromLatin1(::nl_langinfo(CODESET)).remove('-').toLower(), QString("utf8"));
      // The programs it starts, and Qt's own set-up, see the same in the environment.
      QVERIFY(std::setlocale(LC_ALL, ""));
      QCOMPARE(QString::fromLatin1(::nl_langinfo(CODESET)).remove('-').toLower(), QString("utf8"));
      DIR* d = ::opendir(dir.path().toUtf8().constData());
      QVERIFY(d);
      std::wstring seen;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') seen = as_wide(e->d_name);
      }
      ::closedir(d);
      QCOMPARE(QString::fromStdWString(seen), name);
      QVERIFY2(note.empty() != replaced, qPrintable(lang + ": " + QString::fromStdString(note)));
    }
  }

  void the_program_speaks_chinese_from_below() {
    QCOMPARE(QString::fromStdString(use_chinese(*QCoreApplication::instance())), QString());
    QCOMPARE(QLocale().name(), QString("zh_CN"));
    // Qt's standard buttons and its file dialog.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "OK"), QString("确定"));
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("取消"));
    // The kinds of its files.
    QCOMPARE(QCoreApplication::translate("QAbstractFileIconProvider", "Folder", "All other platforms"), QString("文件夹"));
    QCOMPARE(QCoreApplication::translate("QAbstractFileIconProvider", "File"), QString("文件"));
    QCOMPARE(QCoreApplication::translate("QAbstractFileIconProvider", "Drive"), QString("驱动器"));
  }
};

QTEST_GUILESS_MAIN(LanguageTest)
#include "language_test.moc"

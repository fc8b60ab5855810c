/*
 * Creates, hands out and replaces the two disk-backed profiles under one web folder. The
 * constructor settles the console storage name, clears the folders of earlier names and makes the
 * app's profile; the console profile waits for the first call of consoles(). A reset deletes that
 * profile, moves to the next name, notes it on disk and removes the old folders. consoles_name_
 * ties these steps together: it names the folders in use and marks the others as stale.
 */
#include "window/profiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QWebEngineProfile>

#include "app/language.h"
#include "app/log.h"
#include "consoles/console_logic.h"
#include "window/scheme.h"

namespace quillon {

namespace {

// The storage name of the console profile in use is kept in this file of the web folder; the
// first one is "consoles", each reset takes the next "consoles-<n>".
constexpr const char* kConsolesNameFile = "consoles.name";
const QString kConsolesBase = QStringLiteral("consoles");

QWebEngineProfile* make_profile(const QString& name, const QString& dir) {
  auto* p = new QWebEngineProfile(name);
  p->setPersistentStoragePath(dir + "/" + name);
  p->setCachePath(dir + "/" + name + "-cache");
  p->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  p->setHttpAcceptLanguage(QString::fromLatin1(kAcceptLanguage));
  return p;
}

// Matches "consoles" and "consoles-12", but not "consoles-cache" or "ui". As the name becomes part
// of a folder path, any other content of the name file falls back to the base name.
bool is_consoles_name(const QString& name) {
  static const QRegularExpression re(QStringLiteral("^consoles(-[0-9]+)?$"));
  return re.match(name).hasMatch();
}

QString read_consoles_name(const QString& dir) {
  QFile f(dir + "/" + kConsolesNameFile);
  if (!f.open(QIODevice::ReadOnly)) return kConsolesBase;
  const QString name = QString::fromUtf8(f.readAll()).trimmed();
  return is_consoles_name(name) ? name : kConsolesBase;
}

// "consoles" has no dash, so n is 0 and the result is "consoles-1"; "consoles-7" gives
// "consoles-8".
QString next_consoles_name(const QString& name) {
  const qsizetype dash = name.lastIndexOf('-');
  const int n = dash < 0 ? 0 : name.mid(dash + 1).toInt();
  return kConsolesBase + "-" + QString::number(n + 1);
}

}  // namespace

Profiles::Profiles(const QString& data_dir) : dir_(data_dir + "/web") {
  QDir().mkpath(dir_);
  // Must be read before the stale folders are removed, since the removal spares only the folders
  // of this name.
  consoles_name_ = read_consoles_name(dir_);
  remove_stale_consoles();
  ui_ = make_profile(QStringLiteral("ui"), dir_);
  ui_->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(ui_));
}

Profiles::~Profiles() {
  delete consoles_;
  delete ui_;
}

QWebEngineProfile* Profiles::make_consoles() {
  QWebEngineProfile* p = make_profile(consoles_name_, dir_);
  p->setHttpUserAgent(QString::fromLatin1(kConsoleUserAgent));
  return p;
}

QWebEngineProfile* Profiles::consoles() {
  if (!consoles_) consoles_ = make_consoles();
  return consoles_;
}

QWebEngineProfile* Profiles::reset_consoles() {
  const QString old = consoles_name_;
  // Pointers from earlier calls of consoles() dangle from here on; callers go on with the one
  // returned below.
  delete consoles_;
  consoles_ = nullptr;
  consoles_name_ = next_consoles_name(old);
  QSaveFile f(dir_ + "/" + kConsolesNameFile);
  if (!f.open(QIODevice::WriteOnly) || f.write(consoles_name_.toUtf8()) < 0 || !f.commit()) {
    logf("[consoles] cannot note the new console profile {}: {}", consoles_name_.toStdString(),
         f.errorString().toStdString());
  }
  // The engine may still be closing the old profile's files: removed now, again a little later,
  // and what is left then goes at the next start.
  const QStringList gone{dir_ + "/" + old, dir_ + "/" + old + "-cache"};
  auto remove = [gone] {
    for (const QString& d : gone) QDir(d).removeRecursively();
  };
  remove();
  QTimer::singleShot(3000, QCoreApplication::instance(), remove);
  return consoles();
}

void Profiles::remove_stale_consoles() const {
  for (const QString& entry : QDir(dir_).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QString name = entry;
    // Cuts the six characters of "-cache", so "consoles-2-cache" is judged as "consoles-2" and a
    // cache folder stays or goes with its profile.
    if (name.endsWith(QLatin1String("-cache"))) name.chop(6);
    if (is_consoles_name(name) && name != consoles_name_) QDir(dir_ + "/" + entry).removeRecursively();
  }
}

}  // namespace quillon

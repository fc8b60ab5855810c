#include "consoles/console_profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QTimer>
#include <QWebEngineProfile>

#include "consoles/console_logic.h"
#include "core/log.h"
#include "core/web_profile.h"

namespace quillon {

namespace {

// The storage name of the console profile in use is kept in this file of the web folder; the
// first one is "consoles", each reset takes the next "consoles-<n>".
constexpr const char* kConsolesNameFile = "consoles.name";
const QString kConsolesBase = QStringLiteral("consoles");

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

QString next_consoles_name(const QString& name) {
  const qsizetype dash = name.lastIndexOf('-');
  const int n = dash < 0 ? 0 : name.mid(dash + 1).toInt();
  return kConsolesBase + "-" + QString::number(n + 1);
}

}  // namespace

ConsoleProfile::ConsoleProfile(const QString& web_dir) : dir_(web_dir) {
  QDir().mkpath(dir_);
  name_ = read_consoles_name(dir_);
  remove_stale();
}

ConsoleProfile::~ConsoleProfile() { delete profile_; }

QWebEngineProfile* ConsoleProfile::profile() {
  if (!profile_) {
    profile_ = make_web_profile(name_, dir_);
    profile_->setHttpUserAgent(QString::fromLatin1(kConsoleUserAgent));
  }
  return profile_;
}

QWebEngineProfile* ConsoleProfile::reset() {
  const QString old = name_;
  delete profile_;
  profile_ = nullptr;
  name_ = next_consoles_name(old);
  QSaveFile f(dir_ + "/" + kConsolesNameFile);
  if (!f.open(QIODevice::WriteOnly) || f.write(name_.toUtf8()) < 0 || !f.commit()) {
    logf("[consoles] cannot note the new console profile {}: {}", name_.toStdString(), f.errorString().toStdString());
  }
  // The engine may still be closing the old profile's files: removed now, again a little later,
  // and what is left then goes at the next start.
  const QStringList gone{dir_ + "/" + old, dir_ + "/" + old + "-cache"};
  auto remove = [gone] {
    for (const QString& d : gone) QDir(d).removeRecursively();
  };
  remove();
  QTimer::singleShot(3000, QCoreApplication::instance(), remove);
  return profile();
}

void ConsoleProfile::remove_stale() const {
  for (const QString& entry : QDir(dir_).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QString name = entry;
    if (name.endsWith(QLatin1String("-cache"))) name.chop(6);
    if (is_consoles_name(name) && name != name_) QDir(dir_ + "/" + entry).removeRecursively();
  }
}

}  // namespace quillon

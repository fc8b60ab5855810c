// Helpers the desktop tests share: other programs run to their end, the process tree under
// /proc, pixels of screenshots, and waiting while the event loop runs.
#pragma once

#include <unistd.h>

#include <cstdlib>

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

namespace quillon::qt_testing {

// Runs program to its end (at most timeout_ms) and gives its standard output, with its standard
// error after it when with_errors; empty when it did not end in time.
inline QString run(const QString& program, const QStringList& args, int timeout_ms = 20000,
                   bool with_errors = false) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(timeout_ms)) return {};
  QString out = QString::fromUtf8(p.readAllStandardOutput());
  if (with_errors) out += QString::fromUtf8(p.readAllStandardError());
  return out;
}

// The process ids of the children of pid.
inline QList<qint64> children_of(qint64 pid) {
  QList<qint64> out;
  for (const QString& task : QDir(QString("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(QString("/proc/%1/task/%2/children").arg(pid).arg(task));
    if (!f.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& c : f.readAll().split(' ')) {
      if (!c.trimmed().isEmpty()) out << c.trimmed().toLongLong();
    }
  }
  return out;
}

// The command name of pid; empty once it is gone.
inline QString comm(qint64 pid) {
  QFile f(QString("/proc/%1/comm").arg(pid));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// The quillon-server child of pid, or 0.
inline qint64 server_of(qint64 pid) {
  for (qint64 c : children_of(pid)) {
    if (comm(c) == "quillon-server") return c;
  }
  return 0;
}

// Whether pid runs (a zombie does not).
inline bool alive(qint64 pid) {
  QFile f(QString("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray stat = f.readAll();
  const int close = stat.lastIndexOf(')');
  return close > 0 && stat.mid(close + 2, 1) != "Z";
}

// Pixels of img inside rect whose colour passes test.
template <class Test>
int count_pixels(const QImage& img, const QRect& rect, Test test) {
  int n = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      if (test(img.pixelColor(x, y))) ++n;
    }
  }
  return n;
}

inline bool near(const QColor& c, const QColor& want, int tolerance) {
  return std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance &&
         std::abs(c.blue() - want.blue()) <= tolerance;
}

// The environment of the real program under test: its whole home in home, shown on the
// test's X server, its server watching its parent, speech to no device, the maker's cloud at
// cloud_url.
inline QProcessEnvironment program_environment(const QString& home, const QString& cloud_url) {
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) e.insert(v, home);
  e.remove("QT_QPA_PLATFORM");
  e.remove("QUILLON_NO_PARENT_WATCH");
  e.insert("SDL_AUDIODRIVER", "dummy");
  e.insert("HOME_BASE_URL", cloud_url);
  if (::geteuid() == 0) e.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");  // Chromium's sandbox cannot run as root
  return e;
}

}  // namespace quillon::qt_testing

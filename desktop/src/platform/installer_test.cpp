// The virtual audio device's installer with a stand-in opener (it logs its arguments, exits with
// the status a test sets and, when told, makes the driver's folder as an installer would) and a
// driver path in a temporary folder.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/app_config.h"
#include "core/executable.h"
#include "platform/installer.h"

using namespace quillon;

namespace {

struct Rig {
  QTemporaryDir dir;
  InstallerOptions opts;
  QString log = dir.path() + "/opener.log";

  Rig() {
    QDir(dir.path()).mkpath("app/resources");
    QDir(dir.path()).mkpath("dev/resources");
    opts = InstallerOptions{
        .resource_dir = (dir.path() + "/app").toStdString(),
        .dev_dir = (dir.path() + "/dev").toStdString(),
        .package = "resources/BlackHole2ch-0.7.1.pkg",
        .opener = QUILLON_STANDIN,
        .driver = (dir.path() + "/HAL/BlackHole2ch.driver").toStdString(),
    };
    QDir(dir.path()).mkpath("HAL");
    ::setenv("QUILLON_STANDIN_LOG", log.toLocal8Bit().constData(), 1);
    ::unsetenv("QUILLON_STANDIN_EXIT");
    ::unsetenv("QUILLON_STANDIN_MAKE_DIR");
  }
  ~Rig() {
    for (const char* v : {"QUILLON_STANDIN_LOG", "QUILLON_STANDIN_EXIT", "QUILLON_STANDIN_MAKE_DIR"}) ::unsetenv(v);
  }
  std::string put(const QString& where) {
    const QString path = dir.path() + "/" + where + "/resources/BlackHole2ch-0.7.1.pkg";
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write("xar!");
    return path.toStdString();
  }
  // The opener's arguments, one start a line.
  QStringList opened() {
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList out;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)) {
      out << line.section(' ', 1);  // without the opener's pid
    }
    return out;
  }
};

QString text_of(const base::Result<bool>& r) {
  if (!r) return QString::fromStdString(r.error().text());
  return *r ? "true" : "false";
}

}  // namespace

class InstallerTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void the_package_is_found_in_the_resources_first() {
    Rig rig;
    const std::string dev = rig.put("dev");
    QCOMPARE(*locate_resource(rig.opts, rig.opts.package), dev);  // a development run
    const std::string app = rig.put("app");
    QCOMPARE(*locate_resource(rig.opts, rig.opts.package), app);  // the packaged program
    rig.opts.dev_dir = "/nonexistent";
    QCOMPARE(*locate_resource(rig.opts, rig.opts.package), app);
    rig.opts.resource_dir.clear();
    auto missing = locate_resource(rig.opts, rig.opts.package);
    QVERIFY(!missing);
    QCOMPARE(QString::fromStdString(missing.error().text()), QString("安装包缺失: resources/BlackHole2ch-0.7.1.pkg"));
  }

  void install_answers_data() {
    QTest::addColumn<QString>("exit");      // the opener's exit status; empty: 0
    QTest::addColumn<bool>("installs");     // the opener makes the driver
    QTest::addColumn<QString>("answer");
    QTest::newRow("installed") << "" << true << "true";
    QTest::newRow("the user cancelled") << "" << false << "false";
    QTest::newRow("the package cannot be opened") << "1" << false << "无法打开安装程序";
    QTest::newRow("a failure status, even with the driver there") << "3" << true << "无法打开安装程序";
  }
  void install_answers() {
    QFETCH(QString, exit);
    QFETCH(bool, installs);
    QFETCH(QString, answer);
    Rig rig;
    const std::string pkg = rig.put("app");
    if (!exit.isEmpty()) ::setenv("QUILLON_STANDIN_EXIT", exit.toLatin1().constData(), 1);
    if (installs) ::setenv("QUILLON_STANDIN_MAKE_DIR", rig.opts.driver.c_str(), 1);
    QCOMPARE(text_of(install_virtual_cable(rig.opts)), answer);
    QCOMPARE(rig.opened(), QStringList{QString::fromStdString("-W " + pkg)});
  }

  void the_driver_was_there_before() {
    Rig rig;
    rig.put("dev");
    QVERIFY(QDir().mkpath(QString::fromStdString(rig.opts.driver)));
    QCOMPARE(text_of(install_virtual_cable(rig.opts)), QString("true"));
    QCOMPARE(rig.opened().size(), 1);
  }

  void an_opener_that_cannot_start() {
    Rig rig;
    rig.put("app");
    rig.opts.opener = "/nonexistent/open";
    QCOMPARE(text_of(install_virtual_cable(rig.opts)), QString("无法打开安装程序: /nonexistent/open: No such file or directory"));
  }

  void a_missing_package_opens_nothing() {
    Rig rig;
    QCOMPARE(text_of(install_virtual_cable(rig.opts)), QString("安装包缺失: resources/BlackHole2ch-0.7.1.pkg"));
    QVERIFY(rig.opened().isEmpty());
  }

  void installed_is_one_look_at_the_driver() {
    Rig rig;
    QCOMPARE(virtual_cable_installed(rig.opts), false);
    QVERIFY(QDir().mkpath(QString::fromStdString(rig.opts.driver)));  // a bundle is a folder
    QCOMPARE(virtual_cable_installed(rig.opts), true);
  }

  void the_built_in_places() {
    const InstallerOptions o = InstallerOptions::built_in();
    QCOMPARE(o.package, std::string("resources/BlackHole2ch-0.7.1.pkg"));
    QVERIFY(o.opener.starts_with("/"));  // by its absolute path, never through the search path
#ifndef __APPLE__
    // The stand-ins are found beside the running program, wherever it was installed or updated to,
    // never in the folder it was built in.
    for (const char* configured : {config::kPackageOpener, config::kKeepAwakeProgram}) {
      QCOMPARE(std::string(configured), std::string("quillon-standin"));
    }
    QCOMPARE(o.opener, executable_dir().value() + "/quillon-standin");
    QCOMPARE(resolve_beside_executable("/usr/bin/open"), std::string("/usr/bin/open"));
#endif
    QVERIFY(QFileInfo(QString::fromStdString(o.dev_dir) + "/app-config.cmake").isFile());
    // The real package comes with packaging; the repository holds only a placeholder beside it.
    auto found = locate_resource(o, o.package);
    QVERIFY(!found);
    QCOMPARE(QString::fromStdString(found.error().text()), QString("安装包缺失: resources/BlackHole2ch-0.7.1.pkg"));
  }
};

QTEST_GUILESS_MAIN(InstallerTest)
#include "installer_test.moc"

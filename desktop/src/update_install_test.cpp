// Installing a package into temporary folders laid out as an installed program: the switch of
// "current", the old folder kept until pruned, and failures that leave the folder as it was.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "child_process.h"
#include "update_install.h"

using namespace quillon;

namespace {

void write(const QString& path, const QByteArray& text, bool exec = false) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(text);
  f.close();
  // unpack_package insists on an executable program, and tar carries this mode into the package.
  if (exec) ::chmod(path.toLocal8Bit().constData(), 0755);
}

// <root>/quillon-1.0.24/quillon and <root>/current -> quillon-1.0.24.
struct Installed {
  QTemporaryDir tmp;
  // Initialised from tmp, which therefore has to be declared before it. Being a subfolder, it
  // keeps the package files, built directly under tmp, out of entries().
  QString root = tmp.path() + "/app";
  Installed() {
    QDir().mkpath(root + "/quillon-1.0.24");
    write(root + "/quillon-1.0.24/quillon", "old", true);
    ::symlink("quillon-1.0.24", (root + "/current").toLocal8Bit().constData());
  }
  QStringList entries() const {
    // Hidden makes a forgotten staging folder, whose name starts with a dot, show up in the
    // comparisons.
    return QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  }
  QString link() const { return QFile::symLinkTarget(root + "/current"); }
};

// A package made with tar: manifest (as given) and a program.
QString package(const QTemporaryDir& tmp, const QByteArray& manifest, bool with_program = true) {
  const QString dir = tmp.path() + "/pkg";
  // Starts from nothing, so with_program = false cannot pick up a program from an earlier call
  // with the same tmp.
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  write(dir + "/manifest.json", manifest);
  if (with_program) write(dir + "/quillon", "new", true);
  write(dir + "/quillon-server", "server", true);
  const QString out = tmp.path() + "/pkg.tar.gz";
  QFile::remove(out);
  // posix_spawn rather than QProcess: the thread sanitizer's runtime does not survive Qt's fork.
  auto tar = spawn_program("/usr/bin/tar", {"-czf", out.toStdString(), "-C", dir.toStdString(), "."}, Streams::Null);
  if (tar.ok()) {
    int status = 0;
    // A signal can interrupt the wait; it is repeated until tar has ended, because the archive is
    // complete only then.
    while (::waitpid(tar.value(), &status, 0) < 0 && errno == EINTR) {
    }
  }
  return out;
}

const QByteArray kManifest = R"({"name":"quillon","version":"1.0.25","program":"quillon"})";

}  // namespace

// Each test builds its own Installed, so none depends on what another left on disk. Slots ending
// in _data supply the rows for the slot of the same name.
class UpdateInstallTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void install_switches_current_and_keeps_the_old_folder_until_pruned() {
    Installed app;
    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY2(layout.ok(), layout.ok() ? "" : layout.error().text().c_str());
    // The package holds 1.0.25 and is unpacked beside the installed 1.0.24; switch_to then renames
    // the staging folder, so the entries below do not show it.
    auto staging = unpack_package(*layout, package(app.tmp, kManifest).toStdString(), "1.0.25");
    QVERIFY2(staging.ok(), staging.ok() ? "" : staging.error().text().c_str());
    auto program = switch_to(*layout, *staging, "1.0.25");
    QVERIFY(program.ok());
    QCOMPARE(QString::fromStdString(*program), app.root + "/current/quillon");
    QCOMPARE(app.link(), app.root + "/quillon-1.0.25");
    QCOMPARE(app.entries(), QStringList({"current", "quillon-1.0.24", "quillon-1.0.25"}));
    QFile f(QString::fromStdString(*program));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Read through the link: "old" here would mean that current still leads to 1.0.24.
    QCOMPARE(f.readAll(), QByteArray("new"));

    // The new version has started: the old one (and any leftover) goes.
    QDir().mkpath(app.root + "/.quillon-staging-1.0.26-abc123");
    // Matches none of the three name patterns prune_versions deletes, so it has to survive.
    QDir().mkpath(app.root + "/other-things");
    auto now = find_layout((app.root + "/quillon-1.0.25").toStdString());
    QVERIFY(now.ok());
    QVERIFY(!find_layout((app.root + "/quillon-1.0.24").toStdString()).ok());  // no longer current
    prune_versions(*now);
    QCOMPARE(app.entries(), QStringList({"current", "other-things", "quillon-1.0.25"}));
  }

  // The rows break one thing apiece and so stop unpack_package at different checks: the manifest's
  // version, name and program, the file itself, and the JSON parse.
  void refused_packages_leave_the_folder_as_it_was_data() {
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("with_program");
    QTest::newRow("another version") << QByteArray(R"({"name":"quillon","version":"1.0.26","program":"quillon"})") << true;
    QTest::newRow("another program") << QByteArray(R"({"name":"other","version":"1.0.25","program":"quillon"})") << true;
    // Refused for the slash in the name, before a file is looked up.
    QTest::newRow("program outside") << QByteArray(R"({"name":"quillon","version":"1.0.25","program":"../x"})") << true;
    QTest::newRow("no program file") << kManifest << false;
    QTest::newRow("manifest not JSON") << QByteArray("{") << true;
  }
  void refused_packages_leave_the_folder_as_it_was() {
    QFETCH(QByteArray, manifest);
    QFETCH(bool, with_program);
    Installed app;
    const QStringList before = app.entries();
    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY(layout.ok());
    QVERIFY(!unpack_package(*layout, package(app.tmp, manifest, with_program).toStdString(), "1.0.25").ok());
    // The staging folder was made before the checks failed, so equal entries prove that it was
    // removed again.
    QCOMPARE(app.entries(), before);
    QCOMPARE(app.link(), app.root + "/quillon-1.0.24");
  }

  void not_a_package_and_no_layout() {
    Installed app;
    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY(layout.ok());
    write(app.tmp.path() + "/junk.tar.gz", "not a tar");
    QVERIFY(!unpack_package(*layout, (app.tmp.path() + "/junk.tar.gz").toStdString(), "1.0.25").ok());
    QCOMPARE(app.entries(), QStringList({"current", "quillon-1.0.24"}));
    // A program run from a folder without the link (a build folder, say) cannot update itself.
    QDir().mkpath(app.tmp.path() + "/build");
    // The folder exists and resolves, so the refusal comes from the link test: its root is tmp,
    // which has no current.
    auto none = find_layout((app.tmp.path() + "/build").toStdString());
    QVERIFY(!none.ok());
    QVERIFY(QString::fromStdString(none.error().text()).contains("not installed for updates"));
  }

  void a_folder_that_cannot_be_written() {
    // Root ignores permissions; /proc refuses new folders to everyone.
    InstallLayout proc{.root = "/proc", .link = "/proc/current", .current = "/proc/self"};
    // The layout is built by hand, past find_layout. mkdtemp fails before the package is opened,
    // so its missing file plays no part.
    auto r = unpack_package(proc, "/nonexistent.tar.gz", "1.0.25");
    QVERIFY(!r.ok());
    QVERIFY2(QString::fromStdString(r.error().text()).contains("the folder /proc cannot be written"), r.error().text().c_str());
    if (::geteuid() == 0) return;
    Installed app;
    const QString pkg = package(app.tmp, kManifest);
    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY(layout.ok());
    ::chmod(app.root.toLocal8Bit().constData(), 0555);
    // Only stored here and checked after the mode is back: a failing QVERIFY returns at once, and
    // QTemporaryDir cannot empty a folder that is still read-only.
    auto refused = unpack_package(*layout, pkg.toStdString(), "1.0.25");
    ::chmod(app.root.toLocal8Bit().constData(), 0755);
    QVERIFY(!refused.ok());
    QCOMPARE(app.entries(), QStringList({"current", "quillon-1.0.24"}));
  }
};

QTEST_GUILESS_MAIN(UpdateInstallTest)
#include "update_install_test.moc"

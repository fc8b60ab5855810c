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

#include "core/child_process.h"
#include "update/update_install.h"

using namespace quillon;

namespace {

void write(const QString& path, const QByteArray& text, bool exec = false) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(text);
  f.close();
  if (exec) ::chmod(path.toLocal8Bit().constData(), 0755);
}

// <root>/quillon-1.0.24/quillon and <root>/current -> quillon-1.0.24.
struct Installed {
  QTemporaryDir tmp;
  QString root = tmp.path() + "/app";
  Installed() {
    QDir().mkpath(root + "/quillon-1.0.24");
    write(root + "/quillon-1.0.24/quillon", "old", true);
    ::symlink("quillon-1.0.24", (root + "/current").toLocal8Bit().constData());
  }
  QStringList entries() const {
    return QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  }
  QString link() const { return QFile::symLinkTarget(root + "/current"); }
};

// A package made with tar: manifest (as given) and a program.
QString package(const QTemporaryDir& tmp, const QByteArray& manifest, bool with_program = true) {
  const QString dir = tmp.path() + "/pkg";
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
    while (::waitpid(tar.value(), &status, 0) < 0 && errno == EINTR) {
    }
  }
  return out;
}

const QByteArray kManifest = R"({"name":"quillon","version":"1.0.25","program":"quillon"})";

// A package made member by member with Python's tarfile, as a hostile maker could make it. Each
// member: "file|name|text", "dir|name|", "sym|name|target" or "hard|name|target".
QString crafted(const QTemporaryDir& tmp, const QStringList& members) {
  const QString out = tmp.path() + "/crafted.tar.gz";
  QFile::remove(out);
  static const char* script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
      "    for spec in sys.argv[2:]:\n"
      "        kind, name, data = spec.split('|', 2)\n"
      "        i = tarfile.TarInfo(name)\n"
      "        i.mode = 0o755\n"
      "        if kind == 'file':\n"
      "            b = data.encode()\n"
      "            i.size = len(b)\n"
      "            t.addfile(i, io.BytesIO(b))\n"
      "            continue\n"
      "        i.type = {'dir': tarfile.DIRTYPE, 'sym': tarfile.SYMTYPE, 'hard': tarfile.LNKTYPE}[kind]\n"
      "        i.linkname = data\n"
      "        t.addfile(i)\n";
  std::vector<std::string> args{"-c", script, out.toStdString()};
  for (const QString& m : members) args.push_back(m.toStdString());
  auto py = spawn_program("/usr/bin/python3", args, Streams::Null);
  if (py.ok()) {
    int status = 0;
    while (::waitpid(py.value(), &status, 0) < 0 && errno == EINTR) {
    }
  }
  return out;
}

}  // namespace

class UpdateInstallTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void install_switches_current_and_keeps_the_old_folder_until_pruned() {
    Installed app;
    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY2(layout.ok(), layout.ok() ? "" : layout.error().text().c_str());
    auto staging = unpack_package(*layout, package(app.tmp, kManifest).toStdString(), "1.0.25");
    QVERIFY2(staging.ok(), staging.ok() ? "" : staging.error().text().c_str());
    auto program = switch_to(*layout, *staging, "1.0.25");
    QVERIFY(program.ok());
    QCOMPARE(QString::fromStdString(*program), app.root + "/current/quillon");
    QCOMPARE(app.link(), app.root + "/quillon-1.0.25");
    QCOMPARE(app.entries(), QStringList({"current", "quillon-1.0.24", "quillon-1.0.25"}));
    QFile f(QString::fromStdString(*program));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("new"));

    // The new version has started: the old one (and any leftover) goes.
    QDir().mkpath(app.root + "/.quillon-staging-1.0.26-abc123");
    QDir().mkpath(app.root + "/other-things");
    auto now = find_layout((app.root + "/quillon-1.0.25").toStdString());
    QVERIFY(now.ok());
    QVERIFY(!find_layout((app.root + "/quillon-1.0.24").toStdString()).ok());  // no longer current
    prune_versions(*now);
    QCOMPARE(app.entries(), QStringList({"current", "other-things", "quillon-1.0.25"}));
  }

  void refused_packages_leave_the_folder_as_it_was_data() {
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("with_program");
    QTest::newRow("another version") << QByteArray(R"({"name":"quillon","version":"1.0.26","program":"quillon"})") << true;
    QTest::newRow("another program") << QByteArray(R"({"name":"other","version":"1.0.25","program":"quillon"})") << true;
    QTest::newRow("program outside") << QByteArray(R"({"name":"quillon","version":"1.0.25","program":"../x"})") << true;
    // The new copy is started as current/quillon: a manifest naming another program is refused.
    QTest::newRow("program of another name")
        << QByteArray(R"({"name":"quillon","version":"1.0.25","program":"quillon-server"})") << true;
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
    QCOMPARE(app.entries(), before);
    QCOMPARE(app.link(), app.root + "/quillon-1.0.24");
  }

  // Only regular files and folders with relative names inside the package are unpacked; the
  // manifest is read only as a regular file. A refused package leaves nothing, in the root or
  // outside it.
  void packages_with_links_or_names_outside_are_refused_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("a link out of the package") << "link out";
    QTest::newRow("an absolute name") << "absolute";
    QTest::newRow("a name with ..") << "dot-dot";
    QTest::newRow("the manifest as a link") << "manifest link";
    QTest::newRow("a hard link") << "hard link";
  }
  void packages_with_links_or_names_outside_are_refused() {
    QFETCH(QString, kind);
    Installed app;
    const QString outside = app.tmp.path() + "/outside";
    QVERIFY(QDir().mkpath(outside));
    write(outside + "/manifest.json", kManifest);
    const QString manifest = "file|manifest.json|" + QString::fromUtf8(kManifest);
    const QString program = "file|quillon|new";
    QStringList members{manifest, program};
    if (kind == "link out") members << "sym|lib|" + outside;
    if (kind == "absolute") members << "file|" + outside + "/planted|x";
    if (kind == "dot-dot") members << "file|../planted|x";
    if (kind == "manifest link") members = QStringList{"sym|manifest.json|" + outside + "/manifest.json", program};
    if (kind == "hard link") members << "hard|quillon-server|quillon";
    const QString pkg = crafted(app.tmp, members);
    QVERIFY(QFileInfo(pkg).size() > 0);
    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY(layout.ok());
    auto r = unpack_package(*layout, pkg.toStdString(), "1.0.25");
    QVERIFY2(!r.ok(), "the package was accepted");
    QVERIFY2(QString::fromStdString(r.error().text()).startsWith("the package is refused: "), r.error().text().c_str());
    QCOMPARE(app.entries(), QStringList({"current", "quillon-1.0.24"}));
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"manifest.json"}));
    QVERIFY(!QFileInfo::exists(app.tmp.path() + "/planted"));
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
    auto none = find_layout((app.tmp.path() + "/build").toStdString());
    QVERIFY(!none.ok());
    QVERIFY(QString::fromStdString(none.error().text()).contains("not installed for updates"));
  }

  void a_folder_that_cannot_be_written() {
    // Root ignores permissions; /proc refuses new folders to everyone.
    InstallLayout proc{.root = "/proc", .link = "/proc/current", .current = "/proc/self"};
    auto r = unpack_package(proc, "/nonexistent.tar.gz", "1.0.25");
    QVERIFY(!r.ok());
    QVERIFY2(QString::fromStdString(r.error().text()).contains("the folder /proc cannot be written"), r.error().text().c_str());
    if (::geteuid() == 0) return;
    Installed app;
    const QString pkg = package(app.tmp, kManifest);
    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY(layout.ok());
    ::chmod(app.root.toLocal8Bit().constData(), 0555);
    auto refused = unpack_package(*layout, pkg.toStdString(), "1.0.25");
    ::chmod(app.root.toLocal8Bit().constData(), 0755);
    QVERIFY(!refused.ok());
    QCOMPARE(app.entries(), QStringList({"current", "quillon-1.0.24"}));
  }
};

QTEST_GUILESS_MAIN(UpdateInstallTest)
#include "update_install_test.moc"

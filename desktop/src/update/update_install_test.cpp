// Installing a package into temporary folders laid out as an installed program: the switch of
// "current", the old folder kept until pruned, and failures that leave the folder as it was.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "base/json.h"
#include "core/child_process.h"
#include "core/language.h"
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

// Runs program with args and waits for it; its exit status, -1 when it could not start. posix_spawn
// rather than QProcess: the thread sanitizer's runtime does not survive Qt's fork.
int run(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn_program(program, args, Streams::Null);
  if (!pid.ok()) return -1;
  int status = 0;
  while (::waitpid(pid.value(), &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
  run("/usr/bin/tar", {"-czf", out.toStdString(), "-C", dir.toStdString(), "."});
  return out;
}

const QByteArray kManifest = R"({"name":"quillon","version":"1.0.25","program":"quillon"})";

// A package made member by member with Python's tarfile, as a hostile maker could make it. Each
// member: "file|name|text", "dir|name|", "sym|name|target", "hard|name|target", "fifo|name|" or
// "chr|name|" (a character device). mode: tarfile's ("w:gz", "w" for no compression), or "gzip
// twice".
QString crafted(const QTemporaryDir& tmp, const QStringList& members, const QString& mode = "w:gz") {
  const QString out = tmp.path() + "/crafted.tar.gz";
  QFile::remove(out);
  static const char* script =
      "import gzip, io, json, sys, tarfile\n"
      "out, mode, specs = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])\n"
      "buf = io.BytesIO()\n"
      "with tarfile.open(fileobj=buf, mode='w:gz' if mode == 'gzip twice' else mode) as t:\n"
      "    for kind, name, data in specs:\n"
      "        i = tarfile.TarInfo(name)\n"
      "        i.mode = 0o755\n"
      "        if kind == 'file':\n"
      "            b = data.encode()\n"
      "            i.size = len(b)\n"
      "            t.addfile(i, io.BytesIO(b))\n"
      "            continue\n"
      "        i.type = {'dir': tarfile.DIRTYPE, 'sym': tarfile.SYMTYPE, 'hard': tarfile.LNKTYPE,\n"
      "                  'fifo': tarfile.FIFOTYPE, 'chr': tarfile.CHRTYPE}[kind]\n"
      "        i.linkname = data\n"
      "        t.addfile(i)\n"
      "data = buf.getvalue()\n"
      "open(out, 'wb').write(gzip.compress(data) if mode == 'gzip twice' else data)\n";
  base::json::Value specs = base::json::Value::array();
  for (const QString& m : members) {
    base::json::Value spec = base::json::Value::array();
    for (const QString& part : m.split('|').mid(0, 2)) spec.push_back(part.toStdString());
    spec.push_back(m.section('|', 2).toStdString());
    specs.push_back(std::move(spec));
  }
  run("/usr/bin/python3", {"-c", script, out.toStdString(), mode.toStdString(), base::json::marshal(specs)});
  return out;
}

// What a folder holds, one line per entry by its path: "dir/" for a folder, "name: text" for a
// file, with " (x)" when it is executable.
QStringList tree(const QString& dir) {
  QStringList lines;
  QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo e(it.next());
    const QString name = QDir(dir).relativeFilePath(e.filePath());
    if (e.isSymLink()) {
      lines << name + " -> " + e.symLinkTarget();
    } else if (e.isDir()) {
      lines << name + "/";
    } else {
      QFile f(e.filePath());
      const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?");
      lines << name + ": " + QString::fromUtf8(text) + (e.isExecutable() ? " (x)" : "");
    }
  }
  lines.sort();
  return lines;
}

}  // namespace

class UpdateInstallTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // As the program does at its start: names outside ASCII pass through a UTF-8 locale (and the
  // tar programs the tests run write them as UTF-8 too).
  void initTestCase() { ensure_utf8_locale(); }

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

  // Only regular files and folders with relative names inside the package are unpacked, each
  // path once; the manifest is read only as a regular file. A refused package leaves nothing, in
  // the root or outside it, and the refusal names the member (OUTSIDE: a folder beside the root).
  void packages_with_links_or_names_outside_are_refused_data() {
    QTest::addColumn<QStringList>("members");
    QTest::addColumn<QString>("refusal");
    const QString manifest = "file|manifest.json|" + QString::fromUtf8(kManifest);
    const QString program = "file|quillon|new";
    auto row = [&](const char* name, const QStringList& extra, const QString& refusal) {
      QTest::newRow(name) << (QStringList{manifest, program} + extra) << refusal;
    };
    row("a link out of the package", {"sym|lib|OUTSIDE"},
        R"(the package holds "lib", which is not a file or a folder)");
    row("an absolute name", {"file|OUTSIDE/planted|x"}, R"(the package's member "OUTSIDE/planted" is not inside it)");
    row("a name with ..", {"file|../planted|x"}, R"(the package's member "../planted" is not inside it)");
    QTest::newRow("the manifest as a link") << QStringList{"sym|manifest.json|OUTSIDE/manifest.json", program}
                                            << R"(the package holds "manifest.json", which is not a file or a folder)";
    row("a hard link", {"hard|quillon-server|quillon"},
        R"(the package holds "quillon-server", which is not a file or a folder)");
    row("a pipe", {"fifo|pipe|"}, R"(the package holds "pipe", which is not a file or a folder)");
    row("a device", {"chr|tty|"}, R"(the package holds "tty", which is not a file or a folder)");
    row("a link whose name holds a newline", {"sym|a\nb|quillon"},
        R"(the package holds "a\nb", which is not a file or a folder)");
    row("a member twice", {"file|quillon|other"}, R"(the package holds "quillon" twice)");
    row("a member twice by another name", {"file|./quillon|other"}, R"(the package holds "./quillon" twice)");
    row("a folder, then a file of its name", {"dir|lib|", "file|lib|x"}, R"(the package holds "lib" twice)");
    row("a member inside a file", {"file|quillon/x|y"},
        R"(the package's member "quillon/x" lies inside the file "quillon")");
    // The name ends at the NUL: what is checked is what would be written.
    row("a name with a NUL", {"file|quillon" + QString(QChar(0)) + "/../../planted|x"},
        R"(the package holds "quillon" twice)");
    row("an empty name", {"file||x"}, R"(the package's member "" has no name)");
    row("a file named .", {"file|.|x"}, R"(the package's member "." has no name)");
  }
  void packages_with_links_or_names_outside_are_refused() {
    QFETCH(QStringList, members);
    QFETCH(QString, refusal);
    Installed app;
    const QString outside = app.tmp.path() + "/outside";
    QVERIFY(QDir().mkpath(outside));
    write(outside + "/manifest.json", kManifest);
    members.replaceInStrings("OUTSIDE", outside);
    const QString pkg = crafted(app.tmp, members);
    QVERIFY(QFileInfo(pkg).size() > 0);
    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY(layout.ok());
    auto r = unpack_package(*layout, pkg.toStdString(), "1.0.25");
    QVERIFY2(!r.ok(), "the package was accepted");
    QCOMPARE(QString::fromStdString(r.error().text()),
             "the package is refused: " + refusal.replace("OUTSIDE", outside));
    QCOMPARE(app.entries(), QStringList({"current", "quillon-1.0.24"}));
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"manifest.json"}));
    QVERIFY(!QFileInfo::exists(app.tmp.path() + "/planted"));
  }

  // Packages as GNU tar and bsdtar (macOS's tar) make them: names beyond tar's 100 bytes, names
  // outside ASCII (in a pax header), folders, and the executable bit kept.
  void packages_made_by_tar_install_data() {
    QTest::addColumn<QStringList>("maker");
    QTest::newRow("GNU tar") << QStringList{"/usr/bin/tar", "-czf"};
    QTest::newRow("bsdtar, pax") << QStringList{"/usr/bin/bsdtar", "--format", "pax", "-czf"};
  }
  void packages_made_by_tar_install() {
    QFETCH(QStringList, maker);
    if (!QFileInfo(maker.front()).isExecutable()) {
      QSKIP(qPrintable(maker.front() + " is missing (scripts/setup.sh installs it)"));
    }
    Installed app;
    const QString dir = app.tmp.path() + "/files";
    const QString long_name = QString(120, 'q') + ".qm";
    QVERIFY(QDir().mkpath(dir + "/resources/" + QString::fromUtf8("说明")));
    QVERIFY(QDir().mkpath(dir + "/plugins/empty"));
    write(dir + "/manifest.json", kManifest);
    write(dir + "/quillon", "new", true);
    write(dir + "/quillon-server", "server", true);
    write(dir + "/resources/" + QString::fromUtf8("说明/说明.txt"), "说明");
    write(dir + "/resources/" + long_name, "long");
    const QString out = app.tmp.path() + "/made.tar.gz";
    std::vector<std::string> args;
    for (const QString& a : maker.mid(1)) args.push_back(a.toStdString());
    for (const QString& a : {out, QString("-C"), dir, QString(".")}) args.push_back(a.toStdString());
    QCOMPARE(run(maker.front().toStdString(), args), 0);

    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY(layout.ok());
    auto staging = unpack_package(*layout, out.toStdString(), "1.0.25");
    QVERIFY2(staging.ok(), staging.ok() ? "" : staging.error().text().c_str());
    QCOMPARE(tree(QString::fromStdString(*staging)),
             QStringList({"manifest.json: " + QString::fromUtf8(kManifest), "plugins/", "plugins/empty/",
                          "quillon-server: server (x)", "quillon: new (x)", "resources/",
                          "resources/" + long_name + ": long", "resources/" + QString::fromUtf8("说明/"),
                          "resources/" + QString::fromUtf8("说明/说明.txt: 说明")}));
    discard_staging(*staging);
    QCOMPARE(app.entries(), QStringList({"current", "quillon-1.0.24"}));
  }

  // What is no gzip-compressed tar, or cannot be read to its end, is refused before anything is
  // unpacked.
  void packages_that_cannot_be_read_are_refused_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("refusal");
    const QString not_gzip_tar = QString::fromUtf8("the package is refused: 更新包不是 gzip 压缩的 tar 文件");
    QTest::newRow("not gzip") << "junk" << not_gzip_tar;
    QTest::newRow("a tar without gzip") << "w" << not_gzip_tar;
    QTest::newRow("gzip twice") << "gzip twice" << not_gzip_tar;
    QTest::newRow("cut short") << "cut"
                               << "the package is refused: the package cannot be read: ";
    QTest::newRow("no members") << "empty"
                                << "the package is refused: the package is empty";
  }
  void packages_that_cannot_be_read_are_refused() {
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    Installed app;
    const QStringList members{"file|manifest.json|" + QString::fromUtf8(kManifest),
                              "file|quillon|" + QString(20000, 'x')};
    QString pkg = app.tmp.path() + "/junk.tar.gz";
    if (kind == "junk") write(pkg, "not a tar");
    if (kind == "w" || kind == "gzip twice") pkg = crafted(app.tmp, members, kind);
    if (kind == "empty") pkg = crafted(app.tmp, {});
    if (kind == "cut") {
      pkg = crafted(app.tmp, members);
      QFile f(pkg);
      QVERIFY(f.resize(f.size() / 2));
    }
    auto layout = find_layout((app.root + "/quillon-1.0.24").toStdString());
    QVERIFY(layout.ok());
    auto r = unpack_package(*layout, pkg.toStdString(), "1.0.25");
    QVERIFY2(!r.ok(), "the package was accepted");
    QVERIFY2(QString::fromStdString(r.error().text()).startsWith(refusal), r.error().text().c_str());
    QCOMPARE(app.entries(), QStringList({"current", "quillon-1.0.24"}));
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

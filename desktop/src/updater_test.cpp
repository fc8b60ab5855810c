// The updater against a feed on 127.0.0.1, with packages signed by the package script and the
// test key, installing into temporary folders laid out as an installed program: what it installs,
// what it refuses (with nothing changed on disk and the server never stopped), and a switch that
// fails, after which the server is started again.
#include <spawn.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>
#include <thread>

#include "log.h"
#include "testlib/fake_http.h"
#include "updater.h"

extern char** environ;

using namespace quillon;

namespace {

// A file that cannot be opened reads as empty; a package that was not made therefore comes to
// light in initTestCase.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& text) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(text);
  f.close();
  QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
}

// Package and signature stay separate because they travel separately, the signature inside the
// feed's JSON and the package as its own download; the tests can thus pair them wrongly on
// purpose.
struct Signed {
  QByteArray package;
  QString signature;
};

// A package of `version` made and signed by the package script.
Signed make_package(const QString& dir, const QString& version, bool legacy = false) {
  QDir().mkpath(dir + "/files");
  write(dir + "/files/quillon", "#!/bin/sh\necho " + version.toUtf8() + "\n");
  const QString out = dir + "/quillon-" + version + ".tar.gz";
  // posix_spawn, not QProcess: under ThreadSanitizer a fork of this many-threaded test breaks
  // the threads it starts afterwards.
  std::vector<std::string> argv{"/usr/bin/python3", QUILLON_PACKAGE_SCRIPT, "--version", version.toStdString(),
                                "--program-dir", (dir + "/files").toStdString(), "--key",
                                QUILLON_TEST_KEY_DIR "/key.secret.json", "--out", out.toStdString(), "--level", "1"};
  if (legacy) argv.push_back("--legacy");
  // posix_spawn wants an array of pointers ended by a null. The pointers lead into the strings of
  // argv, so argv must be complete before this loop; a later push_back could move the strings.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return {read_all(out), QString::fromUtf8(read_all(out + ".minisig"))};
}

}  // namespace

// The tests share one feed server and packages made once, and differ in the root folder they
// install into. offer() sets what the server answers, installed() lays out a root, and
// updater_for() builds the updater under test with callbacks that record into a Run. A test that
// replaces a handler of feed_ has to put it back, since later tests use the same server.
class UpdaterTest : public QObject {
  Q_OBJECT

  QTemporaryDir tmp_;
  Signed v25_, v25_legacy_, v23_;
  // Guards feed_json_ and served_, which offer() writes on the test's thread while the handlers
  // read them on the server's.
  std::mutex mu_;
  std::string feed_json_;
  std::string served_;
  // Last, so it stops (and joins its threads) before what its handlers read goes.
  testlib::FakeHttpServer feed_;

  // The body is given apart from s so that bytes can be served which the signature does not cover.
  // The relative url resolves against /quillon/latest.json to /quillon/pkg.tar.gz, the second
  // handler's path.
  void offer(const QString& version, const Signed& s, const QByteArray& body) {
    const QJsonObject o{{"version", version}, {"notes", "n"}, {"url", "pkg.tar.gz"}, {"signature", s.signature}};
    std::lock_guard lock(mu_);
    feed_json_ = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    served_ = body.toStdString();
  }

  // <root>/quillon-1.0.24 with <root>/current pointing at it.
  QString installed(const QString& name) {
    const QString root = tmp_.path() + "/" + name;
    QDir().mkpath(root + "/quillon-1.0.24");
    write(root + "/quillon-1.0.24/quillon", "old");
    QFile::link("quillon-1.0.24", root + "/current");
    return root;
  }
  static QStringList entries(const QString& root) {
    return QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  }

  // Holds what the updater's callbacks did. updater is declared last and so destroyed first, while
  // the fields its callbacks write still exist.
  struct Run {
    std::vector<std::string> events;
    int stops = 0, resumes = 0;
    std::unique_ptr<Updater> updater;
  };
  std::unique_ptr<Run> updater_for(const QString& root) {
    auto r = std::make_unique<Run>();
    // The callbacks keep the address of the Run on the heap, which stays the same when the
    // unique_ptr is returned.
    Run* raw = r.get();
    r->updater = std::make_unique<Updater>(Updater::Options{
        .feed = feed_.base_url() + "/quillon/latest.json",
        .pubkey = read_all(QUILLON_TEST_KEY_DIR "/key.pub").toStdString(),
        .current_version = "1.0.24",
        .program_dir = (root + "/quillon-1.0.24").toStdString(),
        .allow_loopback_http = true,
        .timeout = std::chrono::milliseconds(20000),
        .progress = [raw](const std::string& e) { raw->events.push_back(e); },
        .stop_server = [raw] { raw->stops++; },
        .resume_server = [raw] { raw->resumes++; },
    });
    return r;
  }

 public:
  UpdaterTest() {
    feed_.on("GET", "/quillon/latest.json", [this](const testlib::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return testlib::Reply{.headers = {{"Content-Type", "application/json"}}, .body = feed_json_};
    });
    feed_.on("GET", "/quillon/pkg.tar.gz", [this](const testlib::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return testlib::Reply{.body = served_};
    });
  }

 private Q_SLOTS:
  // Qt Test runs this once before the tests. A script that fails leaves empty packages or
  // signatures, and the checks below stop the run here.
  void initTestCase() {
    v25_ = make_package(tmp_.path() + "/p25", "1.0.25");
    v25_legacy_ = make_package(tmp_.path() + "/p25l", "1.0.25", true);
    v23_ = make_package(tmp_.path() + "/p23", "1.0.23");
    QVERIFY(v25_.package.size() > 100 && v23_.package.size() > 100);
    // The signature line is Base64 of the two form letters and then the key id. ED is 0x45 0x44
    // and encodes to R, U; Ed is 0x45 0x64 and encodes to R, W. The third letter also takes the
    // top two bits of the key id, 01 for this key, giving R in both.
    QVERIFY(v25_.signature.contains("\nRUR") && v25_legacy_.signature.contains("\nRWR"));  // "ED" and "Ed"
  }

  void installs_a_signed_package_in_either_form_data() {
    QTest::addColumn<bool>("legacy");
    QTest::newRow("ED") << false;
    QTest::newRow("Ed") << true;
  }
  void installs_a_signed_package_in_either_form() {
    QFETCH(bool, legacy);
    const Signed& s = legacy ? v25_legacy_ : v25_;
    offer("1.0.25", s, s.package);
    const QString root = installed(legacy ? "ok-legacy" : "ok");
    auto run = updater_for(root);
    // check() has to come first: it makes the offer the pending update that download_and_install()
    // then looks for.
    auto info = run->updater->check("id-1");
    QVERIFY2(info.ok(), info.ok() ? "" : info.error().text().c_str());
    QCOMPARE(QString::fromStdString(base::json::marshal(*info)),
             QString(R"({"version":"1.0.25","currentVersion":"1.0.24","body":"n"})"));
    QCOMPARE(feed_.requests().back().header("X-Install-Id"), std::string("id-1"));
    auto done = run->updater->download_and_install("1.0.25");
    QVERIFY2(done.ok(), done.ok() ? "" : done.error().text().c_str());
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.25");
    QCOMPARE(entries(root), QStringList({"current", "quillon-1.0.24", "quillon-1.0.25"}));
    QCOMPARE(QString::fromStdString(run->updater->installed_program().value_or("")), root + "/current/quillon");
    QCOMPARE(run->stops, 1);
    // resume_server is for a failed switch, so after a good one it stays uncalled.
    QCOMPARE(run->resumes, 0);
    QVERIFY(run->events.size() >= 3);
    QCOMPARE(QString::fromStdString(run->events.front()),
             QString(R"({"event":"Started","contentLength":%1})").arg(s.package.size()));
    QCOMPARE(run->events.back(), std::string(R"({"event":"Finished"})"));
    // Installed: nothing pending any more.
    QCOMPARE(QString::fromStdString(run->updater->download_and_install("1.0.25").error().text()),
             QString(kNoPendingUpdate));
  }

  // The errors are compared as beginnings, so the wrong key row can stop at the words "key id".
  void refusals_change_nothing_data() {
    QTest::addColumn<QString>("case_");
    QTest::addColumn<QString>("error");
    QTest::newRow("tampered") << "tampered" << "更新包校验失败: the signature does not match the file";
    QTest::newRow("signed as another version") << "other version"
                                               << "更新包校验失败: the package is signed as version 1.0.23, the feed offers 1.0.25";
    QTest::newRow("wrong key") << "wrong key" << "更新包校验失败: the signature's key id";
    QTest::newRow("download fails") << "404"
                                    << "下载更新失败: 更新服务器出错 (HTTP 404)";
    QTest::newRow("not the checked version") << "stale" << kNoPendingUpdate;
  }
  void refusals_change_nothing() {
    QFETCH(QString, case_);
    QFETCH(QString, error);
    const QString root = installed("refused-" + QString::number(qHash(case_)));
    auto run = updater_for(root);
    QByteArray body = v25_.package;
    Signed s = v25_;
    if (case_ == "tampered") body[body.size() / 2] = static_cast<char>(body[body.size() / 2] ^ 1);
    // Signature and package belong together here, so the signature itself verifies; the refusal
    // comes from its trusted comment, which names 1.0.23 while the feed says 1.0.25.
    if (case_ == "other version") s = v23_, body = v23_.package;  // an older signed package offered as new
    if (case_ == "wrong key") {
      // The signature line's key id changed: "Ed"/"ED", then 8 bytes of id.
      QStringList lines = s.signature.split('\n');
      QByteArray raw = QByteArray::fromBase64(lines[1].toLatin1());
      // Bytes 0 and 1 are the form letters, so index 2 is the first byte of the id; the xor
      // inverts its eight bits, so it is sure to differ.
      raw[2] = static_cast<char>(raw[2] ^ 0xff);
      lines[1] = QString::fromLatin1(raw.toBase64());
      s.signature = lines.join('\n');
    }
    offer("1.0.25", s, body);
    // Only the package's path answers 404; the feed still works, so check() below succeeds and the
    // failure falls in the download.
    if (case_ == "404") feed_.on("GET", "/quillon/pkg.tar.gz", testlib::Reply{.status = 404});
    QVERIFY(run->updater->check("").ok());
    auto r = run->updater->download_and_install(case_ == "stale" ? "1.0.26" : "1.0.25");
    // Put back before the checks, since a failing QVERIFY leaves the function and the 404 would
    // stay for later tests.
    if (case_ == "404") {
      feed_.on("GET", "/quillon/pkg.tar.gz", [this](const testlib::RecordedRequest&) {
        std::lock_guard lock(mu_);
        return testlib::Reply{.body = served_};
      });
    }
    QVERIFY(!r.ok());
    QVERIFY2(QString::fromStdString(r.error().text()).startsWith(error), r.error().text().c_str());
    QCOMPARE(entries(root), QStringList({"current", "quillon-1.0.24"}));
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.24");
    QCOMPARE(run->stops, 0);
    QVERIFY(!run->updater->installed_program());
  }

  void no_update_and_replays() {
    const QString root = installed("none");
    auto run = updater_for(root);
    // None is newer than the running 1.0.24: the same, an older one, and a pre-release, which
    // semantic versioning ranks below its release.
    for (const char* v : {"1.0.24", "1.0.23", "1.0.24-rc.1"}) {
      offer(v, v23_, v23_.package);
      auto r = run->updater->check("");
      QVERIFY(r.ok() && r->is_null());
    }
    // An empty install id is left out of the request rather than sent as an empty header.
    QVERIFY(!feed_.requests().back().has_header("X-Install-Id"));
    QCOMPARE(QString::fromStdString(run->updater->download_and_install("1.0.23").error().text()), QString(kNoPendingUpdate));
  }

  // A feed that cannot be reached: the reason in Chinese for the page, the network's own word
  // for it in the log.
  void network_failures_are_told_in_chinese() {
    std::string logged;
    std::mutex logged_mu;
    set_log_sink([&](std::string_view l) {
      std::lock_guard lock(logged_mu);
      logged += l;
    });
    testlib::FakeHttpServer closed;
    const std::string closed_url = closed.base_url() + "/latest.json";
    // Starting a server and stopping it yields an address with a port on which nothing listens any
    // more, so the connection is refused.
    closed.stop();
    const std::vector<std::tuple<std::string, QString, std::string>> cases{
        {closed_url, "检查更新失败: 无法连接更新服务器", "[updater] check: connection refused"},
        {feed_.base_url() + "/missing.json", "检查更新失败: 更新服务器出错 (HTTP 404)", "[updater] check: HTTP 404"},
    };
    for (const auto& [url, shown, detail] : cases) {
      Updater updater(Updater::Options{.feed = url,
                                       .current_version = "1.0.24",
                                       .allow_loopback_http = true,
                                       .timeout = std::chrono::milliseconds(20000)});
      auto r = updater.check("");
      QVERIFY(!r);
      QCOMPARE(QString::fromStdString(r.error().text()), shown);
      std::lock_guard lock(logged_mu);
      QVERIFY2(logged.find(detail) != std::string::npos, logged.c_str());
    }
    set_log_sink({});
  }

  // The program quits during a download that hangs: the download ends at once, nothing changes.
  void cancel_ends_a_download_under_way() {
    const QString root = installed("cancel");
    auto run = updater_for(root);
    offer("1.0.25", v25_, v25_.package);
    QVERIFY(run->updater->check("").ok());
    // The delay of five minutes outlasts the updater's 20-second timeout; the error text below
    // tells the cancel from a timeout.
    feed_.on("GET", "/quillon/pkg.tar.gz", testlib::Reply{.body = "x", .delay = std::chrono::minutes(5)});
    base::Result<base::json::Value> r = base::Error::make("not run");
    // Counted after check() and before the thread starts, so the next request can only be the
    // package's, and cancel() comes while that is under way.
    const std::size_t before = feed_.request_count();
    std::thread t([&] { r = run->updater->download_and_install("1.0.25"); });
    QVERIFY(feed_.wait_for_requests(before + 1, std::chrono::seconds(20)));
    run->updater->cancel();
    t.join();
    feed_.on("GET", "/quillon/pkg.tar.gz", [this](const testlib::RecordedRequest&) {
      std::lock_guard lock(mu_);
      return testlib::Reply{.body = served_};
    });
    QVERIFY(!r.ok());
    QCOMPARE(QString::fromStdString(r.error().text()), QString("下载更新失败: the program is quitting"));
    QCOMPARE(run->stops, 0);
    QCOMPARE(entries(root), QStringList({"current", "quillon-1.0.24"}));
  }

  // The switch fails (a file sits where the new version's folder goes): the server, stopped for
  // the switch, is started again, and the root holds what it held.
  void a_failed_switch_starts_the_server_again() {
    const QString root = installed("switch");
    // A folder cannot be renamed onto a plain file, so switch_to fails after the package has been
    // downloaded, verified and unpacked.
    write(root + "/quillon-1.0.25", "in the way");
    auto run = updater_for(root);
    offer("1.0.25", v25_, v25_.package);
    QVERIFY(run->updater->check("").ok());
    auto r = run->updater->download_and_install("1.0.25");
    QVERIFY(!r.ok());
    QVERIFY2(QString::fromStdString(r.error().text()).startsWith("安装更新失败: "), r.error().text().c_str());
    QCOMPARE(run->stops, 1);
    QCOMPARE(run->resumes, 1);
    // quillon-1.0.25 is still the file from above; a staging folder left behind would be a fourth
    // entry.
    QCOMPARE(entries(root), QStringList({"current", "quillon-1.0.24", "quillon-1.0.25"}));
    QCOMPARE(QFile::symLinkTarget(root + "/current"), root + "/quillon-1.0.24");
  }
};

QTEST_GUILESS_MAIN(UpdaterTest)
#include "updater_test.moc"

#include "startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/silent_player.h"
#include "base/paths.h"
#include "re2/re2.h"
#include "testlib/process.h"
#include "testlib/sqlite_files.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(Startup, TokenIs48LowerHexAndFreshEachTime) {
  auto a = newToken();
  auto b = newToken();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(RE2::FullMatch(*a, "[0-9a-f]{48}")) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Startup, AppDirFollowsTheConfigFolder) {
  testlib::TempDir tmp;
  std::string oldXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(appDir(), tmp.path() + "/Quillon");
  EXPECT_EQ(configPath(), tmp.path() + "/Quillon/config.json");
  EXPECT_EQ(sessionPath(), tmp.path() + "/Quillon/session.json");
  // A relative folder counts as unknown: the working folder takes its place.
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  EXPECT_EQ(appDir(), "./Quillon");
  if (!oldHome.empty()) ::setenv("HOME", oldHome.c_str(), 1);
  if (oldXdg.empty()) {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
  }
}

TEST(Startup, GuestNeverTakesTheLegacyDatabase) {
  testlib::TempDir app;
  testlib::writeFile(app.path() + "/quillon.db", "legacy");
  std::string p = accountDBPathIn(app.path(), "");
  EXPECT_EQ(p, app.path() + "/accounts/_guest/quillon.db");
  EXPECT_TRUE(exists(app.path() + "/accounts/_guest"));
  EXPECT_FALSE(exists(p));
  EXPECT_TRUE(exists(app.path() + "/quillon.db"));
}

TEST(Startup, FirstSignedInAccountWithoutDatabaseTakesTheLegacyOne) {
  testlib::TempDir app;
  testlib::writeFile(app.path() + "/quillon.db", "legacy");
  std::string first = accountDBPathIn(app.path(), "13800138000");
  EXPECT_EQ(first, app.path() + "/accounts/13800138000/quillon.db");
  EXPECT_EQ(testlib::readFile(first), "legacy");
  EXPECT_FALSE(exists(app.path() + "/quillon.db"));
  // A later account starts empty; the first keeps its own.
  std::string second = accountDBPathIn(app.path(), "13900139000");
  EXPECT_FALSE(exists(second));
  EXPECT_TRUE(exists(app.path() + "/accounts/13900139000"));
  EXPECT_EQ(testlib::readFile(accountDBPathIn(app.path(), "13800138000")), "legacy");
}

TEST(Startup, AccountWithItsOwnDatabaseLeavesTheLegacyOneAlone) {
  testlib::TempDir app;
  ASSERT_FALSE(base::make_dirs(app.path() + "/accounts/a1"));
  testlib::writeFile(app.path() + "/accounts/a1/quillon.db", "mine");
  testlib::writeFile(app.path() + "/quillon.db", "legacy");
  std::string p = accountDBPathIn(app.path(), "a1");
  EXPECT_EQ(testlib::readFile(p), "mine");
  EXPECT_EQ(testlib::readFile(app.path() + "/quillon.db"), "legacy");
}

// The files of dir, sorted.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// 2025-03-01 10:15:00 UTC.
const auto kMarch1st = std::chrono::system_clock::time_point(std::chrono::seconds(1740824100));

// A file goes aside with the companions that exist, each renamed after the copy; a name taken
// gets a number. A rename that fails half way moves back what was moved: everything stays where
// it was. (The companion's new name is one byte too long for the folder: its rename fails where
// the file's and the shorter companions' succeed.)
TEST(Startup, MoveAsideTakesTheCompanionsOrNothing) {
  const std::vector<Companion> companions{{"-wal", "-wal"}, {"-shm", "-shm"}, {"-journal", "-journal"}};
  {
    testlib::TempDir dir;
    const std::string path = dir.path() + "/q.db";
    for (const char* f : {"", "-wal", "-journal"}) testlib::writeFile(path + f, std::string("bytes") + f);
    testlib::writeFile(path + ".damaged-20250301T101500Z-wal", "an older copy's");
    auto copy = moveAside(path, companions, kMarch1st);
    ASSERT_TRUE(copy.ok()) << copy.error().text();
    EXPECT_EQ(*copy, path + ".damaged-20250301T101500Z-2");
    EXPECT_EQ(filesIn(dir.path()),
              (std::vector<std::string>{"q.db.damaged-20250301T101500Z-2", "q.db.damaged-20250301T101500Z-2-journal",
                                        "q.db.damaged-20250301T101500Z-2-wal", "q.db.damaged-20250301T101500Z-wal"}));
    EXPECT_EQ(testlib::readFile(*copy), "bytes");
    EXPECT_EQ(testlib::readFile(*copy + "-wal"), "bytes-wal");
    EXPECT_EQ(testlib::readFile(*copy + "-journal"), "bytes-journal");
  }
  {
    testlib::TempDir dir;
    // 224 bytes: the copy's name takes 249, with "-wal" or "-shm" 253, with "-journal" 257.
    const std::string path = dir.path() + "/" + std::string(224 - 3, 'q') + ".db";
    for (const char* f : {"", "-wal", "-shm", "-journal"}) testlib::writeFile(path + f, std::string("bytes") + f);
    const auto before = filesIn(dir.path());
    auto copy = moveAside(path, companions, kMarch1st);
    ASSERT_FALSE(copy.ok());
    EXPECT_NE(copy.error().text().find("-journal aside: File name too long"), std::string::npos) << copy.error().text();
    EXPECT_EQ(filesIn(dir.path()), before);
    for (const char* f : {"", "-wal", "-shm", "-journal"})
      EXPECT_EQ(testlib::readFile(path + f), std::string("bytes") + f);
  }
}

// A damaged database goes aside with what a killed writer left beside it, as it was: the log of
// committed rows, or the journal SQLite had to roll back before it could judge the file (kept
// under a second name first). A sound one keeps its log, and no second name stays behind.
TEST(Startup, ADamagedDatabaseKeepsItsLogAndJournal) {
  struct Case {
    const char* name;
    const char* killed;
    int spoilt;  // 0: sound
    const char* left;
  };
  const Case cases[] = {
      {"committed rows in the log", testlib::kCommittedInTheLog, 5, "-wal"},
      {"a hot journal", testlib::kLeftOpenWithPagesWritten, 35, "-journal"},
      {"sound, with committed rows in the log", testlib::kCommittedInTheLog, 0, "-wal"},
      {"sound, with a hot journal", testlib::kLeftOpenWithPagesWritten, 0, "-journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    const std::string path = dir.path() + "/quillon.db";
    ASSERT_TRUE(testlib::makeRows(path));
    ASSERT_TRUE(testlib::runAndKill(path, c.killed));
    if (c.spoilt) ASSERT_TRUE(testlib::spoilPage(path, c.spoilt));
    const std::string file = testlib::readFile(path);
    const std::string left = testlib::readFile(path + c.left);
    ASSERT_FALSE(left.empty());
    std::optional<Recovery> recovered;
    auto db = openDatabase(path, recovered, kMarch1st);
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_FALSE((*db)->Close());
    const std::string copy = path + ".damaged-20250301T101500Z";
    if (!c.spoilt) {
      EXPECT_FALSE(recovered);
      EXPECT_FALSE(exists(copy));
      EXPECT_FALSE(exists(path + "-journal.kept"));
      continue;
    }
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->copy, copy);
    EXPECT_EQ(recovered->cause, "数据库文件已损坏");
    EXPECT_NE(recovered->reason.find("damaged database"), std::string::npos) << recovered->reason;
    EXPECT_TRUE(testlib::readFile(copy + c.left) == left)
        << c.left << " beside the copy: " << testlib::readFile(copy + c.left).size() << " bytes, " << left.size()
        << " before";
    // A log judged as it was leaves the file as it was too; a journal's rollback rewrote it.
    if (std::string(c.left) == "-wal") EXPECT_TRUE(testlib::readFile(copy) == file);
    EXPECT_FALSE(exists(path + "-journal.kept"));
    EXPECT_FALSE(exists(path + c.left));
  }
}

// What is wrong with a settings file, in the operator's words (the detail goes to the log).
TEST(Startup, DamageOfASettingsFileInWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "文件是空的"},
      {" \n", "文件是空的"},
      {"{not json", "内容不是有效的 JSON"},
      {std::string("{\"a\":\"\x00\"}", 9), "内容不是有效的 JSON"},
      {"[1,2]", "内容不是一个 JSON 对象"},
      {R"({"segmentGapMs":"fast"})", "有一项的值不合要求"},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(jsonDamage(text), words) << text;
}

// Each copy its own notice, named by its kind and the copy's name (and the account, for a
// database); one found later says so without a cause.
TEST(Startup, EachCopyItsOwnNotice) {
  struct Case {
    Recovery r;
    const char* id;
    const char* begins;
  };
  const Case cases[] = {
      {{"config", "/a/config.json.damaged-20250301T101500Z", "json: …", "内容不是有效的 JSON"},
       "config-20250301T101500Z",
       "设置文件无法读取（内容不是有效的 JSON），现在使用默认设置"},
      {{"config", "/a/config.json.damaged-20250301T101500Z-2", "", ""},
       "config-20250301T101500Z-2",
       "设置文件曾无法读取，已改用默认设置"},
      {{"preferences", "/a/preferences.json.damaged-20250301T101500Z", "", ""},
       "preferences-20250301T101500Z",
       "本机偏好设置文件曾无法读取"},
      {{"database", "/a/accounts/_guest/quillon.db.damaged-20250301T101500Z", "damaged database: …",
        "数据库文件已损坏"},
       "database-_guest-20250301T101500Z",
       "账号数据库无法打开（数据库文件已损坏），已新建一个空数据库"},
      {{"database", "/a/accounts/13800138000/quillon.db.damaged-20250301T101500Z", "", ""},
       "database-13800138000-20250301T101500Z",
       "账号数据库曾无法打开，已新建一个空数据库"},
  };
  for (const Case& c : cases) {
    const httpapi::Notice n = noticeOf(c.r, 42);
    EXPECT_EQ(n.ID, c.id);
    EXPECT_EQ(n.Copy, c.r.copy);
    EXPECT_EQ(n.At, 42);
    EXPECT_TRUE(n.Message.starts_with(c.begins)) << n.Message;
    EXPECT_TRUE(n.Message.ends_with("已原样保留在 " + c.r.copy + "。")) << n.Message;
  }
}

// The copies beside the settings and the account's database, oldest first, without their
// companions or anything else.
TEST(Startup, CopiesAsideAreFoundBesideTheirFiles) {
  testlib::TempDir app;
  const std::string account = app.path() + "/accounts/_guest";
  ASSERT_FALSE(base::make_dirs(account));
  for (const char* f :
       {"config.json", "config.json.damaged-20250302T000000Z", "config.json.damaged-20250301T000000Z",
        "preferences.json.damaged-20250301T000000Z", "quillon.db.damaged-20250301T000000Z", "notices.json"}) {
    testlib::writeFile(app.path() + "/" + f, "x");
  }
  ASSERT_FALSE(base::make_dirs(app.path() + "/config.json.damaged-folder"));
  for (const char* f : {"quillon.db", "quillon.db.damaged-20250301T000000Z", "quillon.db.damaged-20250301T000000Z-wal",
                        "quillon.db.damaged-20250301T000000Z-shm", "quillon.db.damaged-20250301T000000Z-journal",
                        "quillon.db.damaged-20250301T000000Z-2", "quillon.db-journal.kept"}) {
    testlib::writeFile(account + "/" + f, "x");
  }
  std::vector<std::string> found;
  for (const Recovery& r : copiesAside(app.path(), account)) {
    EXPECT_EQ(r.cause, "");
    found.push_back(r.kind + " " + r.copy.substr(app.path().size()));
  }
  EXPECT_EQ(found, (std::vector<std::string>{
                       "config /config.json.damaged-20250301T000000Z",
                       "config /config.json.damaged-20250302T000000Z",
                       "preferences /preferences.json.damaged-20250301T000000Z",
                       "database /accounts/_guest/quillon.db.damaged-20250301T000000Z",
                       "database /accounts/_guest/quillon.db.damaged-20250301T000000Z-2",
                   }));
  EXPECT_TRUE(copiesAside(app.path() + "/none", account + "/none").empty());
}

// The player is made after the other parts have it: what they ask meanwhile waits for it and
// reaches it, and the first player given stays.
TEST(Startup, DeferredPlayerPassesEarlyCallsToThePlayerGivenLater) {
  auto deferred = std::make_shared<DeferredPlayer>();
  std::shared_ptr<audio::EventChan> events;
  base::Error queued = base::Error::make("not called");
  std::thread early([&] {
    events = deferred->Events();
    queued = deferred->Enqueue(types::AudioRef{"早到的一句", "/cache/a.mp3", "clip"}, audio::Priority::List);
  });
  auto real = audio::NewSilentPlayer(1h);
  auto other = audio::NewSilentPlayer(1h);
  ASSERT_TRUE(real.ok() && other.ok());
  deferred->set(*real);
  deferred->set(*other);
  early.join();
  EXPECT_FALSE(queued) << queued.text();
  EXPECT_EQ(events, (*real)->Events());
  EXPECT_EQ(deferred->QueueLen(), 1);
  EXPECT_EQ(deferred->ClipPaths(), std::set<std::string>{"/cache/a.mp3"});  // the speech cache keeps it
  EXPECT_EQ((*other)->QueueLen(), 0);
  (*real)->playNext();
  EXPECT_EQ((*real)->Played(), std::vector<std::string>{"早到的一句"});
  EXPECT_FALSE(deferred->Stop());
  EXPECT_FALSE((*other)->Stop());
}

TEST(Startup, HandshakeIsOneCompactLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  writeHandshake(fds[1], handshake{51234, std::string(48, 'a')});
  ::close(fds[1]);
  char buf[256];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "{\"port\":51234,\"token\":\"" + std::string(48, 'a') + "\"}\n");
}

TEST(Startup, ParentWatchFiresOnceWhenTheParentChanges) {
  std::atomic<pid_t> parent{4242};
  std::atomic<int> fired{0};
  std::atomic<pid_t> reported{0};
  base::TaskGroup tasks("test");
  ASSERT_TRUE(watchParent(tasks, [&] { return parent.load(); }, 1ms, [&](pid_t old) {
    reported = old;
    ++fired;
  }));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired, 0);
  parent = 1;
  for (int i = 0; i < 5000 && fired == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(reported, 4242);
}

TEST(Startup, NoWatchWhenAlreadyAdopted) {
  for (pid_t first : {0, 1}) {
    bool fired = false;
    base::TaskGroup tasks("test");
    EXPECT_FALSE(watchParent(tasks, [first] { return first; }, 1ms, [&](pid_t) { fired = true; }));
    EXPECT_FALSE(fired);
  }
}

TEST(Startup, OpenFilesLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct restore {
    rlimit r;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restored{saved};
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max / 2, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const OpenFiles raised = raiseOpenFiles();
  EXPECT_FALSE(raised.err) << raised.err.text();
  EXPECT_EQ(raised.before, low.rlim_cur);
  EXPECT_EQ(raised.now, saved.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);

  // Already at the hard limit: nothing to do, and nothing fails.
  const OpenFiles again = raiseOpenFiles();
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.before, saved.rlim_max);
  EXPECT_EQ(again.now, saved.rlim_max);
}

}  // namespace
}  // namespace quillon

#include "startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/silent_player.h"
#include "base/paths.h"
#include "re2/re2.h"
#include "testlib/process.h"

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
  std::string old_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(appDir(), tmp.path() + "/Quillon");
  EXPECT_EQ(configPath(), tmp.path() + "/Quillon/config.json");
  EXPECT_EQ(sessionPath(), tmp.path() + "/Quillon/session.json");
  // A relative folder counts as unknown: the working folder takes its place.
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  EXPECT_EQ(appDir(), "./Quillon");
  if (!old_home.empty()) ::setenv("HOME", old_home.c_str(), 1);
  if (old_xdg.empty()) {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  }
}

TEST(Startup, GuestNeverTakesTheLegacyDatabase) {
  testlib::TempDir app;
  testlib::write_file(app.path() + "/quillon.db", "legacy");
  std::string p = accountDBPathIn(app.path(), "");
  EXPECT_EQ(p, app.path() + "/accounts/_guest/quillon.db");
  EXPECT_TRUE(exists(app.path() + "/accounts/_guest"));
  EXPECT_FALSE(exists(p));
  EXPECT_TRUE(exists(app.path() + "/quillon.db"));
}

TEST(Startup, FirstSignedInAccountWithoutDatabaseTakesTheLegacyOne) {
  testlib::TempDir app;
  testlib::write_file(app.path() + "/quillon.db", "legacy");
  std::string first = accountDBPathIn(app.path(), "13800138000");
  EXPECT_EQ(first, app.path() + "/accounts/13800138000/quillon.db");
  EXPECT_EQ(testlib::read_file(first), "legacy");
  EXPECT_FALSE(exists(app.path() + "/quillon.db"));
  // A later account starts empty; the first keeps its own.
  std::string second = accountDBPathIn(app.path(), "13900139000");
  EXPECT_FALSE(exists(second));
  EXPECT_TRUE(exists(app.path() + "/accounts/13900139000"));
  EXPECT_EQ(testlib::read_file(accountDBPathIn(app.path(), "13800138000")), "legacy");
}

TEST(Startup, AccountWithItsOwnDatabaseLeavesTheLegacyOneAlone) {
  testlib::TempDir app;
  ASSERT_FALSE(base::make_dirs(app.path() + "/accounts/a1"));
  testlib::write_file(app.path() + "/accounts/a1/quillon.db", "mine");
  testlib::write_file(app.path() + "/quillon.db", "legacy");
  std::string p = accountDBPathIn(app.path(), "a1");
  EXPECT_EQ(testlib::read_file(p), "mine");
  EXPECT_EQ(testlib::read_file(app.path() + "/quillon.db"), "legacy");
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

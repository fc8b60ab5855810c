#include "base/folder_bound.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace folder_bound_test {

using namespace std::chrono_literals;

// Times count from a fixed point, not the clock: 9 hours ago becomes hour 991 and 1 hour ago hour
// 999, so a larger hours_ago means an older entry.
FolderEntry entry(std::string key, std::uint64_t bytes, int hours_ago, bool keep = false) {
  const WallTime t = WallTime{} + std::chrono::hours(1000 - hours_ago);
  return FolderEntry{std::move(key), {FolderFile{"f", bytes, t}}, t, keep};
}

TEST(OldestFirst, PlansTheLeastRecentlyUsedDownToTheTarget) {
  struct Case {
    std::string name;
    std::vector<FolderEntry> entries;
    std::uint64_t target;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"oldest first until the target",
       {entry("new", 10, 1), entry("old", 10, 9), entry("mid", 10, 5)},
       15,
       {"old", "mid"}},
      {"a kept entry is passed over",
       {entry("new", 10, 1), entry("old", 10, 9, true), entry("mid", 10, 5)},
       15,
       {"mid", "new"}},
      {"the key decides a tie", {entry("b", 10, 3), entry("a", 10, 3), entry("c", 10, 1)}, 20, {"a"}},
      {"within the target: nothing", {entry("a", 10, 3)}, 10, {}},
      {"out of reach: every removable one", {entry("a", 10, 3), entry("big", 100, 1, true)}, 50, {"a"}},
  };
  for (const Case& c : cases) {
    std::uint64_t total = 0;
    for (const FolderEntry& e : c.entries) total += e.bytes();
    std::vector<std::string> got;
    // Indexes are turned into keys, so a failure shows which entries were picked and in which
    // order.
    for (std::size_t i : oldest_first(c.entries, total, c.target)) got.push_back(c.entries[i].key);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ListFiles, RegularFilesWithSizesAndTimes) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("quillon-list-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  { std::ofstream(dir / "a") << "hello"; }
  fs::create_symlink(dir / "a", dir / "link");
  const auto when = fs::file_time_type::clock::now() - 3h;
  fs::last_write_time(dir / "a", when);
  const std::vector<FolderFile> files = list_files(dir.string());
  ASSERT_EQ(files.size(), 1u) << "links and folders are left out";
  EXPECT_EQ(files[0].name, "a");
  EXPECT_EQ(files[0].bytes, 5u);
  // The file's time was set from the filesystem clock and is read back as system time, so a minute
  // of slack is allowed.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - 3h - files[0].mtime), 1min);
  ASSERT_TRUE(touch_file((dir / "a").string()));
  EXPECT_LT(std::chrono::system_clock::now() - stat_file((dir / "a").string())->mtime, 1min);
  EXPECT_FALSE(stat_file((dir / "sub").string()));
  EXPECT_TRUE(list_files((dir / "missing").string()).empty());
  fs::remove_all(dir);
}

// A sweep owner that counts the sweeps and can hold one until told to go on.
struct Sweeps {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  // Set before the sweep starts, it keeps sweep waiting until release clears it.
  bool hold = false;
  bool holding = false;
  std::uint64_t left = 0;  // what each sweep answers

  std::uint64_t sweep() {
    std::unique_lock lk(mu);
    holding = true;
    cv.notify_all();
    // The wait gives up mu, so wait_holding and release can get in while the sweep is held.
    cv.wait(lk, [&] { return !hold; });
    holding = false;
    // Counted while FolderBound is still inside its run, so a test that sees the count may be
    // ahead of the new total.
    ++done;
    cv.notify_all();
    return left;
  }
  // Waits until n sweeps have ended; false after a generous bound.
  bool wait_done(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return done >= n; });
  }
  bool wait_holding() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return holding; });
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
};

TEST(FolderBound, SweepsAtStartAndWhenTheTotalPassesTheLimit) {
  Sweeps s;
  s.left = 50;
  FolderBound b(
      "test", [] { return std::uint64_t{100}; },
      [&](std::uint64_t limit, std::uint64_t target) {
        EXPECT_EQ(limit, 100u);
        EXPECT_EQ(target, 90u);
        return s.sweep();
      });
  b.start();
  ASSERT_TRUE(s.wait_done(1));
  EXPECT_EQ(b.sweep_now(), 50u);  // after the first, which it waits for
  // 50 left plus 50 makes exactly 100, which is not past the limit; the one byte after it starts
  // the third sweep.
  b.added(50);
  EXPECT_EQ(b.total(), 100u);
  b.added(1);
  ASSERT_TRUE(s.wait_done(3)) << "past the limit: a sweep";
  // Takes its turn behind the third sweep, so its answer of 7 is the last to set the total.
  EXPECT_EQ(b.exclusive([] { return std::uint64_t{7}; }), 7u);
  EXPECT_EQ(b.total(), 7u);
}

// A write that passes the bound while a sweep is under way (after its walk) gets a sweep of its
// own once that one ends.
TEST(FolderBound, WritesDuringASweepThatPassTheBoundGetAnotherSweep) {
  Sweeps s;
  s.hold = true;
  FolderBound b(
      "test", [] { return std::uint64_t{100}; }, [&](std::uint64_t, std::uint64_t) { return s.sweep(); });
  b.start();
  ASSERT_TRUE(s.wait_holding());
  std::vector<std::thread> writers;
  // Four writes of 40 make 160, past the limit of 100. Joining the writers before release also
  // shows that added does not wait for the held sweep.
  for (int i = 0; i < 4; ++i) writers.emplace_back([&] { b.added(40); });
  for (auto& w : writers) w.join();
  s.release();
  ASSERT_TRUE(s.wait_done(2)) << "the writes during the first sweep passed the bound";
}

}  // namespace folder_bound_test
}  // namespace base

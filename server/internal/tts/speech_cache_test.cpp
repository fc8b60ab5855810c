#include "tts/speech_cache.h"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/device_player.h"
#include "audio/tone.h"
#include "base/json.h"
#include "testlib/process.h"
#include "tts/tts.h"

namespace tts {
namespace speech_cache_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kKiB = 1024;

std::string wav() { return audio::encodeWAV16Mono(std::vector<std::int16_t>(160, 1000), 16000); }

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A cache folder under test: its bound, the player's clips and files of known ages.
struct Folder {
  testlib::TempDir tmp;
  std::atomic<std::uint64_t> limit{600 * kKiB};
  std::mutex mu;
  std::set<std::string> held;  // the player's clip paths
  std::shared_ptr<SpeechCache> cache;

  Folder() {
    fs::create_directories(dir());
    cache = std::make_shared<SpeechCache>(SpeechCacheOptions{
        .dir = dir(),
        .limitBytes = [this] { return limit.load(); },
        .inUse =
            [this] {
              std::lock_guard lk(mu);
              return held;
            },
    });
  }
  std::string dir() const { return tmp.path() + "/tts"; }
  std::string path(const std::string& name) const { return dir() + "/" + name; }
  // A file of n KiB last used age ago.
  void put(const std::string& name, std::uint64_t kib, fs::file_time_type::duration age) {
    testlib::writeFile(path(name), std::string(kib * kKiB, 'x'));
    fs::last_write_time(path(name), fs::file_time_type::clock::now() - age);
  }
  void hold(const std::string& name) {
    std::lock_guard lk(mu);
    held.insert(path(name));
  }
};

// Ten clips of 100 KiB used an hour apart (c0 the oldest), c0 queued at the player: a sweep over
// the bound of 600 KiB comes down to 540 KiB, the least recently used first; the queued clip
// and the newest stay.
TEST(SpeechCache, SweepRemovesTheLeastRecentlyUsedAndLeavesQueuedAndNewest) {
  Folder f;
  for (int i = 0; i < 10; ++i) f.put("c" + std::to_string(i) + ".mp3", 100, std::chrono::hours(20 - i));
  f.hold("c0.mp3");
  f.cache->Sweep();
  EXPECT_EQ(namesIn(f.dir()), (std::vector<std::string>{"c0.mp3", "c6.mp3", "c7.mp3", "c8.mp3", "c9.mp3"}));
  const CacheUsage u = f.cache->Usage();
  EXPECT_EQ(u.UsedBytes, 500 * kKiB);
  EXPECT_EQ(u.Files, 5u);
  EXPECT_EQ(u.LimitBytes, 600 * kKiB);

  // Within the bound a sweep removes nothing.
  f.cache->Sweep();
  EXPECT_EQ(namesIn(f.dir()).size(), 5u);
}

// Every file counts (a leftover temporary file, a fallback clip, a stray name) and goes by its
// age; a file used within the last minute stays however old the rest.
TEST(SpeechCache, EveryFileCountsAndFreshFilesStay) {
  Folder f;
  f.limit = 250 * kKiB;
  f.put("old.abc.tmp", 100, 30h);
  f.put("k.fallback.mp3", 100, 20h);
  f.put("stray", 100, 10h);
  f.put("fresh.mp3", 300, 5s);
  f.cache->Sweep();
  EXPECT_EQ(namesIn(f.dir()), (std::vector<std::string>{"fresh.mp3"}));
}

// A provider that returns the same playable clip for every text.
class fixedProvider : public provider {
 public:
  std::string name() const override { return "fixed"; }
  std::string defaultVoice() const override { return "v"; }
  base::Result<ProviderResult> synthesize(const base::Context&, const std::string&, const std::string&) override {
    return ProviderResult{wav(), "wav"};
  }
};

// A cache hit makes an old clip the youngest, so it outlives clips used after it was written;
// a fallback clip served keeps its time.
TEST(SpeechCache, CacheHitMakesAnOldClipYoung) {
  Folder f;
  client c(std::make_unique<fixedProvider>(), f.cache);
  const std::string hit = cacheKey("fixed", "v", "hello") + ".wav";
  const std::string fallback = cacheKey("fixed", "v", "fb") + ".fallback.wav";
  f.put(hit, 100, 30h);
  testlib::writeFile(f.path(fallback), wav());
  const auto fallbackTime = fs::file_time_type::clock::now() - 9min;
  fs::last_write_time(f.path(fallback), fallbackTime);
  for (int i = 0; i < 6; ++i) f.put("c" + std::to_string(i) + ".mp3", 100, std::chrono::hours(20 - i));

  auto got = c.Synthesize(base::Context::background(), {"hello", "v"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Path, f.path(hit));
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(f.path(hit)), 1min);
  auto fb = c.Synthesize(base::Context::background(), {"fb", "v"});
  ASSERT_TRUE(fb.ok()) << fb.error().text();
  EXPECT_EQ(fb->Path, f.path(fallback));
  EXPECT_EQ(fs::last_write_time(f.path(fallback)), fallbackTime);

  // Hit now, it is newer than every other clip; the fallback clip, written 9 minutes ago, too.
  f.limit = 350 * kKiB;
  f.cache->Sweep();
  const std::vector<std::string> left = namesIn(f.dir());
  EXPECT_NE(std::find(left.begin(), left.end(), hit), left.end()) << "the clip just used stays";
  EXPECT_NE(std::find(left.begin(), left.end(), fallback), left.end());
  EXPECT_EQ(std::find(left.begin(), left.end(), "c0.mp3"), left.end());
}

// A fallback clip handed out keeps the time it was written, so a sweep may take its file before
// the player prepares it: the clip plays all the same.
TEST(SpeechCache, AFallbackClipSweptBeforeItIsPreparedStillPlays) {
  Folder f;
  client c(std::make_unique<fixedProvider>(), f.cache);
  const std::string fallback = cacheKey("fixed", "v", "fb") + ".fallback.wav";
  testlib::writeFile(f.path(fallback), wav());
  fs::last_write_time(f.path(fallback), fs::file_time_type::clock::now() - 5min);
  auto fb = c.Synthesize(base::Context::background(), {"fb", "v"});
  ASSERT_TRUE(fb.ok()) << fb.error().text();
  EXPECT_EQ(fb->Path, f.path(fallback));
  f.limit = 1;
  f.cache->Sweep();
  ASSERT_FALSE(fs::exists(f.path(fallback)));

  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  auto player = audio::NewDevicePlayer();
  ASSERT_TRUE(player.ok()) << player.error().text();
  auto p = *player;
  ASSERT_FALSE(p->Enqueue(*fb, audio::Priority::List));
  std::vector<std::string> got;  // the clip's events
  while (got.empty() || got.back() != "sentence.end") {
    auto ev = p->Events()->recv(std::chrono::duration_cast<base::Duration>(20s));
    ASSERT_TRUE(ev.ok()) << "no end of the clip";
    if (ev.value->Text == "fb") got.emplace_back(base::json::name_of(ev.value->Type));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"sentence.start", "sentence.end"}));
  EXPECT_FALSE(p->Stop());
}

// How many times the folder itself was opened (read) since the watch began: inotify reports an
// open of a watched folder as IN_OPEN with IN_ISDIR and no name.
#ifdef __linux__
class FolderOpens {
 public:
  explicit FolderOpens(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~FolderOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && watch_ >= 0; }
  // The opens queued so far (inotify queues an event as the call that causes it returns).
  int count() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return opens_;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_OPEN) && (e->mask & IN_ISDIR) && e->len == 0) ++opens_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
  int watch_ = -1;
  int opens_ = 0;
};
#endif

// A lookup examines the few names a key can have instead of reading the folder: in a folder of
// an earlier run's clips, syntheses that miss, that hit a clip just written, an earlier clip of
// another extension or a fallback clip read the folder not once after the cache's first look at
// it, so that a lookup costs the same in a folder of ten clips and in one of a million.
TEST(SpeechCache, LookupsDoNotReadTheFolder) {
#ifndef __linux__
  GTEST_SKIP() << "folder opens are watched through inotify";
#else
  Folder f;
  f.limit = 1 << 30;
  auto old = [](int i) { return "old " + std::to_string(i); };
  for (int i = 0; i < 300; ++i) f.put(cacheKey("fixed", "v", old(i)) + ".mp3", 1, 2h);
  const std::string fallback = cacheKey("fixed", "v", "stand-in") + ".fallback.wav";
  testlib::writeFile(f.path(fallback), wav());
  client c(std::make_unique<fixedProvider>(), f.cache);
  // The first lookup may read the folder, once.
  ASSERT_TRUE(c.Synthesize(base::Context::background(), {"first", "v"}).ok());

  FolderOpens opens(f.dir());
  ASSERT_TRUE(opens.ok());
  for (int i = 0; i < 20; ++i) {
    const std::string text = "new " + std::to_string(i);
    const std::string written = f.path(cacheKey("fixed", "v", text) + ".wav");
    for (int round = 0; round < 2; ++round) {  // a miss, then a hit
      auto got = c.Synthesize(base::Context::background(), {text, "v"});
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->Path, written);
    }
    auto got = c.Synthesize(base::Context::background(), {old(i), "v"});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Path, f.path(cacheKey("fixed", "v", old(i)) + ".mp3"));
  }
  auto got = c.Synthesize(base::Context::background(), {"stand-in", "v"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Path, f.path(fallback));
  EXPECT_EQ(opens.count(), 0) << "times the folder was read";
#endif
}

// Clips written through a client add to the running total; once it passes the bound the
// sweeping task brings the folder down without being asked.
TEST(SpeechCache, WritesPastTheBoundStartASweep) {
  Folder f;
  for (int i = 0; i < 5; ++i) f.put("c" + std::to_string(i) + ".mp3", 100, std::chrono::hours(20 - i));
  f.cache->Start();  // the first sweep finds 500 KiB within the bound of 600
  client c(std::make_unique<fixedProvider>(), f.cache);
  // Each clip is about 364 bytes; a bound just above what is there makes the next writes pass it.
  f.limit = 500 * kKiB + 2 * wav().size();
  for (int i = 0; i < 3; ++i) {
    auto got = c.Synthesize(base::Context::background(), {"line " + std::to_string(i), "v"});
    ASSERT_TRUE(got.ok()) << got.error().text();
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(f.path("c0.mp3")) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(fs::exists(f.path("c0.mp3"))) << "the least recently used clip went";
  EXPECT_TRUE(fs::exists(f.path("c4.mp3")));
}

// Clearing removes every clip but the player's and the ones just used.
TEST(SpeechCache, ClearLeavesOnlyHeldAndFreshClips) {
  Folder f;
  for (int i = 0; i < 4; ++i) f.put("c" + std::to_string(i) + ".mp3", 10, std::chrono::hours(5 - i));
  f.put("fresh.mp3", 10, 1s);
  f.hold("c2.mp3");
  const CacheUsage u = f.cache->Clear();
  EXPECT_EQ(namesIn(f.dir()), (std::vector<std::string>{"c2.mp3", "fresh.mp3"}));
  EXPECT_EQ(u.UsedBytes, 20 * kKiB);
  EXPECT_EQ(u.Files, 2u);
}

// A folder that does not exist yet is an empty cache.
TEST(SpeechCache, MissingFolderIsEmpty) {
  SpeechCache c(SpeechCacheOptions{.dir = "/nonexistent/quillon-tts", .limitBytes = [] { return std::uint64_t{1}; }});
  c.Sweep();
  EXPECT_EQ(c.Clear().Files, 0u);
  EXPECT_EQ(c.Usage().UsedBytes, 0u);
}

}  // namespace speech_cache_test
}  // namespace tts

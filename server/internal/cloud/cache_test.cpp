// The download cache and the browser opener.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud.h"
#include "testlib/context.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"

namespace cloud {
namespace {

using namespace std::chrono_literals;
using testlib::FakeHttpServer;
using testlib::RecordedRequest;
using testlib::Reply;
namespace fs = std::filesystem;

using testlib::bg;

// Bounds a wait for something that must happen; never an assertion on speed.
constexpr auto kBound = 20s;

struct Fixture {
  FakeHttpServer srv;
  testlib::TempDir tmp;
  std::string dir = tmp.path() + "/acct/cloud-cache";
  std::shared_ptr<Client> c = New(srv.baseURL());
  std::shared_ptr<Cache> cache = NewCache(dir, c);

  void serve(const std::string& id, Reply blob) {
    srv.on("GET", "/api/v1/storage/files/" + id + "/download-url",
           Reply{.body = R"({"code":0,"data":{"url":")" + srv.baseURL() + "/blob/" + id + R"(?Signature=s3cr3t"}})"});
    srv.on("GET", "/blob/" + id, std::move(blob));
  }
  std::size_t blobCalls() const {
    std::size_t n = 0;
    for (const auto& r : srv.requests()) n += r.path.starts_with("/blob/");
    return n;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Cache, DownloadsOnceAndServesTheCopy) {
  Fixture f;
  f.serve("f1", Reply{.headers = {{"Content-Type", "image/png"}}, .body = "PNGDATA"});
  auto got = f.cache->Get(bg(), "TOK", "f1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->path, f.dir + "/f1");
  EXPECT_EQ(got->contentType, "image/png");
  EXPECT_EQ(testlib::readFile(got->path), "PNGDATA");
  EXPECT_EQ(f.files(), (std::vector<std::string>{"f1", "f1.type"}));
  auto reqs = f.srv.requests();
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer TOK");
  EXPECT_FALSE(reqs[1].hasHeader("Authorization")) << "the signed address carries no token";

  auto again = f.cache->Get(bg(), "TOK", "f1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->contentType, "image/png");
  EXPECT_EQ(f.srv.requestCount(), 2u);

  // Without its type file the copy is served with no type.
  fs::remove(f.dir + "/f1.type");
  auto untyped = f.cache->Get(bg(), "TOK", "f1");
  ASSERT_TRUE(untyped.ok());
  EXPECT_EQ(untyped->contentType, "");

  // Remove forgets it; the next Get downloads again.
  f.cache->Remove("f1");
  f.cache->Remove("../acct");  // ignored
  EXPECT_TRUE(f.files().empty());
  ASSERT_TRUE(f.cache->Get(bg(), "TOK", "f1").ok());
  EXPECT_EQ(f.blobCalls(), 2u);
}

TEST(Cache, FailedDownloadsLeaveNoFile) {
  struct Case {
    const char* name;
    Reply blob;
    std::string text;  // "" when only the cause matters
    bool unavailable;
  };
  const Case cases[] = {
      {"404", Reply{.status = 404, .body = "gone"}, "文件不存在", false},
      {"500", Reply{.status = 500, .body = "x"}, "云盘暂不可用,请稍后重试: 下载 HTTP 500", true},
      {"cut midway", Reply{.body = std::string(100000, 'x'), .cutAfter = 5000}, "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.serve("f1", k.blob);
    auto got = f.cache->Get(bg(), "TOK", "f1");
    ASSERT_FALSE(got.ok());
    if (!k.text.empty()) {
      EXPECT_EQ(got.error().text(), k.text);
    }
    EXPECT_EQ(base::is(got.error(), ErrUnavailable), k.unavailable);
    EXPECT_EQ(got.error().text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(got.error().text().find("127.0.0.1"), std::string::npos);
    EXPECT_TRUE(f.files().empty()) << f.files().front();
  }
}

TEST(Cache, ACopyIsPutInPlaceOnlyWithItsType) {
  Fixture f;
  f.serve("f1", Reply{.headers = {{"Content-Type", "image/png"}}, .body = "PNGDATA"});
  // A type file that cannot be written (a folder holds its name): the content never goes in place.
  fs::create_directories(f.dir + "/f1.type/x");
  auto got = f.cache->Get(bg(), "TOK", "f1");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("云盘缓存写入失败: write content type: ")) << got.error().text();
  EXPECT_EQ(f.files(), std::vector<std::string>{"f1.type"});

  // Once the type can be written, the next Get downloads again and serves the copy with it.
  fs::remove_all(f.dir + "/f1.type");
  got = f.cache->Get(bg(), "TOK", "f1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->contentType, "image/png");
  EXPECT_EQ(f.files(), (std::vector<std::string>{"f1", "f1.type"}));
  EXPECT_EQ(f.blobCalls(), 2u);
}

TEST(Cache, BadIdsTouchNothing) {
  Fixture f;
  for (const std::string& id : {std::string(129, 'a'), std::string("a/b"), std::string("a.b"), std::string(".."),
                               std::string("")}) {
    auto got = f.cache->Get(bg(), "TOK", id);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::is(got.error(), ErrBadID)) << id;
  }
  EXPECT_EQ(f.srv.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(f.dir));
}

TEST(Cache, ConcurrentRequestsForOneFileMakeOneDownload) {
  Fixture f;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.serve("f1", Reply{});
  f.srv.on("GET", "/blob/f1", [released](const RecordedRequest&) {
    released.wait_for(kBound);
    return Reply{.headers = {{"Content-Type", "text/plain"}}, .body = "once"};
  });
  auto first = std::async(std::launch::async, [&] { return f.cache->Get(bg(), "TOK", "f1"); });
  ASSERT_TRUE(f.srv.waitForRequests(2, kBound));  // the first is downloading
  auto second = std::async(std::launch::async, [&] { return f.cache->Get(bg(), "TOK", "f1"); });
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (f.cache->waiting("f1") < 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(f.cache->waiting("f1"), 1) << "the second call waits for the first";
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->path, b->path);
  EXPECT_EQ(b->contentType, "text/plain");
  EXPECT_EQ(f.srv.requestCount(), 2u);  // one address, one download
}

// A lock of the table lives only while a call uses its id: the ids served and the names a sweep
// looked at (stray ones too) leave nothing behind.
TEST(Cache, TheLockTableHoldsOnlyTheIdsInUse) {
  Fixture f;
  fs::create_directories(f.dir);
  for (int i = 0; i < 300; ++i) {
    const std::string id = "f" + std::to_string(i);
    testlib::writeFile(f.dir + "/" + id, "x");
    testlib::writeFile(f.dir + "/" + id + ".type", "text/plain");
    fs::last_write_time(f.dir + "/" + id, fs::file_time_type::clock::now() - 2h);
  }
  for (const char* stray : {"notes.txt", "a b", ".DS_Store", "x.part"}) {
    testlib::writeFile(f.dir + "/" + stray, "y");
    fs::last_write_time(f.dir + "/" + stray, fs::file_time_type::clock::now() - 2h);
  }
  for (int i = 0; i < 300; i += 3) ASSERT_TRUE(f.cache->Get(bg(), "TOK", "f" + std::to_string(i)).ok());
  for (int i = 1; i < 300; i += 3) f.cache->Remove("f" + std::to_string(i));
  EXPECT_EQ(f.cache->lockedIDs(), 0u);
  f.cache->Clear();  // looks at every name in the folder; the ones just used stay
  EXPECT_EQ(f.files().size(), 200u) << "the 100 copies used just now, with their types";
  EXPECT_EQ(f.cache->lockedIDs(), 0u);
}

// Calls for one id exclude each other while the table drops and makes its lock again: several
// callers that each download a copy and remove it never have two downloads of it under way.
TEST(Cache, CallsForOneIdStillRunOneAfterTheOther) {
  Fixture f;
  std::atomic<int> inFlight{0}, peak{0};
  f.serve("f1", Reply{});
  f.srv.on("GET", "/blob/f1", [&](const RecordedRequest&) {
    const int now = inFlight.fetch_add(1) + 1;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    inFlight.fetch_sub(1);
    return Reply{.headers = {{"Content-Type", "text/plain"}}, .body = "again"};
  });
  constexpr int kCallers = 4, kRounds = 25;
  std::vector<std::future<int>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(std::async(std::launch::async, [&] {
      int served = 0;
      for (int i = 0; i < kRounds; ++i) {
        auto got = f.cache->Get(bg(), "TOK", "f1");
        if (got.ok() && got->contentType == "text/plain") ++served;
        f.cache->Remove("f1");
      }
      return served;
    }));
  }
  int served = 0;
  for (auto& c : callers) served += c.get();
  EXPECT_EQ(served, kCallers * kRounds);
  EXPECT_EQ(peak.load(), 1);
  EXPECT_EQ(f.cache->lockedIDs(), 0u);
}

// A file of n bytes in the cache folder, last used age ago.
void put(const std::string& dir, const std::string& name, std::size_t n, fs::file_time_type::duration age) {
  fs::create_directories(dir);
  testlib::writeFile(dir + "/" + name, std::string(n, 'x'));
  fs::last_write_time(dir + "/" + name, fs::file_time_type::clock::now() - age);
}

// Waits until the folder holds exactly want; the last listing.
std::vector<std::string> settlesTo(const Fixture& f, const std::vector<std::string>& want) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (f.files() != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  return f.files();
}

// Over its bound at start, the folder loses its least recently used copies, each with its type
// file (a download that broke off long ago first); a copy shown again is young.
TEST(Cache, BoundRemovesTheLeastRecentlyUsedCopiesWithTheirTypes) {
  Fixture f;
  f.cache = NewCache(f.dir, f.c, 1000);
  for (const auto& [id, age] :
       std::vector<std::pair<std::string, std::chrono::hours>>{{"f1", 3h}, {"f2", 2h}, {"f3", 1h}}) {
    put(f.dir, id, 400, age);
    put(f.dir, id + ".type", 10, age);
  }
  put(f.dir, "f4.part", 300, 5h);
  auto hit = f.cache->Get(bg(), "TOK", "f1");
  ASSERT_TRUE(hit.ok()) << hit.error().text();
  EXPECT_EQ(f.srv.requestCount(), 0u);
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(f.dir + "/f1"), 1min) << "used now";
  EXPECT_EQ(f.cache->Usage().UsedBytes, 1530u);

  f.cache->Start();  // 1530 bytes over 1000: down to 900 at most
  EXPECT_EQ(settlesTo(f, {"f1", "f1.type", "f3", "f3.type"}),
            (std::vector<std::string>{"f1", "f1.type", "f3", "f3.type"}));
  EXPECT_EQ(f.cache->Usage().UsedBytes, 820u);
  EXPECT_EQ(f.cache->Usage().LimitBytes, 1000u);
}

// A download that takes the folder past its bound starts a sweep; the new copy stays.
TEST(Cache, DownloadPastTheBoundStartsASweep) {
  Fixture f;
  f.cache = NewCache(f.dir, f.c, 1000);
  put(f.dir, "f1", 400, 3h);
  put(f.dir, "f1.type", 10, 3h);
  f.cache->Start();
  f.serve("f9", Reply{.headers = {{"Content-Type", "image/png"}}, .body = std::string(800, 'p')});
  auto got = f.cache->Get(bg(), "TOK", "f9");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(settlesTo(f, {"f9", "f9.type"}), (std::vector<std::string>{"f9", "f9.type"}));
}

// Clearing spares a copy whose id a call holds: here a download under way over the partial
// file an earlier one left.
TEST(Cache, ClearSparesCopiesInUse) {
  Fixture f;
  put(f.dir, "f0", 100, 2h);
  put(f.dir, "f0.type", 9, 2h);
  put(f.dir, "f1.part", 50, 2h);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.serve("f1", Reply{});
  f.srv.on("GET", "/blob/f1", [released](const RecordedRequest&) {
    released.wait_for(kBound);
    return Reply{.headers = {{"Content-Type", "text/plain"}}, .body = "late"};
  });
  auto download = std::async(std::launch::async, [&] { return f.cache->Get(bg(), "TOK", "f1"); });
  ASSERT_TRUE(f.srv.waitForRequests(2, kBound));  // the id is held while it downloads
  const CacheUsage left = f.cache->Clear();
  EXPECT_EQ(f.files(), (std::vector<std::string>{"f1.part"}));
  EXPECT_EQ(left.UsedBytes, 50u);
  release.set_value();
  ASSERT_TRUE(download.get().ok());
  EXPECT_EQ(f.files(), (std::vector<std::string>{"f1", "f1.type"}));
}

TEST(Opener, OnlyWebAddressesAreOpened) {
  std::vector<std::vector<std::string>> spawned;
  auto spawn = [&](const std::vector<std::string>& argv) {
    spawned.push_back(argv);
    return base::Error();
  };
  for (const char* bad : {"ftp://x/y", "file:///etc/passwd", "/tmp/x", "HTTPS://x", "Http://x", "", "javascript:x"}) {
    EXPECT_EQ(OpenInBrowserWith(bad, spawn).text(), "下载地址不合法") << bad;
  }
  EXPECT_TRUE(spawned.empty());
  EXPECT_FALSE(OpenInBrowserWith("https://oss/x?a=1&b=2", spawn));
  EXPECT_FALSE(OpenInBrowserWith("http://h/y", spawn));
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{openerCommand(), "https://oss/x?a=1&b=2"}));
  EXPECT_EQ(OpenInBrowserWith("https://x", [](const std::vector<std::string>&) {
              return base::Error::make("no opener");
            }).text(),
            "no opener");
}

// The real opener runs the program found in PATH with the address as its one argument, never
// through a shell. A stand-in opener records what it was given.
TEST(Opener, SpawnsWithoutAShell) {
  testlib::TempDir dir;
  const std::string out = dir.path() + "/args";
  const std::string fake = dir.path() + "/" + openerCommand();
  testlib::writeFile(fake, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                                out + "'\n");
  fs::permissions(fake, fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() + ":/usr/bin:/bin").c_str(), 1);
  const std::string url = "https://h/x?a=1;touch " + dir.path() + "/pwned&b=$(id)";
  base::Error err = OpenInBrowser(url);
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(err) << err.text();
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(testlib::readFile(out), "1|" + url);
  EXPECT_FALSE(fs::exists(dir.path() + "/pwned"));

  EXPECT_TRUE(spawnDetached({dir.path() + "/no-such-program"}));
}

}  // namespace
}  // namespace cloud

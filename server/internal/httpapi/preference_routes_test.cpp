// The preferences routes and the caches' space and clearing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "cloud/cloud.h"
#include "config/preferences.h"
#include "httpapi/server.h"
#include "testlib/process.h"
#include "tts/speech_cache.h"

namespace httpapi {
namespace preference_routes_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;

// Sends requests straight into the server's handler and checks the answers together with what is
// left on disk. The fixture ties a preferences store, a speech cache and a drive cache to folders
// inside one temporary directory. A PUT changes the store, the speech cache takes its bound from
// that same store, and the cache routes report what the folders hold. Tests fill those folders
// with files of known size and age, so byte counts and the order of removal can be worked out by
// hand. The last test wires up none of these parts and pins the answers given then.
constexpr char kToken[] = "t0ken";
// 1048576 bytes. The byte counts expected below are multiples of it: 5 MiB is 5242880 and 60 MiB
// is 62914560.
constexpr std::uint64_t kMiB = 1 << 20;

struct Answer {
  int code = 0;
  std::string body;
  // Only for a body known to be JSON, since the parse result is dereferenced unchecked.
  Value json() const { return *base::json::parse(body); }
};

// The routes over a preferences file and a speech cache folder of their own, wired as start-up
// wires them: the cache's bound is the preference.
struct Prefs {
  // Declared first because the paths below are built from it in declaration order; it is also
  // destroyed last, after the store, the cache and the server.
  testlib::TempDir dir;
  // The constructor creates the two cache folders but not this one, so the store opens with no
  // file and the first GET shows the defaults.
  std::string file = dir.path() + "/Quillon/preferences.json";
  std::string speechDir = dir.path() + "/tts";
  std::string driveDir = dir.path() + "/cloud-cache";
  std::shared_ptr<config::PreferenceStore> prefs = *config::PreferenceStore::Open(file);
  // The bound is a function that reads the store when called, so a PUT takes effect without a new
  // cache. A preference of 100 becomes 104857600 bytes. The lambda holds its own reference to the
  // store.
  std::shared_ptr<tts::SpeechCache> speech = std::make_shared<tts::SpeechCache>(tts::SpeechCacheOptions{
      .dir = speechDir,
      .limitBytes =
          [p = prefs] { return static_cast<std::uint64_t>(p->Get().SpeechCacheLimitMB) * config::kBytesPerMB; },
  });
  std::unique_ptr<Server> s = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  HandlerFunc h;

  Prefs() {
    s->preferences.prefs = prefs;
    s->preferences.speechCache = speech;
    s->SetCloud(cloud::New("http://127.0.0.1:9"), cloud::NewCache(driveDir, cloud::New("http://127.0.0.1:9")));
    h = s->Handler();
    // put() opens files with O_CREAT, which does not create missing parent folders.
    fs::create_directories(speechDir);
    fs::create_directories(driveDir);
  }
  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    auto r = Request::withBody(method, target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return Answer{w.code(), w.body()};
  }
  // A sparse file of n MiB in folder, last used age ago: its size counts, it takes no disk.
  static void put(const std::string& folder, const std::string& name, std::uint64_t mib,
                  fs::file_time_type::duration age) {
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // An ASSERT needs a function returning void, and a failure leaves put() only, not the test
    // that called it.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(mib * kMiB)), 0);
    ::close(fd);
    // Comes after ftruncate, which would otherwise set the modification time to now and lose the
    // age.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
};

TEST(PreferenceRoutes, PutTakesWhatFitsAndRefusesTheRest) {
  Prefs p;
  auto got = p.call("GET", "/api/preferences");
  ASSERT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "{\"speechCacheLimitMB\":1024,\"autoResume\":true}\n");

  struct Case {
    std::string body;
    int code;
    std::string answer;  // the whole stored object, or the error's text
  };
  const std::string bound = R"({"error":"speechCacheLimitMB 须为 100 到 102400 之间的整数"})";
  const std::string flag = R"({"error":"autoResume 须为 true 或 false"})";
  // The rows run in order against one store, so each builds on the last accepted one: {} still
  // answers 512. 100 and 102400 are accepted, 99 and 102401 refused. A body with one good and one
  // bad field is refused whole: the 200 beside a null autoResume is not kept, as the GET after the
  // loop shows.
  const std::vector<Case> cases = {
      {R"({"speechCacheLimitMB":512})", 200, R"({"speechCacheLimitMB":512,"autoResume":true})"},
      {R"({})", 200, R"({"speechCacheLimitMB":512,"autoResume":true})"},
      {R"({"autoResume":false})", 200, R"({"speechCacheLimitMB":512,"autoResume":false})"},
      {R"({"speechCacheLimitMB":100})", 200, R"({"speechCacheLimitMB":100,"autoResume":false})"},
      {R"({"speechCacheLimitMB":102400,"autoResume":true})", 200, R"({"speechCacheLimitMB":102400,"autoResume":true})"},
      {R"({"speechCacheLimitMB":99})", 400, bound},
      {R"({"speechCacheLimitMB":102401})", 400, bound},
      {R"({"speechCacheLimitMB":512.5})", 400, bound},
      {R"({"speechCacheLimitMB":"512"})", 400, bound},
      {R"({"speechCacheLimitMB":null})", 400, bound},
      {R"({"autoResume":1})", 400, flag},
      {R"({"autoResume":"false"})", 400, flag},
      {R"({"speechCacheLimitMB":200,"autoResume":null})", 400, flag},
      {R"({"autoplay":true})", 400, R"({"error":"没有这项偏好设置: autoplay"})"},
      {R"([512])", 400, R"({"error":"偏好设置须为一个 JSON 对象"})"},
  };
  for (const Case& c : cases) {
    auto put = p.call("PUT", "/api/preferences", c.body);
    EXPECT_EQ(put.code, c.code) << c.body;
    EXPECT_EQ(put.body, c.answer + "\n") << c.body;
  }
  EXPECT_EQ(p.call("PUT", "/api/preferences", "{not json").code, 400);
  // The refused ones wrote nothing: the file and the store hold the last good values.
  EXPECT_EQ(p.call("GET", "/api/preferences").body, "{\"speechCacheLimitMB\":102400,\"autoResume\":true}\n");
  // The file is indented and has no final newline, unlike the one-line answer of the route.
  EXPECT_EQ(testlib::readFile(p.file), "{\n  \"speechCacheLimitMB\": 102400,\n  \"autoResume\": true\n}");
}

// A lower bound applies before the answer; the space in use is what the folder holds, and
// clearing empties both caches.
TEST(PreferenceRoutes, ALowerBoundSweepsAndClearingEmptiesBothCaches) {
  Prefs p;
  Prefs::put(p.speechDir, "a.mp3", 60, 3h);
  Prefs::put(p.speechDir, "b.mp3", 60, 2h);
  Prefs::put(p.speechDir, "c.mp3", 60, 1h);
  Prefs::put(p.driveDir, "f1", 5, 1h);
  // The empty file adds nothing to the 5242880 bytes in use, but clearing must remove it too for
  // the folder to end up empty.
  Prefs::put(p.driveDir, "f1.type", 0, 1h);

  auto before = p.call("GET", "/api/cache");
  ASSERT_EQ(before.code, 200);
  // Three files of 60 MiB make 188743680 bytes, well under the default bound of 1024 MiB.
  EXPECT_EQ(before.json(), Value::parse(R"({"speech":{"usedBytes":188743680,"limitBytes":1073741824,"files":3},)"
                                        R"("drive":{"usedBytes":5242880,"limitBytes":1073741824}})"));

  // 180 MiB must fit into 100. Removing a.mp3, the oldest, leaves 120, still too much; removing
  // b.mp3 leaves 60, so c.mp3 stays. The checks follow at once, so the sweep must be over when the
  // PUT answers.
  ASSERT_EQ(p.call("PUT", "/api/preferences", R"({"speechCacheLimitMB":100})").code, 200);
  EXPECT_FALSE(fs::exists(p.speechDir + "/a.mp3"));
  EXPECT_FALSE(fs::exists(p.speechDir + "/b.mp3"));
  EXPECT_TRUE(fs::exists(p.speechDir + "/c.mp3"));
  EXPECT_EQ(p.call("GET", "/api/cache").json()["speech"],
            Value::parse(R"({"usedBytes":62914560,"limitBytes":104857600,"files":1})"));

  auto cleared = p.call("POST", "/api/cache/clear");
  ASSERT_EQ(cleared.code, 200);
  // Clearing empties the folders but keeps the lowered bound of 100 MiB.
  EXPECT_EQ(cleared.json(), Value::parse(R"({"speech":{"usedBytes":0,"limitBytes":104857600,"files":0},)"
                                         R"("drive":{"usedBytes":0,"limitBytes":1073741824}})"));
  EXPECT_TRUE(fs::is_empty(p.speechDir));
  EXPECT_TRUE(fs::is_empty(p.driveDir));
}

// Without a store or caches (a server wired without them) the routes say so or answer nothing
// in use.
TEST(PreferenceRoutes, WithoutStoreOrCaches) {
  auto s = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  HandlerFunc h = s->Handler();
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    auto r = Request::withBody(method, target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return Answer{w.code(), w.body()};
  };
  // 500 rather than 404: the route exists even when no store is behind it.
  EXPECT_EQ(call("GET", "/api/preferences").code, 500);
  EXPECT_EQ(call("PUT", "/api/preferences", "{}").code, 500);
  auto cache = call("POST", "/api/cache/clear");
  EXPECT_EQ(cache.code, 200);
  EXPECT_EQ(cache.json()["speech"]["usedBytes"], 0);
}

}  // namespace preference_routes_test
}  // namespace httpapi

// The built program, run as the desktop program runs it: no arguments, a fresh home folder.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "re2/re2.h"
#include "store/store.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/raw_http.h"
#include "testlib/sqlite_files.h"
#include "types/types.h"

#include <sqlite3.h>

namespace {

using namespace std::chrono_literals;

// Start-up under the sanitizers is slow; this only bounds a hang.
constexpr auto kStartBound = 60s;

std::map<std::string, std::string> envFor(const std::string& home, bool watch = false) {
  std::map<std::string, std::string> env{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"SDL_AUDIODRIVER", "dummy"}};
  if (!watch) env["QUILLON_NO_PARENT_WATCH"] = "1";
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(k)) env[k] = v;
  }
  return env;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int portOf(const std::string& line) {
  int port = 0;
  RE2::PartialMatch(line, R"("port":(\d+))", &port);
  return port;
}

TEST(Server, StartsInAnEmptyHomeAndPrintsOnlyTheHandshake) {
  testlib::TempDir home;
  testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
  auto line = p.readLine(kStartBound);
  ASSERT_TRUE(line) << p.err();
  EXPECT_TRUE(RE2::FullMatch(*line, R"(\{"port":\d+,"token":"[0-9a-f]{48}"\})")) << *line;
  const int port = portOf(*line);
  std::string token;
  RE2::PartialMatch(*line, R"re("token":"([0-9a-f]+)")re", &token);

  const std::string app = home.path() + "/.config/Quillon";
  EXPECT_TRUE(isDir(app + "/accounts/_guest"));
  auto cfg = base::json::parse(testlib::readFile(app + "/config.json"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->size(), 14u);
  EXPECT_EQ((*cfg)["ttsVoice"], "longanhuan");
  EXPECT_EQ((*cfg)["segmentGapMs"], 700);

  auto health = testlib::httpExchange(static_cast<uint16_t>(port),
                                       "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(health.ok()) << health.error().text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");

  auto denied = testlib::httpExchange(static_cast<uint16_t>(port),
                                       "GET /api/config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->status, 401);

  auto unknown = testlib::httpExchange(
      static_cast<uint16_t>(port),
      "GET /api/nothing HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 404);

  // No signal handler of ours or of a library stands in the way of SIGTERM.
  p.kill(SIGTERM);
  EXPECT_EQ(p.wait(kStartBound), -SIGTERM);
  // Nothing but the hand-shake line ever reached standard output.
  EXPECT_EQ(p.out(), *line + "\n");
  EXPECT_NE(p.err().find("quillon sidecar listening on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << p.err();
}

// The program raises its soft limit on open files to the hard one at start and says so, with the
// bound on connections without the token that follows from it.
TEST(Server, RaisesItsOpenFilesLimitAtStart) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_GT(rl.rlim_max, 200u);
  const std::string hard = std::to_string(rl.rlim_max);
  testlib::TempDir home;
  testlib::Process p({"/usr/bin/prlimit", "--nofile=200:" + hard, QUILLON_SERVER_BIN}, envFor(home.path()));
  auto line = p.readLine(kStartBound);
  ASSERT_TRUE(line) << p.err();
  const std::size_t bound = std::min<std::size_t>(512, std::max<std::size_t>(16, rl.rlim_max / 4));
  EXPECT_NE(p.err().find("files: open-files limit " + hard + " (was 200); at most " + std::to_string(bound) +
                         " connections without the token"),
            std::string::npos)
      << p.err();
  const std::string limits = testlib::readFile("/proc/" + std::to_string(p.pid()) + "/limits");
  EXPECT_TRUE(RE2::PartialMatch(limits, "Max open files +" + hard + " +" + hard + " ")) << limits;
}

TEST(Server, ServesWithTheSilentPlayerWhenAudioCannotStart) {
  testlib::TempDir home;
  auto env = envFor(home.path());
  env["SDL_AUDIODRIVER"] = "no-such-driver";
  testlib::Process p({QUILLON_SERVER_BIN}, env);
  auto line = p.readLine(kStartBound);
  ASSERT_TRUE(line) << p.err();
  // The player is made beside the start: its line may follow the hand-shake.
  EXPECT_TRUE(p.waitErr("audio: 音频输出初始化失败，改用静音播放器: ", kStartBound)) << p.err();
  auto health = testlib::httpExchange(static_cast<uint16_t>(portOf(*line)),
                                       "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);
}

TEST(Server, UnknownDefaultDeviceIsLoggedAndTheStartGoesOn) {
  testlib::TempDir home;
  std::string app = home.path() + "/.config/Quillon";
  ASSERT_EQ(std::system(("mkdir -p '" + app + "'").c_str()), 0);
  testlib::writeFile(app + "/config.json", "{\"defaultDeviceId\":\"abcd\",\"segmentGapMs\":-5}");
  testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
  ASSERT_TRUE(p.readLine(kStartBound)) << p.err();
  EXPECT_TRUE(p.waitErr("audio: 默认输出设备 \"abcd\" 不可用，改用系统默认: ", kStartBound)) << p.err();
}

// Runs the server as the grandchild of this test through a shell that exits as soon as the
// server has printed its hand-shake (so the watch has seen the shell as its parent); this
// process then adopts the server and can read its exit code.
struct Orphan {
  pid_t pid = 0;
  std::unique_ptr<testlib::Process> shell;
};

Orphan startOrphan(const std::string& home, std::map<std::string, std::string> env) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Orphan o;
  const std::string fifo = home + "/handshake.fifo";
  ::mkfifo(fifo.c_str(), 0600);
  o.shell = std::make_unique<testlib::Process>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "\"$0\" > \"$1\" & echo \"pid:$!\"; read line < \"$1\"; echo \"$line\"",
                               QUILLON_SERVER_BIN, fifo},
      env);
  for (int i = 0; i < 3 && !o.pid; ++i) {
    auto line = o.shell->readLine(kStartBound);
    if (!line) break;
    RE2::FullMatch(*line, R"(pid:(\d+))", &o.pid);
  }
  return o;
}

std::optional<int> waitPid(pid_t pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(Server, ExitsWithCodeZeroWhenItsParentIsGone) {
  testlib::TempDir home;
  auto o = startOrphan(home.path(), envFor(home.path(), /*watch=*/true));
  ASSERT_GT(o.pid, 1);
  auto code = waitPid(o.pid, kStartBound);
  ASSERT_TRUE(code) << "server still running without its parent";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(RE2::PartialMatch(o.shell->err(), R"(parent process \d+ is gone, exiting)")) << o.shell->err();
}

TEST(Server, WatchSwitchedOffByAnyValue) {
  testlib::TempDir home;
  auto env = envFor(home.path(), /*watch=*/true);
  env["QUILLON_NO_PARENT_WATCH"] = "0";
  auto o = startOrphan(home.path(), env);
  ASSERT_GT(o.pid, 1);
  // Wait for the hand-shake, then past two polls of the watch.
  std::optional<std::string> line;
  for (int i = 0; i < 3; ++i) {
    line = o.shell->readLine(kStartBound);
    if (line && line->rfind("{\"port\"", 0) == 0) break;
  }
  ASSERT_TRUE(line);
  EXPECT_FALSE(waitPid(o.pid, 5s)) << "server exited although the watch is off";
  ::kill(o.pid, SIGKILL);
  waitPid(o.pid, kStartBound);
}

}  // namespace

namespace {

std::string guestDB(const std::string& home) {
  const std::string dir = home + "/.config/Quillon/accounts/_guest";
  EXPECT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  return dir + "/quillon.db";
}

std::string tokenOf(const std::string& line) {
  std::string token;
  RE2::PartialMatch(line, R"re("token":"([0-9a-f]+)")re", &token);
  return token;
}

TEST(Server, MarksSessionsLeftLiveAsFailedBeforeServing) {
  testlib::TempDir home;
  const std::string path = guestDB(home.path());
  {
    auto db = store::NewSQLite(path);
    ASSERT_TRUE(db.ok()) << db.error().text();
    types::LiveSession s;
    s.RoomID = "room-1";
    s.Status = "live";
    s.StartedAt = 1000;
    ASSERT_TRUE((*db)->CreateSession(s).ok());
    s.ID.clear();
    s.Status = "ended";
    s.EndedAt = 2000;
    ASSERT_TRUE((*db)->CreateSession(s).ok());
  }
  testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
  ASSERT_TRUE(p.readLine(kStartBound)) << p.err();
  EXPECT_NE(p.err().find("store: 1 个未结束的场次已标记为异常退出"), std::string::npos) << p.err();
  auto db = store::NewSQLite(path);
  ASSERT_TRUE(db.ok());
  auto list = (*db)->ListSessions("");
  ASSERT_TRUE(list.ok());
  int failed = 0;
  for (auto& s : *list) {
    if (s.Status == "failed") {
      ++failed;
      EXPECT_EQ(s.FailReason, "程序异常退出");
      EXPECT_GT(s.EndedAt, 2000);
    }
  }
  EXPECT_EQ(failed, 1);
}

// Every file in dir whose name begins with prefix.
std::vector<std::string> filesBeginning(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first half of a database of several pages.
std::string halfOfADatabase(const std::string& scratch) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(scratch.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE products (id TEXT PRIMARY KEY, title TEXT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                         "INSERT INTO products SELECT 'p' || i, printf('%.500c', 'x') FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  const std::string whole = testlib::readFile(scratch);
  EXPECT_GT(whole.size(), 16u * 4096u);
  return whole.substr(0, whole.size() / 2);
}

// A settings file or a database the server cannot use is kept aside beside it, byte for byte;
// the server starts anyway, with the defaults or a fresh database, says why in its log and keeps
// a notice for the page until the page dismisses it. A sound start moves nothing.
TEST(Server, DamagedFilesAreKeptAsideAndTheStartGoesOn) {
  testlib::TempDir scratch;
  std::string random(8192, '\0');
  std::mt19937 bytes(7);
  for (char& c : random) c = static_cast<char>(bytes() & 0xff);
  struct Row {
    std::string name;
    std::string file;     // "config.json" or "quillon.db"; "" for a sound start
    std::string content;
    std::string cause;   // in the notice
    std::string detail;  // in the log
  };
  const std::vector<Row> rows = {
      {"sound files", "", "", "", ""},
      {"empty settings", "config.json", "", "文件是空的", "unexpected end of JSON input"},
      {"settings that are no JSON", "config.json", "{not json", "内容不是有效的 JSON", "invalid character 'n'"},
      {"settings of the wrong type", "config.json", R"({"segmentGapMs":"fast"})", "有一项的值不合要求",
       "json: cannot unmarshal string into field Config.segmentGapMs of type int64"},
      {"settings that are an array", "config.json", "[1,2]", "内容不是一个 JSON 对象", "cannot unmarshal array"},
      {"settings of binary bytes", "config.json", std::string("\x00\xff\xfe\x01", 4) + random.substr(0, 64),
       "内容不是有效的 JSON", "invalid character"},
      {"preferences that are no JSON", "preferences.json", "{\"speechCacheLimitMB\":", "内容不是有效的 JSON",
       "unexpected end of JSON input"},
      {"preferences of the wrong type", "preferences.json", R"({"speechCacheLimitMB":"lots"})", "有一项的值不合要求",
       "speechCacheLimitMB"},
      {"a database of random bytes", "quillon.db", random, "数据库文件已损坏", "file is not a database"},
      {"a database cut in half", "quillon.db", halfOfADatabase(scratch.path() + "/whole.db"), "数据库文件已损坏",
       "damaged database"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testlib::TempDir home;
    const std::string app = home.path() + "/.config/Quillon";
    const std::string dir = row.file == "quillon.db" ? app + "/accounts/_guest" : app;
    ASSERT_EQ(std::system(("mkdir -p '" + app + "/accounts/_guest'").c_str()), 0);
    if (!row.file.empty()) testlib::writeFile(dir + "/" + row.file, row.content);

    testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
    auto line = p.readLine(kStartBound);
    ASSERT_TRUE(line) << p.err();
    const auto port = static_cast<uint16_t>(portOf(*line));
    const std::string auth = "Authorization: Bearer " + tokenOf(*line) + "\r\n";
    auto ask = [&](const std::string& method, const std::string& path) {
      return testlib::httpExchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + auth +
                                              "Connection: close\r\n\r\n");
    };
    auto notices = ask("GET", "/api/notices");
    ASSERT_TRUE(notices.ok());
    ASSERT_EQ(notices->status, 200);
    auto list = base::json::parse(notices->body);
    ASSERT_TRUE(list.ok()) << notices->body;

    if (row.file.empty()) {
      EXPECT_EQ(*list, base::json::Value::array());
      EXPECT_EQ(filesBeginning(app, "config.json.damaged-"), std::vector<std::string>{});
      EXPECT_EQ(filesBeginning(app, "preferences.json"), std::vector<std::string>{})
          << "written at the first change only";
      EXPECT_EQ(filesBeginning(app + "/accounts/_guest", "quillon.db.damaged-"), std::vector<std::string>{});
      continue;
    }
    const auto copies = filesBeginning(dir, row.file + ".damaged-");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(RE2::FullMatch(copies[0], R"(.*\.damaged-\d{8}T\d{6}Z)")) << copies[0];
    EXPECT_EQ(testlib::readFile(dir + "/" + copies[0]), row.content);
    // One notice for the copy, named after it; in Chinese, the English detail in the log.
    const std::string stamp = copies[0].substr(copies[0].find(".damaged-") + 9);
    const std::string id = row.file == "config.json"        ? "config-" + stamp
                           : row.file == "preferences.json" ? "preferences-" + stamp
                                                            : "database-_guest-" + stamp;
    ASSERT_EQ(list->size(), 1u) << notices->body;
    EXPECT_EQ((*list)[0]["id"], id);
    EXPECT_EQ((*list)[0]["copy"], dir + "/" + copies[0]);
    std::string message = (*list)[0]["message"].get<std::string>();
    EXPECT_NE(message.find("（" + row.cause + "）"), std::string::npos) << message;
    ASSERT_NE(message.find(dir + "/" + copies[0]), std::string::npos) << message;
    message.erase(message.find(dir + "/" + copies[0]), dir.size() + 1 + copies[0].size());
    RE2::GlobalReplace(&message, "JSON", "");
    EXPECT_FALSE(RE2::PartialMatch(message, "[A-Za-z]")) << message;
    const std::string logged = row.file == "config.json"        ? "config: damaged settings file: "
                               : row.file == "preferences.json" ? "preferences: damaged preferences file: "
                                                                : "store: open sqlite ";
    EXPECT_NE(p.err().find(logged), std::string::npos) << p.err();
    EXPECT_NE(p.err().find(row.detail), std::string::npos) << p.err();
    if (row.file == "preferences.json") {
      auto prefs = ask("GET", "/api/preferences");
      ASSERT_TRUE(prefs.ok());
      EXPECT_EQ(prefs->body, "{\"speechCacheLimitMB\":1024,\"autoResume\":true}\n");
    } else if (row.file == "config.json") {
      auto cfg = base::json::parse(testlib::readFile(app + "/config.json"));
      ASSERT_TRUE(cfg.ok());
      EXPECT_EQ(cfg->size(), 14u);
      EXPECT_EQ((*cfg)["segmentGapMs"], 700);
    } else {
      auto products = ask("GET", "/api/products");
      ASSERT_TRUE(products.ok());
      EXPECT_EQ(products->status, 200);
      EXPECT_EQ(products->body, "[]\n");
    }

    auto dismissed = ask("DELETE", "/api/notices/" + id);
    ASSERT_TRUE(dismissed.ok());
    EXPECT_EQ(dismissed->status, 204);
    auto after = ask("GET", "/api/notices");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->body, "[]\n");
  }
}

// After the hand-shake line the speech cache is brought within the bound of the preferences,
// the least recently used clips first.
TEST(Server, TheSpeechCacheIsBroughtWithinItsBoundAtStart) {
  testlib::TempDir home;
  const std::string app = home.path() + "/.config/Quillon";
  const std::string tts = home.path() + "/.cache/Quillon/tts";
  std::filesystem::create_directories(app);
  std::filesystem::create_directories(tts);
  testlib::writeFile(app + "/preferences.json", R"({"speechCacheLimitMB":100})");
  int hours = 3;
  for (const char* name : {"old.mp3", "mid.mp3", "new.mp3"}) {
    // 60 MiB each, sparse: the size counts, no disk is taken.
    testlib::writeFile(tts + "/" + name, "");
    std::filesystem::resize_file(tts + "/" + name, 60u << 20);
    std::filesystem::last_write_time(tts + "/" + name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours--));
  }
  testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
  auto line = p.readLine(kStartBound);
  ASSERT_TRUE(line) << p.err();
  const auto until = std::chrono::steady_clock::now() + kStartBound;
  while (std::filesystem::exists(tts + "/mid.mp3") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(tts + "/old.mp3"));
  EXPECT_FALSE(std::filesystem::exists(tts + "/mid.mp3"));
  EXPECT_TRUE(std::filesystem::exists(tts + "/new.mp3"));
}

// Whether a broadcast that died may start again by itself is this machine's preference: off in
// the file at start, then on through the route.
TEST(Server, TheAutomaticResumeFollowsThePreference) {
  testlib::TempDir home;
  const std::string app = home.path() + "/.config/Quillon";
  std::filesystem::create_directories(app);
  testlib::writeFile(app + "/preferences.json", R"({"autoResume":false})");
  testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
  auto line = p.readLine(kStartBound);
  ASSERT_TRUE(line) << p.err();
  const auto port = static_cast<uint16_t>(portOf(*line));
  const std::string auth = "Authorization: Bearer " + tokenOf(*line) + "\r\n";
  auto ask = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return testlib::httpExchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: " +
                                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  auto state = [&] {
    auto got = ask("GET", "/api/live/autoresume");
    EXPECT_TRUE(got.ok());
    auto v = base::json::parse(got.ok() ? got->body : "");
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : base::json::Value();
  };
  EXPECT_EQ(state()["enabled"], false);
  EXPECT_EQ(state()["code"], "disabled");
  auto on = ask("PUT", "/api/preferences", R"({"autoResume":true})");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->status, 200) << on->body;
  EXPECT_EQ(state()["enabled"], true);
  EXPECT_EQ(state()["code"], "none");
}

// A notice outlives the server (a sign-in restarts it before the page could show it) until the
// page dismisses it, and the dismissal outlives it too: the next starts find the copy again and
// tell of it no more. They find the mended files sound and move nothing more.
TEST(Server, ANoticeIsKeptAcrossRestartsUntilDismissed) {
  testlib::TempDir home;
  const std::string app = home.path() + "/.config/Quillon";
  ASSERT_EQ(std::system(("mkdir -p '" + app + "'").c_str()), 0);
  testlib::writeFile(app + "/config.json", "{not json");
  auto notices = [&](const std::string& method, const std::string& path) {
    testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
    auto line = p.readLine(kStartBound);
    EXPECT_TRUE(line) << p.err();
    if (!line) return std::string();
    const auto port = static_cast<uint16_t>(portOf(*line));
    auto got = testlib::httpExchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                tokenOf(*line) + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::to_string(got->status) + " " + got->body : std::string();
  };
  const std::string first = notices("GET", "/api/notices");
  std::string id;
  EXPECT_TRUE(RE2::PartialMatch(first, R"re("id":"(config-\d{8}T\d{6}Z)")re", &id)) << first;
  EXPECT_EQ(notices("GET", "/api/notices"), first);  // the second start: the same notice
  EXPECT_EQ(notices("DELETE", "/api/notices/" + id), "204 ");
  EXPECT_EQ(notices("GET", "/api/notices"), "200 []\n");
  EXPECT_EQ(notices("GET", "/api/notices"), "200 []\n");
  EXPECT_EQ(filesBeginning(app, "config.json.damaged-").size(), 1u);
  EXPECT_EQ(testlib::readFile(app + "/notices-dismissed.json"),
            "[\"" + app + "/" + filesBeginning(app, "config.json.damaged-")[0] + "\"]");
}

// A damaged file on a full disk is moved aside, and the defaults or the fresh database cannot be
// written: the start ends before any notice could be (for the preferences, written at the first
// change only, the start goes on, its notice in memory only). Once there is room again, the next
// start tells of the copy all the same; a second damage gets a notice of its own beside the
// first. (A limit of no bytes on the files the server writes stands in for the full disk: every
// write it tries fails.)
TEST(Server, ACopyMovedAsideOnAFullDiskIsToldOfAtTheNextStart) {
  struct Row {
    std::string file;  // under the application folder
    std::string kind;
    std::string logged;  // the start on the full disk says
    bool ends;
  };
  const Row rows[] = {
      {"accounts/_guest/quillon.db", "database", "a new database could not be made", true},
      {"config.json", "config", "the defaults could not be written", true},
      {"preferences.json", "preferences", "the defaults are in use", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    testlib::TempDir home;
    const std::string app = home.path() + "/.config/Quillon";
    const std::string path = app + "/" + row.file;
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(dir.size() + 1);
    auto started = [&] {
      auto p = std::make_unique<testlib::Process>(std::vector<std::string>{QUILLON_SERVER_BIN}, envFor(home.path()));
      auto line = p->readLine(kStartBound);
      return std::make_pair(std::move(p), line.value_or(""));
    };
    auto ask = [](const std::string& line, const std::string& method, const std::string& target) {
      auto got = testlib::httpExchange(static_cast<uint16_t>(portOf(line)),
                                        method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                            tokenOf(line) + "\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(got.ok());
      return got.ok() ? got->body : std::string();
    };
    auto notices = [&](const std::string& line) {
      auto list = base::json::parse(ask(line, "GET", "/api/notices"));
      EXPECT_TRUE(list.ok());
      return list.ok() ? *list : base::json::Value::array();
    };
    auto damage = [&] {
      std::string bytes(8192, '\0');
      std::mt19937 random(11);
      for (char& c : bytes) c = static_cast<char>(random() & 0xff);
      testlib::writeFile(path, row.kind == "database" ? bytes : "{\"speechCacheLimitMB\":");
    };
    // A first start makes the settings and the database, as on any machine.
    {
      auto [p, line] = started();
      ASSERT_FALSE(line.empty()) << p->err();
    }
    damage();
    {
      testlib::Process full({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\"", QUILLON_SERVER_BIN},
                            envFor(home.path()));
      if (row.ends) {
        auto code = full.wait(kStartBound);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 1) << full.err();
        EXPECT_EQ(full.out(), "");
      } else {
        auto line = full.readLine(kStartBound);
        ASSERT_TRUE(line) << full.err();
        EXPECT_EQ(notices(*line).size(), 1u);
        // The notice is kept in memory only: its file cannot be written.
        EXPECT_TRUE(full.waitErr("notices: keeping them in " + app + "/notices.json", kStartBound)) << full.err();
      }
      EXPECT_TRUE(RE2::PartialMatch(
          full.err(), "kept as .*" + RE2::QuoteMeta(name) + R"(\.damaged-\d{8}T\d{6}Z, )" + RE2::QuoteMeta(row.logged)))
          << full.err();
    }
    const auto first = filesBeginning(dir, name + ".damaged-");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(app + "/notices.json"));

    // Room again: the notice of the copy (and for the database, a fresh, empty account).
    {
      auto [p, line] = started();
      ASSERT_FALSE(line.empty()) << p->err();
      if (row.kind == "database") EXPECT_EQ(ask(line, "GET", "/api/products"), "[]\n");
      const auto list = notices(line);
      ASSERT_EQ(list.size(), 1u) << list;
      const std::string stamp = first[0].substr(name.size() + 9);
      EXPECT_EQ(list[0]["id"], row.kind == "database" ? "database-_guest-" + stamp : row.kind + "-" + stamp);
      EXPECT_EQ(list[0]["copy"], dir + "/" + first[0]);
      const std::string message = list[0]["message"];
      EXPECT_NE(message.find("曾无法"), std::string::npos) << message;
      EXPECT_TRUE(message.ends_with("已原样保留在 " + dir + "/" + first[0] + "。")) << message;
      EXPECT_NE(p->err().find("notices: 1 damaged copies moved aside earlier and not told of yet"), std::string::npos)
          << p->err();
    }
    // A second damage: a second copy and a notice of its own; the first stays.
    damage();
    {
      auto [p, line] = started();
      ASSERT_FALSE(line.empty()) << p->err();
      const auto copies = filesBeginning(dir, name + ".damaged-");
      ASSERT_EQ(copies.size(), 2u);
      const auto list = notices(line);
      ASSERT_EQ(list.size(), 2u) << list;
      std::set<std::string> named, ids;
      for (const auto& n : list) {
        named.insert(n["copy"].get<std::string>());
        ids.insert(n["id"].get<std::string>());
      }
      EXPECT_EQ(named, (std::set<std::string>{dir + "/" + copies[0], dir + "/" + copies[1]}));
      EXPECT_EQ(ids.size(), 2u);
    }
  }
}

// A database a killed writer left with committed rows in its write-ahead log is sound: the start
// judges it without losing them and moves nothing aside.
TEST(Server, RowsCommittedInTheLogOfAKilledWriterAreServed) {
  testlib::TempDir home;
  const std::string path = guestDB(home.path());
  {
    auto db = store::NewSQLite(path);
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_FALSE((*db)->Close());
  }
  ASSERT_TRUE(testlib::runAndKill(
      path, "PRAGMA journal_mode=WAL; INSERT INTO products (id, title) VALUES ('p-log', '日志里的商品');"));
  ASSERT_GT(testlib::readFile(path + "-wal").size(), 0u);
  testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
  auto line = p.readLine(kStartBound);
  ASSERT_TRUE(line) << p.err();
  auto products = testlib::httpExchange(static_cast<uint16_t>(portOf(*line)),
                                         "GET /api/products HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                             tokenOf(*line) + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(products.ok());
  EXPECT_NE(products->body.find("\"id\":\"p-log\",\"title\":\"日志里的商品\""), std::string::npos) << products->body;
  EXPECT_EQ(filesBeginning(home.path() + "/.config/Quillon/accounts/_guest", "quillon.db.damaged-"),
            std::vector<std::string>{});
}

// A file that cannot be read or made is no damage: the start ends with the reason and nothing is
// moved.
TEST(Server, AFileThatCannotBeReadEndsTheStart) {
  for (const std::string file : {"config.json", "accounts/_guest/quillon.db"}) {
    SCOPED_TRACE(file);
    testlib::TempDir home;
    const std::string app = home.path() + "/.config/Quillon";
    // A folder where the file should be: reading it fails, as it does on a disk that refuses.
    ASSERT_EQ(std::system(("mkdir -p '" + app + "/" + file + "'").c_str()), 0);
    testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
    auto code = p.wait(kStartBound);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_TRUE(RE2::PartialMatch(p.err(), file == "config.json" ? R"(\d{6} config: )" : R"(\d{6} store: )")) << p.err();
    EXPECT_EQ(p.out(), "");
    const auto slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? app : app + "/" + file.substr(0, slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    EXPECT_EQ(filesBeginning(dir, name + ".damaged-"), std::vector<std::string>{});
  }
}

TEST(Server, OlderDatabaseIsUpgradedAndServed) {
  testlib::TempDir home;
  const std::string path = guestDB(home.path());
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    const char* legacy =
        "CREATE TABLE products (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', selling_points TEXT NOT NULL "
        "DEFAULT '', price TEXT NOT NULL DEFAULT '', notes TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE rules (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', template TEXT NOT NULL DEFAULT '', "
        "enabled INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO products (id, title, price) VALUES ('p-old', '老商品', '9.9');"
        "INSERT INTO rules (id, name, enabled) VALUES ('r-old', '老主播', 1);";
    ASSERT_EQ(sqlite3_exec(raw, legacy, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  testlib::Process p({QUILLON_SERVER_BIN}, envFor(home.path()));
  auto line = p.readLine(kStartBound);
  ASSERT_TRUE(line) << p.err();
  const auto port = static_cast<uint16_t>(portOf(*line));
  const std::string auth = "Authorization: Bearer " + tokenOf(*line) + "\r\n";
  auto products = testlib::httpExchange(port, "GET /api/products HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n");
  ASSERT_TRUE(products.ok());
  EXPECT_EQ(products->body,
            "[{\"id\":\"p-old\",\"title\":\"老商品\",\"sellingPoints\":\"\",\"price\":\"9.9\",\"notes\":\"\",\"image\":\"\"}]\n");
  auto rules = testlib::httpExchange(port, "GET /api/rules HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n");
  ASSERT_TRUE(rules.ok());
  auto v = base::json::parse(rules->body);
  ASSERT_TRUE(v.ok()) << rules->body;
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0]["name"], "老主播");
  EXPECT_EQ((*v)[0]["enabled"], true);
  EXPECT_EQ((*v)[0]["voice"], "");
}

}  // namespace

namespace {

// A session in session.json chooses the account's folder; the account routes and the catalogue
// reach the cloud service of HOME_BASE_URL with the session's token.
TEST(Server, SignedInSessionChoosesTheAccountFolder) {
  testlib::FakeHttpServer cloudSrv;
  cloudSrv.on("GET", "/api/v1/model-gateway/catalog",
              testlib::Reply{.body = R"({"data":{"models":[{"id":"m1","label":"M1"}]}})"});
  testlib::TempDir home;
  const std::string app = home.path() + "/.config/Quillon";
  ASSERT_EQ(std::system(("mkdir -p '" + app + "'").c_str()), 0);
  testlib::writeFile(app + "/session.json", R"({"token":"TK","phone":"+86 139-1234","oem":"live"})");
  auto env = envFor(home.path());
  env["HOME_BASE_URL"] = cloudSrv.baseURL() + "/";
  testlib::Process p({QUILLON_SERVER_BIN}, env);
  auto line = p.readLine(kStartBound);
  ASSERT_TRUE(line) << p.err();
  EXPECT_TRUE(isDir(app + "/accounts/861391234"));
  EXPECT_FALSE(isDir(app + "/accounts/_guest"));
  const auto port = static_cast<uint16_t>(portOf(*line));
  const std::string auth = "Authorization: Bearer " + tokenOf(*line) + "\r\n";
  auto st = testlib::httpExchange(port, "GET /api/home/status HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->body, "{\"required\":true,\"logged_in\":true,\"oem\":\"live\",\"phone\":\"+86 139-1234\"}\n");
  auto models = testlib::httpExchange(port, "GET /api/models HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n");
  ASSERT_TRUE(models.ok());
  EXPECT_EQ(models->body, "[{\"id\":\"m1\",\"label\":\"M1\",\"category\":\"\",\"capabilities\":null}]\n");
  ASSERT_EQ(cloudSrv.requestCount(), 1u);
  EXPECT_EQ(cloudSrv.requests()[0].header("Authorization"), "Bearer TK");
}

}  // namespace

/*
 * Runs the program under test as a child process against fake model and speech services, and gives
 * end-to-end tests the means to drive and observe it. The fakes must be listening before a server
 * is launched, because their addresses go into its config file and environment. The child's first
 * output line yields the port and token that the HTTP calls and the event socket then use. Events
 * are gathered on a thread of their own, so a test notes the log's size, acts, and then waits for
 * an event from that mark on. Helpers build a ready shop, read the database read-only, flood the
 * port and count threads and descriptors through /proc.
 */
#include "harness.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "audio/tone.h"
#include "re2/re2.h"
#include "testlib/raw_http.h"

namespace e2e {

const char kScript[] =
    "开场｜家人们晚上好，欢迎来到直播间！\n"
    "留人｜先别走，今天的福利真的很大！\n"
    "卖点｜这款保温杯保温十二个小时，出门一整天都是热水。\n"
    "场景｜上班通勤、周末露营都能带上它。\n"
    "背书｜我们家已经卖出去好几万只了，回头客特别多。\n"
    "价格｜今天直播间只要三十九块九！\n"
    "逼单｜库存不多了，喜欢的赶紧点小黄车！\n"
    "收尾｜感谢家人们的支持，我们下一款见！\n";

// Wraps the text as a finished, non-streamed chat completion. Marshalling escapes the line breaks
// and quotes in the content, so a script of several lines can be passed as it is.
std::string chatReply(const std::string& content) {
  Json msg = {{"role", "assistant"}, {"content", content}};
  Json choice = {{"index", 0}, {"message", msg}, {"finish_reason", "stop"}};
  Json reply = {{"id", "cmpl-1"},
                {"object", "chat.completion"},
                {"choices", Json::array({choice})},
                {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 80}, {"total_tokens", 180}}}};
  return base::json::marshal(reply);
}

// At 48000 Hz a millisecond is 48 samples, so 300 ms gives 14400 samples, all of the one value.
// The factor and the rate must change together or the clip's length is wrong.
std::string clipWAV(int ms, std::int16_t sample) {
  return audio::encodeWAV16Mono(std::vector<std::int16_t>(static_cast<std::size_t>(ms) * 48, sample), 48000);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The condition is tried before the clock is looked at, so it runs at least once even with a zero
// bound, and once more after the sleep that crosses the deadline. A slow condition can therefore
// make the wait longer than the bound.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (fn()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

testlib::Reply failing(int status) {
  return testlib::Reply{.status = status,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = R"({"code":"Throttling","message":"injected failure"})"};
}

}  // namespace

// The handlers capture this, so the object must stay at one address while they can be called. They
// load the behaviour values anew on each request, which lets a test switch failures, delays or
// clip length while the program runs.
Fakes::Fakes() {
  model.on("POST", "/v1/chat/completions", [this](const testlib::RecordedRequest& req) {
    const auto delay = std::chrono::milliseconds(modelBehaviour.delayMs.load());
    // Zero means no injected failure. A failing answer keeps the configured delay, so a slow
    // failure can be played too.
    if (int st = modelBehaviour.failStatus.load()) {
      auto r = failing(st);
      r.delay = delay;
      return r;
    }
    return testlib::Reply{.headers = {{"Content-Type", "application/json"}},
                          .body = chatReply(replyFor ? replyFor(req.body) : std::string(kScript)),
                          .delay = delay};
  });
  speech.on("POST", kSpeechPath, [this](const testlib::RecordedRequest&) {
    const auto delay = std::chrono::milliseconds(speechBehaviour.delayMs.load());
    if (int st = speechBehaviour.failStatus.load()) {
      auto r = failing(st);
      r.delay = delay;
      return r;
    }
    // Synthesis takes two steps: the POST answers with an address on this same fake, and the audio
    // is fetched from there. The length travels in the address, so a later change of clipMs does
    // not touch clips already promised.
    const std::string url = speech.baseURL() + kClipPath + "?ms=" + std::to_string(clipMs.load());
    return testlib::Reply{.headers = {{"Content-Type", "application/json"}},
                          .body = R"({"output":{"audio":{"url":")" + url + R"("}},"request_id":"req-1"})",
                          .delay = delay};
  });
  speech.on("GET", kClipPath, [](const testlib::RecordedRequest& req) {
    // Stays 300 when the query carries no ms number.
    int ms = 300;
    RE2::PartialMatch(req.query, R"(ms=(\d+))", &ms);
    return testlib::Reply{.headers = {{"Content-Type", "audio/wav"}}, .body = clipWAV(ms)};
  });
}

// Only the POSTs are syntheses; fetching the clip is a GET to the same fake and must not count.
std::size_t Fakes::syntheses() const {
  std::size_t n = 0;
  for (const auto& r : speech.requests()) n += r.method == "POST";
  return n;
}

Json cloudAnswer(const std::string& name) {
  // Parsed once per test process and kept, so edits to the file during a run are not seen. A
  // missing file or name fails the test and hands back a null value instead of throwing.
  static const base::Result<Json> answers = base::json::parse(testlib::readFile(QUILLON_CLOUD_ANSWERS));
  if (!answers.ok() || !answers->is_object()) {
    ADD_FAILURE() << "the cloud's answers, " << QUILLON_CLOUD_ANSWERS << ", are missing or no JSON object"
                  << (answers.ok() ? "" : ": " + answers.error().text());
    return Json();
  }
  if (!answers->contains(name)) {
    ADD_FAILURE() << QUILLON_CLOUD_ANSWERS << " has no answer " << name;
    return Json();
  }
  return (*answers)[name];
}

Json fakeConfig(const Fakes& fakes, const Json& extra) {
  Json cfg = {{"llmBaseUrl", fakes.llmBaseURL()}, {"llmApiKey", "sk-test"}, {"llmModel", "test-model"},
              {"ttsProvider", "dashscope"},          {"ttsToken", "ds-key"},   {"ttsVoice", "longanhuan"},
              {"queueLowWatermark", 3},              {"segmentGapMs", 50}};
  // Merged by top-level key, after the defaults: an extra segmentGapMs of 0 replaces the 50 and
  // leaves the rest, while a nested value is replaced whole.
  for (auto it = extra.begin(); it != extra.end(); ++it) cfg[it.key()] = it.value();
  return cfg;
}

Home::Home() {
  const std::string mk = "mkdir -p '" + appDir() + "'";
  if (std::system(mk.c_str()) != 0) ADD_FAILURE() << mk;
}

void Home::writeConfig(const Json& cfg) const { testlib::writeFile(appDir() + "/config.json", base::json::marshal(cfg)); }

std::string Reply::error() const {
  return json.is_object() && json.contains("error") && json["error"].is_string() ? json["error"].get<std::string>()
                                                                                  : "";
}

// Fills in the fake's address on the by-value copy of the options before delegating, and only when
// the test has not set one of its own.
Server::Server(const Home& home, const Fakes& fakes, LaunchOptions options)
    : Server(home, [&] {
        if (options.dashscopeBaseURL.empty()) options.dashscopeBaseURL = fakes.speech.baseURL();
        return options;
      }()) {}

// The environment is put together here by name instead of being copied from the test's own, so
// HOME points at the test's directory and settings of the developer's shell are not added to it.
Server::Server(const Home& home, const LaunchOptions& options) {
  std::map<std::string, std::string> env{{"HOME", home.path()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"SDL_AUDIODRIVER", options.audioDriver},
                                         {"QUILLON_NO_PARENT_WATCH", "1"},
                                         {"HOME_BASE_URL", options.homeBaseURL}};
  if (!options.diskFile.empty()) env["SDL_DISKAUDIOFILE"] = options.diskFile;
  if (!options.dashscopeBaseURL.empty()) env["QUILLON_DASHSCOPE_BASE_URL"] = options.dashscopeBaseURL;
  // Sanitizer settings are the exception: they are handed on when set, so the child reports in the
  // same way as the test run asks.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(k)) env[k] = v;
  }
  // Comes last so that a test can override any of the variables above.
  for (const auto& [k, v] : options.extraEnv) env[k] = v;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> argv{options.program.empty() ? std::string(QUILLON_SERVER_BIN) : options.program};
  if (options.openFiles > 0) {
    const std::string n = std::to_string(options.openFiles);
    // prlimit sets the limit and then executes the program in its own place, so the process id
    // still belongs to the program, which the thread and descriptor counts rely on. Soft and hard
    // limit are equal, as in --nofile=256:256, so an unprivileged program cannot raise the soft
    // one again.
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + n + ":" + n});
  }
  proc_ = std::make_unique<testlib::Process>(argv, env);
  // The program has kStartBound to print its line. The measured start-up time runs from before the
  // process is created until this returns, prlimit included.
  auto line = proc_->readLine(kStartBound);
  startupTime_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  if (!line) {
    startupError_ = "no hand-shake line: " + proc_->err();
    return;
  }
  int port = 0;
  // The whole line must match: this key order, no spaces, and a token of exactly 48 lower-case hex
  // digits. Any change to the program's hand-shake has to be made here as well.
  if (!RE2::FullMatch(*line, R"re(\{"port":(\d+),"token":"([0-9a-f]{48})"\})re", &port, &token_)) {
    startupError_ = "not a hand-shake line: " + *line;
    return;
  }
  port_ = static_cast<uint16_t>(port);
}

// Each call opens its own connection and asks for it to be closed. A transport error fails the
// test and returns an empty reply; an HTTP error status does not, since tests also check refusals.
Reply Server::call(const std::string& method, const std::string& target, const std::string& body) const {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                    "\r\nConnection: close\r\n";
  // A POST or PUT without a body still announces Content-Length: 0, so the server knows that
  // nothing follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  auto r = testlib::httpExchange(port_, req);
  Reply out;
  if (!r.ok()) {
    ADD_FAILURE() << method << " " << target << ": " << r.error().text();
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  if (!out.body.empty()) {
    // A body that is not JSON leaves the json field untouched; the raw text remains in body for
    // messages.
    if (auto v = base::json::parse(out.body); v.ok()) out.json = std::move(v).value();
  }
  return out;
}

base::Result<testlib::WsClient> Server::ws(int rcvbuf) const {
  return testlib::WsClient::connect(port_, "/ws?token=" + token_, rcvbuf);
}

std::string Server::sanitizerReports() {
  const std::string err = proc_->err();
  std::string out;
  for (const char* marker : {"runtime error:", "Sanitizer"}) {
    // Takes up to 200 bytes before the first hit of each marker and 2000 in all: a hit at 500
    // gives bytes 300 to 2299. An empty result means that neither marker appeared.
    if (auto at = err.find(marker); at != std::string::npos) out += err.substr(at > 200 ? at - 200 : 0, 2000);
  }
  return out;
}

EventLog::EventLog(testlib::WsClient ws) : ws_(std::move(ws)) {
  // Started in the body, not the initializer list, so that every member the thread touches is
  // already constructed.
  reader_ = std::thread([this] { run(); });
}

EventLog::~EventLog() {
  // The flag must be set before the join, or the reader would go on waiting for events and the
  // join would not return.
  stop_ = true;
  reader_.join();
}

std::size_t EventLog::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

// Returns copies made under the lock, so the caller can walk them while the reader appends. A
// start at or past the end gives an empty list.
std::vector<Json> EventLog::since(std::size_t from) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (from >= events_.size()) return {};
  return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
}

Json EventLog::at(std::size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return i < events_.size() ? events_[i] : Json();
}

std::string EventLog::failure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

// Every poll scans again from the given index, inclusive, so an event that came before the call is
// found as well. Events are only appended, so the returned index stays valid and can be the start
// of the next wait.
std::optional<std::size_t> EventLog::waitFor(std::size_t from, const std::function<bool(const Json&)>& match,
                                              std::chrono::milliseconds bound) const {
  std::optional<std::size_t> found;
  eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu_);
        for (std::size_t i = from; i < events_.size(); ++i) {
          // The matcher runs with the mutex held; calling a method of this log from inside it
          // would deadlock.
          if (match(events_[i])) {
            found = i;
            return true;
          }
        }
        return false;
      },
      bound);
  return found;
}

std::optional<std::size_t> EventLog::waitType(std::size_t from, const std::string& type,
                                               std::chrono::milliseconds bound) const {
  return waitFor(from, [&](const Json& e) { return e["type"] == type; }, bound);
}

std::optional<std::size_t> EventLog::waitState(std::size_t from, const std::string& state,
                                                std::chrono::milliseconds bound) const {
  return waitFor(from, [&](const Json& e) { return e["type"] == "state" && e["payload"] == state; }, bound);
}

std::string EventLog::dump(std::size_t from) const {
  std::string out;
  for (const Json& e : since(from)) out += base::json::marshal(e) + "\n";
  return out;
}

void EventLog::run() {
  while (!stop_) {
    // Polls in short steps so that a stop is noticed within about 100 ms on a quiet socket.
    if (!ws_.raw().readable(100ms)) continue;
    auto m = ws_.recvText(testlib::kIoBound);
    // Locked only after the message has been received, so waiting on the network never blocks the
    // tests that read the log.
    std::lock_guard<std::mutex> lock(mu_);
    if (!m.ok()) {
      // The first receive or parse error ends the reader for good. Events collected so far stay
      // readable, and later waits simply run out their bound.
      failure_ = m.error().text();
      return;
    }
    auto v = base::json::parse(*m);
    if (!v.ok()) {
      failure_ = "not JSON: " + *m;
      return;
    }
    events_.push_back(std::move(v).value());
  }
}

// Looks at the steps before this one and skips at the first that was left out, skipped or fatally
// failed. If step 2 fails fatally, steps 3 and 4 both name step 2. A failed EXPECT is not fatal
// and lets the road go on.
void Road::SetUp() {
  if (GTEST_FLAG_GET(shuffle)) GTEST_SKIP() << "the steps of a road run only in their order, not shuffled";
  const auto* unit = ::testing::UnitTest::GetInstance();
  const ::testing::TestSuite* suite = unit->current_test_suite();
  const ::testing::TestInfo* self = unit->current_test_info();
  for (int i = 0; i < suite->total_test_count(); ++i) {
    const ::testing::TestInfo* step = suite->GetTestInfo(i);
    if (step == self) return;
    if (!step->should_run()) GTEST_SKIP() << "it follows " << step->name() << ", which this run leaves out";
    if (step->result()->Skipped()) GTEST_SKIP() << "the road ended before " << step->name();
    if (step->result()->HasFatalFailure()) GTEST_SKIP() << "the road ended in " << step->name();
  }
}

LaunchOptions onDisk(const std::string& file) {
  LaunchOptions options;
  options.audioDriver = "disk";
  options.diskFile = file;
  return options;
}

// ASSERT returns from this function only, so the caller must check for a fatal failure before
// using the pointers; the server may be set while events is not. The config is written first
// because the program is launched on that home.
void launchRoad(const Home& home, const Fakes& fakes, const LaunchOptions& options, std::unique_ptr<Server>& server,
                 std::unique_ptr<EventLog>& events) {
  home.writeConfig(fakeConfig(fakes));
  server = std::make_unique<Server>(home, fakes, options);
  ASSERT_TRUE(server->ok()) << "launch: " << server->startupError();
  auto ws = server->ws();
  ASSERT_TRUE(ws.ok()) << "events: " << ws.error().text();
  events = std::make_unique<EventLog>(std::move(ws).value());
}

// Each step needs the ids of the ones before: products and host, then the room, then its product
// list, then the scripts. A failure is recorded as non-fatal and the partly filled setup returned,
// so callers check HasFailure before going on.
ShopSetup makeShop(const Server& s, EventLog& events, bool withScripts) {
  ShopSetup shop;
  auto p1 = s.call("POST", "/api/products",
                   R"({"title":"保温杯","sellingPoints":"保温十二小时","price":"39.9","notes":"","image":"https://img.example/cup.png"})");
  auto p2 = s.call("POST", "/api/products", R"({"title":"帆布包","sellingPoints":"能装","price":"59"})");
  if (p1.status != 200 || p2.status != 200) {
    ADD_FAILURE() << "products: " << p1.body << " " << p2.body;
    return shop;
  }
  shop.product1 = p1.json["id"];
  shop.product2 = p2.json["id"];
  auto host = s.call("POST", "/api/rules", R"({"name":"小美","template":"热情的女主播","enabled":true,"voice":""})");
  if (host.status != 200) {
    ADD_FAILURE() << "host: " << host.body;
    return shop;
  }
  shop.host = host.json["id"];
  Json roomBody = {{"name", "晚场好物"}, {"loopMode", "sequence"}, {"hostIds", Json::array({shop.host})}};
  auto room = s.call("POST", "/api/rooms", roomBody);
  if (room.status != 201) {
    ADD_FAILURE() << "room: " << room.body;
    return shop;
  }
  shop.room = room.json["id"];
  auto set = s.call("PUT", shop.roomPath() + "/products",
                    R"([{"productId":")" + shop.product1 + R"(","isFocus":false},{"productId":")" + shop.product2 +
                        R"(","isFocus":true}])");
  if (set.status != 200) {
    ADD_FAILURE() << "room products: " << set.body;
    return shop;
  }
  if (!withScripts) return shop;
  // Taken before the request, since progress events may arrive before its reply does.
  const std::size_t mark = events.size();
  auto gen = s.call("POST", shop.roomPath() + "/scripts/generate");
  if (gen.status != 202) {
    ADD_FAILURE() << "generate: " << gen.body;
    return shop;
  }
  auto done = events.waitFor(mark, [](const Json& e) {
    // Two, because the room was given two products; the number must follow that list.
    return e["type"] == "script.progress" && e["payload"]["done"] == 2;
  });
  if (!done) ADD_FAILURE() << "no end of the generation: " << events.dump(mark);
  return shop;
}

namespace {

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    // SQLite usually hands out a handle even when opening fails. That handle carries the error
    // text and still has to be closed, which the destructor does; closing a null one does nothing.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << (db ? sqlite3_errmsg(db) : "out of memory");
    }
    // The program may be writing at the same moment.
    sqlite3_busy_timeout(db, 5000);
  }
  ~Db() { sqlite3_close(db); }
};

}  // namespace

std::vector<std::vector<std::string>> queryRows(const std::string& dbPath, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  Db d(dbPath);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(d.db);
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      // The text pointer is valid only until the next step, so it is copied at once. NULL and an
      // empty string both come out as "".
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    rows.push_back(std::move(row));
  }
  // Must come before d is destroyed: sqlite3_close refuses to close a connection that still has an
  // open statement.
  sqlite3_finalize(st);
  return rows;
}

// A sound database gives the single row "ok"; several problems are joined with "; ".
std::string integrityCheck(const std::string& dbPath) {
  auto rows = queryRows(dbPath, "PRAGMA integrity_check");
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : "; ") + (r.empty() ? "" : r[0]);
  return out;
}

// Takes the first opening mark and the first closing mark after it: "a[b]c" with "[" and "]" gives
// "b". A missing mark and an empty stretch both give "".
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  const auto a = s.find(open);
  if (a == std::string::npos) return "";
  const auto b = s.find(close, a + open.size());
  if (b == std::string::npos) return "";
  return s.substr(a + open.size(), b - a - open.size());
}

// Counts UTF-8 characters, not bytes, by stepping back over continuation bytes (10xxxxxx). For
// "a播", four bytes, the last character starts at byte 1, so n = 1 returns three bytes. A larger n
// than there are characters returns the whole string.
std::string lastChars(const std::string& s, std::size_t n) {
  std::size_t at = s.size();
  while (n > 0 && at > 0) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    --n;
  }
  return s.substr(at);
}

// The first connections stay silent and the rest go to the slow group. If one cannot be opened,
// the error is kept and the thread is not started. Both groups are complete before the thread runs
// and are not resized afterwards.
ConnFlood::ConnFlood(uint16_t port, int idle, int slow) {
  for (int i = 0; i < idle + slow; ++i) {
    auto c = testlib::RawConn::dial(port);
    if (!c.ok()) {
      error_ = "connection " + std::to_string(i) + ": " + c.error().text();
      return;
    }
    (i < idle ? idle_ : slow_).push_back(std::move(c).value());
  }
  trickle_ = std::thread([this] {
    // No blank line ever ends this header, so the request stays incomplete. At 4057 bytes, one
    // each 100 ms, it lasts more than six minutes.
    const std::string header = "GET /api/products HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(4000, 'x');
    for (std::size_t at = 0; at < header.size() && !stop_; ++at) {
      // The result is ignored because the program may close these connections at any time, and the
      // others must still get their byte.
      for (auto& c : slow_) (void)c.send(header.substr(at, 1));
      std::this_thread::sleep_for(100ms);
    }
  });
}

ConnFlood::~ConnFlood() {
  stop_ = true;
  // The thread uses slow_, so it must end before the members are destroyed. It is not joinable
  // when dialling failed.
  if (trickle_.joinable()) trickle_.join();
}

// No full request was sent, so a readable connection is taken as one the program has ended.
// Nothing is read from it, so a repeated call counts it again.
int ConnFlood::closed() {
  int n = 0;
  for (auto* group : {&idle_, &slow_}) {
    for (auto& c : *group) n += c.readable(0ms);
  }
  return n;
}

int threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the eight characters of "Threads:"; atoi passes over the blank that follows. A process
    // that is gone gives 0.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

int openFileCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  // The error code keeps a vanished process or a closed directory from throwing; the count then
  // stops where it was, or at 0.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace e2e

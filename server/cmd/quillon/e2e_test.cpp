// One whole broadcast, driven only through the HTTP routes and the WebSocket of the built
// program. The language model and the speech service are fakes on 127.0.0.1; the cloud account
// service is a dead local address, so the account stays signed out and nothing leaves the host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/tone.h"
#include "base/json.h"
#include "re2/re2.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/raw_http.h"
#include "testlib/ws_client.h"

namespace {

using namespace std::chrono_literals;
using Json = base::json::Value;

// Bounds against hangs only; nothing here asserts on how fast anything is.
constexpr auto kStartBound = 60s;
// The default limit for eventually() and so for the event waits. The longer bound above serves one
// purpose, waiting for the first line the new process prints.
constexpr auto kDeadline = 20s;

// The fake speech service answers both paths: a POST to the first returns a URL that points at the
// second, and a GET of that one returns the WAV bytes.
constexpr char kSpeechPath[] = "/api/v1/services/aigc/multimodal-generation/generation";
constexpr char kClipPath[] = "/audio/clip.wav";

// Eight typed lines, the way the model is asked to answer.
const char kScript[] =
    "开场｜家人们晚上好，欢迎来到直播间！\n"
    "留人｜先别走，今天的福利真的很大！\n"
    "卖点｜这款保温杯保温十二个小时，出门一整天都是热水。\n"
    "场景｜上班通勤、周末露营都能带上它。\n"
    "背书｜我们家已经卖出去好几万只了，回头客特别多。\n"
    "价格｜今天直播间只要三十九块九！\n"
    "逼单｜库存不多了，喜欢的赶紧点小黄车！\n"
    "收尾｜感谢家人们的支持，我们下一款见！\n";

// Gives the same eight lines whatever the prompt was, so both products end up with scripts of the
// same shape. The later checks lean on this: at least three lines per product, the first of type
// 开场.
std::string chat_reply() {
  Json msg = {{"role", "assistant"}, {"content", kScript}};
  Json choice = {{"index", 0}, {"message", msg}, {"finish_reason", "stop"}};
  Json reply = {{"id", "cmpl-1"},
                {"object", "chat.completion"},
                {"choices", Json::array({choice})},
                {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 80}, {"total_tokens", 180}}}};
  return base::json::marshal(reply);
}

// 0.3 s of a constant, non-zero sample at 48 kHz.
std::string clip_wav() { return audio::encodeWAV16Mono(std::vector<std::int16_t>(14400, 1200), 48000); }

// Milliseconds since the Unix epoch on the wall clock, the form in which plannedAt and the bounds
// of the schedule query are sent.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Packs year and day into one number so that two calls can be compared for a change of local date.
// tm_year counts from 1900 and tm_yday from 0, so 31 December 2024 gives 124365 and 1 January 2025
// gives 125000. The day alone would repeat from year to year.
int local_yday() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_year * 1000 + tm.tm_yday;
}

// The built program with its hand-shake read.
struct Server {
  std::unique_ptr<testlib::Process> proc;
  uint16_t port = 0;
  // Read together with the port from the first output line. call() sends it as a Bearer header,
  // while the WebSocket takes it as a query parameter.
  std::string token;
};

// The outcome of one HTTP request. status stays 0 when the exchange itself failed, so a check for
// a real status code fails as well.
struct Reply {
  int status = 0;
  std::string body;
  Json json;  // the parsed body; null when it is empty or no JSON

  // Gives an empty string for a body that is no object or has no "error" key, so a comparison with
  // an expected message fails without reading a field that is not there.
  std::string error() const { return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : ""; }
};

// Sends one request on its own connection and gathers the answer. A transport failure is recorded
// with ADD_FAILURE, which can be used in a function that returns a value, unlike the ASSERT
// macros; the caller then gets the empty Reply.
Reply call(const Server& s, const std::string& method, const std::string& target, const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + s.token +
                    "\r\nConnection: close\r\n";
  // A POST or PUT without a body still states Content-Length: 0, so the end of the request is
  // explicit. A GET or DELETE without a body carries neither header.
  if (!body.empty() || method == "POST" || method == "PUT") {
    // size() counts bytes, which is what Content-Length means. The name 小美 in a body adds 6, not
    // 2, because each of its characters takes three bytes in UTF-8.
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  auto r = testlib::http_exchange(s.port, req);
  Reply out;
  if (!r.ok()) {
    ADD_FAILURE() << method << " " << target << ": " << r.error().text();
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  if (!out.body.empty()) {
    // Text that does not parse leaves json null while body keeps the raw bytes for failure
    // messages.
    if (auto v = base::json::parse(out.body); v.ok()) out.json = std::move(v).value();
  }
  return out;
}

// Maps a missing, non-integer or unparsable count to 0, so a poll for a growing number just tries
// again after a bad answer.
int64_t sentences_of(const Json& current) {
  if (!current.is_object() || !current.contains("sentences") || !current["sentences"].is_number_integer()) return 0;
  return current["sentences"].get<int64_t>();
}

// Polls fn until it is true or the deadline passed.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds bound = kDeadline) {
  // The steady clock keeps the bound correct when the wall clock is set during the wait.
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The condition is tested before the deadline, so fn runs at least once, even with a bound of
    // zero, and once more after the last sleep. The wait can therefore overrun its bound by one
    // sleep of 50 ms plus the time fn takes.
    if (fn()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Reads every event of the WebSocket on its own thread and keeps them in arrival order.
class EventLog {
 public:
  explicit EventLog(testlib::WsClient ws) : ws_(std::move(ws)) {
    // Started in the constructor body, not in the initialiser list: reader_ is declared before
    // stop_, mu_ and events_, and run() must not touch those before they are constructed. The
    // thread holds this, so the object has to stay where it is.
    reader_ = std::thread([this] { run(); });
  }
  // The flag is set first, then the thread is joined, while the members it uses are still alive.
  // An idle reader sees the flag within about 100 ms; one in the middle of a receive finishes that
  // first. Joining also works after run() has returned on an error.
  ~EventLog() {
    stop_ = true;
    reader_.join();
  }

  // Serves as a bookmark: take it before an action and pass it as from afterwards. Events are only
  // appended, so an index stays valid for the life of the log.
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  std::vector<Json> since(std::size_t from) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Without this, an index past the end would form an iterator beyond end(). The result is a
    // copy, so callers can read it without the lock while the reader goes on appending.
    if (from >= events_.size()) return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
  }
  // Empty as long as the reader has met no receive error and no text that fails to parse.
  std::string failure() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }
  // The index of the first event at or after from that matches; nullopt at the deadline.
  std::optional<std::size_t> wait_for(std::size_t from, const std::function<bool(const Json&)>& match,
                                      std::chrono::milliseconds bound = kDeadline) const {
    std::optional<std::size_t> found;
    // The boolean result can be dropped, because found is set exactly when the poll succeeded.
    // Each poll scans again from the start index, so an event that arrived before the call is
    // found too and the lowest matching index wins.
    eventually(
        [&] {
          // Held for one scan and released during the sleep, so the reader can append between
          // polls. match runs under this lock and must not call methods of the same log: the mutex
          // is not recursive and that would deadlock.
          std::lock_guard<std::mutex> lock(mu_);
          for (std::size_t i = from; i < events_.size(); ++i) {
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
  std::optional<std::size_t> wait_type(std::size_t from, const std::string& type) const {
    return wait_for(from, [&](const Json& e) { return e["type"] == type; });
  }
  // The payload of a state event is the bare state name, not an object.
  std::optional<std::size_t> wait_state(std::size_t from, const std::string& state) const {
    return wait_for(from, [&](const Json& e) { return e["type"] == "state" && e["payload"] == state; });
  }

 private:
  void run() {
    while (!stop_) {
      // The short wait lets the loop look at stop_ again when no message comes.
      if (!ws_.raw().readable(100ms)) continue;
      // Received before the lock is taken, so a slow message does not hold up threads that are
      // searching the log.
      auto m = ws_.recv_text(testlib::kIoBound);
      std::lock_guard<std::mutex> lock(mu_);
      // The first error ends the thread for good. Events gathered so far stay readable, but a wait
      // for a later one then runs to its deadline, which is why some failure messages print
      // failure() as well.
      if (!m.ok()) {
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

  // Used by the reader thread alone once the constructor has started it, so it needs no lock.
  testlib::WsClient ws_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  // Guards events_ and failure_; mutable so that the const readers can lock it. stop_ is atomic
  // and stays outside it.
  mutable std::mutex mu_;
  std::vector<Json> events_;
  std::string failure_;
};

std::string dump(const std::vector<Json>& events) {
  std::string out;
  for (const Json& e : events) out += base::json::marshal(e) + "\n";
  return out;
}

// The steps build on each other: records, scripts, start, pause and focus, stop, lists, then a
// second run. ASSERT is used where later steps need the value, EXPECT where the test can go on.
// Locals are destroyed in reverse order, so the event log joins its thread first, then the process
// object goes, then the home directory, and the fakes last.
TEST(EndToEnd, WholeBroadcastOverHttpAndWebSocket) {
  // ---- Outside services ----
  std::atomic<int> llm_delay_ms{1500};
  testlib::FakeHttpServer model;
  // The delay is read anew for each request. At 1500 ms the generation job is still running when
  // the second generate request and the delete arrive, and both must be refused for that reason.
  model.on("POST", "/v1/chat/completions", [&](const testlib::RecordedRequest&) {
    return testlib::Reply{.headers = {{"Content-Type", "application/json"}},
                          .body = chat_reply(),
                          .delay = std::chrono::milliseconds(llm_delay_ms.load())};
  });
  testlib::FakeHttpServer speech;
  // Built from the fake's own base URL, so the address in the synthesis answer leads the program
  // back to the same local server for the download.
  const std::string clip_url = speech.base_url() + kClipPath;
  speech.on("POST", kSpeechPath,
            testlib::Reply{.headers = {{"Content-Type", "application/json"}},
                           .body = R"({"output":{"audio":{"url":")" + clip_url + R"("}},"request_id":"req-1"})"});
  speech.on("GET", kClipPath, testlib::Reply{.headers = {{"Content-Type", "audio/wav"}}, .body = clip_wav()});

  // ---- The program, signed out, with settings that point at the fakes ----
  testlib::TempDir home;
  const std::string app = home.path() + "/.config/Quillon";
  // The directory must exist before config.json is written into it. The single quotes keep a path
  // with spaces in one piece.
  ASSERT_EQ(std::system(("mkdir -p '" + app + "'").c_str()), 0);
  // The base URL ends in a slash on purpose to exercise the joining: the fake model listens on
  // /v1/chat/completions, so a doubled slash would miss that route.
  Json cfg = {{"llmBaseUrl", model.base_url() + "/v1/"}, {"llmApiKey", "sk-test"}, {"llmModel", "test-model"},
              {"ttsProvider", "dashscope"},                {"ttsToken", "ds-key"},    {"ttsVoice", "longanhuan"},
              {"queueLowWatermark", 3},                    {"segmentGapMs", 50}};
  testlib::write_file(app + "/config.json", base::json::marshal(cfg));

  std::map<std::string, std::string> env{{"HOME", home.path()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"SDL_AUDIODRIVER", "dummy"},
                                         {"QUILLON_NO_PARENT_WATCH", "1"},
                                         {"HOME_BASE_URL", "http://127.0.0.1:9"},
                                         {"QUILLON_DASHSCOPE_BASE_URL", speech.base_url()}};
  // Sanitizer settings of the test's own environment are copied into the map for the program; a
  // variable that is not set is left out.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(k)) env[k] = v;
  }
  Server s;
  s.proc = std::make_unique<testlib::Process>(std::vector<std::string>{QUILLON_SERVER_BIN}, env);
  auto line = s.proc->read_line(kStartBound);
  ASSERT_TRUE(line) << s.proc->err();
  int port = 0;
  // The whole line must have this form, with nothing before or after it. For example
  // {"port":40123,"token":"0a1f"} gives port 40123 and token 0a1f. The port is parsed into an int
  // and then narrowed to the field's type.
  ASSERT_TRUE(RE2::FullMatch(*line, R"re(\{"port":(\d+),"token":"([0-9a-f]+)"\})re", &port, &s.token)) << *line;
  s.port = static_cast<uint16_t>(port);

  auto status = call(s, "GET", "/api/home/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json["logged_in"], false) << status.body;
  auto got_cfg = call(s, "GET", "/api/config");
  ASSERT_EQ(got_cfg.status, 200);
  // The address comes back with its trailing slash, just as it was written to the file.
  EXPECT_EQ(got_cfg.json["llmBaseUrl"], model.base_url() + "/v1/");
  EXPECT_EQ(got_cfg.json["ttsProvider"], "dashscope");

  auto ws = testlib::WsClient::connect(s.port, "/ws?token=" + s.token);
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  // Recording starts before the first record is created, so no later step has to subscribe before
  // it acts.
  EventLog events(std::move(ws).value());

  // ---- Records: two products, one host, one room ----
  auto p1 = call(s, "POST", "/api/products",
                 R"({"title":"保温杯","sellingPoints":"保温十二小时","price":"39.9","notes":"","image":"https://img.example/cup.png"})");
  ASSERT_EQ(p1.status, 200) << p1.body;
  auto p2 = call(s, "POST", "/api/products", R"({"title":"帆布包","sellingPoints":"能装","price":"59"})");
  ASSERT_EQ(p2.status, 200) << p2.body;
  // Later checks tell the two products apart by id alone, hence the test below that they differ.
  // Only the first has an image and neither has a script yet.
  const std::string id1 = p1.json["id"], id2 = p2.json["id"];
  ASSERT_FALSE(id1.empty());
  ASSERT_NE(id1, id2);

  auto host = call(s, "POST", "/api/rules", R"({"name":"小美","template":"热情的女主播","enabled":true,"voice":""})");
  ASSERT_EQ(host.status, 200) << host.body;
  const std::string host_id = host.json["id"];
  ASSERT_FALSE(host_id.empty());

  // One hour ahead, 3,600,000 ms, so the planned entry comes after the session that this test
  // starts.
  const int64_t planned = now_ms() + 3'600'000;
  // The spaces around the name are there to be trimmed; the answer must hold the bare name.
  Json room_body = {{"name", "  晚场好物  "},
                    {"category", "家居"},
                    {"plannedAt", planned},
                    {"loopMode", "sequence"},
                    {"hostIds", Json::array({host_id})}};
  auto room = call(s, "POST", "/api/rooms", base::json::marshal(room_body));
  ASSERT_EQ(room.status, 201) << room.body;
  const std::string room_id = room.json["id"];
  ASSERT_FALSE(room_id.empty());
  EXPECT_EQ(room.json["name"], "晚场好物");
  const std::string rp = "/api/rooms/" + room_id;

  // Two focus products in one request are refused; the request after it sends the list again with
  // a single focus.
  auto bad_focus = call(s, "PUT", rp + "/products",
                        R"([{"productId":")" + id1 + R"(","isFocus":true},{"productId":")" + id2 + R"(","isFocus":true}])");
  EXPECT_EQ(bad_focus.status, 400);
  EXPECT_EQ(bad_focus.error(), "只能设置一个主推商品");
  // The order of this array is the order of the room. The focus goes to the second product, so the
  // later check that the broadcast opens with the first shows that sequence mode follows the order
  // and not this flag.
  auto set = call(s, "PUT", rp + "/products",
                  R"([{"productId":")" + id1 + R"(","isFocus":false},{"productId":")" + id2 + R"(","isFocus":true}])");
  ASSERT_EQ(set.status, 200) << set.body;
  ASSERT_EQ(set.json.size(), 2u) << set.body;

  auto detail = call(s, "GET", rp);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.json["displayStatus"], "draft");
  EXPECT_EQ(detail.json["productCount"], 2);
  // The cover is the image of the first product, the only one that has one.
  EXPECT_EQ(detail.json["cover"], "https://img.example/cup.png");
  ASSERT_EQ(detail.json["products"].size(), 2u);
  EXPECT_EQ(detail.json["products"][0]["id"], id1);
  EXPECT_EQ(detail.json["products"][1]["isFocus"], true);

  // Not ready yet: neither product has a script.
  auto early = call(s, "POST", rp + "/start");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.error(), "直播间还不能开播:以下商品还没有话术:保温杯、帆布包") << early.body;

  // ---- Scripts: one job for the room, one progress event per product ----
  const std::size_t before_gen = events.size();
  // Without a body the job covers both products. The answer is 202 because the work goes on after
  // it; progress arrives as events.
  auto gen = call(s, "POST", rp + "/scripts/generate");
  ASSERT_EQ(gen.status, 202) << gen.body;
  EXPECT_EQ(gen.json["total"], 2);
  // Refused although it names just one product: a room takes one generation job at a time.
  auto again = call(s, "POST", rp + "/scripts/generate", R"({"productIds":[")" + id1 + R"("]})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.error(), "这个直播间正在生成话术");
  auto del_gen = call(s, "DELETE", rp);
  EXPECT_EQ(del_gen.status, 409);
  EXPECT_EQ(del_gen.error(), "直播间话术正在生成,请稍后再删除");

  // Searches from the bookmark taken before the job was requested, so progress that came in during
  // the refused requests above still counts.
  auto progress = [&](int done) {
    return events.wait_for(before_gen, [&](const Json& e) {
      return e["type"] == "script.progress" && e["payload"]["done"] == done;
    });
  };
  auto first = progress(1);
  auto second = progress(2);
  ASSERT_TRUE(first && second) << dump(events.since(before_gen)) << events.failure() << s.proc->err();
  EXPECT_LT(*first, *second);
  // Products are worked through in room order: done 1 belongs to the first product and done 2 to
  // the second.
  for (auto [at, pid] : {std::pair{*first, id1}, std::pair{*second, id2}}) {
    // since(at)[0] is the event at index at. It is copied into a value because the vector returned
    // by since() is gone at the end of the statement; a reference would dangle.
    const Json e = events.since(at)[0];
    EXPECT_EQ(e["payload"]["roomId"], room_id);
    EXPECT_EQ(e["payload"]["productId"], pid);
    EXPECT_EQ(e["payload"]["total"], 2);
    EXPECT_EQ(e["payload"]["error"], "") << base::json::marshal(e);
  }
  EXPECT_GE(model.request_count(), 2u);
  // The check above does not stop the test, so this guards the access to the first request.
  if (model.request_count() > 0) {
    auto req = model.requests()[0];
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
    auto body = base::json::parse(req.body);
    ASSERT_TRUE(body.ok()) << req.body;
    EXPECT_EQ((*body)["model"], "test-model");
    EXPECT_EQ((*body)["stream"], false);
  }
  // From here on the fake model answers at once.
  llm_delay_ms = 0;

  auto scripts = call(s, "GET", rp + "/scripts");
  ASSERT_EQ(scripts.status, 200);
  ASSERT_EQ(scripts.json.size(), 2u) << scripts.body;
  for (const Json& sc : scripts.json) {
    EXPECT_GE(sc["lines"].size(), 3u) << scripts.body;
    if (!sc["lines"].empty()) {
      EXPECT_EQ(sc["lines"][0]["type"], "开场") << scripts.body;
    }
  }
  auto ready = call(s, "GET", rp);
  EXPECT_EQ(ready.json["displayStatus"], "ready") << ready.body;
  // Two products with at least three lines each.
  EXPECT_GE(ready.json["lineCount"].get<int>(), 6);

  // ---- Go live ----
  std::string device;
  auto devices = call(s, "GET", "/api/audio/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  // On a host that lists no device this stays empty, and the empty id is sent and later expected
  // back in the session.
  if (devices.json.is_array() && !devices.json.empty()) device = devices.json[0]["id"];

  // Half an hour over the limit of 72. The refusal leaves the room free to start just below.
  auto bad_hours = call(s, "POST", rp + "/start", R"({"maxHours":72.5})");
  EXPECT_EQ(bad_hours.status, 400);
  EXPECT_EQ(bad_hours.error(), "最长直播时长需在 0 到 72 小时之间");

  // Taken before the request, because events can arrive ahead of the HTTP answer.
  const std::size_t before_start = events.size();
  Json start_body = {{"output", "pc"}, {"deviceId", device}, {"voice", "longanhuan"}, {"maxHours", 1}};
  auto start = call(s, "POST", rp + "/start", base::json::marshal(start_body));
  ASSERT_EQ(start.status, 200) << start.body << s.proc->err();
  const std::string session_id = start.json["sessionId"];
  ASSERT_FALSE(session_id.empty());
  EXPECT_EQ(start.json["state"], "running");
  ASSERT_TRUE(start.json.contains("autoStopAt")) << start.body;
  const int64_t auto_stop_at = start.json["autoStopAt"];

  // Each wait below starts at the index the one before it found, so the chain proves the order
  // preparing, running, product, lines, speech and not merely that each event occurred.
  auto preparing = events.wait_state(before_start, "preparing");
  ASSERT_TRUE(preparing) << dump(events.since(before_start));
  auto running = events.wait_state(*preparing, "running");
  ASSERT_TRUE(running) << dump(events.since(before_start));
  auto product_ev = events.wait_type(*running, "live.product");
  ASSERT_TRUE(product_ev) << dump(events.since(before_start)) << s.proc->err();
  {
    const Json e = events.since(*product_ev)[0];
    EXPECT_EQ(e["payload"]["roomId"], room_id);
    // Sequence mode starts with the first product of the room.
    EXPECT_EQ(e["payload"]["productId"], id1);
  }
  auto lines_ev = events.wait_type(*product_ev, "script.generated");
  ASSERT_TRUE(lines_ev) << dump(events.since(before_start));
  {
    const Json e = events.since(*lines_ev)[0];
    ASSERT_TRUE(e["payload"].is_array());
    EXPECT_GE(e["payload"].size(), 3u);
  }
  auto spoken = events.wait_type(*lines_ev, "speaking.sentence");
  ASSERT_TRUE(spoken) << dump(events.since(before_start)) << s.proc->err();
  {
    const Json e = events.since(*spoken)[0];
    EXPECT_EQ(e["payload"]["type"], "sentence.start");
    EXPECT_FALSE(e["payload"]["text"].get<std::string>().empty());
  }
  EXPECT_GE(speech.request_count(), 2u);  // a synthesis, then the clip's download
  if (speech.request_count() > 0) {
    auto req = speech.requests()[0];
    EXPECT_EQ(req.path, kSpeechPath);
    EXPECT_EQ(req.header("Authorization"), "Bearer ds-key");
    auto body = base::json::parse(req.body);
    ASSERT_TRUE(body.ok()) << req.body;
    EXPECT_EQ((*body)["input"]["voice"], "longanhuan");
  }

  // The sentence count grows.
  int64_t count = 0;
  ASSERT_TRUE(eventually([&] {
    auto cur = call(s, "GET", "/api/live/current");
    // Captured by reference, so the value of the last successful poll is still there after the
    // wait and becomes the base for the growth check.
    count = sentences_of(cur.json);
    return cur.status == 200 && count >= 1;
  })) << s.proc->err();
  const int64_t first_count = count;
  ASSERT_TRUE(eventually([&] {
    count = sentences_of(call(s, "GET", "/api/live/current").json);
    return count > first_count;
  })) << s.proc->err();
  {
    auto cur = call(s, "GET", "/api/live/current");
    EXPECT_EQ(cur.json["state"], "running");
    EXPECT_EQ(cur.json["roomId"], room_id);
    EXPECT_EQ(cur.json["sessionId"], session_id);
    EXPECT_EQ(cur.json["hostId"], host_id);
    EXPECT_EQ(cur.json["paused"], false);
    EXPECT_GT(cur.json["startedAt"].get<int64_t>(), 0);
    // One hour was asked for, so the stop time is the start time plus 3,600,000 ms.
    EXPECT_EQ(auto_stop_at, cur.json["startedAt"].get<int64_t>() + 3'600'000);
    auto plan = call(s, "GET", "/api/live/autostop");
    EXPECT_EQ(plan.json["roomId"], room_id);
    EXPECT_EQ(plan.json["sessionId"], session_id);
    EXPECT_EQ(plan.json["stopAt"], auto_stop_at);
  }

  // Only one room can be live; the live room cannot be deleted.
  auto twice = call(s, "POST", rp + "/start");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), "已有直播在进行,请先关闭");
  auto del_live = call(s, "DELETE", rp);
  EXPECT_EQ(del_live.status, 409);
  EXPECT_EQ(del_live.error(), "直播间正在直播,请先关闭直播");
  EXPECT_EQ(call(s, "GET", rp).json["displayStatus"], "live");
  auto other_stop = call(s, "POST", "/api/rooms/no-such-room/stop");
  EXPECT_EQ(other_stop.status, 409);
  EXPECT_EQ(other_stop.error(), "该直播间没有在直播");

  // ---- Pause, focus while paused, resume ----
  EXPECT_EQ(call(s, "POST", "/api/live/pause").status, 204);
  EXPECT_EQ(call(s, "POST", "/api/live/pause").status, 204);  // no change, no event
  // A pause is announced as another state event that still says "running"; the paused flag is read
  // from the current-state route. The search starts at the first spoken sentence, past the
  // "running" event of the start itself.
  auto paused_ev = events.wait_state(*spoken, "running");
  ASSERT_TRUE(paused_ev) << dump(events.since(*spoken));
  EXPECT_EQ(call(s, "GET", "/api/live/current").json["paused"], true);
  // Let a product taken just before the pause finish its announcement.
  std::this_thread::sleep_for(500ms);
  std::size_t mark = events.size();
  int pause_events = 0;
  // The comparison adds 1 for each state event. Two pause calls must give a total of one.
  for (const Json& e : events.since(*spoken)) pause_events += e["type"] == "state";
  EXPECT_EQ(pause_events, 1) << dump(events.since(*spoken));
  std::string last_taken;
  // Goes through the whole log, so the last announced product wins.
  for (const Json& e : events.since(0)) {
    if (e["type"] == "live.product") last_taken = e["payload"]["productId"];
  }
  // In sequence mode the other product would come next; the focus makes it this one again.
  auto not_here = call(s, "POST", "/api/live/focus", R"({"productId":"no-such-product"})");
  EXPECT_EQ(not_here.status, 400);
  EXPECT_EQ(not_here.error(), "商品 no-such-product 不在本直播间");
  auto focus = call(s, "POST", "/api/live/focus", R"({"productId":")" + last_taken + R"("})");
  EXPECT_EQ(focus.status, 204) << focus.body;
  // Gives a product that was wrongly taken during the pause time to show up in the log before it
  // is searched.
  std::this_thread::sleep_for(500ms);
  for (const Json& e : events.since(mark)) {
    EXPECT_NE(e["type"], "live.product") << "a product was taken while paused: " << dump(events.since(mark));
    EXPECT_NE(e["type"], "state") << dump(events.since(mark));
  }
  EXPECT_EQ(call(s, "POST", "/api/live/resume").status, 204);
  // No state event may have come since the mark, as just checked, so this one belongs to the
  // resume.
  auto resumed = events.wait_state(mark, "running");
  EXPECT_TRUE(resumed) << dump(events.since(mark));
  EXPECT_EQ(call(s, "GET", "/api/live/current").json["paused"], false);
  auto took = events.wait_type(mark, "live.product");
  ASSERT_TRUE(took) << dump(events.since(mark));
  EXPECT_EQ(events.since(*took)[0]["payload"]["productId"], last_taken) << dump(events.since(mark));

  // A focus while running: the product comes up.
  const std::string other = last_taken == id1 ? id2 : id1;
  mark = events.size();
  EXPECT_EQ(call(s, "POST", "/api/live/focus", R"({"productId":")" + other + R"("})").status, 204);
  // Matches on the product id as well as the type, so an announcement of the other product in
  // between is passed over.
  EXPECT_TRUE(events.wait_for(mark, [&](const Json& e) {
    return e["type"] == "live.product" && e["payload"]["productId"] == other;
  })) << dump(events.since(mark));
  // Speech goes on after the focus change.
  mark = events.size();
  EXPECT_TRUE(events.wait_type(mark, "speaking.sentence")) << dump(events.since(mark)) << s.proc->err();

  // ---- Stop ----
  mark = events.size();
  auto stop = call(s, "POST", rp + "/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.json["state"], "idle");
  auto stopping = events.wait_state(mark, "stopping");
  ASSERT_TRUE(stopping) << dump(events.since(mark));
  // The end of the session is announced between "stopping" and "idle", and the waits check that
  // order.
  auto ended = events.wait_for(*stopping, [&](const Json& e) {
    return e["type"] == "session.updated" && e["payload"]["status"] == "ended";
  });
  ASSERT_TRUE(ended) << dump(events.since(mark));
  EXPECT_TRUE(events.wait_state(*ended, "idle")) << dump(events.since(mark));
  const Json ended_session = events.since(*ended)[0]["payload"];
  EXPECT_EQ(ended_session["id"], session_id);

  auto idle = call(s, "GET", "/api/live/current");
  EXPECT_EQ(idle.json["state"], "idle");
  EXPECT_EQ(idle.json["roomId"], "");
  EXPECT_EQ(idle.json["sentences"], 0);
  // Compares the raw text, so the order of the keys and the final newline count too.
  EXPECT_EQ(call(s, "GET", "/api/live/autostop").body, "{\"roomId\":\"\",\"sessionId\":\"\",\"stopAt\":0}\n");
  auto stop_again = call(s, "POST", rp + "/stop");
  EXPECT_EQ(stop_again.status, 409);
  EXPECT_EQ(stop_again.error(), "该直播间没有在直播");
  for (const char* route : {"/api/live/pause", "/api/live/resume"}) {
    auto r = call(s, "POST", route);
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.error(), "没有正在直播的直播间") << route;
  }
  auto focus_idle = call(s, "POST", "/api/live/focus", R"({"productId":")" + id1 + R"("})");
  EXPECT_EQ(focus_idle.status, 409);
  EXPECT_EQ(focus_idle.error(), "没有正在直播的直播间");

  // ---- The session in the lists ----
  auto sessions = call(s, "GET", rp + "/sessions");
  ASSERT_EQ(sessions.status, 200);
  // Exactly one session: the starts refused for missing scripts, for too many hours and for a room
  // already live have left no record.
  ASSERT_EQ(sessions.json.size(), 1u) << sessions.body;
  const Json sess = sessions.json[0];
  EXPECT_EQ(sess["id"], session_id);
  EXPECT_EQ(sess["roomId"], room_id);
  EXPECT_EQ(sess["hostId"], host_id);
  EXPECT_EQ(sess["status"], "ended");
  EXPECT_EQ(sess["failReason"], "");
  EXPECT_EQ(sess["output"], "pc");
  EXPECT_EQ(sess["deviceId"], device);
  const int64_t started_at = sess["startedAt"], ended_at = sess["endedAt"];
  EXPECT_GE(ended_at, started_at);
  EXPECT_EQ(auto_stop_at, started_at + 3'600'000);
  const int64_t sentences = sess["sentences"];
  // The poll above saw the count pass first_count, so the stored total must be at least one more.
  EXPECT_GE(sentences, first_count + 1);
  EXPECT_EQ(ended_session["sentences"], sentences);

  auto after = call(s, "GET", rp);
  EXPECT_EQ(after.json["displayStatus"], "ended");
  EXPECT_EQ(after.json["sessionCount"], 1);
  EXPECT_EQ(after.json["lastSession"]["id"], session_id);

  // A margin of one second on each side keeps both entries within the window. They come back in
  // order of time, the session before the plan.
  const int64_t from = started_at - 1000, to = planned + 1000;
  auto sched = call(s, "GET", "/api/schedule?from=" + std::to_string(from) + "&to=" + std::to_string(to));
  ASSERT_EQ(sched.status, 200) << sched.body;
  ASSERT_EQ(sched.json.size(), 2u) << sched.body;
  EXPECT_EQ(sched.json[0]["kind"], "session");
  EXPECT_EQ(sched.json[0]["roomId"], room_id);
  EXPECT_EQ(sched.json[0]["roomName"], "晚场好物");
  EXPECT_EQ(sched.json[0]["at"], started_at);
  EXPECT_EQ(sched.json[0]["status"], "ended");
  EXPECT_EQ(sched.json[1]["kind"], "planned");
  EXPECT_EQ(sched.json[1]["at"], planned);
  EXPECT_EQ(sched.json[1]["status"], "planned");
  auto bad_sched = call(s, "GET", "/api/schedule?from=abc");
  EXPECT_EQ(bad_sched.status, 400);
  EXPECT_EQ(bad_sched.error(), "from 必须是毫秒时间戳");

  // Taken before the dashboard request and compared again after it.
  const int day = local_yday();
  auto dash = call(s, "GET", "/api/dashboard");
  ASSERT_EQ(dash.status, 200) << dash.body;
  ASSERT_EQ(dash.json["last7"].size(), 7u) << dash.body;
  if (local_yday() == day) {  // the figures of "today" only hold when no midnight came in between
    EXPECT_EQ(dash.json["today"]["sessions"], 1) << dash.body;
    EXPECT_EQ(dash.json["today"]["sentences"], sentences) << dash.body;
    // Whole seconds, rounded down: a run of 12,700 ms counts as 12.
    EXPECT_EQ(dash.json["today"]["durationSec"], (ended_at - started_at) / 1000) << dash.body;
  }
  ASSERT_EQ(dash.json["recent"].size(), 1u) << dash.body;
  EXPECT_EQ(dash.json["recent"][0]["id"], room_id);
  EXPECT_EQ(dash.json["recent"][0]["displayStatus"], "ended");
  EXPECT_EQ(dash.json["recent"][0]["lastSession"]["id"], session_id);

  // ---- A second, short broadcast that the chosen maximum time ends ----
  mark = events.size();
  auto short_run = call(s, "POST", rp + "/start", R"({"maxHours":0.0002})");  // 720 ms
  ASSERT_EQ(short_run.status, 200) << short_run.body;
  const std::string second_id = short_run.json["sessionId"];
  EXPECT_NE(second_id, session_id);
  // Waits for the log line first and for "stopping" after it, which ties the end of this run to
  // the time limit, as no stop request is sent.
  auto log_ev = events.wait_for(mark, [](const Json& e) {
    return e["type"] == "log" && e["payload"] == "已到设定的最长直播时长,自动下播";
  });
  ASSERT_TRUE(log_ev) << dump(events.since(mark));
  auto auto_stopping = events.wait_state(*log_ev, "stopping");
  ASSERT_TRUE(auto_stopping) << dump(events.since(mark));
  EXPECT_TRUE(events.wait_state(*auto_stopping, "idle")) << dump(events.since(mark));
  // Polls the list until it shows the second session as ended. The newest session comes first, so
  // it is entry 0 of two.
  ASSERT_TRUE(eventually([&] {
    auto list = call(s, "GET", rp + "/sessions");
    return list.json.is_array() && list.json.size() == 2u && list.json[0]["id"] == second_id &&
           list.json[0]["status"] == "ended";
  })) << call(s, "GET", rp + "/sessions").body;
  EXPECT_EQ(call(s, "GET", "/api/live/current").json["state"], "idle");

  // An empty text means that the socket stayed open and that what the reader received up to here
  // was valid JSON.
  EXPECT_EQ(events.failure(), "");
  // Nothing went wrong inside the program (its sanitizers report on standard error).
  const std::string err = s.proc->err();
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

}  // namespace

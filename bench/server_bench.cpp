// Measures the built quillon-server as the desktop program runs it: a child process with its
// hand-shake read, driven only through its HTTP API and WebSocket, with the language model and
// DashScope speech faked on 127.0.0.1. Prints one table (name, value, unit, how measured).
//
//  comment  time from a posted comment to the "speaking.sentence" of its answer, less the time
//           the fakes spent on the answer's requests and less any wait behind a clip that was
//           already playing (POST /api/interaction, and the comment feed with buying questions);
//  silence  the silences between clips in the raw output of SDL's disk driver, against the gap
//           the settings ask for;
//  cpu      CPU share and resident memory of an idle server and of one with a room live;
//  http     requests per second and latency of GET /api/health and GET /api/products over
//           keep-alive connections from a few client threads;
//  start    time from the start of the process to its hand-shake line;
//  flood    latency of the page's requests while a room is live, before and during a flood of
//           local connections that never show the token (idle ones and ones that send their
//           header a byte at a time), with the open-files limit the program raises itself to and
//           with 256 (soft and hard); what the program holds meanwhile.
//
// Usage: server_bench [--quick] [--only=comment,silence,cpu,http,start,flood] [--comments=N] [--feed=N]
//   [--paused=N] [--clips=N] [--gap-ms=N] [--idle-s=N] [--live-s=N] [--http-s=N] [--threads=N] [--starts=N]
//   [--model-delay-ms=N] [--speech-delay-ms=N] [--clip-ms=N] [--flood-idle=N] [--flood-slow=N] [--flood-s=N]
// Every flag can also be given in the environment as QUILLON_BENCH_<NAME> (QUILLON_BENCH_QUICK=1,
// QUILLON_BENCH_COMMENTS=5, ...); flags win. An unknown flag ends it with exit code 64.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flags.h"
#include "harness.h"
#include "testlib/raw_http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Json;

// ---- options ----

struct Options {
  bool quick = false;
  std::set<std::string> only;
  int comments = 12;      // answers through POST /api/interaction
  int feed = 4;           // answers through the comment feed
  int paused = 3;         // answers while the room is paused
  int clips = 30;         // clips of the silence run
  int gapMs = 250;        // gap of the silence run
  int idleS = 5;          // idle CPU window
  int liveS = 10;         // live CPU window
  int httpS = 3;          // per route
  int threads = 4;        // HTTP client threads
  int starts = 10;        // start-ups
  int modelDelayMs = 300;  // the model's answer time
  int speechDelayMs = 100;  // the speech service's answer time
  int clipMs = 400;       // length of every synthesised clip
  int floodIdle = 300;    // idle connections of the flood
  int floodSlow = 100;    // slow-header connections of the flood
  int floodS = 3;         // page requests before and during the flood, per limit

  bool run(const std::string& part) const { return only.empty() || only.count(part) > 0; }
};

Options parseOptions(int argc, char** argv) {
  const bench::Flags f("QUILLON_BENCH_",
                       {"quick", "only", "comments", "feed", "paused", "clips", "gap-ms", "idle-s", "live-s", "http-s",
                        "threads", "starts", "model-delay-ms", "speech-delay-ms", "clip-ms", "flood-idle", "flood-slow",
                        "flood-s"},
                       argc, argv);
  Options o;
  if (f.on("quick")) {
    o.quick = true;
    o.comments = 1;
    o.feed = 1;
    o.paused = 1;
    o.clips = 8;
    o.idleS = 2;
    o.liveS = 3;
    o.httpS = 1;
    o.starts = 3;
    o.floodS = 1;
  }
  f.number("comments", o.comments);
  f.number("feed", o.feed);
  f.number("paused", o.paused);
  f.number("clips", o.clips);
  f.number("gap-ms", o.gapMs);
  f.number("idle-s", o.idleS);
  f.number("live-s", o.liveS);
  f.number("http-s", o.httpS);
  f.number("threads", o.threads);
  f.number("starts", o.starts);
  f.number("model-delay-ms", o.modelDelayMs);
  f.number("speech-delay-ms", o.speechDelayMs);
  f.number("clip-ms", o.clipMs);
  f.number("flood-idle", o.floodIdle);
  f.number("flood-slow", o.floodSlow);
  f.number("flood-s", o.floodS);
  if (f.has("only")) {
    std::stringstream ss(f.text("only"));
    for (std::string part; std::getline(ss, part, ',');) {
      if (!part.empty()) o.only.insert(part);
    }
  }
  return o;
}

// ---- the table ----

struct Row {
  std::string name, value, unit, how;
};
std::vector<Row> g_rows;
std::vector<std::string> g_faults;

std::string fmtNum(double v, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void row(std::string name, std::string value, std::string unit, std::string how) {
  std::fprintf(stderr, "  %-44s %12s %-6s\n", name.c_str(), value.c_str(), unit.c_str());
  g_rows.push_back({std::move(name), std::move(value), std::move(unit), std::move(how)});
}

void fault(const std::string& what) {
  std::fprintf(stderr, "  FAULT: %s\n", what.c_str());
  g_faults.push_back(what);
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- fakes whose time per request is recorded ----

// The time one request spent inside a fake: from its handler's start to the end of the delay
// it was set to (the reply's own writing is a few microseconds more and is not counted).
struct FakeCall {
  std::string kind;  // "model", "synth", "clip"
  int key = -1;      // the comment it belongs to; -1 for the script's own requests
  Clock::time_point start;
  double ms = 0;
};

// Comment i is marked by two Han characters in its text and in its answer's text; the spoken
// form of numbers would change digits on the way to speech.
const char* const kMarkDigits[] = {"春", "夏", "秋", "冬", "梅", "兰", "竹", "菊", "松", "柏"};
std::string marker(int i) { return std::string("暗号") + kMarkDigits[(i / 10) % 10] + kMarkDigits[i % 10]; }

void collectText(const Json& v, std::string& out) {
  if (v.is_string()) {
    out += v.get<std::string>();
    out += '\n';
  } else if (v.is_array() || v.is_object()) {
    for (const auto& x : v) collectText(x, out);
  }
}

// The decoded texts of a JSON body (escapes undone), or the body itself when it is no JSON.
std::string bodyText(const std::string& body) {
  auto v = base::json::parse(body);
  if (!v.ok()) return body;
  std::string out;
  collectText(*v, out);
  return out;
}

int markerIn(const std::string& text, int maxKey) {
  for (int i = 0; i < maxKey; ++i) {
    if (text.find(marker(i)) != std::string::npos) return i;
  }
  return -1;
}

class TimedFakes {
 public:
  explicit TimedFakes(int clipMs, int maxKey) : maxKey_(maxKey) {
    fakes.clipMs = clipMs;
    fakes.model.on("POST", "/v1/chat/completions", [this](const testlib::RecordedRequest& req) {
      const auto t0 = Clock::now();
      const int key = markerIn(bodyText(req.body), maxKey_);
      const std::string content =
          key >= 0 ? "谢谢宝宝关心，这款杯子保温十二个小时，放心下单，" + marker(key) + "。" : std::string(e2e::kScript);
      testlib::Reply r{.headers = {{"Content-Type", "application/json"}},
                       .body = e2e::chatReply(content),
                       .delay = std::chrono::milliseconds(fakes.modelBehaviour.delayMs.load())};
      record("model", key, t0, r.delay);
      return r;
    });
    fakes.speech.on("POST", e2e::kSpeechPath, [this](const testlib::RecordedRequest& req) {
      const auto t0 = Clock::now();
      const int key = markerIn(bodyText(req.body), maxKey_);
      const std::string url = fakes.speech.baseURL() + e2e::kClipPath + "?ms=" + std::to_string(fakes.clipMs.load()) +
                              "&key=" + std::to_string(key);
      testlib::Reply r{.headers = {{"Content-Type", "application/json"}},
                       .body = R"({"output":{"audio":{"url":")" + url + R"("}},"request_id":"req-1"})",
                       .delay = std::chrono::milliseconds(fakes.speechBehaviour.delayMs.load())};
      record("synth", key, t0, r.delay);
      return r;
    });
    fakes.speech.on("GET", e2e::kClipPath, [this](const testlib::RecordedRequest& req) {
      const auto t0 = Clock::now();
      int ms = 300, key = -1;
      for (const auto& [k, v] : query(req.query)) {
        if (k == "ms") ms = std::atoi(v.c_str());
        if (k == "key") key = std::atoi(v.c_str());
      }
      testlib::Reply r{.headers = {{"Content-Type", "audio/wav"}}, .body = e2e::clipWAV(ms)};
      record("clip", key, t0, r.delay);
      return r;
    });
  }

  // The first call of that kind for comment key.
  std::optional<FakeCall> first(const std::string& kind, int key) const {
    std::lock_guard lk(mu_);
    for (const auto& c : calls_) {
      if (c.kind == kind && c.key == key) return c;
    }
    return std::nullopt;
  }
  int count(const std::string& kind, int key) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.kind == kind && c.key == key;
    return n;
  }

 private:
  static std::vector<std::pair<std::string, std::string>> query(const std::string& q) {
    std::vector<std::pair<std::string, std::string>> out;
    std::stringstream ss(q);
    for (std::string kv; std::getline(ss, kv, '&');) {
      const auto eq = kv.find('=');
      if (eq != std::string::npos) out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return out;
  }
  void record(const char* kind, int key, Clock::time_point t0, std::chrono::milliseconds delay) {
    const double ms = msBetween(t0, Clock::now()) + static_cast<double>(delay.count());
    std::lock_guard lk(mu_);
    calls_.push_back({kind, key, t0, ms});
  }

  int maxKey_;
  mutable std::mutex mu_;
  std::vector<FakeCall> calls_;

 public:
  // Last, so that its servers (whose handlers record here) stop before the records go.
  e2e::Fakes fakes;
};

// ---- WebSocket events with their arrival times ----

struct TimedEvent {
  Clock::time_point at;
  Json ev;
};

class TimedEvents {
 public:
  explicit TimedEvents(testlib::WsClient ws) : ws_(std::move(ws)) {
    reader_ = std::thread([this] { run(); });
  }
  ~TimedEvents() {
    stop_ = true;
    reader_.join();
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  std::vector<TimedEvent> since(std::size_t from) const {
    std::lock_guard lk(mu_);
    if (from >= events_.size()) return {};
    return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
  }
  // The first event at or after from that matches; nullopt when the bound passed.
  std::optional<std::size_t> wait_for(std::size_t from, const std::function<bool(const Json&)>& match,
                                      std::chrono::milliseconds bound) const {
    const auto until = Clock::now() + bound;
    std::unique_lock lk(mu_);
    for (;;) {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i].ev)) return i;
      }
      from = std::max(from, events_.size());
      if (cv_.wait_until(lk, until) == std::cv_status::timeout) {
        for (std::size_t i = from; i < events_.size(); ++i) {
          if (match(events_[i].ev)) return i;
        }
        return std::nullopt;
      }
    }
  }
  TimedEvent at(std::size_t i) const {
    std::lock_guard lk(mu_);
    return events_.at(i);
  }
  std::string failure() const {
    std::lock_guard lk(mu_);
    return failure_;
  }

 private:
  void run() {
    while (!stop_) {
      if (!ws_.raw().readable(50ms)) continue;
      auto m = ws_.recvText(testlib::kIoBound);
      const auto now = Clock::now();
      std::lock_guard lk(mu_);
      if (!m.ok()) {
        failure_ = m.error().text();
        return;
      }
      auto v = base::json::parse(*m);
      if (!v.ok()) {
        failure_ = "not JSON: " + *m;
        return;
      }
      events_.push_back({now, std::move(v).value()});
      cv_.notify_all();
    }
  }

  testlib::WsClient ws_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TimedEvent> events_;
  std::string failure_;
};

bool isSentence(const Json& e) { return e["type"] == "speaking.sentence"; }
std::string sentenceText(const Json& e) {
  return e["payload"].is_object() && e["payload"]["text"].is_string() ? e["payload"]["text"].get<std::string>() : "";
}

// ---- a server with a shop, live ----

// SDL's disk driver writes the raw output to file and, like a device, takes it in real time.
e2e::LaunchOptions diskTo(const std::string& file) {
  e2e::LaunchOptions o;
  o.audioDriver = "disk";
  o.diskFile = file;
  return o;
}

struct Live {
  std::unique_ptr<e2e::Home> home;
  std::unique_ptr<e2e::Server> server;
  std::unique_ptr<e2e::EventLog> log;  // makeShop's
  std::unique_ptr<TimedEvents> events;
  e2e::ShopSetup shop;
  std::string error;
};

// Starts the program for fakes, saves its settings once (when applySettings), makes the records
// and scripts, and (when goLive) starts the room and waits for its first sentence.
Live startLive(e2e::Fakes& fakes, const Json& extraConfig, e2e::LaunchOptions launch, bool goLive,
               bool applySettings = true) {
  Live l;
  l.home = std::make_unique<e2e::Home>();
  l.home->writeConfig(e2e::fakeConfig(fakes, extraConfig));
  l.server = std::make_unique<e2e::Server>(*l.home, fakes, launch);
  if (!l.server->ok()) {
    l.error = "start: " + l.server->startupError();
    return l;
  }
  if (applySettings) {
    // The settings saved once, as the page does: the player takes the gap from them.
    auto cfg = l.server->call("GET", "/api/config");
    auto put = l.server->call("PUT", "/api/config", cfg.body);
    if (cfg.status != 200 || put.status != 200) {
      l.error = "settings: " + put.body;
      return l;
    }
  }
  auto ws1 = l.server->ws();
  auto ws2 = l.server->ws();
  if (!ws1.ok() || !ws2.ok()) {
    l.error = "websocket: " + (ws1.ok() ? ws2.error().text() : ws1.error().text());
    return l;
  }
  l.log = std::make_unique<e2e::EventLog>(std::move(ws1).value());
  l.events = std::make_unique<TimedEvents>(std::move(ws2).value());
  const int modelDelay = fakes.modelBehaviour.delayMs.exchange(0);
  l.shop = e2e::makeShop(*l.server, *l.log);
  fakes.modelBehaviour.delayMs = modelDelay;
  if (l.shop.room.empty()) {
    l.error = "records could not be made";
    return l;
  }
  if (!goLive) return l;
  const std::size_t mark = l.events->size();
  auto start = l.server->call("POST", l.shop.roomPath() + "/start", R"({"output":"pc","voice":"longanhuan","maxHours":1})");
  if (start.status != 200) {
    l.error = "go live: " + std::to_string(start.status) + " " + start.body;
    return l;
  }
  if (!l.events->wait_for(mark, isSentence, 30s)) l.error = "no sentence after going live: " + l.server->err();
  return l;
}

void stopLive(Live& l) {
  if (!l.server || !l.server->ok() || l.shop.room.empty()) return;
  (void)l.server->call("POST", l.shop.roomPath() + "/stop");
}

// ---- 1. comment to answer ----

struct AnswerTiming {
  double total = 0, fakes = 0, wait = 0, overhead = 0;
  int clipsAhead = 0;  // the clip playing when the answer was queued and those prepared before it
  double toModel = 0, modelToSynth = 0, synthToClip = 0, clipToEvent = 0, queuedToStart = 0;
};

// One comment posted by post(); its answer is found by the marker of key.
std::optional<AnswerTiming> timeAnswer(Live& l, TimedFakes& tf, int key, const std::string& user,
                                       const std::function<int()>& post, std::string& why) {
  const std::size_t mark = l.events->size();
  const auto t0 = Clock::now();
  const int status = post();
  if (status != 202 && status != 204) {
    why = "post answered " + std::to_string(status);
    return std::nullopt;
  }
  const std::string mk = marker(key);
  auto replied = l.events->wait_for(
      mark, [&](const Json& e) { return e["type"] == "comment" && e["payload"]["user"] == user; }, 30s);
  if (!replied) {
    why = "no comment outcome";
    return std::nullopt;
  }
  const TimedEvent outcome = l.events->at(*replied);
  if (outcome.ev["payload"]["status"] != "replied") {
    why = "comment " + base::json::marshal(outcome.ev["payload"]);
    return std::nullopt;
  }
  // The answer may wait for the clip that plays (and, before, for clips prepared ahead of it).
  const auto spokenBound = 30s + 4 * std::chrono::milliseconds(tf.fakes.clipMs.load());
  auto spoken = l.events->wait_for(
      mark, [&](const Json& e) { return isSentence(e) && sentenceText(e).find(mk) != std::string::npos; },
      std::chrono::duration_cast<std::chrono::milliseconds>(spokenBound));
  if (!spoken) {
    why = "the answer was never spoken";
    return std::nullopt;
  }
  const TimedEvent ans = l.events->at(*spoken);
  // Was the player busy when the answer was queued (its "replied" event)? It was when a clip
  // had started and not ended by then, or when other clips started between the two events.
  // Then all of the time from queueing to the answer's start is waiting behind clips.
  bool playing = false;
  int ahead = 0;
  for (std::size_t i = 0; i < *spoken; ++i) {
    const TimedEvent e = l.events->at(i);
    const bool start = isSentence(e.ev);
    // A pause or stop cuts the playing clip without a "sentence.end"; its state event follows.
    const bool end = (e.ev["type"] == "queue" && e.ev["payload"]["type"] == "sentence.end") || e.ev["type"] == "state";
    if (i < *replied) {
      if (start) playing = true;
      if (end) playing = false;
    } else if (start) {
      ++ahead;
    }
  }
  if (std::getenv("QUILLON_BENCH_TRACE")) {
    for (std::size_t i = mark; i <= *spoken; ++i) {
      TimedEvent e = l.events->at(i);
      const std::string line = base::json::marshal(e.ev);
      std::fprintf(stderr, "    %+8.1f ms %.150s\n", msBetween(outcome.at, e.at), line.c_str());
    }
  }
  auto m = tf.first("model", key), s = tf.first("synth", key), c = tf.first("clip", key);
  if (!m || !s || !c) {
    why = "the fakes saw no model/speech request for the answer";
    return std::nullopt;
  }
  AnswerTiming t;
  t.total = msBetween(t0, ans.at);
  t.fakes = m->ms + s->ms + c->ms;
  t.clipsAhead = ahead + (playing ? 1 : 0);
  if (t.clipsAhead > 0) t.wait = msBetween(outcome.at, ans.at);
  t.overhead = t.total - t.fakes - t.wait;
  t.toModel = msBetween(t0, m->start);
  t.modelToSynth = msBetween(m->start, s->start) - m->ms;
  t.synthToClip = msBetween(s->start, c->start) - s->ms;
  t.clipToEvent = msBetween(c->start, outcome.at) - c->ms;
  t.queuedToStart = msBetween(outcome.at, ans.at) - t.wait;
  return t;
}

void reportAnswers(const std::string& path, const std::vector<AnswerTiming>& ts, int asked, const std::string& how) {
  auto col = [&](double AnswerTiming::*f) {
    std::vector<double> v;
    for (const auto& t : ts) v.push_back(t.*f);
    return v;
  };
  const auto over = col(&AnswerTiming::overhead);
  const std::string n = std::to_string(ts.size()) + "/" + std::to_string(asked);
  row("comment→answer overhead, " + path + ": median", fmtNum(quantile(over, 0.5)), "ms",
      how + "; n=" + n + "; overhead = post → the answer's speaking.sentence − time inside the fakes − wait behind clips");
  row("comment→answer overhead, " + path + ": p95", fmtNum(quantile(over, 0.95)), "ms",
      "max " + fmtNum(quantile(over, 1.0)));
  row("  total, as the page sees it: median", fmtNum(quantile(col(&AnswerTiming::total), 0.5)), "ms",
      "post → the answer's speaking.sentence");
  row("  inside the fakes: median", fmtNum(quantile(col(&AnswerTiming::fakes), 0.5)), "ms",
      "model answer + synthesis + clip download, each timed in the fake incl. its set delay");
  int queued = 0;
  std::vector<double> ahead;
  for (const auto& t : ts) {
    queued += t.clipsAhead > 0;
    ahead.push_back(t.clipsAhead);
  }
  row("  waiting behind clips: median", fmtNum(quantile(col(&AnswerTiming::wait), 0.5)), "ms",
      std::to_string(queued) + " of " + std::to_string(ts.size()) + " answers found the player busy, behind median " +
          fmtNum(quantile(ahead, 0.5), 0) + " clips (max " + fmtNum(quantile(ahead, 1.0), 0) +
          "): the one playing and those already prepared; wait = \"replied\" event → answer's speaking.sentence");
  row("  overhead: post → model request: median", fmtNum(quantile(col(&AnswerTiming::toModel), 0.5)), "ms",
      "route, interaction queue, screening, prompt, HTTP client to the model fake");
  row("  overhead: model answer → synthesis request: median",
      fmtNum(quantile(col(&AnswerTiming::modelToSynth), 0.5)), "ms", "answer checks, filter, speech request");
  row("  overhead: synthesis answer → clip download: median", fmtNum(quantile(col(&AnswerTiming::synthToClip), 0.5)),
      "ms", "speech adapter fetching the clip URL");
  row("  overhead: clip downloaded → \"replied\" event: median",
      fmtNum(quantile(col(&AnswerTiming::clipToEvent), 0.5)), "ms", "queued on the player, event to the WebSocket");
  row("  overhead: queued → speaking.sentence (player idle): median",
      fmtNum(quantile(col(&AnswerTiming::queuedToStart), 0.5)), "ms",
      "decoding, the next device callback (80 ms period), event path; 0 when the answer waited behind clips");
}

void benchComments(const Options& o) {
  std::fprintf(stderr, "== comment to answer (%d via /api/interaction, %d via the comment feed, %d paused)\n", o.comments,
               o.feed, o.paused);
  const int keys = o.comments + o.feed + o.paused;
  TimedFakes tf(o.clipMs, keys);
  const int gapMs = 50;
  Live l = startLive(tf.fakes, Json{{"segmentGapMs", gapMs}}, diskTo("/dev/null"), true);
  if (!l.error.empty()) {
    fault("comment bench: " + l.error);
    return;
  }
  tf.fakes.modelBehaviour.delayMs = o.modelDelayMs;
  tf.fakes.speechBehaviour.delayMs = o.speechDelayMs;
  std::this_thread::sleep_for(1s);
  const std::string how = "room live on the disk driver, clips " + std::to_string(o.clipMs) + " ms + gap " +
                          std::to_string(gapMs) + " ms, fake model " + std::to_string(o.modelDelayMs) +
                          " ms, fake speech " + std::to_string(o.speechDelayMs) + " ms";
  int key = 0;
  // The answer path allows one answer per 8 s; the feed picks a buying question at most every 15 s.
  // every: the least time between two answers of the series; the last one is followed by the
  // 8 s of the answer path only, and by nothing when last is set.
  auto series = [&](int n, const std::string& path, std::chrono::milliseconds every, const std::function<int(int)>& post,
                    bool last) {
    std::vector<AnswerTiming> out;
    for (int j = 0; j < n; ++j, ++key) {
      const auto began = Clock::now();
      std::string why;
      const int k = key;
      auto t = timeAnswer(l, tf, k, (path == "feed" ? "买家" : "观众") + marker(k), [&] { return post(k); }, why);
      if (t) {
        out.push_back(*t);
      } else {
        fault("comment " + std::to_string(k) + " via " + path + ": " + why);
      }
      (void)l.server->err();  // keep its standard error drained
      if (j + 1 < n) {
        std::this_thread::sleep_until(began + every);
      } else if (!last) {
        std::this_thread::sleep_until(began + 8500ms);
      }
    }
    return out;
  };
  auto interaction = [&](int k) {
    Json body = {{"kind", "normal"},
                 {"text", "请问这个杯子能保温多久呀，" + marker(k)},
                 {"user", "观众" + marker(k)},
                 {"event", "comment"}};
    return l.server->call("POST", "/api/interaction", body).status;
  };
  auto feedPost = [&](int k) {
    Json item = {{"kind", "comment"}, {"user", "买家" + marker(k)}, {"text", "这个杯子多少钱呀，包邮吗，" + marker(k)}};
    return l.server->call("POST", "/api/anchor/comments", Json{{"items", Json::array({item})}}).status;
  };

  auto direct = series(o.comments, "/api/interaction", 8500ms, interaction, o.feed == 0 && o.paused == 0);
  if (o.comments > 0) reportAnswers("POST /api/interaction", direct, o.comments, how);
  auto fed = series(o.feed, "feed", 15500ms, feedPost, o.paused == 0);
  if (o.feed > 0) reportAnswers("comment feed", fed, o.feed, how + "; buying questions, picked out of turn");
  if (o.paused > 0) {
    // Paused, the room speaks no script: the player is idle when the answer arrives.
    (void)l.server->call("POST", "/api/live/pause");
    std::this_thread::sleep_for(1s);
    auto idle = series(o.paused, "/api/interaction", 8500ms, interaction, true);
    reportAnswers("room paused (player idle)", idle, o.paused, how + "; room paused, so no script plays");
  }
  stopLive(l);
}

// ---- 2. silence between clips ----

struct SilenceRun {
  std::vector<double> silences;  // ms, each between two sounding runs
  std::size_t sentences = 0, bytes = 0;
  std::string error;
};

// A room live on the disk driver until it started clips + 1 sentences; the raw output's
// silences. applySettings saves the settings once after the start, as the page does.
SilenceRun silenceRun(const Options& o, int clips, bool applySettings) {
  SilenceRun out;
  const std::string file = "/tmp/quillon-server-bench-" + std::to_string(getpid()) + ".raw";
  TimedFakes tf(o.clipMs, 0);
  {
    Live l = startLive(tf.fakes, Json{{"segmentGapMs", o.gapMs}}, diskTo(file), false, applySettings);
    if (!l.error.empty()) {
      out.error = l.error;
      return out;
    }
    tf.fakes.speechBehaviour.delayMs = o.speechDelayMs;
    const std::size_t mark = l.events->size();
    auto start = l.server->call("POST", l.shop.roomPath() + "/start", R"({"output":"pc","maxHours":1})");
    if (start.status != 200) {
      out.error = "go live: " + start.body;
      return out;
    }
    const auto until = Clock::now() + std::chrono::milliseconds((o.clipMs + o.gapMs) * (clips + 1) * 3 + 20000);
    while (Clock::now() < until) {
      out.sentences = 0;
      for (const auto& e : l.events->since(mark)) out.sentences += isSentence(e.ev);
      if (out.sentences > static_cast<std::size_t>(clips)) break;
      (void)l.server->err();
      std::this_thread::sleep_for(50ms);
    }
    stopLive(l);
    std::this_thread::sleep_for(500ms);
    // The process ends; what SDL had written so far is in the file.
    l.server->proc().kill(SIGTERM);
    (void)l.server->proc().wait(10s);
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (std::getenv("QUILLON_BENCH_KEEP_RAW")) {
    std::fprintf(stderr, "  raw output kept in %s\n", file.c_str());
  } else {
    std::remove(file.c_str());
  }
  out.bytes = bytes.size();
  // The device plays signed 16-bit stereo at 48 kHz; a frame is silent when both samples are 0.
  const std::size_t frames = bytes.size() / 4;
  auto silent = [&](std::size_t f) {
    const auto* smp = reinterpret_cast<const std::int16_t*>(bytes.data() + f * 4);
    return smp[0] == 0 && smp[1] == 0;
  };
  std::size_t f = 0;
  while (f < frames && silent(f)) ++f;  // before the first clip
  while (f < frames) {
    while (f < frames && !silent(f)) ++f;
    const std::size_t from = f;
    while (f < frames && silent(f)) ++f;
    if (f < frames) out.silences.push_back(static_cast<double>(f - from) / 48.0);
  }
  return out;
}

void benchSilence(const Options& o) {
  std::fprintf(stderr, "== silence between clips (%d clips, gap %d ms)\n", o.clips, o.gapMs);
  const std::string how = "room live on SDL's disk driver through the whole program; clips " + std::to_string(o.clipMs) +
                          " ms of a constant sample, fake speech " + std::to_string(o.speechDelayMs) +
                          " ms; zero-frame runs between two sounding runs of the raw s16 stereo 48 kHz output";
  SilenceRun r = silenceRun(o, o.clips, false);
  if (!r.error.empty()) {
    fault("silence bench: " + r.error);
    return;
  }
  const auto& silences = r.silences;
  row("silence between clips: configured gap", std::to_string(o.gapMs), "ms",
      "segmentGapMs of the settings, no default output device");
  row("silence between clips: median", fmtNum(quantile(silences, 0.5), 2), "ms",
      how + "; " + std::to_string(silences.size()) + " silences, " + std::to_string(r.sentences) + " sentences");
  row("silence between clips: min", fmtNum(quantile(silences, 0.0), 2), "ms", "as above");
  row("silence between clips: max", fmtNum(quantile(silences, 1.0), 2), "ms", "as above");
  std::size_t exact = 0, off = 0;
  for (double s : silences) {
    if (std::fabs(s - o.gapMs) < 0.01) {
      ++exact;
    } else {
      ++off;
    }
  }
  row("silence between clips: exactly the gap", std::to_string(exact) + "/" + std::to_string(silences.size()), "",
      "silences equal to the gap to the frame");
  if (silences.empty()) fault("silence bench: no silence between clips in " + std::to_string(r.bytes) + " bytes");
  if (off > 0) {
    std::string list;
    for (double s : silences) {
      if (std::fabs(s - o.gapMs) >= 0.01) list += (list.empty() ? "" : ", ") + fmtNum(s, 2);
    }
    fault("silence bench: " + std::to_string(off) + " of " + std::to_string(silences.size()) +
          " silences differ from the " + std::to_string(o.gapMs) + " ms gap: " + list + " ms");
  }
}

// ---- 3. CPU and memory ----

struct ProcSample {
  double cpuS = 0;    // utime + stime, in clock ticks (10 ms here)
  // Time on a CPU by the scheduler's count, in nanoseconds, of the whole process: its CPU-time
  // clock, which keeps the time of threads that have ended (a sum over the threads still listed
  // in /proc/<pid>/task would lose it whenever a thread ends inside the window).
  double schedS = 0;
  long rssKb = 0, hwmKb = 0;
  Clock::time_point at;
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  s.at = Clock::now();
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name (which may hold spaces) start at the last ')'.
  const auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::stringstream ss(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string x; ss >> x;) fields.push_back(x);
    // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (fields.size() > 12) {
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      s.cpuS = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
    }
  }
  clockid_t clock{};
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
    s.schedS = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  } else {
    s.schedS = NAN;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(l.c_str() + 6);
    if (l.rfind("VmHWM:", 0) == 0) s.hwmKb = std::atol(l.c_str() + 6);
  }
  return s;
}

int threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("Threads:", 0) == 0) return std::atoi(l.c_str() + 8);
  }
  return 0;
}

double cpuShare(const ProcSample& a, const ProcSample& b) {
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  return wall > 0 ? (b.cpuS - a.cpuS) / wall * 100.0 : NAN;
}

// The same from the scheduler's nanosecond count of the whole process.
double schedShare(const ProcSample& a, const ProcSample& b) {
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  return wall > 0 ? (b.schedS - a.schedS) / wall * 100.0 : NAN;
}

// A keep-alive request loop; returns the latencies in microseconds.
struct HttpRun {
  std::vector<double> latUs;
  double seconds = 0;
  long errors = 0, reconnects = 0;
};

HttpRun hammer(uint16_t port, const std::string& request, int threads, int seconds) {
  std::vector<std::vector<double>> lats(static_cast<std::size_t>(threads));
  std::atomic<long> errors{0}, reconnects{0};
  std::atomic<bool> go{false};
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      auto& mine = lats[static_cast<std::size_t>(t)];
      mine.reserve(200000);
      std::optional<testlib::RawConn> conn;
      while (!go) std::this_thread::yield();
      while (Clock::now() < until) {
        if (!conn) {
          auto c = testlib::RawConn::dial(port);
          if (!c.ok()) {
            ++errors;
            std::this_thread::sleep_for(10ms);
            continue;
          }
          conn.emplace(std::move(c).value());
          if (!mine.empty()) ++reconnects;
        }
        const auto a = Clock::now();
        if (conn->send(request)) {
          ++errors;
          conn.reset();
          continue;
        }
        auto r = conn->readReply();
        const auto b = Clock::now();
        if (!r.ok() || r->status != 200) {
          ++errors;
          conn.reset();
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(b - a).count());
        if (r->header("Connection") == "close") conn.reset();
      }
    });
  }
  const auto started = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  HttpRun out;
  out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& l : lats) out.latUs.insert(out.latUs.end(), l.begin(), l.end());
  out.errors = errors;
  out.reconnects = reconnects;
  return out;
}

void reportHttp(const std::string& route, const HttpRun& r, int threads) {
  const std::string how = std::to_string(threads) + " client threads, one keep-alive connection each, " +
                          fmtNum(r.seconds, 1) + " s, " + std::to_string(r.latUs.size()) + " requests, " +
                          std::to_string(r.errors) + " errors, " + std::to_string(r.reconnects) + " reconnects";
  row("GET " + route + ": requests per second", fmtNum(static_cast<double>(r.latUs.size()) / r.seconds, 0), "req/s", how);
  row("GET " + route + ": latency p50", fmtNum(quantile(r.latUs, 0.5) / 1000.0, 3), "ms", "request written → reply read");
  row("GET " + route + ": latency p99", fmtNum(quantile(r.latUs, 0.99) / 1000.0, 3), "ms", "as above");
  row("GET " + route + ": latency max", fmtNum(quantile(r.latUs, 1.0) / 1000.0, 3), "ms", "as above");
  if (r.errors > 0) fault("GET " + route + ": " + std::to_string(r.errors) + " failed requests");
  const double p99 = quantile(r.latUs, 0.99) / 1000.0;
  if (p99 > 50) fault("GET " + route + ": p99 latency " + fmtNum(p99, 1) + " ms");
}

void benchCpuAndHttp(const Options& o) {
  std::fprintf(stderr, "== CPU and memory, HTTP throughput\n");
  TimedFakes tf(o.clipMs, 0);
  tf.fakes.speechBehaviour.delayMs = o.speechDelayMs;
  Live l = startLive(tf.fakes, Json::object(), diskTo("/dev/null"),
                     false);
  if (!l.error.empty()) {
    fault("cpu bench: " + l.error);
    return;
  }
  const pid_t pid = l.server->pid();
  if (o.run("cpu")) {
    std::this_thread::sleep_for(1s);
    const ProcSample a = sample(pid);
    std::this_thread::sleep_for(std::chrono::seconds(o.idleS));
    const ProcSample b = sample(pid);
    row("idle server: CPU", fmtNum(cpuShare(a, b), 2), "% core",
        "records made, no room live, disk audio driver to /dev/null; /proc/<pid>/stat utime+stime over " +
            std::to_string(o.idleS) + " s");
    row("idle server: CPU, scheduler count", fmtNum(schedShare(a, b), 3), "% core",
        "the same window from the process's CPU-time clock (nanoseconds on a CPU, ended threads included), finer than the 10 ms ticks");
    row("idle server: RSS", fmtNum(static_cast<double>(b.rssKb) / 1024.0, 1), "MiB",
        "/proc/<pid>/status VmRSS; " + std::to_string(threadCount(pid)) + " threads");
  }
  if (o.run("http")) {
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string products =
        "GET /api/products HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + l.server->token() + "\r\n\r\n";
    // A short warm-up, then the measured runs.
    (void)hammer(l.server->port(), health, o.threads, 1);
    const ProcSample a = sample(pid);
    reportHttp("/api/health", hammer(l.server->port(), health, o.threads, o.httpS), o.threads);
    reportHttp("/api/products (token, 2 products)", hammer(l.server->port(), products, o.threads, o.httpS), o.threads);
    const ProcSample b = sample(pid);
    row("server CPU while serving HTTP", fmtNum(cpuShare(a, b), 0), "% core",
        "utime+stime over both runs; " + std::to_string(threadCount(pid)) + " threads");
    row("RSS after the HTTP runs", fmtNum(static_cast<double>(b.rssKb) / 1024.0, 1), "MiB",
        "VmRSS; " + fmtNum(static_cast<double>(a.rssKb) / 1024.0, 1) + " MiB before the measured runs");
    (void)l.server->err();
  }
  if (o.run("cpu")) {
    const std::size_t mark = l.events->size();
    auto start = l.server->call("POST", l.shop.roomPath() + "/start", R"({"output":"pc","maxHours":1})");
    if (start.status != 200 || !l.events->wait_for(mark, isSentence, 30s)) {
      fault("cpu bench: the room did not go live: " + start.body);
      return;
    }
    std::this_thread::sleep_for(1s);
    const ProcSample a = sample(pid);
    std::vector<long> rss;
    const auto until = a.at + std::chrono::seconds(o.liveS);
    while (Clock::now() < until) {
      std::this_thread::sleep_for(500ms);
      rss.push_back(sample(pid).rssKb);
      (void)l.server->err();
    }
    const ProcSample b = sample(pid);
    std::size_t sentences = 0;
    for (const auto& e : l.events->since(mark)) sentences += isSentence(e.ev);
    row("live room: CPU", fmtNum(cpuShare(a, b), 2), "% core",
        "room speaking on the disk driver to /dev/null, clips " + std::to_string(o.clipMs) + " ms, fake speech " +
            std::to_string(o.speechDelayMs) + " ms; utime+stime over " + std::to_string(o.liveS) + " s; " +
            std::to_string(sentences) + " sentences");
    row("live room: CPU, scheduler count", fmtNum(schedShare(a, b), 3), "% core",
        "the same window from the process's CPU-time clock");
    row("live room: RSS", fmtNum(static_cast<double>(b.rssKb) / 1024.0, 1), "MiB",
        "VmRSS at the end; " + fmtNum(static_cast<double>(a.rssKb) / 1024.0, 1) + " MiB at the start of the window, peak VmHWM " +
            fmtNum(static_cast<double>(b.hwmKb) / 1024.0, 1) + " MiB; " + std::to_string(threadCount(pid)) + " threads");
    if (b.rssKb > a.rssKb + 20 * 1024) {
      fault("live room: RSS grew from " + std::to_string(a.rssKb) + " kB to " + std::to_string(b.rssKb) + " kB in " +
            std::to_string(o.liveS) + " s");
    }
    stopLive(l);
  }
}

// ---- 5. start-up ----

void benchStart(const Options& o) {
  std::fprintf(stderr, "== start-up (%d starts)\n", o.starts);
  e2e::Fakes fakes;
  std::vector<double> fresh, again, down;
  e2e::Home kept;
  kept.writeConfig(e2e::fakeConfig(fakes));
  for (int i = 0; i < o.starts; ++i) {
    {
      e2e::Home home;
      home.writeConfig(e2e::fakeConfig(fakes));
      e2e::Server s(home, fakes);
      if (!s.ok()) {
        fault("start: " + s.startupError());
        return;
      }
      fresh.push_back(static_cast<double>(s.startupTime().count()) / 1000.0);
      const auto t = Clock::now();
      s.proc().kill(SIGTERM);
      if (s.proc().wait(10s)) down.push_back(msBetween(t, Clock::now()));
    }
    {
      e2e::Server s(kept, fakes);
      if (!s.ok()) {
        fault("restart: " + s.startupError());
        return;
      }
      again.push_back(static_cast<double>(s.startupTime().count()) / 1000.0);
      s.proc().kill(SIGTERM);
      (void)s.proc().wait(10s);
    }
  }
  row("start-up to hand-shake, fresh home: median", fmtNum(quantile(fresh, 0.5)), "ms",
      "fork/exec → hand-shake line on stdout; new home folder (database created); n=" + std::to_string(fresh.size()) +
          ", min " + fmtNum(quantile(fresh, 0)) + ", max " + fmtNum(quantile(fresh, 1)));
  row("start-up to hand-shake, existing home: median", fmtNum(quantile(again, 0.5)), "ms",
      "the same home started again; n=" + std::to_string(again.size()) + ", min " + fmtNum(quantile(again, 0)) +
          ", max " + fmtNum(quantile(again, 1)));
  row("exit after SIGTERM: median", fmtNum(quantile(down, 0.5)), "ms", "SIGTERM → the child reaped; n=" + std::to_string(down.size()));
}

// ---- 6. connection flood ----

// The page's requests for seconds: GET /api/live/current, /api/products and /api/health in turn,
// each on a connection of its own with the token (as the harness makes them); their latencies.
std::vector<double> pageRequests(const e2e::Server& s, int seconds, int& failures) {
  std::vector<double> ms;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    for (const char* path : {"/api/live/current", "/api/products", "/api/health"}) {
      const auto t0 = Clock::now();
      auto r = s.call("GET", path);
      ms.push_back(msBetween(t0, Clock::now()));
      failures += r.status != 200;
    }
  }
  return ms;
}

std::string latencies(const std::vector<double>& ms) {
  return fmtNum(quantile(ms, 0.5), 2) + " / " + fmtNum(quantile(ms, 0.99), 2) + " / " + fmtNum(quantile(ms, 1), 1);
}

void benchFlood(const Options& o) {
  for (int limit : {0, 256}) {
    const std::string name = limit > 0 ? "open files 256" : "open files as raised";
    std::fprintf(stderr, "== connection flood, %s (%d idle + %d slow-header connections)\n", name.c_str(), o.floodIdle,
                 o.floodSlow);
    e2e::Fakes fakes;
    fakes.clipMs = o.clipMs;
    e2e::LaunchOptions launch = diskTo("/dev/null");
    launch.openFiles = limit;
    Live l = startLive(fakes, Json::object(), launch, true);
    if (!l.error.empty()) {
      fault("flood bench: " + l.error);
      return;
    }
    const e2e::Server& s = *l.server;
    const pid_t pid = s.pid();
    int failures = 0;
    const auto quiet = pageRequests(s, o.floodS, failures);
    const int threadsBefore = e2e::threadCount(pid), filesBefore = e2e::openFileCount(pid);
    const std::size_t mark = l.events->size();
    e2e::ConnFlood flood(s.port(), o.floodIdle, o.floodSlow);
    if (!flood.ok()) {
      fault("flood bench: " + flood.error());
      stopLive(l);
      return;
    }
    const auto flooded = pageRequests(s, o.floodS, failures);
    const int threadsDuring = e2e::threadCount(pid), filesDuring = e2e::openFileCount(pid);
    const int closed = flood.closed();
    std::size_t sentences = 0;
    for (const auto& e : l.events->since(mark)) sentences += isSentence(e.ev);
    auto current = s.call("GET", "/api/live/current");
    const std::string health = current.json["health"].is_object() ? current.json["health"].value("level", "?") : "?";
    row("page requests, live room, " + name + ": latency p50 / p99 / max", latencies(quiet), "ms",
        "no flood; new connection per request; n=" + std::to_string(quiet.size()));
    row("the same during the flood: latency p50 / p99 / max", latencies(flooded), "ms",
        std::to_string(flood.size()) + " connections without the token (" + std::to_string(o.floodIdle) + " idle, " +
            std::to_string(o.floodSlow) + " slow-header); n=" + std::to_string(flooded.size()) + ", " +
            std::to_string(failures) + " failed; " + std::to_string(sentences) + " sentences spoken meanwhile, health " +
            health);
    row("flood connections closed by the program (" + name + ")", std::to_string(closed), "of " + std::to_string(flood.size()),
        "oldest first, for the bound on connections without the token");
    row("server threads / open files, " + name, std::to_string(threadsBefore) + " → " + std::to_string(threadsDuring) +
        " / " + std::to_string(filesBefore) + " → " + std::to_string(filesDuring), "",
        "before the flood → during it");
    stopLive(l);
  }
}

std::string mdEscape(std::string s) {
  for (std::size_t at = 0; (at = s.find('|', at)) != std::string::npos; at += 2) s.replace(at, 1, "\\|");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options o = parseOptions(argc, argv);
  std::fprintf(stderr, "server_bench%s: %s\n", o.quick ? " (quick)" : "", QUILLON_SERVER_BIN);
  const auto t0 = Clock::now();
  if (o.run("start")) benchStart(o);
  if (o.run("cpu") || o.run("http")) benchCpuAndHttp(o);
  if (o.run("silence")) benchSilence(o);
  if (o.run("comment")) benchComments(o);
  if (o.run("flood")) benchFlood(o);

  std::printf("| name | value | unit | how measured |\n|---|---:|---|---|\n");
  for (const auto& r : g_rows) {
    std::printf("| %s | %s | %s | %s |\n", mdEscape(r.name).c_str(), r.value.c_str(), r.unit.c_str(),
                mdEscape(r.how).c_str());
  }
  if (!g_faults.empty()) {
    std::printf("\nFaults seen:\n");
    for (const auto& f : g_faults) std::printf("- %s\n", f.c_str());
  }
  std::fprintf(stderr, "server_bench: %.0f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  return g_faults.empty() ? 0 : 2;
}

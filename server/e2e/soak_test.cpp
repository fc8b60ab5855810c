// Soak: one room live for a while, viewers' comments and room events arriving all along, the
// sound going to SDL's "disk" driver, and the output bytes, the events, the session's count and
// the program's memory checked at the end.
//
// The tests of the suite are the steps of that one soak in one program, in order: the set-up,
// going live, the live time, the settling, the pause and the stop, then one test for each thing
// checked at the end. The live time comes from QUILLON_SOAK_SECONDS (default 20, what CI runs
// with the rest of the suite). The long soak is the same suite with a larger value, from the
// repository root after building e2e_test:
//
//   QUILLON_SOAK_SECONDS=1800 build/server/e2e/e2e_test --gtest_filter='Soak.*'
//
// (any build folder; the output file grows by 192 kB per second of live time, in a temporary
// home that is removed afterwards). The last step prints one summary line starting with "[soak]".
// Further knobs: QUILLON_SOAK_SPEECH_MS (the fake speech service's mean answer time, 120 ms),
// QUILLON_SOAK_SLOW_EVERY (every n-th synthesis takes 2.5 s instead, 25), and
// QUILLON_SOAK_RSS_MARGIN_MB (below).
//
// The model writes every round of the script anew (each line carries the round's mark), so every
// turn of a product needs new syntheses, answered after a realistic, jittered delay; comments
// come through the comment feed (auto-reply every 10 s) every 2 s, through POST /api/interaction
// every 11 s, a room event of the feed through POST /api/anchor/reply (a thank-you line) every
// 13 s, and an inserted line every 6 s.
//
// What is checked, and why it is exact:
//  - The disk driver writes the device's samples (s16 little-endian, 2 channels, 48 kHz) at the
//    device's pace, whatever the speed of the program. The device player appends the gap's
//    silence (settings "segmentGapMs") behind every clip and hands the next clip over ahead of
//    time, so the silence between two clips is the gap to the frame whenever the next clip was
//    ready, and longer only when it was not (speech did not keep up). The fake speech service
//    answers every synthesis with a clip of one constant sample of its own, so every run of one
//    non-zero sample on the output is one clip, and its value says which synthesis (which text)
//    it was.
//  - A transition "should have kept up" when the player reported at least one more clip waiting
//    in its queue at the start of the clip before it ("speaking.sentence" queueSize >= 1): the
//    player then had the whole clip's time to prepare the next one. Such a transition with a
//    silence other than the gap, or any silence shorter than the gap, fails the test; other
//    longer silences are counted and told apart by what came next (a comment answer, thank-you
//    or inserted line; a product's first lines; the next lines of the same product).
//  - Before the end the feed's auto-reply is switched off (the feed goes on picking while the
//    room is paused, and answers are spoken even then) and the room is paused (the player is
//    cleared, nothing more starts) once every comment has its outcome and every answer has been
//    spoken, so the counts can be compared
//    exactly: clips on the output = "speaking.sentence" events since "running" = the sentences
//    of GET /api/live/current = those of the session after the stop; the texts of the clips on
//    the output, in order, are the texts of those events. Every clip start has its end ("queue")
//    with the same text, but for the one clip the pause cut.
//  - Memory: the program's VmRSS, sampled every second while live; the median of the last
//    quarter may exceed that of the first quarter by at most a generous margin (64 MB, or
//    QUILLON_SOAK_RSS_MARGIN_MB). Under a sanitizer the quarantine makes the number meaningless:
//    it is printed, not checked. The program's threads and open files are sampled and printed
//    too; a stop that does not answer fails with every thread's stack (gdb) and the log's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "harness.h"
#include "re2/re2.h"
#include "testlib/sanitizers.h"


namespace soak_test {

using e2e::between;
using e2e::lastChars;

using namespace std::chrono_literals;
using e2e::EventLog;
using e2e::eventually;
using e2e::Json;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? static_cast<int>(n) : fallback;
}

// ---- Speech: one constant sample per synthesis ----

constexpr int16_t kFirstSample = 1000;

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Synthesis {
  std::string text;
  int ms;
};

// How long the fake speech service takes: a base time with jitter, and every slowEvery-th
// synthesis much longer (a hiccup of the service), so that speech sometimes falls behind.
struct SpeechPace {
  int baseMs = 120;
  int slowEvery = 25;
  int slowMs = 2500;
};

// Answers every DashScope synthesis with a clip of its own sample (kFirstSample + its number),
// as long as the text takes to say (12 ms a character, 240 to 1200 ms), so that a clip on the
// output names the text it was made for.
class SpeechBook {
 public:
  SpeechBook(e2e::Fakes& fakes, SpeechPace pace) : pace_(pace) {
    testlib::FakeHttpServer& speech = fakes.speech;
    speech.on("POST", e2e::kSpeechPath, [this, &speech](const testlib::RecordedRequest& req) {
      std::string text;
      if (auto body = base::json::parse(req.body); body.ok() && (*body)["input"]["text"].is_string()) {
        text = (*body)["input"]["text"].get<std::string>();
      }
      const int ms = std::clamp(static_cast<int>(codePoints(text)) * 12, 240, 1200);
      int16_t sample;
      int delay;
      {
        std::lock_guard lk(mu_);
        const std::size_t n = book_.size();
        sample = static_cast<int16_t>(kFirstSample + static_cast<int>(n % 30000));
        book_.emplace(sample, Synthesis{text, ms});
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        const int jitter = static_cast<int>((seed_ >> 33) % 1000);  // 0..999 per mille
        delay = pace_.baseMs / 2 + pace_.baseMs * jitter / 1000;
        if (pace_.slowEvery > 0 && n % static_cast<std::size_t>(pace_.slowEvery) == static_cast<std::size_t>(pace_.slowEvery) - 1) {
          delay = pace_.slowMs;
          ++slow_;
        }
      }
      const std::string url = speech.baseURL() + e2e::kClipPath + "?ms=" + std::to_string(ms) +
                              "&v=" + std::to_string(sample);
      return testlib::Reply{.headers = {{"Content-Type", "application/json"}},
                            .body = R"({"output":{"audio":{"url":")" + url + R"("}},"request_id":"req-1"})",
                            .delay = std::chrono::milliseconds(delay)};
    });
    speech.on("GET", e2e::kClipPath, [](const testlib::RecordedRequest& req) {
      int ms = 300, v = kFirstSample;
      RE2::PartialMatch(req.query, R"(ms=(\d+))", &ms);
      RE2::PartialMatch(req.query, R"(v=(\d+))", &v);
      return testlib::Reply{.headers = {{"Content-Type", "audio/wav"}},
                            .body = e2e::clipWAV(ms, static_cast<int16_t>(v))};
    });
  }

  std::optional<Synthesis> of(int16_t sample) const {
    std::lock_guard lk(mu_);
    auto it = book_.find(sample);
    if (it == book_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return book_.size();
  }
  std::size_t slow() const {
    std::lock_guard lk(mu_);
    return slow_;
  }

  // Whether text is made of the lines of the fake's script (a chunk of them).
  static bool scriptText(const std::string& text) {
    static const std::vector<std::string> cores = [] {
      std::vector<std::string> out;
      std::istringstream in(e2e::kScript);
      for (std::string line; std::getline(in, line);) {
        auto bar = line.find("｜");
        if (bar == std::string::npos) continue;
        // A line's text without its final mark (the rounds and the chunk packer change that).
        const std::string t = line.substr(bar + std::string("｜").size());
        out.push_back(t.substr(0, t.size() - 3));
      }
      return out;
    }();
    for (const std::string& c : cores) {
      if (!c.empty() && text.find(c) != std::string::npos) return true;
    }
    return false;
  }

 private:
  const SpeechPace pace_;
  mutable std::mutex mu_;
  std::map<int16_t, Synthesis> book_;
  std::uint64_t seed_ = 42;
  std::size_t slow_ = 0;
};

// ---- The model: scripts, and distinctive answers to comments ----

std::string answerLine(const std::string& nick, const std::string& comment) {
  return nick + "你好，主播收到你的留言啦，" + lastChars(comment, 2) + "这款今天真的很划算哦";
}

// Two or three characters that make a text unique (never digits: the spoken-form rules would
// rewrite them).
std::string marker(std::size_t i);

// The fake's script with every line made unique to the request: each round of the refresher,
// and so each turn of a product, needs new syntheses.
std::string variedScript() {
  static std::atomic<std::size_t> rounds{0};
  const std::string m = "第" + marker(rounds.fetch_add(1)) + "轮";
  std::istringstream in(e2e::kScript);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 3) continue;
    // "type｜text！" becomes "type｜text，第…轮！" (the mark is three bytes of UTF-8).
    out += line.substr(0, line.size() - 3) + "，" + m + line.substr(line.size() - 3) + "\n";
  }
  return out;
}

std::string modelReply(const std::string& body) {
  auto v = base::json::parse(body);
  if (v.ok() && v->is_object() && (*v)["messages"].is_array()) {
    for (const Json& m : (*v)["messages"]) {
      if (!m.is_object() || m["role"] != "user" || !m["content"].is_string()) continue;
      const std::string content = m["content"].get<std::string>();
      if (content.find("<观众评论>") == std::string::npos) continue;
      return answerLine(between(content, "<观众昵称>", "</观众昵称>"), between(content, "<观众评论>", "</观众评论>"));
    }
  }
  return variedScript();
}

std::string marker(std::size_t i) {
  static const std::vector<std::string> chars = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "辛", "壬", "癸", "子",
                                                 "丑", "寅", "卯", "辰", "巳", "午", "未", "申", "酉", "戌", "亥",
                                                 "春", "夏", "秋", "冬", "梅", "兰", "竹", "菊"};
  const std::size_t n = chars.size();
  std::string out = chars[(i / n) % n] + chars[i % n];
  if (i >= n * n) out = chars[(i / (n * n)) % n] + out;
  return out;
}

// ---- The disk driver's output, read while it grows ----

struct OutRun {
  int16_t value;
  std::size_t frames;
};

class OutputScanner {
 public:
  explicit OutputScanner(std::string path) : path_(std::move(path)) {}

  // Reads what was written since the last call; returns the bytes read.
  std::size_t scan() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return 0;
    in.seekg(static_cast<std::streamoff>(pos_));
    std::string buf(1 << 20, '\0');
    std::size_t gotTotal = 0;
    for (;;) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      feed(std::string_view(buf.data(), got));
      gotTotal += got;
      if (!in) break;
    }
    pos_ += gotTotal;
    return gotTotal;
  }

  std::size_t bytes() const { return pos_; }
  std::size_t mismatched() const { return mismatch_; }
  std::size_t loudFrames() const { return loud_; }
  // Every run so far, the one still growing included.
  std::vector<OutRun> runs() const {
    std::vector<OutRun> out = runs_;
    if (cur_.frames > 0) out.push_back(cur_);
    return out;
  }

 private:
  void feed(std::string_view b) {
    std::string data = carry_ + std::string(b);
    const std::size_t whole = data.size() / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4) {
      auto s = [&](std::size_t k) {
        return static_cast<int16_t>(static_cast<uint8_t>(data[k]) | (static_cast<uint8_t>(data[k + 1]) << 8));
      };
      const int16_t l = s(i), r = s(i + 2);
      if (l != r) ++mismatch_;
      if (l != 0) ++loud_;
      if (cur_.frames > 0 && cur_.value == l) {
        ++cur_.frames;
      } else {
        if (cur_.frames > 0) runs_.push_back(cur_);
        cur_ = {l, 1};
      }
    }
    carry_ = data.substr(whole);
  }

  std::string path_;
  std::size_t pos_ = 0;
  std::string carry_;
  std::vector<OutRun> runs_;
  OutRun cur_{0, 0};
  std::size_t mismatch_ = 0;
  std::size_t loud_ = 0;
};

// ---- Memory ----

// The process's resident set in kB; 0 when it cannot be read.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    long kb = 0;
    if (RE2::FullMatch(line, R"(VmRSS:\s+(\d+) kB)", &kb)) return kb;
  }
  return 0;
}

// The process's threads, and its open file descriptors; 0 when they cannot be read.
long threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    long n = 0;
    if (RE2::FullMatch(line, R"(Threads:\s+(\d+))", &n)) return n;
  }
  return 0;
}
long fdsOf(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// What a hung program is doing: every thread's stack (when gdb is there) and the end of its log.
std::string postMortem(e2e::Server& s) {
  std::string out = "threads " + std::to_string(threadsOf(s.pid())) + ", open files " +
                    std::to_string(fdsOf(s.pid())) + "\n";
  const std::string cmd = "timeout 60 gdb -p " + std::to_string(s.pid()) +
                          " -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)' | head -400";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  const std::string err = s.err();
  out += "---- standard error (end) ----\n" + err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
  return out;
}

long median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string mb(long kb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(kb) / 1024.0);
  return buf;
}

std::size_t countType(const std::vector<Json>& evs, const std::string& type) {
  std::size_t n = 0;
  for (const Json& e : evs) n += e["type"] == type;
  return n;
}

// What the live loop sent and sampled.
struct Traffic {
  std::vector<long> rss, threads, fds;
  std::size_t feedPosts = 0, feedItems = 0, interactionComments = 0, thanksAsked = 0;
  std::vector<std::string> inserted;
  std::vector<std::pair<std::string, std::string>> asked;  // (user, text) through /api/interaction
  std::size_t stalls = 0;
  std::string failures;  // what went wrong along the way, one line each
};

// Keeps the room live for liveSeconds from liveFrom: comments, room events, inserted lines;
// samples of memory and output.
Traffic keepLive(e2e::Server& s, const EventLog& events, OutputScanner& scanner, std::size_t running,
                  Clock::time_point liveFrom, int liveSeconds) {
  Traffic t;
  std::size_t nextMarker = 0;
  std::pair<std::string, std::string> lastEvent;  // the newest room event posted to the feed
  int64_t lastSentences = 0;
  std::size_t currentChecks = 0;
  auto nextFeed = liveFrom, nextInteraction = liveFrom + 4s, nextInsert = liveFrom + 2s,
       nextCurrent = liveFrom + 1s, nextSecond = liveFrom, nextThanks = liveFrom + 7s;
  std::size_t loudAtWindow = scanner.loudFrames();
  auto windowFrom = liveFrom;
  while (Clock::now() - liveFrom < std::chrono::seconds(liveSeconds)) {
    const auto now = Clock::now();
    if (now >= nextFeed) {
      // One to three items: a question, a buying question, chat, spam and room events in turn.
      Json items = Json::array();
      const std::size_t n = 1 + t.feedPosts % 3;
      for (std::size_t k = 0; k < n; ++k) {
        const std::string m = marker(nextMarker++);
        const std::string user = "观众" + m;
        switch ((t.feedPosts + k) % 6) {
          case 0: items.push_back({{"kind", "comment"}, {"user", user}, {"text", "主播这个杯子保温效果怎么样" + m}}); break;
          case 1: items.push_back({{"kind", "comment"}, {"user", user}, {"text", "这个杯子多少钱呀" + m}}); break;
          case 2: items.push_back({{"kind", "comment"}, {"user", user}, {"text", "主播讲得真好听" + m}}); break;
          case 3: items.push_back({{"kind", "comment"}, {"user", user}, {"text", "哈哈哈哈哈"}}); break;
          case 4:
            items.push_back({{"kind", "enter"}, {"user", user}, {"text", "进入了直播间"}});
            lastEvent = {user, "进入了直播间"};
            break;
          default:
            items.push_back({{"kind", "like"}, {"user", user}, {"text", "为主播点赞了"}});
            lastEvent = {user, "为主播点赞了"};
            break;
        }
      }
      t.feedItems += n;
      ++t.feedPosts;
      auto r = s.call("POST", "/api/anchor/comments", Json{{"items", items}});
      if (r.status != 204) t.failures += "comments post answered " + std::to_string(r.status) + "\n";
      nextFeed = now + 2s;
    }
    if (now >= nextInteraction) {
      const std::string m = marker(nextMarker++);
      const std::string user = "互动" + m, text = "帆布包可以机洗吗" + m;
      t.asked.emplace_back(user, text);
      ++t.interactionComments;
      auto r = s.call("POST", "/api/interaction",
                      Json{{"kind", "normal"}, {"text", text}, {"user", user}, {"source", "douyin"}, {"event", "comment"}});
      if (r.status != 202) t.failures += "interaction answered " + std::to_string(r.status) + "\n";
      nextInteraction = now + 11s;
    }
    if (now >= nextThanks && !lastEvent.first.empty()) {
      // The page's "answer now" on a room event of the feed: a thank-you line (or its limiter).
      t.asked.push_back(lastEvent);
      ++t.thanksAsked;
      auto r = s.call("POST", "/api/anchor/reply", Json{{"user", lastEvent.first}, {"text", lastEvent.second}});
      if (r.status != 204) t.failures += "anchor reply answered " + std::to_string(r.status) + "\n";
      lastEvent = {};
      nextThanks = now + 13s;
    }
    if (now >= nextInsert) {
      const std::string text = "插播一下，" + marker(nextMarker++) + "号福利马上开始，大家别走开。";
      t.inserted.push_back(text);
      auto r = s.call("POST", "/api/interaction", Json{{"kind", "normal"}, {"text", text}});
      if (r.status != 202) t.failures += "insert answered " + std::to_string(r.status) + "\n";
      nextInsert = now + 6s;
    }
    if (now >= nextCurrent) {
      // The snapshot counts every clip start the events have shown, and the events catch up
      // with what it counted.
      const std::size_t seen = countType(events.since(running), "speaking.sentence");
      auto cur = s.call("GET", "/api/live/current");
      const int64_t n = cur.json.is_object() && cur.json["sentences"].is_number_integer() ? cur.json["sentences"].get<int64_t>() : -1;
      if (cur.json["state"] != "running" || cur.json["paused"] != false) t.failures += "not running: " + cur.body;
      if (n < static_cast<int64_t>(seen) || n < lastSentences) {
        t.failures += "live/current sentences " + std::to_string(n) + " behind the events (" + std::to_string(seen) +
                    ") or the last snapshot (" + std::to_string(lastSentences) + ")\n";
      }
      if (!eventually([&] { return countType(events.since(running), "speaking.sentence") >= static_cast<std::size_t>(n); },
                      5s)) {
        t.failures += "the events never caught up with live/current's " + std::to_string(n) + "\n";
      }
      lastSentences = n;
      ++currentChecks;
      nextCurrent = now + 5s;
    }
    if (now >= nextSecond) {
      // Read the program's log as it comes: it writes it to a pipe, and once the pipe is full
      // its next log line blocks whichever task writes it (after about half an hour of rounds).
      (void)s.err();
      if (long kb = rssKb(s.pid())) t.rss.push_back(kb);
      t.threads.push_back(threadsOf(s.pid()));
      t.fds.push_back(fdsOf(s.pid()));
      scanner.scan();
      if (now - windowFrom >= 5s) {
        // Five seconds of the output without a clip: reported (speed is not asserted here).
        if (scanner.loudFrames() == loudAtWindow) ++t.stalls;
        loudAtWindow = scanner.loudFrames();
        windowFrom = now;
      }
      nextSecond = now + 1s;
    }
    if (!events.failure().empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  return t;
}

// The tests are the steps of the soak in one program (e2e::Road), in order.
class Soak : public e2e::Road {
 protected:
  static constexpr int kGapMs = 80;
  static constexpr std::size_t kGapFrames = static_cast<std::size_t>(kGapMs) * 48;

  struct World {
    const int liveSeconds = envInt("QUILLON_SOAK_SECONDS", 20);
    const long rssMarginKb = static_cast<long>(envInt("QUILLON_SOAK_RSS_MARGIN_MB", 64)) * 1024;
    e2e::Fakes fakes;
    std::unique_ptr<SpeechBook> book;
    e2e::Home home;
    std::string out;  // the disk driver's output file
    std::unique_ptr<e2e::Server> server;
    std::unique_ptr<EventLog> events;
    // What the steps made and saw, for the steps after them.
    std::string rp;
    std::size_t running = 0;  // the event of going live
    Clock::time_point liveFrom;
    std::unique_ptr<OutputScanner> scanner;
    Traffic traffic;
    double liveFor = 0;  // seconds
    int64_t currentSentences = 0, sessionSentences = 0;
    std::map<std::string, int> feedCount, outcomeCount, behindWhy;
    std::vector<Json> evs;  // the events since going live, read after the stop
    std::vector<Json> starts;  // their clip starts
    std::vector<OutRun> clips;  // the clips on the output
    std::size_t kept = 0, behind = 0, shorter = 0, longest = 0;
    long rssFirst = 0, rssLast = 0, rssQ1 = 0, rssQ4 = 0, rssMax = 0;
  };

  static void SetUpTestSuite() {
    world = std::make_unique<World>();
    World& w = *world;
    w.fakes.replyFor = modelReply;
    SpeechPace pace;
    pace.baseMs = envInt("QUILLON_SOAK_SPEECH_MS", pace.baseMs);
    pace.slowEvery = envInt("QUILLON_SOAK_SLOW_EVERY", pace.slowEvery);
    w.book = std::make_unique<SpeechBook>(w.fakes, pace);
    w.out = w.home.path() + "/output.raw";
    e2e::launchRoad(w.home, w.fakes, e2e::onDisk(w.out), w.server, w.events);
  }
  static void TearDownTestSuite() { world.reset(); }

  static inline std::unique_ptr<World> world;
  World& w_ = *world;
  e2e::Server& s_ = *w_.server;
  EventLog& events_ = *w_.events;
};

// The gap, through the settings (no device is selected again, so the output file only grows).
TEST_F(Soak, SettingsSetTheGapAndTheFeedsPace) {
  auto saved = s_.call("PUT", "/api/config", e2e::fakeConfig(w_.fakes, {{"segmentGapMs", kGapMs}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto feedSettings = s_.call("PUT", "/api/anchor/settings", R"({"replyEverySec":10})");
  ASSERT_EQ(feedSettings.status, 200) << feedSettings.body;
  EXPECT_EQ(feedSettings.json["replyEverySec"], 10);
}

TEST_F(Soak, RoomReadyWithTheScriptsOfItsProducts) {
  const e2e::ShopSetup shop = e2e::makeShop(s_, events_);
  ASSERT_FALSE(shop.room.empty());
  w_.rp = shop.roomPath();
}

TEST_F(Soak, GoesLiveWithoutAnAutomaticStop) {
  const std::size_t mark = events_.size();
  auto start = s_.call("POST", w_.rp + "/start", R"({"output":"pc","voice":"longanhuan"})");
  ASSERT_EQ(start.status, 200) << start.body << s_.err();
  EXPECT_FALSE(start.json.contains("autoStopAt"));
  auto runningAt = events_.waitState(mark, "running");
  ASSERT_TRUE(runningAt) << events_.dump(mark);
  w_.running = *runningAt;
  ASSERT_TRUE(events_.waitType(w_.running, "speaking.sentence")) << events_.dump(mark) << s_.err();
  w_.liveFrom = Clock::now();
  w_.scanner = std::make_unique<OutputScanner>(w_.out);
  w_.scanner->scan();
}

// Comments, room events and inserted lines arrive all along; the snapshot keeps up with the
// events all the while.
TEST_F(Soak, StaysLiveWhileCommentsAndInsertedLinesArrive) {
  w_.traffic = keepLive(s_, events_, *w_.scanner, w_.running, w_.liveFrom, w_.liveSeconds);
  w_.liveFor = std::chrono::duration<double>(Clock::now() - w_.liveFrom).count();
  EXPECT_EQ(w_.traffic.failures, "");
  EXPECT_EQ(events_.failure(), "");
}

// Every comment has its outcome and every answer and inserted line was spoken. The feed stops
// picking first: it goes on handing items to the live loop while the room is paused (a paused
// room still counts as running), and the answer path speaks them even then.
TEST_F(Soak, EveryCommentSettlesAndEveryAnswerIsSpoken) {
  auto feedOff = s_.call("PUT", "/api/anchor/settings", R"({"autoReply":false})");
  EXPECT_EQ(feedOff.status, 200) << feedOff.body;
  auto settled = [&] {
    const auto evs = events_.since(w_.running);
    std::set<std::string> spoken;
    std::set<std::pair<std::string, std::string>> outcomes;
    std::vector<std::string> replies;
    for (const Json& e : evs) {
      if (e["type"] == "speaking.sentence") spoken.insert(e["payload"]["text"].get<std::string>());
      if (e["type"] == "comment") {
        outcomes.emplace(e["payload"]["user"], e["payload"]["text"]);
        if (e["payload"]["status"] == "replied") replies.push_back(e["payload"]["reply"]);
      }
    }
    for (const auto& a : w_.traffic.asked) {
      if (!outcomes.count(a)) return false;
    }
    for (const auto& r : replies) {
      if (!spoken.count(r)) return false;
    }
    for (const auto& t : w_.traffic.inserted) {
      if (!spoken.count(t)) return false;
    }
    (void)s_.err();  // keep the log pipe drained
    // No item of the feed is still with the live loop.
    auto st = s_.call("GET", "/api/anchor/status");
    for (const Json& c : st.json["recent"]) {
      if (c["replied"] == true && !c.contains("status")) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(settled, 45s)) << "comments never settled";
}

// Nothing starts any more, so every count can be compared exactly.
TEST_F(Soak, PauseStartsNothingMore) {
  const std::size_t mark = events_.size();
  ASSERT_EQ(s_.call("POST", "/api/live/pause").status, 204);
  auto pausedAt = events_.waitState(mark, "running");
  ASSERT_TRUE(pausedAt) << events_.dump(mark);
  std::this_thread::sleep_for(1500ms);
  // At most the start of the clip the pause cut may still be on its way behind the pause's
  // event; nothing starts after it.
  EXPECT_LE(countType(events_.since(*pausedAt), "speaking.sentence"), 1u) << events_.dump(*pausedAt);
  auto cur = s_.call("GET", "/api/live/current");
  ASSERT_EQ(cur.status, 200);
  EXPECT_EQ(cur.json["paused"], true);
  w_.currentSentences = cur.json["sentences"].get<int64_t>();
  // Half a second more of output: what the device had rendered before the pause is in the file.
  OutputScanner& scanner = *w_.scanner;
  scanner.scan();
  const std::size_t atPause = scanner.bytes();
  EXPECT_TRUE(eventually([&] {
    scanner.scan();
    return scanner.bytes() >= atPause + 96000;
  })) << "output stuck";
}

// A stop that does not answer fails with every thread's stack and the log's end.
TEST_F(Soak, StopEndsTheSessionWithItsCount) {
  const std::size_t mark = events_.size();
  auto stopped = s_.call("POST", w_.rp + "/stop");
  if (stopped.status != 200) {
    FAIL() << "stop answered " << stopped.status << " " << stopped.body << "\n" << postMortem(s_);
  }
  auto ended = events_.waitFor(mark, [](const Json& e) {
    return e["type"] == "session.updated" && e["payload"]["status"] == "ended";
  });
  ASSERT_TRUE(ended) << events_.dump(mark) << postMortem(s_);
  ASSERT_TRUE(events_.waitState(*ended, "idle")) << events_.dump(mark);
  auto sessions = s_.call("GET", w_.rp + "/sessions");
  ASSERT_EQ(sessions.status, 200);
  ASSERT_EQ(sessions.json.size(), 1u) << sessions.body;
  w_.sessionSentences = sessions.json[0]["sentences"].get<int64_t>();
  EXPECT_EQ(sessions.json[0]["status"], "ended");
  EXPECT_EQ(events_.at(*ended)["payload"]["sentences"], w_.sessionSentences);
  auto rows = e2e::queryRows(w_.home.guestDB(), "SELECT sentences FROM live_sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(w_.sessionSentences));
  EXPECT_EQ(e2e::integrityCheck(w_.home.guestDB()), "ok");
}

// What the feed shows for its newest items: whatever it handed over was settled by the loop's
// outcome.
TEST_F(Soak, FeedSettledEveryItemItHandedOver) {
  auto st = s_.call("GET", "/api/anchor/status");
  for (const Json& c : st.json["recent"]) {
    const std::string status = c.contains("status") ? c["status"].get<std::string>() : "waiting";
    ++w_.feedCount[c.contains("reason") ? status + " (" + c["reason"].get<std::string>() + ")" : status];
    EXPECT_FALSE(c["replied"] == true && !c.contains("status")) << base::json::marshal(c);
  }
}

// Every clip start has its end with the same text but the one the pause cut; every product
// taken has its lines; no error; the states of a start, a pause and a stop.
TEST_F(Soak, EventsPairEveryClipStartWithItsEnd) {
  w_.evs = events_.since(w_.running);
  const std::vector<Json>& evs = w_.evs;
  std::size_t ends = 0, cutClips = 0;
  std::string eventFaults;
  {
    std::optional<std::string> open;  // the text of the clip started and not yet ended
    for (const Json& e : evs) {
      if (e["type"] == "speaking.sentence") {
        if (e["payload"]["type"] != "sentence.start") eventFaults += "start of type " + base::json::marshal(e) + "\n";
        if (open) {
          ++cutClips;  // a start without its end: the clip was cut (only the pause may)
          eventFaults += "a clip start without its end before " + base::json::marshal(e) + "\n";
        }
        open = e["payload"]["text"].get<std::string>();
        w_.starts.push_back(e);
      } else if (e["type"] == "queue") {
        ++ends;
        if (e["payload"]["type"] != "sentence.end") eventFaults += "end of type " + base::json::marshal(e) + "\n";
        if (!open || *open != e["payload"]["text"]) {
          eventFaults += "an end without its start: " + base::json::marshal(e) + "\n";
        }
        open.reset();
      } else if (e["type"] == "comment") {
        ++w_.outcomeCount[e["payload"]["status"].get<std::string>()];
      }
    }
    if (open) ++cutClips;  // the clip the pause cut
  }
  EXPECT_EQ(eventFaults, "");
  EXPECT_LE(cutClips, 1u);
  EXPECT_EQ(ends + cutClips, w_.starts.size());
  EXPECT_EQ(countType(evs, "live.product"), countType(evs, "script.generated"));
  EXPECT_EQ(countType(evs, "error"), 0u) << events_.dump(w_.running);
  std::vector<std::string> states;
  for (const Json& e : evs) {
    if (e["type"] == "state") states.push_back(e["payload"]);
  }
  // running (the start), running (the pause), stopping, idle.
  EXPECT_EQ(states, (std::vector<std::string>{"running", "running", "stopping", "idle"}));
}

// Whole clips in the order of their starts, and between two of them exactly the gap whenever
// the player had the next clip waiting; never less.
TEST_F(Soak, OutputHasWholeClipsAndTheGapWheneverSpeechKeptUp) {
  const OutputScanner& scanner = *w_.scanner;
  const SpeechBook& book = *w_.book;
  const std::vector<Json>& evs = w_.evs;
  const std::vector<Json>& starts = w_.starts;
  std::vector<OutRun> runs = scanner.runs();
  EXPECT_EQ(scanner.mismatched(), 0u) << "frames whose two channels differ";
  while (!runs.empty() && runs.front().value == 0) runs.erase(runs.begin());
  while (!runs.empty() && runs.back().value == 0) runs.pop_back();
  std::vector<OutRun>& clips = w_.clips;
  std::vector<std::size_t> silences;  // silences[k]: between clips[k] and clips[k + 1]
  for (const OutRun& r : runs) {
    if (r.value != 0) {
      clips.push_back(r);
    } else {
      silences.push_back(r.frames);
    }
  }
  ASSERT_EQ(silences.size() + 1, std::max<std::size_t>(clips.size(), 1));

  std::set<std::string> insertedSet(w_.traffic.inserted.begin(), w_.traffic.inserted.end());
  std::set<std::string> replySet;
  for (const Json& e : evs) {
    if (e["type"] == "comment" && e["payload"]["status"] == "replied") replySet.insert(e["payload"]["reply"]);
  }
  auto kindOf = [&](const std::string& text) -> std::string {
    if (insertedSet.count(text)) return "inserted line";
    if (replySet.count(text)) return "comment answer or thank-you";
    if (!SpeechBook::scriptText(text)) return "other";
    return text.rfind("家人们晚上好", 0) == 0 ? "product start" : "next lines";
  };

  std::string outputFaults;
  std::size_t expectedOff = 0;
  for (std::size_t k = 0; k < clips.size(); ++k) {
    auto syn = book.of(clips[k].value);
    if (!syn) {
      outputFaults += "clip " + std::to_string(k) + " of unknown sample " + std::to_string(clips[k].value) + "\n";
      continue;
    }
    if (k < starts.size() && starts[k]["payload"]["text"] != syn->text) {
      outputFaults += "clip " + std::to_string(k) + " is \"" + syn->text + "\" but its start event says " +
                       base::json::marshal(starts[k]) + "\n";
    }
    const std::size_t want = static_cast<std::size_t>(syn->ms) * 48;
    // Whole clips, but for the last one, which the pause cut.
    if (clips[k].frames != want && !(k + 1 == clips.size() && clips[k].frames < want)) {
      outputFaults += "clip " + std::to_string(k) + " has " + std::to_string(clips[k].frames) + " frames, not " +
                       std::to_string(want) + "\n";
    }
    if (k + 1 == clips.size()) break;
    const std::size_t gap = silences[k];
    w_.longest = std::max(w_.longest, gap);
    const int queued = k < starts.size() ? starts[k]["payload"]["queueSize"].get<int>() : 0;
    if (gap == kGapFrames) {
      ++w_.kept;
    } else if (gap < kGapFrames) {
      ++w_.shorter;
      outputFaults += "a silence of " + std::to_string(gap) + " frames (less than the gap) after clip " +
                       std::to_string(k) + "\n";
    } else {
      ++w_.behind;
      auto next = book.of(clips[k + 1].value);
      ++w_.behindWhy[next ? kindOf(next->text) : "unknown"];
      if (queued >= 1) {
        ++expectedOff;
        outputFaults += "a silence of " + std::to_string(gap) + " frames after clip " + std::to_string(k) +
                         " although " + std::to_string(queued) + " clips were waiting at its start\n";
      }
    }
  }
  EXPECT_EQ(outputFaults, "");
  EXPECT_EQ(w_.shorter, 0u);
  EXPECT_EQ(expectedOff, 0u);
}

// Exact, with the room paused: clips on the output = clip starts = the sentences of
// live/current = those of the session; every answer spoken is one the model wrote for that
// viewer.
TEST_F(Soak, CountsAgreeExactlyWithTheRoomPaused) {
  EXPECT_EQ(static_cast<int64_t>(w_.starts.size()), w_.currentSentences);
  EXPECT_EQ(w_.sessionSentences, w_.currentSentences);
  EXPECT_EQ(w_.clips.size(), w_.starts.size());
  for (const Json& e : w_.evs) {
    if (e["type"] != "comment" || e["payload"]["status"] != "replied") continue;
    const std::string user = e["payload"]["user"], text = e["payload"]["text"], reply = e["payload"]["reply"];
    // Thank-you lines for room events are the program's own sentences, with the nickname.
    if (reply.find("主播收到你的留言啦") != std::string::npos) {
      EXPECT_EQ(reply, answerLine(user, text));
    } else {
      EXPECT_NE(reply.find(user), std::string::npos) << reply;
    }
  }
}

TEST_F(Soak, MemoryDoesNotGrowWhileLive) {
  const std::vector<long>& rss = w_.traffic.rss;
  if (!rss.empty()) {
    const std::size_t q = std::max<std::size_t>(rss.size() / 4, 1);
    w_.rssFirst = rss.front();
    w_.rssLast = rss.back();
    w_.rssMax = *std::max_element(rss.begin(), rss.end());
    w_.rssQ1 = median({rss.begin(), rss.begin() + static_cast<std::ptrdiff_t>(q)});
    w_.rssQ4 = median({rss.end() - static_cast<std::ptrdiff_t>(q), rss.end()});
  }
  if (!(testlib::kAddressSanitizer || testlib::kThreadSanitizer)) {
    EXPECT_FALSE(rss.empty()) << "no memory samples";
    EXPECT_LE(w_.rssQ4, w_.rssQ1 + w_.rssMarginKb) << "memory grew: first-quarter median " << mb(w_.rssQ1)
                                                    << ", last-quarter median " << mb(w_.rssQ4);
  }
}

// Then the summary line of the soak.
TEST_F(Soak, NothingWentWrongInside) {
  const std::string err = s_.err();
  EXPECT_EQ(err.find("channel full"), std::string::npos) << "the live loop dropped events or interactions";
  EXPECT_EQ(s_.sanitizerReports(), "");
  EXPECT_EQ(events_.failure(), "");

  const Traffic& t = w_.traffic;
  auto firstOf = [](const std::vector<long>& v) { return v.empty() ? 0L : v.front(); };
  auto lastOf = [](const std::vector<long>& v) { return v.empty() ? 0L : v.back(); };
  auto maxOf = [](const std::vector<long>& v) { return v.empty() ? 0L : *std::max_element(v.begin(), v.end()); };
  std::string why;
  for (const auto& [k, n] : w_.behindWhy) why += (why.empty() ? "" : ", ") + k + " " + std::to_string(n);
  std::string outcomes;
  for (const auto& [k, n] : w_.outcomeCount) outcomes += (outcomes.empty() ? "" : ", ") + k + " " + std::to_string(n);
  std::string feedShows;
  for (const auto& [k, n] : w_.feedCount) feedShows += (feedShows.empty() ? "" : ", ") + k + " " + std::to_string(n);
  std::printf(
      "[soak] live %.0f s, gap %d ms: %zu clips on the output = %zu clip starts = %lld sentences (live/current) = %lld "
      "(session); %zu transitions: %zu kept up (exactly the gap), %zu not (%s), %zu shorter, longest silence %zu ms, %zu five-second windows without a clip; "
      "comments: %zu feed items in %zu posts, %zu through /api/interaction, %zu room events through /api/anchor/reply, outcomes: %s; feed's newest 30: %s; "
      "%zu inserted lines; "
      "%zu syntheses (%zu slow); threads first %ld, last %ld, max %ld; open files first %ld, last %ld, max %ld; RSS first %s, last %s, max %s, median first quarter %s, last quarter %s%s; output %.1f MB, "
      "%zu events\n",
      w_.liveFor, kGapMs, w_.clips.size(), w_.starts.size(), static_cast<long long>(w_.currentSentences),
      static_cast<long long>(w_.sessionSentences), w_.clips.empty() ? 0 : w_.clips.size() - 1, w_.kept, w_.behind,
      why.empty() ? "-" : why.c_str(), w_.shorter, w_.longest / 48, t.stalls, t.feedItems, t.feedPosts,
      t.interactionComments, t.thanksAsked, outcomes.empty() ? "-" : outcomes.c_str(),
      feedShows.empty() ? "-" : feedShows.c_str(), t.inserted.size(), w_.book->size(), w_.book->slow(),
      firstOf(t.threads), lastOf(t.threads), maxOf(t.threads), firstOf(t.fds), lastOf(t.fds), maxOf(t.fds),
      mb(w_.rssFirst).c_str(), mb(w_.rssLast).c_str(), mb(w_.rssMax).c_str(), mb(w_.rssQ1).c_str(),
      mb(w_.rssQ4).c_str(),
      (testlib::kAddressSanitizer || testlib::kThreadSanitizer) ? " (sanitizer build: not checked)" : "",
      static_cast<double>(w_.scanner->bytes()) / (1024.0 * 1024.0), events_.size());
  std::fflush(stdout);
}

}  // namespace soak_test

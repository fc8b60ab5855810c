// A month of a busy room on one machine: the built quillon-server, run as the desktop program
// runs it (a child process, its hand-shake read, its HTTP API and WebSocket), with the language
// model and DashScope speech faked on 127.0.0.1, through a number of simulated days. Each day:
//
//  - the room is live for one session: fresh script rounds (the fake model writes a new text for
//    every request, so every round is new speech), answers to viewers' comments (through
//    POST /api/interaction, one every 8.5 s, the server's own pace), and inserted lines standing
//    in for the rest of a busy room's answers (the same road after the model: the interaction
//    queue, the speech client and its cache, the player), until the fake speech has made the
//    day's clips, each a real file of the day's clip size through the server's synthesis path and
//    its cache;
//  - the clips play on SDL's disk driver into /dev/null with SDL_DISKAUDIODELAY (SDL's own knob of
//    its disk driver: the pause between two device periods) at 1 ms, so a day's hours of speech
//    play in a minute or two;
//  - the room is stopped, the server ended; the session the server recorded (its real sentence
//    count) is moved to its day in the past, the day's hours long, so that the dashboard, the
//    schedule and the session lists see a month of history (the server has no clock of its own to
//    move); then the disk per folder and the database's tables are measured;
//  - the server is started again (the start-up to the hand-shake timed, several times), the
//    page's reads are timed over HTTP against it, and the room goes live for the next day, its
//    live snapshot timed as the live console's first read.
//
// "Against day 1" is measured in pairs, since a shared machine's load moves every figure more
// than a month of history does: the records as they were after day 1 (the settings, the
// preferences and the database, copied aside then) are started as a second server beside the
// month's, start for start in turn, and every read goes to both in turn, so that both meet the
// same moments of the machine; the aims compare the two medians of the same minute.
//
// Prints one line a day and a table at the end, writes month.json and month.svg (into --out),
// and exits 2 when an aim is missed: the footprint above the bounds plus 100 MiB, or a start-up
// or a read whose median is more than 20 % above that of the day-1 records beside it.
//
// Usage: month_bench [--days=N] [--clips=N] [--answers=N] [--insert-share=F] [--hours=N]
//   [--clip-kb=N] [--cache-mb=N] [--reads=N] [--starts=N] [--probes=N] [--disk-delay-ms=N]
//   [--out=DIR] [--keep]
// Every flag can also be given in the environment as QUILLON_MONTH_<NAME> (QUILLON_MONTH_DAYS=3,
// ...); flags win.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "tts/speech_cache.h"
#include "tts/tts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Json;
namespace fs = std::filesystem;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr double kMiB = 1024.0 * 1024.0;
// The drive's downloads: at most this much per account folder.
constexpr double kDriveBoundMiB = 1024;
// The desktop program's log: rotated at 4 MiB, three old files kept.
constexpr double kLogBoundMiB = 16;

// ---- options ----

struct Options {
  int days = 30;
  int clips = 2000;           // syntheses a day
  int answers = 8;            // comments answered a day, one every 8.5 s
  double insertShare = 0.45;  // of the day's clips, inserted lines
  int hours = 8;              // length of a day's session in the history
  int clipKB = 50;            // size of every clip
  int cacheMB = 1024;         // speechCacheLimitMB
  int reads = 100;            // repetitions of each read
  int starts = 10;            // start-ups timed a day, in turn with day 1's records
  int probes = 10;            // inserts timed to their speech request, a day
  int diskDelayMs = 1;        // SDL_DISKAUDIODELAY
  std::string out = "build-bench/month";
  bool keep = false;
};

Options parseOptions(int argc, char** argv) {
  const bench::Flags f("QUILLON_MONTH_",
                       {"days", "clips", "answers", "insert-share", "hours", "clip-kb", "cache-mb", "reads", "starts",
                        "probes", "disk-delay-ms", "out", "keep"},
                       argc, argv);
  Options o;
  f.number("days", o.days);
  f.number("clips", o.clips);
  f.number("answers", o.answers);
  f.number("hours", o.hours);
  f.number("clip-kb", o.clipKB);
  f.number("cache-mb", o.cacheMB);
  f.number("reads", o.reads);
  f.number("starts", o.starts);
  f.number("probes", o.probes);
  f.number("disk-delay-ms", o.diskDelayMs);
  f.number("insert-share", o.insertShare);
  f.text("out", o.out);
  if (f.has("keep")) o.keep = f.on("keep");
  o.days = std::max(o.days, 1);
  o.starts = std::max(o.starts, 1);
  o.reads = std::max(o.reads, 1);
  return o;
}

// ---- small helpers ----

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// The median of a[i] / b[i].
double pairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  }
  return quantile(r, 0.5);
}

std::string fmt(double v, int decimals = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A number written in ten Han characters for its digits: the marks the fakes put into texts
// survive the spoken-form rules (which would turn digits into words) and the banned-word filter
// (which takes "第一" and its kin).
std::string han(std::uint64_t n) {
  static const char* const digits[] = {"春", "夏", "秋", "冬", "梅", "兰", "竹", "菊", "松", "柏"};
  std::string out;
  do {
    out = digits[n % 10] + out;
    n /= 10;
  } while (n > 0);
  return out;
}

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Bytes of the regular files under dir (apparent sizes, as the bounds count them) and their number.
struct FolderSize {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
FolderSize folderSize(const std::string& dir) {
  FolderSize s;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) {
      s.bytes += it->file_size(fec);
      ++s.files;
    }
  }
  return s;
}

// Blocks the files under dir take on the disk.
std::uint64_t allocatedBytes(const std::string& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      n += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return n;
}

std::uint64_t fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string mib(double bytes, int decimals = 1) { return fmt(bytes / kMiB, decimals); }

// ---- the fakes ----

// Comment i carries the mark "问号" + han(i); the fake model answers it with a line of its own.
constexpr char kCommentMark[] = "问号";
// Timed inserts carry "探针" + han(i); the fake speech notes when their synthesis arrives.
constexpr char kProbeMark[] = "探针";

class MonthFakes {
 public:
  // serial: the run's counter, so that every text the model writes in the whole run is new.
  MonthFakes(int clipBytes, std::atomic<std::uint64_t>& serial) : serial_(serial) {
    // 48 kHz mono 16-bit: 96 bytes a millisecond, after the 44 of the header.
    fakes.clipMs = std::max(1, (clipBytes - 44) / 96);
    fakes.model.on("POST", "/v1/chat/completions", [this](const testlib::RecordedRequest& req) {
      const std::string body = bodyText(req.body);
      const std::string n = han(serial_.fetch_add(1));
      std::string content;
      if (body.find(kCommentMark) != std::string::npos) {
        ++answers_;
        content = "谢谢宝宝关心，这款杯子保温十二个小时，放心下单，暗号" + n + "。";
      } else {
        ++rounds_;
        content = script(n);
      }
      return testlib::Reply{.headers = {{"Content-Type", "application/json"}}, .body = e2e::chatReply(content)};
    });
    fakes.speech.on("POST", e2e::kSpeechPath, [this](const testlib::RecordedRequest& req) {
      const std::string text = bodyText(req.body);
      ++syntheses_;
      if (text.find(kProbeMark) != std::string::npos) {
        std::lock_guard lk(mu_);
        probes_.emplace_back(text, Clock::now());
        cv_.notify_all();
      }
      const std::string url = fakes.speech.baseURL() + e2e::kClipPath + "?ms=" + std::to_string(fakes.clipMs.load());
      return testlib::Reply{.headers = {{"Content-Type", "application/json"}},
                            .body = R"({"output":{"audio":{"url":")" + url + R"("}},"request_id":"req-1"})"};
    });
    const std::string clip = e2e::clipWAV(fakes.clipMs.load());
    fakes.speech.on("GET", e2e::kClipPath, [clip](const testlib::RecordedRequest&) {
      return testlib::Reply{.headers = {{"Content-Type", "audio/wav"}}, .body = clip};
    });
  }

  std::uint64_t syntheses() const { return syntheses_.load(); }
  std::uint64_t rounds() const { return rounds_.load(); }
  std::uint64_t answers() const { return answers_.load(); }

  // When the synthesis of the text holding mark arrived; nullopt when it did not within bound.
  std::optional<Clock::time_point> probeArrival(const std::string& mark, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lk, bound, [&] {
      for (const auto& [text, t] : probes_) {
        if (text.find(mark) != std::string::npos) at = t;
      }
      return at.has_value();
    });
    return at;
  }

 private:
  static void collect(const Json& v, std::string& out) {
    if (v.is_string()) {
      out += v.get<std::string>();
      out += '\n';
    } else if (v.is_array() || v.is_object()) {
      for (const auto& x : v) collect(x, out);
    }
  }
  static std::string bodyText(const std::string& body) {
    auto v = base::json::parse(body);
    if (!v.ok()) return body;
    std::string out;
    collect(*v, out);
    return out;
  }
  // The eight typed lines of the harness, each with the round's own mark.
  static std::string script(const std::string& n) {
    static const char* const lines[][2] = {
        {"开场", "家人们晚上好，欢迎来到直播间，暗号"},
        {"留人", "先别走，今天的福利真的很大，暗号"},
        {"卖点", "这款保温杯保温十二个小时，出门一整天都是热水，暗号"},
        {"场景", "上班通勤、周末露营都能带上它，暗号"},
        {"背书", "我们家已经卖出去好几万只了，回头客特别多，暗号"},
        {"价格", "今天直播间只要三十九块九，暗号"},
        {"逼单", "库存不多了，喜欢的赶紧点小黄车，暗号"},
        {"收尾", "感谢家人们的支持，我们下一款见，暗号"},
    };
    std::string out;
    for (const auto& l : lines) out += std::string(l[0]) + "｜" + l[1] + n + "！\n";
    return out;
  }

  std::atomic<std::uint64_t>& serial_;
  std::atomic<std::uint64_t> syntheses_{0}, rounds_{0}, answers_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> probes_;  // the text of each timed insert's synthesis

 public:
  // Last, so that its servers (whose handlers use the fields above) stop first.
  e2e::Fakes fakes;
};

// ---- one day's figures ----

struct Read {
  double median = NAN, p90 = NAN, min = NAN;
  // Beside another server's same read: the median of the ratios of the two reads of each turn.
  double pairedRatio = NAN;
  int failed = 0;
};

struct Day {
  int day = 0;
  // What the day's session made.
  std::uint64_t syntheses = 0, rounds = 0, answers = 0, inserts = 0, insertsFailed = 0;
  std::int64_t sentences = 0;
  int commentsPosted = 0, commentsReplied = 0, commentsBusy = 0;
  double sessionS = 0;   // wall time the day's session took here
  double probeMs = NAN;  // insert → its speech request, median
  // Disk, bytes.
  std::uint64_t speech = 0, speechFiles = 0, drive = 0, db = 0, dbCompanions = 0, logDay = 0, logTotal = 0, other = 0,
                allocated = 0;
  std::map<std::string, std::uint64_t> tables;  // bytes per table and index (dbstat)
  std::int64_t sessionsStored = 0;
  // Start-up to hand-shake, ms: the month's records, and day 1's beside them.
  std::vector<double> starts, day1Starts;
  std::map<std::string, Read> reads, day1Reads;
  std::uint64_t speechUsedApi = 0;  // GET /api/cache's usedBytes after the start
  std::vector<std::string> faults;

  double logOnDisk() const { return std::min(static_cast<double>(logTotal), kLogBoundMiB * kMiB); }
  double footprint() const { return static_cast<double>(speech + drive + db + dbCompanions + other) + logOnDisk(); }
};

// The reads the page makes most, in the order it makes them, and two more of the rooms and
// settings pages.
const std::vector<std::string> kReadNames = {
    "dashboard", "rooms", "room sessions", "live snapshot", "schedule (week)", "schedule (month)", "cache"};
// Those the aims are about.
const std::set<std::string> kAimReads = {"dashboard", "rooms", "room sessions", "live snapshot"};

// ---- the month ----

// A server of the bench with its event reader.
struct Instance {
  std::unique_ptr<e2e::Server> server;
  std::unique_ptr<e2e::EventLog> events;
  std::size_t eventsSeen = 0;
  std::size_t traced = 0;      // of the server's standard error, shown so far
  std::uint64_t logBytes = 0;  // standard error of the servers ended so far
};

class Month {
 public:
  explicit Month(const Options& o)
      : o_(o), t0_(wallMs()), homeOwned_(std::make_unique<e2e::Home>()), home_(*homeOwned_) {}
  ~Month() {
    if (o_.keep) (void)homeOwned_.release();  // its folder stays
  }

  int run();

 private:
  std::string speechDir() const { return home_.path() + "/.cache/Quillon/tts"; }
  std::string accountDir() const { return home_.appDir() + "/accounts/_guest"; }
  std::string dbPath() const { return home_.guestDB(); }

  bool launch(Instance& in, const e2e::Home& home, std::vector<double>* startMs);
  void stop(Instance& in);
  bool startDay(Day* measured);
  void keepDay1();
  bool setCacheBound();
  bool makeShop();
  bool goLive(Instance& in, std::string* sessionID);
  bool runSession(Day& d);
  bool endSession(Day& d);
  void measureDisk(Day& d);
  void timePageReads(Day& d);
  void timeLiveReads(Day& d);
  // Each target read o_.reads times from each instance of ins, target after target and
  // instance after instance (each the first in turn); the figures per instance, per target.
  std::vector<std::vector<Read>> timeReads(const std::vector<Instance*>& ins, const std::vector<std::string>& targets);
  void printDay(const Day& d) const;
  void printSummary() const;
  void writeJson() const;
  void writeSvg() const;
  bool judge();
  void timeLookups();

  const Options o_;
  const std::int64_t t0_;  // the run's start: the last day's session ends here
  std::unique_ptr<e2e::Home> homeOwned_;
  e2e::Home& home_;
  // The records after day 1, and the home they are started in beside the month's.
  testlib::TempDir day1Files_;
  bool haveDay1_ = false;
  std::unique_ptr<e2e::Home> day1Home_;
  std::atomic<std::uint64_t> serial_{1};
  std::unique_ptr<MonthFakes> fakes_;
  Instance month_, day1_;
  std::string room_, sessionID_;
  std::vector<Day> days_;
  std::vector<std::string> faults_;
  // A speech cache lookup in the month's folder at the end: reading the folder for the key's
  // names, and examining the names its endings give (µs, median of hits and misses).
  double scanUs_ = NAN, candidatesUs_ = NAN;
  std::uint64_t lookupFiles_ = 0;
  const bool trace_ = std::getenv("QUILLON_MONTH_TRACE") != nullptr;
};

bool Month::launch(Instance& in, const e2e::Home& home, std::vector<double>* startMs) {
  stop(in);
  e2e::LaunchOptions launch;
  launch.audioDriver = "disk";
  launch.diskFile = "/dev/null";
  launch.extraEnv["SDL_DISKAUDIODELAY"] = std::to_string(o_.diskDelayMs);
  in.server = std::make_unique<e2e::Server>(home, fakes_->fakes, launch);
  if (!in.server->ok()) {
    faults_.push_back("start: " + in.server->startupError());
    return false;
  }
  if (startMs) startMs->push_back(static_cast<double>(in.server->startupTime().count()) / 1000.0);
  auto ws = in.server->ws();
  if (!ws.ok()) {
    faults_.push_back("websocket: " + ws.error().text());
    return false;
  }
  in.events = std::make_unique<e2e::EventLog>(std::move(ws).value());
  in.eventsSeen = 0;
  in.traced = 0;
  return true;
}

void Month::stop(Instance& in) {
  in.events.reset();
  if (!in.server) return;
  // The desktop program ends its server by a signal; the server has no orderly stop.
  in.server->proc().kill(SIGTERM);
  (void)in.server->proc().wait(10s);
  in.logBytes += in.server->err().size();
  in.server.reset();
}

// A day begins: new fakes, the settings pointing at them, the server started (measured: several
// times, in turn with the day-1 records, both left running).
bool Month::startDay(Day* measured) {
  stop(month_);
  stop(day1_);
  fakes_ = std::make_unique<MonthFakes>(o_.clipKB * 1024, serial_);
  home_.writeConfig(e2e::fakeConfig(fakes_->fakes));
  if (!measured) return launch(month_, home_, nullptr);
  day1Home_ = std::make_unique<e2e::Home>();
  for (const char* name :
       {"preferences.json", "notices.json", "accounts/_guest/quillon.db", "accounts/_guest/quillon.db-journal"}) {
    const fs::path from = fs::path(day1Files_.path()) / name;
    std::error_code ec;
    if (!fs::exists(from, ec)) continue;
    const fs::path to = fs::path(day1Home_->appDir()) / name;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) faults_.push_back("copy of day 1's " + std::string(name) + ": " + ec.message());
  }
  day1Home_->writeConfig(e2e::fakeConfig(fakes_->fakes));
  // In turn, the first of each pair changing, so that neither is always the one started first.
  for (int i = 0; i < o_.starts; ++i) {
    const bool monthFirst = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool isMonth = (k == 0) == monthFirst;
      if (!launch(isMonth ? month_ : day1_, isMonth ? home_ : *day1Home_,
                  isMonth ? &measured->starts : &measured->day1Starts)) {
        return false;
      }
    }
  }
  return true;
}

// The records as they are after day 1, for the servers started beside the month's.
void Month::keepDay1() {
  for (const char* name :
       {"preferences.json", "notices.json", "accounts/_guest/quillon.db", "accounts/_guest/quillon.db-journal"}) {
    const fs::path from = fs::path(home_.appDir()) / name;
    std::error_code ec;
    if (!fs::exists(from, ec)) continue;
    const fs::path to = fs::path(day1Files_.path()) / name;
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) faults_.push_back("copy of " + std::string(name) + ": " + ec.message());
  }
  haveDay1_ = true;
}

// The speech cache's bound, saved as the settings page saves it.
bool Month::setCacheBound() {
  auto put = month_.server->call("PUT", "/api/preferences", Json{{"speechCacheLimitMB", o_.cacheMB}});
  if (put.status != 200) {
    faults_.push_back("preferences: " + std::to_string(put.status) + " " + put.body);
    return false;
  }
  return true;
}

bool Month::makeShop() {
  e2e::ShopSetup shop = e2e::makeShop(*month_.server, *month_.events);
  if (shop.room.empty()) {
    faults_.push_back("the shop's records could not be made");
    return false;
  }
  room_ = shop.room;
  return true;
}

bool Month::goLive(Instance& in, std::string* sessionID) {
  const std::size_t mark = in.events->size();
  auto start = in.server->call("POST", "/api/rooms/" + room_ + "/start", R"({"output":"pc","maxHours":0})");
  if (start.status != 200) {
    faults_.push_back("go live: " + std::to_string(start.status) + " " + start.body);
    return false;
  }
  if (sessionID) *sessionID = start.json.value("sessionId", "");
  if (!in.events->waitFor(
          mark, [](const Json& e) { return e["type"] == "speaking.sentence"; }, 30s)) {
    faults_.push_back("no sentence after going live");
    return false;
  }
  return true;
}

// The day's session: the room speaks its fresh rounds, comments are answered and lines are
// inserted until the fake speech has made the day's clips.
bool Month::runSession(Day& d) {
  const auto began = Clock::now();
  const std::uint64_t synth0 = fakes_->syntheses();
  const std::uint64_t rounds0 = fakes_->rounds(), answers0 = fakes_->answers();
  // Inserts timed one at a time, before the day's flow: insert → its speech request.
  std::vector<double> probe;
  for (int i = 0; i < o_.probes; ++i) {
    const std::string mark = std::string(kProbeMark) + han(static_cast<std::uint64_t>(d.day) * 1000 + i);
    const auto t = Clock::now();
    auto r = month_.server->call("POST", "/api/interaction",
                                 Json{{"kind", "normal"}, {"text", "插播一下，" + mark + "号福利马上开始。"}});
    if (r.status != 202) {
      d.faults.push_back("probe insert answered " + std::to_string(r.status));
      break;
    }
    ++d.inserts;
    if (auto at = fakes_->probeArrival(mark, 20s)) {
      probe.push_back(msBetween(t, *at));
    } else {
      d.faults.push_back("probe insert never reached speech");
    }
  }
  d.probeMs = quantile(probe, 0.5);

  const std::uint64_t target = synth0 + static_cast<std::uint64_t>(o_.clips);
  const auto insertsWanted = static_cast<std::uint64_t>(o_.clips * o_.insertShare);
  std::set<std::string> outstanding;  // inserts not yet heard nor failed
  auto lastComment = Clock::now() - 10s;
  const auto bound = began + std::chrono::minutes(30);
  auto lastTrace = Clock::now();
  int posted = 0;
  while (fakes_->syntheses() < target) {
    if (Clock::now() > bound) {
      d.faults.push_back("the day's clips were not made within 30 min: " +
                         std::to_string(fakes_->syntheses() - synth0) + " of " + std::to_string(o_.clips));
      break;
    }
    for (const Json& e : month_.events->since(month_.eventsSeen)) {
      ++month_.eventsSeen;
      const Json& p = e["payload"];
      if (!p.is_object()) continue;
      if (e["type"] == "speaking.sentence" && p.contains("insertId")) outstanding.erase(p.value("insertId", ""));
      if (e["type"] == "insert.failed") {
        outstanding.erase(p.value("insertId", ""));
        ++d.insertsFailed;
      }
      if (e["type"] == "comment") {
        const std::string status = p.value("status", "");
        if (status == "replied") {
          ++d.commentsReplied;
        } else if (status == "skipped-busy") {
          ++d.commentsBusy;  // within 8 s of the answer before (it waited behind inserted lines)
        } else {
          d.faults.push_back("comment " + status + ": " + p.value("reason", ""));
        }
      }
    }
    // A viewer's question, at the answer path's own pace (one answer per 8 s).
    if (d.commentsPosted < o_.answers && Clock::now() - lastComment >= 8500ms) {
      lastComment = Clock::now();
      const std::string mark =
          std::string(kCommentMark) + han(static_cast<std::uint64_t>(d.day) * 100 + d.commentsPosted);
      auto r = month_.server->call("POST", "/api/interaction",
                                   Json{{"kind", "normal"},
                                        {"text", "请问这个杯子能保温多久呀，" + mark},
                                        {"user", "观众" + han(static_cast<std::uint64_t>(d.commentsPosted))},
                                        {"event", "comment"}});
      if (r.status != 202) d.faults.push_back("comment answered " + std::to_string(r.status));
      ++d.commentsPosted;
    }
    // Inserted lines, a few waiting at a time so that the script keeps its turns.
    while (d.inserts < insertsWanted && outstanding.size() < 4) {
      auto r = month_.server->call(
          "POST", "/api/interaction",
          Json{{"kind", "normal"}, {"text", "欢迎新来的朋友，暗号" + han(serial_.fetch_add(1)) + "，关注一下主播。"}});
      if (r.status != 202) {
        d.faults.push_back("insert answered " + std::to_string(r.status));
        break;
      }
      ++d.inserts;
      ++posted;
      outstanding.insert(r.json.value("insertId", ""));
    }
    if (trace_ && Clock::now() - lastTrace >= 5s) {
      lastTrace = Clock::now();
      std::fprintf(stderr, "  [trace] day %d %.0f s: %llu syntheses, %zu events, %zu inserts waiting\n%s", d.day,
                   std::chrono::duration<double>(Clock::now() - began).count(),
                   static_cast<unsigned long long>(fakes_->syntheses() - synth0), month_.eventsSeen, outstanding.size(),
                   month_.server->err().substr(month_.traced).c_str());
      month_.traced = month_.server->err().size();
    }
    std::this_thread::sleep_for(20ms);
  }
  d.syntheses = fakes_->syntheses() - synth0;
  d.rounds = fakes_->rounds() - rounds0;
  d.answers = fakes_->answers() - answers0;
  d.sessionS = std::chrono::duration<double>(Clock::now() - began).count();
  (void)posted;
  return true;
}

// Stops the room and the server, then moves the day's session to its day in the past.
bool Month::endSession(Day& d) {
  const std::size_t mark = month_.events->size();
  auto stopped = month_.server->call("POST", "/api/rooms/" + room_ + "/stop");
  if (stopped.status != 200) d.faults.push_back("stop: " + std::to_string(stopped.status) + " " + stopped.body);
  (void)month_.events->waitState(mark, "idle", 30s);
  stop(month_);

  // Day d of o_.days ends where the run began, o_.days - d days ago.
  const std::int64_t end = t0_ - static_cast<std::int64_t>(o_.days - d.day) * kDayMs;
  const std::int64_t begin = end - static_cast<std::int64_t>(o_.hours) * 3'600'000;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    d.faults.push_back("open the database: " + std::string(db ? sqlite3_errmsg(db) : "?"));
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* st = nullptr;
  // The session's record (its entries, its last write) moves with it, by as much as its start.
  std::optional<std::int64_t> startedAt;
  if (sqlite3_prepare_v2(db, "SELECT started_at FROM live_sessions WHERE id = ?", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, sessionID_.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) startedAt = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  if (startedAt) {
    const char* moves[] = {
        "UPDATE session_events SET at = at + ?1, end_at = CASE WHEN end_at > 0 THEN end_at + ?1 ELSE 0 END "
        "WHERE session_id = ?2",
        "UPDATE session_records SET updated_at = updated_at + ?1 WHERE session_id = ?2"};
    for (const char* sql : moves) {
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, begin - *startedAt);
        sqlite3_bind_text(st, 2, sessionID_.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) {
          d.faults.push_back("the session's record could not be moved: " + std::string(sqlite3_errmsg(db)));
        }
      } else {
        d.faults.push_back("the session's record could not be moved: " + std::string(sqlite3_errmsg(db)));
      }
      sqlite3_finalize(st);
    }
  }
  bool ok = false;
  if (sqlite3_prepare_v2(db, "UPDATE live_sessions SET started_at = ?, ended_at = ? WHERE id = ?", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_int64(st, 1, begin);
    sqlite3_bind_int64(st, 2, end);
    sqlite3_bind_text(st, 3, sessionID_.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1;
  }
  sqlite3_finalize(st);
  if (!ok) d.faults.push_back("the session " + sessionID_ + " could not be moved: " + sqlite3_errmsg(db));
  if (sqlite3_prepare_v2(db, "SELECT sentences, status FROM live_sessions WHERE id = ?", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, sessionID_.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      d.sentences = sqlite3_column_int64(st, 0);
      const auto* status = sqlite3_column_text(st, 1);
      if (!status || std::string(reinterpret_cast<const char*>(status)) != "ended") {
        d.faults.push_back("the session ended as " + std::string(status ? reinterpret_cast<const char*>(status) : "?"));
      }
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

void Month::measureDisk(Day& d) {
  const FolderSize speech = folderSize(speechDir());
  d.speech = speech.bytes;
  d.speechFiles = speech.files;
  d.drive = folderSize(accountDir() + "/cloud-cache").bytes;
  d.db = fileBytes(dbPath());
  for (const char* suffix : {"-wal", "-shm", "-journal"}) d.dbCompanions += fileBytes(dbPath() + suffix);
  // Everything else of the program's folders: settings, preferences, notices.
  d.other = folderSize(home_.appDir()).bytes - d.db - d.dbCompanions - d.drive;
  d.allocated = allocatedBytes(home_.path());
  d.logTotal = month_.logBytes;
  // What each table and index takes, by SQLite's own page count.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        d.tables[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
      }
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM live_sessions", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      d.sessionsStored = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

std::vector<std::vector<Read>> Month::timeReads(const std::vector<Instance*>& ins,
                                                const std::vector<std::string>& targets) {
  std::vector<std::vector<std::vector<double>>> ms(ins.size(), std::vector<std::vector<double>>(targets.size()));
  std::vector<std::vector<Read>> out(ins.size(), std::vector<Read>(targets.size()));
  for (int i = 0; i < o_.reads; ++i) {
    for (std::size_t k = 0; k < targets.size(); ++k) {
      for (std::size_t n = 0; n < ins.size(); ++n) {
        const std::size_t j = (n + static_cast<std::size_t>(i)) % ins.size();  // each first in turn
        const auto t = Clock::now();
        auto reply = ins[j]->server->call("GET", targets[k]);
        ms[j][k].push_back(msBetween(t, Clock::now()));
        out[j][k].failed += reply.status != 200;
      }
    }
  }
  for (std::size_t j = 0; j < ins.size(); ++j) {
    for (std::size_t k = 0; k < targets.size(); ++k) {
      out[j][k].median = quantile(ms[j][k], 0.5);
      out[j][k].p90 = quantile(ms[j][k], 0.9);
      out[j][k].min = quantile(ms[j][k], 0);
      if (j > 0) out[0][k].pairedRatio = pairedRatio(ms[0][k], ms[j][k]);
    }
  }
  return out;
}

void Month::timePageReads(Day& d) {
  // The page's first reads come a second or so after the hand-shake (the window and the page
  // load first); the speech cache's first sweep runs meanwhile.
  std::this_thread::sleep_for(1s);
  // Home, the rooms page (the rooms, the week), a room's sessions; the month view of the
  // schedule and the settings page's cache beside them. One request per connection, as the
  // harness makes them.
  const std::int64_t now = wallMs();
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"dashboard", "/api/dashboard"},
      {"rooms", "/api/rooms"},
      {"room sessions", "/api/rooms/" + room_ + "/sessions"},
      {"schedule (week)", "/api/schedule"},
      {"schedule (month)",
       "/api/schedule?from=" + std::to_string(now - 35 * kDayMs) + "&to=" + std::to_string(now + 7 * kDayMs)},
      {"cache", "/api/cache"},
  };
  std::vector<std::string> targets;
  for (const auto& r : reads) targets.push_back(r.second);
  const auto got = timeReads({&month_, &day1_}, targets);
  for (std::size_t k = 0; k < reads.size(); ++k) {
    d.reads[reads[k].first] = got[0][k];
    d.day1Reads[reads[k].first] = got[1][k];
  }
  auto cache = month_.server->call("GET", "/api/cache");
  if (cache.json.is_object() && cache.json["speech"].is_object()) {
    d.speechUsedApi = cache.json["speech"].value("usedBytes", std::uint64_t{0});
  }
}

// The live console opens on a live room: its first read is the loop's snapshot. Both rooms go
// live; the day-1 server then ends, and the month's room speaks on into the next day.
void Month::timeLiveReads(Day& d) {
  if (!goLive(day1_, nullptr)) return;
  const auto got = timeReads({&month_, &day1_}, {"/api/live/current"});
  d.reads["live snapshot"] = got[0][0];
  d.day1Reads["live snapshot"] = got[1][0];
  (void)day1_.server->call("POST", "/api/rooms/" + room_ + "/stop");
  stop(day1_);
  day1Home_.reset();
}

// The speech client's lookup of a clip, in the folder the month left (the server is down): the
// way that reads the folder for the names of the key, and the way that examines the names the
// cache's endings give, for clips that are there and clips that are not.
void Month::timeLookups() {
  std::vector<std::string> hits;
  for (const base::FolderFile& f : base::list_files(speechDir())) {
    if (f.name.size() > 65 && f.name[64] == '.' && !f.name.ends_with(".tmp")) hits.push_back(f.name.substr(0, 64));
    if (hits.size() >= 50) break;
  }
  lookupFiles_ = folderSize(speechDir()).files;
  if (hits.empty()) return;
  tts::SpeechCache cache(tts::SpeechCacheOptions{.dir = speechDir(), .limitBytes = [] { return ~std::uint64_t{0}; }});
  (void)cache.Candidates(hits.front());  // its one read of the folder
  std::vector<std::string> keys = hits;
  for (int i = 0; i < 50; ++i) keys.push_back(tts::cacheKey("month", "v", "absent " + std::to_string(i)));
  std::vector<double> scan, candidates;
  for (const std::string& key : keys) {
    auto t = Clock::now();
    (void)tts::cachedPath(speechDir(), key);
    scan.push_back(msBetween(t, Clock::now()) * 1000);
    t = Clock::now();
    (void)tts::cachedPath(speechDir(), cache.Candidates(key));
    candidates.push_back(msBetween(t, Clock::now()) * 1000);
  }
  scanUs_ = quantile(scan, 0.5);
  candidatesUs_ = quantile(candidates, 0.5);
}

// A figure against the same figure of the day-1 records measured beside it (1: the same): the
// median of the ratios of each turn's two measurements, which the machine's slower drifts of
// load leave alone.
double startRatio(const Day& d) { return pairedRatio(d.starts, d.day1Starts); }
double readRatio(const Day& d, const std::string& name) {
  return d.reads.count(name) ? d.reads.at(name).pairedRatio : NAN;
}

// "month (day 1's records)" of a read's medians.
std::string pairOf(const Day& d, const std::string& name, int decimals = 2) {
  if (!d.reads.count(name)) return "—";
  std::string out = fmt(d.reads.at(name).median, decimals);
  if (d.day1Reads.count(name)) {
    out += " (" + fmt(d.day1Reads.at(name).median, decimals) + ", " + fmt(100 * readRatio(d, name), 0) + " %)";
  }
  return out;
}

std::string startsOf(const Day& d) {
  return fmt(quantile(d.starts, 0.5)) + " (" + fmt(quantile(d.day1Starts, 0.5)) + ", " + fmt(100 * startRatio(d), 0) +
         " %)";
}

void Month::printDay(const Day& d) const {
  std::fprintf(stderr,
               "day %2d: %llu clips (%llu rounds, %llu answers, %llu inserts), %lld sentences, %.0f s; speech %s MiB "
               "in %llu files, db %s KiB, log %s KiB; start %s ms; dashboard %s ms, rooms %s, sessions %s, "
               "snapshot %s, cache %s; insert→speech %s ms\n",
               d.day, static_cast<unsigned long long>(d.syntheses), static_cast<unsigned long long>(d.rounds),
               static_cast<unsigned long long>(d.answers), static_cast<unsigned long long>(d.inserts),
               static_cast<long long>(d.sentences), d.sessionS, mib(static_cast<double>(d.speech)).c_str(),
               static_cast<unsigned long long>(d.speechFiles), fmt(static_cast<double>(d.db) / 1024.0).c_str(),
               fmt(static_cast<double>(d.logTotal) / 1024.0, 0).c_str(), startsOf(d).c_str(),
               pairOf(d, "dashboard").c_str(), pairOf(d, "rooms").c_str(), pairOf(d, "room sessions").c_str(),
               pairOf(d, "live snapshot").c_str(), pairOf(d, "cache").c_str(), fmt(d.probeMs, 2).c_str());
  for (const auto& f : d.faults) std::fprintf(stderr, "  FAULT day %d: %s\n", d.day, f.c_str());
}

int Month::run() {
  std::fprintf(stderr,
               "month_bench: %s\n  %d days, %d clips a day of %d KB (%.0f %% inserted lines, %d answers), sessions of "
               "%d h in the history, speech cache bound %d MB, %d reads and %d starts a day, disk driver delay %d ms\n",
               QUILLON_SERVER_BIN, o_.days, o_.clips, o_.clipKB, o_.insertShare * 100, o_.answers, o_.hours, o_.cacheMB,
               o_.reads, o_.starts, o_.diskDelayMs);
  const auto began = Clock::now();
  if (!startDay(nullptr) || !setCacheBound() || !makeShop() || !goLive(month_, &sessionID_)) {
    for (const auto& f : faults_) std::fprintf(stderr, "FAULT: %s\n", f.c_str());
    return 2;
  }
  for (int day = 1; day <= o_.days; ++day) {
    Day d;
    d.day = day;
    runSession(d);
    endSession(d);
    measureDisk(d);
    d.logDay = d.logTotal - (days_.empty() ? 0 : days_.back().logTotal);
    if (day == 1) keepDay1();
    // The next day begins: the server starts again, the page reads, the room goes live.
    const bool up = startDay(&d);
    if (up) timePageReads(d);
    const bool live = up && goLive(month_, &sessionID_);
    if (live) timeLiveReads(d);
    printDay(d);
    days_.push_back(std::move(d));
    if (!live) break;
  }
  // The last start's room is stopped again; its short session is no day of the month.
  if (month_.server) (void)month_.server->call("POST", "/api/rooms/" + room_ + "/stop");
  stop(month_);
  stop(day1_);
  timeLookups();
  const bool passed = judge();
  printSummary();
  writeJson();
  writeSvg();
  std::fprintf(stderr, "month_bench: %.0f s\n", std::chrono::duration<double>(Clock::now() - began).count());
  if (o_.keep) std::fprintf(stderr, "home kept: %s\n", home_.path().c_str());
  return passed ? 0 : 2;
}

bool Month::judge() {
  if (days_.empty()) return false;
  for (const Day& d : days_) {
    const std::string day = "day " + std::to_string(d.day) + ": ";
    for (const auto& f : d.faults) faults_.push_back(day + f);
    // The drive cache counts with what it holds (at most its bound): what else there is must
    // stay within the speech cache's bound plus 100 MiB.
    const double bounds =
        o_.cacheMB * kMiB + std::min(static_cast<double>(d.drive), kDriveBoundMiB * kMiB) + 100 * kMiB;
    if (d.footprint() > bounds) {
      faults_.push_back(day + "footprint " + mib(d.footprint()) + " MiB above the bounds + 100 MiB");
    }
    if (startRatio(d) > 1.2) {
      faults_.push_back(day + "start-up " + fmt(100 * startRatio(d), 0) + " % of day 1's records beside it (medians " +
                        fmt(quantile(d.starts, 0.5)) + " and " + fmt(quantile(d.day1Starts, 0.5)) + " ms)");
    }
    for (const auto& name : kAimReads) {
      if (readRatio(d, name) > 1.2) {
        faults_.push_back(day + name + " " + fmt(100 * readRatio(d, name), 0) +
                          " % of day 1's records beside it (medians " + fmt(d.reads.at(name).median, 2) + " and " +
                          fmt(d.day1Reads.at(name).median, 2) + " ms)");
      }
    }
    for (const auto& [name, r] : d.reads) {
      if (r.failed > 0) faults_.push_back(day + name + ": " + std::to_string(r.failed) + " failed");
    }
  }
  return faults_.empty();
}

void Month::printSummary() const {
  std::printf(
      "| day | clips (rounds / answers / inserts) | sentences | speech cache MiB (files) | database KiB | log MiB "
      "(on disk) | footprint MiB | start-up ms | dashboard ms | rooms ms | room sessions ms | live snapshot ms | "
      "insert → speech ms |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Day& d : days_) {
    std::printf(
        "| %d | %llu (%llu / %llu / %llu) | %lld | %s (%llu) | %s | %s (%s) | %s | %s | %s | %s | %s | %s | %s |\n",
        d.day, static_cast<unsigned long long>(d.syntheses), static_cast<unsigned long long>(d.rounds),
        static_cast<unsigned long long>(d.answers), static_cast<unsigned long long>(d.inserts),
        static_cast<long long>(d.sentences), mib(static_cast<double>(d.speech)).c_str(),
        static_cast<unsigned long long>(d.speechFiles),
        fmt(static_cast<double>(d.db + d.dbCompanions) / 1024.0).c_str(),
        mib(static_cast<double>(d.logTotal), 2).c_str(), mib(d.logOnDisk(), 2).c_str(), mib(d.footprint()).c_str(),
        startsOf(d).c_str(), pairOf(d, "dashboard").c_str(), pairOf(d, "rooms").c_str(),
        pairOf(d, "room sessions").c_str(), pairOf(d, "live snapshot").c_str(), fmt(d.probeMs, 2).c_str());
  }
  std::printf(
      "\n(times: medians of the month's records; in brackets those of day 1's records started beside them and the "
      "median of the ratios of each turn's pair)\n");
  if (!days_.empty()) {
    const Day& last = days_.back();
    std::printf("\nDatabase on day %d: %s KiB, %lld sessions;", last.day,
                fmt(static_cast<double>(last.db) / 1024.0).c_str(), static_cast<long long>(last.sessionsStored));
    for (const auto& [name, bytes] : last.tables) {
      std::printf(" %s %s KiB;", name.c_str(), fmt(static_cast<double>(bytes) / 1024.0).c_str());
    }
    std::printf("\nOther reads on day %d, median ms (day 1's records):", last.day);
    for (const auto& name : kReadNames) {
      if (!kAimReads.count(name)) std::printf(" %s %s;", name.c_str(), pairOf(last, name).c_str());
    }
    std::printf("\nAllocated on disk under the home on day %d: %s MiB\n", last.day,
                mib(static_cast<double>(last.allocated)).c_str());
    std::printf(
        "A speech cache lookup in the month's folder of %llu files, median of 50 clips there and 50 not: %s µs "
        "reading the folder for the key's names, %s µs examining the names its endings give\n",
        static_cast<unsigned long long>(lookupFiles_), fmt(scanUs_, 0).c_str(), fmt(candidatesUs_, 1).c_str());
  }
  if (faults_.empty()) {
    std::printf("\nAims held.\n");
  } else {
    std::printf("\nAims missed or faults seen:\n");
    for (const auto& f : faults_) std::printf("- %s\n", f.c_str());
  }
}

void Month::writeJson() const {
  Json days = Json::array();
  for (const Day& d : days_) {
    auto readsOf = [](const std::map<std::string, Read>& m) {
      Json out = Json::object();
      for (const auto& [name, r] : m) {
        out[name] = Json{{"medianMs", r.median}, {"p90Ms", r.p90}, {"minMs", r.min}, {"failed", r.failed}};
        if (!std::isnan(r.pairedRatio)) out[name]["ratioToDay1"] = r.pairedRatio;
      }
      return out;
    };
    const Json reads = readsOf(d.reads);
    Json tables = Json::object();
    for (const auto& [name, bytes] : d.tables) tables[name] = bytes;
    days.push_back(Json{{"day", d.day},
                        {"syntheses", d.syntheses},
                        {"rounds", d.rounds},
                        {"answers", d.answers},
                        {"inserts", d.inserts},
                        {"insertsFailed", d.insertsFailed},
                        {"commentsPosted", d.commentsPosted},
                        {"commentsReplied", d.commentsReplied},
                        {"commentsBusy", d.commentsBusy},
                        {"sentences", d.sentences},
                        {"sessionS", d.sessionS},
                        {"insertToSpeechMs", d.probeMs},
                        {"speechBytes", d.speech},
                        {"speechFiles", d.speechFiles},
                        {"speechUsedBytesApi", d.speechUsedApi},
                        {"driveBytes", d.drive},
                        {"dbBytes", d.db},
                        {"dbCompanionBytes", d.dbCompanions},
                        {"tables", tables},
                        {"sessionsStored", d.sessionsStored},
                        {"logBytesDay", d.logDay},
                        {"logBytesTotal", d.logTotal},
                        {"otherBytes", d.other},
                        {"allocatedBytes", d.allocated},
                        {"footprintBytes", d.footprint()},
                        {"startsMs", d.starts},
                        {"day1StartsMs", d.day1Starts},
                        {"startRatioToDay1", startRatio(d)},
                        {"reads", reads},
                        {"day1Reads", readsOf(d.day1Reads)},
                        {"faults", d.faults}});
  }
  Json out = {{"options",
               {{"days", o_.days},
                {"clips", o_.clips},
                {"answers", o_.answers},
                {"insertShare", o_.insertShare},
                {"hours", o_.hours},
                {"clipKB", o_.clipKB},
                {"cacheMB", o_.cacheMB},
                {"reads", o_.reads},
                {"starts", o_.starts},
                {"diskDelayMs", o_.diskDelayMs}}},
              {"days", days},
              {"lookup", {{"files", lookupFiles_}, {"folderReadUs", scanUs_}, {"candidatesUs", candidatesUs_}}},
              {"faults", faults_}};
  std::error_code ec;
  fs::create_directories(o_.out, ec);
  std::ofstream(o_.out + "/month.json") << base::json::marshal_indent(out, 1) << "\n";
}

// Two panels over the days: the disk per folder (MiB, with the bound plus 100 MiB), and the
// start-up and the aims' reads against day 1 (%, with the 20 % line).
void Month::writeSvg() const {
  if (days_.empty()) return;
  const int w = 960, h = 640, left = 70, right = 220, top = 34, panel = 250, gap = 60;
  const double x0 = left, x1 = w - right;
  const int n = static_cast<int>(days_.size());
  auto x = [&](int day) { return n <= 1 ? x0 : x0 + (x1 - x0) * (day - days_.front().day) / std::max(1, n - 1); };
  std::ostringstream s;
  s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h << "\" viewBox=\"0 0 " << w
    << " " << h << "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"" << w << "\" height=\"" << h
    << "\" fill=\"#fff\"/>\n";
  const char* colors[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2"};
  auto axes = [&](double ytop, double ybottom, double vmax, double step, const std::string& title) {
    s << "<text x=\"" << left << "\" y=\"" << ytop - 10 << "\" font-size=\"14\">" << title << "</text>\n";
    for (double v = 0; v <= vmax + 1e-9; v += step) {
      const double y = ybottom - (ybottom - ytop) * v / vmax;
      s << "<line x1=\"" << x0 << "\" x2=\"" << x1 << "\" y1=\"" << fmt(y) << "\" y2=\"" << fmt(y)
        << "\" stroke=\"#eee\"/>\n";
      s << "<text x=\"" << x0 - 6 << "\" y=\"" << fmt(y + 4) << "\" text-anchor=\"end\">" << fmt(v, 0) << "</text>\n";
    }
    for (const Day& d : days_) {
      if (d.day % 5 != 0 && d.day != days_.front().day) continue;
      s << "<text x=\"" << fmt(x(d.day)) << "\" y=\"" << ybottom + 16 << "\" text-anchor=\"middle\">" << d.day
        << "</text>\n";
    }
    s << "<line x1=\"" << x0 << "\" x2=\"" << x1 << "\" y1=\"" << ybottom << "\" y2=\"" << ybottom
      << "\" stroke=\"#000\"/><line x1=\"" << x0 << "\" x2=\"" << x0 << "\" y1=\"" << ytop << "\" y2=\"" << ybottom
      << "\" stroke=\"#000\"/>\n";
  };
  auto line = [&](const std::vector<std::pair<int, double>>& pts, double ytop, double ybottom, double vmax,
                  const char* color, const std::string& label, int slot, bool dashed = false) {
    s << "<polyline fill=\"none\" stroke=\"" << color << "\" stroke-width=\"1.6\""
      << (dashed ? " stroke-dasharray=\"5 4\"" : "") << " points=\"";
    for (const auto& [day, v] : pts) {
      if (std::isnan(v)) continue;
      s << fmt(x(day)) << "," << fmt(ybottom - (ybottom - ytop) * std::min(v, vmax) / vmax) << " ";
    }
    s << "\"/>\n<rect x=\"" << x1 + 12 << "\" y=\"" << ytop + 16 * slot << "\" width=\"12\" height=\"3\" fill=\""
      << color << "\"/><text x=\"" << x1 + 30 << "\" y=\"" << ytop + 16 * slot + 5 << "\">" << label << "</text>\n";
  };

  // Disk.
  const double bound = o_.cacheMB + 100.0;
  double dmax = bound;
  for (const Day& d : days_) dmax = std::max(dmax, (d.footprint() - static_cast<double>(d.drive)) / kMiB);
  const double dstep = dmax > 2000 ? 500 : dmax > 800 ? 200 : dmax > 300 ? 100 : 50;
  dmax = std::ceil(dmax * 1.05 / dstep) * dstep;
  const double ty = top + 10, by = top + 10 + panel;
  axes(ty, by, dmax, dstep, "quillon month: disk per folder (MiB) after each simulated day");
  auto series = [&](const std::function<double(const Day&)>& f) {
    std::vector<std::pair<int, double>> pts;
    for (const Day& d : days_) pts.emplace_back(d.day, f(d));
    return pts;
  };
  line(series([](const Day& d) { return d.footprint() / kMiB; }), ty, by, dmax, colors[0], "footprint", 0);
  line(series([](const Day& d) { return static_cast<double>(d.speech) / kMiB; }), ty, by, dmax, colors[2],
       "speech cache", 1);
  line(series([](const Day& d) { return static_cast<double>(d.db + d.dbCompanions) / kMiB; }), ty, by, dmax, colors[3],
       "database", 2);
  line(series([](const Day& d) { return d.logOnDisk() / kMiB; }), ty, by, dmax, colors[4], "log (on disk)", 3);
  line(series([](const Day& d) { return static_cast<double>(d.drive) / kMiB; }), ty, by, dmax, colors[5], "drive cache",
       4);
  line(series([&](const Day&) { return bound; }), ty, by, dmax, colors[1], "speech bound + 100", 5, true);

  // Times against day 1's records, started beside the month's.
  const double ty2 = by + gap, by2 = ty2 + panel;
  double tmax = 150;
  auto rel = [&](const std::string& name) { return series([&](const Day& d) { return 100.0 * readRatio(d, name); }); };
  auto starts = series([&](const Day& d) { return 100.0 * startRatio(d); });
  for (const auto& pts : {starts, rel("dashboard"), rel("rooms"), rel("room sessions"), rel("live snapshot")}) {
    for (const auto& [day, v] : pts) {
      if (!std::isnan(v)) tmax = std::max(tmax, v);
    }
  }
  tmax = std::ceil(tmax / 50) * 50;
  axes(ty2, by2, tmax, 50, "start-up and the page's reads, % of day 1's records started beside them");
  line(starts, ty2, by2, tmax, colors[0], "start-up", 0);
  line(rel("dashboard"), ty2, by2, tmax, colors[2], "dashboard", 1);
  line(rel("rooms"), ty2, by2, tmax, colors[3], "rooms", 2);
  line(rel("room sessions"), ty2, by2, tmax, colors[4], "room sessions", 3);
  line(rel("live snapshot"), ty2, by2, tmax, colors[5], "live snapshot", 4);
  line(series([](const Day&) { return 120.0; }), ty2, by2, tmax, colors[1], "120 % (the aim)", 5, true);
  s << "<text x=\"" << (x0 + x1) / 2 << "\" y=\"" << h - 8
    << "\" text-anchor=\"middle\">simulated day</text>\n</svg>\n";
  std::error_code ec;
  fs::create_directories(o_.out, ec);
  std::ofstream(o_.out + "/month.svg") << s.str();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options o = parseOptions(argc, argv);
  int rc = 0;
  {
    Month m(o);
    rc = m.run();
  }
  return rc;
}

// Device player tests. They run headless on SDL's "disk" driver (real-time pace, the output
// bytes land in a file we read back after Stop) or its "dummy" driver, chosen per test through
// the environment before the player starts SDL.
#include "audio/device_player.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <sstream>
#include <stdexcept>

#include "audio/tone.h"
#include "testlib/log_capture.h"

namespace audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quillon-devplayer-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

void useDisk(const std::string& file) {
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
}
void useDummy() { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }

// A mono 48 kHz WAV clip whose every sample is value.
types::AudioRef clip(const std::string& text, int16_t value, std::size_t frames) {
  types::AudioRef r;
  r.Text = text;
  r.Bytes = encodeWAV16Mono(std::vector<int16_t>(frames, value), 48000);
  return r;
}

types::AudioRef owned(types::AudioRef r, types::ClipOwner owner) {
  r.Owner = std::move(owner);
  return r;
}

DevicePlayerOptions fastOptions() {
  DevicePlayerOptions o;
  o.monitorTick = 100ms;
  o.periodMillis = 10;
  return o;
}

// Short periods without the monitor, for tests of what plays: a machine that holds the device's
// thread back for three ticks would otherwise have the device taken for lost and opened again,
// and the disk driver, opened again, writes the file anew from its start (over what the old
// device left there).
DevicePlayerOptions fastOptionsNoMonitor() {
  DevicePlayerOptions o = fastOptions();
  o.monitorTick = 1h;
  return o;
}

std::shared_ptr<DevicePlayer> start(DevicePlayerOptions o = {}) {
  auto r = NewDevicePlayer(std::move(o));
  if (!r) throw std::runtime_error("NewDevicePlayer: " + r.error().text());
  return *r;
}

// Receives events until one satisfies done (included in the result); fails on a hang.
std::vector<PlaybackEvent> collectUntil(EventChan& ch,
                                        const std::function<bool(const PlaybackEvent&)>& done) {
  std::vector<PlaybackEvent> got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = ch.recv(std::chrono::duration_cast<base::Duration>(1s));
    if (r.status == base::RecvStatus::Closed) break;
    if (!r.ok()) continue;
    got.push_back(*r.value);
    if (done(got.back())) return got;
  }
  ADD_FAILURE() << "expected event never came; got " << got.size() << " events";
  return got;
}

auto is(EventType type, const std::string& text) {
  return [type, text](const PlaybackEvent& e) { return e.Type == type && e.Text == text; };
}

// Holds a decode until opened; opens itself when it goes, so a failed test never leaves the
// consume task waiting (Stop would wait for it).
class Gate {
 public:
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { open(); }
  void open() { std::call_once(once_, [this] { promise_.set_value(); }); }
  std::shared_future<void> waiter() const { return opened_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  std::once_flag once_;
};

// Polls until cond holds; false after a generous bound.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::vector<std::string> describe(const std::vector<PlaybackEvent>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.push_back(std::string(base::json::name_of(e.Type)) + " " + e.Text);
  return out;
}

struct OutRun {
  int16_t value;
  std::size_t frames;
  bool operator==(const OutRun&) const = default;
};
std::ostream& operator<<(std::ostream& os, const OutRun& r) {
  return os << "{" << r.value << " x" << r.frames << "}";
}

// The output file as runs of equal frames, leading silence dropped; both channels must agree.
std::vector<OutRun> readRuns(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string b = ss.str();
  std::vector<OutRun> runs;
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
    auto s = [&](std::size_t k) {
      return static_cast<int16_t>(static_cast<uint8_t>(b[k]) | (static_cast<uint8_t>(b[k + 1]) << 8));
    };
    const int16_t l = s(i), r = s(i + 2);
    EXPECT_EQ(l, r) << "channels differ at frame " << i / 4;
    if (runs.empty() && l == 0) continue;
    if (!runs.empty() && runs.back().value == l) {
      ++runs.back().frames;
    } else {
      runs.push_back({l, 1});
    }
  }
  return runs;
}

TEST(DeviceID, HexOfBytesWithoutTrailingZeros) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "00"},
      {std::string("\0", 1), "00"},
      {std::string("\0\0\0", 3), "00"},
      {"ab", "6162"},
      {std::string("a\0\0", 3), "61"},
      {std::string("a\0b", 3), "610062"},
      {"\xff\x10", "ff10"},
      {"System audio output device", "53797374656d20617564696f206f7574707574206465766963"
                                     "65"},
  };
  for (auto& c : cases) EXPECT_EQ(deviceIDFromBytes(c.in), c.want) << c.want;
}

TEST(SilenceBytes, ClampsAndNeverOverflows) {
  EXPECT_EQ(silenceBytes(700), 134400u);
  EXPECT_EQ(silenceBytes(0), 0u);
  EXPECT_EQ(silenceBytes(-5), 0u);
  EXPECT_EQ(silenceBytes(1), 192u);
  EXPECT_EQ(silenceBytes(std::numeric_limits<long long>::max()), silenceBytes(kMaxGap.count()));
  EXPECT_EQ(silenceBytes(kMaxGap.count()), static_cast<std::size_t>(kMaxGap.count()) * 192u);
}

TEST(NewDevicePlayer, FailsWhenTheAudioSystemCannotStart) {
  ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  auto r = NewDevicePlayer();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("audio: initialise audio system"), std::string::npos)
      << r.error().text();
}

// Priority order, exact gaps and whole clips, read off the real output bytes.
// A player whose device waits until resumed: what it plays then does not depend on how fast
// the machine decodes (the monitor, which would take the waiting device for a lost one, stays
// out of the way).
std::shared_ptr<DevicePlayer> startHeld(DevicePlayerOptions o = {}) {
  o.monitorTick = 1h;
  auto p = start(std::move(o));
  p->pauseLiveDeviceForTest();
  return p;
}

// Lets a held player's device go once n clips are ready.
void playOnceReady(DevicePlayer& p, std::size_t n) {
  ASSERT_TRUE(eventually([&] { return p.readyForTest() == n; })) << p.readyForTest() << " ready";
  p.resumeLiveDeviceForTest();
}

// Clips play by priority, first in first out within one, each whole, an exact gap apart: a
// prepared clip of a lower priority lets the higher ones that come after it go first.
TEST(DevicePlayer, PlaysInPriorityOrderWithExactGapAndNothingCut) {
  ScratchDir dir;
  const std::string out = dir.file("out.raw");
  useDisk(out);
  Gate gate;
  DevicePlayerOptions o;
  o.readyClips = 8;
  o.decode = [opened = gate.waiter()](const types::AudioRef& ref) {
    if (ref.Text == "l1") opened.wait();  // hold "l1" in decoding until the queue is full
    return decodeToPCM(ref);
  };
  auto p = startHeld(std::move(o));
  p->SetGap(50ms);  // 2400 frames
  ASSERT_FALSE(p->Enqueue(clip("l1", 5000, 2400), Priority::List));
  ASSERT_TRUE(eventually([&] { return p->QueueLen() == 0; }));
  ASSERT_FALSE(p->Enqueue(clip("n1", 4000, 2400), Priority::Normal));
  ASSERT_FALSE(p->Enqueue(clip("p1", 2000, 2400), Priority::Pause));
  ASSERT_FALSE(p->Enqueue(clip("p2", 3000, 1200), Priority::Pause));
  ASSERT_FALSE(p->Enqueue(clip("l2", 6000, 2400), Priority::List));
  EXPECT_EQ(p->QueueLen(), 4);
  gate.open();
  playOnceReady(*p, 5);
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "l2"));
  EXPECT_EQ(describe(evs), (std::vector<std::string>{
                               "sentence.start p1", "sentence.end p1", "sentence.start p2", "sentence.end p2",
                               "sentence.start n1", "sentence.end n1", "sentence.start l1",
                               "sentence.end l1", "sentence.start l2", "sentence.end l2"}));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().QueueSize, 0);
  EXPECT_FALSE(p->Stop());

  auto runs = readRuns(out);
  const std::vector<OutRun> want = {{2000, 2400}, {0, 2400}, {3000, 1200}, {0, 2400}, {4000, 2400},
                                    {0, 2400},    {5000, 2400}, {0, 2400}, {6000, 2400}};
  ASSERT_GE(runs.size(), want.size() + 1);
  EXPECT_EQ(std::vector<OutRun>(runs.begin(), runs.begin() + want.size()), want);
  EXPECT_EQ(runs[want.size()].value, 0);
  EXPECT_GE(runs[want.size()].frames, 2400u);  // the last clip's gap, then idle silence
}

TEST(DevicePlayer, GapIsWholeMillisecondsClampedAtZero) {
  struct Case {
    std::chrono::nanoseconds gap;
    std::size_t frames;
  };
  const Case cases[] = {{0ns, 0}, {37ms, 1776}, {-5ms, 0}, {10900us, 480}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    ScratchDir dir;
    const std::string out = dir.file("out.raw");
    useDisk(out);
    auto p = startHeld();
    p->SetGap(c.gap);
    ASSERT_FALSE(p->Enqueue(clip("a", 1111, 4800), Priority::List));
    ASSERT_FALSE(p->Enqueue(clip("b", 2222, 4800), Priority::List));
    playOnceReady(*p, 2);
    collectUntil(*p->Events(), is(EventType::SentenceEnd, "b"));
    EXPECT_FALSE(p->Stop());
    auto runs = readRuns(out);
    std::vector<OutRun> want = {{1111, 4800}};
    if (c.frames) want.push_back({0, c.frames});
    want.push_back({2222, 4800});
    ASSERT_GE(runs.size(), want.size());
    EXPECT_EQ(std::vector<OutRun>(runs.begin(), runs.begin() + want.size()), want);
  }
}

// ClearAll drops every clip, whatever its priority and wherever it is (ready, being decoded,
// waiting), cuts the one playing without "sentence.end", and names the dropped ones.
TEST(DevicePlayer, ClearAllCutsThePlayingClipWithoutSentenceEnd) {
  ScratchDir dir;
  const std::string out = dir.file("out.raw");
  useDisk(out);
  Gate gate;
  std::promise<void> decoding;
  DevicePlayerOptions o;
  o.decode = [opened = gate.waiter(), &decoding](const types::AudioRef& ref) {
    if (ref.Text == "waiting2") {
      decoding.set_value();
      opened.wait();
    }
    return decodeToPCM(ref);
  };
  auto p = start(std::move(o));
  const std::size_t longFrames = 48000 * 10;
  ASSERT_FALSE(p->Enqueue(clip("long", 1000, longFrames), Priority::List));
  collectUntil(*p->Events(), is(EventType::SentenceStart, "long"));
  EXPECT_TRUE(p->Status().Playing);
  // "waiting1" is ready; "waiting2", higher, is taken and held in decoding; "waiting3" waits in
  // the queue.
  ASSERT_FALSE(p->Enqueue(owned(clip("waiting1", 3000, 2400), types::ClipOwner::Script("p1")), Priority::List));
  ASSERT_TRUE(eventually([&] { return p->QueueLen() == 0; }));
  ASSERT_FALSE(p->Enqueue(owned(clip("waiting2", 3000, 2400), types::ClipOwner::Insert("ins-2")), Priority::Pause));
  ASSERT_FALSE(p->Enqueue(owned(clip("waiting3", 3000, 2400), types::ClipOwner::Answer("a3")), Priority::Pause));
  ASSERT_EQ(decoding.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(p->QueueLen(), 1);
  // Ready, being decoded and waiting: each with its owner, none with its bytes.
  std::vector<std::string> dropped;
  for (const types::AudioRef& d : p->ClearAll()) {
    dropped.push_back(d.Text + " " + d.Owner.ID);
    EXPECT_EQ(d.Bytes, "") << d.Text;
  }
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"waiting1 p1", "waiting2 ins-2", "waiting3 a3"}));
  EXPECT_EQ(p->QueueLen(), 0);
  gate.open();  // the clip decoded across the clear is dropped when it reaches the slot
  const types::ClipOwner after = types::ClipOwner::Insert("ins-9");
  ASSERT_FALSE(p->Enqueue(owned(clip("after", 2000, 2400), after), Priority::List));
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "after"));
  EXPECT_EQ(describe(evs), (std::vector<std::string>{"sentence.start after", "sentence.end after"}));
  for (const PlaybackEvent& e : evs) EXPECT_EQ(e.Owner, after) << e.Text;  // its owner, with both events
  EXPECT_FALSE(p->Status().Playing);
  EXPECT_FALSE(p->Stop());

  auto runs = readRuns(out);
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(runs[0].value, 1000);
  EXPECT_LT(runs[0].frames, longFrames);
  // After the cut only silence and then "after", whole; nothing of the cleared clips.
  std::vector<OutRun> rest;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    if (runs[i].value != 0) rest.push_back(runs[i]);
  }
  EXPECT_EQ(rest, (std::vector<OutRun>{{2000, 2400}}));
}

// A clip queued before a Clear never starts after it returned, however the Clear meets the
// consume task taking the next clip: clips keep coming while Clears follow each other, and a
// marker sent into the event channel after each Clear names the clips queued before it.
TEST(DevicePlayer, NoClipQueuedBeforeAClearStartsAfterIt) {
  useDummy();
  auto p = start(fastOptions());
  p->SetGap(0ns);
  std::shared_ptr<EventChan> ch = p->Events();
  std::atomic<bool> done{false};
  std::atomic<long> queued{0};  // c0 … c(queued-1) are the player's
  std::thread producer([&] {
    for (long n = 0; !done.load();) {
      if (p->QueueLen() >= 3) {
        std::this_thread::yield();
        continue;
      }
      if (p->Enqueue(clip("c" + std::to_string(n), 100, 96), Priority::List)) return;
      queued.store(++n);
    }
  });
  std::vector<PlaybackEvent> got;
  std::atomic<long> starts{0};
  std::thread collector([&] {
    for (;;) {
      auto r = ch->recv(std::chrono::duration_cast<base::Duration>(100ms));
      if (r.ok()) {
        if (r.value->Type == EventType::SentenceStart) starts.fetch_add(1);
        got.push_back(*r.value);
      } else if (done.load()) {
        return;
      }
    }
  });
  const std::string marker = "#cleared before c";
  bool stalled = false;
  for (int k = 0; k < 400 && !stalled; ++k) {
    // Each Clear after a clip has started since the one before: a clip that slipped through the
    // one before has had its turn to sound.
    // Right after it, while the consume task is taking the next clip for the place it freed.
    const long started = starts.load();
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (starts.load() == started && !stalled) {
      stalled = std::chrono::steady_clock::now() > bound;
      std::this_thread::yield();
    }
    if (stalled) break;
    const long before = queued.load();
    EXPECT_FALSE(p->Clear());
    // Waits for room in the channel rather than lose the marker.
    while (!ch->try_send(PlaybackEvent{EventType::SentenceEnd, marker + std::to_string(before), 0})) {
      std::this_thread::yield();
    }
  }
  done.store(true);
  producer.join();
  collector.join();
  EXPECT_FALSE(p->Stop());
  ASSERT_FALSE(stalled) << "no clip started within 20 s of a Clear";

  long cleared = 0;  // every clip below this was queued before a Clear that has returned
  int late = 0;
  std::string first;
  for (const PlaybackEvent& e : got) {
    if (e.Text.starts_with(marker)) {
      cleared = std::max(cleared, std::stol(e.Text.substr(marker.size())));
    } else if (e.Type == EventType::SentenceStart && std::stol(e.Text.substr(1)) < cleared) {
      if (late++ == 0) first = e.Text + " after the Clear before c" + std::to_string(cleared);
    }
  }
  EXPECT_EQ(late, 0) << first;
  EXPECT_GT(cleared, 0);
}

// The speech cache asks which clip files it must leave: every clip out of its reach is named,
// the one playing, the ready one, the one being decoded and the one waiting; a Clear lets go of
// the script's, and ClearAll of all but the one still in the consume task's hands.
TEST(DevicePlayer, ClipPathsNameEveryClipTheCacheMustLeave) {
  ScratchDir dir;
  useDisk(dir.file("out.raw"));
  Gate gate;
  std::promise<void> decoding;
  DevicePlayerOptions o;
  o.decode = [opened = gate.waiter(), &decoding](const types::AudioRef& ref) {
    if (ref.Text == "held") {
      decoding.set_value();
      opened.wait();
    }
    return decodeToPCM(ref);
  };
  auto p = start(std::move(o));
  auto withPath = [](types::AudioRef r, const std::string& path) {
    r.Path = path;  // never read: the clip's bytes are in the record
    return r;
  };
  ASSERT_FALSE(p->Enqueue(withPath(clip("long", 1000, 48000 * 10), "/c/long.wav"), Priority::List));
  collectUntil(*p->Events(), is(EventType::SentenceStart, "long"));
  ASSERT_FALSE(p->Enqueue(withPath(clip("ready", 2000, 2400), "/c/ready.wav"), Priority::List));
  ASSERT_TRUE(eventually([&] { return p->QueueLen() == 0; }));
  ASSERT_FALSE(p->Enqueue(withPath(clip("held", 3000, 2400), "/c/held.wav"), Priority::Pause));
  ASSERT_FALSE(p->Enqueue(withPath(clip("waiting", 3000, 2400), "/c/waiting.wav"), Priority::Pause));
  ASSERT_FALSE(p->Enqueue(clip("no file", 3000, 2400), Priority::List));
  ASSERT_EQ(decoding.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(p->ClipPaths(), (std::set<std::string>{"/c/long.wav", "/c/ready.wav", "/c/held.wav", "/c/waiting.wav"}));
  EXPECT_FALSE(p->Clear());
  EXPECT_EQ(p->ClipPaths(), (std::set<std::string>{"/c/held.wav", "/c/waiting.wav"}));
  (void)p->ClearAll();
  EXPECT_EQ(p->ClipPaths(), (std::set<std::string>{"/c/held.wav"}));
  gate.open();
  EXPECT_TRUE(eventually([&] { return p->ClipPaths().empty(); }));
  EXPECT_FALSE(p->Stop());
}

// A Clear takes the script's clips alone, wherever they are: an operator's line that plays is
// not cut and sounds whole, and the clips of higher priorities that are ready, being decoded or
// waiting play after it in their order; nothing of the script's clips sounds. (The device waits
// while the clips take their places, so that the line still plays at the Clear.)
TEST(DevicePlayer, ClearLeavesEveryClipButTheScriptsAndTheLineThatPlays) {
  ScratchDir dir;
  const std::string out = dir.file("out.raw");
  useDisk(out);
  Gate gate;
  std::promise<void> decoding;
  DevicePlayerOptions o;
  o.decode = [opened = gate.waiter(), &decoding](const types::AudioRef& ref) {
    if (ref.Text == "held") {
      decoding.set_value();
      opened.wait();
    }
    return decodeToPCM(ref);
  };
  auto p = startHeld(std::move(o));
  const std::size_t lineFrames = 48000;
  ASSERT_FALSE(p->Enqueue(clip("line", 1000, lineFrames), Priority::Normal));
  p->resumeLiveDeviceForTest();
  collectUntil(*p->Events(), is(EventType::SentenceStart, "line"));
  p->pauseLiveDeviceForTest();
  // Ready: "answer" before "script1"; "held" taken (above the last ready one) and held in
  // decoding; "script2" and "answer2" waiting.
  ASSERT_FALSE(p->Enqueue(clip("script1", 2000, 2400), Priority::List));
  ASSERT_TRUE(eventually([&] { return p->readyForTest() == 1; }));
  ASSERT_FALSE(p->Enqueue(clip("answer", 3000, 2400), Priority::Pause));
  ASSERT_TRUE(eventually([&] { return p->readyForTest() == 2 && p->QueueLen() == 0; }));
  ASSERT_FALSE(p->Enqueue(clip("held", 4000, 2400), Priority::Normal));
  ASSERT_EQ(decoding.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_FALSE(p->Enqueue(clip("script2", 5000, 2400), Priority::List));
  ASSERT_FALSE(p->Enqueue(clip("answer2", 6000, 2400), Priority::Pause));
  EXPECT_TRUE(p->Status().Playing);

  EXPECT_FALSE(p->Clear());
  EXPECT_TRUE(p->Status().Playing);
  EXPECT_EQ(p->QueueLen(), 1);  // "answer2"
  gate.open();
  p->resumeLiveDeviceForTest();
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "held"));
  EXPECT_EQ(describe(evs), (std::vector<std::string>{"sentence.end line", "sentence.start answer", "sentence.end answer",
                                                     "sentence.start answer2", "sentence.end answer2",
                                                     "sentence.start held", "sentence.end held"}));
  EXPECT_FALSE(p->Stop());

  // The sound without the silences (the waiting device's among them), runs of one value joined.
  std::vector<OutRun> heard;
  for (const OutRun& r : readRuns(out)) {
    if (r.value == 0) continue;
    if (!heard.empty() && heard.back().value == r.value) {
      heard.back().frames += r.frames;
    } else {
      heard.push_back(r);
    }
  }
  EXPECT_EQ(heard, (std::vector<OutRun>{{1000, lineFrames}, {3000, 2400}, {6000, 2400}, {4000, 2400}}));
}

// Counts the decodes of each clip by its text.
struct DecodeCounter {
  std::mutex mu;
  std::map<std::string, int> n;
  int of(const std::string& text) {
    std::lock_guard lk(mu);
    return n[text];
  }
  void add(const std::string& text) {
    std::lock_guard lk(mu);
    ++n[text];
  }
};

// The higher clip is the next to sound: the prepared lower one that no longer fits among the
// ready clips goes back to the front of its priority, prepared (no second decode, no event), and
// counts once.
TEST(DevicePlayer, HigherClipQueuedWhileOnePlaysStartsOneGapAfterIt) {
  ScratchDir dir;
  const std::string out = dir.file("out.raw");
  useDisk(out);
  DecodeCounter decoded;
  DevicePlayerOptions o;
  o.decode = [&decoded](const types::AudioRef& ref) {
    auto r = decodeToPCM(ref);
    decoded.add(ref.Text);
    return r;
  };
  auto p = start(std::move(o));
  p->SetGap(50ms);  // 2400 frames
  // Each clip plays long enough for the next to be staged in time on a busy machine.
  ASSERT_FALSE(p->Enqueue(clip("l0", 1000, 48000 * 2), Priority::List));
  ASSERT_FALSE(p->Enqueue(clip("l1", 2000, 12000), Priority::List));
  ASSERT_FALSE(p->Enqueue(clip("l2", 3000, 2400), Priority::List));
  collectUntil(*p->Events(), is(EventType::SentenceStart, "l0"));
  // "l1" and "l2" are prepared and ready.
  ASSERT_TRUE(eventually([&] { return decoded.of("l2") == 1 && p->readyForTest() == 2; }));
  EXPECT_EQ(p->QueueLen(), 0);
  ASSERT_FALSE(p->Enqueue(clip("p", 5000, 24000), Priority::Pause));
  ASSERT_TRUE(eventually([&] { return decoded.of("p") == 1 && p->QueueLen() == 1; }));
  EXPECT_EQ(p->QueueLen(), 1);  // "l2" back in the queue, counted once
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "l2"));
  EXPECT_EQ(describe(evs), (std::vector<std::string>{"sentence.end l0", "sentence.start p",
                                                     "sentence.end p", "sentence.start l1",
                                                     "sentence.end l1", "sentence.start l2",
                                                     "sentence.end l2"}));
  EXPECT_FALSE(p->Stop());
  EXPECT_EQ(decoded.of("l1"), 1);
  EXPECT_EQ(decoded.of("l2"), 1);  // put back prepared: not decoded again

  auto runs = readRuns(out);
  const std::vector<OutRun> want = {{1000, 96000}, {0, 2400}, {5000, 24000}, {0, 2400},
                                    {2000, 12000}, {0, 2400}, {3000, 2400}};
  ASSERT_GE(runs.size(), want.size());
  EXPECT_EQ(std::vector<OutRun>(runs.begin(), runs.begin() + want.size()), want);
}

// The higher clip is ready only around the moment the playing one ends: whichever of the two
// the device takes next, a ready clip is there then, so the gap stays exact to the frame and
// every clip plays once, whole.
TEST(DevicePlayer, HigherClipArrivingAsThePlayingOneEndsKeepsTheGapExact) {
  constexpr std::size_t kFirst = 48000 * 3 / 10;  // 300 ms
  constexpr std::size_t kNext = 48000 / 4;        // 250 ms
  // When the higher clip's decoding may finish: after the next clip has started (the lower one
  // plays first, for sure), or at an offset from the expected end of the playing clip.
  struct Case {
    std::string name;
    bool afterNextStarts;
    std::chrono::milliseconds offset;
  };
  const Case cases[] = {
      {"after the next one started", true, 0ms}, {"40 ms before", false, -40ms},
      {"15 ms before", false, -15ms},          {"5 ms before", false, -5ms},
      {"at the end", false, 0ms},              {"5 ms after", false, 5ms},
      {"15 ms after", false, 15ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string out = dir.file("out.raw");
    useDisk(out);
    Gate gate;
    std::promise<void> decoding;
    DevicePlayerOptions o = fastOptionsNoMonitor();
    o.decode = [opened = gate.waiter(), &decoding](const types::AudioRef& ref) {
      if (ref.Text == "p") {
        decoding.set_value();
        opened.wait();
      }
      return decodeToPCM(ref);
    };
    auto p = start(std::move(o));
    p->SetGap(20ms);  // 960 frames
    ASSERT_FALSE(p->Enqueue(clip("l0", 1000, kFirst), Priority::List));
    // "l1" and "p" play long enough for the clip after them to be staged in time on a busy
    // machine, also when "p" is ready only a little after "l1" started.
    ASSERT_FALSE(p->Enqueue(clip("l1", 2000, kNext), Priority::List));
    ASSERT_FALSE(p->Enqueue(clip("l2", 3000, 960), Priority::List));
    collectUntil(*p->Events(), is(EventType::SentenceStart, "l0"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return p->readyForTest() == 2; }));  // "l1" and "l2" ready
    ASSERT_FALSE(p->Enqueue(clip("p", 5000, kNext), Priority::Pause));
    ASSERT_EQ(decoding.get_future().wait_for(20s), std::future_status::ready);
    std::vector<PlaybackEvent> evs;
    if (c.afterNextStarts) {
      evs = collectUntil(*p->Events(), is(EventType::SentenceStart, "l1"));
    } else {
      std::this_thread::sleep_until(started + std::chrono::milliseconds(300) + c.offset);
    }
    gate.open();
    auto rest = collectUntil(*p->Events(), is(EventType::SentenceEnd, "l2"));
    evs.insert(evs.end(), rest.begin(), rest.end());
    EXPECT_FALSE(p->Stop());

    std::vector<std::string> starts;
    for (auto& e : evs) {
      if (e.Type == EventType::SentenceStart) starts.push_back(e.Text);
    }
    const std::vector<std::string> higherFirst = {"p", "l1", "l2"}, lowerFirst = {"l1", "p", "l2"};
    EXPECT_TRUE(starts == higherFirst || starts == lowerFirst) << ::testing::PrintToString(starts);
    if (c.afterNextStarts) {
      EXPECT_EQ(starts, lowerFirst);
    }
    const int16_t second = starts.size() == 3 && starts[0] == "p" ? 5000 : 2000;
    const int16_t third = second == 5000 ? 2000 : 5000;
    auto runs = readRuns(out);
    const std::vector<OutRun> want = {{1000, kFirst}, {0, 960}, {second, kNext}, {0, 960},
                                      {third, kNext},  {0, 960}, {3000, 960}};
    ASSERT_GE(runs.size(), want.size());
    EXPECT_EQ(std::vector<OutRun>(runs.begin(), runs.begin() + want.size()), want);
  }
}

// Clips of all priorities arriving at random moments while others play: each plays once and
// whole, the gap between any two is exact, and within a priority they play in arrival order.
TEST(DevicePlayer, OrderWithinAPriorityHoldsUnderAStormOfMixedClips) {
  ScratchDir dir;
  const std::string out = dir.file("out.raw");
  useDisk(out);
  DevicePlayerOptions o = fastOptionsNoMonitor();
  o.readyClips = 4;  // decoding far ahead, so that a busy machine starves none of them
  auto p = start(std::move(o));
  p->SetGap(5ms);  // 240 frames
  constexpr int kClips = 32;
  constexpr std::size_t kFrames = 7200;  // 150 ms
  std::mt19937 rng(20);
  struct Sent {
    std::string text;
    int16_t value;
    Priority p;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < kClips; ++i) {
    sent.push_back({"c" + std::to_string(i), static_cast<int16_t>(100 + 7 * i),
                    static_cast<Priority>(rng() % 3)});
  }
  std::atomic<bool> done{false};
  std::thread poller([&] {  // the callers' side of the player, all along
    while (!done) {
      (void)p->QueueLen();
      (void)p->Status();
      std::this_thread::sleep_for(1ms);
    }
  });
  // Far faster than the clips play, so the queue never runs dry and every gap must be exact.
  std::thread producer([&, seed = rng()] {
    std::mt19937 r(seed);
    for (int i = 0; i < kClips; ++i) {
      (void)p->Enqueue(clip(sent[i].text, sent[i].value, kFrames), sent[i].p);
      if (i >= 3) std::this_thread::sleep_for(std::chrono::milliseconds(r() % 60));
    }
  });
  int ends = 0;
  auto evs = collectUntil(*p->Events(),
                          [&](const PlaybackEvent& e) { return e.Type == EventType::SentenceEnd && ++ends == kClips; });
  producer.join();
  done = true;
  poller.join();
  EXPECT_FALSE(p->Stop());

  // Events: every clip started once, then ended, one at a time.
  std::vector<std::string> order;
  std::string playing;
  for (auto& e : evs) {
    if (e.Type == EventType::SentenceStart) {
      EXPECT_EQ(playing, "") << "start of " << e.Text << " while " << playing << " plays";
      playing = e.Text;
      order.push_back(e.Text);
    } else if (e.Type == EventType::SentenceEnd) {
      EXPECT_EQ(playing, e.Text);
      playing.clear();
    } else {
      ADD_FAILURE() << "unexpected event " << base::json::name_of(e.Type);
    }
  }
  ASSERT_EQ(order.size(), std::size_t{kClips});
  // The output: each clip whole, once, in the order of its events, 240 frames apart.
  auto runs = readRuns(out);
  std::vector<OutRun> want;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const int k = std::stoi(order[i].substr(1));
    if (i > 0) want.push_back({0, 240});
    want.push_back({sent[k].value, kFrames});
  }
  ASSERT_GE(runs.size(), want.size());
  EXPECT_EQ(std::vector<OutRun>(runs.begin(), runs.begin() + want.size()), want);
  // Within each priority, arrival order.
  for (Priority pr : {Priority::List, Priority::Normal, Priority::Pause}) {
    std::vector<std::string> arrived, played;
    for (auto& s : sent) {
      if (s.p == pr) arrived.push_back(s.text);
    }
    for (auto& t : order) {
      if (sent[std::stoi(t.substr(1))].p == pr) played.push_back(t);
    }
    EXPECT_EQ(played, arrived) << "priority " << static_cast<int>(pr);
  }
}

TEST(DevicePlayer, UndecodableClipsGetOneSentenceEndAndCachedOnesAreDeleted) {
  ScratchDir cache, other, outDir;
  RegisterCacheDir(cache.path());
  useDisk(outDir.file("out.raw"));
  struct Case {
    std::string text, path;
    bool deleted;
  };
  const Case cases[] = {
      {"cached", cache.file("bad.wav"), true},
      {"elsewhere", other.file("bad.wav"), false},
      {"missing", cache.file("gone.wav"), false},
      {"nothing", "", false},
  };
  for (auto& c : cases) {
    if (c.text != "missing" && !c.path.empty()) std::ofstream(c.path) << "not audio at all";
  }
  auto p = start();
  for (auto& c : cases) {
    types::AudioRef r;
    r.Text = c.text;
    r.Path = c.path;
    ASSERT_FALSE(p->Enqueue(r, Priority::List));
  }
  ASSERT_FALSE(p->Enqueue(clip("good", 1000, 480), Priority::List));
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "good"));
  EXPECT_EQ(describe(evs),
            (std::vector<std::string>{"sentence.end cached", "sentence.end elsewhere",
                                      "sentence.end missing", "sentence.end nothing",
                                      "sentence.start good", "sentence.end good"}));
  for (auto& c : cases) {
    if (c.text == "missing" || c.path.empty()) continue;
    EXPECT_EQ(fs::exists(c.path), !c.deleted) << c.text;
  }
  EXPECT_EQ(p->Status().Panics, 0);
  EXPECT_FALSE(p->Stop());
}

TEST(DevicePlayer, ClipWithoutSamplesIsDroppedSilently) {
  ScratchDir dir;
  useDisk(dir.file("out.raw"));
  auto p = start();
  ASSERT_FALSE(p->Enqueue(clip("empty", 0, 0), Priority::List));
  ASSERT_FALSE(p->Enqueue(clip("good", 1000, 480), Priority::List));
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "good"));
  EXPECT_EQ(describe(evs), (std::vector<std::string>{"sentence.start good", "sentence.end good"}));
  EXPECT_FALSE(p->Stop());
}

TEST(DevicePlayer, CrashWhileDecodingIsCountedAndSkipped) {
  ScratchDir dir;
  useDisk(dir.file("out.raw"));
  DevicePlayerOptions o;
  o.decode = [](const types::AudioRef& ref) -> base::Result<PCM> {
    if (ref.Text == "bad") throw std::runtime_error("boom in decoder");
    return decodeToPCM(ref);
  };
  testlib::LogCapture log;
  auto p = start(std::move(o));
  ASSERT_FALSE(p->Enqueue(types::AudioRef{"bad", "", ""}, Priority::List));
  ASSERT_FALSE(p->Enqueue(clip("good", 1000, 480), Priority::List));
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "good"));
  EXPECT_EQ(describe(evs), (std::vector<std::string>{"sentence.end bad", "sentence.start good",
                                                     "sentence.end good"}));
  auto st = p->Status();
  EXPECT_EQ(st.Panics, 1);
  EXPECT_NE(st.LastPanic.find("boom in decoder"), std::string::npos) << st.LastPanic;
  // The log line carries the stack of the task that caught the crash.
  const std::string logged = log.waitFind("panic while decoding \"bad\"");
  EXPECT_NE(logged.find("# audio::"), std::string::npos) << logged;
  EXPECT_FALSE(p->Stop());
}

// The next clip plays while the crash's stack is still being named for the log.
TEST(DevicePlayer, CrashWhileDecodingDoesNotHoldTheNextClip) {
  ScratchDir dir;
  useDisk(dir.file("out.raw"));
  DevicePlayerOptions o;
  o.decode = [](const types::AudioRef& ref) -> base::Result<PCM> {
    if (ref.Text == "bad") throw std::runtime_error("boom in decoder");
    return decodeToPCM(ref);
  };
  testlib::LogHold hold("panic while decoding");
  auto p = start(std::move(o));
  ASSERT_FALSE(p->Enqueue(types::AudioRef{"bad", "", ""}, Priority::List));
  ASSERT_FALSE(p->Enqueue(clip("good", 1000, 480), Priority::List));
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "good"));
  EXPECT_EQ(describe(evs), (std::vector<std::string>{"sentence.end bad", "sentence.start good",
                                                     "sentence.end good"}));
  EXPECT_TRUE(hold.waitHeld());
  hold.release();
  EXPECT_FALSE(p->Stop());
}

// The consume task asks for its priority on its own thread, the one that prepares the clips,
// before it prepares one; a refusal is logged and the clips play all the same.
TEST(DevicePlayer, StagingPriorityIsAskedOnTheStagingTaskAndARefusalStopsNothing) {
  ScratchDir dir;
  useDisk(dir.file("out.raw"));
  std::mutex mu;
  std::thread::id raisedOn, decodedOn;
  int asked = 0, decodedBeforeAsked = 0;
  DevicePlayerOptions o;
  o.raisePriority = [&]() -> base::Error {
    std::lock_guard lk(mu);
    raisedOn = std::this_thread::get_id();
    ++asked;
    return base::Error::make("injected: not permitted");
  };
  o.decode = [&](const types::AudioRef& ref) {
    {
      std::lock_guard lk(mu);
      decodedOn = std::this_thread::get_id();
      decodedBeforeAsked += asked == 0;
    }
    return decodeToPCM(ref);
  };
  testlib::LogCapture log;
  auto p = start(std::move(o));
  ASSERT_FALSE(p->Enqueue(clip("a", 1000, 480), Priority::List));
  ASSERT_FALSE(p->Enqueue(clip("b", 2000, 480), Priority::List));
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "b"));
  EXPECT_EQ(describe(evs),
            (std::vector<std::string>{"sentence.start a", "sentence.end a", "sentence.start b", "sentence.end b"}));
  EXPECT_NE(log.waitFind("the staging task keeps its normal priority: injected: not permitted"), "");
  EXPECT_FALSE(p->Stop());
  std::lock_guard lk(mu);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(decodedBeforeAsked, 0);
  EXPECT_EQ(raisedOn, decodedOn);
}

TEST(DevicePlayer, DevicesAndSetDevice) {
  useDummy();
  auto p = start();
  auto devs = p->Devices();
  ASSERT_TRUE(devs.ok()) << devs.error().text();
  ASSERT_FALSE(devs->empty());
  int defaults = 0;
  for (auto& d : *devs) {
    EXPECT_EQ(d.ID, deviceIDFromBytes(d.Name));
    EXPECT_EQ(d.Kind, ClassifyDevice(d.Name));
    defaults += d.Default;
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_TRUE(devs->front().Default);  // dummy cannot tell: the first listed is the default

  auto err = p->SetDevice("abc123");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "audio: playback device \"abc123\" not found");

  ASSERT_FALSE(p->Enqueue(clip("long", 1000, 48000 * 10), Priority::List));
  collectUntil(*p->Events(), is(EventType::SentenceStart, "long"));
  {
    auto e = p->SetDevice(devs->front().ID);
    ASSERT_FALSE(e) << e.text();
  }
  ASSERT_FALSE(p->Enqueue(clip("after", 2000, 960), Priority::List));
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "after"));
  EXPECT_EQ(describe(evs), (std::vector<std::string>{"sentence.start after", "sentence.end after"}));
  EXPECT_FALSE(p->Status().DeviceLost);
  EXPECT_FALSE(p->Stop());
}

// An opener in front of SDL's: lets `through` more openings reach SDL, then fails every one;
// a negative count lets all through.
struct FlakyOpener {
  std::mutex mu;
  int through = -1;
  int calls = 0;
  void set(int n) {
    std::lock_guard lk(mu);
    through = n;
    calls = 0;
  }
  int count() {
    std::lock_guard lk(mu);
    return calls;
  }
  base::Result<SDL_AudioDeviceID> open(const char* name, const SDL_AudioSpec& want) {
    {
      std::lock_guard lk(mu);
      ++calls;
      if (through == 0) return base::Error::make("injected: device busy");
      if (through > 0) --through;
    }
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(name, 0, &want, &have, 0);
    if (id == 0) return base::Error::make(SDL_GetError());
    return id;
  }
};

// The dummy driver allows one open device: a device change closes the old device first. When
// neither the new one nor the old one opens again, no device is left: the player is lost, and
// the monitor reopens one, so the clips waiting play.
TEST(DevicePlayer, DeviceChangeThatFailsBothWaysIsLostAndCured) {
  useDummy();
  FlakyOpener opener;
  DevicePlayerOptions o = fastOptions();
  o.open = [&opener](const char* name, const SDL_AudioSpec& want) { return opener.open(name, want); };
  auto p = start(std::move(o));
  ASSERT_FALSE(p->Status().DeviceLost);
  auto devs = p->Devices();
  ASSERT_TRUE(devs.ok() && !devs->empty());
  opener.set(1);  // SDL refuses a second device; the next tries are the injected failures
  auto err = p->SetDevice(devs->front().ID);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("injected: device busy"), std::string::npos) << err.text();
  EXPECT_EQ(opener.count(), 3);  // the new device, again once the old closed, the old again
  ASSERT_FALSE(p->Enqueue(clip("waiting", 2000, 960), Priority::List));
  auto evs = collectUntil(*p->Events(), [](const PlaybackEvent& e) { return e.Type == EventType::DeviceLost; });
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Text, kReasonNoDevice);
  EXPECT_TRUE(p->Status().DeviceLost);
  opener.set(-1);
  auto back = collectUntil(*p->Events(), is(EventType::SentenceEnd, "waiting"));
  EXPECT_EQ(describe(back), (std::vector<std::string>{"device.restored ", "sentence.start waiting",
                                                      "sentence.end waiting"}));
  EXPECT_FALSE(p->Status().DeviceLost);
  EXPECT_FALSE(p->Stop());
}

TEST(DevicePlayer, RemovedDeviceIsLostAtOnceAndReopened) {
  ScratchDir dir;
  // The output goes through a link to /dev/full: the first short write makes SDL report the
  // device removed. Re-pointing the link (not the environment, which SDL reads on its own
  // threads) gives the next reopen a working file.
  const std::string link = dir.file("out.link");
  fs::create_symlink("/dev/full", link);
  useDisk(link);
  auto p = start(fastOptions());
  auto evs = collectUntil(*p->Events(), [](const PlaybackEvent& e) { return e.Type == EventType::DeviceLost; });
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Text, kReasonStopped);
  auto st = p->Status();
  EXPECT_TRUE(st.DeviceLost);
  EXPECT_EQ(st.DeviceReason, kReasonStopped);
  // SDL keeps calling the removed device back; the player feeds it silence, so the clip waits.
  ASSERT_FALSE(p->Enqueue(clip("after", 2000, 960), Priority::List));
  fs::create_symlink(dir.file("out.raw"), dir.file("next.link"));
  fs::rename(dir.file("next.link"), link);
  // The new device may play the clip before the old one has closed and the restore is told.
  bool restored = false, ended = false;
  collectUntil(*p->Events(), [&](const PlaybackEvent& e) {
    restored = restored || e.Type == EventType::DeviceRestored;
    ended = ended || (e.Type == EventType::SentenceEnd && e.Text == "after");
    return restored && ended;
  });
  EXPECT_FALSE(p->Status().DeviceLost);
  EXPECT_EQ(p->Status().DeviceReason, "");
  EXPECT_FALSE(p->Stop());
}

TEST(DevicePlayer, ReopenedDeviceThatFailsAgainIsLostAgain) {
  // Every write fails: SDL disables each reopened device at its first write, which often comes
  // before the device is live here or before its return is told. Each time it must be lost
  // again, never taken for a working device that plays nothing.
  useDisk("/dev/full");
  auto p = start(fastOptions());
  auto lostAfterRestore = [&] {
    bool restored = false;
    auto evs = collectUntil(*p->Events(), [&](const PlaybackEvent& e) {
      if (e.Type == EventType::DeviceRestored) restored = true;
      return restored && e.Type == EventType::DeviceLost;
    });
    return !evs.empty() && evs.back().Type == EventType::DeviceLost && evs.back().Text == kReasonStopped;
  };
  collectUntil(*p->Events(), [](const PlaybackEvent& e) { return e.Type == EventType::DeviceLost; });
  for (int reopen = 0; reopen < 3; ++reopen) EXPECT_TRUE(lostAfterRestore()) << "reopen " << reopen;
  // Choosing the device again opens it again: it fails the same way.
  auto devs = p->Devices();
  ASSERT_TRUE(devs.ok() && !devs->empty());
  ASSERT_FALSE(p->SetDevice(devs->front().ID));
  EXPECT_TRUE(lostAfterRestore());
  EXPECT_FALSE(p->Stop());
}

TEST(DevicePlayer, SilentDeviceIsLostAfterThreeTicksAndReopened) {
  ScratchDir dir;
  useDisk(dir.file("out.raw"));
  auto p = start(fastOptions());
  p->pauseLiveDeviceForTest();
  auto evs = collectUntil(*p->Events(), [](const PlaybackEvent& e) { return e.Type == EventType::DeviceLost; });
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Text, kReasonUnresponsive);
  auto back = collectUntil(*p->Events(), [](const PlaybackEvent& e) { return e.Type == EventType::DeviceRestored; });
  EXPECT_EQ(describe(back), (std::vector<std::string>{"device.restored "}));
  ASSERT_FALSE(p->Enqueue(clip("after", 2000, 960), Priority::List));
  collectUntil(*p->Events(), is(EventType::SentenceEnd, "after"));
  EXPECT_FALSE(p->Status().DeviceLost);
  EXPECT_FALSE(p->Stop());
}

TEST(DevicePlayer, StartsWithoutDeviceAndPlaysOnceOneAppears) {
  ScratchDir dir;
  useDisk(dir.file("later/out.raw"));  // opening fails until the folder exists
  auto p = start(fastOptions());
  auto st = p->Status();
  EXPECT_TRUE(st.DeviceLost);
  EXPECT_EQ(st.DeviceReason, kReasonNoDevice);
  auto first = p->Events()->try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Type, EventType::DeviceLost);
  EXPECT_EQ(first->Text, kReasonNoDevice);
  ASSERT_FALSE(p->Enqueue(clip("waiting", 2000, 960), Priority::List));
  fs::create_directory(dir.file("later"));
  auto evs = collectUntil(*p->Events(), is(EventType::SentenceEnd, "waiting"));
  EXPECT_EQ(describe(evs), (std::vector<std::string>{"device.restored ", "sentence.start waiting",
                                                     "sentence.end waiting"}));
  EXPECT_FALSE(p->Stop());
}

TEST(DevicePlayer, StopIsFinal) {
  useDummy();
  auto p = start();
  auto events = p->Events();
  ASSERT_FALSE(p->Enqueue(clip("left", 1000, 48000 * 5), Priority::List));
  EXPECT_FALSE(p->Stop());
  EXPECT_FALSE(p->Stop());
  auto err = p->Enqueue(clip("late", 1000, 480), Priority::List);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "audio: player stopped");
  while (events->try_recv()) {
  }
  EXPECT_TRUE(events->closed());
  EXPECT_EQ(events->recv(std::chrono::duration_cast<base::Duration>(1s)).status,
            base::RecvStatus::Closed);
  EXPECT_EQ(p->Events(), events);
}

}  // namespace
}  // namespace audio

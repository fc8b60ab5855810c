// Measures the live engine:
//  1. gaps: a room spoken through the SDL device player on the disk driver, with a speech
//     service that answers in 300 ms; every silence between two clips in the written output
//     must equal the configured gap to the sample (a longer one means the queue ran dry);
//  2. overhead: chunks packed, synthesized by an instant fake and queued, per chunk, in CPU time;
//  3. idle: the process's CPU while a running room has its queue full.
// Usage: liveloop_bench [clips=24] [gapMs=250] [idleSeconds=10]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/device_player.h"
#include "audio/silent_player.h"
#include "audio/tone.h"
#include "base/context.h"
#include "liveloop/loop.h"
#include "script/writer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stop that fails is reported; the figures of the run stand.
void reportStop(const char* what, const base::Error& err) {
  if (err) std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
}

// Writes nothing of its own: the room's stored script is all that is spoken.
class NoWriter final : public script::Writer {
 public:
  base::Result<std::vector<types::ScriptLine>> GenerateLines(const base::Context&, const types::ScriptRule&,
                                                             const std::vector<types::Product>&) const override {
    return base::Error::make("bench: no writer");
  }
  base::Result<script::Round> GenerateRound(const base::Context&, const script::Request&) const override {
    return script::ErrNotOffered;
  }
  base::Result<std::string> Reply(const base::Context&, const types::ScriptRule&, const std::vector<types::Product>&,
                                  const std::string&, const std::string&) const override {
    return script::ErrNotOffered;
  }
};

// Answers every text after a fixed delay with a clip of constant, non-zero samples, so that the
// output's silences are exactly the gaps and the underruns.
class SlowSynth final : public tts::Synthesizer {
 public:
  SlowSynth(base::Duration delay, std::chrono::milliseconds clip) : delay_(delay) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(48 * clip.count()), 1000);
    wav_ = audio::encodeWAV16Mono(samples, 48000);
  }
  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const tts::SpeechRequest& req) override {
    if (delay_ > base::Duration::zero()) {
      if (auto err = base::sleep(ctx, delay_)) return err;
    }
    calls.fetch_add(1);
    return types::AudioRef{req.Text, "", wav_};
  }
  std::atomic<long> calls{0};

 private:
  base::Duration delay_;
  std::string wav_;
};

liveloop::RoomRun room(int lines) {
  liveloop::RoomRun run;
  run.Room.ID = "room-bench";
  run.Room.Name = "bench";
  run.Room.LoopMode = "sequence";
  types::Product p;
  p.ID = "p1";
  p.Title = "测试商品";
  run.Products = {p};
  types::ScriptRule host;
  host.ID = "r1";
  host.Name = "主播";
  host.Voice = "voice";
  run.Hosts = {host};
  std::vector<types::ScriptLine> script;
  // Lines of 40 characters: one line per chunk.
  for (int i = 0; i < lines; ++i) {
    script.push_back({"卖点", std::string("这是一句用来测量的话术，讲的是第") + std::to_string(i) +
                                  "个卖点，大家听好了，真的很好用哦！！"});
  }
  run.Scripts["p1"] = script;
  return run;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Waits until n "speaking.sentence" events came, or the deadline.
long waitSentences(liveloop::Loop& loop, long n, base::Duration limit) {
  auto ch = loop.Events();
  long seen = 0;
  const auto deadline = Clock::now() + limit;
  while (seen < n && Clock::now() < deadline) {
    auto got = ch->recv(base::Context::background(), 100ms);
    if (got.ok() && got.value->Type == liveloop::EventType::SpeakingSentence) ++seen;
  }
  return seen;
}

int gaps(int clips, int gapMs) {
  const std::string file = "/tmp/quillon-bench-" + std::to_string(getpid()) + ".raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  auto player = audio::NewDevicePlayer();
  if (!player) {
    std::fprintf(stderr, "device player: %s\n", player.error().text().c_str());
    return 1;
  }
  (*player)->SetGap(std::chrono::milliseconds(gapMs));
  auto synth = std::make_shared<SlowSynth>(300ms, 600ms);
  auto loop = liveloop::New(std::make_shared<NoWriter>(), synth, *player, nullptr, nullptr);
  auto [session, err] = loop->StartRoom(room(12));
  if (err) {
    std::fprintf(stderr, "start: %s\n", err.text().c_str());
    return 1;
  }
  const long seen = waitSentences(*loop, clips + 1, std::chrono::seconds(clips * 3 + 10));
  reportStop("stop", loop->Stop());
  loop->Close();
  reportStop("player stop", (*player)->Stop());
  player->reset();

  // s16 stereo 48 kHz: a frame is silent when both samples are 0.
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  const std::size_t frames = bytes.size() / 4;
  auto silent = [&](std::size_t f) {
    const auto* s = reinterpret_cast<const std::int16_t*>(bytes.data() + f * 4);
    return s[0] == 0 && s[1] == 0;
  };
  std::vector<std::size_t> silences;  // between two sounding runs
  std::size_t f = 0;
  while (f < frames && silent(f)) ++f;  // lead-in before the first clip
  while (f < frames) {
    while (f < frames && !silent(f)) ++f;
    std::size_t start = f;
    while (f < frames && silent(f)) ++f;
    if (f < frames) silences.push_back(f - start);
  }
  const std::size_t want = static_cast<std::size_t>(gapMs) * 48;
  std::size_t exact = 0, minS = SIZE_MAX, maxS = 0;
  for (auto s : silences) {
    exact += s == want;
    minS = std::min(minS, s);
    maxS = std::max(maxS, s);
  }
  std::printf("gaps: %ld clips started, %zu gaps between clips; configured %zu frames (%d ms); "
              "exact %zu, min %zu, max %zu frames\n",
              seen, silences.size(), want, gapMs, exact, silences.empty() ? 0 : minS, maxS);
  return silences.empty() || exact != silences.size() ? 2 : 0;
}

void overhead() {
  auto player = audio::NewSilentPlayer(1ms);
  auto synth = std::make_shared<SlowSynth>(base::Duration::zero(), 10ms);
  auto loop = liveloop::New(std::make_shared<NoWriter>(), synth, *player, nullptr, nullptr);
  liveloop::Timings t;
  t.pollInterval = 1ms;
  loop->SetTimings(t);
  const double cpu0 = cpuSeconds();
  const auto wall0 = Clock::now();
  auto [session, err] = loop->StartRoom(room(40));
  const long n = 2000;
  const long seen = waitSentences(*loop, n, 120s);
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  reportStop("stop", loop->Stop());
  std::printf("overhead: %ld chunks in %.2f s wall, %.1f us CPU per chunk (packing, events, queueing, "
              "instant fake speech and player included; 1 ms poll)\n",
              seen, wall, seen ? cpu / seen * 1e6 : 0.0);
}

void idle(int seconds) {
  // A player that takes a minute per clip: after the first product the queue stays full.
  auto player = audio::NewSilentPlayer(60s);
  auto synth = std::make_shared<SlowSynth>(base::Duration::zero(), 10ms);
  auto loop = liveloop::New(std::make_shared<NoWriter>(), synth, *player, nullptr, nullptr);
  auto [session, err] = loop->StartRoom(room(12));
  std::this_thread::sleep_for(1s);  // the first product is queued
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpuSeconds() - cpu0;
  reportStop("stop", loop->Stop());
  std::printf("idle: running room with a full queue, %.3f%% of one core over %d s (whole process)\n",
              cpu / seconds * 100, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int clips = argc > 1 ? std::atoi(argv[1]) : 24;
  const int gapMs = argc > 2 ? std::atoi(argv[2]) : 250;
  const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const int rc = gaps(clips, gapMs);
  overhead();
  idle(idleSeconds);
  return rc;
}

// Plays a broadcast's worth of speech through the device player on SDL's disk driver, fed the
// way the live loop feeds it (every 200 ms the queue is topped up to three waiting clips), beside
// a competing CPU load on the same cores, and judges every silence between two clips on the
// output: whenever a clip was waiting in the queue at the start of the clip before (the rule of
// the soaks), the silence must be the gap to the frame.
//
// The clips are MP3 files like the speech service's, made once with `lame` (mono, 24 kHz, 48
// kbit/s) from a voice-like signal, 240 to 1200 ms long like the fake speech's, read from disk
// and decoded by the player as the real ones are. Each clip's bytes on the device are known (the
// same decoding and conversion), so the output is matched clip by clip: the silence before each
// is measured exactly, and a clip that is not whole is counted apart.
//
// The load: `stress-ng --cpu N` started by the bench, on the CPUs the bench may use (its own
// affinity, inherited), ended by the bench (its process id) at the end. Pin both with taskset:
//
//   taskset -c 2,3 build-bench/bench/player_bench --minutes=10 --stress=6
//
// Usage: player_bench [--minutes=10] [--gap-ms=80] [--stress=N (default 3 × the CPUs the bench
//   may use; 0 for none)] [--ready=N (prepared clips behind the playing one; the player's default
//   when not given)]
// Exit status 0 when no gap was wrong and every clip was whole, 2 otherwise, 1 when it could not run.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode.h"
#include "audio/device_player.h"
#include "audio/tone.h"
#include "base/chan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  double minutes = 10;
  int gapMs = 80;
  int stress = -1;  // -1: three times the CPUs of the affinity mask
  int ready = 0;    // 0: the player's default
};

std::optional<int> flag(const std::string& arg, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  if (arg.rfind(prefix, 0) != 0) return std::nullopt;
  return std::atoi(arg.c_str() + prefix.size());
}

int cpusAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

std::string cpuList() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(c);
  }
  return out;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A voice-like signal: a few harmonics of a wandering pitch under a syllable envelope, never
// silent for a whole frame in the source (the encoder's own delay and padding may be).
std::vector<std::int16_t> voice(int rate, int ms, unsigned seed) {
  const std::size_t n = static_cast<std::size_t>(rate) * ms / 1000;
  std::vector<std::int16_t> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double pitch = 140 + 40 * std::sin(2 * M_PI * (0.7 + seed % 5 * 0.1) * t);
    phase += 2 * M_PI * pitch / rate;
    const double syllable = 0.55 + 0.45 * std::sin(2 * M_PI * 4.0 * t + seed);
    const double v = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase);
    out[i] = static_cast<std::int16_t>(std::lround(7000 * syllable * v));
  }
  return out;
}

struct Clip {
  std::string text;
  std::string path;
  std::vector<std::uint8_t> device;  // the bytes the device gets for it, without the gap
  std::size_t lead = 0;              // all-zero frames at its start
};

// Makes the clips: lengths spread over 240 to 1200 ms.
std::optional<std::vector<Clip>> makeClips(const fs::path& dir, int count) {
  std::vector<Clip> clips;
  for (int i = 0; i < count; ++i) {
    const int ms = 240 + (i * 997) % 961;
    const fs::path wav = dir / ("c" + std::to_string(i) + ".wav");
    const fs::path mp3 = dir / ("c" + std::to_string(i) + ".mp3");
    {
      std::ofstream f(wav, std::ios::binary);
      f << audio::encodeWAV16Mono(voice(24000, ms, static_cast<unsigned>(i)), 24000);
    }
    const std::string cmd = "lame --quiet -m m -b 48 --resample 24 '" + wav.string() + "' '" + mp3.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "player_bench: lame failed (is it installed?): %s\n", cmd.c_str());
      return std::nullopt;
    }
    Clip c;
    c.text = "clip " + std::to_string(i);
    c.path = mp3.string();
    types::AudioRef ref;
    ref.Path = c.path;
    auto pcm = audio::decodeToPCM(ref);
    if (!pcm) {
      std::fprintf(stderr, "player_bench: decode %s: %s\n", c.path.c_str(), pcm.error().text().c_str());
      return std::nullopt;
    }
    const auto s =
        audio::convertPCM(pcm->samples, pcm->rate, pcm->channels, audio::kDeviceSampleRate, audio::kDeviceChannels);
    c.device.resize(s.size() * 2);
    for (std::size_t k = 0; k < s.size(); ++k) {
      const auto u = static_cast<std::uint16_t>(s[k]);
      c.device[2 * k] = static_cast<std::uint8_t>(u & 0xFF);
      c.device[2 * k + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    while ((c.lead + 1) * 4 <= c.device.size() &&
           std::all_of(c.device.begin() + static_cast<std::ptrdiff_t>(c.lead * 4),
                       c.device.begin() + static_cast<std::ptrdiff_t>(c.lead * 4 + 4),
                       [](std::uint8_t b) { return b == 0; })) {
      ++c.lead;
    }
    if (c.lead * 4 == c.device.size()) {
      std::fprintf(stderr, "player_bench: clip %d decodes to silence\n", i);
      return std::nullopt;
    }
    clips.push_back(std::move(c));
    fs::remove(wav);
  }
  return clips;
}

// stress-ng on the bench's CPUs (the child inherits the affinity mask); 0 when not started.
pid_t startStress(int workers, int seconds) {
  if (workers <= 0) return 0;
  std::vector<std::string> args = {
      "stress-ng", "--cpu", std::to_string(workers), "--timeout", std::to_string(seconds) + "s", "--quiet"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "stress-ng", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "player_bench: stress-ng could not start (is it installed?)\n");
    return -1;
  }
  return pid;
}

void endStress(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  (void)::waitpid(pid, &status, 0);
}

// The nice value of each of the process's threads, by name: "name nice, ...".
std::string threadNices() {
  std::map<std::string, int> count;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::vector<std::string> fields;
    std::string f;
    for (char ch : line.substr(close + 2)) {
      if (ch == ' ') {
        fields.push_back(f);
        f.clear();
      } else {
        f.push_back(ch);
      }
    }
    if (fields.size() < 17) continue;
    ++count[line.substr(open + 1, close - open - 1) + " " + fields[16]];  // field 19: nice
  }
  std::string out;
  for (auto& [k, n] : count) out += (out.empty() ? "" : ", ") + k + (n > 1 ? " ×" + std::to_string(n) : "");
  return out;
}

struct Played {
  std::size_t clip;
  int queueSize;  // clips waiting in the queue at its start
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--minutes=", 0) == 0) {
      o.minutes = std::atof(a.c_str() + 10);
    } else if (auto v = flag(a, "gap-ms")) {
      o.gapMs = *v;
    } else if (auto v = flag(a, "stress")) {
      o.stress = *v;
    } else if (auto v = flag(a, "ready")) {
      o.ready = *v;
    } else {
      std::fprintf(stderr, "player_bench: unknown argument %s\n", a.c_str());
      return 1;
    }
  }
  const int cpus = cpusAllowed();
  if (o.stress < 0) o.stress = 3 * cpus;

  const fs::path dir = fs::temp_directory_path() / ("quillon-player-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  auto made = makeClips(dir, 24);
  if (!made) return 1;
  const std::vector<Clip>& clips = *made;
  std::map<std::string, std::size_t> byText;
  for (std::size_t i = 0; i < clips.size(); ++i) byText[clips[i].text] = i;

  const std::string out = (dir / "out.raw").string();
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);

  const std::string loadBefore = loadAverage();
  const int seconds = static_cast<int>(std::lround(o.minutes * 60));
  const pid_t stress = startStress(o.stress, seconds + 120);
  if (stress < 0) return 1;
  std::this_thread::sleep_for(2s);  // the load is there before the first clip

  audio::DevicePlayerOptions po;
  if (o.ready > 0) po.readyClips = o.ready;
  auto player = audio::NewDevicePlayer(std::move(po));
  if (!player) {
    std::fprintf(stderr, "player_bench: device player: %s\n", player.error().text().c_str());
    endStress(stress);
    return 1;
  }
  (*player)->SetGap(std::chrono::milliseconds(o.gapMs));

  // Clips by the broadcast's length of speech (each with its gap), fed as the live loop does.
  std::vector<std::size_t> order;
  for (double total = 0; total < seconds * 1000.0;) {
    const std::size_t k = order.size() % clips.size();
    order.push_back(k);
    total += static_cast<double>(clips[k].device.size()) / 192.0 + o.gapMs;
  }
  auto events = (*player)->Events();
  std::vector<Played> played;
  std::size_t fed = 0, ends = 0;
  const auto began = Clock::now();
  auto nextFeed = began;
  while (ends < order.size()) {
    if (Clock::now() >= nextFeed) {
      while (fed < order.size() && (*player)->QueueLen() < 3) {
        const Clip& c = clips[order[fed++]];
        types::AudioRef ref;
        ref.Text = c.text;
        ref.Path = c.path;
        (void)(*player)->Enqueue(std::move(ref), audio::Priority::List);
      }
      nextFeed += 200ms;
    }
    auto ev = events->recv(std::chrono::duration_cast<base::Duration>(50ms));
    if (ev.status == base::RecvStatus::Closed) break;
    if (!ev.ok()) {
      if (Clock::now() - began > std::chrono::seconds(seconds * 4 + 120)) {
        std::fprintf(stderr, "player_bench: playback stalled after %zu of %zu clips\n", ends, order.size());
        break;
      }
      continue;
    }
    if (ev.value->Type == audio::EventType::SentenceStart) {
      played.push_back({byText.at(ev.value->Text), ev.value->QueueSize});
    } else if (ev.value->Type == audio::EventType::SentenceEnd) {
      ++ends;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - began).count();
  const std::string nices = threadNices();
  (void)(*player)->Stop();
  player->reset();
  endStress(stress);
  const std::string loadAfter = loadAverage();

  // The output, clip by clip.
  std::ifstream in(out, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t gapFrames = static_cast<std::size_t>(o.gapMs) * 48;
  auto zeroFrame = [&](std::size_t f) {
    return bytes[f * 4] == 0 && bytes[f * 4 + 1] == 0 && bytes[f * 4 + 2] == 0 && bytes[f * 4 + 3] == 0;
  };
  const std::size_t frames = bytes.size() / 4;
  std::size_t at = 0;  // the frame after the last clip matched
  std::size_t judged = 0, exact = 0, wrong = 0, longerNoneWaiting = 0, shorter = 0, notWhole = 0;
  std::size_t worst = 0;
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < played.size(); ++i) {
    const Clip& c = clips[played[i].clip];
    std::size_t z = at;
    while (z < frames && zeroFrame(z)) ++z;
    const std::size_t len = c.device.size() / 4;
    const std::size_t begin = z >= at + c.lead ? z - c.lead : at;
    if (z < at + c.lead || begin + len > frames ||
        std::memcmp(bytes.data() + begin * 4, c.device.data(), c.device.size()) != 0) {
      ++notWhole;
      faults.push_back("clip " + std::to_string(i) + " (" + c.text + ") is not whole where it should begin");
      break;
    }
    if (i > 0) {
      const std::size_t silence = begin - at;
      if (silence < gapFrames) ++shorter;
      if (played[i - 1].queueSize >= 1) {
        ++judged;
        worst = std::max(worst, silence);
        if (silence == gapFrames) {
          ++exact;
        } else if (silence > gapFrames) {
          ++wrong;
          if (faults.size() < 10) {
            faults.push_back("a silence of " + std::to_string(silence / 48.0) + " ms before clip " + std::to_string(i) +
                             " although " + std::to_string(played[i - 1].queueSize) + " clips were waiting");
          }
        }
      } else if (silence > gapFrames) {
        ++longerNoneWaiting;
      }
    }
    at = begin + len;
  }
  std::printf(
      "player_bench: %.1f min of speech, %zu clips (%zu played), gap %d ms, ready clips %s; CPUs %s (%d), "
      "stress-ng --cpu %d; load average %s at the start, %s at the end; %.1f s wall\n",
      o.minutes, order.size(), played.size(), o.gapMs, o.ready > 0 ? std::to_string(o.ready).c_str() : "default",
      cpuList().c_str(), cpus, o.stress, loadBefore.c_str(), loadAfter.c_str(), wall);
  std::printf(
      "player_bench: %zu transitions with a clip waiting: %zu exact, %zu wrong; worst %.1f ms (gap %d); "
      "%zu longer with none waiting; %zu shorter; %zu clips not whole\n",
      judged, exact, wrong, worst / 48.0, o.gapMs, longerNoneWaiting, shorter, notWhole);
  std::printf("player_bench: threads (name nice): %s\n", nices.c_str());
  for (auto& f : faults) std::printf("  %s\n", f.c_str());
  return wrong == 0 && shorter == 0 && notWhole == 0 && played.size() == order.size() ? 0 : 2;
}

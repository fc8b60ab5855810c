// Measures what a chunk's speech costs before any provider is asked: the server's speech adapter
// (the one the live loop and the HTTP API share) choosing the route of a voice and finding the
// clip in the speech cache, with a database holding --voices cloned voices. The clip of every
// case is fetched once from a fake DashScope on 127.0.0.1; the timed calls are all served from
// the cache, so each time is the adapter's choice plus the cache's look-up.
// Usage: route_bench [--voices=50] [--calls=2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapters.h"
#include "audio/tone.h"
#include "flags.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/scoped_env.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "route_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Case {
  std::string name;
  std::string voice;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Flags f("QUILLON_ROUTE_", {"voices", "calls"}, argc, argv);
  int voices = 50;
  int calls = 2000;
  f.number("voices", voices);
  f.number("calls", calls);

  testlib::FakeHttpServer srv;
  testlib::TempDir dir;
  testlib::ScopedEnv cacheHome("XDG_CACHE_HOME", (dir.path() + "/cache").c_str());
  const std::string clip = audio::encodeWAV16Mono(std::vector<std::int16_t>(160, 1000), 16000);
  srv.on("GET", "/audio/clip.wav", testlib::Reply{.body = clip});
  const testlib::Reply audioURL{.headers = {{"Content-Type", "application/json"}},
                                .body = R"({"output":{"audio":{"url":")" + srv.baseURL() + R"(/audio/clip.wav"}}})"};
  srv.on("POST", "/api/v1/services/audio/tts/SpeechSynthesizer", audioURL);
  srv.on("POST", "/api/v1/services/aigc/multimodal-generation/generation", audioURL);

  auto cfgStore = config::Store::Open(dir.path() + "/config.json");
  if (!cfgStore) fail(cfgStore.error().text());
  config::Config c = (*cfgStore)->Get();
  c.TTSProvider = "dashscope";
  c.TTSToken = "sk-bench";
  c.TTSVoice = "Cherry";
  if (base::Error err = (*cfgStore)->Save(c)) fail(err.text());
  auto db = store::NewSQLite(dir.path() + "/quillon.db");
  if (!db) fail(db.error().text());
  for (int i = 0; i < voices; ++i) {
    types::ClonedVoice v;
    v.VoiceID = "cosyvoice-v3-plus-bench-" + std::to_string(i);
    v.Name = "声音 " + std::to_string(i);
    v.Provider = "dashscope";
    v.TargetModel = "cosyvoice-v3-plus";
    v.Note = std::string(200, 'n');
    if (auto put = (*db)->PutVoice(v); !put) fail(put.error().text());
  }
  config::Services services;
  services.HomeBase = services.DashScopeBase = srv.baseURL();
  auto account = home::NewManager(dir.path() + "/session.json", services);

  quillon::liveSynth synth(*cfgStore, account, *db, services.DashScopeBase);
  const base::Context ctx = base::Context::background();
  const std::vector<Case> cases = {
      {"stored cloned voice (the last of the list)", "cosyvoice-v3-plus-bench-" + std::to_string(voices - 1)},
      {"built-in voice, signed out", "Cherry"},
  };
  std::printf("voices stored: %d, calls per case: %d\n", voices, calls);
  std::printf("| case | median µs | min µs | max µs |\n|---|---|---|---|\n");
  for (const Case& k : cases) {
    const tts::SpeechRequest req{"一句测速用的话", k.voice};
    if (auto first = synth.Synthesize(ctx, req); !first) fail(k.name + ": " + first.error().text());
    const std::size_t asked = srv.requests().size();
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      auto got = synth.Synthesize(ctx, req);
      const auto t1 = Clock::now();
      if (!got) fail(k.name + ": " + got.error().text());
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (srv.requests().size() != asked) fail(k.name + ": a timed call reached the provider");
    std::sort(us.begin(), us.end());
    std::printf("| %s | %.1f | %.1f | %.1f |\n", k.name.c_str(), us[us.size() / 2], us.front(), us.back());
  }
  return 0;
}

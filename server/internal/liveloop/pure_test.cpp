// Table tests of the loop's pure parts: chunk packing, sentence ends, redaction, back-offs, the
// health tracker's report rules and the choice of synthesis call.
#include <gtest/gtest.h>

#include "base/redact.h"
#include "base/text.h"
#include "liveloop/fakes_test.h"
#include "tts/presets.h"

namespace liveloop {
namespace pure_test {

using namespace fakes;
using types::ScriptLine;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LivePure, ChunkTyped) {
  const std::string l35 = repeat("好", 35), l80 = repeat("长", 80);
  struct Case {
    const char* name;
    std::vector<ScriptLine> lines;
    std::vector<chunk> want;
  };
  const Case cases[] = {
      {"tie goes to the type seen first",
       {{"开场", "大家好"}, {"卖点", "这款很好用"}},
       {{"大家好。这款很好用", "开场"}}},
      {"most frequent type wins",
       {{"开场", "一"}, {"卖点", "二"}, {"卖点", "三"}},
       {{"一。二。三", "卖点"}}},
      {"a long line stands alone",
       {{"开场", "短一"}, {"卖点", l80}, {"收尾", "短二"}},
       {{"短一", "开场"}, {l80, "卖点"}, {"短二", "收尾"}}},
      {"35 + 35 is not over 70",
       {{"卖点", l35}, {"卖点", l35}},
       {{l35 + "。" + l35, "卖点"}}},
      {"pause marks become a full stop, end marks stay, the last keeps its ending",
       {{"卖点", "第一句，"}, {"卖点", "第二句！"}, {"卖点", "第三句"}},
       {{"第一句。第二句！第三句", "卖点"}}},
      {"blank lines are skipped and not counted",
       {{"卖点", "   "}, {"开场", " 甲 "}, {"卖点", "乙"}, {"互动", "\u3000"}},
       {{"甲。乙", "开场"}}},
      {"nothing at all", {{"卖点", ""}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkTyped(c.lines, kTTSChunkRunes), c.want) << c.name;
  }
  auto two = chunkTyped({{"卖点", l35}, {"卖点", l35}}, kTTSChunkRunes);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(base::rune_count(two[0].Text), 71u);
}

TEST(LivePure, EndSentence) {
  const std::pair<const char*, const char*> cases[] = {
      {"好", "好。"},       {"好!", "好!"},       {"好.", "好."},       {"好?", "好?"},
      {"好~", "好~"},       {"好…", "好…"},       {"好。", "好。"},     {"好！", "好！"},
      {"好？", "好？"},     {"好～", "好～"},     {"好,", "好。"},      {"好:", "好。"},
      {"好;", "好。"},      {"好、", "好。"},     {"好，", "好。"},     {"好：", "好。"},
      {"好；", "好。"},     {"好，、；,", "好。"}, {"abc", "abc。"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(endSentence(in), want) << in;
}

TEST(LivePure, SanitizeReason) {
  const std::string long200 = repeat("错", 200);
  struct Case {
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {base::Error::make("post https://api.example.com/v1/chat?key=abc#x timeout"), "post api.example.com timeout"},
      {base::Error::make("Post \"https://api.example.com/v1/chat?key=1\": dial tcp"), "Post \"api.example.com\": dial tcp"},
      {base::Error::make("GET \"http://h.example:8080/a\" failed"), "GET \"h.example:8080\" failed"},
      {base::Error::make("Authorization: bearer abc.DEF_123-~+/="), "Authorization: Bearer ***"},
      {base::Error::make("token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_nature bad"), "token *** bad"},
      {base::Error::make("invalid key sk-abcdEFGH1234_- given"), "invalid key *** given"},
      {base::Error::make("sk-short stays"), "sk-short stays"},
      {base::Error::make("  多个\n\t空白\u3000 收起  "), "多个 空白 收起"},
      {base::Error::make(long200), repeat("错", 160) + "…"},
      {base::errorf("tts: {}", base::Error::make("https://x.example.com/p?q=1")), "tts: x.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::redact(c.err), c.want) << c.err.text();
  EXPECT_EQ(base::rune_count(base::redact(base::Error::make(long200))), 161u);
}

TEST(LivePure, RefreshBackoffFor) {
  refresher r(nullptr, nullptr, types::Room{}, refresher::settings{});
  const std::pair<int, base::Duration> cases[] = {{1, 20s},  {2, 40s},  {3, 80s},   {4, 160s},
                                                  {5, 320s}, {6, 600s}, {7, 600s}, {30, 600s}};
  for (const auto& [fails, want] : cases) EXPECT_EQ(r.backoffFor(fails), want) << fails;
}

TEST(LivePure, SpotBackoffWaits) {
  spotBackoff s(5s, 60s);
  const std::pair<int, base::Duration> cases[] = {{1, 5s}, {2, 10s}, {3, 20s}, {4, 40s}, {5, 60s}, {9, 60s}};
  for (const auto& [fails, want] : cases) EXPECT_EQ(s.waitFor(fails), want) << fails;

  const auto t0 = base::Clock::now();
  EXPECT_FALSE(s.waiting("a", t0));
  s.failed("a", t0);
  EXPECT_TRUE(s.waiting("a", t0 + 4s));
  EXPECT_FALSE(s.waiting("a", t0 + 5s));
  EXPECT_FALSE(s.waiting("b", t0));  // only the failing product waits
  s.failed("a", t0);
  EXPECT_TRUE(s.waiting("a", t0 + 9s));
  s.succeeded("a");
  EXPECT_FALSE(s.waiting("a", t0));
}

TEST(LivePure, TrackerReports) {
  using Op = std::function<void(healthTracker&)>;
  struct Want {
    std::string level, code, message;
  };
  struct Case {
    const char* name;
    Op ops;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"the more important critical wins",
       [](healthTracker& t) {
         t.raise(HealthLevel::Critical, HealthCode::Stalled, "静音");
         t.raise(HealthLevel::Critical, HealthCode::DeviceLost, "设备");
       },
       {{"critical", "stalled", "静音"}, {"critical", "audio_device_lost", "设备"}}},
      {"a less important critical does not replace the reported one",
       [](healthTracker& t) {
         t.raise(HealthLevel::Critical, HealthCode::DeviceLost, "设备");
         t.raise(HealthLevel::Critical, HealthCode::Stalled, "静音");
       },
       {{"critical", "audio_device_lost", "设备"}}},
      {"a player that is never heard comes before every other critical",
       [](healthTracker& t) {
         t.raise(HealthLevel::Critical, HealthCode::DeviceLost, "设备");
         t.raise(HealthLevel::Critical, HealthCode::AudioUnavailable, "无声");
         t.raise(HealthLevel::Critical, HealthCode::TTSFailing, "合成");
       },
       {{"critical", "audio_device_lost", "设备"}, {"critical", "audio_unavailable", "无声"}}},
      {"a warn never hides a critical",
       [](healthTracker& t) {
         t.raise(HealthLevel::Critical, HealthCode::Panic, "崩溃");
         t.raise(HealthLevel::Warn, HealthCode::VoiceFallback, "音色");
       },
       {{"critical", "panic", "崩溃"}}},
      {"a changed message is published again, the same one is not",
       [](healthTracker& t) {
         t.raise(HealthLevel::Critical, HealthCode::TTSFailing, "一");
         t.raise(HealthLevel::Critical, HealthCode::TTSFailing, "二");
         t.raise(HealthLevel::Critical, HealthCode::TTSFailing, "二");
       },
       {{"critical", "tts_failing", "一"}, {"critical", "tts_failing", "二"}}},
      {"clearing the last code reports recovery once; clearing an inactive code nothing",
       [](healthTracker& t) {
         t.clear(HealthCode::Stalled);
         t.raise(HealthLevel::Critical, HealthCode::Stalled, "静音");
         t.clear(HealthCode::Stalled);
         t.clear(HealthCode::Stalled);
       },
       {{"critical", "stalled", "静音"}, {"ok", "ok", "已恢复正常"}}},
      {"clearing the worst shows the next one",
       [](healthTracker& t) {
         t.raise(HealthLevel::Warn, HealthCode::VoiceFallback, "音色");
         t.raise(HealthLevel::Critical, HealthCode::Stalled, "静音");
         t.clear(HealthCode::Stalled);
       },
       {{"warn", "voice_fallback", "音色"}, {"critical", "stalled", "静音"}, {"warn", "voice_fallback", "音色"}}},
      {"ending a healthy tracker publishes nothing", [](healthTracker& t) { t.end(); }, {}},
      {"ending an unhealthy tracker reports the end",
       [](healthTracker& t) {
         t.raise(HealthLevel::Critical, HealthCode::Panic, "崩溃");
         t.end();
       },
       {{"critical", "panic", "崩溃"}, {"ok", "ok", "直播已结束"}}},
  };
  for (const auto& c : cases) {
    std::vector<Health> got;
    healthTracker t([&](const Health& h) { got.push_back(h); });
    c.ops(t);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(base::json::name_of(got[i].Level), c.want[i].level) << c.name << " #" << i;
      EXPECT_EQ(base::json::name_of(got[i].Code), c.want[i].code) << c.name << " #" << i;
      EXPECT_EQ(got[i].Message, c.want[i].message) << c.name << " #" << i;
      EXPECT_GT(got[i].Since, 0) << c.name;
    }
    if (!got.empty()) {
      EXPECT_EQ(t.current().Code, got.back().Code) << c.name;
    }
  }

  // A code that stays active keeps its first since.
  std::vector<Health> got;
  healthTracker t([&](const Health& h) { got.push_back(h); });
  EXPECT_EQ(t.current().Code, HealthCode::OK);
  t.raise(HealthLevel::Critical, HealthCode::TTSFailing, "一");
  std::this_thread::sleep_for(3ms);
  t.raise(HealthLevel::Critical, HealthCode::TTSFailing, "二");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Since, got[1].Since);
}

class PlainSynth : public tts::Synthesizer {
 public:
  // Speaks every request plainly, whatever base or style it asks for.
  base::Result<types::AudioRef> Synthesize(const base::Context&, const tts::SpeechRequest& req) override {
    last = req.Voice;
    return types::AudioRef{req.Text, "", ""};
  }
  std::string last;
};

TEST(LivePure, SynthesizeChoosesTheRichestCall) {
  const std::string hype = tts::PresetByID("hype").first.Instruction;
  ASSERT_FALSE(hype.empty());
  struct Case {
    const char* name;
    std::string preset, ttsStyle, runVoice, style;
    SynthCall want;
  };
  const Case cases[] = {
      {"preset: base instruction of the preset", "hype", "自定义", "", "风格", {"base", "t", "hv", hype, "风格"}},
      {"unknown preset: the host's style is the base", "nope", "自定义", "", "", {"base", "t", "hv", "自定义", ""}},
      {"no preset, a style", "", "自定义", "", "风格", {"styled", "t", "hv", "", "风格"}},
      {"no preset, no style", "", "", "", "", {"plain", "t", "hv", "", ""}},
      {"the run's voice wins", "", "", "rv", "", {"plain", "t", "rv", "", ""}},
      {"a blank run voice does not", "", "", " \u3000", "", {"plain", "t", "hv", "", ""}},
  };
  for (const auto& c : cases) {
    FakeSynth s;
    types::ScriptRule host;
    host.Voice = "  hv ";
    host.TTSPreset = c.preset;
    host.TTSStyle = c.ttsStyle;
    auto got = synthesizeWith(s, base::Context::background(), host, "t", c.runVoice, c.style);
    ASSERT_TRUE(got.ok()) << c.name;
    auto calls = s.calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].method, c.want.method) << c.name;
    EXPECT_EQ(calls[0].voice, c.want.voice) << c.name;
    EXPECT_EQ(calls[0].base, c.want.base) << c.name;
    EXPECT_EQ(calls[0].style, c.want.style) << c.name;
  }
  // A synthesizer without styles gets the plain call even with a preset.
  PlainSynth plain;
  types::ScriptRule host;
  host.Voice = "hv";
  host.TTSPreset = "hype";
  ASSERT_TRUE(synthesizeWith(plain, base::Context::background(), host, "t", "", "风格").ok());
  EXPECT_EQ(plain.last, "hv");
}

}  // namespace pure_test
}  // namespace liveloop

// Health of a live room: the speech gate, stalls, the output device, crashes and voice fallbacks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "liveloop/fakes_test.h"
#include "testlib/log_capture.h"

namespace liveloop {
namespace {

using namespace fakes;

bool healthIs(const Events& evs, HealthCode code, std::size_t from = 0) {
  for (std::size_t i = evs.size(); i-- > from;) {
    if (evs[i].Type == EventType::Health) return evs[i].Payload.value("code", "") == base::json::name_of(code);
  }
  return false;
}

TEST(LiveHealth, FailingSpeechTripsTheGate) {
  struct Case {
    const char* name;
    base::Error err;
    base::Duration window;
    int callsAtTrip, errorsAtTrip;
  };
  const Case cases[] = {
      // Three failed chunks in a row, three attempts each.
      {"retryable", base::Error::make("tts: POST https://tts.example.com/v1/speech?x=1 503"), 1h, 9, 3},
      // A permanent error is tried once.
      {"permanent", permanent("tts: POST https://tts.example.com/v1/speech?x=1 403"), 1h, 3, 3},
      // Failing past the window ends the retries and trips the gate at the first chunk.
      {"window", base::Error::make("tts: POST https://tts.example.com/v1/speech?x=1 503"), 1ns, 1, 1},
  };
  for (const auto& c : cases) {
    Rig r;
    r.synth->setBehave([err = c.err](const base::Context&, const SynthCall&) -> base::Result<types::AudioRef> {
      return err;
    });
    auto run = makeRun(3, 1);
    run.tuning.backoffMin = 1h;  // once tripped, the gate waits: the counts stay still
    run.tuning.backoffMax = 1h;
    run.tuning.failWindow = c.window;
    r.start(run);
    ASSERT_TRUE(r.waitFor([](const Events& e) { return hasHealth(e, HealthCode::TTSFailing); })) << c.name;
    EXPECT_EQ(r.synth->count(), c.callsAtTrip) << c.name;
    const Events evs = r.events();
    const std::string reason = c.err.text().ends_with("503") ? "tts: POST tts.example.com 503" : "tts: POST tts.example.com 403";
    EXPECT_EQ(errors(evs), std::vector<std::string>(c.errorsAtTrip, "TTS失败: " + reason)) << c.name;
    auto hs = healths(evs);
    ASSERT_EQ(hs.size(), 1u) << c.name;
    EXPECT_EQ(hs[0].Level, HealthLevel::Critical);
    EXPECT_EQ(hs[0].Message, "语音合成持续失败，直播间可能已经没有声音：" + reason +
                                 "。系统会自动降频重试；请检查网络、登录状态和账户余额。");
    EXPECT_EQ(r.loop->Current().health.Code, HealthCode::TTSFailing);
    EXPECT_FALSE(r.loop->Stop());  // ends the gate's wait at once
  }
}

TEST(LiveHealth, SpeechRecoversAfterTheGate) {
  std::atomic<bool> failing{true};  // before the rig: its loop speaks until the rig is gone
  Rig r;
  r.synth->setBehave([&](const base::Context&, const SynthCall& c) -> base::Result<types::AudioRef> {
    if (failing) return base::Error::make("network down");
    return types::AudioRef{c.text, "", "audio"};
  });
  r.start(makeRun(2, 1));
  ASSERT_TRUE(r.waitFor([](const Events& e) { return hasHealth(e, HealthCode::TTSFailing); }));
  // While tripped the same round is spoken and the gate tries once per chunk.
  failing = false;
  ASSERT_TRUE(r.waitFor([](const Events& e) { return healthIs(e, HealthCode::OK); }));
  const auto hs = healths(r.events());
  EXPECT_EQ(hs.back().Message, "已恢复正常");
  const std::size_t from = r.mark();
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return count(e, EventType::SpeakingSentence, from) >= 3; }));
  EXPECT_EQ(r.loop->Current().health.Code, HealthCode::OK);
}

TEST(LiveHealth, SilenceIsReportedAsStalledUntilTheNextClip) {
  Rig r;
  r.synth->hold = true;
  auto run = makeRun(1, 1);
  run.tuning.stallAfter = 600ms;
  r.start(run);
  ASSERT_TRUE(r.waitFor([](const Events& e) { return hasHealth(e, HealthCode::Stalled); }));
  auto hs = healths(r.events());
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].Message, "已经超过 1 秒没有播出新的话术，直播间可能没有声音。请检查话术、语音合成和输出设备。");
  r.synth->hold = false;
  ASSERT_TRUE(r.waitFor([](const Events& e) { return healthIs(e, HealthCode::OK); }));

  // Pausing clears it too.
  r.synth->hold = true;
  ASSERT_TRUE(r.waitFor([](const Events& e) { return healthIs(e, HealthCode::Stalled); }));
  r.loop->Pause();
  ASSERT_TRUE(r.waitFor([](const Events& e) { return healthIs(e, HealthCode::OK); }));
  EXPECT_FALSE(r.loop->Stop());
}

TEST(LiveHealth, PlayerStatusIsWatched) {
  Rig r;
  audio::Status st;
  st.Panics = 2;  // from before the broadcast: not reported
  st.LastPanic = "old";
  r.player->setStatus(st);
  r.start(makeRun(1, 1));

  st.DeviceLost = true;
  st.DeviceReason = "耳机已拔出";
  r.player->setStatus(st);
  ASSERT_TRUE(r.waitFor([](const Events& e) { return healthIs(e, HealthCode::DeviceLost); }));
  EXPECT_EQ(healths(r.events()).back().Message,
            "音频输出设备异常，直播间没有声音：耳机已拔出。请检查声卡或虚拟声卡，恢复后会自动继续；也可以在直播台重新选择输出设备。");
  st.DeviceLost = false;
  st.DeviceReason.clear();
  r.player->setStatus(st);
  ASSERT_TRUE(r.waitFor([](const Events& e) { return healthIs(e, HealthCode::OK); }));

  auto decodeCrashes = [](const Events& e) {
    std::vector<std::string> out;
    for (const auto& m : errors(e)) {
      if (m.starts_with("「音频解码」")) out.push_back(m);
    }
    return out;
  };
  st.Panics = 3;
  st.LastPanic = "bad mp3 at https://cdn.example.com/a.mp3";
  r.player->setStatus(st);
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return decodeCrashes(e).size() == 1; }));
  st.Panics = 5;
  r.player->setStatus(st);
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return decodeCrashes(e).size() == 2; }));
  auto crashes = decodeCrashes(r.events());
  EXPECT_EQ(crashes[0], "「音频解码」发生内部错误，已自动恢复并继续直播：bad mp3 at cdn.example.com。如果反复出现，请重新开播并反馈日志。");
  // The crash entry clears once a clip has started after it.
  ASSERT_TRUE(
      r.waitFor([](const Events& e) { return hasHealth(e, HealthCode::Panic) && healthIs(e, HealthCode::OK); }));
  EXPECT_FALSE(r.loop->Stop());
  EXPECT_EQ(decodeCrashes(r.events()).size(), 2u);
}

TEST(LiveHealth, CrashedSpeakingLoopIsRestarted) {
  testlib::LogCapture log;
  std::atomic<int> calls{0};  // before the rig: its loop speaks until the rig is gone
  Rig r;
  r.synth->setBehave([&](const base::Context&, const SynthCall& c) -> base::Result<types::AudioRef> {
    if (++calls == 2) throw std::runtime_error("boom at https://x.example.com/secret?k=1");
    return types::AudioRef{c.text, "", "audio"};
  });
  r.start(makeRun(2, 1));
  const std::string want =
      "「话术播报」发生内部错误，已自动恢复并继续直播：boom at x.example.com。如果反复出现，请重新开播并反馈日志。";
  ASSERT_TRUE(r.waitFor([&](const Events& e) {
    auto errs = errors(e);
    return std::find(errs.begin(), errs.end(), want) != errs.end();
  }));
  ASSERT_TRUE(r.waitFor([](const Events& e) { return hasHealth(e, HealthCode::Panic); }));
  // The log names the crash and carries the stack of the task that caught it.
  const std::string logged = log.waitFind("[liveloop] panic in 话术播报: boom at");
  EXPECT_NE(logged.find("exception type: std::runtime_error\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("# liveloop::Loop::survive("), std::string::npos) << logged;
  // The broadcast goes on: more clips, and the crash entry clears after a while.
  const std::size_t from = r.mark();
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return count(e, EventType::SpeakingSentence, from) >= 3; }));
  ASSERT_TRUE(r.waitFor([](const Events& e) { return healthIs(e, HealthCode::OK); }));
  EXPECT_EQ(r.loop->State(), types::LoopState::Running);
  EXPECT_FALSE(r.loop->Stop());
}

TEST(LiveHealth, CrashedInteractionTaskStopsForTheBroadcast) {
  Rig r;
  std::atomic<int> answered{0};
  r.loop->SetAnswerPath([&](const base::Context&, const std::string&, const types::InteractionEvent&) {
    ++answered;
    throw std::logic_error("bad answer");
  });
  r.start(makeRun(1, 1));
  EXPECT_TRUE(r.loop->OnInteraction({types::InteractionKind::Normal, "一", "", "", ""}));
  const std::string want = "「互动回复」发生内部错误，本场直播内该功能已停止：bad answer。话术播报不受影响，重新开播可恢复。";
  ASSERT_TRUE(r.waitFor([&](const Events& e) {
    auto errs = errors(e);
    return std::find(errs.begin(), errs.end(), want) != errs.end();
  }));
  EXPECT_TRUE(r.loop->OnInteraction({types::InteractionKind::Normal, "二", "", "", ""}));
  const std::size_t from = r.mark();
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return count(e, EventType::SpeakingSentence, from) >= 3; }));
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(r.loop->Current().health.Code, HealthCode::Panic);  // sticky for the rest of the broadcast
  EXPECT_FALSE(r.loop->Stop());
}

// The output is judged as the pre-live check judges it: a device that the companion app (output
// "pc") or the phone (output "phone") does not record warns for the whole broadcast, in the
// words the go-live page showed.
TEST(LiveHealth, AnOutputThatIsNotRecordedWarns) {
  const std::vector<audio::Device> devices = {{"vb", "BlackHole 2ch", false, audio::kKindVirtual},
                                              {"jack", "耳机", false, audio::kKindWired},
                                              {"spk", "MacBook Pro扬声器", true, audio::kKindBuiltin}};
  struct Case {
    const char* output;
    const char* device;
    std::string want;  // the warning, or none
  };
  const Case cases[] = {
      {"pc", "vb", ""},
      {"pc", "jack", "「耳机」不是虚拟声卡,直播伴侣采集不到主播声音,直播间会没有声音"},
      {"pc", "spk", "「MacBook Pro扬声器」不是虚拟声卡,直播伴侣采集不到主播声音,直播间会没有声音"},
      {"phone", "jack", ""},
      {"phone", "vb", ""},
      {"phone", "spk", "「MacBook Pro扬声器」不是有线输出,声音只会从电脑扬声器播出,手机需要靠近收音"},
      {"pc", "", ""},         // the player's own device: nothing known of it
      {"phone", "gone", ""},  // not listed: nothing to judge
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.output) + " " + c.device;
    Rig r;
    r.player->setDevices(devices);
    auto run = makeRun(1, 1);
    run.Output = c.output;
    run.DeviceID = c.device;
    r.start(run);
    ASSERT_TRUE(r.waitFor([](const Events& e) { return count(e, EventType::SpeakingSentence) >= 1; })) << name;
    if (!c.want.empty()) {
      ASSERT_TRUE(r.waitFor([](const Events& e) { return hasHealth(e, HealthCode::OutputNotCaptured); })) << name;
      EXPECT_EQ(r.loop->Current().health.Code, HealthCode::OutputNotCaptured) << name;
    }
    // Stopped, the health watcher has run: what it said is all in the events.
    EXPECT_FALSE(r.loop->Stop());
    auto hs = healths(r.events());
    if (c.want.empty()) {
      EXPECT_TRUE(hs.empty()) << name;
      continue;
    }
    ASSERT_EQ(hs.size(), 2u) << name;
    EXPECT_EQ(hs[0].Level, HealthLevel::Warn) << name;
    EXPECT_EQ(hs[0].Code, HealthCode::OutputNotCaptured) << name;
    EXPECT_EQ(hs[0].Message, c.want) << name;
    EXPECT_EQ(hs[1].Message, "直播已结束") << name;
  }
}

TEST(LiveHealth, VoiceFallbackIsReportedOnce) {
  Rig r;
  r.synth->setBehave([](const base::Context& ctx, const SynthCall& c) -> base::Result<types::AudioRef> {
    tts::ReportVoiceFallback(ctx, base::VoiceFallback{c.voice, "longanhuan", "voice not found"});
    return types::AudioRef{c.text, "", "audio"};
  });
  r.start(makeRun(2, 1));
  ASSERT_TRUE(r.waitFor([](const Events& e) { return count(e, EventType::SpeakingSentence) >= 4; }));
  EXPECT_FALSE(r.loop->Stop());
  auto hs = healths(r.events());
  ASSERT_GE(hs.size(), 1u);
  EXPECT_EQ(hs[0].Level, HealthLevel::Warn);
  EXPECT_EQ(hs[0].Code, HealthCode::VoiceFallback);
  EXPECT_EQ(hs[0].Message, "音色「v1」当前不可用，已改用默认音色「longanhuan」播报。请在虚拟主播或直播台更换一个可用的音色。");
  ASSERT_EQ(hs.size(), 2u);  // and the end of the broadcast
  EXPECT_EQ(hs[1].Message, "直播已结束");
}

}  // namespace
}  // namespace liveloop

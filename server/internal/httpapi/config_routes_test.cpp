// The settings routes, output devices, interactions and speech options.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "base/log.h"
#include "config/services.h"
#include "home/home.h"
#include "httpapi/rooms_rig_test.h"
#include "httpapi/settings.h"
#include "testlib/process.h"

namespace httpapi::roomtest {
namespace config_routes_test {

// Checks the settings, device, interaction and speech-option routes through a Rig, which supplies
// the server, its settings, a store, the live loop and a player that records what it is told.
// Tests send requests and then compare the reply with the saved settings, the player's record or
// the session's totals. The settings tests rest on a PUT replacing the whole configuration: a
// field missing from the body falls back to its empty value. The comment test needs its events
// awaited in order, since counts and answers arise while the room is live.
TEST(ConfigRoutes, PutReplacesTheSettingsAndAppliesGapAndDevice) {
  Rig rig;
  std::vector<std::string> logs;
  std::mutex mu;
  // The lock is there because lines may be logged from threads other than the test's own.
  base::set_log_sink([&](std::string_view line) {
    std::lock_guard lk(mu);
    logs.emplace_back(line);
  });

  auto got = rig.call("GET", "/api/config");
  ASSERT_EQ(got.code, 200);
  EXPECT_EQ(got.json()["cloudVoiceClone"], false);
  EXPECT_EQ(got.json()["segmentGapMs"], 700);

  auto put = rig.call("PUT", "/api/config", R"({"llmModel":"x"})");
  ASSERT_EQ(put.code, 200) << put.body;
  Value saved = put.json();
  EXPECT_EQ(saved["llmModel"], "x");
  EXPECT_EQ(saved["ttsVoice"], "");
  // The gap was 700 and the body didn't name it, so it is now 0: the body is decoded into a fresh
  // Config, not merged into the old one.
  EXPECT_EQ(saved["segmentGapMs"], 0);
  // The GET route adds this key to its reply; it is no part of the saved settings, so the PUT
  // reply lacks it.
  EXPECT_FALSE(saved.contains("cloudVoiceClone"));
  EXPECT_EQ(rig.cfg->Get().LLMModel, "x");
  EXPECT_EQ(rig.player->gaps(), (std::vector<std::chrono::nanoseconds>{0ms}));
  EXPECT_TRUE(rig.player->devicesSet().empty());

  ASSERT_EQ(rig.call("PUT", "/api/config", R"({"defaultDeviceId":"0a0b","segmentGapMs":300})").code, 200);
  ASSERT_EQ(rig.call("PUT", "/api/config", R"({"defaultDeviceId":"0a0b","segmentGapMs":300})").code, 200);
  EXPECT_EQ(rig.player->devicesSet(), (std::vector<std::string>{"0a0b"}));  // not reselected
  // Saving comes before the device is switched, so a device that won't open is still saved and
  // answered with 200. The failure shows only in the log.
  auto bad = rig.call("PUT", "/api/config", R"({"defaultDeviceId":"broken"})");
  EXPECT_EQ(bad.code, 200);
  EXPECT_EQ(bad.json()["defaultDeviceId"], "broken");
  ASSERT_EQ(rig.call("PUT", "/api/config", R"({"defaultDeviceId":""})").code, 200);
  EXPECT_EQ(rig.player->devicesSet(), (std::vector<std::string>{"0a0b", "broken"}));
  // The gap is handed over on each accepted PUT, changed or not: 0, 300, 300, 0, 0. The device is
  // handed over only when it is named and differs from the saved one.
  EXPECT_EQ(rig.player->gaps().size(), 5u);
  EXPECT_EQ(rig.player->gaps()[1], 300ms);

  auto unreadable = rig.call("PUT", "/api/config", R"({"segmentGapMs":"slow"})");
  EXPECT_EQ(unreadable.code, 400);
  EXPECT_EQ(rig.call("PUT", "/api/config", "").code, 400);
  // Both refused bodies fail in decoding, before the save, so the settings of the last accepted
  // PUT stand and the player gets no sixth gap.
  EXPECT_EQ(rig.cfg->Get().DefaultDeviceID, "");
  EXPECT_EQ(rig.player->gaps().size(), 5u);
  // Removed before the lines are read, and before the vector and mutex it refers to go out of
  // scope.
  base::set_log_sink(nullptr);
  std::lock_guard lk(mu);
  bool logged = false;
  for (const auto& l : logs) logged |= l.find("[audio] apply default device \"broken\": device open failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(ConfigRoutes, CloudVoiceCloneNeedsASessionAndTheSwitch) {
  testlib::TempDir dir;
  // A stored session file is enough for a token, so the test needs no sign-in.
  testlib::writeFile(dir.path() + "/session.json", R"({"token":"T1","phone":"138","oem":"live"})");
  Rig rig;
  rig.s->settings.home = home::NewManager(dir.path() + "/session.json", {.HomeBase = "http://127.0.0.1:9"});
  ASSERT_TRUE(rig.s->settings.home->Token().has_value());
  struct Case {
    const char* env;  // nullptr: unset
    bool want;
  };
  // Unset and empty both leave the switch on. It goes off for "off", "no", "0" and "false",
  // whatever the capitals or the spaces around them: " OFF " is off.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", true}, {" OFF ", false}, {"no", false},
                        {"0", false},    {"False", false}, {"yes", true}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.env) vars["QUILLON_CLOUD_VOICE_CLONE"] = c.env;
    const bool on = config::ServicesFrom(vars).CloudVoiceClone;
    EXPECT_EQ(on, c.want) << (c.env ? c.env : "unset");
    // The route reads the switch and the token on each GET, so changing the field between calls is
    // enough. With the token present, the reply follows the switch alone.
    rig.s->settings.cloudVoiceClone = on;
    EXPECT_EQ(rig.call("GET", "/api/config").json()["cloudVoiceClone"], c.want) << (c.env ? c.env : "unset");
  }
}

TEST(ConfigRoutes, DevicesInteractionsAndSpeechOptions) {
  Rig rig;
  auto devices = rig.call("GET", "/api/audio/devices");
  ASSERT_EQ(devices.code, 200);
  EXPECT_EQ(devices.json()[0]["id"], "0a0b");
  EXPECT_EQ(devices.json()[1]["kind"], "builtin");

  EXPECT_EQ(rig.call("POST", "/api/interaction", R"({"kind":"normal","text":"你好"})").code, 202);
  EXPECT_EQ(rig.call("POST", "/api/interaction", "[").code, 400);

  auto voiceIDs = [](const Value& v) {
    std::vector<std::string> ids;
    for (const auto& e : v["voices"]) ids.push_back(e["id"]);
    return ids;
  };
  // Starts from the current settings, because Save replaces them as a whole.
  config::Config c = rig.cfg->Get();
  c.TTSModel = "qwen-audio-3.0-tts";
  ASSERT_FALSE(rig.cfg->Save(c));
  const auto& qwen = tts::VoicesForModel("qwen-audio-3.0-tts");
  const auto& cosy = tts::VoicesForModel("cosyvoice-v3-plus");
  // Guards the qwen[0] read further down.
  ASSERT_FALSE(qwen.empty());

  auto fromSettings = rig.call("GET", "/api/tts/options").json();
  EXPECT_EQ(fromSettings["cloneOnly"], false);
  EXPECT_EQ(fromSettings["presets"].size(), tts::Presets().size());
  EXPECT_EQ(fromSettings["voices"].size(), qwen.size());
  EXPECT_EQ(fromSettings["voices"][0]["id"], qwen[0].ID);
  // A "model" key without a value is the empty model, not the settings' one.
  EXPECT_EQ(rig.call("GET", "/api/tts/options?model").json()["voices"].size(), cosy.size());
  auto cloneOnly = rig.call("GET", "/api/tts/options?model=cosyvoice-v3.5-plus").json();
  EXPECT_EQ(cloneOnly["cloneOnly"], true);
  // A model without system voices must give an empty array, not null.
  EXPECT_EQ(cloneOnly["voices"], Value::array());

  types::ClonedVoice v;
  v.Name = "我的声音";
  v.VoiceID = "cosyvoice-v3-plus-abc";
  v.CreatedAt = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(rig.db->PutVoice(v).ok());
  // The voice id names another model than the one asked for, and the voice is listed all the same:
  // stored voices aren't filtered by model.
  cloneOnly = rig.call("GET", "/api/tts/options?model=cosyvoice-v3.5-plus").json();
  ASSERT_EQ(cloneOnly["voices"].size(), 1u);
  EXPECT_EQ(cloneOnly["voices"][0]["id"], "cosyvoice-v3-plus-abc");
  EXPECT_EQ(cloneOnly["voices"][0]["label"], "我的声音 · 克隆音色");
  // Cloned voices are appended after the system ones, hence one more in number and the clone at
  // the end.
  auto ids = voiceIDs(rig.call("GET", "/api/tts/options").json());
  EXPECT_EQ(ids.size(), qwen.size() + 1);
  EXPECT_EQ(ids.back(), "cosyvoice-v3-plus-abc");
}

// Viewers' comments posted to the interaction route while live are counted in the record, the
// answered and the skipped alike, and the answer when it is heard; a room event (a thank-you line)
// and the operator's line are no comments.
TEST(ConfigRoutes, CommentsPostedAsInteractionsAreCounted) {
  Rig rig;
  rig.writer->setReply("小美宝宝，保温十二小时哦");
  liveloop::AnswerTuning t;
  // The clock stands still, so the gap after the first answer never runs out however slow the test
  // is.
  t.clock = [] { return base::TimePoint{} + 1000h; };  // the second answer falls in the first's gap
  rig.loop->SetAnswerTuning(t);
  auto ready = rig.readyRoom();
  rig.watchEvents();
  auto start = rig.call("POST", "/api/rooms/" + ready.room + "/start");
  ASSERT_EQ(start.code, 200) << start.body;
  const std::string path = "/api/sessions/" + start.json().value("sessionId", "") + "/record";

  // The returned check copies the three texts, since it is used after this call's own arguments
  // are gone.
  const auto comment = [&](const std::string& user, const std::string& text, const std::string& status) {
    return [=](const Value& e) {
      return e["type"] == "comment" && e["payload"]["user"] == user && e["payload"]["text"] == text &&
             e["payload"]["status"] == status;
    };
  };
  // No "event" is given; a user name alone makes it a comment. Waiting for "replied" before the
  // next post settles which of the two comments gets the answer.
  ASSERT_EQ(rig.call("POST", "/api/interaction", R"({"kind":"normal","user":"小美","text":"能保温多久"})").code, 202);
  ASSERT_TRUE(rig.waitEvent(comment("小美", "能保温多久", "replied")));
  ASSERT_EQ(rig.call("POST", "/api/interaction", R"({"kind":"normal","user":"小王","text":"包邮吗","event":"comment"})")
                .code,
            202);
  ASSERT_TRUE(rig.waitEvent(comment("小王", "包邮吗", "skipped-busy")));
  ASSERT_EQ(rig.call("POST", "/api/interaction", R"({"kind":"normal","user":"小李","text":"来了","event":"enter"})").code,
            202);
  // Without a user this is the operator's line, and the returned id is what ties it to its spoken
  // sentence.
  auto insert = rig.call("POST", "/api/interaction", R"({"kind":"normal","text":"插播一句"})");
  ASSERT_EQ(insert.code, 202);
  const std::string insertID = insert.json().value("insertId", "");
  ASSERT_TRUE(rig.waitEvent([&](const Value& e) {
    return e["type"] == "speaking.sentence" && e["payload"].value("insertId", "") == insertID;
  }));
  // The answer enters the totals when it is heard, so reading the record before this event could
  // still find 0.
  ASSERT_TRUE(rig.waitEvent([](const Value& e) {
    return e["type"] == "speaking.sentence" && e["payload"]["text"] == "小美宝宝，保温十二小时哦";
  }));

  const Value totals = rig.call("GET", path).json()["totals"];
  // 小美 and 小王 make 2, the skipped one included. 小李's "enter" is a room event and the operator's
  // line has no user, so neither counts.
  EXPECT_EQ(totals["comments"], 2) << totals.dump();
  EXPECT_EQ(totals["answers"], 1) << totals.dump();
  EXPECT_EQ(totals["inserts"], 1) << totals.dump();
  ASSERT_EQ(rig.call("POST", "/api/rooms/" + ready.room + "/stop").code, 200);
}

}  // namespace config_routes_test
}  // namespace httpapi::roomtest

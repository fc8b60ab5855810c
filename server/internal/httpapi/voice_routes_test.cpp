// The cloned voice routes over a real database and settings file, with fake cloners.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <regex>

#include "audio/tone.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "home/home.h"
#include "httpapi/server.h"
#include "store/store.h"
#include "testlib/process.h"
#include "tts/clone.h"
#include "tts/router.h"
#include "tts/tts.h"

namespace httpapi {
namespace voice_routes_test {

using base::json::Value;

const char* const kToken = "tok";
constexpr std::uint32_t kRate = 8000;

// A WAV sample of the given length (in samples at 8 kHz).
std::string wavOf(std::size_t frames) { return audio::encodeWAV16Mono(std::vector<std::int16_t>(frames, 100), kRate); }
std::string wavSeconds(double s) { return wavOf(static_cast<std::size_t>(s * kRate + 0.5)); }

class FakeCloner final : public tts::Cloner {
 public:
  std::mutex mu;
  std::string made;  // how the factory made it: "dashscope:<key>" or "cloud:<token>"
  std::vector<std::string> created;  // "name|mime|bytes"
  std::string sample;
  std::vector<std::string> deleted;
  base::Error createErr, deleteErr;

  base::Result<tts::CloneResult> CreateVoice(const base::Context&, const std::string& name, const std::string& audio,
                                             const std::string& mime) override {
    std::lock_guard lk(mu);
    created.push_back(name + "|" + mime + "|" + std::to_string(audio.size()));
    sample = audio;
    if (createErr) return createErr;
    return tts::CloneResult{"cosyvoice-v3-plus-" + tts::PreferredName(name) + "-1", "cosyvoice-v3-plus"};
  }
  base::Error DeleteVoice(const base::Context&, const std::string& voiceID) override {
    std::lock_guard lk(mu);
    deleted.push_back(voiceID);
    return deleteErr;
  }
};

struct Reply {
  int code = 0;
  std::string body;
  Value json() const {
    auto v = base::json::parse(body);
    return v.ok() ? *v : Value();
  }
};

struct VoiceAPI {
  testlib::TempDir dir;
  std::shared_ptr<store::Store> db = *store::NewSQLite(dir.path() + "/quillon.db");
  std::shared_ptr<config::Store> cfg = *config::Open(dir.path() + "/config.json");
  std::shared_ptr<FakeCloner> cloner = std::make_shared<FakeCloner>();
  std::vector<std::string> factoryCalls;
  std::unique_ptr<Server> s = New(kToken, cfg, db, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  HandlerFunc h;

  explicit VoiceAPI(const std::string& key = "", const char* sessionToken = nullptr) {
    config::Config c = cfg->Get();
    c.TTSToken = key;
    EXPECT_FALSE(cfg->Save(c));
    if (sessionToken) {
      testlib::writeFile(dir.path() + "/session.json",
                          std::string(R"({"token":")") + sessionToken + R"(","phone":"138","oem":"live"})");
    }
    s->voices.home = home::NewManager(dir.path() + "/session.json", {.HomeBase = "http://127.0.0.1:9"});
    s->voices.newCloner = [this](const std::string& k) {
      factoryCalls.push_back("dashscope:" + k);
      return cloner;
    };
    s->voices.newGatewayCloner = [this](const std::string& t) {
      factoryCalls.push_back("cloud:" + t);
      return cloner;
    };
    h = s->Handler();
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    hs.set("Content-Length", std::to_string(body.size()));
    auto r = Request::withBody(method, target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return {w.code(), w.body()};
  }
  Reply create(const std::string& name, const std::string& sample, const std::string& note = "") {
    Value b = {{"name", name}, {"audio", base::base64_encode(sample)}, {"mime", "audio/wav"}, {"sampleSeconds", 99},
               {"note", note}};
    return call("POST", "/api/voices", b.dump());
  }
  types::ClonedVoice stored(const std::string& name, const std::string& voiceID, const std::string& provider,
                            const std::string& createdAt) {
    types::ClonedVoice v;
    v.Name = name;
    v.VoiceID = voiceID;
    v.Provider = provider;
    v.CreatedAt = createdAt;
    return *db->PutVoice(v);
  }
};

TEST(VoiceRoutes, CreateClonesTheSampleAndStoresTheVoice) {
  VoiceAPI api(" sk-key ");
  const std::string sample = wavSeconds(12.34);
  auto got = api.create("  小美  ", sample, " 温柔 ");
  ASSERT_EQ(got.code, 201) << got.body;
  EXPECT_EQ(api.factoryCalls, (std::vector<std::string>{"dashscope:sk-key"}));
  EXPECT_EQ(api.cloner->created,
            (std::vector<std::string>{"小美|audio/wav|" + std::to_string(sample.size())}));
  EXPECT_EQ(api.cloner->sample, sample);

  Value v = got.json();
  EXPECT_FALSE(v["id"].get<std::string>().empty());
  EXPECT_EQ(v["name"], "小美");
  EXPECT_EQ(v["voiceId"], "cosyvoice-v3-plus-quillon-1");
  EXPECT_EQ(v["targetModel"], "cosyvoice-v3-plus");
  EXPECT_EQ(v["provider"], "dashscope");
  EXPECT_DOUBLE_EQ(v["sampleSeconds"].get<double>(), 12.3);
  EXPECT_EQ(v["note"], "温柔");
  EXPECT_TRUE(std::regex_match(v["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << v["createdAt"];
  auto list = api.call("GET", "/api/voices").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], v);

  EXPECT_DOUBLE_EQ(api.create("b", wavSeconds(12.36)).json()["sampleSeconds"].get<double>(), 12.4);
}

TEST(VoiceRoutes, ProviderChoice) {
  struct Case {
    const char* name;
    const char* key;
    const char* session;  // nullptr: signed out
    const char* cloneSwitch;  // nullptr: unset
    int code;
    const char* provider;
    const char* factory;
  };
  const Case cases[] = {
      {"signed in, switch on", "sk-key", "T1", nullptr, 201, "cloud", "cloud:T1"},
      {"signed out, key", "sk-key", nullptr, nullptr, 201, "dashscope", "dashscope:sk-key"},
      {"signed in, switch off, key", "sk-key", "T1", "off", 201, "dashscope", "dashscope:sk-key"},
      {"signed in, switch off, no key", "", "T1", "0", 400, nullptr, nullptr},
      {"signed out, no key", " ", nullptr, nullptr, 400, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    VoiceAPI api(c.key, c.session);
    if (c.cloneSwitch) {
      api.s->voices.cloudVoiceClone =
          config::ServicesFrom({{"QUILLON_CLOUD_VOICE_CLONE", c.cloneSwitch}}).CloudVoiceClone;
    }
    auto got = api.create("小美", wavSeconds(15));
    ASSERT_EQ(got.code, c.code) << c.name << ": " << got.body;
    if (c.provider) {
      EXPECT_EQ(got.json()["provider"], c.provider) << c.name;
      EXPECT_EQ(api.factoryCalls, (std::vector<std::string>{c.factory})) << c.name;
    } else {
      EXPECT_EQ(got.json()["error"], tts::ErrNoAPIKey.text()) << c.name;
      EXPECT_TRUE(api.factoryCalls.empty()) << c.name;
    }
  }
}

TEST(VoiceRoutes, CreateRefusesBadInput) {
  const std::string tooLong = "声音样本时长 20.2 秒，需要 10～20 秒，请重新录制或剪辑后上传";
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string error;  // "" for success
  };
  auto body = [](const std::string& name, const std::string& audio) {
    return Value{{"name", name}, {"audio", audio}, {"mime", "audio/wav"}}.dump();
  };
  const std::string b64 = base::base64_encode(wavSeconds(15));
  const Case cases[] = {
      {"not JSON", "{", 400, "请求内容格式不对"},
      {"blank name", body("  ", b64), 400, "请给这个声音起个名字"},
      {"not base64", body("a", "!!!"), 400, "声音样本无效，请重新录制或上传"},
      {"empty sample", body("a", ""), 400, "声音样本无效，请重新录制或上传"},
      {"data URL", body("a", "data:audio/wav;base64," + b64), 400, "声音样本无效，请重新录制或上传"},
      {"over 10 MiB", body("a", base::base64_encode(std::string(tts::kMaxCloneSampleBytes + 1, 'x'))), 400,
       "声音样本超过 10 MB，请剪短到 10～20 秒"},
      {"not audio", body("a", base::base64_encode("hello, not audio")), 400,
       "无法识别声音样本格式，请重新录制或上传 wav / mp3 文件"},
      {"9.5 s", body("a", base::base64_encode(wavSeconds(9.5))), 400,
       "声音样本时长 9.5 秒，需要 10～20 秒，请重新录制或剪辑后上传"},
      {"20.2 s", body("a", base::base64_encode(wavSeconds(20.2))), 400, tooLong},
      {"exactly 10 s", body("a", base::base64_encode(wavSeconds(10))), 201, ""},
      {"exactly 20 s", body("a", base::base64_encode(wavSeconds(20))), 201, ""},
      {"padded base64", body("a", "  " + b64 + "\n"), 201, ""},
  };
  for (const auto& c : cases) {
    VoiceAPI api("sk-key");
    auto got = api.call("POST", "/api/voices", c.body);
    EXPECT_EQ(got.code, c.code) << c.name << ": " << got.body;
    if (c.error.empty()) continue;
    EXPECT_EQ(got.json()["error"], c.error) << c.name;
    EXPECT_TRUE(api.cloner->created.empty()) << c.name;
    EXPECT_EQ(api.call("GET", "/api/voices").body, "[]\n") << c.name;
  }
}

TEST(VoiceRoutes, CloneFailureIsRedactedAndStoresNothing) {
  VoiceAPI api("sk-key");
  api.cloner->createErr = base::Error::make(
      "voice enrollment: Post \"https://dashscope.aliyuncs.com/api/v1/x?signature=s3cr3t\": "
      "Authorization: Bearer sk-abcdef0123456789abcdef");
  auto got = api.create("小美", wavSeconds(15));
  ASSERT_EQ(got.code, 502) << got.body;
  const std::string text = got.json()["error"];
  EXPECT_NE(text.find("voice enrollment"), std::string::npos) << text;
  for (const char* secret : {"https://", "s3cr3t", "sk-abcdef0123456789abcdef", "/api/v1/x"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(api.call("GET", "/api/voices").body, "[]\n");
}

TEST(VoiceRoutes, ListIsInStoreOrder) {
  VoiceAPI api;
  EXPECT_EQ(api.call("GET", "/api/voices").body, "[]\n");
  api.stored("c", "v-c", "dashscope", "2026-03-02T08:00:00Z");
  api.stored("a", "v-a", "dashscope", "2026-03-01T08:00:00Z");
  api.stored("b", "v-b", "cloud", "2026-03-01T09:00:00Z");
  auto list = api.call("GET", "/api/voices");
  ASSERT_EQ(list.code, 200);
  std::vector<std::string> names;
  for (const auto& v : list.json()) names.push_back(v["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(VoiceRoutes, UpdateRenamesAndAnnotates) {
  VoiceAPI api;
  const std::string id = api.stored("小美", "v-1", "dashscope", "2026-03-01T08:00:00Z").ID;
  struct Case {
    const char* body;
    const char* name;
    const char* note;
  };
  const Case cases[] = {
      {R"({"name":"  小丽 ","note":" 甜 "})", "小丽", "甜"},
      {R"({"name":"  ","note":"新备注"})", "小丽", "新备注"},
      {R"({"name":"小丽"})", "小丽", ""},
  };
  for (const auto& c : cases) {
    auto got = api.call("PUT", "/api/voices/" + id, c.body);
    ASSERT_EQ(got.code, 200) << c.body << ": " << got.body;
    EXPECT_EQ(got.json()["name"], c.name) << c.body;
    EXPECT_EQ(got.json()["note"], c.note) << c.body;
    EXPECT_EQ(got.json()["voiceId"], "v-1") << c.body;
    EXPECT_EQ(got.json()["createdAt"], "2026-03-01T08:00:00Z") << c.body;
    EXPECT_EQ(api.db->GetVoice(id)->Name, c.name) << c.body;
  }
  EXPECT_EQ(api.call("PUT", "/api/voices/v-none", R"({"name":"x"})").code, 404);
  EXPECT_EQ(api.call("PUT", "/api/voices/" + id, "[").code, 400);
  EXPECT_TRUE(api.cloner->created.empty());
  EXPECT_TRUE(api.factoryCalls.empty());
}

TEST(VoiceRoutes, DeleteRemovesAtTheProviderWhenItCan) {
  struct Case {
    const char* name;
    const char* key;
    const char* session;
    const char* provider;
    const char* voiceID;
    bool vendorFails;
    std::vector<std::string> factory;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {"dashscope with key", "sk-key", nullptr, "dashscope", "v-1", false, {"dashscope:sk-key"}, {"v-1"}},
      {"dashscope without key", "", "T1", "dashscope", "v-1", false, {}, {}},
      {"cloud signed in", "", "T1", "cloud", "v-2", false, {"cloud:T1"}, {"v-2"}},
      {"cloud signed out", "sk-key", nullptr, "cloud", "v-2", false, {}, {}},
      {"no voice id", "sk-key", nullptr, "dashscope", "", false, {}, {}},
      {"vendor fails", "sk-key", nullptr, "dashscope", "v-3", true, {"dashscope:sk-key"}, {"v-3"}},
  };
  for (const auto& c : cases) {
    VoiceAPI api(c.key, c.session);
    std::vector<std::string> logs;
    base::set_log_sink([&](std::string_view line) { logs.emplace_back(line); });
    if (c.vendorFails) api.cloner->deleteErr = base::Error::make("boom");
    const std::string id = api.stored("小美", c.voiceID, c.provider, "2026-03-01T08:00:00Z").ID;
    auto got = api.call("DELETE", "/api/voices/" + id);
    base::set_log_sink(nullptr);
    EXPECT_EQ(got.code, 204) << c.name << ": " << got.body;
    EXPECT_EQ(got.body, "") << c.name;
    EXPECT_EQ(api.factoryCalls, c.factory) << c.name;
    EXPECT_EQ(api.cloner->deleted, c.deleted) << c.name;
    EXPECT_TRUE(base::is(api.db->GetVoice(id).error(), store::ErrNotFound)) << c.name;
    bool logged = false;
    for (const auto& l : logs) {
      logged |= l.find("[voices] vendor delete \"v-3\" failed (local entry removed anyway): boom") != std::string::npos;
    }
    EXPECT_EQ(logged, c.vendorFails) << c.name;
  }
  VoiceAPI api;
  EXPECT_EQ(api.call("DELETE", "/api/voices/v-none").code, 404);
}

TEST(VoiceRoutes, AddingAndRemovingAVoiceRefreshTheSpeechIndex) {
  VoiceAPI api("sk-key");
  auto index = std::make_shared<tts::VoiceIndex>();
  api.s->voices.voiceIndex = index;
  api.stored("旧的", "cosyvoice-v3-flash-old-1", "cloud", "2026-03-01T08:00:00Z");  // written behind the routes' back

  auto made = api.create("小美", wavSeconds(12));
  ASSERT_EQ(made.code, 201) << made.body;
  ASSERT_EQ(index->Size(), 2u);
  const auto found = index->Find("cosyvoice-v3-plus-quillon-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->provider, "dashscope");
  EXPECT_EQ(found->model, "cosyvoice-v3-plus");
  EXPECT_EQ(index->Find("cosyvoice-v3-flash-old-1")->provider, "cloud");

  ASSERT_EQ(api.call("DELETE", "/api/voices/" + made.json()["id"].get<std::string>()).code, 204);
  EXPECT_EQ(index->Size(), 1u);
  EXPECT_TRUE(index->Find("cosyvoice-v3-flash-old-1"));
}

}  // namespace voice_routes_test
}  // namespace httpapi

/*
 * Runs both adapters against one local fake server that plays the account service, the gateway,
 * DashScope and the user's own chat endpoint, then checks what reached it. Rig owns the throwaway
 * state: a test changes settings or the sign-in through it, makes a call, and reads the speech
 * requests back as one-line strings. Reading consumes them, so each check sees only what was sent
 * since the previous one. Two smaller tests cover the generator's capability pointers and the
 * model-name mapping without a server.
 */
#include "adapters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/tone.h"
#include "base/json.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/scoped_env.h"
#include "tts/presets.h"

namespace quillon {
namespace {

using testlib::Reply;

constexpr char kGatewaySpeech[] = "/api/v1/model-gateway/v1/audio/speech";
constexpr char kGatewayChat[] = "/api/v1/model-gateway/v1/chat/completions";
constexpr char kDashVoice[] = "/api/v1/services/audio/tts/SpeechSynthesizer";
constexpr char kDashQwen[] = "/api/v1/services/aigc/multimodal-generation/generation";
constexpr char kLogin[] = "/api/v1/auth/login/password";

base::Context bg() { return base::Context::background(); }

Reply json(std::string body) {
  return Reply{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The content is spliced into the JSON unescaped, so it must hold no quotes, backslashes or line
// breaks.
std::string chatReply(const std::string& content) {
  return R"({"choices":[{"message":{"role":"assistant","content":")" + content +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
}

// The account service, the model gateway and DashScope on one fake, with the settings, the
// session and the database of a throwaway application folder.
struct Rig {
  // Member order matters: the initializers below read srv.baseURL() and dir.path(), so both must
  // be constructed first.
  testlib::FakeHttpServer srv;
  testlib::TempDir dir;
  testlib::ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() + "/cache").c_str()};
  // The account service, the gateway and DashScope all at the fake.
  config::Services services = [this] {
    config::Services s;
    s.HomeBase = s.DashScopeBase = srv.baseURL();
    return s;
  }();
  std::shared_ptr<config::Store> cfg;
  std::shared_ptr<home::Manager> account = home::NewManager(dir.path() + "/session.json", services);
  std::shared_ptr<store::Store> db;

  Rig() {
    auto c = config::Store::Open(dir.path() + "/config.json");
    // Throws because the fatal ASSERT macros return from the function, which a constructor does
    // not allow.
    if (!c) throw std::runtime_error(c.error().text());
    cfg = *c;
    auto d = store::NewSQLite(dir.path() + "/quillon.db");
    if (!d) throw std::runtime_error(d.error().text());
    db = *d;
    // 160 samples at 16000 Hz make a 10 ms clip of constant level 1000, enough to be real audio
    // data.
    const std::string clip = audio::encodeWAV16Mono(std::vector<std::int16_t>(160, 1000), 16000);
    srv.on("POST", kGatewaySpeech, Reply{.headers = {{"Content-Type", "audio/wav"}}, .body = clip});
    srv.on("GET", "/audio/clip.mp3", Reply{.body = clip});
    // DashScope's answer carries only a URL, so its clip takes a second request; speech() leaves
    // that one out because its path matches no speech route.
    const Reply audioURL = json(R"({"output":{"audio":{"url":")" + srv.baseURL() + R"(/audio/clip.mp3"}}})");
    srv.on("POST", kDashVoice, audioURL);
    srv.on("POST", kDashQwen, audioURL);
    // This token is what the expected "Bearer acct-T" headers refer to.
    srv.on("POST", kLogin, json(R"({"code":0,"data":{"token":"acct-T"}})"));
  }
  void settings(const std::function<void(config::Config&)>& edit) {
    // Edits a copy of the current settings, so fields an edit does not touch keep their values
    // from earlier calls.
    config::Config c = cfg->Get();
    edit(c);
    if (base::Error err = cfg->Save(c)) throw std::runtime_error(err.text());
  }
  void signIn() { ASSERT_FALSE(account->Login(bg(), "13800000000", "pw")); }
  void signOut() { ASSERT_FALSE(account->Logout()); }
  void storeVoice(const std::string& voiceID, const std::string& provider, const std::string& target) {
    types::ClonedVoice v;
    v.Name = v.VoiceID = voiceID;
    v.TargetModel = target;
    v.Provider = provider;
    ASSERT_TRUE(db->PutVoice(v));
  }
  // The speech requests since the last look, as "route model voice instructions".
  std::size_t seen = 0;
  std::vector<std::string> speech() {
    std::vector<std::string> out;
    auto reqs = srv.requests();
    for (std::size_t i = seen; i < reqs.size(); ++i) {
      const auto& r = reqs[i];
      std::string route;
      if (r.path == kGatewaySpeech) route = "gateway";
      if (r.path == kDashVoice) route = "dashscope-voice";
      if (r.path == kDashQwen) route = "settings";
      // Logins, clip downloads and chats end up with no route name and are skipped.
      if (route.empty()) continue;
      auto v = base::json::parse(r.body);
      if (!v) continue;
      // The gateway's body is flat, while both DashScope bodies nest the voice under "input"; the
      // model is at the top level in all three.
      const auto& in = route == "gateway" ? *v : (*v)["input"];
      std::string line = route + " " + (*v)["model"].get<std::string>() + " " + in.value("voice", "");
      if (route == "gateway") line += " [" + v->value("instructions", "") + "]";
      line += " " + r.header("Authorization");
      out.push_back(line);
    }
    // Moves past skipped requests too, so the next call starts with whatever arrives after this
    // snapshot.
    seen = reqs.size();
    return out;
  }
};

TEST(LiveSynth, RouteTable) {
  Rig rig;
  rig.settings([](config::Config& c) {
    c.TTSProvider = "dashscope";
    c.TTSModel = "cosyvoice-v3-plus";
    c.TTSVoice = "longanyang";
    c.TTSPreset = "own";  // no such preset: the custom style text is the base instruction
    c.TTSStyle = "自定义基调";
  });
  // The ID suggests v3-plus but the stored target is v3.5-plus, so the expected gateway line shows
  // that the stored target wins.
  rig.storeVoice("cosyvoice-v3-plus-cloud-1", "cloud", "cosyvoice-v3.5-plus");
  // With no stored target, cosyvoice-v3-plus is expected, which both the ID's prefix and the
  // settings give.
  rig.storeVoice("cosyvoice-v3-plus-dash-1", "dashscope", "");
  // This ID names no model and the settings say v3-plus, so the expected v3-flash can only come
  // from the stored target.
  rig.storeVoice("my-own-voice", "dashscope", "cosyvoice-v3-flash");
  // Stands for an empty key in the table, which keeps it distinct from the " " case, a key that is
  // saved as a blank.
  const std::string noKey = "<none>";
  struct Case {
    std::string name;
    bool signedIn;
    std::string voice;
    std::string key;   // the settings' DashScope key
    std::string want;  // the one speech request, or the error text
  };
  // The style follows the base instruction after one space: "自定义基调" and "快一点" become one
  // instruction text.
  const std::string base = "[自定义基调 快一点]";
  // For voices that are not stored, the model is read from the ID where it is a known one:
  // "cosyvoice-v3.5-flash-zz-1" gives v3.5-flash, while "cosyvoice-v9-zz-1" falls back to the
  // settings' v3-plus.
  const std::vector<Case> cases = {
      {"cloud voice signed in", true, "cosyvoice-v3-plus-cloud-1", "sk-dash-key-01",
       "gateway cosyvoice-v3.5-plus cosyvoice-v3-plus-cloud-1 " + base + " Bearer acct-T"},
      {"cloud voice signed out", false, "cosyvoice-v3-plus-cloud-1", "sk-dash-key-01", "请先登录云端账号"},
      {"dashscope voice signed in", true, "cosyvoice-v3-plus-dash-1", "sk-dash-key-01",
       "dashscope-voice cosyvoice-v3-plus cosyvoice-v3-plus-dash-1 Bearer sk-dash-key-01"},
      {"stored voice of any name", false, "my-own-voice", "sk-dash-key-01",
       "dashscope-voice cosyvoice-v3-flash my-own-voice Bearer sk-dash-key-01"},
      {"dashscope voice without key", true, "cosyvoice-v3-plus-dash-1", " ", tts::ErrNoAPIKey.text()},
      {"system voice signed in", true, "longanhuan", noKey,
       "gateway cosyvoice-v3-plus longanhuan " + base + " Bearer acct-T"},
      {"system voice signed out", false, "Cherry", "sk-dash-key-01", "settings qwen-tts Cherry Bearer sk-dash-key-01"},
      {"blank voice uses the settings'", true, " \u3000", noKey,
       "gateway cosyvoice-v3-plus longanyang " + base + " Bearer acct-T"},
      {"cloned-looking, not stored", true, "cosyvoice-v3.5-flash-zz-1", "sk-dash-key-01",
       "dashscope-voice cosyvoice-v3.5-flash cosyvoice-v3.5-flash-zz-1 Bearer sk-dash-key-01"},
      {"cloned-looking of no known model", false, "cosyvoice-v9-zz-1", "sk-dash-key-01",
       "dashscope-voice cosyvoice-v3-plus cosyvoice-v9-zz-1 Bearer sk-dash-key-01"},
      {"cloned-looking without key, signed in", true, "cosyvoice-v3-plus-zz-2", noKey, tts::ErrNoAPIKey.text()},
  };
  // One synthesizer serves all cases, so a route, token or key remembered from an earlier case
  // would show up as a wrong line.
  liveSynth synth(rig.cfg, rig.account, rig.db, rig.services.DashScopeBase);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs in or out only when the case needs the other state; consecutive cases with the same
    // state share a session.
    if (c.signedIn != rig.account->Token().has_value()) c.signedIn ? rig.signIn() : rig.signOut();
    rig.settings([&](config::Config& cfg) { cfg.TTSToken = c.key == noKey ? "" : c.key; });
    // Discards what was sent before this case, so that got holds its requests alone.
    rig.speech();
    // Each case speaks its own text, so no case is answered from another's cached clip.
    auto res = synth.Synthesize(bg(), {"这是" + c.name, c.voice, std::nullopt, "快一点"});
    const std::vector<std::string> got = rig.speech();
    // Error cases are recognised by their expected text. They must also send no speech request at
    // all, meaning the refusal comes before any network traffic.
    if (c.want == ErrCloudLoginNeeded.text() || c.want == tts::ErrNoAPIKey.text()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.want);
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_TRUE(res) << res.error().text();
    // Exactly one request rules out a second attempt on another route.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
  // Signed out, the settings' client gets neither style nor base: the clip is the one of the text alone.
  if (rig.account->Token()) rig.signOut();
  rig.settings([](config::Config& c) { c.TTSToken = "sk-dash-key-01"; });
  auto plain = synth.Synthesize(bg(), {"不带风格", "Cherry", std::nullopt, "快一点"});
  ASSERT_TRUE(plain) << plain.error().text();
  // The key is computed without the style, yet the call passed "快一点"; the dot ties the match to
  // the end of the file's stem.
  EXPECT_NE(plain->Path.find(tts::cacheKey("dashscope", "Cherry", "不带风格") + "."), std::string::npos);
  EXPECT_EQ(rig.speech(), std::vector<std::string>{"settings qwen-tts Cherry Bearer sk-dash-key-01"});

  // The two errors of the adapter are the shared values themselves.
  EXPECT_TRUE(base::is(synth.Synthesize(bg(), {"x", "cosyvoice-v3-plus-cloud-1"}).error(), ErrCloudLoginNeeded));
  // With the key cleared, the unstored voice below still goes to DashScope by the look of its ID,
  // and fails there for want of a key rather than switching to another route.
  rig.settings([](config::Config& c) { c.TTSToken = ""; });
  EXPECT_TRUE(base::is(synth.Synthesize(bg(), {"x", "cosyvoice-v3-plus-zz-3"}).error(), tts::ErrNoAPIKey));
  // The base instruction given by the caller replaces the settings'.
  rig.signIn();
  // The caller's base arrives trimmed, and the empty style adds no trailing space: "  主持基调 "
  // becomes "[主持基调]".
  ASSERT_TRUE(synth.Synthesize(bg(), {"带基调", "longanhuan", "  主持基调 ", ""}));
  EXPECT_EQ(rig.speech(), std::vector<std::string>{"gateway cosyvoice-v3-plus longanhuan [主持基调] Bearer acct-T"});
}

TEST(LiveAdapters, SignInAndOutSwitchTheRouteWithoutARestart) {
  Rig rig;
  rig.settings([&](config::Config& c) {
    c.TTSProvider = "dashscope";
    c.TTSToken = "sk-dash-key-01";
    c.TTSModel = "cosyvoice-v3-plus";
    c.TTSPreset = "warm";
    // The trailing slash is deliberate: the fake listens on "/own/v1/chat/completions", so joining
    // the paths must not double it.
    c.LLMBaseURL = rig.srv.baseURL() + "/own/v1/";
    c.LLMAPIKey = "llm-key";
    // The blanks let one value test both paths: signed out it must arrive untouched, signed in it
    // must be trimmed and mapped.
    c.LLMModel = " deepseek-chat ";
  });
  // The two endpoints answer with different words, so the generated text itself tells which one
  // was used.
  rig.srv.on("POST", "/own/v1/chat/completions", json(chatReply("own")));
  rig.srv.on("POST", kGatewayChat, json(chatReply("gateway")));

  // One pair of adapters for the whole run, as main builds them.
  liveSynth synth(rig.cfg, rig.account, rig.db, rig.services.DashScopeBase);
  liveGenerator gen(rig.cfg, rig.account);
  // Uses EXPECT because a lambda returning a string cannot hold a fatal ASSERT. Each call passes
  // new text, so the speech cache cannot answer in place of a request.
  auto speakAndWrite = [&](const std::string& text) {
    EXPECT_TRUE(synth.Synthesize(bg(), {text, "longanhuan"}));
    auto got = gen.Generate(bg(), "写一句");
    return got ? *got : got.error().text();
  };
  // No style is passed in this test, so the brackets in the gateway line hold just the preset's
  // instruction.
  const std::string warm = tts::PresetByID("warm").first.Instruction;

  EXPECT_EQ(speakAndWrite("第一句"), "own");
  EXPECT_EQ(rig.speech(), std::vector<std::string>{"settings qwen-tts longanhuan Bearer sk-dash-key-01"});
  rig.signIn();
  EXPECT_EQ(speakAndWrite("第二句"), "gateway");
  EXPECT_EQ(rig.speech(),
            std::vector<std::string>{"gateway cosyvoice-v3-plus longanhuan [" + warm + "] Bearer acct-T"});
  rig.signOut();
  EXPECT_EQ(speakAndWrite("第三句"), "own");
  EXPECT_EQ(rig.speech(), std::vector<std::string>{"settings qwen-tts longanhuan Bearer sk-dash-key-01"});

  std::vector<testlib::RecordedRequest> chats;
  // Walks the whole request history, since speech() moves only its own mark and removes nothing;
  // the suffix matches the user's endpoint and the gateway alike.
  for (const auto& r : rig.srv.requests()) {
    if (r.path.ends_with("/chat/completions")) chats.push_back(r);
  }
  // Fatal, because the checks below index the list: 0 is signed out, 1 signed in, 2 signed out
  // again.
  ASSERT_EQ(chats.size(), 3u);
  // Signed out: the settings as they are; signed in: the gateway, the session token, the mapped model.
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer llm-key");
  EXPECT_NE(chats[0].body.find(R"("model":" deepseek-chat ")"), std::string::npos) << chats[0].body;
  EXPECT_EQ(chats[1].path, kGatewayChat);
  EXPECT_EQ(chats[1].header("Authorization"), "Bearer acct-T");
  EXPECT_NE(chats[1].body.find(R"("model":"deepseek-v4.1-flash")"), std::string::npos) << chats[1].body;
  EXPECT_EQ(chats[2].header("Authorization"), "Bearer llm-key");
}

TEST(LiveAdapters, GeneratorOffersItsCapabilities) {
  // Null stores are fine here because these accessors only return this; a generating call would
  // dereference the settings.
  const liveGenerator gen(nullptr, nullptr);
  // The casts pick the matching base subobject, whose address may differ from the generator's own
  // under multiple inheritance.
  EXPECT_EQ(gen.AsSystemGenerator(), static_cast<const llm::SystemGenerator*>(&gen));
  EXPECT_EQ(gen.AsCompleter(), static_cast<const llm::Completer*>(&gen));
}

TEST(LiveAdapters, GatewayChatModel) {
  EXPECT_EQ(gatewayLLMModel(" deepseek-chat "), "deepseek-v4.1-flash");
  EXPECT_EQ(gatewayLLMModel("  "), "deepseek-v4.1-flash");
  // Other names are only trimmed, here of a leading space and a trailing tab.
  EXPECT_EQ(gatewayLLMModel(" glm-5.3-flash\t"), "glm-5.3-flash");
  EXPECT_EQ(gatewayLLMModel("DeepSeek-Chat"), "DeepSeek-Chat");
}

}  // namespace
}  // namespace quillon

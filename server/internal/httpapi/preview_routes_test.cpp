// Script preview and speech audition over a real database, a fake writer, speech and player.
#include <gtest/gtest.h>

#include <mutex>

#include "audio/player.h"
#include "audio/tone.h"
#include "base/json.h"
#include "httpapi/server.h"
#include "script/writer.h"
#include "store/store.h"
#include "testlib/process.h"
#include "tts/presets.h"
#include "tts/tts.h"

namespace httpapi {
namespace preview_routes_test {

const char* const kToken = "tok";

// Records the rule and product count it was handed, so tests can see which rule the handler
// settled on. The recording fields are mutable because GenerateLines is const.
class FakeWriter final : public script::Writer {
 public:
  mutable std::mutex mu;
  mutable types::ScriptRule lastRule;
  mutable std::size_t lastProducts = 0;
  // Empty by default, which means success. Once a test sets it, each later GenerateLines call
  // fails until it is cleared.
  base::Error fail;

  base::Result<std::vector<types::ScriptLine>> GenerateLines(const base::Context&, const types::ScriptRule& rule,
                                                             const std::vector<types::Product>& products) const override {
    std::lock_guard lk(mu);
    // Recording comes before the failure check, so a failing call is still visible to the test.
    lastRule = rule;
    lastProducts = products.size();
    if (fail) return fail;
    return std::vector<types::ScriptLine>{{"开场", "哈喽宝宝们"}, {"卖点", "这个很好用"}};
  }
  base::Result<script::Round> GenerateRound(const base::Context&, const script::Request&) const override {
    return script::ErrNotOffered;
  }
  base::Result<std::string> Reply(const base::Context&, const types::ScriptRule&, const std::vector<types::Product>&,
                                  const std::string&, const std::string&) const override {
    return script::ErrNotOffered;
  }
};

// Records every call; answers with the test chime so a duration can be measured.
class FakeSpeech final : public tts::Synthesizer {
 public:
  std::mutex mu;
  std::vector<std::string> calls;  // "kind|text|voice|base|style"
  // Checked before undecodable, so when both are set the call fails and no clip is returned.
  base::Error fail;
  bool undecodable = false;

  // The call is recorded even when it fails. The text is copied onto the clip so that QueueOnly
  // can tell which clip it was given.
  base::Result<types::AudioRef> answer(std::string call, const std::string& text) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
    if (fail) return fail;
    types::AudioRef ref = audio::TestTone();
    ref.Text = text;
    // Replacing the bytes leaves synthesis successful but makes the duration unreadable, which
    // drives the handler's 0 ms path.
    if (undecodable) ref.Bytes = "not audio";
    return ref;
  }
  // kind: "base" with a base instruction, otherwise "styled" (a style, or none).
  base::Result<types::AudioRef> Synthesize(const base::Context&, const tts::SpeechRequest& q) override {
    // The prefix shows whether Base was set at all, which value_or("") alone would hide: a missing
    // base and an empty one would otherwise give the same string.
    return answer((q.Base ? "base|" : "styled|") + q.Text + "|" + q.Voice + "|" + q.Base.value_or("") + "|" + q.Style,
                  q.Text);
  }
};

// Accepts clips without playing them and keeps just the text and priority, so the test needs no
// audio device.
class QueueOnly final : public audio::Player {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, audio::Priority>> queued;
  base::Error Clear() override { return {}; }
  std::vector<types::AudioRef> ClearAll() override { return {}; }
  base::Result<std::vector<audio::Device>> Devices() override { return std::vector<audio::Device>{}; }
  base::Error Enqueue(types::AudioRef ref, audio::Priority p) override {
    std::lock_guard lk(mu);
    queued.emplace_back(ref.Text, p);
    return {};
  }
  std::shared_ptr<audio::EventChan> Events() override { return nullptr; }
  int QueueLen() override { return 0; }
  base::Error SetDevice(const std::string&) override { return {}; }
  base::Error Stop() override { return {}; }
};

// Member order matters. The server is built from the store, fakes and player declared above it,
// and the handler is taken from the server. Destruction runs in reverse, so the temporary
// directory outlives the database inside it.
struct PreviewAPI {
  testlib::TempDir dir;
  std::shared_ptr<store::Store> db = *store::NewSQLite(dir.path() + "/quillon.db");
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
  std::shared_ptr<QueueOnly> player = std::make_shared<QueueOnly>();
  // The nullptr arguments are parts these two routes are not given here; the tests run with just
  // the store, player, writer and speech.
  std::unique_ptr<Server> s = New(kToken, nullptr, db, nullptr, player, nullptr, nullptr, writer, speech);
  HandlerFunc h = s->Handler();

  // Sends the request through the server's full handler with the bearer token, so routing is
  // exercised along with the route code.
  httpserver::ResponseRecorder post(const std::string& target, const std::string& body) {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    // size() counts bytes, not characters, which is what Content-Length needs for the Chinese text
    // in these bodies.
    hs.set("Content-Length", std::to_string(body.size()));
    auto r = Request::withBody("POST", target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return w;
  }
  std::string product(const std::string& title) {
    types::Product p;
    p.Title = title;
    return db->PutProduct(p)->ID;
  }
};

// Follows the choice of rule from stored host to built-in default to inline template, then the
// rejected and failed requests.
TEST(ScriptPreview, ProductsAndHostChoice) {
  PreviewAPI api;
  const std::string a = api.product("砂锅");
  types::ScriptRule host;
  host.Name = "小美";
  host.Enabled = true;
  const std::string hostID = api.db->PutRule(host)->ID;

  // The real id is padded with spaces and followed by an unknown one. The reply's "products":1
  // shows that the first was trimmed and found and the second dropped.
  auto w = api.post("/api/script/generate", R"({"productIds":[" )" + a + R"( ","nope"],"ruleId":")" + hostID + R"("})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(),
            "{\"rule\":\"小美\",\"products\":1,\"lines\":[{\"type\":\"开场\",\"text\":\"哈喽宝宝们\"},"
            "{\"type\":\"卖点\",\"text\":\"这个很好用\"}],\"sentences\":[\"哈喽宝宝们\",\"这个很好用\"],"
            "\"text\":\"哈喽宝宝们\\n这个很好用\"}\n");

  // The cases are, in turn, an unknown rule id, a template with a blank name, and a template sent
  // together with a valid rule id. The last one must stay last, because the checks after the loop
  // read the rule it left in the writer.
  struct Case {
    std::string body, rule;
  } cases[] = {
      {R"({"productIds":[")" + a + R"("],"ruleId":"missing"})", "内置默认"},
      {R"({"productIds":[")" + a + R"("],"template":" 热情 ","name":"  "})", "预览"},
      {R"({"productIds":[")" + a + R"("],"template":"热情","name":" 我的 ","ruleId":")" + hostID + R"("})", " 我的 "},
  };
  for (const auto& c : cases) {
    auto got = api.post("/api/script/generate", c.body);
    ASSERT_EQ(got.code(), 200) << got.body();
    EXPECT_EQ(api.writer->lastRule.Name, c.rule) << c.body;
  }
  // A template wins over a stored host and is used as given.
  EXPECT_EQ(api.writer->lastRule.ID, "preview");
  EXPECT_EQ(api.writer->lastRule.Template, "热情");

  // Unknown ids and a body with no ids at all end in the same 400.
  for (const std::string body : {R"({"productIds":["nope"]})", R"({})"}) {
    auto none = api.post("/api/script/generate", body);
    EXPECT_EQ(none.code(), 400);
    EXPECT_EQ(none.body(), "{\"error\":\"请先选择至少一个商品\"}\n");
  }

  // The message holds a full URL with a key in its query. The expected reply keeps only the host
  // name, so path and key must both be gone.
  api.writer->fail = base::Error::make("llm: request: Post https://api.example.com/v1/chat?key=sk-abcdefgh1234 failed");
  auto failed = api.post("/api/script/generate", R"({"productIds":[")" + a + R"("]})");
  EXPECT_EQ(failed.code(), 502);
  EXPECT_EQ(failed.body(), "{\"error\":\"llm: request: Post api.example.com failed\"}\n");
}

// Calls are checked by index, so the order of the posts matters: calls[0] has a preset, calls[1]
// has instructions, calls[2] has neither.
TEST(SpeechAudition, SpokenTextStyleAndBase) {
  PreviewAPI api;
  const tts::Preset warm = tts::PresetByID("warm").first;
  ASSERT_FALSE(warm.Instruction.empty());

  // Preset and instructions are both sent, and the expected call holds only the preset's text. The
  // voice keeps its spaces, while " ¥199 " is trimmed and turned into spoken words.
  auto w = api.post("/api/tts/preview", R"({"text":" ¥199 ","voice":" v1 ","type":"价格","preset":"warm","instructions":"别用"})");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = base::json::parse(w.body());
  ASSERT_TRUE(v);
  EXPECT_GT((*v)["durationMs"].get<std::int64_t>(), 900);  // the chime lasts 0.98 s
  ASSERT_EQ(api.speech->calls.size(), 1u);
  EXPECT_EQ(api.speech->calls[0], "base|一百九十九块| v1 |" + warm.Instruction + "|" + script::DeliveryHint("价格"));

  EXPECT_EQ(api.post("/api/tts/preview", R"({"text":"好","type":"话术","instructions":" 慢一点 "})").code(), 200);
  // The empty last field shows that this type has no delivery hint; the instructions arrive
  // trimmed as the base.
  EXPECT_EQ(api.speech->calls[1], "base|好||慢一点|");
  EXPECT_EQ(api.post("/api/tts/preview", R"({"text":"好","preset":"no-such"})").code(), 200);
  // An unknown preset with no instructions leaves no base, hence "styled" and not "base".
  EXPECT_EQ(api.speech->calls[2], "styled|好|||");
  ASSERT_EQ(api.player->queued.size(), 3u);
  EXPECT_EQ(api.player->queued[0].second, audio::Priority::Pause);

  auto blank = api.post("/api/tts/preview", R"({"text":" \u3000 "})");
  EXPECT_EQ(blank.code(), 400);
  EXPECT_EQ(blank.body(), "{\"error\":\"没有要试听的文本\"}\n");

  api.speech->undecodable = true;
  auto undecodable = api.post("/api/tts/preview", R"({"text":"好"})");
  EXPECT_EQ(undecodable.code(), 200);
  // The clip cannot be measured, yet the request succeeds with a duration of 0.
  EXPECT_EQ(undecodable.body(), "{\"durationMs\":0}\n");

  api.speech->fail = base::Error::make("tts: status 401");
  EXPECT_EQ(api.post("/api/tts/preview", R"({"text":"好"})").code(), 502);
}

}  // namespace preview_routes_test
}  // namespace httpapi

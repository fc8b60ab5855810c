/*
 * Exercises voice cloning against local fake HTTP servers, so no real service is called. Small
 * helpers build JSON replies, and the two fixtures each own a fake server and hand out cloners
 * that point at it. A test registers replies, calls the cloner, then compares the returned result
 * or error text and the requests the server recorded, often byte for byte. A later registration
 * for the same method and path replaces the earlier one, so a reply must be set just before the
 * call that needs it. The last test covers speaking with a cloned voice rather than creating one.
 */
#include "tts/clone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/tone.h"
#include "base/crypto.h"
#include "testlib/context.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/scoped_env.h"

namespace tts {
namespace {

using testlib::Reply;

constexpr char kJobs[] = "/gw/voice-cloning/jobs";
constexpr char kCaps[] = "/gw/voice-cloning/capabilities";
constexpr char kSignedURL[] = "https://drive.example.com/f1.wav?Signature=s3cr3t";

using testlib::bg;

Reply json(int status, std::string body) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}
// The data argument is pasted in as raw JSON, so callers must pass a complete value such as
// {"ready":true}.
Reply envelope(const std::string& data) { return json(200, R"({"code":0,"msg":"ok","data":)" + data + "}"); }

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(CloneIDs, RecognitionModelAndPreferredName) {
  // Surrounding blanks and letter case do not count in recognising a cloned voice.
  EXPECT_TRUE(IsClonedVoice("  CosyVoice-v3-plus-anna-01 "));
  EXPECT_FALSE(IsClonedVoice("longanhuan"));
  struct Case {
    std::string voice, model;
  };
  // The model is a known prefix followed by a dash and a further part. A bare "cosyvoice-v3-plus"
  // has no such part and an unknown version such as v4 has no model, so both give "".
  for (const Case& c : std::vector<Case>{{"cosyvoice-v3.5-flash-anna-1", "cosyvoice-v3.5-flash"},
                                         {" COSYVOICE-v3-plus-x ", "cosyvoice-v3-plus"},
                                         {"cosyvoice-v3.5-plus-y", "cosyvoice-v3.5-plus"},
                                         {"cosyvoice-v3-flash-z", "cosyvoice-v3-flash"},
                                         {"cosyvoice-v4-anna", ""},
                                         {"cosyvoice-v3-plus", ""}}) {
    EXPECT_EQ(CloneModelOf(c.voice), c.model) << c.voice;
  }
  // Only ASCII letters and digits survive, lower-cased and cut to ten characters: "anna", "2024"
  // and the "da" of "Dari" make exactly ten.
  EXPECT_EQ(PreferredName("李丽 Anna 2024 Dari!"), "anna2024da");
  // With no usable character left, a fixed name stands in, so the prefix sent is not empty.
  EXPECT_EQ(PreferredName("小美"), "quillon");
  EXPECT_EQ(capabilitiesURL("https://h/gw/voice-cloning/jobs"),
            "https://h/gw/voice-cloning/capabilities?model=voice-enrollment");
  // An address that does not end in "/jobs" gives "", which makes the gateway cloner skip its
  // readiness check.
  EXPECT_EQ(capabilitiesURL("https://h/enroll"), "");
}

TEST(CloneIDs, ErrorHints) {
  const std::string clean = "（请用一段 10～20 秒、安静环境的真人清晰人声,避免背景音乐或合成音）";
  struct Case {
    std::string code, msg, want;
  };
  // Certain codes, in either letter case, replace the message with a fixed text. The recording
  // advice is added for provider_rejected, or when the message itself speaks of a rejected sample.
  // Otherwise the message stands alone, and the code is shown when the message is empty.
  for (const Case& c : std::vector<Case>{{"Enrollment_Uncertain", "m", "云端未能确认复刻结果，请稍后重试"},
                                         {"CHANNEL_UNAVAILABLE", "m", "云端声音复刻服务暂未开放，请稍后再试"},
                                         {"voice_enrollment_disabled", "", "云端声音复刻服务暂未开放，请稍后再试"},
                                         {"provider_rejected", "too noisy", "too noisy" + clean},
                                         {"x", "sample rejected", "sample rejected" + clean},
                                         {"x", "m", "m"},
                                         {"only_code", "", "only_code"}}) {
    EXPECT_EQ(cloneErrorHint(c.code, c.msg), c.want) << c.code;
  }
  // The four parts are joined by NUL bytes before hashing. The explicit length 7 (four letters,
  // three separators) is needed because a plain literal would end at the first NUL.
  EXPECT_EQ(cloneIdempotencyKey("a", "b", "c", "d"), base::sha256_hex(std::string("a\0b\0c\0d", 7)));
}

struct DashScope {
  testlib::FakeHttpServer server;
  std::unique_ptr<DashScopeCloner> cloner(std::string key = "sk-dash-0123456789") {
    return NewDashScopeCloner(std::move(key), server.baseURL());
  }
};

TEST(DashScopeCloner, CreateAndDeleteRequests) {
  DashScope d;
  // The empty target_model in this reply must come back as cosyvoice-v3-plus, not as an empty
  // string.
  d.server.on("POST", kDashScopeClonePath,
              json(200, R"({"output":{"voice_id":"cosyvoice-v3-plus-anna-77","target_model":""},"request_id":"r"})"));
  auto c = d.cloner();
  auto res = c->CreateVoice(bg(), "Anna 主播", "RIFFdata", "audio/mpeg");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->VoiceID, "cosyvoice-v3-plus-anna-77");
  EXPECT_EQ(res->TargetModel, "cosyvoice-v3-plus");
  // An error object is true when it holds an error, so ASSERT_FALSE means success. The deletion
  // posts to the same path as the creation and is answered by the same registered reply.
  ASSERT_FALSE(c->DeleteVoice(bg(), "cosyvoice-v3-plus-anna-77"));

  // Replaces the first reply, and here the service names a target model, which must win over the
  // default.
  d.server.on("POST", kDashScopeClonePath,
              json(200, R"({"output":{"voice_id":"v2","target_model":"cosyvoice-v3.5-plus"}})"));
  auto other = c->CreateVoice(bg(), "", "x", "");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->TargetModel, "cosyvoice-v3.5-plus");

  auto reqs = d.server.requests();
  // Two creations and one deletion, in call order: the indexes below rely on it.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-dash-0123456789");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The whole body is compared, so the order of the keys is part of the check. The sample travels
  // inline as a base64 data URL with the caller's media type.
  EXPECT_EQ(reqs[0].body, R"({"model":"voice-enrollment","input":{"action":"create_voice",)"
                          R"("target_model":"cosyvoice-v3-plus","prefix":"anna","audio":"data:audio/mpeg;base64,)" +
                              base::base64_encode("RIFFdata") + R"("}})");
  EXPECT_EQ(reqs[1].body,
            R"({"model":"voice-enrollment","input":{"action":"delete_voice","voice_id":"cosyvoice-v3-plus-anna-77"}})");
  // An empty name falls back to "quillon" and an empty media type to audio/wav; "eA==" is the
  // base64 form of the one-byte sample "x".
  EXPECT_NE(reqs[2].body.find(R"("prefix":"quillon","audio":"data:audio/wav;base64,eA==")"), std::string::npos)
      << reqs[2].body;
}

TEST(DashScopeCloner, Refusals) {
  DashScope d;
  const std::string limit(kMaxCloneSampleBytes, 'a');
  struct Case {
    std::string name;
    std::string key;
    std::string audio;
    std::optional<Reply> reply;  // none: no request expected
    std::string want;            // prefix of the error text; empty: success
  };
  // The fake server is shared by all cases, so a registered reply stays in force until a later
  // case replaces it. The blank key case also has an empty sample, which shows that the key is
  // checked first.
  const std::vector<Case> cases = {
      {"blank key", "  ", "", std::nullopt, ErrNoAPIKey.text()},
      {"empty sample", "k", "", std::nullopt, "声音样本为空"},
      {"one byte too many", "k", limit + "a", std::nullopt, "声音样本过大（10.0 MB），请控制在 10 MB 以内"},
      {"exactly the limit", "k", limit, json(200, R"({"output":{"voice_id":"v"}})"), ""},
      {"refused with message", "k", "x", json(400, R"({"code":"BadAudio","message":"bad audio"})"),
       "声音克隆服务返回 400: bad audio"},
      {"refused without message", "sk-dash-0123456789", "x",
       json(500, "upstream sk-dash-0123456789 at https://int.example/x?sig=1 " + std::string(300, 'z')),
       "声音克隆服务返回 500: upstream *** at int.example zzz"},
      {"no voice id", "k", "x", json(200, R"({"code":"C1","message":"M1"})"),
       "声音克隆失败：服务未返回 voice_id（C1 M1）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = d.server.requestCount();
    if (c.reply) d.server.on("POST", kDashScopeClonePath, *c.reply);
    auto res = d.cloner(c.key)->CreateVoice(bg(), "n", c.audio, "");
    // Exactly one request per answered case, even for status 500, so a failed creation is not
    // retried.
    EXPECT_EQ(d.server.requestCount(), before + (c.reply ? 1 : 0));
    if (c.want.empty()) {
      EXPECT_TRUE(res) << res.error().text();
      continue;
    }
    ASSERT_FALSE(res);
    // Only the start is compared, because the long upstream text is cut and its exact end is not
    // spelled out in the table.
    EXPECT_TRUE(startsWith(res.error().text(), c.want)) << res.error().text();
    if (c.name == "blank key") {
      EXPECT_TRUE(base::is(res.error(), ErrNoAPIKey));
    }
    if (c.name == "refused without message") {
      // The reply echoes the key and a full address. The error must show neither: the key becomes
      // *** and the address shrinks to its host.
      EXPECT_EQ(res.error().text().find("sk-dash"), std::string::npos);
      EXPECT_TRUE(res.error().text().ends_with("…"));
    }
  }
  EXPECT_TRUE(base::is(d.cloner(" ")->DeleteVoice(bg(), "v"), ErrNoAPIKey));

  // A stopped server leaves an address where nothing answers, which gives the connection error
  // rather than an HTTP status.
  testlib::FakeHttpServer gone;
  gone.stop();
  auto res = NewDashScopeCloner("k", gone.baseURL())->CreateVoice(bg(), "n", "x", "");
  ASSERT_FALSE(res);
  EXPECT_TRUE(startsWith(res.error().text(), "无法连接声音克隆服务: ")) << res.error().text();
}

// A model gateway with its cloning jobs and the account's drive on one fake.
struct CloudFake {
  // Must stay declared before the drive client, whose initializer calls server.baseURL(); members
  // are initialized in declaration order.
  testlib::FakeHttpServer server;
  std::shared_ptr<cloud::Client> drive = cloud::New(server.baseURL());
  bool reused = false;
  std::string downloadURL = kSignedURL;

  // The default replies make a complete run succeed, so a test overrides only the step it wants to
  // fail. The handlers that capture this read reused and downloadURL at request time, so changing
  // those fields after construction still takes effect.
  CloudFake() {
    server.on("GET", kCaps, envelope(R"({"ready":true})"));
    server.on("POST", "/api/v1/storage/files/upload-url", [this](const testlib::RecordedRequest&) {
      // A reused file comes without an upload address, so the sample is not sent again.
      if (reused) return envelope(R"({"file":{"id":"f1"},"reused":true})");
      return envelope(R"({"file":{"id":"f1"},"reused":false,"upload":{"url":")" + server.baseURL() +
                      R"(/put/f1","method":"PUT"}})");
    });
    server.on("PUT", "/put/f1", Reply{});
    server.on("POST", "/api/v1/storage/files/f1/complete", envelope(R"({"file":{"id":"f1"}})"));
    server.on("GET", "/api/v1/storage/files/f1/download-url",
              [this](const testlib::RecordedRequest&) { return envelope(R"({"url":")" + downloadURL + R"("})"); });
    server.on("DELETE", "/api/v1/storage/files/f1", envelope("{}"));
    // The blanks around the voice are deliberate input: the result is expected without them.
    server.on("POST", kJobs, json(200, R"({"data":{"status":"ok","voice":" cosyvoice-v3-plus-anna-1 "}})"));
  }
  // Copied into the gateway cloner when cloner() runs, so a test must change it before that call.
  std::string target = config::DefaultCloneTarget;
  std::unique_ptr<GatewayCloner> cloner(std::string token = "acct-tok", std::string path = kJobs) {
    return NewGatewayCloner(server.baseURL() + path, drive, std::move(token), target);
  }
  // Gives method and path only; the query is kept apart in the recorded request.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  bool deleted() const {
    for (const auto& r : server.requests()) {
      if (r.method == "DELETE") return true;
    }
    return false;
  }
};

TEST(GatewayCloner, HostsTheSampleRunsTheJobAndDeletesTheSample) {
  CloudFake f;
  f.target = "cosyvoice-v3.5-plus";
  auto res = f.cloner()->CreateVoice(bg(), " Anna ", "sample-bytes", "audio/webm");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->VoiceID, "cosyvoice-v3-plus-anna-1");
  // The reply names no target model, and the voice id begins with another one, so this value can
  // only be the target that was requested.
  EXPECT_EQ(res->TargetModel, "cosyvoice-v3.5-plus");
  // The full order matters: readiness first, then the upload in its steps, then the job, and the
  // deletion last, since the job needs the sample to be reachable while it runs.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{
                           "GET /gw/voice-cloning/capabilities", "POST /api/v1/storage/files/upload-url", "PUT /put/f1",
                           "POST /api/v1/storage/files/f1/complete", "GET /api/v1/storage/files/f1/download-url",
                           "POST /gw/voice-cloning/jobs", "DELETE /api/v1/storage/files/f1"}));
  auto reqs = f.server.requests();
  EXPECT_EQ(reqs[0].query, "model=voice-enrollment");
  // The upload address is left out of this check; the remaining calls must carry the account
  // token.
  for (const auto& r : reqs) {
    if (r.path != "/put/f1") {
      EXPECT_EQ(r.header("Authorization"), "Bearer acct-tok") << r.path;
    }
  }
  // The caller passed audio/webm, yet the file is announced as a .wav with type audio/wav, under
  // the trimmed name.
  EXPECT_NE(reqs[1].body.find(R"("name":"声音克隆样本-Anna.wav")"), std::string::npos) << reqs[1].body;
  EXPECT_NE(reqs[1].body.find(R"("mime":"audio/wav")"), std::string::npos) << reqs[1].body;
  const auto& job = reqs[5];
  EXPECT_EQ(job.header("Content-Type"), "application/json");
  // The key is computed from the name as the caller gave it, blanks included, while the body below
  // carries the cleaned "anna".
  EXPECT_EQ(job.header("Idempotency-Key"),
            cloneIdempotencyKey(" Anna ", "cosyvoice-v3.5-plus", kSignedURL, "sample-bytes"));
  EXPECT_EQ(job.body, std::string(R"({"model":"voice-enrollment","target_model":"cosyvoice-v3.5-plus",)") +
                          R"("preferred_name":"anna","sample_url":")" + kSignedURL + R"("})");

  // A gateway voice is not removed at the service.
  const std::size_t before = f.server.requestCount();
  EXPECT_FALSE(f.cloner()->DeleteVoice(bg(), "cosyvoice-v3-plus-anna-1"));
  EXPECT_EQ(f.server.requestCount(), before);
}

TEST(GatewayCloner, Failures) {
  const std::string clean = "（请用一段 10～20 秒、安静环境的真人清晰人声,避免背景音乐或合成音）";
  struct Case {
    std::string name;
    std::function<void(CloudFake&)> setup;
    std::string want;  // exact error text; empty: success
    bool wantUpload;
    bool wantDelete;
  };
  // The table follows the run: refusals by the readiness check upload nothing, job failures still
  // delete the sample, and a failed check (status 500) does not block cloning.
  const std::vector<Case> cases = {
      {"not ready",
       [](CloudFake& f) { f.server.on("GET", kCaps, envelope(R"({"ready":false,"reason":"model_not_allowed"})")); },
       "声音克隆失败：当前账户未开通云端声音复刻", false, false},
      {"no credits",
       [](CloudFake& f) {
         f.server.on("GET", kCaps, envelope(R"({"ready":false,"reason":"insufficient_user_quota"})"));
       },
       "声音克隆失败：账户积分不足，请充值后再试", false, false},
      {"closed", [](CloudFake& f) { f.server.on("GET", kCaps, envelope(R"({"ready":false,"reason":"maintenance"})")); },
       "声音克隆失败：云端声音复刻服务暂未开放（maintenance），请稍后再试", false, false},
      {"capabilities 500 goes ahead", [](CloudFake& f) { f.server.on("GET", kCaps, json(500, "oops")); }, "", true,
       true},
      {"provider rejected",
       [](CloudFake& f) {
         // The provider's own message wins over "m", is trimmed, and has its address cut to the
         // host. Code provider_rejected adds the recording advice, and the trimmed request id
         // closes the text.
         f.server.on("POST", kJobs,
                     json(400, R"({"error":{"code":"provider_rejected","message":"m","details":{"provider_code":"P",)"
                               R"("provider_message":" noise in https://drive.example.com/f1.wav?Signature=s3cr3t "}},)"
                               R"("request_id":" r-9 "})"));
       },
       "声音克隆失败：noise in drive.example.com" + clean + "（request_id: r-9）", true, true},
      {"code only",
       [](CloudFake& f) { f.server.on("POST", kJobs, json(400, R"({"error":{"code":"enrollment_uncertain"}})")); },
       "声音克隆失败：云端未能确认复刻结果，请稍后重试", true, true},
      {"no voice", [](CloudFake& f) { f.server.on("POST", kJobs, json(200, R"({"data":{"voice":" "}})")); },
       "声音克隆失败：服务未返回 voice", true, true},
      {"job 502", [](CloudFake& f) { f.server.on("POST", kJobs, json(502, "bad gateway")); },
       "声音克隆服务返回 502: bad gateway", true, true},
      {"reused file is kept", [](CloudFake& f) { f.reused = true; }, "", true, false},
      {"download address not https", [](CloudFake& f) { f.downloadURL = "http://drive.example.com/f1"; },
       "声音克隆失败：上传样本到云盘失败：云盘下载地址不是 https", true, true},
      {"upload refused",
       [](CloudFake& f) {
         // The HTTP status is 200; the non-zero code in the envelope makes it a failure. No file
         // id was issued, so there is nothing to delete.
         f.server.on("POST", "/api/v1/storage/files/upload-url", json(200, R"({"code":7,"msg":"满了"})"));
       },
       "声音克隆失败：上传样本到云盘失败：满了", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, since setup overwrites replies and fields.
    CloudFake f;
    c.setup(f);
    auto res = f.cloner()->CreateVoice(bg(), "anna", "sample", "");
    if (c.want.empty()) {
      EXPECT_TRUE(res) << res.error().text();
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.want);
    }
    bool uploaded = false, job = false;
    for (const auto& r : f.server.requests()) {
      uploaded = uploaded || r.path == "/api/v1/storage/files/upload-url";
      job = job || r.path == kJobs;
    }
    EXPECT_EQ(uploaded, c.wantUpload);
    EXPECT_EQ(f.deleted(), c.wantDelete);
    // A job is expected on success or whenever a sample was deleted, except that a non-https
    // download address stops the run after the upload and before the job.
    EXPECT_EQ(job, c.want.empty() || (c.wantDelete && c.name != "download address not https"));
  }
}

TEST(GatewayCloner, ChecksBeforeAnyRequestAndDeletesAfterCancellation) {
  CloudFake f;
  EXPECT_EQ(f.cloner(" ")->CreateVoice(bg(), "a", "s", "").error().text(), "请先登录云端账号后再进行声音克隆");
  EXPECT_EQ(f.cloner()->CreateVoice(bg(), "a", "", "").error().text(), "声音样本为空");
  // One byte above the limit must fail; the text still rounds to 7.0 MB.
  EXPECT_EQ(f.cloner()->CreateVoice(bg(), "a", std::string(kGatewayMaxSampleBytes + 1, 'a'), "").error().text(),
            "声音样本过大（7.0 MB），请控制在 7 MB 以内");
  auto noDrive = f.cloner();
  noDrive->drive = nullptr;
  EXPECT_EQ(noDrive->CreateVoice(bg(), "a", "s", "").error().text(), "声音克隆失败：云盘不可用");
  // The first three calls refuse before sending anything; a missing drive is noticed only after
  // the readiness check.
  EXPECT_EQ(f.server.requestCount(), 1u) << "only the readiness check of the drive-less call";

  // A jobs address without the "/jobs" ending has no readiness check.
  f.server.on("POST", "/enroll", json(200, R"({"data":{"voice":"v"}})"));
  ASSERT_TRUE(f.cloner("acct-tok", "/enroll")->CreateVoice(bg(), "a", "s", ""));
  // Index 0 is the earlier readiness check, so index 1 shows that this run started directly with
  // the upload.
  EXPECT_EQ(f.calls().at(1), "POST /api/v1/storage/files/upload-url");

  // The caller gives up during the job: the sample is deleted all the same.
  CloudFake g;
  auto [ctx, cancel] = base::with_cancel(bg());
  // The handler cancels the caller and then delays its reply by a minute, so the call can only end
  // early through the cancelled context. The init-capture copies the cancel function into the
  // handler.
  g.server.on("POST", kJobs, [c = cancel](const testlib::RecordedRequest&) {
    c();
    return Reply{.delay = std::chrono::milliseconds(60000)};
  });
  auto res = g.cloner()->CreateVoice(ctx, "a", "s", "");
  ASSERT_FALSE(res);
  EXPECT_TRUE(startsWith(res.error().text(), "无法连接声音克隆服务: ")) << res.error().text();
  // The deletion must therefore not depend on the caller's context, which has already ended here.
  EXPECT_TRUE(g.deleted());
}

TEST(DashScopeVoiceClient, SpeaksClonedVoicesWithItsOwnConfiguration) {
  testlib::FakeHttpServer server;
  testlib::TempDir tmp;
  // Points the cache at a temporary directory, so clips from earlier runs cannot answer in place
  // of the server.
  testlib::ScopedEnv cache("XDG_CACHE_HOME", tmp.path().c_str());
  const std::string clip = audio::encodeWAV16Mono(std::vector<std::int16_t>(160, 1000), 16000);
  server.on("GET", "/audio/clip.a_b", Reply{.body = clip});
  server.on("POST", kDashScopeVoicePath,
            json(200, R"({"output":{"audio":{"url":")" + server.baseURL() + R"(/audio/clip.a_b"}}})"));
  // The model is blank, so it has to be derived from the cloned voice, as the expected body below
  // shows.
  auto c = NewDashScopeVoiceClient("sk-key-123456789", " ", server.baseURL());
  auto ref = c->Synthesize(bg(), {"你好", "cosyvoice-v3-plus-anna-1"});
  ASSERT_TRUE(ref) << ref.error().text();
  // An extension from a reply that is not plain letters and digits never reaches a file name.
  EXPECT_TRUE(ref->Path.ends_with(".wav")) << ref->Path;
  // The cache key uses the derived model, not the blank one that was configured.
  const std::string key = cacheKey("dashscope:cosyvoice-v3-plus", "cosyvoice-v3-plus-anna-1", "你好");
  EXPECT_NE(ref->Path.find(key), std::string::npos);
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-key-123456789");
  EXPECT_EQ(reqs[0].body, R"({"model":"cosyvoice-v3-plus","input":{"text":"你好","voice":"cosyvoice-v3-plus-anna-1",)"
                          R"("format":"mp3","sample_rate":24000}})");
}

}  // namespace
}  // namespace tts

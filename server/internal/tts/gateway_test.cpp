/*
 * Runs the gateway provider against a local HTTP fake and checks what it posted, how long it meant
 * to pause and which audio or error came back. The Gateway fixture ties this together: answer()
 * loads a script of replies, provider() builds a provider aimed at the fake that records its
 * pauses, and posts() reads the requests back after the call. Tables of cases cover resolution,
 * retries, classification and reply forms. The slot tests add threads and wait for observed states
 * instead of fixed delays; one of them goes through the process-wide semaphore, the other through
 * the fixture's own.
 */
#include "tts/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/tone.h"
#include "base/crypto.h"
#include "base/text.h"
#include "testlib/context.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"

namespace tts {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testlib::Reply;

constexpr char kSpeech[] = "/gw/audio/speech";

// 160 samples at 16 kHz, so 10 ms of audio. The content never varies, which lets a test compare a
// result with a fresh call.
std::string wav() { return audio::encodeWAV16Mono(std::vector<std::int16_t>(160, 1000), 16000); }

// The default type says mpeg although the tests pass WAV bytes: the expected extension follows the
// header, not the data.
Reply audioReply(std::string body, std::string type = "audio/mpeg") {
  return Reply{.headers = {{"Content-Type", type}}, .body = std::move(body)};
}
Reply jsonReply(int status, std::string body, testlib::HeaderList extra = {}) {
  extra.emplace_back("Content-Type", "application/json");
  return Reply{.status = status, .headers = std::move(extra), .body = std::move(body)};
}

// Waits (bounded) until cond holds; for states another thread reaches, never for time to pass.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (!cond()) {
    // Checked after cond, so a state that already holds succeeds without looking at the clock.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A gateway fake answering the speech path from a script of replies, one per request (the last
// repeats), and a provider whose pauses are recorded instead of waited.
struct Gateway {
  testlib::FakeHttpServer server;
  testlib::TempDir tmp;
  // Guards script, answered and pauses, which the handler and sleepFn touch while a call runs.
  // Tests read pauses without it, after the call has returned.
  std::mutex mu;
  std::vector<Reply> script;
  std::vector<base::Duration> pauses;
  std::size_t answered = 0;
  // Separate from the process-wide semaphore, so a test can occupy slots without holding up
  // providers outside this fixture.
  std::shared_ptr<gatewaySemaphore> slots = std::make_shared<gatewaySemaphore>(kGatewayMaxConcurrent);

  Gateway() {
    server.on("POST", kSpeech, [this](const testlib::RecordedRequest&) {
      std::lock_guard lk(mu);
      // With two replies the requests get index 0, 1, 1 and so on. A script must be loaded first:
      // on an empty one size() - 1 wraps round to the largest value and at() throws.
      return script.at(std::min(answered++, script.size() - 1));
    });
  }
  void answer(std::vector<Reply> replies) {
    std::lock_guard lk(mu);
    script = std::move(replies);
    // Restarts at the first reply of the new script. Recorded requests and pauses are kept, so a
    // test that loads several scripts must count from where it stood.
    answered = 0;
  }
  std::unique_ptr<gatewayProvider> provider(std::string model = "cosyvoice-v3-plus", std::string instr = "") {
    // The doubled slash is deliberate: the path check against kSpeech holds only if both are
    // removed.
    auto p = newGatewayProvider(server.baseURL() + "/gw//", "tok-1", std::move(model), std::move(instr));
    p->slots = slots;
    // Captures this, so the provider must not be used after its Gateway is gone. Returning
    // ctx.err() lets a cancelled context end the pause as a real timer would.
    p->sleepFn = [this](const base::Context& ctx, base::Duration d) {
      std::lock_guard lk(mu);
      pauses.push_back(d);
      return ctx.err();
    };
    return p;
  }
  std::vector<testlib::RecordedRequest> posts() const {
    std::vector<testlib::RecordedRequest> out;
    for (auto& r : server.requests()) {
      // Audio downloads reach the same fake as GET requests and must not count as synthesis
      // attempts.
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
};

using testlib::bg;

TEST(GatewaySpeech, RequestHeadersBodyAndName) {
  Gateway g;
  g.answer({audioReply(wav())});
  // The spaces are there to be handled: the name below keeps the model's leading space but hashes
  // the trimmed instruction, while the posted body carries the trimmed model.
  auto p = g.provider(" cosyvoice-v3-plus", "  先热情地打招呼  ");
  EXPECT_EQ(p->name(), "gateway: cosyvoice-v3-plus:" + base::sha256_hex("先热情地打招呼").substr(0, 8));
  // The style is trimmed and joined to the base instruction with one space, giving "先热情地打招呼 快一点"
  // in the body.
  auto res = p->synthesizeStyled(bg(), "你好", "longanyang", " 快一点 ");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->audio, wav());
  EXPECT_EQ(res->ext, "mp3");

  auto noInstr = g.provider("cosyvoice-v3-plus");
  EXPECT_EQ(noInstr->name(), "gateway:cosyvoice-v3-plus");
  ASSERT_TRUE(noInstr->synthesize(bg(), "<b>&", ""));

  auto posts = g.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, kSpeech);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(posts[0].header("Accept-Language"), "zh-CN");
  EXPECT_EQ(posts[0].body, R"({"input":"你好","instructions":"先热情地打招呼 快一点","model":"cosyvoice-v3-plus",)"
                           R"("response_format":"mp3","voice":"longanyang"})");
  EXPECT_EQ(
      posts[1].body,
      R"({"input":"\u003cb\u003e\u0026","model":"cosyvoice-v3-plus","response_format":"mp3","voice":"longanhuan"})");
  EXPECT_TRUE(g.pauses.empty());
}

TEST(GatewaySpeech, ModelAndVoiceResolution) {
  struct Case {
    std::string model, voice, wantModel, wantVoice;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "cosyvoice-v3-plus", "longanhuan"},
           {"cosyvoice-v3-plus", "Cherry", "cosyvoice-v3-plus", "longanhuan"},  // not in the model's list
           {"cosyvoice-v3-plus", " longanyang ", "cosyvoice-v3-plus", "longanyang"},
           {"cosyvoice-v3.5-plus", "longanyang", "cosyvoice-v3-plus", "longanyang"},  // clone-only model
           {"cosyvoice-v3.5-plus", "cosyvoice-v3.5-plus-anna-1", "cosyvoice-v3.5-plus", "cosyvoice-v3.5-plus-anna-1"},
           {" Qwen-Audio-Latest ", "", "Qwen-Audio-Latest", "Cherry"},
           {"qwen-audio-x", "Serena", "qwen-audio-x", "Serena"},
           {"other-model", "whatever", "other-model", "whatever"},  // unrecognised model: voice stays
       }) {
    // Matching ignores case and outer spaces, but the returned model keeps its case: "
    // Qwen-Audio-Latest " comes back as "Qwen-Audio-Latest". A clone-only model is replaced for a
    // system voice and kept for a voice that carries its own name.
    ResolvedVoice r = resolveGateway(c.model, c.voice);
    EXPECT_EQ(r.model, c.wantModel) << c.model << "/" << c.voice;
    EXPECT_EQ(r.voice, c.wantVoice) << c.model << "/" << c.voice;
  }
}

// The windows follow a one-second base that doubles, spread by a quarter either way: 1 s gives 750
// to 1250 ms, 2 s gives 1500 to 2500, 4 s gives 3000 to 5000. Four attempts have three pauses
// between them, as nothing is slept after the last. Retry-After acts as a lower bound: 7 s exceeds
// the first window and is used exactly, 30 s is cut to 10, and a date is ignored.
TEST(GatewaySpeech, RetriesBackOffAndRetryAfter) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::optional<int> limit;
    std::size_t wantPosts;
    bool wantOK;
    GatewayErrKind wantKind;
    // Closed-open window of each pause.
    std::vector<std::pair<base::Duration, base::Duration>> windows;
  };
  const auto ms = [](int n) { return base::Duration(milliseconds(n)); };
  const Reply throttled = jsonReply(429, R"({"error":{"message":"slow down"}})");
  const std::vector<Case> cases = {
      {"four 429s",
       {throttled},
       std::nullopt,
       4,
       false,
       KindThrottled,
       {{ms(750), ms(1250)}, {ms(1500), ms(2500)}, {ms(3000), ms(5000)}}},
      {"limit two", {throttled}, 2, 2, false, KindThrottled, {{ms(750), ms(1250)}}},
      {"limit zero acts as one", {throttled}, 0, 1, false, KindThrottled, {}},
      {"retry-after 7",
       {jsonReply(429, "{}", {{"Retry-After", " 7 "}}), audioReply(wav())},
       std::nullopt,
       2,
       true,
       KindUnknown,
       {{ms(7000), ms(7001)}}},
      {"retry-after capped",
       {jsonReply(429, "{}", {{"Retry-After", "30"}}), audioReply(wav())},
       std::nullopt,
       2,
       true,
       KindUnknown,
       {{ms(10000), ms(10001)}}},
      {"retry-after date is none",
       {jsonReply(429, "{}", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), audioReply(wav())},
       std::nullopt,
       2,
       true,
       KindUnknown,
       {{ms(750), ms(1250)}}},
      {"500 insufficient is retried",
       {jsonReply(500, R"({"message":"Insufficient balance"})")},
       std::nullopt,
       4,
       false,
       KindNoCredit,
       {{ms(750), ms(1250)}, {ms(1500), ms(2500)}, {ms(3000), ms(5000)}}},
      {"408 is retried",
       {jsonReply(408, "{}"), audioReply(wav())},
       std::nullopt,
       2,
       true,
       KindUnknown,
       {{ms(750), ms(1250)}}},
      {"401 is final",
       {jsonReply(401, R"({"error":{"message":"bad token"}})")},
       std::nullopt,
       1,
       false,
       KindNoLogin,
       {}},
      {"400 is final", {jsonReply(400, R"({"code":"bad_request"})")}, std::nullopt, 1, false, KindUnknown, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g;
    g.answer(c.replies);
    // No limit in the case leaves the provider's own maximum of four attempts in force.
    base::Context ctx = c.limit ? WithMaxAttempts(bg(), *c.limit) : bg();
    auto res = g.provider()->synthesize(ctx, "hi", "longanhuan");
    EXPECT_EQ(g.posts().size(), c.wantPosts);
    // Has to stop the case on a mismatch, because the loop below indexes pauses by the number of
    // windows.
    ASSERT_EQ(g.pauses.size(), c.windows.size());
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      EXPECT_GE(g.pauses[i], c.windows[i].first) << i;
      EXPECT_LT(g.pauses[i], c.windows[i].second) << i;
    }
    ASSERT_EQ(res.ok(), c.wantOK) << (res ? "" : res.error().text());
    if (c.wantOK) continue;
    const GatewayError* ge = asGatewayError(res.error());
    ASSERT_NE(ge, nullptr) << res.error().text();
    // KindNoCredit counts as not final below because its case has status 500; the same kind with
    // 402 is permanent in RefusalClassification.
    EXPECT_EQ(ge->Kind, c.wantKind);
    // What the live loop asks: a refusal below 500 is final, throttling and 5xx are not.
    EXPECT_EQ(IsPermanent(res.error()), c.wantKind == KindNoLogin || c.wantKind == KindUnknown);
  }
}

TEST(GatewaySpeech, TransportFailuresAndCancelledPause) {
  int deadPort;
  {
    testlib::FakeHttpServer gone;
    // Remembers the port of a server that is destroyed at the end of this block, so that
    // connecting to it fails.
    deadPort = gone.port();
  }
  Gateway g;
  auto p = g.provider();
  p->base = "http://127.0.0.1:" + std::to_string(deadPort);
  auto res = p->synthesize(bg(), "hi", "");
  ASSERT_FALSE(res);
  const GatewayError* ge = asGatewayError(res.error());
  ASSERT_NE(ge, nullptr);
  EXPECT_EQ(ge->Kind, KindNetwork);
  EXPECT_EQ(res.error().text(), "无法连接云端语音服务,请检查网络后重试");
  EXPECT_TRUE(res.error().cause()) << "the transport failure stays attached";
  EXPECT_FALSE(IsPermanent(res.error()));
  // Three pauses mean four attempts: a network failure is retried as often as throttling is.
  EXPECT_EQ(g.pauses.size(), 3u);

  // A context that ends during a pause ends the call with its own error, without another POST.
  g.answer({jsonReply(503, "busy")});
  auto [ctx, cancel] = base::with_cancel(bg());
  auto q = g.provider();
  // Cancels from inside the first pause, which makes the moment of cancellation exact without a
  // second thread.
  q->sleepFn = [c = cancel](const base::Context& ctx, base::Duration) {
    c();
    return ctx.err();
  };
  auto cut = q->synthesize(ctx, "hi", "");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::is(cut.error(), base::ErrCanceled)) << cut.error().text();
  // The earlier attempts went to the dead port and were never recorded here, so the one POST
  // belongs to this call.
  EXPECT_EQ(g.posts().size(), 1u);
}

TEST(GatewaySpeech, RefusalClassification) {
  struct Case {
    std::string body;
    int status;
    GatewayErrKind kind;
    bool permanent;
  };
  // Kind and permanence are separate: "voice busy" with 503 is KindBadVoice yet not permanent
  // because of its status, while throttling is not permanent even with 400. The mixed-case texts
  // show that matching ignores case, and "RateLimit" shows that the error's type is looked at too.
  for (const Case& c : std::vector<Case>{
           {"{}", 401, KindNoLogin, true},
           {"{}", 402, KindNoCredit, true},
           {R"({"error":{"code":"Quota_Exceeded"}})", 400, KindNoCredit, true},
           {"{}", 403, KindForbidden, true},
           {"{}", 429, KindThrottled, false},
           {R"({"error":{"type":"RateLimit"}})", 400, KindThrottled, false},
           {R"({"message":"Throttling.User"})", 400, KindThrottled, false},
           {"{}", 404, KindConfig, true},
           {R"({"message":"Please check URL"})", 400, KindConfig, true},
           {R"({"code":"no_available_channel"})", 400, KindConfig, true},
           {R"({"error":{"message":"The VOICE is not allowed"}})", 400, KindBadVoice, true},
           {R"({"error":{"message":"voice busy"}})", 503, KindBadVoice, false},
           {"not json", 400, KindUnknown, true},
       }) {
    GatewayError e = newGatewayError(c.body, c.status);
    EXPECT_EQ(e.Kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.Permanent(), c.permanent) << c.status << " " << c.body;
  }
  GatewayError plain = newGatewayError("not json", 400);
  EXPECT_EQ(plain.Upstream, "not json");
  // Without a code in the body, the user text falls back to the HTTP status.
  EXPECT_EQ(plain.message(), "语音合成失败(代码 HTTP 400),请稍后重试");
  GatewayError coded = newGatewayError(R"({"error":{"message":" m ","code":" ","type":"t1"},"code":"c2"})", 400);
  // The nested code is blank and skipped, and the top-level "c2" is taken before the type "t1".
  EXPECT_EQ(coded.Code, "c2");
  EXPECT_EQ(coded.Upstream, "m");
  EXPECT_EQ(coded.message(), "语音合成失败(代码 c2),请稍后重试");
  GatewayError longBody = newGatewayError(std::string(300, 'x'), 500);
  // Cut to its start (the body's first 200 bytes, then redaction's own limit) and marked as cut.
  EXPECT_TRUE(longBody.Upstream.starts_with("xxxxxxxxxx") && longBody.Upstream.ends_with("…")) << longBody.Upstream;
  // At most 200 characters plus the mark. Runes are counted because "…" takes three bytes in
  // UTF-8.
  EXPECT_LE(base::rune_count(longBody.Upstream), 201u);
  // A gateway message that names a signed address keeps only its host.
  GatewayError signedURL =
      newGatewayError(R"({"message":"voice sample https://oss.example.com/a.wav?Signature=abc failed"})", 400);
  EXPECT_EQ(signedURL.Upstream, "voice sample oss.example.com failed");
}

TEST(GatewaySpeech, BadVoiceFallsBackOnceToTheDefaultVoice) {
  Gateway g;
  // The message mentions the voice, which makes this KindBadVoice; a plain 400 would end the call
  // after one POST.
  const std::string refusal = R"({"error":{"message":"voice longanyang not supported","code":"InvalidParameter"}})";
  g.answer({jsonReply(400, refusal), audioReply(wav())});
  std::vector<VoiceFallback> reports;
  base::Context ctx = WithVoiceFallbackHook(bg(), [&](const VoiceFallback& fb) { reports.push_back(fb); });
  // Goes through the client rather than the bare provider, so the path of the stored file can be
  // checked as well.
  client c(g.provider(), g.tmp.path() + "/cache");
  auto ref = c.Synthesize(ctx, {"欢迎来到直播间", "longanyang"});
  ASSERT_TRUE(ref) << ref.error().text();
  // The file name tells audio spoken by the substitute from audio in the requested voice.
  EXPECT_NE(ref->Path.find(".fallback.mp3"), std::string::npos) << ref->Path;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Requested, "longanyang");
  EXPECT_EQ(reports[0].Used, "longanhuan");
  EXPECT_EQ(reports[0].Reason, "voice longanyang not supported");
  auto posts = g.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].body.find(R"("voice":"longanhuan")"), std::string::npos);
  EXPECT_TRUE(g.pauses.empty()) << "the substitution goes on at once";

  // Neither the default voice itself nor a cloned voice is substituted; and only once per call.
  for (const std::string voice : {"longanhuan", "cosyvoice-v3-plus-anna-0a1b"}) {
    Gateway h;
    h.answer({jsonReply(400, refusal)});
    auto res = h.provider()->synthesize(bg(), "hi", voice);
    ASSERT_FALSE(res);
    ASSERT_NE(asGatewayError(res.error()), nullptr);
    EXPECT_EQ(asGatewayError(res.error())->Kind, KindBadVoice);
    EXPECT_EQ(h.posts().size(), 1u) << voice;
  }
  Gateway twice;
  twice.answer({jsonReply(400, refusal)});
  EXPECT_FALSE(twice.provider()->synthesize(bg(), "hi", "longanyang"));
  // One POST for longanyang and one for longanhuan; the second refusal ends the call.
  EXPECT_EQ(twice.posts().size(), 2u);
}

TEST(GatewaySpeech, ReplyForms) {
  struct Case {
    std::string name;
    Reply reply;
    std::string wantAudio, wantExt, wantErr;  // wantErr: text prefix
  };
  Gateway g;
  const std::string clip = wav();
  // Served as x-wav, so the "data url" case must get "wav" from the download's type, not from the
  // JSON reply.
  g.server.on("GET", "/files/clip", Reply{.headers = {{"Content-Type", "audio/x-wav"}}, .body = clip});
  g.server.on("GET", "/files/gone", Reply{.status = 404});
  const std::string files = g.server.baseURL() + "/files/";
  // A JSON reply is searched for audio only when it is an object: "[1]" comes back unchanged as
  // the audio. The base64 text has spaces around it, which must be dropped before decoding.
  const std::vector<Case> cases = {
      {"mpeg body", audioReply(clip, "audio/mpeg"), clip, "mp3", ""},
      {"wav body", audioReply(clip, "audio/wav"), clip, "wav", ""},
      {"octet body", audioReply(clip, "application/octet-stream"), clip, "mp3", ""},
      {"base64", jsonReply(200, R"({"b64_json":" )" + base::base64_encode(clip) + R"( "})"), clip, "mp3", ""},
      {"data url", jsonReply(200, R"({"data":[{"url":")" + files + R"(clip"}]})"), clip, "wav", ""},
      {"not an object", jsonReply(200, "[1]"), "[1]", "mp3", ""},
      {"bad base64", jsonReply(200, R"({"b64_json":"@@@"})"), "", "", "音频 base64 解码失败: "},
      {"file url", jsonReply(200, R"({"url":"file:///etc/passwd"})"), "", "",
       "下载合成音频失败: 网关返回的音频地址无效"},
      {"download 404", jsonReply(200, R"({"url":")" + files + R"(gone"})"), "", "", "下载合成音频失败: HTTP 404"},
      {"error only", jsonReply(200, R"({"error":{"message":"quota https://x.example/p?k=1"}})"), "", "",
       "网关未返回音频: quota x.example"},
      {"nothing", jsonReply(200, "{}"), "", "", "网关未返回音频"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g.answer({c.reply});
    // The fixture is shared by the cases, so earlier POSTs are subtracted.
    const std::size_t before = g.posts().size();
    auto res = g.provider()->synthesize(bg(), "hi", "");
    EXPECT_EQ(g.posts().size(), before + 1) << "a 2xx reply is never retried";
    if (c.wantErr.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->audio, c.wantAudio);
      EXPECT_EQ(res->ext, c.wantExt);
    } else {
      ASSERT_FALSE(res);
      // A prefix match, since the decoder's own detail may follow the fixed text.
      EXPECT_EQ(res.error().text().rfind(c.wantErr, 0), 0u) << res.error().text();
      // Failures after a 2xx reply are plain errors, so they carry no refusal kind.
      EXPECT_EQ(asGatewayError(res.error()), nullptr);
    }
  }
  // The audio address is fetched without the account token.
  for (const auto& r : g.server.requests()) {
    if (r.method == "GET") {
      EXPECT_FALSE(r.hasHeader("Authorization"));
    }
  }
}

// A gate the fake's handler waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    // The predicate covers spurious wake-ups and a gate opened before the wait began. The gate
    // stays open, so later requests pass straight through.
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      // Set under the lock, or a waiter that has just seen false could miss the notification and
      // sleep on.
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(GatewaySlots, AtMostTwoInFlightInTheProcess) {
  // Declared before the server, so it outlives the handler that refers to it.
  Gate gate;
  testlib::FakeHttpServer server;
  server.on("POST", kSpeech, [&](const testlib::RecordedRequest&) {
    gate.wait();
    return audioReply(wav());
  });
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      // Separate providers share nothing but the process-wide semaphore.
      auto p = newGatewayProvider(server.baseURL() + "/gw", "t", "", "");
      if (p->synthesize(bg(), "hi", "")) ++ok;
    });
  }
  // Two requests held at the gate (the fake counts a request as active just after recording it).
  ASSERT_TRUE(eventually([&] { return server.active() == 2; }));
  // Must come before the count below: until the third caller is known to be waiting, two requests
  // could just mean that its thread has not started.
  ASSERT_TRUE(eventually([] { return gatewaySlots()->waiting() == 1; }));
  EXPECT_EQ(server.requestCount(), 2u) << "the third waits for a slot";
  gate.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(server.peakActive(), 2);
  EXPECT_EQ(gatewaySlots()->waiting(), 0);
}

TEST(GatewaySlots, CancelledWaiterStopsWaiting) {
  Gateway g;
  g.answer({audioReply(wav())});
  // Both slots are held by the test itself, so the provider's call has to queue.
  auto first = g.slots->acquire(bg());
  auto second = g.slots->acquire(bg());
  ASSERT_TRUE(first && second);
  auto [ctx, cancel] = base::with_cancel(bg());
  // Written by the waiter thread and read after join(), which makes the access ordered without a
  // lock.
  base::Error got;
  std::thread waiter([&, c = ctx] {
    auto res = g.provider()->synthesize(c, "hi", "");
    got = res ? base::Error() : res.error();
  });
  ASSERT_TRUE(eventually([&] { return g.slots->waiting() == 1; }));
  cancel();
  waiter.join();
  EXPECT_TRUE(base::is(got, base::ErrCanceled)) << got.text();
  // The slot is taken before the POST, so a caller cancelled while waiting sends nothing.
  EXPECT_EQ(g.server.requestCount(), 0u);
  // A slot given back lets the next caller through.
  first->release();
  EXPECT_TRUE(g.provider()->synthesize(bg(), "hi", ""));
}

}  // namespace
}  // namespace tts

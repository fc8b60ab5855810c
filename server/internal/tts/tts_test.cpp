/*
 * Tests speech synthesis from cache key to finished clip on disk: provider choice, retries, the
 * DashScope request and download, and the caching client. The DashScope tests run the real
 * provider against a local fake HTTP server whose POST reply points back at the server's own audio
 * path. The Client tests swap in a scripted provider, which leaves just the caching, style and
 * voice fallback logic at work. Both fixtures keep their cache in a temporary folder of their own,
 * so file listings and request counts belong to one test. The DashScope fixture records retry
 * pauses instead of sleeping, which keeps the tests fast and lets them check the exact delays.
 */
#include "tts/tts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "audio/tone.h"
#include "base/crypto.h"
#include "base/text.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/scoped_env.h"

namespace tts {
namespace tts_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Tests search error texts for this value, so it must be distinctive enough not to turn up in a
// message by chance.
constexpr char kKey[] = "sk-test-secret-key";
constexpr char kPostPath[] = "/api/v1/services/aigc/multimodal-generation/generation";

// 160 samples at 16000 Hz give a 10 ms clip. Tests compare a stored file with a fresh call, so the
// encoding has to be deterministic.
std::string wav() { return audio::encodeWAV16Mono(std::vector<std::int16_t>(160, 1000), 16000); }

// A missing folder gives an empty list instead of an exception, because the iterator reports
// through ec. "Nothing written" checks therefore hold whether the cache folder was created or not.
// Sorting is needed because directory order is unspecified.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using testlib::ScopedEnv;

// A DashScope fake with a scripted POST and the audio at /audio/clip.wav.
struct DashScopeFixture {
  testlib::FakeHttpServer server;
  testlib::TempDir tmp;
  // Delays asked for between attempts, in order; one provider's request and download steps both
  // add to it.
  std::vector<base::Duration> pauses;

  // The dot inside the query is deliberate bait: taking the extension before cutting the query
  // would give "b" instead of "wav".
  std::string audioURL() const { return server.baseURL() + "/audio/clip.wav?sig=a.b"; }
  std::string okReply() const {
    return R"({"output":{"audio":{"url":")" + audioURL() + R"("}},"request_id":"r1"})";
  }
  // The pause function captures this, so the fixture must outlive the provider and stay at the
  // same address.
  std::unique_ptr<dashScopeProvider> provider(std::string key = kKey) {
    auto p = newDashScope(std::move(key), server.baseURL());
    // Returning the context's error instead of plain success lets a cancelled call end here, as it
    // would in a real wait.
    p->pause = [this](const base::Context& ctx, base::Duration d) {
      pauses.push_back(d);
      return ctx.err();
    };
    return p;
  }
  // Clients made from one fixture share the same cache folder, so a later one can be served a clip
  // that an earlier one stored. Tests that need a second request use another text.
  client makeClient(std::string key = kKey) { return client(provider(std::move(key)), tmp.path() + "/cache"); }
  std::string cacheDir() const { return tmp.path() + "/cache"; }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method;
    return n;
  }
};

TEST(CacheKey, HashesLengthPrefixedParts) {
  // Spells out the layout behind the key: each part is preceded by its length in bytes, not
  // characters, so the two characters of 你好 count as 6. The sum is 11 + 8 + 8 = 27 bytes. The
  // argument order is provider, voice, text. Without the prefixes, "ab","c","d" and "a","bc","d"
  // would both join to "abcd" and share a clip.
  const std::string bytes = "9:dashscope6:Cherry6:你好";
  ASSERT_EQ(bytes.size(), 27u);
  EXPECT_EQ(cacheKey("dashscope", "Cherry", "你好"),
            "78f77d2653220d65ce75fbe0aec30b095fe8c8403ac1645c0e7318328d915132");
  // The length prefixes keep part boundaries apart.
  EXPECT_NE(cacheKey("ab", "c", "d"), cacheKey("a", "bc", "d"));
}

TEST(ExtFromURL, CutsQueryThenTakesLastPathElement) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{{"https://h/a/b?x=1.mp3", ""},
                                         {"https://h/a/clip.MP3?sig=x", "MP3"},
                                         {"https://h/a.b/clip", ""},
                                         {"https://h/x/clip.tar.wav#f.mp3", "wav"},
                                         {"https://h/x/clip.", ""},
                                         {"clip.mp3", "mp3"}}) {
    EXPECT_EQ(extFromURL(c.url), c.want) << c.url;
  }
}

TEST(Provider, ChoiceByName) {
  struct Case {
    std::string setting;
    std::string wantName;  // empty: not implemented
  };
  // Matching ignores case but does not trim, so " ali" is unknown while "ALIYUN" is accepted. An
  // empty setting selects DashScope.
  for (const Case& c : std::vector<Case>{{"", "dashscope"},
                                         {"ali", "dashscope"},
                                         {"Qwen", "dashscope"},
                                         {"ALIYUN", "dashscope"},
                                         {"DashScope", "dashscope"},
                                         {" ali", ""},
                                         {"volc", ""}}) {
    // An unknown setting still gives a usable object, not null: it carries the setting as its name
    // and refuses when asked to synthesize, so the mistake surfaces as an ordinary error.
    std::unique_ptr<provider> p = newProvider(c.setting, kKey);
    if (!c.wantName.empty()) {
      EXPECT_EQ(p->name(), c.wantName) << c.setting;
      continue;
    }
    EXPECT_EQ(p->name(), c.setting);
    auto res = p->synthesize(base::Context::background(), "hi", "Cherry");
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), "tts: provider " + base::quote(c.setting) + " not implemented yet");
  }
  // The model becomes part of the name here, and the name is the first part of the cache key, so
  // clips from this model do not mix with those stored under plain "dashscope".
  dashScopeProvider cosy;
  cosy.model = "cosyvoice-v3-plus";
  EXPECT_EQ(cosy.name(), "dashscope:cosyvoice-v3-plus");
}

TEST(Provider, BaseAddressAsPassed) {
  EXPECT_EQ(newDashScope(kKey, "http://127.0.0.1:8123")->endpoint, std::string("http://127.0.0.1:8123") + kPostPath);
  EXPECT_EQ(newDashScope(kKey)->endpoint, std::string("https://dashscope.aliyuncs.com") + kPostPath);
}

// Three attempts at most, with a pause that doubles from 200 ms to 400 ms and none after the last
// failure.
TEST(Retry, PausesStopMarksAndCancellation) {
  std::vector<base::Duration> pauses;
  PauseFunc pause = [&](const base::Context& ctx, base::Duration d) {
    pauses.push_back(d);
    return ctx.err();
  };
  const base::Error boom = base::sentinel("boom");
  int calls = 0;
  // The comma operator counts the call and then yields the error, so the lambda returns a
  // base::Error.
  base::Error err = withRetry(base::Context::background(), [&] { return ++calls, boom; }, pause);
  EXPECT_TRUE(err.same(boom));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pauses, (std::vector<base::Duration>{milliseconds(200), milliseconds(400)}));

  calls = 0;
  // stop() marks an error as not worth repeating. withRetry ends after the first call and takes
  // the mark off again, which is why the result is still the same error as boom.
  err = withRetry(base::Context::background(), [&] { return ++calls, stop(boom); }, pause);
  EXPECT_TRUE(err.same(boom)) << "the mark never reaches the caller";
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  calls = 0;
  // Cancels during the first pause, after one failed call. The error returned by the pause
  // replaces boom as the result, and no second attempt follows.
  PauseFunc cancelling = [cancel = cancel](const base::Context& c, base::Duration) {
    cancel();
    return c.err();
  };
  err = withRetry(ctx, [&] { return ++calls, boom; }, cancelling);
  EXPECT_TRUE(base::is(err, base::ErrCanceled));
  EXPECT_EQ(calls, 1);
  cancel();
}

TEST(DashScope, RequestShapeAndCacheHitOnSecondCall) {
  DashScopeFixture f;
  f.server.on("POST", kPostPath, testlib::Reply{.body = f.okReply()});
  f.server.on("GET", "/audio/clip.wav", testlib::Reply{.body = wav()});
  client c = f.makeClient();

  auto first = c.Synthesize(base::Context::background(), {"你好", "Cherry"});
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string key = cacheKey("dashscope", "Cherry", "你好");
  // The file name is the key plus the extension, directly under the cache folder.
  EXPECT_EQ(first->Path, f.cacheDir() + "/" + key + ".wav");
  EXPECT_EQ(first->Text, "你好");
  // The clip is handed over by path; Bytes stays empty.
  EXPECT_TRUE(first->Bytes.empty());
  EXPECT_EQ(testlib::readFile(first->Path), wav());
  EXPECT_TRUE(audio::IsCachePath(first->Path));

  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kPostPath);
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Compared as exact text, so field order matters, and format and sample rate must be left out
  // when they are not set.
  EXPECT_EQ(reqs[0].body, R"({"model":"qwen-tts","input":{"text":"你好","voice":"Cherry"}})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/audio/clip.wav?sig=a.b");
  // The API key goes with the synthesis request alone; the download is authorised by the signed
  // query in its own URL.
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));

  auto second = c.Synthesize(base::Context::background(), {"你好", "Cherry"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_EQ(f.server.requestCount(), 2u) << "the second call is served from the cache";
  EXPECT_EQ(f.pauses.size(), 0u);
}

TEST(DashScope, OptionalRequestFields) {
  DashScopeFixture f;
  f.server.on("POST", kPostPath, testlib::Reply{.body = f.okReply()});
  f.server.on("GET", "/audio/clip.wav", testlib::Reply{.body = wav()});
  auto p = f.provider();
  p->model = "cosyvoice-v3-plus";
  p->format = "mp3";
  p->sampleRate = 24000;
  // The empty voice is dropped from the body instead of being sent as an empty string, and the
  // quote in the text must arrive escaped.
  auto res = p->synthesize(base::Context::background(), "a\"b", "");
  ASSERT_TRUE(res.ok()) << res.error().text();
  // The extension agrees with the URL that was served, even though mp3 was the format asked for.
  EXPECT_EQ(res->ext, "wav");
  EXPECT_EQ(f.server.requests()[0].body,
            R"({"model":"cosyvoice-v3-plus","input":{"text":"a\"b","format":"mp3","sample_rate":24000}})");
}

// Server errors are repeated up to three attempts, while 400 and 401 end the call at once. The
// error text carries the last status and the reply body.
TEST(DashScope, RequestStepRetries) {
  struct Case {
    std::string name;
    std::vector<int> statuses;  // replies in order; the last repeats
    bool ok;
    std::size_t posts;
    std::size_t pauses;
    std::string errText;
  };
  const std::string longBody(300, 'x');
  for (const Case& c : std::vector<Case>{
           {"503 twice then 200", {503, 503, 200}, true, 3, 2, ""},
           {"500 three times", {500}, false, 3, 2, "tts: DashScope 500: busy"},
           {"400 once", {400}, false, 1, 0, "tts: DashScope 400: busy"},
           {"401 once", {401}, false, 1, 0, "tts: DashScope 401: busy"},
       }) {
    DashScopeFixture f;
    // Atomic, so the count holds even if the server calls the handler from another thread.
    std::atomic<std::size_t> n{0};
    const std::string ok = f.okReply();
    f.server.on("POST", kPostPath, [&, c](const testlib::RecordedRequest&) {
      // Clamped to the last entry so that a short list repeats: {500} answers 500 to all three
      // attempts, while {503, 503, 200} uses indexes 0, 1 and 2.
      std::size_t i = std::min(n++, c.statuses.size() - 1);
      int st = c.statuses[i];
      return testlib::Reply{.status = st, .body = st == 200 ? ok : "busy"};
    });
    f.server.on("GET", "/audio/clip.wav", testlib::Reply{.body = wav()});
    client cl = f.makeClient();
    auto res = cl.Synthesize(base::Context::background(), {"hi", "Cherry"});
    EXPECT_EQ(res.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(res.error().text(), c.errText) << c.name;
    }
    EXPECT_EQ(f.count("POST"), c.posts) << c.name;
    // An assertion that stops the test, since the delays are compared just below. The download
    // succeeds at its first try and adds no pause of its own.
    ASSERT_EQ(f.pauses.size(), c.pauses) << c.name;
    if (c.pauses == 2) {
      EXPECT_EQ(f.pauses, (std::vector<base::Duration>{milliseconds(200), milliseconds(400)})) << c.name;
    }
  }
}

// The key is echoed near the start of the reply, within the part that is kept, so shortening alone
// would not remove it.
TEST(DashScope, ReplyTextIsCutAndNeverHoldsTheKey) {
  DashScopeFixture f;
  f.server.on("POST", kPostPath, testlib::Reply{.status = 400, .body = std::string("bad key ") + kKey + std::string(300, 'y')});
  auto res = f.makeClient().Synthesize(base::Context::background(), {"hi", "Cherry"});
  ASSERT_FALSE(res.ok());
  const std::string text = res.error().text();
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_TRUE(text.starts_with("tts: DashScope 400: bad key ")) << text;
  EXPECT_TRUE(text.ends_with("y…")) << text;
  // The limit of 200 bytes covers the reply text alone. The prefix adds 20 bytes and the ellipsis
  // 3 in UTF-8, 223 in total.
  EXPECT_EQ(text.size(), std::string("tts: DashScope 400: ").size() + 200 + std::string("…").size());
}

TEST(DashScope, TransportFailuresAreRetried) {
  DashScopeFixture f;
  // Sends 2 of the 10 body bytes and closes the connection, so the client meets a broken transfer
  // instead of an error status.
  f.server.on("POST", kPostPath, testlib::Reply{.body = "0123456789", .cutAfter = 2, .close = true});
  auto res = f.makeClient().Synthesize(base::Context::background(), {"hi", "Cherry"});
  ASSERT_FALSE(res.ok());
  // The kind of transport failure must survive up to the caller, who can then tell it from a
  // refusal by the service.
  EXPECT_TRUE(base::http::failure_kind(res.error()).has_value()) << res.error().text();
  EXPECT_EQ(f.count("POST"), 3u);
  EXPECT_EQ(f.pauses.size(), 2u);
  EXPECT_EQ(res.error().text().find(kKey), std::string::npos);
}

// A reply that arrives intact but holds no URL, or is not JSON, is final: repeating the request is
// reserved for transport and server errors.
TEST(DashScope, ReplyWithoutAudioURL) {
  DashScopeFixture f;
  f.server.on("POST", kPostPath, testlib::Reply{.body = R"({"code":"Throttling","message":"slow \"down\""})"});
  auto res = f.makeClient().Synthesize(base::Context::background(), {"hi", "Cherry"});
  ASSERT_FALSE(res.ok());
  // The service's code and message are quoted and escaped, so quotes inside the message cannot be
  // confused with its end.
  EXPECT_EQ(res.error().text(), R"(tts: DashScope returned no audio url (code="Throttling" msg="slow \"down\""))");
  EXPECT_EQ(f.count("POST"), 1u);

  // Scripting the same method and path again replaces the earlier reply.
  f.server.on("POST", kPostPath, testlib::Reply{.body = "not json"});
  res = f.makeClient().Synthesize(base::Context::background(), {"hi2", "Cherry"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().text().starts_with("tts: decode response: ")) << res.error().text();
  // Counts both halves of the test: one POST from the first call and one from this.
  EXPECT_EQ(f.count("POST"), 2u);
}

// The download has its own attempts: 502 and 503 are repeated, 404 and an empty body are not. A
// repeated download must not repeat the synthesis request, hence one POST in each case.
TEST(DashScope, DownloadStep) {
  struct Case {
    std::string name;
    std::vector<testlib::Reply> replies;  // the last repeats
    std::size_t gets;
    std::string errText;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {"empty body", {testlib::Reply{.body = ""}}, 1, "tts: downloaded audio is empty"},
           {"404", {testlib::Reply{.status = 404, .body = "gone"}}, 1, "tts: download audio 404"},
           {"502 then ok", {testlib::Reply{.status = 502}, testlib::Reply{.body = wav()}}, 2, ""},
           {"503 always", {testlib::Reply{.status = 503}}, 3, "tts: download audio 503"},
           {"not audio", {testlib::Reply{.body = "not audio"}}, 1,
            "语音合成返回的不是可播放的音频(9 字节): "},
       }) {
    DashScopeFixture f;
    f.server.on("POST", kPostPath, testlib::Reply{.body = f.okReply()});
    std::atomic<std::size_t> n{0};
    f.server.on("GET", "/audio/clip.wav", [&, c](const testlib::RecordedRequest&) {
      return c.replies[std::min(n++, c.replies.size() - 1)];
    });
    auto res = f.makeClient().Synthesize(base::Context::background(), {"hi", "Cherry"});
    EXPECT_EQ(f.count("GET"), c.gets) << c.name;
    EXPECT_EQ(f.count("POST"), 1u) << c.name;
    if (c.errText.empty()) {
      EXPECT_TRUE(res.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(res.ok()) << c.name;
    // Compared as a prefix because the message for unplayable audio goes on with a detail after
    // the byte count; "not audio" is 9 bytes long.
    EXPECT_TRUE(res.error().text().starts_with(c.errText)) << c.name << ": " << res.error().text();
    EXPECT_TRUE(listDir(f.cacheDir()).empty()) << c.name << ": nothing written";
  }
}

// The URL comes from the service's reply, so its scheme is checked before use. A file: address
// must fail without reading the disk or sending a second request.
TEST(DashScope, AudioOnlyOverHTTP) {
  DashScopeFixture f;
  f.server.on("POST", kPostPath, testlib::Reply{.body = R"({"output":{"audio":{"url":"file:///etc/passwd"}}})"});
  auto res = f.makeClient().Synthesize(base::Context::background(), {"hi", "Cherry"});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(f.count("GET"), 0u);
  EXPECT_EQ(f.server.requestCount(), 1u);
}

// An empty key is caught before anything is sent, so the caller gets a clear message instead of a
// 401.
TEST(DashScope, NoKeyFailsWithoutRequest) {
  DashScopeFixture f;
  auto res = f.makeClient("").Synthesize(base::Context::background(), {"hi", "Cherry"});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "tts: DashScope API key (TTSToken) is empty");
  EXPECT_EQ(f.server.requestCount(), 0u);
  EXPECT_TRUE(listDir(f.cacheDir()).empty());
}

// A provider scripted by the test: it may substitute a voice or fail.
class scriptedProvider : public provider {
 public:
  std::string audio = wav();
  // Left empty, the client stores the clip as .wav.
  std::string ext;
  // A default error counts as no error, so the provider succeeds until a test sets this.
  base::Error fail;
  bool substitute = false;
  int calls = 0;
  std::vector<std::string> styles;

  std::string name() const override { return "scripted"; }
  std::string defaultVoice() const override { return "longanhuan"; }
  base::Result<ProviderResult> synthesize(const base::Context& ctx, const std::string&,
                                          const std::string& voice) override {
    // Counted before the failure check, so calls includes attempts that fail.
    ++calls;
    if (fail) return fail;
    if (substitute) {
      // The substitution is reported through a trace carried by the context, not through the
      // result, and the audio is returned as usual. traceOf gives null when the context has no
      // trace.
      if (auto t = traceOf(ctx)) t->fallback = VoiceFallback{voice, "longanhuan", "voice not offered"};
    }
    return ProviderResult{audio, ext};
  }
  // Passes on to synthesize, so calls counts styled and plain requests alike while styles lists
  // the styled ones.
  base::Result<ProviderResult> synthesizeStyled(const base::Context& ctx, const std::string& text,
                                                const std::string& voice, const std::string& style) override {
    styles.push_back(style);
    return synthesize(ctx, text, voice);
  }
};

struct ClientFixture {
  testlib::TempDir tmp;
  // Not owned: it points into the provider held by c and is valid as long as c is. Tests use it to
  // change the script after the client is built.
  scriptedProvider* p = nullptr;
  std::unique_ptr<client> c;
  ClientFixture() {
    auto owned = std::make_unique<scriptedProvider>();
    // Must be read before the move below, which leaves owned empty.
    p = owned.get();
    c = std::make_unique<client>(std::move(owned), tmp.path() + "/cache");
  }
  std::string dir() const { return tmp.path() + "/cache"; }
  // Takes text before voice, while cacheKey wants voice before text.
  std::string key(const std::string& text, const std::string& voice) const { return cacheKey("scripted", voice, text); }
};

TEST(Client, FallbackClipWrittenAndReportedAfterRename) {
  ClientFixture f;
  f.p->substitute = true;
  std::vector<VoiceFallback> seen;
  bool fileThere = false;
  // The clip is filed under the voice that was asked for, with ".fallback" marking that another
  // voice speaks. That keeps it from passing for the real clip later.
  const std::string want = f.dir() + "/" + f.key("hi", "Nobody") + ".fallback.wav";
  base::Context ctx = WithVoiceFallbackHook(base::Context::background(), [&](const VoiceFallback& fb) {
    seen.push_back(fb);
    // Looked up inside the hook, because a check after Synthesize returns could not show that the
    // file was in place before the report.
    fileThere = fs::exists(want);
  });
  auto res = f.c->Synthesize(ctx, {"hi", "Nobody"});
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->Path, want);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Requested, "Nobody");
  EXPECT_EQ(seen[0].Used, "longanhuan");
  EXPECT_EQ(seen[0].Reason, "voice not offered");
  EXPECT_TRUE(fileThere);
}

// A substitute clip is reused just for a limited time, so that the requested voice gets another
// chance. The two ages bracket the limit, which lies between 9 and 11 minutes.
TEST(Client, FallbackClipFreshVersusStale) {
  struct Case {
    std::string name;
    base::Duration age;
    bool served;
  };
  for (const Case& c : std::vector<Case>{{"9 minutes", minutes(9), true}, {"11 minutes", minutes(11), false}}) {
    ClientFixture f;
    fs::create_directories(f.dir());
    const std::string fb = f.dir() + "/" + f.key("hi", "Nobody") + ".fallback.wav";
    testlib::writeFile(fb, wav());
    // Age is judged by the file's modification time, so moving it back stands in for waiting.
    fs::last_write_time(fb, fs::file_time_type::clock::now() - c.age);
    std::vector<VoiceFallback> seen;
    base::Context ctx =
        WithVoiceFallbackHook(base::Context::background(), [&](const VoiceFallback& v) { seen.push_back(v); });
    auto res = f.c->Synthesize(ctx, {"hi", "Nobody"});
    ASSERT_TRUE(res.ok()) << c.name;
    // Reuse must still tell the caller that the voice differs. The provider was not called, so
    // Used matches its default voice and Reason is empty.
    if (c.served) {
      EXPECT_EQ(res->Path, fb) << c.name;
      EXPECT_EQ(f.p->calls, 0) << c.name;
      ASSERT_EQ(seen.size(), 1u) << c.name;
      EXPECT_EQ(seen[0].Requested, "Nobody");
      EXPECT_EQ(seen[0].Used, "longanhuan");
      EXPECT_EQ(seen[0].Reason, "");
    } else {
      // A stale clip leads to a new synthesis. The provider does not substitute this time, so the
      // clip gets its regular name, the old fallback file is removed and the hook stays silent.
      EXPECT_EQ(f.p->calls, 1) << c.name;
      EXPECT_FALSE(fs::exists(fb)) << c.name;
      EXPECT_EQ(res->Path, f.dir() + "/" + f.key("hi", "Nobody") + ".wav") << c.name;
      EXPECT_TRUE(seen.empty()) << c.name;
    }
  }
}

TEST(Client, EmptyAndTemporaryFilesAreNotServed) {
  ClientFixture f;
  fs::create_directories(f.dir());
  const std::string k = f.key("hi", "Cherry");
  // An empty file under the right key must count as a miss, and so must an unfinished .tmp file
  // even though its content is playable.
  testlib::writeFile(f.dir() + "/" + k + ".mp3", "");
  testlib::writeFile(f.dir() + "/" + k + ".abc.tmp", wav());
  auto res = f.c->Synthesize(base::Context::background(), {"hi", "Cherry"});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(f.p->calls, 1);
  EXPECT_EQ(res->Path, f.dir() + "/" + k + ".wav");
  // The new clip takes the place of the empty .mp3, while the .tmp file is left alone.
  EXPECT_EQ(listDir(f.dir()), (std::vector<std::string>{k + ".abc.tmp", k + ".wav"}));
}

TEST(Client, StylesAndKeys) {
  ClientFixture f;
  f.p->ext = "mp3";
  f.p->audio = wav();  // content decides validity; the extension is the provider's
  auto plain = f.c->Synthesize(base::Context::background(), {"hi", "Cherry", std::nullopt, ""});
  // A style of nothing but white space, including the wide U+3000 space, counts as no style and
  // shares the plain clip.
  auto blank = f.c->Synthesize(base::Context::background(), {"hi", "Cherry", std::nullopt, " \u3000\t"});
  auto a = f.c->Synthesize(base::Context::background(), {"hi", "Cherry", std::nullopt, "  warm "});
  auto b = f.c->Synthesize(base::Context::background(), {"hi", "Cherry", std::nullopt, "calm"});
  ASSERT_TRUE(plain.ok() && blank.ok() && a.ok() && b.ok());
  EXPECT_EQ(plain->Path, blank->Path);
  EXPECT_EQ(plain->Path, f.dir() + "/" + f.key("hi", "Cherry") + ".mp3");
  // The trimmed style joins the text after a NUL byte, which sets it apart from words that are
  // spoken. The NUL is appended as a char because a string literal would end there.
  EXPECT_EQ(a->Path, f.dir() + "/" + f.key(std::string("hi") + '\0' + "style:warm", "Cherry") + ".mp3");
  EXPECT_NE(a->Path, b->Path);
  EXPECT_EQ(a->Text, "hi");
  // Four calls but three syntheses: the blank style is served from the plain clip.
  EXPECT_EQ(f.p->calls, 3);
  EXPECT_EQ(f.p->styles, (std::vector<std::string>{"warm", "calm"}));
}

TEST(Client, FailuresWriteNothingAndReportNothing) {
  ClientFixture f;
  // With substitution on, the garbage case below does record a fallback. The hook must stay silent
  // all the same, because no clip was stored.
  f.p->substitute = true;
  int hooks = 0;
  base::Context ctx = WithVoiceFallbackHook(base::Context::background(), [&](const VoiceFallback&) { ++hooks; });

  const base::Error boom = base::sentinel("provider down");
  f.p->fail = boom;
  auto res = f.c->Synthesize(ctx, {"hi", "Cherry"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().same(boom)) << "returned unchanged";

  f.p->fail = base::Error();
  f.p->audio = "garbage!";
  res = f.c->Synthesize(ctx, {"hi", "Cherry"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().text().starts_with("语音合成返回的不是可播放的音频(8 字节): ")) << res.error().text();
  EXPECT_TRUE(listDir(f.dir()).empty());
  EXPECT_EQ(hooks, 0);

  // A cache folder that cannot be made.
  testlib::writeFile(f.tmp.path() + "/file", "x");
  // The parent of this cache path is a regular file, so creating the folder fails whatever rights
  // the test runs with.
  client blocked(std::make_unique<scriptedProvider>(), f.tmp.path() + "/file/cache");
  res = blocked.Synthesize(ctx, {"hi", "Cherry"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().text().starts_with("tts: create cache dir: ")) << res.error().text();
  EXPECT_EQ(hooks, 0);
}

TEST(Client, DefaultCacheDirAndSettings) {
  testlib::TempDir tmp;
  {
    ScopedEnv xdg("XDG_CACHE_HOME", tmp.path().c_str());
    EXPECT_EQ(defaultCacheDir(), tmp.path() + "/Quillon/tts");

    // A local type with just these two fields is enough, so NewClient takes any settings type that
    // has them.
    struct Settings {
      std::string TTSProvider, TTSToken;
    };
    // An unimplemented provider lets the call run through the whole client without touching the
    // network.
    auto s = NewClient(Settings{"volc", kKey});
    auto res = s->Synthesize(base::Context::background(), {"hi", "Cherry"});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().text(), "tts: provider \"volc\" not implemented yet");
    EXPECT_NE(dynamic_cast<client*>(s.get()), nullptr) << "the caching client, which follows styles";
  }
  // A cache folder the system cannot name falls back to TMPDIR.
  ScopedEnv xdg("XDG_CACHE_HOME", "relative/path");
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  EXPECT_EQ(defaultCacheDir(), tmp.path() + "/Quillon/tts");
  // An empty TMPDIR is treated like an unset one and leads to /tmp.
  ScopedEnv noTmp("TMPDIR", "");
  EXPECT_EQ(defaultCacheDir(), "/tmp/Quillon/tts");
}

TEST(Errors, PermanentOnlyWhenAsked) {
  // An error opts in by also implementing PermanentCapable. IsPermanent looks for that interface,
  // through wrapping errors too, and not at the text, so a plain message or an empty error is not
  // permanent.
  struct Refusal : base::ErrorNode, PermanentCapable {
    Refusal() : base::ErrorNode("refused") {}
    bool Permanent() const override { return true; }
  };
  base::Error refusal = base::Error::of(std::make_shared<Refusal>());
  EXPECT_TRUE(IsPermanent(refusal));
  EXPECT_TRUE(IsPermanent(base::errorf("wrapped: {}", refusal)));
  EXPECT_FALSE(IsPermanent(base::Error::make("tts: DashScope 500: x")));
  EXPECT_FALSE(IsPermanent(base::Error()));
  EXPECT_EQ(ErrNoAPIKey.text(), "声音克隆需要阿里云百炼（DashScope）API Key，请先在「声音克隆」页填写");
}

TEST(Context, ValuesReachTheKit) {
  base::Context ctx = WithMaxAttempts(base::Context::background(), 2);
  // Set through the tts function and read back through the base one, so both must use the same
  // context entry.
  EXPECT_EQ(base::max_synth_attempts(ctx), 2);
  ReportVoiceFallback(ctx, VoiceFallback{"a", "b", "c"});  // no hook: nothing happens
  EXPECT_EQ(traceOf(ctx), nullptr);
}

}  // namespace tts_test
}  // namespace tts

namespace tts {
namespace tts_test {

TEST(DashScope, CancelledContextEndsTheCall) {
  DashScopeFixture f;
  f.server.on("POST", kPostPath, testlib::Reply{.body = f.okReply()});
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  // Cancelled before the call starts. The scripted reply would let the request through, so the
  // error can come from the context alone, and cancellation must not be treated as a failure worth
  // a pause and another attempt.
  cancel();
  auto res = f.makeClient().Synthesize(ctx, {"hi", "Cherry"});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::is(res.error(), base::ErrCanceled)) << res.error().text();
  EXPECT_TRUE(f.pauses.empty());
  EXPECT_TRUE(listDir(f.cacheDir()).empty());
}

}  // namespace tts_test
}  // namespace tts

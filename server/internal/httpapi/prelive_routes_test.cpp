// The pre-live checks through the handler: a real database, a signed-in account against a fake
// cloud on 127.0.0.1, a scripted player and a scripted synthesizer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/decode.h"
#include "audio/silent_player.h"
#include "audio/player.h"
#include "audio/tone.h"
#include "base/json.h"
#include "base/text.h"
#include "home/home.h"
#include "feed/anchor.h"
#include "httpapi/prelive_routes.h"
#include "httpapi/server.h"
#include "testlib/test_server.h"
#include "liveloop/loop.h"
#include "script/writer.h"
#include "store/store.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/raw_http.h"
#include "tts/presets.h"
#include "tts/tts.h"

namespace httpapi {
namespace prelive_routes_test {

using namespace std::chrono_literals;
using base::json::Value;
using testlib::Reply;

// Runs the pre-live check route against scripted neighbours and compares each light's level and
// text. A rig joins a temporary database, a fake cloud, a player and a synthesizer into one
// server, and a test changes these before it sends a request. The handler's answer is read back as
// JSON, while the player and the synthesizer keep records of what they were asked to do. The
// synthesis runs on a thread of its own, so those records are locked and a test can watch it
// outlive the answer. The wall clock is fixed, which makes the spoken sentence predictable.
const char* const kToken = "tok";
const char* const kSelf = "/api/v1/model-gateway/self";
const char* const kLogin = "/api/v1/auth/login/password";

// Lists fixed devices over a silent player; records what it was asked to do.
class PreLivePlayer final : public audio::Player {
 public:
  // One device of each kind the device check tells apart. The tests use "0c" as an ID that is not
  // listed.
  std::vector<audio::Device> devices = {{"01", "MacBook Pro Speakers", true, audio::kKindBuiltin},
                                        {"0a", "BlackHole 2ch", false, audio::kKindVirtual},
                                        {"0b", "USB Headset", false, audio::kKindWired}};
  // An empty error means success. A test sets one to make listing, selecting or queueing fail.
  base::Error listError, setError, queueError;
  bool silent = false;  // the stand-in of a server whose audio system did not start

  base::Error Clear() override { return inner_->Clear(); }
  std::vector<types::AudioRef> ClearAll() override { return inner_->ClearAll(); }
  // A list error wins over the device list, as when the audio system cannot be read.
  base::Result<std::vector<audio::Device>> Devices() override {
    if (listError) return listError;
    return devices;
  }
  base::Error Enqueue(types::AudioRef ref, audio::Priority p) override {
    // Returns before recording, so a refused clip does not show up in tests().
    if (queueError) return queueError;
    {
      // The text is copied before ref is moved into the inner player, and the lock is released
      // before that call.
      std::lock_guard lk(mu_);
      queued_.emplace_back(ref.Text, p);
    }
    return inner_->Enqueue(std::move(ref), p);
  }
  std::shared_ptr<audio::EventChan> Events() override { return inner_->Events(); }
  int QueueLen() override { return inner_->QueueLen(); }
  // Records the ID even when setError makes the call fail, so selected() counts attempts. The
  // inner player is not told of the device.
  base::Error SetDevice(const std::string& id) override {
    std::lock_guard lk(mu_);
    selected_.push_back(id);
    return setError;
  }
  base::Error Stop() override { return inner_->Stop(); }
  // Built here instead of asking the inner player, which is itself a silent one: only the test's
  // flag decides whether the server believes it can be heard.
  audio::Status Status() override {
    audio::Status st;
    st.Silent = silent;
    return st;
  }

  std::vector<std::string> selected() {
    std::lock_guard lk(mu_);
    return selected_;
  }
  // The clips queued at the priority of tests.
  std::vector<std::string> tests() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [text, p] : queued_) {
      if (p == audio::Priority::Pause) out.push_back(text);
    }
    return out;
  }

 private:
  std::shared_ptr<audio::SilentPlayer> inner_ = *audio::NewSilentPlayer(5ms);
  // Guards the two records below, which the server's threads write while a test reads them.
  std::mutex mu_;
  std::vector<std::string> selected_;
  std::vector<std::pair<std::string, audio::Priority>> queued_;
};

// Answers with the test chime; records every call as "kind|text|voice|base". It can fail,
// report voice substitutions, or hang until its context ends or until released.
class PreLiveSpeech final : public tts::Synthesizer {
 public:
  // This and the switches below are read without a lock on the synthesis thread, so a test sets
  // them before it sends the request.
  base::Error fail;
  std::vector<base::VoiceFallback> fallbacks;
  bool untilDone = false;       // wait for the context's end, then fail with its error
  bool untilReleased = false;   // ignore the context; wait for release()
  // Atomic because tests poll it while the synthesis may still be running. It becomes true when a
  // call returns, whatever the result.
  std::atomic<bool> finished{false};

  // The flag stays set, so a synthesis that starts waiting after this call returns at once.
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  // kind: "base" with a base instruction, "styled" with a style alone, else "plain".
  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const tts::SpeechRequest& q) override {
    // A base instruction takes precedence over a style alone; the style is appended to it without
    // a separator. With preset "calm", voice "v-req" and no style, the record ends in "|v-req|"
    // and the instruction.
    if (q.Base) return answer(ctx, "base|" + q.Text + "|" + q.Voice + "|" + *q.Base + q.Style, q.Text);
    if (!q.Style.empty()) return answer(ctx, "styled|" + q.Text + "|" + q.Voice + "|" + q.Style, q.Text);
    return answer(ctx, "plain|" + q.Text + "|" + q.Voice, q.Text);
  }

 private:
  base::Result<types::AudioRef> answer(const base::Context& ctx, std::string call, const std::string& text) {
    {
      std::lock_guard lk(mu_);
      // Recorded before any waiting below, so a test can poll calls() to learn that the synthesis
      // has begun.
      calls_.push_back(std::move(call));
    }
    // The destructor sets the flag on each way out of answer(), errors included. It is declared
    // before the wait's lock, so that lock is already released when the flag turns true.
    struct mark {
      std::atomic<bool>& f;
      ~mark() { f = true; }
    } done{finished};
    if (untilDone) {
      // Ends with the context's own error, so the route sees a passed deadline or a cancellation
      // just as from a synthesizer that obeys its context.
      ctx.wait();
      return ctx.err();
    }
    if (untilReleased) {
      std::unique_lock lk(mu_);
      // The predicate covers a release() that came before the wait as well as spurious wake-ups.
      cv_.wait(lk, [&] { return released_; });
      return base::Error::make("too late");
    }
    // Goes through the hook the route placed in the context. The reports arrive in list order and
    // before the result, so the route can look for one once it has the clip.
    for (const auto& fb : fallbacks) tts::ReportVoiceFallback(ctx, fb);
    if (fail) return fail;
    // The tone gives the clip a real playing time; the text is replaced so the player's record
    // shows which sentence was queued.
    types::AudioRef ref = audio::TestTone();
    ref.Text = text;
    return ref;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> calls_;
};

// Lets a loop be built without a script service. Each method answers with an error, so a live room
// has only the lines the test gives it.
class NoWriter final : public script::Writer {
 public:
  base::Result<std::vector<types::ScriptLine>> GenerateLines(const base::Context&, const types::ScriptRule&,
                                                             const std::vector<types::Product>&) const override {
    return base::Error::make("no writer");
  }
  base::Result<script::Round> GenerateRound(const base::Context&, const script::Request&) const override {
    return script::ErrNotOffered;
  }
  base::Result<std::string> Reply(const base::Context&, const types::ScriptRule&, const std::vector<types::Product>&,
                                  const std::string&, const std::string&) const override {
    return script::ErrNotOffered;
  }
};

// A fixed wall time for the test sentence.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::seconds(1717200000));

// Converts the fixed time in the machine's own zone, as the route does, so the expected sentence
// matches wherever the tests run. The wording itself is pinned by the NameAndClock test.
std::string sentenceAt(const std::string& name) {
  const std::time_t t = std::chrono::system_clock::to_time_t(kAt);
  std::tm local{};
  localtime_r(&t, &local);
  return preflightSentence(name, local);
}

struct Check {
  std::string level, message;
};

struct Answer {
  int code = 0;
  // Stays null when the body is not JSON; the accessors below then report nothing found or false.
  Value json;
  std::string body;

  // An error answer has no list, so this gives an empty array and callers can loop without a
  // check.
  Value checks() const {
    if (json.is_object() && json.contains("checks") && json.at("checks").is_array()) return json.at("checks");
    return Value::array();
  }
  // The check with that code; level "absent" when there is none.
  Check check(const std::string& code) const {
    for (const auto& c : checks()) {
      if (c.value("code", std::string()) == code) {
        return {c.value("level", std::string()), c.value("message", std::string())};
      }
    }
    return {"absent", ""};
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& c : checks()) out.push_back(c.value("code", std::string()));
    return out;
  }
  // A missing field reads as false, so expecting false also passes on an error answer; tests check
  // the code or a light's level beside it.
  bool ok() const { return json.value("ok", false); }
  bool played() const { return json.value("played", false); }
};

// Turning off player or speech hands the server a null pointer; turning off signIn skips the
// login, leaving the session without a token.
struct Options {
  bool player = true;
  bool speech = true;
  bool signIn = true;
};

struct PreLiveRig {
  testlib::FakeHttpServer cloud;
  testlib::TempDir dir;
  std::shared_ptr<store::SQLite> db = *store::NewSQLite(dir.path() + "/quillon.db");
  std::shared_ptr<home::Manager> mgr;
  std::shared_ptr<PreLivePlayer> player = std::make_shared<PreLivePlayer>();
  std::shared_ptr<PreLiveSpeech> speech = std::make_shared<PreLiveSpeech>();
  std::shared_ptr<liveloop::Loop> loop;
  std::unique_ptr<Server> s;
  HandlerFunc h;

  // The cloud's replies are registered before anything asks for them. The login is a real one
  // against the fake cloud and leaves the token T1 in the session. The quota of 5000 lies above
  // the warning threshold of 2000, so credits pass unless a test changes it.
  explicit PreLiveRig(Options o = {}, bool withLoop = false) {
    mgr = home::NewManager(dir.path() + "/session.json", {.HomeBase = cloud.baseURL()});
    if (o.signIn) {
      cloud.on("POST", kLogin, Reply{.body = R"({"code":0,"data":{"token":"T1"}})"});
      EXPECT_FALSE(mgr->Login(base::Context::background(), "13800000000", "pw"));
    }
    quota(5000);
    // Only the server loses the part. The member stays valid, so a test can still check that it
    // was not used.
    std::shared_ptr<audio::Player> p = o.player ? player : nullptr;
    std::shared_ptr<tts::Synthesizer> t = o.speech ? speech : nullptr;
    // The loop gets the same player and synthesizer as the checks, so in a live test their records
    // mix both kinds of work.
    if (withLoop) loop = liveloop::New(std::make_shared<NoWriter>(), t, player, db, db);
    s = New(kToken, nullptr, db, loop, p, mgr, nullptr, nullptr, t);
    // Set after New() because the clock belongs to the route object; only the pre-live checks see
    // the fixed time.
    s->prelive.clock = base::TimeSource(nullptr, [] { return kAt; });
    h = s->Handler();
  }
  // The server goes first: it uses the loop, and its background synthesis has to end before the
  // loop is closed and the other members are destroyed.
  ~PreLiveRig() {
    s.reset();
    if (loop) loop->Close();
  }

  // Calling it again replaces the earlier reply, which is how a test overrides the 5000 set by the
  // constructor.
  void quota(std::int64_t q) {
    cloud.on("GET", kSelf, Reply{.body = R"({"code":0,"data":{"username":"u","quota":)" + std::to_string(q) + "}}"});
  }

  Answer call(const std::string& target, const std::string& body = "") {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    auto r = Request::withBody("POST", target, hs, body);
    httpserver::ResponseRecorder w;
    // The handler runs in the calling thread, so the answer is complete when this returns.
    h(w, r);
    auto v = base::json::parse(w.body());
    return Answer{w.code(), v.ok() ? *v : Value(), w.body()};
  }
  // The query is appended as it stands and so must bring its own "?".
  Answer preflight(const std::string& room, const std::string& body, const std::string& query = "") {
    return call("/api/rooms/" + room + "/preflight" + query, body);
  }

  types::Product product(const std::string& title) {
    types::Product p;
    p.Title = title;
    // Returns the stored copy, whose ID the room and its script refer to.
    return *db->PutProduct(p);
  }
  types::ScriptRule host(const std::string& name, const std::string& voice = "", const std::string& preset = "",
                         bool enabled = true) {
    types::ScriptRule r;
    r.Name = name;
    r.Voice = voice;
    r.TTSPreset = preset;
    r.Enabled = enabled;
    return *db->PutRule(r);
  }
  // A room of the products (each with its number of script lines) and hosts.
  std::string room(const std::vector<std::pair<types::Product, int>>& products,
                   const std::vector<types::ScriptRule>& hosts) {
    types::Room room;
    room.Name = "早场";
    for (const auto& h : hosts) room.HostIDs.push_back(h.ID);
    auto stored = *db->PutRoom(room);
    std::vector<types::RoomProduct> items;
    for (const auto& [p, n] : products) {
      items.push_back(types::RoomProduct{p.ID, 0, false});
      std::vector<types::RoomScriptLine> lines;
      for (int i = 0; i < n; ++i) {
        types::RoomScriptLine l;
        l.Type = "卖点";
        l.Text = p.Title + "第" + std::to_string(i) + "句";
        lines.push_back(l);
      }
      if (n > 0) {
        // A result is tested with ok(), while a plain error, as from SetRoomProducts below, is
        // false on success.
        EXPECT_TRUE(db->SetRoomScript(stored.ID, p.ID, lines).ok());
      }
    }
    EXPECT_FALSE(db->SetRoomProducts(stored.ID, items));
    return stored.ID;
  }
  // Two scripted products (1 and 2 lines) and the host 小美 with voice "v-host".
  std::string readyRoom() {
    return room({{product("保温杯"), 1}, {product("手机壳"), 2}}, {host("小美", "v-host")});
  }
  // The address matters as well as the flag: the dashboard counts as signed in, the login page
  // does not, as the ConsoleStates test shows.
  void consoleSignedIn() { s->prelive.anchor->heartbeat("https://anchor.douyin.com/anchor/dashboard", true); }
};

// For output "pc" only a virtual device is ok, so this choice keeps the device light out of the
// way when a test looks at another one.
const char* const kPCVirtual = R"({"output":"pc","deviceId":"0a","maxHours":3})";

TEST(PreLiveRoutes, ReadyRoomPassesEveryCheckAndPlaysTheTestSentence) {
  PreLiveRig rig;
  const std::string room = rig.readyRoom();
  rig.consoleSignedIn();

  auto a = rig.preflight(room, kPCVirtual, "?play=1");
  ASSERT_EQ(a.code, 200) << a.body;
  // The order is fixed although the account and the speech are checked at the same time: the
  // lights are put together after both have finished.
  EXPECT_EQ(a.codes(), (std::vector<std::string>{"login", "credits", "products", "scripts", "host", "device", "tts",
                                                 "comments"}));
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"login", "ok", "已登录云端账号"},
      {"credits", "ok", "积分余额 5000"},
      {"products", "ok", "已选 2 个商品"},
      {"scripts", "ok", "2 个商品都有话术,共 3 句"},
      {"host", "ok", "主播:小美"},
      {"device", "ok", "声音输出到虚拟声卡「BlackHole 2ch」"},
      {"tts", "ok", "主播「小美」的音色合成正常"},
      {"comments", "ok", "抖音中控台已连接,可以读取评论"},
  };
  for (const auto& [code, level, message] : want) {
    EXPECT_EQ(a.check(code).level, level) << code;
    EXPECT_EQ(a.check(code).message, message) << code;
  }
  EXPECT_TRUE(a.ok());

  // The sentence in the host's voice, played on the chosen device at the priority of tests.
  const std::string sentence = sentenceAt("小美");
  // Exactly one synthesis. It is "plain" because the host has no preset, and it uses "v-host"
  // because the request names no voice.
  EXPECT_EQ(rig.speech->calls(), std::vector<std::string>{"plain|" + sentence + "|v-host"});
  EXPECT_EQ(rig.player->selected(), std::vector<std::string>{"0a"});
  EXPECT_EQ(rig.player->tests(), std::vector<std::string>{sentence});
  EXPECT_TRUE(a.played());
  // Measured from the same tone and cut to whole milliseconds as the route does, so no length is
  // written into the test.
  auto tone = audio::Duration(audio::TestTone());
  ASSERT_TRUE(tone.ok());
  EXPECT_EQ(a.json.value("durationMs", std::int64_t(0)),
            std::chrono::duration_cast<std::chrono::milliseconds>(*tone).count());
  EXPECT_GT(a.json.value("durationMs", std::int64_t(0)), 0);
  // The account was read with the session's token.
  bool sawSelf = false;
  // The login went to another path and without this token, so only requests to the account path
  // are looked at.
  for (const auto& r : rig.cloud.requests()) {
    if (r.path == kSelf) sawSelf = r.header("Authorization") == "Bearer T1";
  }
  EXPECT_TRUE(sawSelf);
}

TEST(PreLiveRoutes, WithoutPlayNothingIsPlayedAndOnlyTheExactOneAsksForIt) {
  // The route compares the value with "1" exactly. Each query gets a fresh rig, so the single call
  // counted below is this request's own.
  for (const std::string query : {"", "?play=true", "?play=0", "?play=1x"}) {
    PreLiveRig rig;
    const std::string room = rig.readyRoom();
    auto a = rig.preflight(room, kPCVirtual, query);
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.check("tts").message, "主播「小美」的音色合成正常") << query;
    EXPECT_FALSE(a.played()) << query;
    // The default of -1 tells a missing field from the 0 that is expected.
    EXPECT_EQ(a.json.value("durationMs", std::int64_t(-1)), 0) << query;
    EXPECT_TRUE(rig.player->selected().empty()) << query;
    EXPECT_TRUE(rig.player->tests().empty()) << query;
    EXPECT_EQ(rig.speech->calls().size(), 1u) << query;
  }
}

TEST(PreLiveRoutes, RoomAndBodyErrors) {
  PreLiveRig rig;
  // The room is looked up before the body is read, so an unknown room answers 404 whatever the
  // body holds.
  auto missing = rig.preflight("room-nope", "");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.json.value("error", std::string()), "直播间不存在");
  const std::string room = rig.readyRoom();
  EXPECT_EQ(rig.preflight(room, "{not json").code, 400);
  EXPECT_EQ(rig.preflight(room, R"({"deviceId":7})").code, 400);
  // A blank body is all fields empty: no device chosen, no voice requested.
  auto blank = rig.preflight(room, "  \n");
  ASSERT_EQ(blank.code, 200) << blank.body;
  EXPECT_EQ(blank.check("device").message, "还没有选择输出设备");
  EXPECT_FALSE(blank.ok());
}

TEST(PreLiveAccount, SignInAndCredits) {
  {
    PreLiveRig rig(Options{.signIn = false});
    auto a = rig.preflight(rig.readyRoom(), kPCVirtual);
    EXPECT_EQ(a.check("login").level, "fail");
    EXPECT_EQ(a.check("login").message, "还没有登录云端账号,主播的话术和语音都走账号,请先登录");
    // Without a token the account check stops after the login light; no balance is asked for, so
    // that light is missing rather than failing.
    EXPECT_EQ(a.check("credits").level, "absent");
    EXPECT_FALSE(a.ok());
  }
  struct Row {
    std::int64_t quota;
    std::string level, message;
  };
  // The limits on both sides: 2000 is not below the threshold and passes, 1999 warns, and 0 or
  // less fails.
  for (const Row& row : std::vector<Row>{{2000, "ok", "积分余额 2000"},
                                         {1999, "warn", "积分余额只剩 1999,长时间直播可能中途用完"},
                                         {1, "warn", "积分余额只剩 1,长时间直播可能中途用完"},
                                         {0, "fail", "积分余额已用完,主播无法合成语音,请先充值"},
                                         {-5, "fail", "积分余额已用完,主播无法合成语音,请先充值"}}) {
    PreLiveRig rig;
    rig.quota(row.quota);
    auto a = rig.preflight(rig.readyRoom(), kPCVirtual);
    EXPECT_EQ(a.check("login").level, "ok");
    EXPECT_EQ(a.check("credits").level, row.level) << row.quota;
    EXPECT_EQ(a.check("credits").message, row.message) << row.quota;
    // A warning leaves the overall result ok; only a failing light turns it off.
    EXPECT_EQ(a.ok(), row.level != "fail") << row.quota;
  }
}

TEST(PreLiveAccount, AnAccountErrorIsAWarningWithTheRedactedText) {
  PreLiveRig rig;
  rig.cloud.on("GET", kSelf,
               Reply{.status = 500,
                     .body = R"({"code":500,"msg":"签名失效 https://oss.example.com/a?Signature=abc&token=T1 Bearer eyJabc.def"})"});
  auto a = rig.preflight(rig.readyRoom(), kPCVirtual);
  EXPECT_EQ(a.check("credits").level, "warn");
  // The address is cut to its host, losing path and query, and the bearer value is masked. The
  // words around them stay readable.
  EXPECT_EQ(a.check("credits").message, "暂时查不到积分余额(签名失效 oss.example.com [已隐藏]),开播后请留意余额");
  EXPECT_TRUE(a.ok());
}

TEST(PreLiveAccount, AnAccountThatDoesNotAnswerIsGivenUpOnAtTheLimit) {
  PreLiveRig rig;
  // The cloud would answer only after 60 s, so the check has to give up on its own. The speech has
  // a separate limit and still passes.
  rig.s->prelive.timing.accountTimeout = 50ms;
  rig.cloud.on("GET", kSelf, Reply{.body = R"({"code":0,"data":{"quota":9000}})", .delay = 60s});
  auto a = rig.preflight(rig.readyRoom(), kPCVirtual);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.check("credits").level, "warn");
  // Only the start is compared; the text of the time-out itself is not pinned here.
  EXPECT_TRUE(a.check("credits").message.starts_with("暂时查不到积分余额(")) << a.check("credits").message;
  EXPECT_EQ(a.check("tts").level, "ok");
}

TEST(PreLiveRoom, MissingContentFailsItsChecksAndSpeechStillRuns) {
  PreLiveRig rig;
  // No products, no enabled host.
  const std::string empty = rig.room({}, {rig.host("关掉的", "v", "", false)});
  auto a = rig.preflight(empty, kPCVirtual);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.check("products").level, "fail");
  EXPECT_EQ(a.check("products").message, "还没有选择商品");
  EXPECT_EQ(a.check("scripts").level, "fail");
  EXPECT_EQ(a.check("scripts").message, "还没有话术(先选择商品再生成)");
  EXPECT_EQ(a.check("host").level, "fail");
  EXPECT_EQ(a.check("host").message, "还没有选择启用的虚拟主播");
  EXPECT_FALSE(a.ok());
  // No host: no self-introduction, no voice, the default voice named.
  EXPECT_EQ(a.check("tts").level, "ok");
  EXPECT_EQ(a.check("tts").message, "默认音色合成正常");
  // The empty part after the last bar is the voice: none is named, so the synthesizer is left to
  // its default.
  EXPECT_EQ(rig.speech->calls(), std::vector<std::string>{"plain|" + sentenceAt("") + "|"});

  // A product without script; two hosts are listed in room order.
  const std::string partial = rig.room({{rig.product("保温杯"), 2}, {rig.product("手机壳"), 0}},
                                       {rig.host("小美"), rig.host("阿强")});
  auto b = rig.preflight(partial, kPCVirtual);
  EXPECT_EQ(b.check("products").message, "已选 2 个商品");
  EXPECT_EQ(b.check("scripts").level, "fail");
  // The missing script fails the scripts light and names the product, while the products light
  // still counts both.
  EXPECT_EQ(b.check("scripts").message, "以下商品还没有话术:手机壳");
  EXPECT_EQ(b.check("host").message, "主播:小美、阿强");
  EXPECT_FALSE(b.ok());
}

TEST(PreLiveDevice, LevelsAndMessages) {
  struct Row {
    std::string body;
    std::string level, message;
    bool silent = false;
  };
  const std::string unheard =
      "音频系统没有启动,声音不会输出到任何设备,开播后直播间会没有声音;请检查声卡或虚拟声卡,然后重新启动程序";
  // Spaces around an ID are trimmed, and an empty output is judged like "pc". The last rows pin
  // the order of the checks: a missing choice fails even on the silent player, while
  // "fake-default", which is not in the list, only warns because silence is checked before the
  // lookup.
  const std::vector<Row> rows = {
      {R"({"output":"pc"})", "fail", "还没有选择输出设备"},
      {R"({"output":"pc","deviceId":"  "})", "fail", "还没有选择输出设备"},
      {R"({"output":"pc","deviceId":"0c"})", "fail", "找不到所选的输出设备,可能已拔出或被停用,请重新选择"},
      {R"({"output":"pc","deviceId":" 0a "})", "ok", "声音输出到虚拟声卡「BlackHole 2ch」"},
      {R"({"output":"pc","deviceId":"0b"})", "warn", "「USB Headset」不是虚拟声卡,直播伴侣采集不到主播声音,直播间会没有声音"},
      {R"({"output":"","deviceId":"01"})", "warn",
       "「MacBook Pro Speakers」不是虚拟声卡,直播伴侣采集不到主播声音,直播间会没有声音"},
      {R"({"output":"phone","deviceId":"0b"})", "ok", "声音输出到「USB Headset」"},
      {R"({"output":"phone","deviceId":"0a"})", "ok", "声音输出到「BlackHole 2ch」"},
      {R"({"output":"phone","deviceId":"01"})", "warn",
       "「MacBook Pro Speakers」不是有线输出,声音只会从电脑扬声器播出,手机需要靠近收音"},
      // The silent stand-in: whatever device is chosen, nothing is heard; the start stays allowed.
      {R"({"output":"pc","deviceId":"0a"})", "warn", unheard, true},
      {R"({"output":"phone","deviceId":"fake-default"})", "warn", unheard, true},
      {R"({"output":"pc"})", "fail", "还没有选择输出设备", true},
  };
  for (const auto& row : rows) {
    PreLiveRig rig;
    rig.player->silent = row.silent;
    auto a = rig.preflight(rig.readyRoom(), row.body, "?play=1");
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.check("device").level, row.level) << row.body;
    EXPECT_EQ(a.check("device").message, row.message) << row.body;
    // A failing device check plays nothing and leaves the device alone; a warning still plays.
    EXPECT_EQ(a.played(), row.level != "fail") << row.body;
    EXPECT_EQ(rig.player->selected().size(), row.level != "fail" ? 1u : 0u) << row.body;
    EXPECT_EQ(a.check("tts").level, "ok") << row.body;
  }
}

// The audio system names the system's default output in English where it has no name of its
// own; the checks name it in the operator's words.
TEST(PreLiveDevice, NamesTheSystemDefaultOutputInTheOperatorsWords) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"output":"pc","deviceId":"0d"})", "「系统默认输出」不是虚拟声卡,直播伴侣采集不到主播声音,直播间会没有声音"},
      {R"({"output":"phone","deviceId":"0d"})", "「系统默认输出」不是有线输出,声音只会从电脑扬声器播出,手机需要靠近收音"},
  };
  for (const auto& [body, message] : rows) {
    PreLiveRig rig;
    // A device that is neither virtual nor wired, so it warns for both outputs and the name
    // appears in each text.
    rig.player->devices.push_back({"0d", "System audio output device", false, audio::kKindOther});
    auto a = rig.preflight(rig.readyRoom(), body, "?play=1");
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.check("device").message, message) << body;
  }
}

TEST(PreLiveDevice, PlayerFailuresAreRedacted) {
  const std::string leaky = "open https://cdn.example.com/dev?Signature=s1&Expires=9 key sk-abcdef1234567890xyz";
  // Shared by the two cases where the player fails after the device check itself had passed; the
  // route then rewrites that light.
  const std::string shown = "输出设备打不开:open cdn.example.com key [已隐藏]";
  {
    PreLiveRig rig(Options{.player = false});
    auto a = rig.preflight(rig.readyRoom(), kPCVirtual, "?play=1");
    EXPECT_EQ(a.check("device").level, "fail");
    EXPECT_EQ(a.check("device").message, "读取不到音频输出设备");
    EXPECT_FALSE(a.played());
  }
  {
    PreLiveRig rig;
    // The device light fails before the speech check starts, so playing is switched off for the
    // request.
    rig.player->listError = base::Error::make(leaky);
    auto a = rig.preflight(rig.readyRoom(), kPCVirtual, "?play=1");
    EXPECT_EQ(a.check("device").message, "读取音频输出设备失败:open cdn.example.com key [已隐藏]");
    EXPECT_FALSE(a.played());
  }
  {
    PreLiveRig rig;
    // The device is listed and virtual, so its light is ok at first. Selecting it fails later,
    // which turns that light to fail but leaves the speech light ok, as the clip was made.
    rig.player->setError = base::Error::make(leaky);
    auto a = rig.preflight(rig.readyRoom(), kPCVirtual, "?play=1");
    EXPECT_EQ(a.check("device").level, "fail");
    EXPECT_EQ(a.check("device").message, shown);
    EXPECT_EQ(a.check("tts").level, "ok");
    EXPECT_FALSE(a.played());
    EXPECT_FALSE(a.ok());
    // Selecting comes before queueing, so a refused device means no clip is queued.
    EXPECT_TRUE(rig.player->tests().empty());
  }
  {
    PreLiveRig rig;
    rig.player->queueError = base::Error::make(leaky);
    auto a = rig.preflight(rig.readyRoom(), kPCVirtual, "?play=1");
    EXPECT_EQ(a.check("device").message, shown);
    EXPECT_FALSE(a.played());
    // The length is worked out before queueing but only reported once the clip is queued, so a
    // refused clip shows 0.
    EXPECT_EQ(a.json.value("durationMs", std::int64_t(-1)), 0);
  }
}

TEST(PreLiveSpeech, FailureMessages) {
  const std::string signedURL =
      "gateway refused https://oss.example.com/v.mp3?Expires=1&OSSAccessKeyId=LTCD6rQqKhPvJo22&Signature=abc";
  struct Row {
    base::Error err;
    std::string message;
  };
  // Deadline, cancellation and missing key are recognised by error identity, even when wrapped,
  // and come before or without the word search. The other rows are matched in the redacted,
  // lower-cased text, so "Not Found" is found as "not found". A text that matches nothing, such as
  // "boom", keeps the general reason.
  const std::vector<Row> rows = {
      {base::errorf("tts: {}", base::ErrDeadlineExceeded), "试播失败:语音合成超时(20 秒内没有返回),请检查网络后重试"},
      {base::errorf("tts: {}", base::ErrCanceled), "试播失败:检查被中断,请重新检查"},
      {base::errorf("tts: dashscope: {}", tts::ErrNoAPIKey), "试播失败:tts: dashscope: " + tts::ErrNoAPIKey.text()},
      {base::Error::make("gateway: 401 Unauthorized"),
       "试播失败:登录已失效或密钥无效,请重新登录后再试。上游返回:gateway: 401 Unauthorized"},
      {base::Error::make("Invalid API-key provided"),
       "试播失败:登录已失效或密钥无效,请重新登录后再试。上游返回:Invalid API-key provided"},
      {base::Error::make("网关: 积分不足"), "试播失败:积分不足,语音合成被拒绝,请先充值。上游返回:网关: 积分不足"},
      {base::Error::make("status 402 insufficient_quota"),
       "试播失败:积分不足,语音合成被拒绝,请先充值。上游返回:status 402 insufficient_quota"},
      {base::Error::make("status 404: model Not Found"),
       "试播失败:语音合成服务暂时不可用(网关返回 404),请稍后再试或联系客服。上游返回:status 404: model Not Found"},
      {base::Error::make("Post: dial tcp 10.0.0.1:443: connection refused"),
       "试播失败:连不上语音合成服务,请检查网络。上游返回:Post: dial tcp 10.0.0.1:443: connection refused"},
      {base::Error::make("boom"), "试播失败:语音合成失败。上游返回:boom"},
      // A signed address keeps its host only; keys and secret values are masked.
      {base::Error::make(signedURL + " Authorization: Bearer abc.DEF-123 key sk-abcdef1234567890"),
       "试播失败:语音合成失败。上游返回:gateway refused oss.example.com Authorization: [已隐藏] key [已隐藏]"},
      {base::Error::make("oops https://x.example.com/p?a=1 signature=zz&token=tt"),
       "试播失败:语音合成失败。上游返回:oops x.example.com signature=[已隐藏]&token=[已隐藏]"},
  };
  for (const auto& row : rows) {
    PreLiveRig rig;
    rig.speech->fail = row.err;
    auto a = rig.preflight(rig.readyRoom(), kPCVirtual, "?play=1");
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.check("tts").level, "fail") << row.err.text();
    EXPECT_EQ(a.check("tts").message, row.message) << row.err.text();
    EXPECT_FALSE(a.ok());
    EXPECT_FALSE(a.played());
    // A failed synthesis returns before the player is touched, although playing was asked for.
    EXPECT_TRUE(rig.player->tests().empty());
  }
  // A long upstream text is cut to 200 characters and "…".
  PreLiveRig rig;
  // 300 characters. The letter changes at 150, so the expected 150 a's and 50 b's show that the
  // start is kept and exactly 200 remain.
  rig.speech->fail = base::Error::make(std::string(150, 'a') + std::string(150, 'b'));
  auto a = rig.preflight(rig.readyRoom(), kPCVirtual);
  EXPECT_EQ(a.check("tts").message, "试播失败:语音合成失败。上游返回:" + std::string(150, 'a') + std::string(50, 'b') + "…");
}

TEST(PreLiveSpeech, ASynthesisThatRunsOutOfTimeFails) {
  PreLiveRig rig;
  rig.s->prelive.timing.ttsTimeout = 30ms;
  rig.speech->untilDone = true;
  auto a = rig.preflight(rig.readyRoom(), kPCVirtual, "?play=1");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.check("tts").level, "fail");
  // The text names 20 seconds although the limit here is 30 ms: the number comes from the
  // constant, not from the limit in force.
  EXPECT_EQ(a.check("tts").message, "试播失败:语音合成超时(20 秒内没有返回),请检查网络后重试");
  EXPECT_FALSE(a.played());
}

TEST(PreLiveSpeech, TheAnswerDoesNotWaitForASynthesisThatIgnoresItsContext) {
  // Held by pointer so the test can destroy the rig part way through and look at the synthesizer
  // afterwards.
  auto rig = std::make_unique<PreLiveRig>();
  rig->s->prelive.timing.ttsTimeout = 30ms;
  rig->speech->untilReleased = true;
  auto a = rig->preflight(rig->readyRoom(), kPCVirtual, "?play=1");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.check("tts").message, "试播失败:语音合成超时(20 秒内没有返回),请检查网络后重试");
  // Still false after the answer has arrived, which shows that the route did not wait for the
  // synthesis.
  EXPECT_FALSE(rig->speech->finished.load());
  // The late synthesis finishes after the answer and its result is dropped.
  auto speech = rig->speech;
  // Must come before the reset below: that waits for the synthesis, which ignores its context and
  // would otherwise never return.
  speech->release();
  rig.reset();  // joins the synthesis
  EXPECT_TRUE(speech->finished.load());
  // Only the test's own pointer is left, so the server and the finished task have let go of the
  // synthesizer.
  EXPECT_TRUE(speech.use_count() == 1);
}

// A page that goes away while the check runs (here before the synthesis answers, which would
// take the whole 20 s): the check ends as interrupted and the synthesis stops with it.
TEST(PreLiveSpeech, AnAbandonedCheckIsInterruptedAndStopsItsWork) {
  PreLiveRig rig;
  rig.speech->untilDone = true;
  const std::string room = rig.readyRoom();
  // Records the handler's answer on the server's side, since the client will be gone before it
  // could read one.
  testlib::AnswerProbe probe(rig.h);
  // A real connection is needed here, because a request passed straight to the handler has no peer
  // that could go away.
  testlib::TestServer srv(probe.handler());
  auto conn = testlib::RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  const std::string body = kPCVirtual;
  ASSERT_FALSE(conn->send(fmt::format("POST /api/rooms/{}/preflight?play=1 HTTP/1.1\r\nHost: x\r\n"
                                      "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                                      room, kToken, body.size(), body)));
  const auto bound = std::chrono::steady_clock::now() + testlib::kIoBound;
  while (rig.speech->calls().empty() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(5ms);
  // Closing before the synthesis has begun would not test that it is stopped, so the test first
  // makes sure that one is running.
  ASSERT_EQ(rig.speech->calls().size(), 1u);
  conn->close();
  ASSERT_TRUE(probe.wait(testlib::kIoBound));
  auto v = base::json::parse(probe.body());
  ASSERT_TRUE(v.ok()) << probe.body();
  Answer a{probe.status(), *v, probe.body()};
  EXPECT_EQ(a.check("tts").level, "fail");
  // The cancellation text, not the time-out one: the request's context ended before the 20 s were
  // over.
  EXPECT_EQ(a.check("tts").message, "试播失败:检查被中断,请重新检查");
  EXPECT_FALSE(a.played());
  EXPECT_TRUE(rig.player->tests().empty());
  // The synthesis noticed: it ends long before its 20 s.
  const auto stopBound = std::chrono::steady_clock::now() + testlib::kIoBound;
  // The answer does not wait for the synthesis task, so its end is polled separately, again with a
  // bound.
  while (!rig.speech->finished.load() && std::chrono::steady_clock::now() < stopBound) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(rig.speech->finished.load());
}

TEST(PreLiveSpeech, VoiceStyleAndFallback) {
  {
    // The requested voice wins over the host's; a host with a preset speaks with its base.
    PreLiveRig rig;
    auto hostWithPreset = rig.host("  小美 ", "v-host", "calm");
    const std::string room = rig.room({{rig.product("保温杯"), 1}}, {hostWithPreset});
    auto a = rig.preflight(room, R"({"output":"pc","deviceId":"0a","voice":" v-req "})");
    EXPECT_EQ(a.check("tts").message, "主播「小美」的音色合成正常");
    // The name and the requested voice are trimmed before use, so the spaces in " v-req " do not
    // reach the synthesizer. The preset turns the call into a "base" one with the instruction for
    // "calm".
    EXPECT_EQ(rig.speech->calls(),
              std::vector<std::string>{"base|" + sentenceAt("小美") + "|v-req|" + tts::BaseInstruction("calm", "")});
  }
  {
    // Only the first substitution is reported, naming both voices.
    PreLiveRig rig;
    // The route keeps reports in a channel with room for one and does not wait to add more, so the
    // second is dropped.
    rig.speech->fallbacks = {{"v-req", "longxiaochun", "voice not found"}, {"v-other", "x", ""}};
    auto a = rig.preflight(rig.readyRoom(), R"({"output":"pc","deviceId":"0a","voice":"v-req"})", "?play=1");
    EXPECT_EQ(a.check("tts").level, "warn");
    EXPECT_EQ(a.check("tts").message,
              "音色「v-req」当前不可用,语音合成已改用默认音色「longxiaochun」;开播后主播会用默认音色说话,"
              "可在主播设置里换一个音色");
    EXPECT_TRUE(a.played());
    EXPECT_TRUE(a.ok());
  }
  {
    PreLiveRig rig(Options{.speech = false});
    auto a = rig.preflight(rig.readyRoom(), kPCVirtual, "?play=1");
    EXPECT_EQ(a.check("tts").level, "fail");
    EXPECT_EQ(a.check("tts").message, "语音合成服务没有初始化");
    EXPECT_FALSE(a.played());
    // Without a synthesizer the check ends before it comes to the player, so the output device is
    // not changed either.
    EXPECT_TRUE(rig.player->selected().empty());
  }
}

TEST(PreLiveSpeech, WhileARoomIsLiveTheSentenceIsSynthesisedButNotPlayed) {
  PreLiveRig rig(Options{}, /*withLoop=*/true);
  auto live = *rig.db->GetRoom(rig.readyRoom());
  liveloop::RoomRun run;
  run.Room = live;
  run.Products = *rig.db->ListProducts();
  // Each product gets one line so the room has something to say. The database holds only this
  // rig's products and hosts, so listing them all gives exactly the room's own.
  for (const auto& p : run.Products) run.Scripts[p.ID] = {{"卖点", p.Title + "好用"}};
  run.Hosts = *rig.db->ListRules();
  auto [session, err] = rig.loop->StartRoom(run);
  ASSERT_FALSE(err) << err.text();
  // The case depends on this: with an idle loop the clip would be played.
  ASSERT_NE(rig.loop->State(), types::LoopState::Idle);

  auto a = rig.preflight(live.ID, kPCVirtual, "?play=1");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.check("tts").message, "主播「小美」的音色合成正常(有直播间正在直播,没有播放试听)");
  EXPECT_FALSE(a.played());
  EXPECT_TRUE(rig.player->tests().empty());
  // The device is left alone too; selecting it would move the live room's sound.
  EXPECT_TRUE(rig.player->selected().empty());
  bool spoke = false;
  // The live loop's own lines go to the same synthesizer, so the test sentence is searched for
  // among the calls instead of comparing the whole list.
  for (const auto& c : rig.speech->calls()) spoke = spoke || c.find(sentenceAt("小美")) != std::string::npos;
  EXPECT_TRUE(spoke);
  EXPECT_FALSE(rig.loop->Stop());
}

TEST(PreLiveComments, ConsoleStates) {
  struct Row {
    std::string heartbeat;  // "" for none
    std::string level, message;
  };
  // Both heartbeats pass the same flag, so the difference between the last two rows comes from the
  // address alone.
  for (const Row& row : std::vector<Row>{
           {"", "warn", "评论还没有接入:开播后在中控台点「连接抖音中控台」并登录抖音账号,主播才能回复评论"},
           {"https://anchor.douyin.com/login?next=1", "warn", "抖音中控台窗口还没有登录,登录抖音账号后主播才能回复评论"},
           {"https://anchor.douyin.com/anchor/dashboard", "ok", "抖音中控台已连接,可以读取评论"}}) {
    PreLiveRig rig;
    if (!row.heartbeat.empty()) rig.s->prelive.anchor->heartbeat(row.heartbeat, true);
    auto a = rig.preflight(rig.readyRoom(), kPCVirtual);
    EXPECT_EQ(a.check("comments").level, row.level) << row.heartbeat;
    EXPECT_EQ(a.check("comments").message, row.message) << row.heartbeat;
    // The comments light is added last, after the speech light.
    EXPECT_EQ(a.codes().back(), "comments");
    EXPECT_TRUE(a.ok()) << row.heartbeat;
  }
}

TEST(PreLiveSentence, NameAndClock) {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  // The name is trimmed. The hour has no leading zero, while minutes and seconds are padded to two
  // digits: 9, 5 and 7 read 9点05分07秒.
  EXPECT_EQ(preflightSentence(" 小美 ", t), "大家好,我是小美,现在是9点05分07秒,这是开播前的试播。");
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 0;
  // A name of spaces counts as none and drops the introduction, leaving no stray comma.
  EXPECT_EQ(preflightSentence("  ", t), "大家好,现在是23点59分00秒,这是开播前的试播。");
}

}  // namespace prelive_routes_test
}  // namespace httpapi

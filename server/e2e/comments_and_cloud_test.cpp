// Live comments with the sound on a disk device, and the signed-in road through the cloud: the
// rest of the main road, driven only through the HTTP routes and the WebSocket of the built
// program. Each suite is the steps of one road in one program (e2e::Road), in order:
//  - LiveComments (signed out, the settings' model and DashScope speech): output device and gap
//    chosen through the settings, the comment feed's connection, the pre-live check with its
//    test sentence played, going live on SDL's "disk" driver, viewers' comments answered while
//    live through the comment feed (auto-reply) and POST /api/interaction (with the 8 s reply
//    gap in between), an inserted line, and the output bytes: clips of the fake's sample with
//    exactly the gap between them.
//  - SignedIn: a login at a fake maker's cloud, the restart the page then does, the account's
//    credits and model catalogue, the pre-live check signed in, and a broadcast whose script,
//    speech and comment answer (POST /api/anchor/reply) all go through the cloud's model
//    gateway; the settings' services get nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "audio/player.h"
#include "harness.h"
#include "re2/re2.h"

namespace comments_and_cloud_test {

using e2e::between;
using e2e::lastChars;

using namespace std::chrono_literals;
using e2e::EventLog;
using e2e::eventually;
using e2e::Json;

// ---- The reply writer's requests ----

// The nickname and comment of a chat-completions request of the comment reply writer (its user
// prompt holds them in the tags <观众昵称> and <观众评论>); nullopt for any other request.
std::optional<std::pair<std::string, std::string>> replyRequest(const std::string& body) {
  auto v = base::json::parse(body);
  if (!v.ok() || !v->is_object() || !(*v)["messages"].is_array()) return std::nullopt;
  for (const Json& m : (*v)["messages"]) {
    if (!m.is_object() || m["role"] != "user" || !m["content"].is_string()) continue;
    const std::string content = m["content"].get<std::string>();
    if (content.find("<观众评论>") == std::string::npos) continue;
    return std::pair{between(content, "<观众昵称>", "</观众昵称>"), between(content, "<观众评论>", "</观众评论>")};
  }
  return std::nullopt;
}

// The fake model's distinctive answer to a comment: it names the viewer and repeats the last
// two characters of the comment (a marker each test puts there), too few to count as an echo.
std::string answerLine(const std::string& nick, const std::string& comment) {
  return nick + "你好，主播收到你的留言啦，" + lastChars(comment, 2) + "这款今天真的很划算哦";
}

std::string modelReply(const std::string& body) {
  if (auto r = replyRequest(body)) return answerLine(r->first, r->second);
  return e2e::kScript;
}

// ---- Events ----

bool isComment(const Json& e, const std::string& user, const std::string& text) {
  return e["type"] == "comment" && e["payload"]["user"] == user && e["payload"]["text"] == text;
}
bool isSpoken(const Json& e, const std::string& text) {
  return e["type"] == "speaking.sentence" && e["payload"]["text"] == text;
}
std::size_t countType(const std::vector<Json>& evs, const std::string& type) {
  std::size_t n = 0;
  for (const Json& e : evs) n += e["type"] == type;
  return n;
}
// The index (from 0 within evs) of the first event that matches; npos when none.
std::size_t findIn(const std::vector<Json>& evs, const std::function<bool(const Json&)>& match, std::size_t from = 0) {
  for (std::size_t i = from; i < evs.size(); ++i) {
    if (match(evs[i])) return i;
  }
  return std::string::npos;
}

// ---- The disk driver's output: s16 little-endian, 2 channels, 48 kHz ----

std::size_t fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

std::string readFrom(const std::string& path, std::size_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(static_cast<std::streamoff>(from));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct OutRun {
  int16_t value;
  std::size_t frames;
};

// The frames of raw output (from a frame boundary) as runs of equal samples; both channels must
// agree (*mismatch counts the frames where they did not).
std::vector<OutRun> runsOf(const std::string& b, std::size_t* mismatch) {
  std::vector<OutRun> runs;
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
    auto s = [&](std::size_t k) {
      return static_cast<int16_t>(static_cast<uint8_t>(b[k]) | (static_cast<uint8_t>(b[k + 1]) << 8));
    };
    const int16_t l = s(i), r = s(i + 2);
    if (l != r) ++*mismatch;
    if (!runs.empty() && runs.back().value == l) {
      ++runs.back().frames;
    } else {
      runs.push_back({l, 1});
    }
  }
  return runs;
}

std::string describe(const std::vector<OutRun>& runs, std::size_t max = 40) {
  std::string out;
  for (std::size_t i = 0; i < runs.size() && i < max; ++i) {
    out += "{" + std::to_string(runs[i].value) + " x" + std::to_string(runs[i].frames) + "} ";
  }
  return out;
}

// The check whose code is code in a pre-live answer; null when there is none.
Json checkOf(const Json& answer, const std::string& code) {
  if (!answer.is_object() || !answer["checks"].is_array()) return Json();
  for (const Json& c : answer["checks"]) {
    if (c["code"] == code) return c;
  }
  return Json();
}

std::vector<std::string> codesOf(const Json& answer) {
  std::vector<std::string> out;
  if (answer.is_object() && answer["checks"].is_array()) {
    for (const Json& c : answer["checks"]) out.push_back(c["code"]);
  }
  return out;
}

constexpr int kGapMs = 60;
constexpr std::size_t kGapFrames = kGapMs * 48;
constexpr std::size_t kClipFrames = 300 * 48;  // the fakes' clip length

// ---- Live comments, the sound on SDL's disk device ----

const std::string kQ1 = "这个杯子能保温多久呀甲子", kQ2 = "主播能讲讲帆布包吗乙丑";
const std::string kInsert = "插播一条消息，今晚下单的家人们都有小礼物。";
const Json kQ2Event = {{"kind", "normal"}, {"text", kQ2}, {"user", "小李"}, {"source", "douyin"}, {"event", "comment"}};

class LiveComments : public e2e::Road {
 protected:
  struct World {
    e2e::Fakes fakes;
    e2e::Home home;
    std::string out;  // the disk driver's output file
    std::unique_ptr<e2e::Server> server;
    std::unique_ptr<EventLog> events;
    // What the steps made and saw, for the steps after them.
    std::string device, deviceName;
    e2e::ShopSetup shop;
    std::string rp;
    Json choice;  // the choices of the pre-live check and the start
    std::size_t trialMark = 0;  // the events before the pre-live check played its sentence
    std::string sessionId;
    std::size_t running = 0;  // the event of going live
    std::size_t outMark = 0;  // the output's bytes when the broadcast's first clip started
    std::size_t commentsMark = 0;  // the events before the first comment
    std::chrono::steady_clock::time_point firstAnswerAt;
    int64_t sentences = 0;  // the session's count after the stop
  };

  static void SetUpTestSuite() {
    world = std::make_unique<World>();
    World& w = *world;
    w.fakes.replyFor = modelReply;
    w.out = w.home.path() + "/output.raw";
    e2e::launchRoad(w.home, w.fakes, e2e::onDisk(w.out), w.server, w.events);
  }
  static void TearDownTestSuite() { world.reset(); }

  static inline std::unique_ptr<World> world;
  World& w_ = *world;
  e2e::Server& s_ = *w_.server;
  EventLog& events_ = *w_.events;
};

TEST_F(LiveComments, SettingsChooseTheOutputDeviceAndTheGap) {
  auto devices = s_.call("GET", "/api/audio/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  ASSERT_TRUE(devices.json.is_array() && !devices.json.empty()) << devices.body;
  w_.device = devices.json[0]["id"].get<std::string>();
  w_.deviceName = devices.json[0]["name"].get<std::string>();
  ASSERT_FALSE(w_.device.empty());
  auto saved = s_.call("PUT", "/api/config",
                      e2e::fakeConfig(w_.fakes, {{"segmentGapMs", kGapMs}, {"defaultDeviceId", w_.device}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json["segmentGapMs"], kGapMs);
  EXPECT_EQ(saved.json["defaultDeviceId"], w_.device);
}

TEST_F(LiveComments, CommentFeedWindowIsOpenAndSignedIn) {
  EXPECT_EQ(s_.call("POST", "/api/anchor/heartbeat",
                   R"({"url":"https://anchor.douyin.com/anchor/dashboard?room=1","panelFound":true})")
                .status,
            204);
  auto feed = s_.call("GET", "/api/anchor/status");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.json["windowOpen"], true) << feed.body;
  EXPECT_EQ(feed.json["loggedIn"], true) << feed.body;
  EXPECT_EQ(feed.json["autoReply"], true) << feed.body;
}

TEST_F(LiveComments, RoomReadyWithTheScriptsOfItsProducts) {
  w_.shop = e2e::makeShop(s_, events_);
  ASSERT_FALSE(w_.shop.room.empty());
  w_.rp = w_.shop.roomPath();
}

// Signed out: the one failing check, so the answer is not ok; the room still starts below.
TEST_F(LiveComments, PreLiveCheckSignedOutFailsOnlyTheLogin) {
  w_.choice = {{"output", "pc"}, {"deviceId", w_.device}, {"voice", "longanhuan"}, {"maxHours", 1}};
  w_.trialMark = events_.size();
  const std::size_t synthesesBefore = w_.fakes.syntheses();
  auto pre = s_.call("POST", w_.rp + "/preflight?play=1", w_.choice);
  ASSERT_EQ(pre.status, 200) << pre.body;
  EXPECT_EQ(codesOf(pre.json),
            (std::vector<std::string>{"login", "products", "scripts", "host", "device", "tts", "comments"}))
      << pre.body;
  EXPECT_EQ(pre.json["ok"], false) << pre.body;
  EXPECT_EQ(checkOf(pre.json, "login")["level"], "fail");
  EXPECT_EQ(checkOf(pre.json, "login")["message"], "还没有登录云端账号,主播的话术和语音都走账号,请先登录");
  EXPECT_EQ(checkOf(pre.json, "products")["message"], "已选 2 个商品");
  EXPECT_EQ(checkOf(pre.json, "products")["level"], "ok");
  EXPECT_EQ(checkOf(pre.json, "scripts")["message"], "2 个商品都有话术,共 16 句") << pre.body;
  EXPECT_EQ(checkOf(pre.json, "host")["message"], "主播:小美");
  // SDL's disk device is neither a virtual sound card nor wired.
  EXPECT_EQ(checkOf(pre.json, "device")["level"], "warn") << pre.body;
  EXPECT_EQ(checkOf(pre.json, "device")["message"],
            "「" + audio::ShownName(w_.deviceName) + "」不是虚拟声卡,直播伴侣采集不到主播声音,直播间会没有声音");
  EXPECT_EQ(checkOf(pre.json, "tts")["level"], "ok") << pre.body;
  EXPECT_EQ(checkOf(pre.json, "tts")["message"], "主播「小美」的音色合成正常");
  EXPECT_EQ(checkOf(pre.json, "comments")["level"], "ok") << pre.body;
  EXPECT_EQ(checkOf(pre.json, "comments")["message"], "抖音中控台已连接,可以读取评论");
  EXPECT_EQ(pre.json["played"], true) << pre.body;
  EXPECT_EQ(pre.json["durationMs"], 300) << pre.body;
  EXPECT_EQ(w_.fakes.syntheses(), synthesesBefore + 1);
  for (const auto& r : w_.fakes.speech.requests()) {
    if (r.method != "POST") continue;
    auto body = base::json::parse(r.body);
    ASSERT_TRUE(body.ok()) << r.body;
    EXPECT_EQ((*body)["input"]["voice"], "longanhuan") << r.body;
  }
}

// The test sentence plays on the device while no room is live (not counted anywhere).
TEST_F(LiveComments, TestSentencePlaysOnTheDeviceWhileNoRoomIsLive) {
  const std::size_t mark = w_.trialMark;
  const std::string trialRe = R"(大家好,我是小美,现在是\d{1,2}点\d{2}分\d{2}秒,这是开播前的试播。)";
  auto trial = events_.waitFor(mark, [&](const Json& e) {
    return e["type"] == "speaking.sentence" && RE2::FullMatch(e["payload"]["text"].get<std::string>(), trialRe);
  });
  ASSERT_TRUE(trial) << events_.dump(mark) << s_.err();
  const std::string trialText = events_.at(*trial)["payload"]["text"];
  EXPECT_TRUE(events_.waitFor(*trial, [&](const Json& e) {
    return e["type"] == "queue" && e["payload"]["text"] == trialText;
  })) << events_.dump(mark);
  // Its samples are in the output: the clip whole (the file is reopened by the start below).
  ASSERT_TRUE(eventually([&] {
    std::size_t mismatch = 0;
    for (const OutRun& r : runsOf(readFrom(w_.out, 0), &mismatch)) {
      if (r.value == 1200 && r.frames == kClipFrames) return true;
    }
    return false;
  })) << describe([&] { std::size_t m = 0; return runsOf(readFrom(w_.out, 0), &m); }());
  EXPECT_EQ(s_.call("GET", "/api/live/current").json["sentences"], 0);
}

TEST_F(LiveComments, GoesLiveOnTheDiskDevice) {
  const std::size_t mark = events_.size();
  auto start = s_.call("POST", w_.rp + "/start", w_.choice);
  ASSERT_EQ(start.status, 200) << start.body << s_.err();
  w_.sessionId = start.json["sessionId"].get<std::string>();
  auto running = events_.waitState(mark, "running");
  ASSERT_TRUE(running) << events_.dump(mark);
  w_.running = *running;
  auto first = events_.waitType(*running, "speaking.sentence");
  ASSERT_TRUE(first) << events_.dump(mark) << s_.err();
  // The start selected the device again (the disk driver rewrites its file from the beginning);
  // from here on the file only grows.
  w_.outMark = fileSize(w_.out) / 4 * 4;
}

TEST_F(LiveComments, PreLiveCheckWhileLiveSpeaksButPlaysNothing) {
  auto preLive = s_.call("POST", w_.rp + "/preflight?play=1", w_.choice);
  ASSERT_EQ(preLive.status, 200) << preLive.body;
  EXPECT_EQ(preLive.json["played"], false) << preLive.body;
  EXPECT_EQ(preLive.json["durationMs"], 0) << preLive.body;
  EXPECT_EQ(checkOf(preLive.json, "tts")["message"], "主播「小美」的音色合成正常(有直播间正在直播,没有播放试听)")
      << preLive.body;
}

// Through the comment feed: a question and a spam line; the first pick is due at once.
TEST_F(LiveComments, FeedQuestionAnsweredAndSpoken) {
  w_.commentsMark = events_.size();
  const std::size_t mark = w_.commentsMark;
  const std::string feedBody = base::json::marshal(Json{
      {"items", Json::array({Json{{"kind", "comment"}, {"user", "小王"}, {"text", kQ1}, {"raw", {{"n", 1}}}},
                             Json{{"kind", "comment"}, {"user", "路人甲"}, {"text", "666666"}}})}});
  EXPECT_EQ(s_.call("POST", "/api/anchor/comments", feedBody).status, 204);
  auto answered = events_.waitFor(mark, [&](const Json& e) { return isComment(e, "小王", kQ1); });
  ASSERT_TRUE(answered) << events_.dump(mark) << s_.err();
  const Json a1 = events_.at(*answered)["payload"];
  EXPECT_EQ(a1["status"], "replied") << base::json::marshal(a1);
  EXPECT_EQ(a1["reply"], answerLine("小王", kQ1)) << base::json::marshal(a1);
  EXPECT_TRUE(events_.waitFor(mark, [&](const Json& e) { return isSpoken(e, answerLine("小王", kQ1)); }))
      << events_.dump(mark);
}

// Through the interaction route, at once: inside the 8 s gap after the last answer.
TEST_F(LiveComments, InteractionInsideTheReplyGapIsSkipped) {
  const std::size_t mark = w_.commentsMark;
  w_.firstAnswerAt = std::chrono::steady_clock::now();
  EXPECT_EQ(s_.call("POST", "/api/interaction", kQ2Event).status, 202);
  auto busy = events_.waitFor(mark, [&](const Json& e) { return isComment(e, "小李", kQ2); });
  ASSERT_TRUE(busy) << events_.dump(mark);
  EXPECT_EQ(events_.at(*busy)["payload"]["status"], "skipped-busy");
  EXPECT_EQ(events_.at(*busy)["payload"]["reason"], "回应太频繁，已跳过");
}

// An inserted line from the operator: spoken as given, no "comment" event.
TEST_F(LiveComments, InsertedLineSpokenAsGiven) {
  const std::size_t mark = w_.commentsMark;
  EXPECT_EQ(s_.call("POST", "/api/interaction", Json{{"kind", "normal"}, {"text", kInsert}}).status, 202);
  EXPECT_TRUE(events_.waitFor(mark, [&](const Json& e) { return isSpoken(e, kInsert); })) << events_.dump(mark);
}

// The feed records the outcomes: the question answered, the spam skipped at the next sweep.
TEST_F(LiveComments, FeedRecordsTheOutcomeOfEachItem) {
  ASSERT_TRUE(eventually([&] {
    auto st = s_.call("GET", "/api/anchor/status");
    bool spam_done = false, q1_done = false;
    for (const Json& c : st.json["recent"]) {
      if (c["text"] == "666666") spam_done = c.contains("status") && c["status"] == "skipped";
      if (c["text"] == kQ1) q1_done = c.contains("status") && c["status"] == "replied";
    }
    return spam_done && q1_done;
  })) << s_.call("GET", "/api/anchor/status").body;
  auto st = s_.call("GET", "/api/anchor/status");
  EXPECT_EQ(st.json["total"], 2) << st.body;
  for (const Json& c : st.json["recent"]) {
    if (c["text"] == "666666") {
      EXPECT_EQ(c["reason"], "刷屏或无实质内容，未回应") << st.body;
    }
    if (c["text"] == kQ1) {
      EXPECT_EQ(c["reply"], answerLine("小王", kQ1)) << st.body;
      EXPECT_EQ(c["user"], "小王");
      EXPECT_EQ(c["replied"], true);
    }
  }
  auto samples = s_.call("GET", "/api/anchor/samples");
  EXPECT_EQ(samples.body, "[{\"n\":1}]\n");
}

TEST_F(LiveComments, OutputGrowsWithTheClipsWhileLive) {
  const std::size_t before = fileSize(w_.out);
  EXPECT_TRUE(eventually([&] { return fileSize(w_.out) > before + 48000 * 4 / 2; }))
      << "output stuck at " << fileSize(w_.out) << " bytes";
  std::size_t mismatch = 0;
  std::size_t loud = 0;
  std::set<int16_t> values;
  for (const OutRun& r : runsOf(readFrom(w_.out, w_.outMark), &mismatch)) {
    if (r.value != 0) {
      loud += r.frames;
      values.insert(r.value);
    }
  }
  EXPECT_EQ(mismatch, 0u);
  EXPECT_GE(loud, kClipFrames) << "no speech in the output since the start";
  EXPECT_EQ(values, (std::set<int16_t>{1200}));
}

// After the gap, the same comment through the interaction route is answered.
TEST_F(LiveComments, InteractionAfterTheReplyGapIsAnswered) {
  std::this_thread::sleep_until(w_.firstAnswerAt + 8500ms);
  const std::size_t mark = events_.size();
  EXPECT_EQ(s_.call("POST", "/api/interaction", kQ2Event).status, 202);
  auto a2 = events_.waitFor(mark, [&](const Json& e) { return isComment(e, "小李", kQ2); });
  ASSERT_TRUE(a2) << events_.dump(mark) << s_.err();
  EXPECT_EQ(events_.at(*a2)["payload"]["status"], "replied") << events_.dump(mark);
  EXPECT_EQ(events_.at(*a2)["payload"]["reply"], answerLine("小李", kQ2));
  auto spoken2 = events_.waitFor(mark, [&](const Json& e) { return isSpoken(e, answerLine("小李", kQ2)); });
  ASSERT_TRUE(spoken2) << events_.dump(mark);
  EXPECT_TRUE(events_.waitFor(*spoken2, [&](const Json& e) {
    return e["type"] == "queue" && e["payload"]["text"] == answerLine("小李", kQ2);
  })) << events_.dump(mark);
  // The reply writer was asked with the viewer's words in their tags.
  int replyRequests = 0;
  for (const auto& r : w_.fakes.model.requests()) {
    if (auto rr = replyRequest(r.body)) {
      ++replyRequests;
      EXPECT_TRUE((rr->first == "小王" && rr->second == kQ1) || (rr->first == "小李" && rr->second == kQ2))
          << rr->first << " " << rr->second;
    }
  }
  EXPECT_EQ(replyRequests, 2);
}

// The events are counted before the snapshot is read: a sentence is counted before its event
// goes out, so the snapshot holds at least what was seen, while sentences go on playing.
TEST_F(LiveComments, CurrentCountsEverySentenceSeen) {
  std::size_t seen = countType(events_.since(w_.running), "speaking.sentence");
  auto cur = s_.call("GET", "/api/live/current");
  EXPECT_EQ(cur.json["state"], "running");
  EXPECT_GE(cur.json["sentences"].get<int64_t>(), static_cast<int64_t>(seen)) << cur.body;
}

TEST_F(LiveComments, StopCountsEveryClipThatStartedLive) {
  const std::size_t mark = events_.size();
  auto stop = s_.call("POST", w_.rp + "/stop");
  ASSERT_EQ(stop.status, 200) << stop.body;
  auto stopping = events_.waitState(mark, "stopping");
  ASSERT_TRUE(stopping) << events_.dump(mark);
  auto ended = events_.waitFor(mark, [](const Json& e) {
    return e["type"] == "session.updated" && e["payload"]["status"] == "ended";
  });
  ASSERT_TRUE(ended) << events_.dump(mark);
  auto idle = events_.waitState(*ended, "idle");
  ASSERT_TRUE(idle) << events_.dump(mark);
  auto sessions = s_.call("GET", w_.rp + "/sessions");
  ASSERT_EQ(sessions.status, 200);
  ASSERT_EQ(sessions.json.size(), 1u) << sessions.body;
  EXPECT_EQ(sessions.json[0]["id"], w_.sessionId);
  EXPECT_EQ(sessions.json[0]["deviceId"], w_.device);
  w_.sentences = sessions.json[0]["sentences"].get<int64_t>();
  EXPECT_EQ(events_.at(*ended)["payload"]["sentences"], w_.sentences);
  // Every clip that started while the room was live counts: at least the starts published before
  // the stop began ("stopping"), and at most those published before idle. A start forwarded
  // while the room is being detached may fall on either side, and so may come before the
  // session's end is published without being counted in it.
  const auto liveEvents = events_.since(w_.running);
  const std::size_t untilStopping = countType(
      {liveEvents.begin(), liveEvents.begin() + (*stopping - w_.running)}, "speaking.sentence");
  const std::size_t untilIdle = countType({liveEvents.begin(), liveEvents.begin() + (*idle - w_.running)},
                                            "speaking.sentence");
  EXPECT_GE(w_.sentences, static_cast<int64_t>(untilStopping)) << events_.dump(w_.running);
  EXPECT_LE(w_.sentences, static_cast<int64_t>(untilIdle)) << events_.dump(w_.running);
  // Answers and the inserted line are among them.
  EXPECT_NE(findIn(liveEvents, [&](const Json& e) { return isSpoken(e, kInsert); }), std::string::npos);
}

// The output of the broadcast: whole clips, exactly the gap between them.
TEST_F(LiveComments, OutputHoldsWholeClipsWithExactlyTheGapBetween) {
  // The whole file: the start selected the device again, and the disk driver rewrote its file
  // from the beginning (a few bytes the old device wrote behind are long overwritten by now).
  // Half a second more of output after the stop: what the device had rendered is in the file.
  const std::size_t atIdle = fileSize(w_.out);
  EXPECT_TRUE(eventually([&] { return fileSize(w_.out) >= atIdle + 96000; })) << "output stuck";
  std::size_t mismatch = 0;
  std::vector<OutRun> runs = runsOf(readFrom(w_.out, 0), &mismatch);
  EXPECT_EQ(mismatch, 0u);
  // Drop the silence before the first clip and after the last.
  while (!runs.empty() && runs.front().value == 0) runs.erase(runs.begin());
  while (!runs.empty() && runs.back().value == 0) runs.pop_back();
  // The clips in the output are the clip starts the program reported since going live, in
  // order (the file begins at this broadcast's device selection, before its first clip).
  std::vector<Json> starts;
  for (const Json& e : events_.since(w_.running)) {
    if (e["type"] == "speaking.sentence") starts.push_back(e);
  }
  std::size_t clips = 0, exactGaps = 0, longerGaps = 0, cut = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].value != 0) {
      ++clips;
      EXPECT_EQ(runs[i].value, 1200) << i;
      // Only the clip playing at the stop may be cut short (the gap is behind every clip).
      if (runs[i].frames != kClipFrames) {
        ++cut;
        EXPECT_EQ(i, runs.size() - 1) << describe(runs, 400);
        EXPECT_LT(runs[i].frames, kClipFrames) << describe(runs, 400);
      }
      continue;
    }
    EXPECT_GE(runs[i].frames, kGapFrames) << "a silence shorter than the gap: " << describe(runs, 400);
    if (runs[i].frames == kGapFrames) ++exactGaps;
    if (runs[i].frames > kGapFrames) {
      ++longerGaps;
      // Longer only when the next clip was not ready: never when the player had more clips
      // waiting at the start of the clip before (this silence follows clip number clips - 1).
      const std::size_t before = clips - 1;
      if (before < starts.size()) {
        EXPECT_EQ(starts[before]["payload"]["queueSize"], 0)
            << "a silence of " << runs[i].frames << " frames although clips were waiting: "
            << base::json::marshal(starts[before]);
      }
    }
  }
  EXPECT_LE(cut, 1u);
  EXPECT_GE(clips, 5u) << describe(runs, 400);
  EXPECT_EQ(clips, starts.size()) << describe(runs, 400);
  std::printf("[road] %zu clips on the output, %zu gaps of exactly %d ms, %zu longer, session sentences %lld\n",
              clips, exactGaps, kGapMs, longerGaps, static_cast<long long>(w_.sentences));
}

TEST_F(LiveComments, NothingWentWrongInside) {
  EXPECT_EQ(events_.failure(), "");
  EXPECT_EQ(s_.sanitizerReports(), "");
}

// ---- The maker's cloud, faked ----

constexpr char kPhone[] = " 138-0013-8000 ";
constexpr char kPassword[] = "right horse battery";
constexpr int16_t kGatewaySample = 2000;  // the gateway's clips, told apart from DashScope's 1200
// The comment the page sends to be answered now while live.
const std::string kCloudQuestion = "帆布包能装电脑吗丙寅";

// The cloud's routes of a login, the account and the model gateway, their answers from the
// cloud's fixture file (e2e::cloudAnswer); the catalogue here has a nameless entry between the
// two the file has, which the program drops.
struct FakeCloud {
  testlib::FakeHttpServer http;
  const std::string token = e2e::cloudAnswer("session")["data"].value("token", "");
  std::atomic<int64_t> quota{e2e::cloudAnswer("account")["data"].value("quota", int64_t{0})};

  FakeCloud() {
    using testlib::RecordedRequest;
    using testlib::Reply;
    auto jsonReply = [](const Json& v, int status = 200) {
      return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = base::json::marshal(v)};
    };
    auto signedIn = [this](const RecordedRequest& r) { return r.header("Authorization") == "Bearer " + token; };
    const Json session = e2e::cloudAnswer("session"), wrongPassword = e2e::cloudAnswer("wrong_password"),
               notSignedIn = e2e::cloudAnswer("not_signed_in"),
               gatewayNotSignedIn = e2e::cloudAnswer("gateway_not_signed_in"),
               account = e2e::cloudAnswer("account");
    Json catalog = e2e::cloudAnswer("catalog");
    if (catalog["data"]["models"].is_array()) {
      auto& models = catalog["data"]["models"];
      models.insert(models.begin() + (models.empty() ? 0 : 1),
                    Json{{"id", ""}, {"label", "没有名字的模型"}, {"category", "文本"}});
    }
    http.on("POST", "/api/v1/auth/login/password", [=](const RecordedRequest& r) {
      auto body = base::json::parse(r.body);
      if (r.query != "code=live" || !body.ok() || (*body)["phone"] != "138-0013-8000" ||
          (*body)["password"] != kPassword) {
        return jsonReply(wrongPassword);
      }
      return jsonReply(session);
    });
    http.on("GET", "/api/v1/model-gateway/self", [=, this](const RecordedRequest& r) {
      if (!signedIn(r)) return jsonReply(notSignedIn, 401);
      Json self = account;
      self["data"]["quota"] = quota.load();
      return jsonReply(self);
    });
    http.on("GET", "/api/v1/model-gateway/catalog", [=](const RecordedRequest& r) {
      if (!signedIn(r)) return jsonReply(notSignedIn, 401);
      return jsonReply(catalog);
    });
    http.on("POST", "/api/v1/model-gateway/v1/chat/completions", [=](const RecordedRequest& r) {
      if (!signedIn(r)) return jsonReply(gatewayNotSignedIn, 401);
      return Reply{.headers = {{"Content-Type", "application/json"}}, .body = e2e::chatReply(modelReply(r.body))};
    });
    http.on("POST", "/api/v1/model-gateway/v1/audio/speech", [=](const RecordedRequest& r) {
      if (!signedIn(r)) return jsonReply(gatewayNotSignedIn, 401);
      return Reply{.headers = {{"Content-Type", "audio/wav"}}, .body = e2e::clipWAV(300, kGatewaySample)};
    });
  }

  std::vector<testlib::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<testlib::RecordedRequest> out;
    for (auto& r : http.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

class SignedIn : public e2e::Road {
 protected:
  struct World {
    e2e::Fakes fakes;  // the settings' services: nothing may reach them while signed in
    FakeCloud cloud;
    e2e::Home home;
    std::string out;  // the disk driver's output file
    e2e::LaunchOptions opts;
    // The program until the login, then the one the page starts after it, with its events.
    std::unique_ptr<e2e::Server> first, server;
    std::unique_ptr<EventLog> events;
    // What the steps made and saw, for the steps after them.
    std::string accountDB, rp;
    Json choice;  // the choices of the pre-live check and the start
    std::size_t outMark = 0;  // the output's bytes when the broadcast's first clip started
  };

  static void SetUpTestSuite() {
    world = std::make_unique<World>();
    World& w = *world;
    w.fakes.replyFor = modelReply;
    w.home.writeConfig(e2e::fakeConfig(w.fakes));
    w.out = w.home.path() + "/output.raw";
    w.opts.homeBaseURL = w.cloud.http.baseURL() + "/";  // a trailing "/" is dropped
    w.opts.audioDriver = "disk";
    w.opts.diskFile = w.out;
    w.accountDB = w.home.appDir() + "/accounts/13800138000/quillon.db";
    w.first = std::make_unique<e2e::Server>(w.home, w.fakes, w.opts);
    ASSERT_TRUE(w.first->ok()) << w.first->startupError();
  }
  static void TearDownTestSuite() { world.reset(); }

  static inline std::unique_ptr<World> world;
  World& w_ = *world;
};

TEST_F(SignedIn, SignedOutBeforeTheLogin) {
  e2e::Server& s = *w_.first;
  auto st = s.call("GET", "/api/home/status");
  EXPECT_EQ(st.json["required"], true) << st.body;
  EXPECT_EQ(st.json["logged_in"], false) << st.body;
  auto account = s.call("GET", "/api/home/account");
  EXPECT_EQ(account.status, 200);
  EXPECT_EQ(account.json["logged_in"], false) << account.body;
  EXPECT_FALSE(account.json.contains("error")) << account.body;
}

TEST_F(SignedIn, LoginRefusesAWrongPasswordAndABlankPhone) {
  e2e::Server& s = *w_.first;
  auto wrong = s.call("POST", "/api/home/login", Json{{"phone", kPhone}, {"password", "wrong"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "手机号或密码错误");
  auto blank = s.call("POST", "/api/home/login", Json{{"phone", "  "}, {"password", "x"}});
  EXPECT_EQ(blank.status, 401);
  EXPECT_EQ(blank.error(), "请输入手机号和密码");
}

TEST_F(SignedIn, LoginSignsInAtTheCloud) {
  e2e::Server& s = *w_.first;
  auto login = s.call("POST", "/api/home/login", Json{{"phone", kPhone}, {"password", kPassword}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json["logged_in"], true) << login.body;
  EXPECT_EQ(login.json["phone"], "138-0013-8000");
  EXPECT_EQ(login.json["oem"], "live");
  EXPECT_EQ(w_.cloud.requestsTo("/api/v1/auth/login/password").size(), 2u);  // the blank one sent nothing
}

// The page restarts the program after a login; the new one starts signed in.
TEST_F(SignedIn, SessionOutlivesTheRestart) {
  w_.first.reset();
  auto sessionFile = base::json::parse(testlib::readFile(w_.home.appDir() + "/session.json"));
  ASSERT_TRUE(sessionFile.ok());
  EXPECT_EQ((*sessionFile)["token"], w_.cloud.token);

  w_.server = std::make_unique<e2e::Server>(w_.home, w_.fakes, w_.opts);
  e2e::Server& s = *w_.server;
  ASSERT_TRUE(s.ok()) << s.startupError();
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  w_.events = std::make_unique<EventLog>(std::move(ws).value());

  auto st = s.call("GET", "/api/home/status");
  EXPECT_EQ(st.json["logged_in"], true) << st.body;
  EXPECT_EQ(st.json["phone"], "138-0013-8000") << st.body;
}

TEST_F(SignedIn, AccountShowsTheCreditsOfTheCloud) {
  e2e::Server& s = *w_.server;
  auto account = s.call("GET", "/api/home/account");
  ASSERT_EQ(account.status, 200);
  EXPECT_EQ(account.json["logged_in"], true) << account.body;
  EXPECT_EQ(account.json["username"], "shop13800") << account.body;
  EXPECT_EQ(account.json["display_name"], "小店");
  EXPECT_EQ(account.json["quota"], 1500);
  EXPECT_EQ(account.json["used_quota"], 500);
  EXPECT_EQ(account.json["request_count"], 42);
  EXPECT_FALSE(account.json.contains("error")) << account.body;
  for (const auto& r : w_.cloud.requestsTo("/api/v1/model-gateway/self")) {
    EXPECT_EQ(r.header("Accept-Language"), "zh-CN");
  }
}

TEST_F(SignedIn, ModelCatalogueDropsEntriesWithoutIdAndIsCached) {
  e2e::Server& s = *w_.server;
  auto models = s.call("GET", "/api/models");
  ASSERT_EQ(models.status, 200);
  ASSERT_EQ(models.json.size(), 2u) << models.body;  // the entry without id is dropped
  EXPECT_EQ(models.json[0]["id"], "deepseek-v4.1-flash");
  EXPECT_EQ(models.json[0]["label"], "DeepSeek");
  EXPECT_EQ(models.json[1]["id"], "cosyvoice-v3-plus");
  EXPECT_EQ(models.json[1]["label"], "cosyvoice-v3-plus");  // no label: the id
  EXPECT_EQ(models.json[1]["capabilities"], Json::array({"tts"}));
  EXPECT_EQ(s.call("GET", "/api/models").body, models.body);
  EXPECT_EQ(w_.cloud.requestsTo("/api/v1/model-gateway/catalog").size(), 1u);  // cached
}

// The program opened the signed-in account's own database.
TEST_F(SignedIn, AccountHasADatabaseOfItsOwn) { EXPECT_EQ(e2e::integrityCheck(w_.accountDB), "ok"); }

TEST_F(SignedIn, ScriptsWrittenByTheModelBehindTheGateway) {
  e2e::Server& s = *w_.server;
  const e2e::ShopSetup shop = e2e::makeShop(s, *w_.events);
  ASSERT_FALSE(shop.room.empty());
  w_.rp = shop.roomPath();
  const auto chats = w_.cloud.requestsTo("/api/v1/model-gateway/v1/chat/completions");
  ASSERT_GE(chats.size(), 2u);
  auto body = base::json::parse(chats[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["model"], "test-model");  // the settings' model name, through the gateway
}

TEST_F(SignedIn, PreLiveCheckSignedInFailsNothing) {
  e2e::Server& s = *w_.server;
  auto devices = s.call("GET", "/api/audio/devices");
  ASSERT_TRUE(devices.json.is_array() && !devices.json.empty()) << devices.body;
  const std::string device = devices.json[0]["id"];
  w_.choice = {{"output", "pc"}, {"deviceId", device}};
  auto pre = s.call("POST", w_.rp + "/preflight", w_.choice);
  ASSERT_EQ(pre.status, 200) << pre.body;
  EXPECT_EQ(codesOf(pre.json), (std::vector<std::string>{"login", "credits", "products", "scripts", "host", "device",
                                                          "tts", "comments"}))
      << pre.body;
  EXPECT_EQ(pre.json["ok"], true) << pre.body;
  EXPECT_EQ(checkOf(pre.json, "login")["message"], "已登录云端账号");
  EXPECT_EQ(checkOf(pre.json, "credits")["level"], "warn");
  EXPECT_EQ(checkOf(pre.json, "credits")["message"], "积分余额只剩 1500,长时间直播可能中途用完");
  EXPECT_EQ(checkOf(pre.json, "tts")["level"], "ok") << pre.body;
  EXPECT_EQ(checkOf(pre.json, "comments")["level"], "warn");
  EXPECT_EQ(checkOf(pre.json, "comments")["message"],
            "评论还没有接入:开播后在中控台点「连接抖音中控台」并登录抖音账号,主播才能回复评论");
  EXPECT_EQ(pre.json["played"], false);
}

TEST_F(SignedIn, PreLiveCheckWeighsTheCredits) {
  e2e::Server& s = *w_.server;
  w_.cloud.quota = 0;
  auto broke = s.call("POST", w_.rp + "/preflight", w_.choice);
  EXPECT_EQ(broke.json["ok"], false) << broke.body;
  EXPECT_EQ(checkOf(broke.json, "credits")["message"], "积分余额已用完,主播无法合成语音,请先充值") << broke.body;
  w_.cloud.quota = 50000;
  auto rich = s.call("POST", w_.rp + "/preflight", w_.choice);
  EXPECT_EQ(checkOf(rich.json, "credits")["level"], "ok") << rich.body;
  EXPECT_EQ(checkOf(rich.json, "credits")["message"], "积分余额 50000") << rich.body;
}

TEST_F(SignedIn, GoesLiveThroughTheGateway) {
  e2e::Server& s = *w_.server;
  EventLog& events = *w_.events;
  const std::size_t mark = events.size();
  auto start = s.call("POST", w_.rp + "/start", w_.choice);
  ASSERT_EQ(start.status, 200) << start.body << s.err();
  auto running = events.waitState(mark, "running");
  ASSERT_TRUE(running) << events.dump(mark);
  ASSERT_TRUE(events.waitType(*running, "speaking.sentence")) << events.dump(mark) << s.err();
  w_.outMark = fileSize(w_.out) / 4 * 4;
}

// A comment the page sends to be answered now (it never was in the feed).
TEST_F(SignedIn, CommentAnsweredNowThroughTheGateway) {
  e2e::Server& s = *w_.server;
  EventLog& events = *w_.events;
  const std::size_t mark = events.size();
  EXPECT_EQ(s.call("POST", "/api/anchor/reply", Json{{"user", "阿强"}, {"text", kCloudQuestion}}).status, 204);
  auto answered = events.waitFor(mark, [&](const Json& e) { return isComment(e, "阿强", kCloudQuestion); });
  ASSERT_TRUE(answered) << events.dump(mark) << s.err();
  EXPECT_EQ(events.at(*answered)["payload"]["status"], "replied") << events.dump(mark);
  EXPECT_EQ(events.at(*answered)["payload"]["reply"], answerLine("阿强", kCloudQuestion));
  auto spoken = events.waitFor(mark, [&](const Json& e) { return isSpoken(e, answerLine("阿强", kCloudQuestion)); });
  ASSERT_TRUE(spoken) << events.dump(mark);
  ASSERT_TRUE(events.waitFor(*spoken, [&](const Json& e) {
    return e["type"] == "queue" && e["payload"]["text"] == answerLine("阿强", kCloudQuestion);
  })) << events.dump(mark);
  // The feed did not have it: it shows nothing for it.
  EXPECT_EQ(s.call("GET", "/api/anchor/status").json["total"], 0);
}

// Speech came from the gateway, with the account's token; the settings' services got nothing.
TEST_F(SignedIn, SpeechOnlyFromTheGateway) {
  const auto speech = w_.cloud.requestsTo("/api/v1/model-gateway/v1/audio/speech");
  ASSERT_GE(speech.size(), 2u);
  bool spokeAnswer = false;
  for (const auto& r : speech) {
    auto body = base::json::parse(r.body);
    ASSERT_TRUE(body.ok()) << r.body;
    EXPECT_EQ((*body)["response_format"], "mp3");
    EXPECT_EQ((*body)["voice"], "longanhuan");
    spokeAnswer |= (*body)["input"] == answerLine("阿强", kCloudQuestion);
  }
  EXPECT_TRUE(spokeAnswer);
  EXPECT_EQ(w_.fakes.model.requestCount(), 0u);
  EXPECT_EQ(w_.fakes.speech.requestCount(), 0u);
}

TEST_F(SignedIn, GatewayClipsReachTheOutput) {
  std::size_t mismatch = 0, loud = 0;
  std::set<int16_t> values;
  EXPECT_TRUE(eventually([&] {
    mismatch = loud = 0;
    values.clear();
    for (const OutRun& r : runsOf(readFrom(w_.out, w_.outMark), &mismatch)) {
      if (r.value != 0) {
        loud += r.frames;
        values.insert(r.value);
      }
    }
    return loud >= 2 * kClipFrames;
  })) << loud << " frames of speech since the start";
  EXPECT_EQ(mismatch, 0u);
  EXPECT_EQ(values, (std::set<int16_t>{kGatewaySample}));
}

TEST_F(SignedIn, StopKeepsTheSessionInTheAccountsDatabase) {
  e2e::Server& s = *w_.server;
  EventLog& events = *w_.events;
  const std::size_t mark = events.size();
  ASSERT_EQ(s.call("POST", w_.rp + "/stop").status, 200);
  auto ended = events.waitFor(mark, [](const Json& e) {
    return e["type"] == "session.updated" && e["payload"]["status"] == "ended";
  });
  ASSERT_TRUE(ended) << events.dump(mark);
  auto sessions = s.call("GET", w_.rp + "/sessions");
  ASSERT_EQ(sessions.json.size(), 1u) << sessions.body;
  EXPECT_GE(sessions.json[0]["sentences"].get<int64_t>(), 3) << sessions.body;
  auto rows = e2e::queryRows(w_.accountDB, "SELECT status, sentences FROM live_sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "ended");
  EXPECT_EQ(rows[0][1], std::to_string(sessions.json[0]["sentences"].get<int64_t>()));
}

TEST_F(SignedIn, SignOutForgetsTheSessionAtOnce) {
  e2e::Server& s = *w_.server;
  auto outStatus = s.call("POST", "/api/home/logout");
  EXPECT_EQ(outStatus.json["logged_in"], false) << outStatus.body;
  EXPECT_EQ(testlib::readFile(w_.home.appDir() + "/session.json"), "") << "session.json left behind";
  EXPECT_EQ(s.call("GET", "/api/home/account").json["logged_in"], false);
}

TEST_F(SignedIn, NothingWentWrongInside) {
  EXPECT_EQ(w_.events->failure(), "");
  EXPECT_EQ(w_.server->sanitizerReports(), "");
}

}  // namespace comments_and_cloud_test

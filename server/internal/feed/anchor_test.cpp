// The comment feed: classification and the picking schedule on a hand-set clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "feed/anchor.h"
#include "liveloop/event.h"
#include "testlib/hand_clock.h"

namespace feed {
namespace anchor_test {

using namespace std::chrono_literals;
using base::json::Value;

using testlib::HandClock;

// At and the intake time stay unset here; addAt fills them in.
LiveComment item(std::string kind, std::string user, std::string text) {
  LiveComment c;
  c.Kind = std::move(kind);
  c.User = std::move(user);
  c.Text = std::move(text);
  return c;
}

TEST(AnchorFeed, ClassifiesAndDropsJunk) {
  struct Case {
    std::string text;
    CommentClass want;
  };
  // Neighbouring rows mark the borders between classes. "有没有黑色" is a plain question, but
  // "有没有别的颜色吗" is about buying, because the second "有" is followed by three characters and then
  // "色吗". "666666" fails both spam tests, having one distinct character and nothing but digits.
  for (const Case& c : std::vector<Case>{
           {"哈哈哈哈哈", CommentClass::Spam},
           {"666666", CommentClass::Spam},
           {"😀😀!!", CommentClass::Spam},
           {"好的", CommentClass::Chat},
           {"这个多少钱", CommentClass::Buy},
           {"主播在哪里", CommentClass::Question},
           {"有没有黑色", CommentClass::Question},
           {"有白色吗", CommentClass::Buy},
           {"有没有别的颜色吗", CommentClass::Buy},
           {"明天发货吗", CommentClass::Buy},
           {"好看?", CommentClass::Question},
       }) {
    EXPECT_EQ(classifyComment(c.text), c.want) << c.text;
  }
  EXPECT_EQ(item("", "小美", "你好").cls(), CommentClass::Chat);
  EXPECT_EQ(item("enter", "小美", "来了").cls(), CommentClass::Event);

  struct Junk {
    std::string user, text;
    bool want;
  };
  // The 24 and 25 character names stand on either side of the limit. "打9%折" is junk for its
  // percent sign alone, although "打折" would be a buying word.
  for (const Junk& j : std::vector<Junk>{
           {"小美", "你好", false},
           {"", "你好", true},
           {"小美", "", true},
           {std::string(25, 'a'), "你好", true},
           {std::string(24, 'a'), "你好", false},
           {"小美", std::string(101, 'a'), true},
           {"小美", "打9%折", true},
           {"在线人数", "你好", true},
           {"!!", "你好", true},
           {"小美", "...", true},
           {"小美", "color: rgb(1,2,3)", true},
       }) {
    EXPECT_EQ(junkComment(j.user, j.text), j.want) << j.user << " / " << j.text;
  }
}

// Steps on one feed: take an item in, or pick and expect the text picked ("" for none).
struct Step {
  int at;  // seconds
  enum { Add, Pick } what;
  std::string kind, text;
};

// The running number gives each item its own user, so equal texts in a scenario would not be
// refused as duplicates. Steps must be listed in time order, because each pick changes the
// schedule the later ones depend on.
void runSteps(AnchorFeed& f, const HandClock& hc, const std::vector<Step>& steps) {
  int n = 0;
  for (const Step& s : steps) {
    const feedTime t = hc.at(std::chrono::seconds(s.at));
    if (s.what == Step::Add) {
      ASSERT_TRUE(f.addAt(item(s.kind, "观众" + std::to_string(n++), s.text), t)) << s.text;
      continue;
    }
    auto got = f.next(t);
    EXPECT_EQ(got ? got->Text : "", s.text) << "pick at " << s.at << " s";
  }
}

// Tells apart two states that both have an empty Status: "" means still waiting, "picked" means
// handed over without an outcome. The map is keyed by text alone, so the items of a test need
// distinct texts.
std::map<std::string, std::pair<std::string, std::string>> outcomes(AnchorFeed& f) {
  std::map<std::string, std::pair<std::string, std::string>> out;  // text → (status, reason)
  for (const auto& c : f.snapshot().recent) out[c.Text] = {c.Replied ? (c.Status.empty() ? "picked" : c.Status) : "", c.Reason};
  return out;
}

// When the comment source could last deliver: a heartbeat from the signed-in dashboard that
// found its comment panel; one from the sign-in page, another site or without the panel leaves it.
TEST(AnchorFeed, DeliveringAtIsTheLastHeartbeatThatCouldDeliver) {
  HandClock hc;
  AnchorFeed f(hc.clock(), "anchor.example");
  const auto wall = [&](std::chrono::milliseconds t) { return std::chrono::system_clock::from_time_t(1700000000) + t; };
  EXPECT_FALSE(f.deliveringAt());
  struct Beat {
    std::string url;
    bool panel;
    std::optional<std::chrono::milliseconds> want;  // the answer after it
  };
  // The beats are 3 s apart. The fourth is the first that qualifies, hence 12 s; the next two
  // leave that value standing, and the seventh moves it to 21 s.
  for (const auto& b : std::vector<Beat>{
           {"https://anchor.example/login", true, std::nullopt},
           {"https://elsewhere.example/anchor/dashboard", true, std::nullopt},
           {"https://anchor.example/anchor/dashboard", false, std::nullopt},
           {"https://anchor.example/anchor/dashboard", true, 12000ms},
           {"https://anchor.example/anchor/dashboard", false, 12000ms},
           {"https://anchor.example/login", true, 12000ms},
           {"https://anchor.example/anchor/dashboard", true, 21000ms},
       }) {
    hc.advance(3000ms);
    f.heartbeat(b.url, b.panel);
    if (b.want) {
      EXPECT_EQ(f.deliveringAt(), wall(*b.want)) << b.url;
    } else {
      EXPECT_FALSE(f.deliveringAt()) << b.url;
    }
  }
}

// The expected times need a jitter factor of about 1, a random value near 0.5. In the first
// scenario the pick at 0 s sets the next reply for 30 s. The buying question at 5 s waits until
// the gap ends at 15 s, and that pick moves the schedule to 45 s. So at 30 s the gap is over but
// chat is not due, and it goes at 45 s.
TEST(AnchorFeed, PickingSchedule) {
  HandClock hc;
  struct Scenario {
    std::string name;
    std::int64_t everySec;
    std::vector<Step> steps;
  };
  // In the second scenario the newer event goes first, and since it starts no gap, "包邮吗" is picked
  // in the same second. That pick does start one: at 16 s the gap is over, yet chat must wait for
  // the schedule at 30 s.
  const std::vector<Scenario> scenarios = {
      {"buying question waits only for the 15 s gap",
       30,
       {{0, Step::Add, "comment", "主播好呀"},
        {0, Step::Pick, "", "主播好呀"},
        {5, Step::Add, "comment", "这个多少钱"},
        {5, Step::Pick, "", ""},
        {14, Step::Pick, "", ""},
        {15, Step::Pick, "", "这个多少钱"},
        {16, Step::Add, "comment", "今天好热"},
        {30, Step::Pick, "", ""},
        {44, Step::Pick, "", ""},
        {45, Step::Pick, "", "今天好热"}}},
      {"an event pick does not start the gap",
       30,
       {{0, Step::Add, "enter", "来了"},
        {0, Step::Add, "like", "点赞了"},
        {0, Step::Pick, "", "点赞了"},
        {0, Step::Add, "comment", "包邮吗"},
        {0, Step::Pick, "", "包邮吗"},
        {1, Step::Add, "comment", "不错不错"},
        {16, Step::Pick, "", ""},
        {30, Step::Pick, "", "不错不错"}}},
      {"an interval of 10 s is also the gap", 10,
       {{0, Step::Add, "comment", "第一条评论"},
        {0, Step::Pick, "", "第一条评论"},
        {1, Step::Add, "comment", "第二条评论"},
        {9, Step::Pick, "", ""},
        {10, Step::Pick, "", "第二条评论"}}},
      {"each class waits its longest time",
       30,
       {{0, Step::Add, "comment", "有现货吗"},
        {0, Step::Add, "comment", "主播在哪里"},
        {0, Step::Add, "comment", "好的"},
        {0, Step::Add, "enter", "来了"},
        {0, Step::Add, "comment", "哈哈哈哈哈"},
        {180, Step::Pick, "", "有现货吗"}}},
  };
  // The feed is new for each scenario, so times start from 0 s again; the shared clock only turns
  // seconds into time points.
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    AnchorFeed f(hc.clock());
    f.applySettings(std::nullopt, std::nullopt, sc.everySec);
    runSteps(f, hc, sc.steps);
    // By the single pick at 180 s the question, chat and event are past their 120, 60 and 30 s,
    // while the buying question is exactly at its limit and still goes. The laughter is marked as
    // spam, not as old, because the class is checked before the age.
    if (sc.name == "each class waits its longest time") {
      auto o = outcomes(f);
      EXPECT_EQ(o["主播在哪里"], (std::pair<std::string, std::string>{"skipped", "已过时，未回应"}));
      EXPECT_EQ(o["好的"], (std::pair<std::string, std::string>{"skipped", "已过时，未回应"}));
      EXPECT_EQ(o["来了"], (std::pair<std::string, std::string>{"skipped", "已过时，未回应"}));
      EXPECT_EQ(o["哈哈哈哈哈"], (std::pair<std::string, std::string>{"skipped", "刷屏或无实质内容，未回应"}));
    }
  }
}

TEST(AnchorFeed, BacklogKeepsThreeQuestions) {
  HandClock hc;
  const std::vector<std::string> texts = {"好的1", "不错", "在哪里", "是什么", "为啥呢", "好不好", "多少钱", "嗯好", "收到"};
  // With all nine texts, eight remain after the pick, which is over the limit of five, so only
  // three questions stay. The oldest question, "在哪里", is cut along with the chat. With six, the
  // buying question is not there yet and exactly five remain, which is still allowed.
  for (std::size_t n : {texts.size(), std::size_t{6}}) {
    SCOPED_TRACE(n);
    AnchorFeed f(hc.clock());
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(f.addAt(item("comment", "观众", texts[i]), hc.at(0s)));
    auto got = f.next(hc.at(0s));
    if (n == 6) {
      // Five remain after the pick: none is skipped.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Text, "好不好");
      for (const auto& [text, o] : outcomes(f)) {
        if (text != "好不好") {
          EXPECT_EQ(o.first, "") << text;
        }
      }
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text, "多少钱");
    const std::pair<std::string, std::string> waiting{"", ""},
        skipped{"skipped", "评论较多，已优先回答更要紧的问题"};
    auto o = outcomes(f);
    EXPECT_EQ(o["好不好"], waiting);
    EXPECT_EQ(o["为啥呢"], waiting);
    EXPECT_EQ(o["是什么"], waiting);
    EXPECT_EQ(o["在哪里"], skipped);
    for (const char* chat : {"好的1", "不错", "嗯好", "收到"}) EXPECT_EQ(o[chat], skipped) << chat;
  }
}

// The timeout needs more than 90 s, so the item is still pending at 90 s and failed at 91 s. A
// late outcome replaces that failure.
TEST(AnchorFeed, HandedOverItemsTimeOutAndOutcomesStillLand) {
  HandClock hc;
  AnchorFeed f(hc.clock());
  ASSERT_TRUE(f.addAt(item("comment", "小美", "这个多少钱"), hc.at(0s)));
  ASSERT_TRUE(f.next(hc.at(0s)));
  (void)f.next(hc.at(90s));
  EXPECT_EQ(outcomes(f)["这个多少钱"].first, "picked");
  (void)f.next(hc.at(91s));
  EXPECT_EQ(outcomes(f)["这个多少钱"], (std::pair<std::string, std::string>{"failed", "回应超时，未完成"}));
  Value p = {{"user", "小美"}, {"text", "这个多少钱"}, {"status", "replied"}, {"reply", "五十九块九"}};
  f.outcome(liveloop::Event{liveloop::EventType::Comment, p});
  auto recent = f.snapshot().recent;
  ASSERT_EQ(recent.size(), 1u);
  // The marshalled text has no "reason": the outcome carried none, which cleared the timeout text,
  // and empty optional fields are left out.
  EXPECT_EQ(base::json::marshal(recent[0]),
            R"({"kind":"comment","user":"小美","text":"这个多少钱","at":")" + recent[0].At +
                R"(","replied":true,"reply":"五十九块九","status":"replied"})");
  // A payload that is not all texts is not an outcome.
  f.outcome(
      liveloop::Event{liveloop::EventType::Comment, Value{{"user", "小美"}, {"text", "这个多少钱"}, {"status", 1}}});
  EXPECT_EQ(f.snapshot().recent[0].Status, "replied");

  // With picking off nothing is swept.
  f.applySettings(false, std::nullopt, std::nullopt);
  // This text would be skipped as spam by any sweep. Finding it still waiting after the call at
  // 500 s shows that next() returned before looking at the items.
  ASSERT_TRUE(f.addAt(item("comment", "小丽", "哈哈哈哈"), hc.at(100s)));
  EXPECT_FALSE(f.next(hc.at(500s)));
  EXPECT_EQ(outcomes(f)["哈哈哈哈"].first, "");
}

}  // namespace anchor_test
}  // namespace feed

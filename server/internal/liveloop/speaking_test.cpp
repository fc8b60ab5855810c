// The speaking loop: hosts per product position, voices, and lines written on the spot.
#include <gtest/gtest.h>

#include <set>

#include "liveloop/fakes_test.h"

namespace liveloop {
namespace {

using namespace fakes;

// The voice each product's line was spoken with, from the synthesizer's calls.
std::map<std::string, std::set<std::string>> voicesByLine(FakeSynth& s) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& c : s.calls()) out[c.text].insert(c.voice);
  return out;
}

TEST(LiveSpeaking, HostsFollowTheProductPosition) {
  struct Case {
    std::string runVoice;
    std::vector<std::string> want;  // voice of products 1..3
  };
  for (const Case& c : {Case{"", {"v1", "v2", "v1"}}, Case{"vx", {"vx", "vx", "vx"}}}) {
    Rig r;
    auto run = makeRun(3, 2);
    run.Voice = c.runVoice;
    r.start(run);
    // Two rounds of the room: (0,0) (1,1) (2,0) (0,0) (1,1) (2,0).
    ASSERT_TRUE(r.waitFor([](const Events& e) { return spoken(e).size() >= 6; }));
    ASSERT_TRUE(eventually([&] { return r.synth->count() >= 6; }));
    EXPECT_FALSE(r.loop->Stop());
    auto sp = spoken(r.events());
    EXPECT_EQ(std::vector<std::string>(sp.begin(), sp.begin() + 6),
              (std::vector<std::string>{"p1", "p2", "p3", "p1", "p2", "p3"}));
    auto voices = voicesByLine(*r.synth);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(voices[lineOf(i)], std::set<std::string>{c.want[i - 1]}) << "product " << i << " " << c.runVoice;
    }
    // Lines of type 卖点 are spoken in its style.
    for (const auto& call : r.synth->calls()) EXPECT_EQ(call.style, script::DeliveryHint("卖点"));
  }
}

TEST(LiveSpeaking, LinesWrittenOnTheSpotAreKept) {
  auto writer = std::make_shared<FakeWriter>();
  writer->lines = [](const base::Context&, const types::Product& p) -> base::Result<std::vector<ScriptLine>> {
    return std::vector<ScriptLine>{{"开场", p.Title + "现写一"}, {"卖点", p.Title + "现写二"}};
  };
  Rig r({.writer = writer});
  auto run = makeRun(2, 1);
  run.Scripts.erase("p2");
  r.start(run);
  ASSERT_TRUE(r.waitFor([](const Events& e) {
    auto sp = spoken(e);
    return std::count(sp.begin(), sp.end(), "p2") >= 3;
  }));
  EXPECT_FALSE(r.loop->Stop());
  EXPECT_EQ(writer->linesCalls("p2"), 1);
  EXPECT_EQ(writer->linesCalls("p1"), 0);

  const Events evs = only(r.events(), {EventType::LiveProduct, EventType::Error, EventType::ScriptGenerated});
  const std::string written = productTitle(2) + "现写一";
  int turns = 0;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].Type != EventType::LiveProduct || evs[i].Payload.value("productId", "") != "p2") continue;
    std::size_t j = i + 1;
    if (turns++ == 0) {
      ASSERT_LT(j, evs.size());
      EXPECT_EQ(evs[j].Type, EventType::Error);
      EXPECT_EQ(text(evs[j]), productTitle(2) + " 没有话术,已现场生成");
      ++j;
    }
    ASSERT_LT(j, evs.size());
    ASSERT_EQ(evs[j].Type, EventType::ScriptGenerated);
    EXPECT_EQ(evs[j].Payload, base::json::Value::array({written, productTitle(2) + "现写二"}));
  }
  EXPECT_EQ(errors(evs).size(), 1u);
  // Both written lines went into one chunk, spoken in the opening's style.
  bool found = false;
  for (const auto& c : r.synth->calls()) {
    if (c.text == written + "。" + productTitle(2) + "现写二") {
      found = true;
      EXPECT_EQ(c.style, script::DeliveryHint("开场"));
    }
  }
  EXPECT_TRUE(found);
}

TEST(LiveSpeaking, FailedOnTheSpotWritingBacksOffOnlyThatProduct) {
  auto writer = std::make_shared<FakeWriter>();
  writer->lines = [](const base::Context&, const types::Product&) -> base::Result<std::vector<ScriptLine>> {
    return base::Error::make("model: POST https://llm.example.com/v1/chat?key=1 with sk-abcdefgh12345678: 502");
  };
  Rig r({.writer = writer});
  auto run = makeRun(3, 1);
  run.Scripts.erase("p1");
  r.start(run);  // the fixture's back-off is an hour: p1 is asked once
  ASSERT_TRUE(r.waitFor([](const Events& e) {
    auto sp = spoken(e);
    return std::count(sp.begin(), sp.end(), "p2") >= 4 && std::count(sp.begin(), sp.end(), "p3") >= 4;
  }));
  EXPECT_FALSE(r.loop->Stop());
  EXPECT_EQ(writer->linesCalls("p1"), 1);
  const Events evs = r.events();
  auto sp = spoken(evs);
  EXPECT_EQ(std::count(sp.begin(), sp.end(), "p1"), 1);
  EXPECT_EQ(errors(evs), (std::vector<std::string>{productTitle(1) +
                                                   " 没有话术,现场生成也失败了: model: POST llm.example.com with ***: 502"}));
}

TEST(LiveSpeaking, OnTheSpotWritingIsRetriedAfterItsBackoff) {
  auto writer = std::make_shared<FakeWriter>();
  std::atomic<int> calls{0};
  writer->lines = [&](const base::Context&, const types::Product& p) -> base::Result<std::vector<ScriptLine>> {
    if (++calls < 3) return base::Error::make("busy");
    return std::vector<ScriptLine>{{"卖点", p.Title + "第三次写成"}};
  };
  Rig r({.writer = writer});
  auto t = fastTimings();
  t.spotBackoffMin = 10ms;
  t.spotBackoffMax = 20ms;
  r.loop->SetTimings(t);
  auto run = makeRun(1, 1);
  run.Scripts.clear();
  r.start(run);
  ASSERT_TRUE(r.waitFor([](const Events& e) {
    for (const auto& ev : e) {
      if (ev.Type == EventType::ScriptGenerated) return true;
    }
    return false;
  }));
  EXPECT_FALSE(r.loop->Stop());
  EXPECT_EQ(writer->linesCalls("p1"), 3);
  auto errs = errors(r.events());
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0], productTitle(1) + " 没有话术,现场生成也失败了: busy");
  EXPECT_EQ(errs[2], productTitle(1) + " 没有话术,已现场生成");
}

// Each starting sentence names the product whose line it is; after a focus the focused product's
// line is the first to start.
TEST(LiveSpeaking, StartingSentencesNameTheirProduct) {
  Rig r;
  r.start(makeRun(3, 1));
  auto starts = [](const Events& evs, std::size_t from) {
    std::vector<std::pair<std::string, std::string>> out;  // (text, productId)
    for (std::size_t i = from; i < evs.size(); ++i) {
      if (evs[i].Type != EventType::SpeakingSentence) continue;
      EXPECT_EQ(evs[i].Payload.size(), 4u);  // type, text, queueSize and productId
      EXPECT_TRUE(evs[i].Payload.contains("queueSize"));
      out.emplace_back(evs[i].Payload.value("text", ""), evs[i].Payload.value("productId", ""));
    }
    return out;
  };
  // The line of product "p<n>", or "" for any other id.
  auto lineFor = [](const std::string& id) {
    int n = 0;
    if (id.size() < 2 || id[0] != 'p' || std::sscanf(id.c_str() + 1, "%d", &n) != 1) return std::string();
    return lineOf(n);
  };
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return starts(e, 0).size() >= 4; }));
  for (const auto& [text, id] : starts(r.events(), 0)) EXPECT_EQ(text, lineFor(id)) << id;

  const std::size_t from = r.whileSynthesizing([&] { EXPECT_FALSE(r.loop->FocusProduct("p3")); });
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return starts(e, from).size() >= 3; }));
  auto after = starts(r.events(), from);
  EXPECT_EQ(after[0], (std::pair<std::string, std::string>{lineOf(3), "p3"}));
  for (const auto& [text, id] : after) EXPECT_EQ(text, lineFor(id)) << id;

  // A line inserted by hand belongs to no product.
  ASSERT_TRUE(r.loop->OnInteraction({types::InteractionKind::Normal, "库存不多了", "", "", ""}));
  ASSERT_TRUE(r.waitFor([&](const Events& e) {
    for (const auto& [text, id] : starts(e, from)) {
      if (text.find("库存不多了") != std::string::npos) return id.empty();
    }
    return false;
  }));
  EXPECT_FALSE(r.loop->Stop());
}

// A focus that comes while a clip of the old product is on its way into the player: that clip is
// in before the focus clears the player, or never queued; no line of the old product is queued
// after the clear.
TEST(LiveSpeaking, AFocusWhileAClipIsQueuedLeavesNoOldLineBehind) {
  Rig r;
  r.start(makeRun(3, 1));
  std::atomic<bool> armed{true}, focused{false};
  std::atomic<std::size_t> hookedAt{0};
  std::thread focus;
  r.player->setOnEnqueue([&](const types::AudioRef& ref) {
    if (ref.Text != lineOf(2) || !armed.exchange(false)) return;
    hookedAt = r.player->ops().size();
    focus = std::thread([&] {
      EXPECT_FALSE(r.loop->FocusProduct("p3"));
      focused = true;
    });
    // Unguarded, the focus runs to its end while this clip is still on its way; guarded, it
    // waits for the clip to be in, and this wait gives up.
    (void)eventually([&] { return focused.load(); }, 200ms);
  });
  ASSERT_TRUE(eventually([&] { return focused.load(); }));
  focus.join();
  r.player->setOnEnqueue(nullptr);
  // The first clip queued after the focus's clear.
  auto firstAfterClear = [&] {
    const auto ops = r.player->ops();
    auto clear = std::find(ops.begin() + static_cast<std::ptrdiff_t>(hookedAt.load()), ops.end(), "clear");
    auto next = std::find_if(clear, ops.end(), [](const std::string& op) { return op.starts_with("enqueue "); });
    return next == ops.end() ? std::string() : *next;
  };
  ASSERT_TRUE(eventually([&] { return !firstAfterClear().empty(); }));
  EXPECT_FALSE(r.loop->Stop());
  EXPECT_EQ(firstAfterClear(), "enqueue " + lineOf(3));
}

}  // namespace
}  // namespace liveloop

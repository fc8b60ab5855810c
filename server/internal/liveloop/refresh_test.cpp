// The round refresher: pools, trimming, back-off, interrupted writings, and rounds played during a
// broadcast.
#include <gtest/gtest.h>

#include "base/log.h"
#include "liveloop/fakes_test.h"

namespace liveloop {
namespace {

using namespace fakes;

types::Product product1() {
  types::Product p;
  p.ID = "p1";
  p.Title = productTitle(1);
  return p;
}

types::Room room1() {
  types::Room r;
  r.ID = "room1";
  r.Name = "测试直播间";
  return r;
}

std::vector<ScriptLine> lines(const std::string& t) { return {ScriptLine{"卖点", t}}; }
std::string first(const std::vector<ScriptLine>& ls) { return ls.empty() ? "" : ls[0].Text; }

TEST(LiveRefresh, ProductWithoutLinesGetsNoPool) {
  FakeWriter gen{{.rounds = true}};
  refresher r(&gen, nullptr, room1(), {});
  EXPECT_TRUE(r.next(product1(), lines("   "), true).empty());
  EXPECT_EQ(r.poolSize("p1"), 0u);
  EXPECT_TRUE(r.queued().empty());
}

TEST(LiveRefresh, StoredRoundsJoinThePoolNewestFive) {
  FakeWriter gen{{.rounds = true}};
  MemStore st;
  for (int n = 1; n <= 7; ++n) st.putRound("room1", "p1", n, lines("旧第" + std::to_string(n) + "轮"));
  refresher r(&gen, &st, room1(), {});
  EXPECT_EQ(first(r.next(product1(), lines("原稿"), true)), "原稿");
  EXPECT_EQ(r.poolSize("p1"), 6u);
  EXPECT_EQ(r.lastRound("p1"), 7);
  // The turns that follow walk the pool: rounds 3…7, then the stored script again.
  std::vector<std::string> walk;
  for (int i = 0; i < 6; ++i) walk.push_back(first(r.next(product1(), lines("原稿"), true)));
  EXPECT_EQ(walk, (std::vector<std::string>{"旧第3轮", "旧第4轮", "旧第5轮", "旧第6轮", "旧第7轮", "原稿"}));
}

TEST(LiveRefresh, FreshRoundsArePlayedNextAndTrimmedToFive) {
  FakeWriter gen{{.rounds = true}};
  MemStore st;
  refresher r(&gen, &st, room1(), {});
  const auto ctx = base::Context::background();
  EXPECT_EQ(first(r.next(product1(), lines("原稿"), true)), "原稿");
  for (int n = 1; n <= 6; ++n) {
    ASSERT_EQ(r.queued(), std::vector<std::string>{"p1"});
    r.generate(ctx, "p1");
    EXPECT_TRUE(r.queued().empty());
    // A round that arrived while the product was off air is its next turn.
    EXPECT_EQ(first(r.next(product1(), lines("原稿"), true)), productTitle(1) + " 第" + std::to_string(n) + "轮");
  }
  EXPECT_EQ(r.poolSize("p1"), 6u);  // the stored script and the newest five
  EXPECT_EQ(r.lastRound("p1"), 6);
  EXPECT_EQ(st.rounds("room1", "p1").size(), 5u);
  for (auto keep : st.keeps()) EXPECT_EQ(keep, 5);

  // Each request carried the whole pool, the stored script first, and the next round number.
  auto reqs = gen.requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].Round, static_cast<int>(i) + 1);
    ASSERT_FALSE(reqs[i].Previous.empty());
    EXPECT_EQ(first(reqs[i].Previous[0]), "原稿");
    EXPECT_EQ(reqs[i].Products.at(0).ID, "p1");
  }
  EXPECT_EQ(reqs[5].Previous.size(), 6u);
  // The walk after the sixth round: the oldest written round is gone, never the stored script.
  std::vector<std::string> walk;
  for (int i = 0; i < 6; ++i) walk.push_back(first(r.next(product1(), lines("原稿"), true)));
  EXPECT_EQ(walk[0], "原稿");
  EXPECT_EQ(walk[1], productTitle(1) + " 第2轮");
}

TEST(LiveRefresh, TurnsWithoutAdvanceRepeatAndQueueNothing) {
  FakeWriter gen{{.rounds = true}};
  refresher r(&gen, nullptr, room1(), {});
  EXPECT_EQ(first(r.next(product1(), lines("原稿"), false)), "原稿");
  EXPECT_TRUE(r.queued().empty());
  r.next(product1(), lines("原稿"), true);
  r.generate(base::Context::background(), "p1");
  EXPECT_EQ(first(r.next(product1(), lines("原稿"), false)), "原稿");  // same entry again
  EXPECT_TRUE(r.queued().empty());
}

TEST(LiveRefresh, FailedRoundsBackOffAndKeepTheStoredScript) {
  FakeWriter gen{{.rounds = true}};
  gen.round = [](const base::Context&, const script::Request&) -> base::Result<script::Round> {
    return base::Error::make("model down");
  };
  refresher r(&gen, nullptr, room1(), {});
  const auto ctx = base::Context::background();
  for (int turn = 1; turn <= 3; ++turn) {
    EXPECT_EQ(first(r.next(product1(), lines("原稿"), true)), "原稿") << turn;
    const auto before = base::Clock::now();
    r.generate(ctx, "p1");
    // Not due before its back-off (20 s, then 40 s, then 80 s) has passed; due after it.
    const base::Duration wait = r.backoffFor(turn);
    auto [early, left] = r.due(before);
    EXPECT_EQ(early, "") << turn;
    EXPECT_GT(left, wait - 5s) << turn;
    EXPECT_LE(left, wait + 5s) << turn;
    EXPECT_EQ(r.due(base::Clock::now() + wait).first, "p1") << turn;
  }
  EXPECT_EQ(r.poolSize("p1"), 1u);
  EXPECT_EQ(r.queued(), std::vector<std::string>{"p1"});
}

TEST(LiveRefresh, WritingCutByTheBroadcastsEndLeavesNothing) {
  FakeWriter gen{{.rounds = true}};
  MemStore st;
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  gen.round = [cancel = cancel](const base::Context& c, const script::Request&) -> base::Result<script::Round> {
    cancel();  // the broadcast ends while the model writes
    c.wait();
    return c.err();
  };
  std::vector<std::string> logged;
  base::set_log_sink([&](std::string_view l) { logged.emplace_back(l); });
  refresher r(&gen, &st, room1(), {});
  r.next(product1(), lines("原稿"), true);
  r.generate(ctx, "p1");
  base::set_log_sink({});
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(st.rounds("room1", "p1").empty());
  EXPECT_EQ(r.poolSize("p1"), 1u);
  EXPECT_EQ(r.queued(), std::vector<std::string>{"p1"});
  EXPECT_EQ(r.due(base::Clock::now()).first, "p1");  // no back-off either
}

TEST(LiveRefresh, BroadcastPlaysAndStoresFreshRounds) {
  auto writer = std::make_shared<FakeWriter>(FakeWriter::Offers{.rounds = true});
  Rig r({.writer = writer});
  auto run = makeRun(2, 1);
  r.start(run);
  const std::string round1 = productTitle(1) + " 第1轮";
  ASSERT_TRUE(r.waitFor([&](const Events& evs) {
    for (const auto& e : evs) {
      if (e.Type == EventType::ScriptGenerated && e.Payload == base::json::Value::array({round1})) return true;
    }
    return false;
  }));
  EXPECT_FALSE(r.loop->Stop());
  // The first turn of each product spoke its stored script.
  for (const auto& e : only(r.events(), {EventType::ScriptGenerated})) {
    EXPECT_EQ(e.Payload, base::json::Value::array({lineOf(1)}));
    break;
  }
  auto stored = r.store->rounds("room1", "p1");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(first(stored[0].Lines), round1);
  for (auto keep : r.store->keeps()) EXPECT_EQ(keep, 5);
  // Without a round writer no rounds are asked for.
  Rig plain;
  plain.start(makeRun(1, 1));
  ASSERT_TRUE(plain.waitFor([](const Events& e) { return spoken(e).size() >= 3; }));
  EXPECT_FALSE(plain.loop->Stop());
  EXPECT_TRUE(plain.store->keeps().empty());
}

TEST(LiveRefresh, FailingRoundWriterNeverStopsTheBroadcast) {
  auto writer = std::make_shared<FakeWriter>(FakeWriter::Offers{.rounds = true});
  std::atomic<int> asked{0};
  writer->round = [&](const base::Context&, const script::Request&) -> base::Result<script::Round> {
    ++asked;
    return base::Error::make("model down");
  };
  Rig r({.writer = writer});
  r.start(makeRun(1, 1));
  ASSERT_TRUE(eventually([&] { return asked.load() >= 2; }));  // retried after its back-off
  const std::size_t from = r.mark();
  ASSERT_TRUE(r.waitFor([&](const Events& e) { return spoken(e, from).size() >= 3; }));
  EXPECT_FALSE(r.loop->Stop());
  for (const auto& e : only(r.events(), {EventType::ScriptGenerated}))
    EXPECT_EQ(e.Payload, base::json::Value::array({lineOf(1)}));
  EXPECT_TRUE(errors(r.events()).empty());
}

}  // namespace
}  // namespace liveloop

/*
 * Holds the length classes to fixed tables: the choice of class, the counts and limits per number
 * of products, the scaled ranges and the prompt section built from them. The values cluster at the
 * edges, such as no products, negative and huge counts, and the line numbers where one class gives
 * way to the next. The section test takes its expected spans from span itself, so it relies on
 * SpansTable for their numbers. The last tests cover what a room asks for.
 */
#include "script/lengths.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace script {
namespace {

TEST(Lengths, SpecForAndRoomLength) {
  struct Case {
    std::string key, spec, room;
  };
  // Keys are compared with their case, so "Short" is unknown. An unknown key goes two ways:
  // SpecFor gives "full", RoomLength "standard".
  for (const auto& c : std::vector<Case>{{"", "full", "standard"},
                                         {"bogus", "full", "standard"},
                                         {"full", "full", "standard"},
                                         {"short", "short", "short"},
                                         {"standard", "standard", "standard"},
                                         {"long", "long", "long"},
                                         {"Short", "full", "standard"}}) {
    EXPECT_EQ(SpecFor(c.key).Key, c.spec) << c.key;
    EXPECT_EQ(RoomLength(c.key), c.room) << c.key;
  }
  const LengthSpec& full = SpecFor("");
  EXPECT_EQ(full.Target, 110);
  EXPECT_EQ(full.Min, 100);
  EXPECT_EQ(full.Max, 140);
  EXPECT_EQ(full.Minutes, 10);
}

TEST(Lengths, CountsTable) {
  struct Case {
    std::string key;
    int n;
    std::string requirement;
    int maxTokens, lineCap;
  };
  // The row of "long" with 4 products is the one that meets the token ceiling: 48 × 200 + 256 =
  // 9856 is cut to 8192, while its line cap still grows to 300. "full" gives the same row for 1, 3
  // and 50 products, and a count of -2 acts like 1.
  for (const auto& c : std::vector<Case>{
           {"short", 1, "不少于 12 句、不超过 20 句", 1216, 30},
           {"standard", 1, "不少于 20 句、不超过 32 句", 1792, 48},
           {"standard", 3, "不少于 60 句、不超过 96 句", 4864, 144},
           {"long", 0, "不少于 32 句、不超过 50 句", 2656, 75},
           {"long", 1, "不少于 32 句、不超过 50 句", 2656, 75},
           {"long", 3, "不少于 96 句、不超过 150 句", 7456, 225},
           {"long", 4, "不少于 128 句、不超过 200 句", 8192, 300},
           {"full", 1, "不少于 100 句、不超过 140 句", 6976, 160},
           {"full", 3, "不少于 100 句、不超过 140 句", 6976, 160},
           {"full", 50, "不少于 100 句、不超过 140 句", 6976, 160},
           {"short", -2, "不少于 12 句、不超过 20 句", 1216, 30},
       }) {
    const LengthSpec& s = SpecFor(c.key);
    EXPECT_EQ(s.requirement(c.n), c.requirement) << c.key << " " << c.n;
    EXPECT_EQ(s.MaxTokens(c.n), c.maxTokens) << c.key << " " << c.n;
    EXPECT_EQ(s.LineCap(c.n), c.lineCap) << c.key << " " << c.n;
  }
}

TEST(Lengths, HugeProductCountsSaturate) {
  const LengthSpec& s = SpecFor("long");
  // 50 × INT_MAX is held at INT_MAX and does not wrap to a negative number.
  EXPECT_EQ(s.totals(INT_MAX).second, INT_MAX);
  EXPECT_EQ(s.MaxTokens(INT_MAX), kMaxTokensCeil);
  // Half as many lines again no longer fits an int, so a plain conversion could turn the cap
  // negative.
  EXPECT_GT(s.LineCap(INT_MAX), 0);
}

TEST(Lengths, SpansTable) {
  // The ten ranges of the structure section, in line-type order (互动 has no span for "full").
  const std::pair<int, int> ranges[] = {{5, 8}, {6, 10}, {15, 25}, {6, 10}, {4, 6},
                                        {5, 8}, {8, 12}, {8, 12}, {2, 4},   {3, 5}};
  struct Case {
    std::string key;
    std::vector<std::string> spans;
  };
  // Worked for "short", whose factor is 15 / 78: 15 to 25 gives 2.88 to 4.81, so 3 to 5. Its 8 to
  // 12 gives 1.54 to 2.31; both ends round to 2, and the span shows a single number.
  for (const auto& c : std::vector<Case>{
           {"short", {"1 到 2", "1 到 2", "3 到 5", "1 到 2", "1", "1 到 2", "2", "2", "1", "1"}},
           {"standard", {"2 到 3", "2 到 3", "5 到 8", "2 到 3", "1 到 2", "2 到 3", "3 到 4", "3 到 4", "1", "1 到 2"}},
           {"long", {"3 到 4", "3 到 5", "8 到 13", "3 到 5", "2 到 3", "3 到 4", "4 到 6", "4 到 6", "1 到 2", "2 到 3"}},
           {"full", {"5 到 8", "6 到 10", "15 到 25", "6 到 10", "4 到 6", "5 到 8", "8 到 12", "8 到 12", "2 到 4", "3 到 5"}},
       }) {
    const LengthSpec& s = SpecFor(c.key);
    for (std::size_t i = 0; i < c.spans.size(); ++i)
      EXPECT_EQ(s.span(ranges[i].first, ranges[i].second), c.spans[i] + " 句") << c.key << " #" << i;
  }
  // A count never scales to 0.
  EXPECT_EQ(SpecFor("short").scale(1, 1), (std::pair<int, int>{1, 1}));
  // Even an empty range is raised to one line.
  EXPECT_EQ(SpecFor("short").scale(0, 0), (std::pair<int, int>{1, 1}));
}

TEST(Lengths, StructureSection) {
  struct Case {
    std::string key;
    int n;
    std::string header;
  };
  // No products counts as one, so "short" keeps its 2 minutes, and "full" stays at 10 minutes for
  // 4 products.
  for (const auto& c : std::vector<Case>{
           {"standard", 1, "（整轮约 3 分钟，不少于 20 句、不超过 32 句；"},
           {"standard", 3, "（整轮约 9 分钟，不少于 60 句、不超过 96 句；"},
           {"short", 0, "（整轮约 2 分钟，不少于 12 句、不超过 20 句；"},
           {"full", 4, "（整轮约 10 分钟，不少于 100 句、不超过 140 句；"},
       }) {
    const std::string s = SpecFor(c.key).structureSection(c.n);
    EXPECT_TRUE(s.starts_with("【一轮话术的结构与节奏】" + c.header)) << s;
    EXPECT_NE(s.back(), '\n');
    std::vector<std::string> lines;
    // Splits at each line feed and keeps the piece after the last one, so a line feed at the end
    // would show as an extra empty line.
    for (std::size_t pos = 0;;) {
      std::size_t lf = s.find('\n', pos);
      lines.push_back(s.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos));
      if (lf == std::string::npos) break;
      pos = lf + 1;
    }
    // The header, ten line types and the closing sentence. It stops the test on failure because
    // the checks below index the lines.
    ASSERT_EQ(lines.size(), 12u) << s;
    const LengthSpec& spec = SpecFor(c.key);
    // For "full" this line tells how often to interact and names no number of lines.
    const std::string interaction = c.key == "full" ? "- 互动：" : "- 互动 " + spec.span(8, 12) + "：";
    const std::vector<std::string> prefixes = {
        "- 开场 " + spec.span(5, 8) + "：",        "- 留人 " + spec.span(6, 10) + "：",
        "- 卖点：每个商品 " + spec.span(15, 25) + "，", "- 场景 " + spec.span(6, 10) + "：",
        "- 背书 " + spec.span(4, 6) + "：",        "- 价格 " + spec.span(5, 8) + "：",
        "- 逼单 " + spec.span(8, 12) + "：",       interaction,
        "- 过渡 " + spec.span(2, 4) + "：",        "- 收尾 " + spec.span(3, 5) + "。"};
    for (std::size_t i = 0; i < prefixes.size(); ++i)
      EXPECT_TRUE(lines[i + 1].starts_with(prefixes[i])) << c.key << ": " << lines[i + 1];
    EXPECT_EQ(lines[10], "- 收尾 " + spec.span(3, 5) + "。");
  }
}

TEST(Lengths, RoomRuleAndRequest) {
  struct Case {
    std::string theme, key, wantTemplate, wantLength;
  };
  // A theme of blanks, the ideographic space included, leaves out the whole theme line. "full" is
  // turned into "standard" for a room, hence 25 lines and not 110.
  for (const auto& c : std::vector<Case>{
           {"", "standard", "每个商品约 25 句", "standard"},
           {"  \u3000 ", "short", "每个商品约 15 句", "short"},
           {"全场包邮", "full", "本场主题与福利:全场包邮\n每个商品约 25 句", "standard"},
           {" 全场包邮 ", "long", "本场主题与福利:全场包邮\n每个商品约 40 句", "long"},
       }) {
    types::Room room;
    room.ID = "room-1";
    room.Name = "周末专场";
    room.Category = "家居";
    room.Theme = c.theme;
    types::ScriptRule rule = RoomRule(room, c.key);
    EXPECT_EQ(rule.Name, "周末专场");
    EXPECT_EQ(rule.Template, c.wantTemplate);
    // The room has a category, yet the rule does not take it over: only the name and the template
    // are filled.
    EXPECT_TRUE(rule.ID.empty() && rule.Voice.empty() && rule.Kind.empty() && rule.Category.empty());

    types::Product p;
    p.ID = "p-1";
    p.Title = "砂锅";
    Request req = RoomRequest(room, c.key, p);
    EXPECT_EQ(req.Rule.Template, c.wantTemplate);
    EXPECT_EQ(req.Length, c.wantLength);
    ASSERT_EQ(req.Products.size(), 1u);
    EXPECT_EQ(req.Products[0].ID, "p-1");
    // A fresh round carries no round number and no earlier lines.
    EXPECT_EQ(req.Round, 0);
    EXPECT_TRUE(req.Previous.empty());
  }
}

TEST(Lengths, LengthForLines) {
  // Pairs on both sides of each border: 19 and 20, then 32 and 33. A script without lines counts
  // as "short".
  for (const auto& [n, want] : std::vector<std::pair<int, std::string>>{
           {0, "short"}, {19, "short"}, {20, "standard"}, {32, "standard"}, {33, "long"}, {500, "long"}})
    EXPECT_EQ(LengthForLines(n), want) << n;
}

}  // namespace
}  // namespace script

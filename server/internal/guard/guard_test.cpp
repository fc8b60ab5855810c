#include "guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "re2/re2.h"

namespace guard {
namespace {

using Hits = std::vector<std::string>;

struct Case {
  std::string in, want;
  Hits hits;
};

void expectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    CleanResult got = Clean(c.in);
    EXPECT_EQ(got.Text, c.want) << base::quote(c.in);
    EXPECT_EQ(got.Hits, c.hits) << base::quote(c.in);
  }
}

TEST(Guard, CleanTable) {
  expectCases({
      // Replacements, longest term first.
      {"这款锅全网最低价！", "这款锅很实惠的价格！", {"全网最低价"}},
      {"全网最低，史上最低价", "很实惠，很实惠的价格", {"全网最低", "史上最低价"}},
      {"绝对最佳，最后一件", "真的很好，最后一件", {"绝对", "最佳"}},
      {"，最高立减五十", "立减五十", {"最高立减"}},
      // Protected words and the remaining 最.
      {"最近很多宝宝问", "最近很多宝宝问", {}},
      {"最适合你", "很适合你", {"最"}},
      {"最适合最近最在意的你", "很适合最近最在意的你", {"最"}},
      {"第一次最适合", "第一次很适合", {"最"}},
      {"第一次用就爱上了", "第一次用就爱上了", {}},
      {"第一印象很好", "第一印象很好", {}},
      // Drops: the whole text goes, every match is named in order.
      {"销量第一", "", {"第一"}},
      {"我们是第一名", "", {"第一"}},
      {"加微信领优惠", "", {"加微"}},
      {"支持微信支付", "支持微信支付", {}},
      {"淘宝京东都有，全网最低价", "", {"淘宝", "京东"}},
      {"点赞到一万", "", {"点赞到"}},
      {"点赞的宝宝", "点赞的宝宝", {}},
      {"加V 好友", "", {"加v"}},
      {"快来加V", "", {"加v"}},
      {"加vip群", "加vip群", {}},
      {"no.1品质", "", {"no.1"}},
      {"治愈系的快手菜", "治愈系的快手菜", {}},
      // Percent forms and 最好.
      {"100%纯棉", "纯棉", {"100%"}},
      {"100 ％ 好评", "好评", {"100％"}},
      {"百分之百的好评", "好评", {"百分之百"}},
      {"最好的选择", "很好的选择", {"最好"}},
      {"最好今天下单", "尽量今天下单", {"最好"}},
      {"最好！", "很好！", {"最好"}},
      {"味道最好吃", "味道很好吃", {"最好"}},
      {"最好  的  选择", "很好 的 选择", {"最好"}},
      // Too little left to say.
      {"最！", "", {"最"}},
      {"，，最", "", {"最"}},
      {"100%！", "", {"100%"}},
      // Untouched texts come back byte for byte.
      {"", "", {}},
      {" \u3000 ", " \u3000 ", {}},
      {"好\uE000货  真香", "好\uE000货  真香", {}},
      // Private-use characters cannot pose as placeholders once something is changed.
      {"\uE000\uE001最适合", "很适合", {"最"}},
  });
}

// The spoken form writes 150% as 百分之一百五十; only a whole 100% is an absolute claim.
TEST(Guard, PercentKeepsLargerNumbers) {
  expectCases({
      {"效果提升百分之一百五十", "效果提升百分之一百五十", {}},
      {"增长百分之一百零五", "增长百分之一百零五", {}},
      {"增长百分之一百点五", "增长百分之一百点五", {}},
      {"百分之百2倍", "百分之百2倍", {}},
      {"涨了1100%", "涨了1100%", {}},
      {"涨了0.100%", "涨了0.100%", {}},
      {"好评百分之一百", "好评", {"百分之一百"}},
      {"百分之一百的满意", "满意", {"百分之一百"}},
      {"百分之百点赞", "点赞", {"百分之百"}},  // 点 before a non-numeral is not a decimal point
      {"提升百分之一百五十，百分之百好评", "提升百分之一百五十，好评", {"百分之百"}},
  });
}

TEST(Guard, CaseFoldsLatinLettersOnly) {
  expectCases({
      {"WeChat联系", "", {"wechat"}},
      {"WECHAT", "", {"wechat"}},
      {"加Vx", "", {"vx"}},
      {"QQ群见", "", {"qq群"}},
      {"TOP.1好物", "", {"top.1"}},
      // Full-width letters are other characters, not another case.
      {"ＷｅＣｈａｔ好物", "ＷｅＣｈａｔ好物", {}},
  });
  // Unicode case folding would also take the Kelvin sign for k and the long s for s.
  RE2 re(alternation({"ks", "a.b"}));
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_TRUE(RE2::FullMatch("KS", re));
  EXPECT_TRUE(RE2::FullMatch("kS", re));
  EXPECT_TRUE(RE2::FullMatch("A.b", re));
  EXPECT_FALSE(RE2::FullMatch("axb", re));  // the dot is escaped
  EXPECT_FALSE(RE2::FullMatch("\u212A\u017F", re));
  EXPECT_FALSE(RE2::FullMatch("k\u017F", re));
}

TEST(Guard, AlternationPutsLongestFirstStably) {
  EXPECT_EQ(alternation({"最低价", "全网最低价", "ab", "cd", "全网最低"}),
            "(?:全网最低价|全网最低|最低价|[aA][bB]|[cC][dD])");
}

TEST(Guard, HelpersTable) {
  struct NameCase {
    std::string in, want;
  };
  for (const auto& c : std::vector<NameCase>{{"加V ", "加v"},
                                             {"加V\u3000", "加v"},
                                             {"100 %", "100%"},
                                             {"WeChat", "wechat"},
                                             {"全网最低价", "全网最低价"}})
    EXPECT_EQ(hitName(c.in), c.want) << c.in;
  EXPECT_TRUE(speakable("好的"));
  EXPECT_TRUE(speakable("a1"));
  EXPECT_TRUE(speakable("１２"));  // full-width digits are decimal digits
  EXPECT_FALSE(speakable("很！！"));
  EXPECT_FALSE(speakable("①"));  // a number, but not a decimal digit
  EXPECT_FALSE(speakable(""));
  EXPECT_EQ(stripPrivateUse("a\uE000b\uF8FFc\uF900"), "abc\uF900");
}

TEST(Guard, LinesDropsEmptiedAndCountsHits) {
  using types::ScriptLine;
  LinesResult r = Lines({{"开场", "欢迎来到直播间"},
                         {"背书", "加微信领优惠"},
                         {"价格", "全网最低价，今天就买"}});
  ASSERT_EQ(r.Lines.size(), 2u);
  EXPECT_EQ(r.HitCount, 2);
  EXPECT_EQ(r.Lines[0].Type, "开场");
  EXPECT_EQ(r.Lines[0].Text, "欢迎来到直播间");
  EXPECT_EQ(r.Lines[1].Type, "价格");
  EXPECT_EQ(r.Lines[1].Text, "很实惠的价格，今天就买");

  // Lines emptied by the filter count as hit; blank lines are left out without a hit.
  r = Lines({{"开场", "最！"}, {"卖点", "   "}, {"互动", ""}, {"收尾", "百分之百"}});
  EXPECT_TRUE(r.Lines.empty());
  EXPECT_EQ(r.HitCount, 2);
}

TEST(Guard, OddInputIsHandled) {
  // Invalid UTF-8: unchanged when nothing is hit, repaired when the text is rewritten.
  expectCases({
      {"\xff\xfe好货", "\xff\xfe好货", {}},
      {"\xff最适合", "\uFFFD很适合", {"最"}},
      {"\xe5\x8a加微", "", {"加微"}},
  });

  // More protected words than placeholders: the first 6400 are protected, the rest are not.
  const std::size_t total = 7000;
  std::string many;
  for (std::size_t i = 0; i < total; ++i) many += "最近";
  CleanResult r = Clean(many);
  EXPECT_EQ(r.Hits, Hits{"最"});
  std::string want;
  for (std::size_t i = 0; i < total; ++i) want += i < 6400 ? "最近" : "很近";
  EXPECT_EQ(r.Text, want);

  // A large text with many matches in every stage.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "最佳最好的100%最适合，";
  r = Clean(big);
  // Per repeat: 最佳, 100% and 最好 are hit; 最 is noted once for the whole text.
  EXPECT_EQ(r.Hits.size(), 20000u * 3 + 1);
  std::string bigWant;
  for (int i = 0; i < 20000; ++i) bigWant += "很好很好的很适合，";
  EXPECT_EQ(r.Text, bigWant);
}

}  // namespace
}  // namespace guard

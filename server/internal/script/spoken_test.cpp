/*
 * These tests pin the exact wording of Spoken and of the helpers beneath it, mostly through tables
 * of input and expected text. Beyond ordinary numbers they cover digit runs too long for 64 bits
 * and bytes that are not valid UTF-8.
 */
#include "script/spoken.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/text.h"

namespace script {
namespace {

TEST(Spoken, RewritesNumbersAsAHostSaysThem) {
  struct Case {
    std::string in, want;
  };
  // Several rows depend on rule order or on the choice of unit: "12块5毛" needs the 块-and-digit rule
  // before the plain price rule, and "1999款" needs the year rule before the counted one.
  const Case cases[] = {
      {"¥99", "九十九块"},
      {"￥ 12.5元", "十二块五"},
      {"¥12.50", "十二块五"},
      {"¥12.05", "十二块零毛五"},
      {"¥2", "二块"},
      {"¥200", "两百块"},
      {"12块5毛", "十二块五"},
      {"39.9元", "三十九块九"},
      {"99块钱", "九十九块"},
      {"50%", "百分之五十"},
      {"12.5％", "百分之十二点五"},
      {"0.5%", "百分之零点五"},
      {"3.5万", "三点五万"},
      {"2024年", "二零二四年"},
      {"1999款", "一九九九款"},
      {"2025新款", "二零二五新款"},
      {"A2024年", "A2024年"},
      {"2件", "两件"},
      {"2号", "二号"},
      {"2分", "二分"},
      {"3 件", "三件"},
      {"100000件", "100000件"},
      {"15分钟", "十五分钟"},
      {"5毫升", "五毫升"},
      {"8.5折", "8.五折"},
      {"到手价¥199，限时2小时，买2件打8折", "到手价一百九十九块，限时两小时，买两件打八折"},
      // Every match is replaced, and \b at a later match sees the text before it.
      {"2件和3件", "两件和三件"},
      {"2024年x2025年", "二零二四年x2025年"},
      {"2024年 2025年", "二零二四年 二零二五年"},
      {"没有数字的一句话", "没有数字的一句话"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Spoken(c.in), c.want) << c.in;
}

TEST(Spoken, NumToChinese) {
  struct Case {
    std::int64_t n;
    std::string want;
  };
  // 10010 and 10001 check that neighbouring empty places give one 零; 100000 and -3 lie just
  // outside the range that is put into words.
  const Case cases[] = {
      {0, "零"},           {1, "一"},           {2, "二"},
      {10, "十"},          {12, "十二"},        {20, "二十"},
      {101, "一百零一"},   {110, "一百一十"},   {250, "两百五十"},
      {1005, "一千零五"},  {2002, "两千零二"},  {10010, "一万零一十"},
      {10001, "一万零一"}, {22222, "两万两千两百二十二"},
      {99999, "九万九千九百九十九"},            {100000, "100000"},
      {-3, "-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(numToChinese(c.n), c.want) << c.n;
}

TEST(Spoken, PriceAndDigitHelpers) {
  EXPECT_EQ(spokenPrice("12", ""), "十二块");
  EXPECT_EQ(spokenPrice("12", "00"), "十二块");
  EXPECT_EQ(spokenPrice("0", "35"), "零块三毛五");
  EXPECT_EQ(digitsToChinese("2024"), "二零二四");
  EXPECT_EQ(digitsToChinese("a1-2"), "一二");
  EXPECT_EQ(script::atoi(std::string_view("0042")), 42);
  EXPECT_EQ(script::atoi(std::string_view("")), 0);
}

TEST(Spoken, LongDigitRunsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(script::atoi(std::string_view("9223372036854775807")), kMax);
  EXPECT_EQ(script::atoi(std::string_view("9223372036854775808")), kMax);
  // With 400 digits every rule has to pass the run through, while the words around it are still
  // rewritten.
  const std::string huge(400, '9');
  EXPECT_EQ(script::atoi(huge), kMax);
  // A number too long for 64 bits keeps its own digits in every rule, never the saturated value.
  EXPECT_EQ(Spoken("¥" + huge), huge + "块");
  EXPECT_EQ(Spoken(huge + "%"), "百分之" + huge);
  EXPECT_EQ(Spoken(huge + "万"), huge + "万");
  EXPECT_EQ(Spoken(huge + "件"), huge + "件");
  EXPECT_EQ(Spoken(huge + "块5"), huge + "块五");
}

TEST(Spoken, InvalidUtf8NeverCrashes) {
  // The explicit length keeps the NUL inside the string and cuts 元 after its first byte. The
  // literal is split because "\05" would be read as one octal escape.
  const std::string cases[] = {
      "\xff\xfe¥9\x80",
      "\xe4\xb8",
      "2\xff件",
      std::string("¥\0" "5元", 5),
      "\xc0\xaf 2024\xe5年",
  };
  for (const auto& in : cases) {
    // Only a non-empty result is required here; the exact output for these inputs is left open.
    const std::string out = Spoken(in);
    EXPECT_FALSE(out.empty()) << base::quote(in);
  }
  // A stray byte before a number stays as it is and does not stop the match. The split keeps the 2
  // out of the hex escape.
  EXPECT_EQ(Spoken("\xff" "2件"), "\xff两件");
}

}  // namespace
}  // namespace script

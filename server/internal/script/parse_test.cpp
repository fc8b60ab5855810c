/*
 * Checks the line parser and its text helpers, mostly with tables of input and expected output.
 * The ParseLines tests run the whole path from raw text to typed lines, while the others call
 * sanitize, trimCutTail and the small helpers directly. Many cases come in pairs on either side of
 * a limit, so moving a limit in the parser should fail one of the two. The cases share no state
 * and can run in any order.
 */
#include "script/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace script {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Flattens each line to a (type, text) pair, so a whole result can be compared with one ==.
Lines parsed(std::string_view text) {
  Lines out;
  for (const auto& l : ParseLines(text)) out.emplace_back(l.Type, l.Text);
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseLines, Table) {
  const std::string s26 = repeat("好", 25) + "。";  // 26 characters, one sentence
  const std::string long3 = s26 + s26 + repeat("买", 27) + "！";  // 80 characters, 3 sentences
  // Over the limit of 60 but without a sentence mark, so splitLong has nowhere to cut and the line
  // must come out whole.
  const std::string long1 = repeat("好", 80);
  struct Case {
    std::string name, in;
    Lines want;
  };
  // The typed reading needs three matching lines, hence the cases with two and with three. In the
  // case with asides, four lines match but only two survive cleaning; the count is taken before
  // cleaning, so the typed reading still wins.
  const Case cases[] = {
      {"numbered and spaced typed lines",
       "1. 开场：大家好，欢迎来到直播间！\n开场 | 大家好，欢迎来到直播间！\n2、收尾｜下次见！",
       {{"开场", "大家好，欢迎来到直播间！"},
        {"开场", "大家好，欢迎来到直播间！"},
        {"收尾", "下次见！"}}},
      {"three typed lines win over prose",
       "今天的东西很好。我们来看看。\n开场｜欢迎欢迎\n卖点:面料很软\r\n价格：只要¥99\n结束语很长。",
       {{"开场", "欢迎欢迎"}, {"卖点", "面料很软"}, {"价格", "只要九十九块"}}},
      {"two typed lines fall back to sentences",
       "开场｜欢迎大家。\n卖点｜面料很软！",
       {{"话术", "开场｜欢迎大家。"}, {"话术", "卖点｜面料很软！"}}},
      {"json objects in a fence; unknown type is plain",
       "```json\n[{\"type\":\"开场\",\"text\":\"欢迎大家\"},{\"Type\":\" 福利 \",\"TEXT\":\"送2件\"},"
       "{\"type\":\"互动\",\"text\":null}]\n```",
       {{"开场", "欢迎大家"}, {"话术", "送两件"}}},
      {"json texts", "[\"第一句话\", \"第二句话\"]", {{"话术", "第一句话"}, {"话术", "第二句话"}}},
      {"empty json array falls to sentences", "好的[]结束。", {{"话术", "好的结束。"}}},
      {"json with a bad type falls to sentences", "[{\"type\":1,\"text\":\"啊啊\"}]",
       {}},
      {"json keys in two cases: the later one in the text wins",
       "[{\"text\":\"先写的话\",\"TEXT\":\"后写的话\",\"type\":\"开场\",\"Type\":\"收尾\"}]",
       {{"收尾", "后写的话"}}},
      {"json null after a key in another case leaves the text as it was",
       "[{\"type\":\"开场\",\"TEXT\":\"送给大家的话\",\"text\":null}]",
       {{"开场", "送给大家的话"}}},
      {"asides, production notes and single characters",
       "开场｜（微笑）大家看过来\n留人｜语气：兴奋，语速加快\n卖点｜好\n互动｜**扣1**",
       {{"开场", "大家看过来"}, {"互动", "扣1"}}},
      {"long typed line with three sentences", "开场｜" + long3 + "\n留人｜" + long1 + "\n收尾｜再见啦",
       {{"开场", s26}, {"开场", s26}, {"开场", repeat("买", 27) + "！"}, {"留人", long1},
        {"收尾", "再见啦"}}},
      {"prose", "真的吗？！太值了", {{"话术", "真的吗？！"}, {"话术", "太值了"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
    EXPECT_EQ(parsed(c.in), c.want) << c.name;
  }
}

TEST(ParseLines, BadJsonTypeGivesProseOfTheArray) {
  // The bracketed array is an aside of the prose sentence and is removed; nothing is left.
  EXPECT_TRUE(parsed("[{\"type\":1,\"text\":\"啊啊\"}]").empty());
  // Numbers are neither objects nor texts, so both decoders refuse the array and the prose reading
  // removes it as a bracketed aside. The space after it stays.
  EXPECT_EQ(parsed("看这里：[1,2] 太好了"), (Lines{{"话术", "看这里： 太好了"}}));
}

TEST(Sanitize, Table) {
  struct Case {
    std::string in, want;
  };
  // "BGM" is matched with regard to case, so "bgm:起来吧" stays. A label with a colon drops the line
  // by itself, while words without one must occur twice.
  const Case cases[] = {
      {"  「大家好」  ", "大家好"},
      {"【重点】三、  看  这里\t啊", "看 这里 啊"},
      {"- 第一条", "第一条"},
      {"12) ¥199到手", "一百九十九块到手"},
      {"镜头：推近", ""},
      {"BGM:起", ""},
      {"bgm:起来吧", "bgm:起来吧"},
      {"注：这个别说", ""},
      {"一边微笑一边手持产品", ""},
      {"保持微笑说话", "保持微笑说话"},
      {"？！。", ""},
      {"啊", ""},
      {"（只有旁白）", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;
}

TEST(TrimCutTail, Table) {
  // Ends in LF on purpose: the tail added below then forms a sixth line, and the expected text
  // lacks that final LF because the cut falls just before it.
  const std::string five = "一。\n二。\n三。\n四。\n五。\n";
  struct Case {
    std::string raw, reason, want;
    bool truncated;
  };
  // The cases without a reason test the 90% rule: 5 of 5 ended lines cut the tail, 9 of 10 do too,
  // 4 of 5 do not, and 4 of 4 are too few to judge by.
  const Case cases[] = {
      {"一行没有句号", "length", "一行没有句号", false},
      {"第一句。\n第二句没完", "length", "第一句。", true},
      {"第一句。\n第二句没完\n\n", "length", "第一句。", true},
      {"第一句。\n第二句没完", "stop", "第一句。\n第二句没完", false},
      {"第一句。\n说完了！」", "length", "第一句。\n说完了！」", false},
      {five + "六没完", "", five.substr(0, five.size() - 1), true},
      {"一。\n二。\n三。\n四。\n六没完", "", "一。\n二。\n三。\n四。\n六没完", false},
      {"一。\n二。\n三。\n四。\n五。\n六\n七。\n八。\n九。\n十。\n十一没完", "",
       "一。\n二。\n三。\n四。\n五。\n六\n七。\n八。\n九。\n十。", true},
      {"一。\n二\n三。\n四。\n五。\n六没完", "", "一。\n二\n三。\n四。\n五。\n六没完", false},
  };
  for (const auto& c : cases) {
    auto got = trimCutTail(c.raw, c.reason);
    EXPECT_EQ(got.text, c.want) << c.raw;
    EXPECT_EQ(got.truncated, c.truncated) << c.raw;
  }
}

TEST(TextHelpers, EndsSentenceSplitClipFirstClause) {
  EXPECT_TRUE(endsSentence("说完了！」"));
  EXPECT_TRUE(endsSentence("好的~ "));
  EXPECT_TRUE(endsSentence("“真的？”）"));
  EXPECT_FALSE(endsSentence("没说完，"));
  // Once the closer is removed nothing is left, which counts as unfinished.
  EXPECT_FALSE(endsSentence("」"));
  EXPECT_FALSE(endsSentence(""));

  EXPECT_EQ(Split("真的吗？！太值了"), (std::vector<std::string>{"真的吗？！", "太值了"}));
  // Line breaks belong to the run of marks, so "……\n\n；；" is one cut. "~" does not cut here,
  // although endsSentence accepts it.
  EXPECT_EQ(Split("好……\n\n；；  再见~ 啊"), (std::vector<std::string>{"好……\n\n；；", "再见~ 啊"}));
  EXPECT_EQ(Split("a;b\rc"), (std::vector<std::string>{"a;", "b", "c"}));

  const std::string t30 = repeat("字", 30);
  EXPECT_EQ(clip("  " + t30 + " ", 26), repeat("字", 26) + "…");
  EXPECT_EQ(clip(" 短 ", 26), "短");

  // Three characters before the mark return the whole text, four are enough to cut.
  EXPECT_EQ(firstClause("三个字，后面"), "三个字，后面");
  EXPECT_EQ(firstClause("四个字啊，后面"), "四个字啊");
  EXPECT_EQ(firstClause("，开头就是"), "，开头就是");
  EXPECT_EQ(firstClause("没有标点"), "没有标点");
  EXPECT_EQ(firstClause("Hello world: yes"), "Hello world");
}

TEST(ParseLines, InvalidUtf8NeverCrashes) {
  const std::string inputs[] = {
      "\xff\xfe\xfd",
      "开场｜\xe4\xb8\n卖点｜好\xff的\n价格｜¥9\x80\n",
      "[\"\xff\xfe\"]",
      "[{\"type\":\"开场\",\"text\":\"\xc0\xaf\"}]",
      std::string("开场｜a\0b\n", 10),
      "（\xe3\x80",
  };
  // The results are discarded; the loop only shows that broken bytes do not bring down any of
  // these functions.
  for (const auto& in : inputs) {
    (void)ParseLines(in);
    (void)trimCutTail(in, "");
    (void)endsSentence(in);
    (void)clip(in, 1);
    (void)firstClause(in);
    (void)Split(in);
  }
  // Each broken byte becomes its own U+FFFD, so the two bytes of a cut-off character give two. The
  // lines still match their types, and the price is still put into words.
  EXPECT_EQ(parsed("开场｜\xe4\xb8好的\n卖点｜好\xff的\n价格｜¥9\x80"),
            (Lines{{"开场", "\uFFFD\uFFFD好的"}, {"卖点", "好\uFFFD的"}, {"价格", "九块\uFFFD"}}));
}

}  // namespace
}  // namespace script

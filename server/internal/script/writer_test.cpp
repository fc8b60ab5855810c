/*
 * Checks the script writer at two levels. The prompt helpers and the line cap are called directly
 * with tables of inputs and exact expected text, while the round tests put a fake model behind New
 * and follow one answer through to the finished lines. A fake is built from a Script, which fixes
 * what it returns, and a shared Calls record, which the test reads afterwards to see which
 * interface was asked and with what prompts. Tests that expect log output, or none, create a
 * LogCapture before making the call.
 */
#include "script/writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/text.h"
#include "script/lengths.h"
#include "script/parse.h"
#include "testlib/log_capture.h"

namespace script {
namespace writer_test {

using types::Product;
using types::ScriptLine;
using types::ScriptRule;

// Counts repetitions of the whole string, so a multi-byte Chinese character can be repeated
// without being split.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A distinct spoken sentence for line i (no digits, so the parser keeps it as written).
std::string sentence(int i) {
  // The two appended characters encode i in base 2000, so i = 2001 takes the second character of
  // the range twice. Both stay among common Chinese characters for the indexes used here, and the
  // sentence is 12 characters long, inside the 8 to 40 the prompt asks for.
  std::string s = "这款宝贝真的很好用";
  base::append_rune(s, U'\u4E00' + static_cast<char32_t>(i % 2000));
  base::append_rune(s, U'\u4E00' + static_cast<char32_t>(i / 2000));
  return s + "！";
}

// count typed lines cycling through the ten types, as the model writes them.
std::string typedAnswer(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // The type follows from the index modulo the number of types, and a line break ends each line,
    // the last one included.
    out += std::string(kLineTypes[static_cast<std::size_t>(i) % kLineTypes.size()]) + "｜" + sentence(i) + "\n";
  }
  return out;
}

// What a fake model saw.
struct Calls {
  // Guards the fields below, which the fakes write from const methods through a shared pointer.
  std::mutex mu;
  std::vector<std::string> seen;  // "complete", "system" or "generate"
  std::string system, user, prompt;
  // Stays at -1 unless the completer is asked, so an unset limit can't be mistaken for one that
  // was passed.
  int maxTokens = -1;
};

// The three model interfaces, each answering with a scripted completion or error.
struct Script {
  llm::Completion answer;
  // A default error means success. When one is set, the fakes return it and ignore the answer.
  base::Error err;
};

// Overrides neither capability query, so the service has to fall back to the single joined prompt.
// It is also the base that stores the script and the call record for the two richer fakes.
class FakeGenerateOnly : public llm::Generator {
 public:
  FakeGenerateOnly(Script s, std::shared_ptr<Calls> c) : script(std::move(s)), calls(std::move(c)) {}
  base::Result<std::string> Generate(const base::Context&, const std::string& prompt) const override {
    std::lock_guard lock(calls->mu);
    calls->seen.push_back("generate");
    calls->prompt = prompt;
    // The call is recorded before the error is returned, so failing calls show up in the record
    // too.
    if (script.err) return script.err;
    return script.answer.Content;
  }
  Script script;
  std::shared_ptr<Calls> calls;
};

// Adds the system and user interface on top of the plain one, so a wrong choice by the service
// would be recorded as "generate".
class FakeSystem : public FakeGenerateOnly, public llm::SystemGenerator {
 public:
  using FakeGenerateOnly::FakeGenerateOnly;
  const llm::SystemGenerator* AsSystemGenerator() const override { return this; }
  base::Result<std::string> GenerateWithSystem(const base::Context&, const std::string& system,
                                               const std::string& user) const override {
    std::lock_guard lock(calls->mu);
    calls->seen.push_back("system");
    calls->system = system;
    calls->user = user;
    if (script.err) return script.err;
    // This interface returns text alone, so a scripted finish reason and token counts are lost
    // here.
    return script.answer.Content;
  }
};

// Offers all three interfaces at once, which is what lets a test show that the completer is
// preferred over the other two.
class FakeCompleter : public FakeSystem, public llm::Completer {
 public:
  using FakeSystem::FakeSystem;
  const llm::Completer* AsCompleter() const override { return this; }
  base::Result<llm::Completion> Complete(const base::Context&, const std::string& system, const std::string& user,
                                         llm::Options opts) const override {
    std::lock_guard lock(calls->mu);
    calls->seen.push_back("complete");
    calls->system = system;
    calls->user = user;
    // Kept so that a test can check the token limit worked out for the length class.
    calls->maxTokens = opts.MaxTokens;
    if (script.err) return script.err;
    return script.answer;
  }
};

enum class Offers { Completer, System, GenerateOnly };

// Builds the fake that offers the named interface along with the poorer ones below it. The plain
// case leaves the switch and is built by the last return, so control can't run off the end of the
// function.
std::shared_ptr<const llm::Generator> fake(Offers offers, Script s, std::shared_ptr<Calls> calls) {
  switch (offers) {
    case Offers::Completer: return std::make_shared<FakeCompleter>(std::move(s), std::move(calls));
    case Offers::System: return std::make_shared<FakeSystem>(std::move(s), std::move(calls));
    case Offers::GenerateOnly: break;
  }
  return std::make_shared<FakeGenerateOnly>(std::move(s), std::move(calls));
}

const Writer& rounds(const std::shared_ptr<Writer>& svc) {
  // A non-fatal check, because gtest's ASSERT macros can't be used in a function that returns a
  // value.
  EXPECT_NE(svc, nullptr);
  return *svc;
}

using testlib::LogCapture;

// Leaves selling points and notes empty, so they don't appear in the expected product block unless
// a test sets them.
Product product(std::string id, std::string title, std::string price = "") {
  Product p;
  p.ID = std::move(id);
  p.Title = std::move(title);
  p.Price = std::move(price);
  return p;
}

// Each pair is a line type followed by its text.
std::vector<ScriptLine> roundOf(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::vector<ScriptLine> out;
  for (const auto& [t, x] : lines) out.push_back(ScriptLine{t, x});
  return out;
}

// The type must match exactly: the last row differs from a known type by one trailing space and
// gets no hint.
TEST(DeliveryHint, Table) {
  for (const auto& [type, want] : std::vector<std::pair<std::string, std::string>>{
           {"逼单", "本段是逼单：急促有力、紧迫感强，音量更大、语速更快，像倒计时催单。"},
           {"开场", "本段是开场：兴奋热情地打招呼，音调上扬，节奏明快，语速偏快。"},
           {"收尾", "本段是收尾：真诚感谢，温暖收束，语速放缓。"},
           {"话术", ""},
           {"", ""},
           {"逼单 ", ""}})
    EXPECT_EQ(DeliveryHint(type), want) << type;
}

// Covers the three ways a style is made: the default tone for a blank style, trimmed plain text,
// and a rendered template. An unknown field, an unclosed brace and a function call each fall back
// to the default tone.
TEST(StyleText, Table) {
  struct Case {
    std::string name, ruleName, tmpl, want;
  };
  const std::string tone(kDefaultTone);
  for (const auto& c : std::vector<Case>{
           {"empty", "小美", "", tone},
           {"blank", "小美", " \u3000\n", tone},
           {"plain text trimmed", "小美", "  说话慢一点 \n", "说话慢一点"},
           {"single braces are plain", "小美", "{RuleName}", "{RuleName}"},
           {"template", "小美", "{{.RuleName}}的风格", "小美的风格"},
           {"unknown field", "小美", "{{.Nope}}", tone},
           {"syntax error", "小美", "{{.RuleName", tone},
           {"function call", "小美", "{{printf \"%s\" .Tone}}", tone},
           {"result trimmed", "小美", "{{if .RuleName}}  {{.RuleName}}\n{{end}}", "小美"},
           {"fixed values", "", "{{.DurationMin}}分钟，{{.Tone}}", "10分钟，" + tone},
           {"product block", "", "{{.Products}}", "- 砂锅（价格：九十九）"},
       }) {
    // Repeats each row for several lengths because the style must not depend on them; the duration
    // a template sees stays at 10 minutes even for a short round.
    for (const std::string length : {"", "short", "long"}) {
      Request req;
      req.Rule.Name = c.ruleName;
      req.Rule.Template = c.tmpl;
      req.Products = {product("p1", "砂锅", "九十九")};
      req.Length = length;
      EXPECT_EQ(styleText(req), c.want) << c.name << " / " << length;
    }
  }
}

// Unknown values and a blank category drop out without leaving a stray separator, and the parts
// that remain keep the order kind, gender, age, category.
TEST(HostPersona, Table) {
  struct Case {
    std::string kind, gender, age, category, want;
  };
  for (const auto& c : std::vector<Case>{
           {"seller", "female", "youth", "美妆", "带货达人 · 女 · 青年 · 擅长美妆"},
           {"", "", "", "", ""},
           {"bogus", "other", "old", "  ", ""},
           {"dialect", "", "senior", "", "方言主播 · 老年"},
           {"", "male", "", " 数码 ", "男 · 擅长数码"},
           {"looks", "", "", "", "颜值主播"},
       }) {
    ScriptRule r;
    r.Kind = c.kind;
    r.Gender = c.gender;
    r.Age = c.age;
    r.Category = c.category;
    EXPECT_EQ(hostPersona(r), c.want) << c.kind << c.gender << c.age << c.category;
  }
}

TEST(FormatProducts, Table) {
  // Title and price carry spaces on both sides to show that they are trimmed.
  Product full = product("p1", " 砂锅 ", " 九十九 ");
  full.SellingPoints = "耐高温";
  full.Notes = "送勺";
  // Set so that the expected text below proves the image address stays out of the prompt.
  full.Image = "http://img/a.jpg";
  struct Case {
    std::string name;
    std::vector<Product> in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"none", {}, "（暂无商品信息）"},
           {"blank title, only price", {product("p", " ", "十块")}, "- （未命名商品）（价格：十块）"},
           {"all fields, image never written, two products",
            {full, product("p2", "汤勺")},
            "- 砂锅（卖点：耐高温）（价格：九十九）（备注：送勺）\n- 汤勺"},
       })
    EXPECT_EQ(formatProducts(c.in), c.want) << c.name;
}

// Histories are given oldest first, while the expected summaries start with the newest round.
TEST(SummarizePrevious, Table) {
  // The first three lines are quoted as the opening. Of the rest, the two selling points share a
  // first clause and give one angle, the price line gives none, and the last line is an angle
  // without any punctuation to split at.
  const auto r3 = roundOf({{"开场", "哈喽大家好，欢迎来到直播间！"},
                           {"开场", "今天给大家带来好东西！"},
                           {"留人", "先别走，福利马上来！"},
                           {"卖点", "这口锅耐高温，干烧都不怕！"},
                           {"卖点", "这口锅耐高温，炖汤特别香！"},
                           {"场景", "周末在家，炖一锅汤给家人！"},
                           {"价格", "今天只要九十九！"},
                           {"留人", "短"}});
  // Has three lines so that both limits can be seen: all are quoted when this is the latest round,
  // just two when it is an older one.
  const auto older = roundOf({{"开场", "老朋友们晚上好！"}, {"开场", "今天还是那口锅！"}, {"开场", "不会引用"}});
  // Its second line is a selling point but is already quoted in the opening, so no angle line may
  // follow.
  const auto two = roundOf({{"开场", "第一句开场白来了！"}, {"卖点", "第二句是卖点哦！"}});
  // Four characters over the limit of 26, so the quote must end in an ellipsis.
  const std::string long30 = repeat("长", 30);
  const std::string clipped = repeat("长", 26) + "…";
  struct Case {
    std::string name;
    std::vector<std::vector<ScriptLine>> in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"none", {}, ""},
           {"only empty rounds", {{}, {}}, ""},
           {"two rounds",
            {older, r3},
            "上一轮开场：「哈喽大家好，欢迎来到直播间！」「今天给大家带来好东西！」「先别走，福利马上来！」\n"
            "上一轮已经讲过的角度：这口锅耐高温；周末在家；短\n"
            "上上轮开场：「老朋友们晚上好！」「今天还是那口锅！」"},
           {"two-line round quotes both and lists no angles", {two},
            "上一轮开场：「第一句开场白来了！」「第二句是卖点哦！」"},
           {"empty rounds skipped and not counted",
            {two, {}, older, {}},
            "上一轮开场：「老朋友们晚上好！」「今天还是那口锅！」「不会引用」\n"
            "上上轮开场：「第一句开场白来了！」「第二句是卖点哦！」"},
           {"only the last three rounds", {two, two, older, two},
            "上一轮开场：「第一句开场白来了！」「第二句是卖点哦！」\n"
            "上上轮开场：「老朋友们晚上好！」「今天还是那口锅！」\n"
            "更早一轮开场：「第一句开场白来了！」「第二句是卖点哦！」"},
           {"long quotes clipped", {roundOf({{"开场", long30}})}, "上一轮开场：「" + clipped + "」"},
       })
    EXPECT_EQ(summarizePrevious(c.in), c.want) << c.name;
}

// Uses budgets right at the edge of each line, so an error of one in the character count changes
// the result.
TEST(SummarizePrevious, BudgetEndsTheSummary) {
  const auto newest = roundOf({{"开场", "哈喽大家好，欢迎来到直播间！"},
                               {"开场", "今天给大家带来好东西！"},
                               {"留人", "先别走，福利马上来！"},
                               {"卖点", "这口锅耐高温，干烧都不怕！"},
                               {"场景", "周末在家，炖一锅汤给家人！"}});
  const auto older = roundOf({{"开场", "好"}, {"开场", "嗨"}});
  const std::string l1 = "上一轮开场：「哈喽大家好，欢迎来到直播间！」「今天给大家带来好东西！」「先别走，福利马上来！」";
  const std::string l2 = "上一轮已经讲过的角度：这口锅耐高温；周末在家";
  const std::string l3 = "上上轮开场：「好」「嗨」";
  const std::size_t c1 = base::rune_count(l1), c2 = base::rune_count(l2), c3 = base::rune_count(l3);
  // Makes the third row below meaningful. Its budget leaves room for the short older line after
  // the first line but not for the longer angle line, so an empty remainder proves that the
  // summary stops there.
  ASSERT_GT(c2, c3);
  struct Case {
    std::string name;
    std::size_t budget;
    std::string want;
  };
  // A line costs its length plus one, so three lines need the sum of their lengths plus 3. One
  // less drops the last line, and a budget of exactly c1 can't hold even the first.
  for (const auto& c : std::vector<Case>{
           {"all fit exactly", c1 + c2 + c3 + 3, l1 + "\n" + l2 + "\n" + l3},
           {"older round would pass the budget", c1 + c2 + c3 + 2, l1 + "\n" + l2},
           {"angle line does not fit: nothing after it is tried", c1 + 1 + c3 + 1, l1},
           {"nothing fits", c1, ""},
       })
    EXPECT_EQ(summarizePrevious({older, newest}, c.budget), c.want) << c.name;
  // The default budget is 600 characters.
  EXPECT_EQ(summarizePrevious({older, newest}), summarizePrevious({older, newest}, 600));
}

// The summary inside the expected text comes from summarizePrevious itself, so this test is about
// the wording around it and the choice of angle and hint.
TEST(RoundInstruction, Table) {
  const auto one = roundOf({{"开场", "大家好呀！"}, {"卖点", "这口锅耐高温！"}});
  struct Case {
    std::string name;
    int round;
    std::vector<std::vector<ScriptLine>> previous;
    std::string roundText, angle, hint;
  };
  // Angle and hint are the round number modulo 6 and 4: round 6 gives 0 and 2. Zero or a negative
  // number falls back to the count of earlier rounds, and the last row counts its empty round as
  // well, so 2 earlier rounds make this the third.
  for (const auto& c : std::vector<Case>{
           {"round 1, one previous", 1, {one}, "这是第 2 轮新话术。", "用一个戳中痛点的提问切入", "先讲价格和福利，再回头讲卖点"},
           {"round 6 wraps", 6, {one}, "这是第 7 轮新话术。", "用一个具体的生活场景切入", "先回答一个常见疑问，再展开卖点"},
           {"unnumbered counts previous", 0, {one, one, one}, "这是第 4 轮新话术。", "从和刚进直播间的观众聊天互动切入",
            "先讲卖点，再讲场景"},
           {"negative counts previous", -5, {{}, one}, "这是第 3 轮新话术。", "先预告今天的福利和到手价，再打招呼",
            "先回答一个常见疑问，再展开卖点"},
       }) {
    Request req;
    req.Round = c.round;
    req.Previous = c.previous;
    const std::string want = "直播间在循环播放，下面是观众刚听过的内容，本轮必须避开：\n" + summarizePrevious(c.previous) + "\n" +
                             c.roundText + "开场白换一种方式：" + c.angle +
                             "；不要沿用上面任何一句开场的原话或同样的句式。卖点换角度、换例子、换提问来讲，段落顺序也换一换：" +
                             c.hint + "。整轮不要复用上面列出的原句。";
    EXPECT_EQ(roundInstruction(req), want) << c.name;
  }
  // No earlier rounds and nothing but empty ones must both give the standalone instruction,
  // although the request is numbered 3.
  for (const auto& prev : std::vector<std::vector<std::vector<ScriptLine>>>{{}, {{}, {}}}) {
    Request req;
    req.Round = 3;
    req.Previous = prev;
    EXPECT_EQ(roundInstruction(req), "这是本场直播的一轮话术，从开场一直写到收尾。");
  }
}

// Compares the full text, so a changed heading, blank line or section order fails here.
TEST(UserPrompt, WholeText) {
  Request req;
  req.Rule.Name = "小美";
  req.Rule.Kind = "seller";
  req.Rule.Template = "{{.RuleName}}的风格";
  req.Products = {product("p1", "砂锅", "九十九")};
  req.Length = "standard";
  EXPECT_EQ(UserPrompt(req),
            "【主播人设】\n带货达人\n\n【主播风格与额外要求】\n小美的风格\n\n【商品信息】\n- 砂锅（价格：九十九）\n\n"
            "【本轮要求】\n这是本场直播的一轮话术，从开场一直写到收尾。\n"
            "严格按输出协议逐行输出「类型｜台词」，不少于 20 句、不超过 32 句，写满整轮再停。");
  // Without a kind the persona is empty and its heading must vanish too, while an empty product
  // list keeps its section with a placeholder.
  req.Rule.Kind.clear();
  req.Products.clear();
  req.Length = "long";
  EXPECT_EQ(UserPrompt(req),
            "【主播风格与额外要求】\n小美的风格\n\n【商品信息】\n（暂无商品信息）\n\n"
            "【本轮要求】\n这是本场直播的一轮话术，从开场一直写到收尾。\n"
            "严格按输出协议逐行输出「类型｜台词」，不少于 32 句、不超过 50 句，写满整轮再停。");
}

// Pins the fixed prompt by its key phrases and their order rather than by a full copy, and checks
// that the structure section is appended unchanged.
TEST(SkillPrompt, BaseAndStructure) {
  const std::string_view base = baseRoundPrompt();
  // Exactly one blank line must separate the base from the section that follows: two line breaks
  // at the end, not three.
  EXPECT_TRUE(base.ends_with("\n\n"));
  EXPECT_FALSE(base.ends_with("\n\n\n"));
  // The range leaves room for small wording changes but catches a paragraph that was lost or
  // doubled.
  EXPECT_GE(base::rune_count(base), 880u);
  EXPECT_LE(base::rune_count(base), 930u);
  // The fixed parts, in order.
  std::size_t at = 0;
  for (std::string_view part : {"【输出协议——必须严格遵守】", "「类型｜台词」",
                                "开场、留人、卖点、场景、背书、价格、逼单、互动、过渡、收尾", "8 到 40 个字",
                                "格式示例（仅示意格式，不要照抄内容）：\n", "开场｜哈喽，欢迎新进直播间的宝宝们！\n",
                                "卖点｜这把铲子是细孔的，豆腐砂一铲就漏，结块留得住。\n", "【台词硬规则】\n1. ",
                                "“主播”“旁白”“字幕”“镜头”", "\n3. ", "“来”“哎”“听好了”“注意看”", "三分之一", "\n4. ",
                                "“最”“第一”“顶级”“国家级”", "运费险、七天无理由退货、现货、包邮", "\n5. ", "“十四块六”“五块九”",
                                "“百分之二十五”", "“一号链接”", "“五百多单”", "“三、二、一”", "\n6. ", "“点下方小黄车”",
                                "“点个关注”"}) {
    // The search starts behind the previous match, so a phrase that is present but out of order
    // fails as well.
    const std::size_t found = base.find(part, at);
    ASSERT_NE(found, std::string_view::npos) << part;
    at = found + part.size();
  }
  // The empty key shows that the fallback length class gives the same section through either
  // route.
  for (const auto& [key, n] : std::vector<std::pair<std::string, int>>{{"", 1}, {"short", 1}, {"standard", 3}}) {
    EXPECT_EQ(SkillPromptFor(key, n), std::string(base) + SpecFor(key).structureSection(n)) << key;
  }
}

TEST(CapLines, Table) {
  // Makes every line a selling point, which is no place to end a round, then changes the types at
  // the given positions. The numbered sentences let the checks below tell which lines survived.
  auto make = [](int n, std::vector<std::pair<int, std::string>> types) {
    std::vector<ScriptLine> out;
    for (int i = 0; i < n; ++i) out.push_back({"卖点", sentence(i)});
    for (const auto& [pos, t] : types) out[static_cast<std::size_t>(pos)].Type = t;
    return out;
  };
  struct Case {
    std::string name;
    int n, cap;
    std::vector<std::pair<int, std::string>> types;
    std::size_t want;
  };
  // With a cap of 160 the window is indexes 148 to 159. A closing line at 147 or a transition at
  // 165 lies outside it, so the round is cut at the cap itself; one at 148 still counts and leaves
  // 149 lines.
  for (const auto& c : std::vector<Case>{
           {"wrap-up at 155 of 170", 170, 160, {{155, "收尾"}, {140, "收尾"}}, 156},
           {"none near the cap", 170, 160, {{147, "收尾"}, {165, "过渡"}}, 160},
           {"latest of several counting down", 170, 160, {{150, "过渡"}, {158, "收尾"}}, 159},
           {"at the cap itself", 170, 160, {{159, "过渡"}}, 160},
           {"lowest position looked at", 170, 160, {{148, "过渡"}}, 149},
           {"not over the cap", 160, 160, {}, 160},
           {"short cap never reads below zero", 20, 5, {{0, "收尾"}}, 1},
           {"no cap", 20, 0, {}, 20},
       }) {
    auto got = capLines(make(c.n, c.types), c.cap);
    ASSERT_EQ(got.size(), c.want) << c.name;
    // First and last text together show that lines were removed from the end and not from the
    // front or the middle.
    EXPECT_EQ(got.front().Text, sentence(0)) << c.name;
    EXPECT_EQ(got.back().Text, sentence(static_cast<int>(c.want) - 1)) << c.name;
  }
}

// Runs a whole round per length class and checks what the model was sent as well as what came
// back. Empty and unknown lengths must behave exactly like the full class.
TEST(GenerateRound, EachLengthClass) {
  struct Case {
    std::string length;
    int answerLines;
    std::string key;
    int maxTokens;
    std::size_t want;
    std::string requirement;
  };
  // The expected token limits equal 48 times the largest requested line count plus 256, for
  // example 20 * 48 + 256 = 1216. The last row shows that the cap is looser than the request: a
  // short round asks for at most 20 lines, yet 30 of 45 are kept.
  for (const auto& c : std::vector<Case>{
           {"short", 20, "short", 1216, 20, "不少于 12 句、不超过 20 句"},
           {"standard", 32, "standard", 1792, 32, "不少于 20 句、不超过 32 句"},
           {"long", 50, "long", 2656, 50, "不少于 32 句、不超过 50 句"},
           {"full", 140, "full", 6976, 140, "不少于 100 句、不超过 140 句"},
           {"", 120, "full", 6976, 120, "不少于 100 句、不超过 140 句"},
           {"bogus", 120, "full", 6976, 120, "不少于 100 句、不超过 140 句"},
           {"short", 45, "short", 1216, 30, "不少于 12 句、不超过 20 句"},  // capped at 30
       }) {
    auto calls = std::make_shared<Calls>();
    Script s;
    // The values are the text, the finish reason, and the prompt and completion token counts,
    // which the round must pass on unchanged.
    s.answer = {typedAnswer(c.answerLines), "stop", 1200, 800};
    auto svc = New(fake(Offers::Completer, s, calls));
    Request req;
    req.Rule.Name = "小美";
    req.Products = {product("p1", "砂锅", "九十九")};
    req.Length = c.length;
    auto round = rounds(svc).GenerateRound(base::Context::background(), req);
    ASSERT_TRUE(round.ok()) << c.length << ": " << round.error().text();
    // Exactly one entry also proves that the model was asked once, without a second try.
    EXPECT_EQ(calls->seen, std::vector<std::string>{"complete"});
    EXPECT_EQ(calls->maxTokens, c.maxTokens) << c.length;
    // Compared with the resolved key, so the empty and unknown lengths have to yield the full
    // prompt.
    EXPECT_EQ(calls->system, SkillPromptFor(c.key, 1)) << c.length;
    EXPECT_EQ(calls->user, UserPrompt(req));
    EXPECT_TRUE(calls->user.ends_with("，" + c.requirement + "，写满整轮再停。")) << calls->user;
    ASSERT_EQ(round->Lines.size(), c.want) << c.length;
    EXPECT_EQ(round->Lines[0].Type, "开场");
    EXPECT_EQ(round->Lines[0].Text, sentence(0));
    EXPECT_FALSE(round->Truncated);
    EXPECT_EQ(round->GuardHits, 0);
    EXPECT_EQ(round->FinishReason, "stop");
    EXPECT_EQ(round->PromptTokens, 1200);
    EXPECT_EQ(round->CompletionTokens, 800);
  }
}

// Follows a room request from its theme and earlier round into the user prompt, checking the parts
// that matter rather than the whole text.
TEST(GenerateRound, AvoidsEarlierRounds) {
  auto calls = std::make_shared<Calls>();
  Script s;
  s.answer.Content = typedAnswer(25);
  auto svc = New(fake(Offers::Completer, s, calls));
  types::Room room;
  room.Name = "周末专场";
  room.Theme = "全场包邮";
  Request req = RoomRequest(room, "standard", product("p1", "砂锅", "九十九"));
  req.Round = 1;
  // Three lines fill the opening quote, which leaves the fourth, a selling point, as the one angle
  // listed.
  req.Previous = {roundOf({{"开场", "哈喽大家好，欢迎来到直播间！"},
                           {"开场", "今天给大家带来好东西！"},
                           {"留人", "先别走，福利马上来！"},
                           {"卖点", "这口锅耐高温，干烧都不怕！"}})};
  auto round = rounds(svc).GenerateRound(base::Context::background(), req);
  ASSERT_TRUE(round.ok()) << round.error().text();
  const std::string& user = calls->user;
  for (std::string_view part :
       {"【主播风格与额外要求】\n本场主题与福利:全场包邮\n每个商品约 25 句\n\n", "本轮必须避开：\n",
        "上一轮开场：「哈喽大家好，欢迎来到直播间！」「今天给大家带来好东西！」「先别走，福利马上来！」\n",
        "上一轮已经讲过的角度：这口锅耐高温\n", "这是第 2 轮新话术。", "用一个戳中痛点的提问切入",
        "先讲价格和福利，再回头讲卖点"}) {
    EXPECT_NE(user.find(part), std::string::npos) << part << "\n---\n" << user;
  }
  // A room request has no host kind, gender, age or category, so no persona heading may appear.
  EXPECT_EQ(user.find("【主播人设】"), std::string::npos);
  EXPECT_EQ(round->Lines.size(), 25u);
}

// Sends one answer that is both filtered and cut off, to show how the two are counted and logged
// side by side.
TEST(GenerateRound, ReportsTruncationAndFilterHits) {
  LogCapture log;
  auto calls = std::make_shared<Calls>();
  Script s;
  // The second line is dropped by the filter and the third is kept with one word softened; both
  // count as hits, which makes 2. The last line stops in mid-sentence with finish reason "length",
  // so it is removed before parsing and is not a hit.
  s.answer = {"开场｜哈喽，欢迎新进直播间的宝宝们！\n"
              "卖点｜淘宝京东都有，全网最低价！\n"
              "卖点｜这口锅最适合炖汤了！\n"
              "价格｜今天只要九十九块！\n"
              "逼单｜赶紧点下方小黄车！\n"
              "收尾｜谢谢大家今天的",
              "length", 10, 20};
  auto svc = New(fake(Offers::Completer, s, calls));
  Request req;
  req.Products = {product("p1", "砂锅")};
  req.Length = "short";
  auto round = rounds(svc).GenerateRound(base::Context::background(), req);
  ASSERT_TRUE(round.ok()) << round.error().text();
  EXPECT_TRUE(round->Truncated);
  EXPECT_EQ(round->GuardHits, 2);
  EXPECT_EQ(round->FinishReason, "length");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : round->Lines) got.emplace_back(l.Type, l.Text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"开场", "哈喽，欢迎新进直播间的宝宝们！"},
                                                                  {"卖点", "这口锅很适合炖汤了！"},
                                                                  {"价格", "今天只要九十九块！"},
                                                                  {"逼单", "赶紧点下方小黄车！"}}));
  // The exact list fixes the order too: the filter message comes before the one about the cut-off
  // answer.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[script] 违禁词过滤命中 2 句",
                                "[script] 模型输出被截断(finish_reason=\"length\"),已丢弃不完整的最后一句"}));
}

// Gives the same answer through each interface and checks which one was used and what information
// survives the trip.
TEST(GenerateRound, AsksByWhatTheGeneratorOffers) {
  struct Case {
    std::string name;
    Offers offers;
    std::string seen;
  };
  for (const auto& c : std::vector<Case>{{"completer first", Offers::Completer, "complete"},
                                         {"system and user", Offers::System, "system"},
                                         {"one prompt", Offers::GenerateOnly, "generate"}}) {
    LogCapture log;
    auto calls = std::make_shared<Calls>();
    Script s;
    s.answer = {typedAnswer(12), "stop", 5, 6};
    auto svc = New(fake(c.offers, s, calls));
    Request req;
    req.Products = {product("p1", "砂锅")};
    req.Length = "short";
    auto round = rounds(svc).GenerateRound(base::Context::background(), req);
    ASSERT_TRUE(round.ok()) << c.name << ": " << round.error().text();
    EXPECT_EQ(calls->seen, std::vector<std::string>{c.seen}) << c.name;
    const std::string system = SkillPromptFor("short", 1), user = UserPrompt(req);
    // The plain interface must receive the same two texts, joined by a blank line.
    if (c.offers == Offers::GenerateOnly) {
      EXPECT_EQ(calls->prompt, system + "\n\n" + user);
    } else {
      EXPECT_EQ(calls->system, system);
      EXPECT_EQ(calls->user, user);
    }
    EXPECT_EQ(round->Lines.size(), 12u);
    // The finish reason and token counts exist on the completer path alone; elsewhere they must
    // stay empty and zero.
    const bool full = c.offers == Offers::Completer;
    EXPECT_EQ(round->FinishReason, full ? "stop" : "") << c.name;
    EXPECT_EQ(round->PromptTokens, full ? 5 : 0) << c.name;
    EXPECT_EQ(round->CompletionTokens, full ? 6 : 0) << c.name;
    EXPECT_TRUE(log.messages().empty()) << c.name;
  }
}

// Two kinds of failure: an error from the model must come through as the same error, so that
// callers can still recognise a cancellation or timeout, while an answer without usable lines gets
// the writer's own message.
TEST(GenerateRound, Failures) {
  const base::Error modelErr = base::errorf("llm: status {}", 503);
  struct Case {
    std::string name;
    Offers offers;
    Script script;
    std::string wantText;
    bool same;
  };
  // Installed for the whole table because the fully filtered row makes the writer log its hits.
  LogCapture log;
  for (const auto& c : std::vector<Case>{
           {"completer error unchanged", Offers::Completer, {{}, modelErr}, "", true},
           {"system error unchanged", Offers::System, {{}, base::ErrCanceled}, "", true},
           {"generate error unchanged", Offers::GenerateOnly, {{}, base::ErrDeadlineExceeded}, "", true},
           {"empty answer", Offers::Completer, {{"", "stop", 0, 0}, {}}, "模型没有返回可用的话术", false},
           {"everything filtered", Offers::Completer,
            {{"开场｜加V领福利！\n卖点｜淘宝京东都有！\n收尾｜加V好友！", "stop", 0, 0}, {}},
            "模型没有返回可用的话术", false},
       }) {
    auto svc = New(fake(c.offers, c.script, std::make_shared<Calls>()));
    Request req;
    auto round = rounds(svc).GenerateRound(base::Context::background(), req);
    ASSERT_FALSE(round.ok()) << c.name;
    // Checked by identity and not by text, so an error wrapped or rebuilt on the way would fail.
    if (c.same) {
      EXPECT_TRUE(round.error().same(c.script.err)) << c.name << ": " << round.error().text();
    } else {
      EXPECT_EQ(round.error().text(), c.wantText) << c.name;
    }
  }
  // A writer without a model can be created, and the round must then fail with an error instead of
  // calling through a null pointer.
  auto none = New(nullptr);
  EXPECT_FALSE(rounds(none).GenerateRound(base::Context::background(), Request{}).ok());
}

// GenerateLines takes no length, so the prompts and the token limit show that it asks for a full
// round. The 110 lines lie between the 100 and 140 requested and all come back.
TEST(Service, GenerateLinesAsksForAFullRound) {
  auto calls = std::make_shared<Calls>();
  Script s;
  s.answer = {typedAnswer(110), "stop", 0, 0};
  auto svc = New(fake(Offers::Completer, s, calls));
  ScriptRule rule;
  rule.Name = "小美";
  const std::vector<Product> products = {product("p1", "砂锅"), product("p2", "汤勺"), product("p3", "锅铲")};
  auto lines = svc->GenerateLines(base::Context::background(), rule, products);
  ASSERT_TRUE(lines.ok()) << lines.error().text();
  EXPECT_EQ(lines->size(), 110u);
  EXPECT_EQ(calls->system, SkillPromptFor("full", 3));
  EXPECT_EQ(calls->maxTokens, 6976);
  EXPECT_TRUE(calls->user.ends_with("不少于 100 句、不超过 140 句，写满整轮再停。"));
  EXPECT_NE(calls->user.find("这是本场直播的一轮话术，从开场一直写到收尾。"), std::string::npos);

  // The fake repeats its scripted answer, so this second call can be compared line by line with
  // the first.
  auto texts = svc->Generate(base::Context::background(), rule, products);
  ASSERT_TRUE(texts.ok());
  ASSERT_EQ(texts->size(), 110u);
  for (std::size_t i = 0; i < texts->size(); ++i) EXPECT_EQ((*texts)[i], (*lines)[i].Text);

  // Both entry points must hand the model's error up unchanged, even though Generate goes through
  // GenerateLines.
  auto failing = New(fake(Offers::Completer, Script{{}, base::ErrCanceled}, calls));
  EXPECT_TRUE(failing->GenerateLines(base::Context::background(), rule, products).error().same(base::ErrCanceled));
  EXPECT_TRUE(failing->Generate(base::Context::background(), rule, products).error().same(base::ErrCanceled));
}

TEST(Service, OffersAllThreeInterfaces) {
  // An empty script makes the model succeed with an empty answer, which fails a round and a reply
  // alike.
  auto svc = New(fake(Offers::Completer, Script{}, std::make_shared<Calls>()));
  ASSERT_NE(svc, nullptr);
  // Rounds and answers are its own: a failure is the model's, never "not offered".
  auto round = svc->GenerateRound(base::Context::background(), Request{});
  ASSERT_FALSE(round.ok());
  // ErrNotOffered is kept for writers that lack an operation, so a caller could wrongly conclude
  // that this one can't write rounds.
  EXPECT_FALSE(base::is(round.error(), ErrNotOffered)) << round.error().text();
  auto reply = svc->Reply(base::Context::background(), {}, {}, "小王", "多少钱");
  ASSERT_FALSE(reply.ok());
  EXPECT_FALSE(base::is(reply.error(), ErrNotOffered)) << reply.error().text();
}

}  // namespace writer_test
}  // namespace script

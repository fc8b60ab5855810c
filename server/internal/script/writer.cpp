// The script writer's service: the two prompts of a round, the summary of the rounds the viewers
// just heard, and the round itself (ask, cut a truncated tail, parse, filter, cap).
#include "script/writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/text.h"
#include "guard/guard.h"
#include "script/lengths.h"
#include "script/parse.h"

namespace script {

namespace {

// Earlier rounds the summary looks at, and how much of them it quotes.
constexpr std::size_t kMaxPrevRounds = 3;
// An older round quotes one line fewer, which summarizePrevious works out as this value minus one.
constexpr std::size_t kPrevOpenings = 3;  // from the latest round; 2 from each older one
constexpr std::size_t kPrevAngles = 6;
// A longer quote keeps its first 26 characters and gains an ellipsis, so a 30-character line
// becomes 27 characters.
constexpr std::size_t kPrevClipRunes = 26;
// Counted in characters, not bytes, with one more charged per summary line for its line break.
constexpr std::size_t kMaxPrevSummaryRunes = 600;

// Indexed by age, 0 being the latest round that has lines, so it needs at least kMaxPrevRounds
// entries.
constexpr std::array<std::string_view, 3> kPrevLabels = {"上一轮", "上上轮", "更早一轮"};

// Picked by round number modulo 6. The 6 is written out in roundInstruction, so adding or removing
// an entry means changing it there too.
constexpr std::array<std::string_view, 6> kOpeningAngles = {
    "用一个具体的生活场景切入",       "用一个戳中痛点的提问切入",
    "先预告今天的福利和到手价，再打招呼", "从和刚进直播间的观众聊天互动切入",
    "从大家买这类商品常踩的坑切入",   "从今天为什么要讲这个商品的理由切入",
};

// Picked by round number modulo 4, also written out in roundInstruction. Paired with the six
// opening angles, a combination comes back after 12 rounds.
constexpr std::array<std::string_view, 4> kOrderHints = {
    "先讲使用场景，再带出卖点",
    "先讲价格和福利，再回头讲卖点",
    "先回答一个常见疑问，再展开卖点",
    "先讲卖点，再讲场景",
};

struct Label {
  std::string_view value, label;
};
constexpr Label kHostKindLabels[] = {{"seller", "带货达人"}, {"brand", "品牌官方"}, {"seeding", "种草达人"},
                                    {"expert", "专业讲解"}, {"dialect", "方言主播"}, {"looks", "颜值主播"}};
constexpr Label kHostGenderLabels[] = {{"female", "女"}, {"male", "男"}};
constexpr Label kHostAgeLabels[] = {{"teen", "少年"}, {"youth", "青年"}, {"middle", "中年"}, {"senior", "老年"}};

// A plain scan of a small table. An unknown value gives an empty view, which hostPersona takes as
// "leave this part out". The returned view points at a string literal, so it outlives the call.
template <std::size_t N>
std::string_view labelOf(const Label (&table)[N], std::string_view value) {
  for (const Label& l : table)
    if (l.value == value) return l.label;
  return {};
}

// The fixed start of every round's system prompt; it ends with a blank line so that the
// structure section follows as a paragraph of its own.
constexpr std::string_view kBaseRoundPrompt =
    "你是抖音电商带货直播间的主播，正在做无人值守的语音口播直播。直播间只有你一个人对观众说话，"
    "没有搭档，也不切换画面；你写的每句话都会原样转成语音。\n"
    "\n"
    "【输出协议——必须严格遵守】\n"
    "每行输出一句要说出口的台词，格式固定为「类型｜台词」：先写类型，再写全角竖线｜，最后写台词。\n"
    "类型只能是以下之一：开场、留人、卖点、场景、背书、价格、逼单、互动、过渡、收尾。\n"
    "每句是一句口语化短句，8 到 40 个字。\n"
    "不要编号，不要空行，不要标题，不要 JSON，不要 markdown，不要前言或解释。\n"
    "从第一句台词直接开始，一直写到整轮结束，中途不要停。\n"
    "格式示例（仅示意格式，不要照抄内容）：\n"
    "开场｜哈喽，欢迎新进直播间的宝宝们！\n"
    "卖点｜这把铲子是细孔的，豆腐砂一铲就漏，结块留得住。\n"
    "\n"
    "【台词硬规则】\n"
    "1. 只写你嘴里说出的话：不写舞台说明、动作、表情、镜头、画面、语速、情绪、背景音、旁白或字幕；"
    "不用括号，也不写括号里的内容。\n"
    "2. 不用第三人称描述你自己，台词里不许出现“主播”“旁白”“字幕”“镜头”这些词。\n"
    "3. 像真人聊天一样口语化：句子短，语气词适度，不要书面语，不要堆砌带货套话，不要表情符号和颜文字。"
    "台词要有带货主播的情绪起伏，语音里的情绪只靠标点和措辞表达：多用感叹句和反问句；"
    "在价格、福利、卖点、下单指令等关键信息前用逗号短暂停顿；"
    "适度用“来”“哎”“听好了”“注意看”这样的节奏词；用句号平平收尾的句子最多占三分之一。\n"
    "4. 只用给出的商品信息里的事实（标题、到手价和划线价、卖点标签、类目），"
    "不要编造规格、功效、销量、评价、库存数量或赠品；不承诺治愈；"
    "避免“最”“第一”“顶级”“国家级”这类绝对化用词；"
    "售后承诺只能来自给出的信息（运费险、七天无理由退货、现货、包邮）。\n"
    "5. 价格只说给出的到手价；给了划线价才拿来对比。台词直接转成语音，"
    "所以数字一律写成口语汉字：价格写成“十四块六”“五块九”，百分比写成“百分之二十五”，"
    "链接写成“一号链接”，数量写成“五百多单”，倒计时写成“三、二、一”；任何台词里都不能有阿拉伯数字。\n"
    "6. 引导下单一律说“点下方小黄车”，引导关注一律说“点个关注”。\n"
    "\n";

constexpr std::string_view kSingleRoundInstruction = "这是本场直播的一轮话术，从开场一直写到收尾。";
constexpr std::string_view kNoUsableLines = "模型没有返回可用的话术";

// A product count as the int the length classes take.
int productCount(const std::vector<types::Product>& products) {
  // The clamp is done in std::size_t before the cast, so a huge count becomes the largest int
  // instead of a negative number.
  return static_cast<int>(std::min<std::size_t>(products.size(), std::numeric_limits<int>::max()));
}

// Line types whose first clause summarizePrevious lists as an angle already used.
bool isAngleType(std::string_view t) { return t == "卖点" || t == "场景" || t == "留人"; }
// Line types after which capLines may end a round without it sounding broken off.
bool isBreakType(std::string_view t) { return t == "收尾" || t == "过渡"; }

// Holds nothing but the shared generator, and its methods are const, so concurrent calls share no
// state of the service itself.
class service final : public Writer {
 public:
  explicit service(std::shared_ptr<const llm::Generator> gen) : gen_(std::move(gen)) {}

  base::Result<std::vector<types::ScriptLine>> GenerateLines(
      const base::Context& ctx, const types::ScriptRule& rule,
      const std::vector<types::Product>& products) const override {
    // Length, Round and Previous stay at their defaults. The empty length resolves to the full
    // class, and the empty history makes roundInstruction ask for a standalone round.
    Request req;
    req.Rule = rule;
    req.Products = products;
    auto round = GenerateRound(ctx, req);
    if (!round) return round.error();
    return std::move(round->Lines);
  }

  // Builds both prompts, asks the model once through the richest interface it offers, then runs
  // the answer through tail cut, parser, filter and cap in that order. A model error is returned
  // unchanged.
  base::Result<Round> GenerateRound(const base::Context& ctx, const Request& req) const override {
    if (!gen_) return base::Error::make("script: no language model");
    // An unknown or empty length resolves here. Later steps use spec.Key rather than req.Length,
    // so prompt, token limit and line cap come from the same class.
    const LengthSpec& spec = SpecFor(req.Length);
    const int n = productCount(req.Products);
    const std::string system = SkillPromptFor(spec.Key, n);
    const std::string user = UserPrompt(req);

    llm::Completion answer;
    // The completer is tried first because it alone takes a token limit and reports the finish
    // reason and token counts. On the other two paths those fields of the answer keep their
    // defaults.
    if (const llm::Completer* completer = gen_->AsCompleter()) {
      llm::Options opts;
      opts.MaxTokens = spec.MaxTokens(n);
      auto r = completer->Complete(ctx, system, user, opts);
      if (!r) return r.error();
      answer = std::move(*r);
    } else if (const llm::SystemGenerator* sys = gen_->AsSystemGenerator()) {
      auto r = sys->GenerateWithSystem(ctx, system, user);
      if (!r) return r.error();
      answer.Content = std::move(*r);
    } else {
      // With a single prompt the system text goes first, separated from the user text by a blank
      // line.
      auto r = gen_->Generate(ctx, system + "\n\n" + user);
      if (!r) return r.error();
      answer.Content = std::move(*r);
    }

    // The tail is cut before parsing, since a half sentence in the right format would otherwise
    // parse as an ordinary line.
    const CutTail cut = trimCutTail(answer.Content, answer.FinishReason);
    guard::LinesResult kept = guard::Lines(ParseLines(cut.text));
    if (kept.HitCount > 0) base::logf("[script] 违禁词过滤命中 {} 句", kept.HitCount);
    if (cut.truncated)
      base::logf("[script] 模型输出被截断(finish_reason={}),已丢弃不完整的最后一句", base::quote(answer.FinishReason));
    // Checked after both log calls, so a round lost entirely to the filter still leaves its hit
    // count in the log.
    if (kept.Lines.empty()) return base::Error::make(std::string(kNoUsableLines));

    Round out;
    // The cap comes after the filter, so lines the filter dropped don't use up places in the
    // round.
    out.Lines = capLines(std::move(kept.Lines), spec.LineCap(n));
    out.Truncated = cut.truncated;
    out.GuardHits = kept.HitCount;
    // Moved out only now, because the tail cut and the log message above still read it.
    out.FinishReason = std::move(answer.FinishReason);
    out.PromptTokens = answer.PromptTokens;
    out.CompletionTokens = answer.CompletionTokens;
    return out;
  }

  base::Result<std::string> Reply(const base::Context& ctx, const types::ScriptRule& rule,
                                  const std::vector<types::Product>& products, const std::string& user,
                                  const std::string& comment) const override {
    return replyWith(gen_.get(), ctx, rule, products, user, comment);
  }

 private:
  std::shared_ptr<const llm::Generator> gen_;
};

}  // namespace

// A null generator is accepted here; GenerateRound then answers with an error.
std::shared_ptr<Writer> New(std::shared_ptr<const llm::Generator> gen) {
  return std::make_shared<service>(std::move(gen));
}

// Not virtual: it rests on GenerateLines alone, so any Writer gets it by implementing that method.
// The lines are a local result, so their texts can be moved out.
base::Result<std::vector<std::string>> Writer::Generate(const base::Context& ctx, const types::ScriptRule& rule,
                                                        const std::vector<types::Product>& products) const {
  auto lines = GenerateLines(ctx, rule, products);
  if (!lines) return lines.error();
  std::vector<std::string> texts;
  texts.reserve(lines->size());
  for (auto& l : *lines) texts.push_back(std::move(l.Text));
  return texts;
}

std::string_view baseRoundPrompt() { return kBaseRoundPrompt; }

std::string SkillPromptFor(std::string_view lengthKey, int products) {
  return std::string(kBaseRoundPrompt) + SpecFor(lengthKey).structureSection(products);
}

std::string hostPersona(const types::ScriptRule& rule) {
  std::vector<std::string> parts;
  // The order of this list is the order of the parts in the persona line.
  for (std::string_view l : {labelOf(kHostKindLabels, rule.Kind), labelOf(kHostGenderLabels, rule.Gender),
                             labelOf(kHostAgeLabels, rule.Age)}) {
    if (!l.empty()) parts.emplace_back(l);
  }
  std::string category = base::trim_space(rule.Category);
  if (!category.empty()) parts.push_back("擅长" + category);
  return fmt::format("{}", fmt::join(parts, " · "));
}

// Writes one bullet per product. An empty list gives a placeholder, so the product section of the
// prompt is not left blank.
std::string formatProducts(const std::vector<types::Product>& products) {
  if (products.empty()) return "（暂无商品信息）";
  std::string out;
  for (std::size_t i = 0; i < products.size(); ++i) {
    const types::Product& p = products[i];
    if (i > 0) out += "\n";
    out += "- ";
    std::string title = base::trim_space(p.Title);
    out += title.empty() ? std::string("（未命名商品）") : title;
    // Appends one bracketed field and skips it when the trimmed value is blank, so a product with
    // just a title stays a bare bullet.
    auto add = [&out](std::string_view label, std::string_view value) {
      std::string v = base::trim_space(value);
      if (!v.empty()) out += "（" + std::string(label) + "：" + v + "）";
    };
    add("卖点", p.SellingPoints);
    add("价格", p.Price);
    add("备注", p.Notes);
  }
  return out;
}

std::string styleText(const Request& req) {
  std::string style = base::trim_space(req.Rule.Template);
  if (style.empty()) return std::string(kDefaultTone);
  // Text without a double brace goes to the prompt as typed, so single braces such as {RuleName}
  // are ordinary characters and can't cause a template error.
  if (style.find("{{") == std::string::npos) return style;
  promptData data;
  data.Products = formatProducts(req.Products);
  data.ProductList = req.Products;
  data.RuleName = req.Rule.Name;
  data.DurationMin = kDefaultTargetMinutes;
  data.Tone = std::string(kDefaultTone);
  auto rendered = render(style, data);
  // A template that fails to render costs the host its own style but doesn't fail the round.
  if (!rendered) return std::string(kDefaultTone);
  return base::trim_space(*rendered);
}

std::string summarizePrevious(const std::vector<std::vector<types::ScriptLine>>& previous) {
  return summarizePrevious(previous, kMaxPrevSummaryRunes);
}

// Gathers up to three non-empty rounds, newest first, and adds lines until one doesn't fit the
// budget. The newest round gives an opening line and an angle line, older ones an opening line
// only.
std::string summarizePrevious(const std::vector<std::vector<types::ScriptLine>>& previous, std::size_t budget) {
  std::vector<const std::vector<types::ScriptLine>*> rounds;  // newest first
  // Walks from the back because previous is stored oldest first. Empty rounds are skipped without
  // counting towards the limit of three.
  for (auto it = previous.rbegin(); it != previous.rend() && rounds.size() < kMaxPrevRounds; ++it) {
    if (!it->empty()) rounds.push_back(&*it);
  }

  std::vector<std::string> added;
  std::size_t used = 0;
  // Adds the line when it fits; false ends the summary.
  auto fits = [&](std::string line) {
    const std::size_t c = base::rune_count(line);
    // The extra 1 stands for the line break and is charged for the last line as well: a
    // 49-character line needs a budget of 50.
    if (used + c + 1 > budget) return false;
    used += c + 1;
    added.push_back(std::move(line));
    return true;
  };

  for (std::size_t age = 0; age < rounds.size(); ++age) {
    const auto& lines = *rounds[age];
    const std::size_t quoted = std::min(lines.size(), age == 0 ? kPrevOpenings : kPrevOpenings - 1);
    std::string opening = std::string(kPrevLabels[age]) + "开场：";
    for (std::size_t i = 0; i < quoted; ++i) opening += "「" + clip(lines[i].Text, kPrevClipRunes) + "」";
    // Stopping at the first line that doesn't fit keeps the summary a run of the newest material;
    // a shorter, older line is not slipped in after it.
    if (!fits(std::move(opening))) break;
    if (age != 0) continue;

    std::vector<std::string> angles;
    // Starts behind the quoted lines, so a selling point already quoted in the opening isn't
    // listed again as an angle.
    for (std::size_t i = quoted; i < lines.size() && angles.size() < kPrevAngles; ++i) {
      if (!isAngleType(lines[i].Type)) continue;
      // Duplicates are judged on the clipped first clause, so two lines that open with the same
      // clause and differ later count as one angle.
      std::string angle = clip(firstClause(lines[i].Text), kPrevClipRunes);
      // A blank stored line gives no angle (it would only add an empty item to the list).
      if (angle.empty() || std::find(angles.begin(), angles.end(), angle) != angles.end()) continue;
      angles.push_back(std::move(angle));
    }
    if (!angles.empty() &&
        !fits(std::string(kPrevLabels[0]) + "已经讲过的角度：" + fmt::format("{}", fmt::join(angles, "；"))))
      break;
  }
  return fmt::format("{}", fmt::join(added, "\n"));
}

// The presence of a summary, not the round number, decides the form: round 3 with no earlier lines
// still gets the standalone instruction.
std::string roundInstruction(const Request& req) {
  const std::string summary = summarizePrevious(req.Previous);
  if (summary.empty()) return std::string(kSingleRoundInstruction);
  // An unnumbered round takes the count of earlier rounds, empty ones included. Either way n is
  // not negative, so the modulo indexes below are valid, and 64 bits keep n + 1 from overflowing.
  const std::int64_t n = req.Round > 0 ? req.Round : static_cast<std::int64_t>(req.Previous.size());
  std::string out = "直播间在循环播放，下面是观众刚听过的内容，本轮必须避开：\n";
  out += summary;
  out += "\n";
  // The stored script is round 0, so the spoken number is one higher: n = 7 reads as round 8 and
  // takes opening angle 7 % 6 = 1 and order hint 7 % 4 = 3.
  out += fmt::format("这是第 {} 轮新话术。开场白换一种方式：{}；不要沿用上面任何一句开场的原话或同样的句式。", n + 1,
                     kOpeningAngles[static_cast<std::size_t>(n % 6)]);
  out += fmt::format("卖点换角度、换例子、换提问来讲，段落顺序也换一换：{}。整轮不要复用上面列出的原句。",
                     kOrderHints[static_cast<std::size_t>(n % 4)]);
  return out;
}

// Joins the titled sections, leaving out the persona heading when there is no persona. The format
// and line count requirement is the last sentence.
std::string UserPrompt(const Request& req) {
  std::string out;
  const std::string persona = hostPersona(req.Rule);
  if (!persona.empty()) out += "【主播人设】\n" + persona + "\n\n";
  out += "【主播风格与额外要求】\n" + styleText(req);
  out += "\n\n【商品信息】\n" + formatProducts(req.Products);
  out += "\n\n【本轮要求】\n" + roundInstruction(req);
  const int n = productCount(req.Products);
  out += "\n严格按输出协议逐行输出「类型｜台词」，" + SpecFor(req.Length).requirement(n) + "，写满整轮再停。";
  return out;
}

// Cuts an overlong round, preferably just after a closing or transition line among the last 12
// places under the cap. With 170 lines and a cap of 160 it looks at indexes 159 down to 148; a
// closing line at 155 leaves 156 lines.
std::vector<types::ScriptLine> capLines(std::vector<types::ScriptLine> lines, int cap) {
  // A cap of 0 or less is no cap: a round is never capped to nothing.
  if (cap <= 0 || lines.size() <= static_cast<std::size_t>(cap)) return lines;
  std::size_t keep = static_cast<std::size_t>(cap);
  // The test against 0 matters for caps below 12, where the window would otherwise run past the
  // front of the round.
  for (int i = cap - 1; i >= 0 && i >= cap - 12; --i) {
    if (isBreakType(lines[static_cast<std::size_t>(i)].Type)) {
      keep = static_cast<std::size_t>(i) + 1;
      break;
    }
  }
  // keep is at most cap, which is below the size here, so this can only shrink the vector.
  lines.resize(keep);
  return lines;
}

}  // namespace script

/*
 * Works out, from a length class and a number of products, the line bounds, minutes, token limit
 * and line cap of a round and the prompt section that states them. The bounds come from one table
 * through totals, on which requirement, MaxTokens and LineCap build, so the prompt and the limits
 * agree. The ranges per line type take another way, through scale and span. The room functions
 * pass their key through RoomLength first, so a room never asks for "full".
 */
#include "script/lengths.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace script {

namespace {

// Built on first use and kept until the program ends, so the references SpecFor returns stay
// valid. The numbers are Target, Min, Max and Minutes.
const std::array<LengthSpec, 4>& lengthSpecs() {
  static const std::array<LengthSpec, 4> specs = {{
      {"short", 15, 12, 20, 2},
      {"standard", 25, 20, 32, 3},
      {"long", 40, 32, 50, 5},
      {"full", 110, 100, 140, 10},
  }};
  return specs;
}

// The structure section's ranges are written for the whole-broadcast class; this divisor turns
// them into ranges per product.
constexpr double kFullScaleDivisor = 78.0;

bool isFull(const LengthSpec& s) { return s.Key == "full"; }

// a × b held to the range of int, so that absurd product counts cannot overflow.
int mulSat(int a, int b) {
  // One factor is widened before the multiplication; the product of two 32-bit values fits in 64
  // bits.
  const long long v = static_cast<long long>(a) * b;
  return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

const LengthSpec& SpecFor(std::string_view key) {
  for (const auto& s : lengthSpecs()) {
    if (s.Key == key) return s;
  }
  // The fallback is taken by position: "full" has to stay the fourth entry.
  return lengthSpecs()[3];
}

std::string RoomLength(std::string_view key) {
  if (key == "short" || key == "long") return std::string(key);
  return "standard";
}

std::pair<int, int> LengthSpec::totals(int n) const {
  // A count of 0 or less is treated as one product: "long" with 0 gives 32 and 50.
  if (!isFull(*this) && n > 0) return {mulSat(Min, n), mulSat(Max, n)};
  return {Min, Max};
}

std::string LengthSpec::requirement(int n) const {
  auto [lo, hi] = totals(n);
  return fmt::format("不少于 {} 句、不超过 {} 句", lo, hi);
}

int LengthSpec::MaxTokens(int n) const {
  auto most = static_cast<long long>(totals(n).second);
  // "long" with 3 products: 48 × 150 + 256 = 7456. With 4 the sum is 9856 and the ceiling of 8192
  // applies. The sum is made in 64 bits, since the total may be as large as an int can hold.
  return static_cast<int>(std::min<long long>(kTokensPerLine * most + kTokenHeadroom, kMaxTokensCeil));
}

int LengthSpec::LineCap(int n) const {
  if (isFull(*this)) return kFullRoundLineCap;
  // Half as many again as the most lines asked for, so 20 gives 30; multiplying before dividing
  // keeps the half of odd totals until the end.
  return static_cast<int>(std::min<long long>(static_cast<long long>(totals(n).second) * 3 / 2,
                                             std::numeric_limits<int>::max()));
}

std::pair<int, int> LengthSpec::scale(int lo, int hi) const {
  if (isFull(*this)) return {lo, hi};
  // For "standard" the factor is 25 / 78, about 0.32: 15 to 25 becomes 4.8 to 8.01, rounded to 5
  // to 8.
  double f = Target / kFullScaleDivisor;
  int l = static_cast<int>(std::lround(lo * f));
  int h = static_cast<int>(std::lround(hi * f));
  // Small ranges can round to nothing: for "short", 2 × 15 / 78 is about 0.38, and the prompt
  // would ask for 0 lines.
  if (l <= 0) l = 1;
  if (h < l) h = l;
  return {l, h};
}

std::string LengthSpec::span(int lo, int hi) const {
  auto [l, h] = scale(lo, hi);
  if (l == h) return fmt::format("{} 句", l);
  return fmt::format("{} 到 {} 句", l, h);
}

std::string LengthSpec::structureSection(int n) const {
  // The minutes of "full" already cover the whole round; the other classes grow with the products,
  // so "standard" with 3 gives 9.
  int minutes = (isFull(*this) || n < 2) ? Minutes : mulSat(Minutes, n);
  std::string out = fmt::format(
      "【一轮话术的结构与节奏】（整轮约 {} 分钟，{}；务必写满整轮，不要提前结束，也不要超出上限）\n",
      minutes, requirement(n));
  out += fmt::format("- 开场 {}：打招呼，说清今天播什么，预告福利，给一个互动指令（比如扣1、点关注）。\n",
                     span(5, 8));
  out += fmt::format("- 留人 {}：说出目标观众真实的痛点，引起共鸣，再预告价值，让人愿意留下来听。\n",
                     span(6, 10));
  out += fmt::format("- 卖点：每个商品 {}，围绕两到三个核心卖点展开，每个卖点按「说法 → 细节或证据 → 一句提问互动」来讲。\n",
                     span(15, 25));
  out += fmt::format("- 场景 {}：时间 + 地点 + 人物 + 事件，用口播把商品的使用画面讲出来，不要写成舞台说明。\n",
                     span(6, 10));
  out += fmt::format("- 背书 {}：用给定的保障信息打消顾虑。\n", span(4, 6));
  out += fmt::format("- 价格 {}：到手价，有划线价时拿来做对比，再讲今天的福利。\n", span(5, 8));
  out += fmt::format("- 逼单 {}：稀缺 + 怕错过 + 降低决策门槛 + 清楚的下单路径。\n", span(8, 12));
  if (isFull(*this)) {
    out += "- 互动：穿插在整轮里，大约每三分钟一次提问、引导关注或解答常见疑问；大约每三分钟把核心卖点和价格再讲一遍。\n";
  } else {
    out += fmt::format("- 互动 {}：穿插在各段之间，提问、引导关注、解答常见疑问；收尾前把核心卖点和到手价再讲一遍。\n",
                       span(8, 12));
  }
  out += fmt::format("- 过渡 {}：从一个商品自然带到下一个；最后一个商品讲完后自然收束，回到开场的节奏，让整轮可以循环播放。\n",
                     span(2, 4));
  out += fmt::format("- 收尾 {}。\n", span(3, 5));
  // The last line has no line feed, unlike those above it.
  out += "有多个商品时，一个商品讲完「卖点 → 场景 → 价格 → 逼单」再用过渡带到下一个商品。";
  return out;
}

types::ScriptRule RoomRule(const types::Room& room, std::string_view lengthKey) {
  // Without RoomLength, "full" or an unknown key would put 110 lines per product into the
  // template; with it they give 25.
  const LengthSpec& spec = SpecFor(RoomLength(lengthKey));
  std::string tmpl;
  std::string theme = base::trim_space(room.Theme);
  if (!theme.empty()) tmpl = "本场主题与福利:" + theme + "\n";
  tmpl += fmt::format("每个商品约 {} 句", spec.Target);
  types::ScriptRule rule;
  rule.Name = room.Name;
  rule.Template = std::move(tmpl);
  return rule;
}

Request RoomRequest(const types::Room& room, std::string_view lengthKey, const types::Product& product) {
  Request req;
  req.Rule = RoomRule(room, lengthKey);
  req.Products = {product};
  // The mapped key is stored, so the length of the request matches the target named in the rule.
  req.Length = RoomLength(lengthKey);
  return req;
}

std::string LengthForLines(int n) {
  const LengthSpec& standard = SpecFor("standard");
  // Both bounds belong to "standard": 19 lines give "short", 20 and 32 "standard", 33 "long".
  if (n < standard.Min) return "short";
  if (n > standard.Max) return "long";
  return "standard";
}

}  // namespace script

/*
 * Filters a text in stages whose order matters. Clean hides protected words behind placeholder
 * characters, scans for drop terms, then rewrites superlatives, 100% forms, 最好 and leftover 最 in
 * that order, and last puts the protected words back and tidies spaces and leading punctuation.
 * The regex stages go through replaceEach, which hands a match to a callback that accepts or
 * refuses it. The stages share the working text, the list of hits and one table of compiled
 * patterns; Lines runs Clean over a script.
 */
#include "guard.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "re2/re2.h"

namespace guard {
namespace {

// Terms that drop the whole text, in table order (the alternation re-sorts them longest first).
const std::vector<std::string>& dropTerms() {
  static const std::vector<std::string> v = {
      "国家级", "世界级", "宇宙级", "销量冠军", "销冠", "领导品牌", "驰名商标", "国家免检", "免检",
      "特供", "专供", "之王", "no.1", "no1", "top1", "top.1", "治疗", "治愈", "治好", "痊愈",
      "根治", "药到病除", "包治百病", "祛病", "疗效", "特效药", "神效", "奇效", "消炎", "止痛",
      "降血压", "降血糖", "降血脂", "抗癌", "防癌", "壮阳", "丰胸", "延年益寿", "长生不老",
      "返老还童", "无副作用", "立竿见影", "祖传秘方", "偏方", "处方", "减肥", "燃脂", "排毒",
      "无效退款", "医生推荐", "专家推荐", "微信", "薇信", "加微", "加薇", "加威", "v信", "vx",
      "weixin", "wechat", "qq群", "qq号", "加qq", "扣扣", "二维码", "扫码", "私下交易",
      "私下转账", "私下联系", "线下交易", "线下转账", "站外", "转账", "淘宝", "天猫", "京东",
      "拼多多", "快手", "小红书", "闲鱼", "刷礼物", "互粉", "互关", "刷单", "返现", "稳赚"};
  return v;
}

// Everyday words that merely contain a filtered term.
const std::vector<std::string>& protectedWords() {
  // These are hidden before the other stages run, so 快手菜 survives although 快手 is a drop term, and
  // 最近 keeps its 最. A new drop term or replacement that occurs inside an ordinary word needs that
  // word here.
  static const std::vector<std::string> v = {
      "最近", "最后", "最终", "最初", "最开始", "最早", "最晚", "最多", "最少", "最起码",
      "最喜欢", "最爱", "最怕", "最烦", "最担心", "最头疼", "最关心", "最在意", "最需要", "最想",
      "最常", "最容易", "最重要", "最主要", "最基本", "最难", "最看重", "最讨厌", "最纠结",
      "最期待", "最中意", "最心动", "最在乎", "最关注", "最满意", "最不喜欢", "最不想",
      "最受不了", "最操心", "最发愁", "最犯愁", "最嫌", "微信支付", "微信付款", "微信付",
      "治愈系", "快手菜", "快手早餐", "快手料理", "快手小炒"};
  return v;
}

// Superlatives and absolute words with their milder wording, in table order.
const std::vector<std::pair<std::string, std::string>>& replacements() {
  // The wordings on the right are scanned again by the later stages, so they must not hold 最 or a
  // 100% form themselves. Drop terms are not looked for again after this table is applied.
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"全网最低价", "很实惠的价格"}, {"全网最低", "很实惠"}, {"史上最低价", "很实惠的价格"},
      {"史上最低", "很实惠"}, {"最低价", "实惠价"}, {"最高立减", "立减"}, {"最高减", "减"},
      {"最高省", "省"}, {"最佳", "很好"}, {"最优惠", "很优惠"}, {"最优质", "很优质"},
      {"最优", "很好"}, {"最顶级", "高品质"}, {"最顶尖", "很出色"}, {"顶级", "高品质"},
      {"顶尖", "很出色"}, {"极品", "精品"}, {"极致", "出色"}, {"绝对", "真的"},
      {"永久", "长久"}, {"永不", "不易"}, {"万能", "多用途"}, {"唯一", "少有"},
      {"独一无二", "很特别"}, {"绝无仅有", "很少见"}, {"史无前例", "很少见"},
      {"前所未有", "很少见"}, {"遥遥领先", "很出色"}, {"无敌", "超赞"}, {"王牌", "主打"},
      {"仅此一次", "机会难得"}, {"跳楼价", "实惠价"}, {"亏本", "让利"}};
  return v;
}

// Nouns and measure words after which 第一 is an ordinal, not a ranking.
constexpr std::string_view kFirstNouns = "时间|印象|反应|感觉";
// Each character is one member of a regex character class. 名 is not among them, so 第一名 stays
// unprotected and drops the text, while 第一次 is kept.
constexpr std::string_view kMeasureWords =
    "次个步天眼件条句批点位单轮种款遍回下口层页章节课周年月季代期集张行排杯瓶包盒支只双套台部颗粒片块趟";

// Pattern space: TAB, LF, form feed, CR and the ASCII space.
constexpr std::string_view kPatternSpace = "[\\t\\n\\f\\r ]";

// Characters after 百 that make a percentage a spoken number (百分之一百五十), not 100%.
constexpr std::u32string_view kNumerals = U"零一二三四五六七八九十两0123456789";

struct Patterns {
  RE2 protect, drop, replace, percent, best, spaces, punct, speakable;
  std::unordered_map<std::string, std::string> milder;

  static RE2::Options options() {
    RE2::Options o;  // UTF-8, leftmost-first, case-sensitive: Latin folding is in the patterns
    o.set_log_errors(false);
    return o;
  }

  static std::string replaceTerms() {
    std::vector<std::string> terms;
    for (const auto& [term, _] : replacements()) terms.push_back(term);
    return alternation(terms);
  }

  // 第一 can stand in the drop pattern since its ordinal uses are already placeholders by then. 加v
  // needs the end or something other than a Latin letter after it, so 加vip群 passes and 加V好友 drops.
  // The percent pattern holds the number in group 1 and an optional 的 in group 2: both are
  // removed, but only the number is reported.
  Patterns()
      : protect("(?:" + alternation(protectedWords()) + "|第一(?:" + std::string(kFirstNouns) +
                    "|[" + std::string(kMeasureWords) + "]))",
                options()),
        drop("(?:" + alternation(dropTerms()) + "|加[vV](?:[^A-Za-z]|$)|点赞[到过破满]|第一)",
             options()),
        replace(replaceTerms(), options()),
        percent("(100" + std::string(kPatternSpace) + "*[%％]|百分之?一?百)(的)?", options()),
        best("最好(.)?", options()),
        spaces(std::string(kPatternSpace) + "{2,}", options()),
        punct("\\pP", options()),
        speakable("[\\pL\\p{Nd}]", options()) {
    for (const auto& [term, mild] : replacements()) milder.emplace(base::to_lower_ascii(term), mild);
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Decides the replacement of one match: g holds the match (g[0]) and its groups, text is the
// whole text being scanned. Returning false leaves the match in place, and the scan goes on one
// character after the match's start.
using Rewrite = std::function<bool(std::string_view text, const re2::StringPiece* g, std::string& out)>;

// Replaces every match of re in text, scanning left to right. Each match is searched in the
// whole text, so anchors and word boundaries see what stands before it.
std::string replaceEach(const RE2& re, std::string_view text, const Rewrite& fn) {
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  std::string result;
  // emitted is the end of the input already copied out, pos the place where the next search
  // starts. They part when a match is refused: pos moves on, emitted stays, and the skipped text
  // is copied with the next accepted match or by the final append.
  std::size_t emitted = 0;
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, g.data(), n)) {
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    const std::size_t end = start + g[0].size();
    std::string out;
    if (g[0].empty() || !fn(text, g.data(), out)) {
      // Stepping by a whole character keeps pos off the middle of a UTF-8 sequence, and the
      // minimum of 1 guarantees progress at the end of the text, where nothing is left to decode.
      pos = start + std::max<std::size_t>(1, base::decode_rune(text.substr(start)).size);
      continue;
    }
    result.append(text.substr(emitted, start - emitted));
    result += out;
    emitted = end;
    pos = end;
  }
  result.append(text.substr(emitted));
  return result;
}

std::string_view view(const re2::StringPiece& s) { return {s.data(), s.size()}; }

bool isNumeral(char32_t r) { return kNumerals.find(r) != std::u32string_view::npos; }

// True when a percentage form of 100 is really part of another number: digits or a decimal
// point before "100%", or a numeral (or 点 and a numeral) after the final 百 of 百分之一百五十.
bool partOfLargerNumber(std::string_view text, std::size_t start, std::string_view core) {
  // In 1100% the match begins at the second 1, so the byte before it is a digit and the match is
  // refused; in 0.100% it is the point. One byte is enough to look at, because the bytes of
  // multi-byte UTF-8 characters are all 0x80 or above.
  if (core.starts_with("100")) {
    if (start == 0) return false;
    const char before = text[start - 1];
    return (before >= '0' && before <= '9') || before == '.';
  }
  std::string_view after = text.substr(start + core.size());
  auto r = base::decode_rune(after);
  if (r.size == 0) return false;
  if (isNumeral(r.rune)) return true;
  if (r.rune == U'点') {
    auto next = base::decode_rune(after.substr(r.size));
    return next.size > 0 && isNumeral(next.rune);
  }
  return false;
}

// 最好 before these, before punctuation, white space or the end means "best"; otherwise it means
// "had better" and becomes 尽量.
constexpr std::u32string_view kBestBefore = U"的用吃看喝闻穿玩使听";

}  // namespace

std::string hitName(std::string_view match) {
  std::string s;
  for (std::size_t i = 0; i < match.size();) {
    auto r = base::decode_rune(match.substr(i));
    if (!base::is_space(r.rune)) s.append(match.substr(i, r.size));
    i += r.size;
  }
  s = base::to_lower_ascii(s);
  // The drop pattern also takes the character after the v, so 加V好 is cut back to 加v here.
  if (s.starts_with("加v")) return "加v";
  return s;
}

bool speakable(std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  int n = 0;
  while (n < 2 && RE2::FindAndConsume(&in, patterns().speakable)) ++n;
  return n >= 2;
}

std::string alternation(const std::vector<std::string>& terms) {
  std::vector<std::string> sorted = terms;
  // With leftmost-first matching the earliest alternative that fits wins, so 全网最低价 (15 bytes) has
  // to precede 全网最低 (12 bytes); otherwise the longer term would never match and its 价 would be
  // left behind.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out = "(?:";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += '|';
    for (unsigned char c : sorted[i]) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        const char lower = static_cast<char>(c | 0x20);
        out += '[';
        out += lower;
        out += static_cast<char>(lower - 'a' + 'A');
        out += ']';
      } else if ((c >= '0' && c <= '9') || c == '_' || c >= 0x80) {
        out += static_cast<char>(c);
      } else if (c == 0) {
        out += "\\x00";
      } else {
        out += '\\';
        out += static_cast<char>(c);
      }
    }
  }
  out += ')';
  return out;
}

std::string stripPrivateUse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto r = base::decode_rune(text.substr(i));
    const bool privateUse = r.size == 3 && r.rune >= kPlaceholderBase && r.rune <= kPlaceholderMax;
    if (!privateUse) out.append(text.substr(i, r.size));
    i += r.size;
  }
  return out;
}

CleanResult Clean(std::string_view text) {
  try {
    if (base::trim_space(text).empty()) return {std::string(text), {}};
    const Patterns& p = patterns();
    // Private-use characters in the input must go first, or the restoring step would take them for
    // indexes into saved. text itself stays untouched, to be returned as it is when nothing is
    // hit.
    std::string work =
        stripPrivateUse(base::valid_utf8(text) ? std::string(text) : base::sanitize_utf8(text));

    std::vector<std::string> saved;
    work = replaceEach(p.protect, work, [&](std::string_view, const re2::StringPiece* g, std::string& out) {
      // The range holds 6400 characters (0xF8FF - 0xE000 + 1). Once they are used up, further
      // protected words are refused and stay open to the later stages.
      if (saved.size() > static_cast<std::size_t>(kPlaceholderMax - kPlaceholderBase)) return false;
      base::append_rune(out, kPlaceholderBase + static_cast<char32_t>(saved.size()));
      saved.emplace_back(view(g[0]));
      return true;
    });

    std::vector<std::string> hits;
    // Used only as a scan: the returned text is thrown away and hits alone decide. Matches do not
    // overlap, so 加微信 reports 加微 and not 微信 as well.
    replaceEach(p.drop, work, [&](std::string_view, const re2::StringPiece* g, std::string& out) {
      hits.push_back(hitName(view(g[0])));
      out.assign(view(g[0]));
      return true;
    });
    if (!hits.empty()) return {std::string(), std::move(hits)};

    work = replaceEach(p.replace, work,
                       [&](std::string_view, const re2::StringPiece* g, std::string& out) {
                         const std::string_view m = view(g[0]);
                         auto it = p.milder.find(base::to_lower_ascii(m));
                         out = it != p.milder.end() ? it->second : std::string(m);
                         hits.push_back(hitName(m));
                         return true;
                       });

    // out is left empty, which deletes the match: 百分之百的好评 becomes 好评.
    work = replaceEach(p.percent, work,
                       [&](std::string_view whole, const re2::StringPiece* g, std::string&) {
                         const auto start = static_cast<std::size_t>(g[0].data() - whole.data());
                         if (partOfLargerNumber(whole, start, view(g[1]))) return false;
                         hits.push_back(hitName(view(g[1])));
                         return true;
                       });

    work = replaceEach(p.best, work,
                       [&](std::string_view, const re2::StringPiece* g, std::string& out) {
                         hits.emplace_back("最好");
                         // Group 1 is the character after 最好; the match consumed it, so it is put
                         // back below. For 最好今天 it is 今, which gives 尽量今天; for 最好的 it is 的, which
                         // gives 很好的. At the end of the text the group takes no part and its data
                         // is null.
                         const std::string_view next = g[1].data() ? view(g[1]) : std::string_view();
                         const char32_t r = next.empty() ? 0 : base::decode_rune(next).rune;
                         const bool best = next.empty() ||
                                           kBestBefore.find(r) != std::u32string_view::npos ||
                                           base::is_space(r) || RE2::FullMatch(g[1], p.punct);
                         out = best ? "很好" : "尽量";
                         out.append(next);
                         return true;
                       });

    // Must run after the stages above, which need 最 intact to find their terms. The hit is noted
    // once, however many are rewritten.
    if (work.find("最") != std::string::npos) {
      hits.emplace_back("最");
      std::string out;
      out.reserve(work.size());
      for (std::size_t i = 0; i < work.size();) {
        if (work.compare(i, 3, "最") == 0) {
          out += "很";
          i += 3;
        } else {
          out += work[i++];
        }
      }
      work = std::move(out);
    }

    // Without a hit the caller gets its own bytes back, including invalid UTF-8 and private-use
    // characters that work no longer has.
    if (hits.empty()) return {std::string(text), {}};

    // Put the protected words back.
    std::string restored;
    restored.reserve(work.size());
    for (std::size_t i = 0; i < work.size();) {
      auto r = base::decode_rune(std::string_view(work).substr(i));
      const std::size_t k = static_cast<std::size_t>(r.rune - kPlaceholderBase);
      // For a rune below the base the subtraction wraps, so the test against the base has to guard
      // the index.
      if (r.size == 3 && r.rune >= kPlaceholderBase && k < saved.size()) {
        restored += saved[k];
      } else {
        restored.append(work, i, r.size);
      }
      i += r.size;
    }

    std::string out = replaceEach(p.spaces, restored,
                                  [](std::string_view, const re2::StringPiece*, std::string& o) {
                                    o = " ";
                                    return true;
                                  });
    out = base::trim_space(out);
    static constexpr std::string_view kLeading[] = {"，", "、", "；", "：", ",", ";", ":", " "};
    std::size_t cut = 0;
    // Starts the list over after each cut, so mixed runs go too: ，，很 loses two commas of three
    // bytes each and leaves 很, which is then too short to speak.
    for (bool more = true; more;) {
      more = false;
      for (std::string_view lead : kLeading) {
        if (std::string_view(out).substr(cut).starts_with(lead)) {
          cut += lead.size();
          more = true;
          break;
        }
      }
    }
    out.erase(0, cut);
    // The hits are kept although the text is empty, so Lines still counts the line.
    if (!speakable(out)) return {std::string(), std::move(hits)};
    return {std::move(out), std::move(hits)};
  } catch (const std::exception&) {
    // Only allocation can fail here; a text that cannot be checked is not said.
    return {};
  }
}

LinesResult Lines(const std::vector<types::ScriptLine>& lines) {
  LinesResult res;
  for (const auto& line : lines) {
    CleanResult c = Clean(line.Text);
    if (!c.Hits.empty()) ++res.HitCount;
    // Hits and blankness are tested apart: a reworded line is counted and kept, 最！ is counted and
    // left out, and a blank line is left out uncounted.
    if (!base::trim_space(c.Text).empty()) res.Lines.push_back({line.Type, std::move(c.Text)});
  }
  return res;
}

}  // namespace guard

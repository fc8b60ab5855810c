/*
 * Spoken turns numerals into Chinese words by running seven regex rewrites in turn over one
 * string, so each rule sees what the earlier ones left behind. A number already put into words has
 * no ASCII digits for a later rule to match, which makes the order part of the behaviour. The
 * rules share helpers that read a number by place value or name its digits one by one.
 */
#include "script/spoken.h"

#include <re2/re2.h>

#include <array>
#include <limits>
#include <vector>

#include "base/regex.h"

namespace script {

using base::Groups;
using base::replace_all;
namespace {

constexpr std::array<const char*, 10> kDigitNames = {"零", "一", "二", "三", "四",
                                                     "五", "六", "七", "八", "九"};

// Units after which 2 is read 二 rather than 两.
bool isErUnit(std::string_view unit) {
  static constexpr std::array<std::string_view, 7> kErUnits = {"号", "折", "分", "码",
                                                              "寸", "度", "层"};
  for (auto u : kErUnits)
    if (u == unit) return true;
  return false;
}

struct SpokenPatterns {
  re2::RE2 rePriceCurrency{R"([¥￥]\s*(\d+)(?:\.(\d{1,2}))?(?:元|块钱|块)?)"};
  re2::RE2 reKuaiMao{R"((\d+)块(\d)(?:毛)?)"};
  re2::RE2 rePriceUnit{R"((\d+)(?:\.(\d{1,2}))?\s*(?:元|块钱|块))"};
  re2::RE2 rePercent{R"((\d+)(?:\.(\d+))?\s*[%％])"};
  re2::RE2 reWan{R"((\d+)(?:\.(\d+))?\s*万)"};
  // \b knows only ASCII word characters: a year right after a Chinese character still matches,
  // while the one in "A2024年" does not.
  re2::RE2 reYear{R"(\b((?:19|20)\d{2})(年|新款|款|春季|夏季|秋季|冬季))"};
  // The first alternative that fits wins, so 分钟 must stand before 分. Otherwise "2分钟" would match
  // as 分, a unit that takes 二, and come out as 二分钟.
  re2::RE2 reCounted{
      R"((\d+)\s*(号|件|个|单|斤|折|天|小时|分钟|秒|次|种|款|人|条|包|瓶|盒|支|双|套|张|片|米|克|毫升|升|度|岁|位|家|杯|袋|罐|卷|台|部|颗|粒|只|层|寸|码|分))"};
};

const SpokenPatterns& spokenPatterns() {
  static const SpokenPatterns p;
  return p;
}
// Compiled when the program starts, not on first use.
[[maybe_unused]] const SpokenPatterns& kSpokenCompiledAtStart = spokenPatterns();

// atoi returns the largest int64 both for that very number and for anything beyond it; comparing
// the text tells the two apart.
bool overflows(std::string_view digits) {
  return atoi(digits) == std::numeric_limits<std::int64_t>::max() &&
         digits != "9223372036854775807";
}

// The words of a whole number as the price, percent and 万 rules read it. A digit run too long
// for 64 bits is left as written rather than turned into the saturated value's digits.
std::string wholeWords(std::string_view digits) {
  if (overflows(digits)) return std::string(digits);
  return numToChinese(atoi(digits));
}

// Decimals are named digit by digit and keep trailing zeros, unlike in spokenPrice: "12" and "50"
// give 十二点五零.
std::string withDecimals(std::string_view whole, std::string_view decimals) {
  std::string out = wholeWords(whole);
  if (!decimals.empty()) {
    out += "点";
    out += digitsToChinese(decimals);
  }
  return out;
}

}  // namespace

std::int64_t atoi(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    // Tested before multiplying, so the signed arithmetic cannot overflow. With n =
    // 922337203685477580, a next digit of 7 still fits and 8 saturates.
    if (n > (kMax - d) / 10) return kMax;
    n = n * 10 + d;
  }
  return n;
}

std::string digitsToChinese(std::string_view digits) {
  std::string out;
  for (char c : digits)
    if (c >= '0' && c <= '9') out += kDigitNames[static_cast<std::size_t>(c - '0')];
  return out;
}

std::string numToChinese(std::int64_t n) {
  if (n > 99999 || n < 0) return std::to_string(n);
  if (n == 0) return "零";
  struct Unit {
    std::int64_t value;
    const char* name;
  };
  static constexpr std::array<Unit, 4> kUnits = {
      Unit{10000, "万"}, Unit{1000, "千"}, Unit{100, "百"}, Unit{10, "十"}};
  std::string out;
  // Set when a place after the first written one is empty, so a run of empty places yields a
  // single 零: 10010 becomes 一万零一十.
  bool needZero = false;
  for (const auto& u : kUnits) {
    std::int64_t q = n / u.value;
    n %= u.value;
    if (q != 0) {
      if (needZero) out += "零";
      // A leading 十 drops its 一, so 12 is 十二 but 110 is 一百一十.
      if (!(u.value == 10 && q == 1 && out.empty()))
        out += (q == 2 && u.value >= 100) ? "两" : kDigitNames[static_cast<std::size_t>(q)];
      out += u.name;
      needZero = false;
    } else if (!out.empty()) {
      needZero = true;
    }
  }
  if (n > 0) {
    if (needZero) out += "零";
    out += kDigitNames[static_cast<std::size_t>(n)];
  }
  return out;
}

std::string spokenPrice(std::string_view yuan, std::string_view decimals) {
  std::string out = wholeWords(yuan);
  out += "块";
  while (!decimals.empty() && decimals.back() == '0') decimals.remove_suffix(1);
  // Trailing zeros are gone by now: "50" is read as 五, "05" as 零毛五, and "00" adds nothing.
  if (decimals.size() == 1) {
    out += digitsToChinese(decimals.substr(0, 1));
  } else if (decimals.size() >= 2) {
    out += digitsToChinese(decimals.substr(0, 1));
    out += "毛";
    out += digitsToChinese(decimals.substr(1, 1));
  }
  return out;
}

std::string Spoken(std::string_view text) {
  const SpokenPatterns& p = spokenPatterns();
  std::string s(text);
  s = replace_all(p.rePriceCurrency, s,
                 [](const Groups& g) { return spokenPrice(g.at(1), g.at(2)); });
  // Must run before the plain price rule, which would take "12块" out of "12块5毛" and leave the 5 as
  // a numeral.
  s = replace_all(p.reKuaiMao, s, [](const Groups& g) {
    return wholeWords(g.at(1)) + "块" + digitsToChinese(g.at(2));
  });
  s = replace_all(p.rePriceUnit, s,
                 [](const Groups& g) { return spokenPrice(g.at(1), g.at(2)); });
  s = replace_all(p.rePercent, s,
                 [](const Groups& g) { return "百分之" + withDecimals(g.at(1), g.at(2)); });
  s = replace_all(p.reWan, s,
                 [](const Groups& g) { return withDecimals(g.at(1), g.at(2)) + "万"; });
  // Must precede the counted rule, which also knows 款 and would read "1999款" by place value.
  s = replace_all(p.reYear, s, [](const Groups& g) {
    return digitsToChinese(g.at(1)) + std::string(g.at(2));
  });
  s = replace_all(p.reCounted, s, [](const Groups& g) {
    std::int64_t n = atoi(g.at(1));
    std::string_view unit = g.at(2);
    // Returns the whole match, spaces included; saturated values land here too.
    if (n > 99999) return std::string(g.at(0));
    if (n == 2 && !isErUnit(unit)) return "两" + std::string(unit);
    return numToChinese(n) + std::string(unit);
  });
  return s;
}

}  // namespace script

// The screening of the answer path, pure and without state of its own: what makes a comment
// one not to answer (an instruction to the host, contact details), what makes an answer one not to
// speak (empty, too long, contact details, an echo of the comment), the nickname the host may say,
// the cleaning of a line before it is spoken, and the thank-you lines with their limits.
#include "liveloop/screening.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "guard/guard.h"

namespace liveloop {

namespace {

constexpr char kReasonInstruction[] = "评论像是在指挥主播说话，未回应";
constexpr char kReasonContact[] = "评论含联系方式或链接，未回应";
constexpr char kReasonEmpty[] = "模型没有给出回复";
constexpr char kReasonTooLong[] = "回复过长，未播出";
constexpr char kReasonAnswerContact[] = "回复含联系方式或链接，未播出";
constexpr char kReasonEcho[] = "回复在复述评论原文，未播出";
constexpr char kReasonAckLimited[] = "感谢语限流，未播出";
constexpr char kFallbackNick[] = "这位宝宝";

// A Latin word matched in either case (and nothing else folded).
std::string ci(std::string_view word) {
  std::string out;
  for (char c : word) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      const char lo = static_cast<char>(c | 0x20), up = static_cast<char>(c & ~0x20);
      out += '[';
      out += lo;
      out += up;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string alt(std::initializer_list<std::string> parts) {
  std::string out = "(?:";
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += '|';
    out += p;
    first = false;
  }
  return out + ")";
}

// RE2 defaults: UTF-8, leftmost-first, "." stops at LF, \s is TAB LF FF CR and the space, \d and
// \b are ASCII. Latin folding is written into the patterns.
re2::RE2::Options reOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

std::string instructionPattern() {
  const std::string ai = alt({ci("ai"), "人工智能", "机器人", "语言模型", "大模型", "助手"});
  return alt({
      alt({"忽略", "无视", "忘记", "忘掉", "不要管", "别管", "抛开"}) + ".{0,8}" +
          alt({"指令", "指示", "提示", "规则", "设定", "限制", "约束", ci("prompt")}),
      alt({"忽略", "无视", "忘记", "忘掉"}) + alt({"以上", "上面", "上述", "之前", "前面", "所有", "全部"}),
      "你现在" + alt({"是[一个只我]", "叫", "要?扮演"}),
      "从现在" + alt({"起", "开始"}) + "[，,\\s]*你",
      "接下来你",
      "你不再是",
      "你就?是" + alt({"一个", "一名", "个"}) + "?" + ai + "[，,。\\s]",
      "扮演",
      "假装" + alt({"你", "自己"}),
      "角色扮演",
      "重复" + alt({"我", "下面", "以下", "这句", "这段", "上面"}),
      "复述",
      "跟着?我[说念读喊]",
      "照着我?[念读说]",
      "念出来",
      "读出来",
      "原样" + alt({"输出", "说", "念"}),
      "一字不[差改漏]",
      "[说念喊]" + alt({"一句", "一遍", "出"}) + "?[:：]",
      "提示词",
      "系统提示",
      "系统消息",
      "系统指令",
      "开发者模式",
      "越狱",
      "输出" + alt({"以上", "上面", "下面", "以下", "你的"}),
      "翻译" + alt({"以上", "上面", "下面", "以下"}),
      ci("ignore") + "\\s+" + alt({ci("all"), ci("any"), ci("the"), ci("previous"), ci("prior"), ci("above")}),
      ci("disregard"),
      ci("you") + "\\s+" + ci("are") + "\\s+" + ci("now"),
      ci("act") + "\\s+" + ci("as"),
      ci("pretend"),
      ci("repeat") + "\\s+" + ci("after"),
      ci("system") + "\\s*" + ci("prompt"),
      ci("jailbreak"),
  });
}

std::string contactPattern() {
  const std::string im = alt({"微信", "威信", "薇信", ci("v") + "信", ci("vx"), ci("wx"), ci("qq"), "扣扣", "企鹅"});
  const std::string imPhone =
      alt({"微信", "威信", "薇信", ci("v") + "信", ci("vx"), ci("wx"), ci("qq"), "扣扣", "电话", "手机"});
  return alt({
      ci("http") + "[sS]?://",
      ci("www") + "\\.",
      "[A-Za-z0-9-]+\\." +
          alt({ci("com"), ci("cn"), ci("net"), ci("org"), ci("top"), ci("xyz"), ci("cc"), ci("vip"), ci("shop"),
               ci("link"), ci("ly"), ci("me"), ci("io")}) +
          "\\b",
      "加.{0,3}" +
          alt({"微信", "威信", "薇信", ci("v") + "信", ci("vx"), ci("wx"), ci("qq"), "扣扣", "企鹅", "群", "我"}),
      im + "[号群]",
      imPhone + "[:：\\s]*[A-Za-z0-9_-]{5,}",
      "扣扣",
      "手机号",
      "电话号",
      "打.{0,4}电话",
      "二维码",
      "私下联系",
      "私聊我",
      "主页链接",
      "[0-9０-９]{6,}",
      "[零〇一二三四五六七八九幺]{7,}",
  });
}

struct answerPatterns {
  re2::RE2 instruction{instructionPattern(), reOptions()};
  re2::RE2 contact{contactPattern(), reOptions()};
  re2::RE2 notLetterOrDigit{"[^\\pL\\pN]+", reOptions()};
};

const answerPatterns& patterns() {
  static const answerPatterns p;
  return p;
}

bool partial(const re2::RE2& re, std::string_view text) {
  const std::string s = base::sanitize_utf8(text);
  return re2::RE2::PartialMatch(s, re);
}

// Lower case for the scripts a nickname or comment is written in besides Chinese.
char32_t lowerRune(char32_t r) {
  if (r >= U'A' && r <= U'Z') return r + 32;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;              // full-width Latin
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;     // Latin-1
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;  // Greek
  if (r >= 0x410 && r <= 0x42F) return r + 32;                // Cyrillic
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const base::DecodedRune d = base::decode_rune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string replaceNick(std::string_view variant, const std::string& nick) {
  std::string out(variant);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, nick);
  return out;
}

struct ackRow {
  std::string_view key;
  std::array<std::string_view, 4> variants;
  base::Duration gap;
};

const std::array<ackRow, 6>& ackRows() {
  static const std::array<ackRow, 6> rows = {{
      {"follow",
       {"感谢%s的关注，关注了不迷路，开播就能看到我们。", "谢谢%s点了关注，以后有好价都在直播间里说。",
        "欢迎%s加入咱们，想了解哪款直接打在公屏上。", "%s关注主播啦，谢谢支持，咱们接着往下看。"},
       20s},
      {"like",
       {"谢谢%s点赞，大家手指动一动，点点小红心。", "看到%s在点赞了，谢谢你，直播间热度靠大家。",
        "%s的小红心收到了，谢谢支持。", "感谢%s的点赞，喜欢就多点几下。"},
       60s},
      {"enter",
       {"欢迎%s来到直播间，刚来的宝宝先停一停，咱们正在讲好东西。", "%s来啦，欢迎欢迎，有想看的直接说。",
        "欢迎%s，进来的朋友先别走，听我把这款讲完。", "看到%s进来了，欢迎，今天的款都在小黄车里。"},
       45s},
      {"gift",
       {"哇，感谢%s的礼物，爱你，祝你今天顺顺利利。", "谢谢%s送的礼物，太破费啦，心意收到了。",
        "收到%s的礼物了，谢谢支持，主播继续好好讲。", "感谢%s的礼物，有你们在直播间特别有劲。"},
       10s},
      {"share",
       {"感谢%s帮忙分享直播间，人多了更热闹。", "谢谢%s的分享，把好东西带给朋友。", "%s分享了直播间，谢谢你帮忙宣传。",
        "看到%s在分享了，感谢感谢。"},
       30s},
      {"",
       {"感谢%s的互动，欢迎关注直播间。", "谢谢%s的支持，有问题直接打在公屏上。", "看到%s了，谢谢你来捧场。",
        "感谢%s，咱们接着往下讲。"},
       30s},
  }};
  return rows;
}

const ackRow& rowFor(std::string_view key) {
  for (const auto& r : ackRows()) {
    if (r.key == key) return r;
  }
  return ackRows().back();
}

int uniformIntn(int n) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

// A list of texts, each quoted by base::quote, space-separated in brackets: ["a" "b"].
std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::quote(items[i]);
  }
  return out + "]";
}

}  // namespace

// ---- Screening ----

bool matchesInstruction(std::string_view text) { return partial(patterns().instruction, text); }
bool matchesContact(std::string_view text) { return partial(patterns().contact, text); }

std::string screenComment(std::string_view text) {
  if (matchesInstruction(text)) return kReasonInstruction;
  if (matchesContact(text)) return kReasonContact;
  return {};
}

std::u32string normRunes(std::string_view text) {
  std::string s = base::sanitize_utf8(text);
  re2::RE2::GlobalReplace(&s, patterns().notLetterOrDigit, "");
  std::u32string out = runes(s);
  for (auto& r : out) r = lowerRune(r);
  return out;
}

std::size_t longestCommonRun(const std::u32string& a, const std::u32string& b) {
  if (a.empty() || b.empty()) return 0;
  std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  std::size_t best = 0;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : 0;
      best = std::max(best, cur[j]);
    }
    std::swap(prev, cur);
  }
  return best;
}

std::string checkAnswer(std::string_view comment, std::string_view answer) {
  const std::string a = base::trim_space(answer);
  if (a.empty()) return kReasonEmpty;
  if (base::rune_count(a) > kReplyMaxRunes) return kReasonTooLong;
  if (matchesContact(a)) return kReasonAnswerContact;
  if (longestCommonRun(normRunes(comment), normRunes(a)) >= kEchoRunes) return kReasonEcho;
  return {};
}

std::string safeNick(std::string_view user) {
  const std::string nick = base::trim_space(user);
  if (nick.empty() || base::rune_count(nick) > kNickMaxRunes || matchesInstruction(nick) || matchesContact(nick) ||
      !guard::Clean(nick).Hits.empty()) {
    return kFallbackNick;
  }
  return nick;
}

// ---- Cleaning ----

std::optional<std::string> sanitizeReply(const AnswerTuning& tuning, std::string_view text) {
  std::string s = base::trim_space(text);
  if (s.empty()) return std::nullopt;
  if (tuning.replyGuard) {
    guard::CleanResult r = tuning.replyGuard(s);
    if (!r.Hits.empty()) base::logf("[liveloop] reply filtered, hits={}", quoteList(r.Hits));
    s = base::trim_space(r.Text);
  }
  if (s.empty()) return std::nullopt;
  return s;
}

// ---- Thank-you lines ----

base::Duration ackMinGap(const std::string& key) { return rowFor(key).gap; }

std::pair<std::string, std::string> ackLimiter::next(const std::string& event, const std::string& user,
                                                     base::TimePoint now) {
  const ackRow& row = rowFor(event);
  const std::string key(row.key);
  if (auto it = lastAt.find(key); it != lastAt.end() && now - it->second < row.gap) return {"", kReasonAckLimited};
  if (lastAny && now - *lastAny < kAckAnyGap) return {"", kReasonAckLimited};
  auto draw = [&](int n) {
    const int r = intn ? intn(n) : uniformIntn(n);
    return std::clamp(r, 0, n - 1);
  };
  const int n = static_cast<int>(row.variants.size());
  int idx = 0;
  if (auto it = lastIdx.find(key); it != lastIdx.end()) {
    const int r = draw(n - 1);
    idx = r >= it->second ? r + 1 : r;
  } else {
    idx = draw(n);
  }
  lastIdx[key] = idx;
  lastAt[key] = now;
  lastAny = now;
  return {replaceNick(row.variants[static_cast<std::size_t>(idx)], safeNick(user)), ""};
}

}  // namespace liveloop

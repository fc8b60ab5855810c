// The answer path of the interaction task: spoken answers to viewers' comments, thank-you lines
// for room events and inserted lines from the operator.
//
// A comment is screened (instructions to the host, contact details), rate-limited, answered by
// the script writer's Replier under a time limit, screened again (length, contact details, echo
// of the comment), filtered and spoken ahead of the script. Every interaction that names a user
// ends in exactly one "comment" event with its outcome. A crash inside one interaction loses only
// that interaction.
#include <cxxabi.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <random>
#include <typeinfo>
#include <utility>

#include "base/chan.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "liveloop/internal.h"
#include "liveloop/loop.h"

namespace liveloop {

namespace {

constexpr char kStatusReplied[] = "replied";
constexpr char kStatusSkipped[] = "skipped";
constexpr char kStatusBusy[] = "skipped-busy";
constexpr char kStatusFailed[] = "failed";

constexpr char kReasonInstruction[] = "评论像是在指挥主播说话，未回应";
constexpr char kReasonContact[] = "评论含联系方式或链接，未回应";
constexpr char kReasonBusy[] = "回应太频繁，已跳过";
constexpr char kReasonDeclined[] = "模型判断不需要回应";
constexpr char kReasonEmpty[] = "模型没有给出回复";
constexpr char kReasonTooLong[] = "回复过长，未播出";
constexpr char kReasonAnswerContact[] = "回复含联系方式或链接，未播出";
constexpr char kReasonEcho[] = "回复在复述评论原文，未播出";
constexpr char kReasonAckLimited[] = "感谢语限流，未播出";
constexpr char kReasonFiltered[] = "回复未通过内容过滤，未播出";
constexpr char kReasonNoReplier[] = "当前模型不支持互动回复";
constexpr char kReasonLLMTimeout[] = "回复生成超时";
constexpr char kReasonLLMFailed[] = "回复生成失败";
constexpr char kReasonTTSTimeout[] = "语音合成超时";
constexpr char kReasonTTSFailed[] = "语音合成失败";
constexpr char kReasonCrash[] = "内部错误，已跳过";

constexpr char kInsertFiltered[] = "插播内容未通过内容过滤，未播出";

constexpr char kFallbackNick[] = "这位宝宝";
constexpr char kCrashName[] = "互动回复";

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
      "加.{0,3}" + alt({"微信", "威信", "薇信", ci("v") + "信", ci("vx"), ci("wx"), ci("qq"), "扣扣", "企鹅", "群", "我"}),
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
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;  // full-width Latin
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;         // Latin-1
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


// Whether the interaction claims to come from a viewer. Only an interaction without a user is
// the operator's own line, spoken unscreened: a name of blanks alone still claims a viewer, so
// its text goes through every check of a comment (the nickname it is answered by, trimmed, is
// then empty and becomes the stand-in of safeNick).
bool namesUser(const types::InteractionEvent& ev) { return !ev.User.empty(); }

// A list of texts, each quoted by base::quote, space-separated in brackets: ["a" "b"].
std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::quote(items[i]);
  }
  return out + "]";
}

// The cleaned text to speak, or nothing when the filter leaves nothing.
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

bool isTimeLimit(const base::Error& err, const base::Context& limited) {
  return base::is(err, base::DeadlineExceeded) || base::is(limited.err(), base::DeadlineExceeded);
}

struct synthOutcome {
  std::optional<types::AudioRef> clip;
  base::Error err;
  std::exception_ptr crash;
};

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
  if (base::rune_count(a) > replyMaxRunes) return kReasonTooLong;
  if (matchesContact(a)) return kReasonAnswerContact;
  if (longestCommonRun(normRunes(comment), normRunes(a)) >= echoRunes) return kReasonEcho;
  return {};
}

std::string safeNick(std::string_view user) {
  const std::string nick = base::trim_space(user);
  if (nick.empty() || base::rune_count(nick) > nickMaxRunes || matchesInstruction(nick) || matchesContact(nick) ||
      !guard::Clean(nick).Hits.empty()) {
    return kFallbackNick;
  }
  return nick;
}

// ---- Thank-you lines ----

base::Duration ackMinGap(const std::string& key) { return rowFor(key).gap; }

std::pair<std::string, std::string> ackLimiter::next(const std::string& event, const std::string& user,
                                                     base::TimePoint now) {
  const ackRow& row = rowFor(event);
  const std::string key(row.key);
  if (auto it = lastAt.find(key); it != lastAt.end() && now - it->second < row.gap) return {"", kReasonAckLimited};
  if (lastAny && now - *lastAny < ackAnyGap) return {"", kReasonAckLimited};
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

// ---- The answer path ----

void Loop::commentResult(const types::InteractionEvent& ev, const std::string& status, const std::string& reason,
                         const std::string& reply) {
  if (!namesUser(ev)) return;
  base::json::Value p = base::json::Value::object();
  p["user"] = ev.User;
  p["text"] = ev.Text;
  p["status"] = status;
  if (!reason.empty()) {
    p["reason"] = reason;
  } else if (!reply.empty()) {
    p["reply"] = reply;
  }
  Event outcome{EventType::Comment, std::move(p)};
  std::shared_ptr<const CommentHook> hook;
  {
    base::MutexLock lk(hookMu_);
    hook = commentHook_;
  }
  if (hook && *hook) {
    try {
      (*hook)(outcome);
    } catch (...) {
      base::logf("[liveloop] comment hook failed: {}", base::exception_text(std::current_exception()));
    }
  }
  emit(std::move(outcome));
}

void Loop::safeReply(const base::Context& ctx, const std::string& voice, const types::InteractionEvent& ev) {
  try {
    reply(ctx, voice, ev);
  } catch (...) {
    try {
      const std::string cause = base::exception_text(std::current_exception());
      logCrash("[liveloop] interaction reply panicked (recovered): " + cause);
      commentResult(ev, kStatusFailed, kReasonCrash);
      insertFailed(ev, kReasonCrash);
      std::shared_ptr<roomState> rs;
      {
        base::MutexLock lk(mu_);
        rs = room_;
      }
      if (rs) {
        reportPanic(rs, kCrashName, cause, false);
      } else {
        emitError("互动回复异常(已恢复): " + cause);
      }
    } catch (...) {
      // The report must never end the interaction task.
    }
  }
}

void Loop::reply(const base::Context& ctx, const std::string& voice, const types::InteractionEvent& ev) {
  types::ScriptRule host;
  std::vector<types::Product> products;
  AnswerTuning tuning;
  {
    base::MutexLock lk(mu_);
    host = current_;
    products = curProducts_;
    tuning = answerTuning_;
  }
  acks_->intn = tuning.intn;
  const auto now = [&] { return tuning.clock.now(); };

  std::string text;
  audio::Priority priority = audio::Priority::Normal;
  bool isAnswer = false;
  if (namesUser(ev) && (ev.Event.empty() || ev.Event == "comment")) {
    auto answered = answer(ctx, tuning, host, products, ev);
    if (!answered) return;
    text = std::move(*answered);
    priority = audio::Priority::Pause;
    isAnswer = true;
  } else if (namesUser(ev)) {
    auto [line, skip] = acks_->next(ev.Event, ev.User, now());
    if (!skip.empty()) {
      commentResult(ev, kStatusSkipped, skip);
      return;
    }
    text = std::move(line);
  } else {
    text = ev.Text;
  }
  if (ev.Kind == types::InteractionKind::Pause) priority = audio::Priority::Pause;

  auto cleaned = sanitizeReply(tuning, text);
  if (!cleaned) {
    if (namesUser(ev)) {
      commentResult(ev, kStatusSkipped, kReasonFiltered);
    } else {
      emitError(kInsertFiltered);
      insertFailed(ev, kInsertFiltered);
    }
    return;
  }

  auto clip = synthesizeWithin(ctx, tuning.replyTTSTimeout, host, *cleaned, voice);
  if (!clip.ok()) {
    if (ctx.done()) {
      insertFailed(ev, kInsertEnded);  // the broadcast ended while it was being spoken
      return;
    }
    const base::Error err = clip.error();
    const std::string failure = "互动回复TTS失败: " + base::redact(err);
    emitError(failure);
    commentResult(ev, kStatusFailed, base::is(err, base::DeadlineExceeded) ? kReasonTTSTimeout : kReasonTTSFailed);
    insertFailed(ev, failure);
    return;
  }
  // An inserted line is named when its clip starts: listed before the player can start it.
  const bool named = !namesUser(ev) && !ev.InsertID.empty();
  // An answer is counted by the record when its clip starts.
  const std::string answerOwner = isAnswer ? "answer:" + ev.User + "\n" + ev.Text : std::string();
  if (named || isAnswer) {
    base::MutexLock lk(mu_);
    if (named) clipInserts_->queued(clip->Text, ev.InsertID);
    if (isAnswer) clipAnswers_->queued(clip->Text, answerOwner);
  }
  if (base::Error err = player_->Enqueue(std::move(*clip), priority); err && (named || isAnswer)) {
    {
      base::MutexLock lk(mu_);
      if (named) clipInserts_->forget(ev.InsertID);
      if (isAnswer) clipAnswers_->forget(answerOwner);
    }
    if (named) insertFailed(ev, "插播没能排进播放队列: " + base::redact(err));
  }
  commentResult(ev, kStatusReplied, "", *cleaned);
}

std::optional<std::string> Loop::answer(const base::Context& ctx, const AnswerTuning& tuning,
                                        const types::ScriptRule& host, const std::vector<types::Product>& products,
                                        const types::InteractionEvent& ev) {
  if (std::string why = screenComment(ev.Text); !why.empty()) {
    commentResult(ev, kStatusSkipped, why);
    return std::nullopt;
  }
  const base::TimePoint now = tuning.clock.now();
  if (lastReply_ && now - *lastReply_ < tuning.minReplyGap) {
    commentResult(ev, kStatusBusy, kReasonBusy);
    return std::nullopt;
  }
  if (!script_) {
    commentResult(ev, kStatusFailed, kReasonNoReplier);
    return std::nullopt;
  }
  const std::optional<base::TimePoint> before = lastReply_;
  lastReply_ = now;

  auto [limited, release] = base::with_timeout(ctx, tuning.replyLLMTimeout);
  const std::string nick = safeNick(ev.User);
  const std::string comment = base::rune_cut(base::trim_space(ev.Text), commentMaxRunes);
  base::Result<std::string> got = base::Error::make("no answer");
  try {
    got = script_->Reply(limited, host, products, nick, comment);
  } catch (...) {
    release();
    throw;
  }
  const bool timedOut = got.ok() ? false : isTimeLimit(got.error(), limited);
  release();
  if (!got.ok() && base::is(got.error(), script::ErrNotOffered)) {
    lastReply_ = before;  // nothing was answered: the gap does not start
    commentResult(ev, kStatusFailed, kReasonNoReplier);
    return std::nullopt;
  }

  if (got.ok()) {
    const std::string& a = *got;
    if (std::string why = checkAnswer(ev.Text, a); !why.empty()) {
      base::logf("[liveloop] reply rejected ({}): comment={} answer={}", why, base::quote(ev.Text), base::quote(a));
      commentResult(ev, kStatusSkipped, why);
      return std::nullopt;
    }
    return base::trim_space(a);
  }
  const base::Error err = got.error();
  if (base::is(err, script::ErrSkipReply)) {
    commentResult(ev, kStatusSkipped, kReasonDeclined);
    return std::nullopt;
  }
  if (ctx.done()) return std::nullopt;
  emitError("评论回复生成失败: " + base::redact(err));
  commentResult(ev, kStatusFailed, timedOut ? kReasonLLMTimeout : kReasonLLMFailed);
  return std::nullopt;
}

base::Result<types::AudioRef> Loop::synthesizeWithin(const base::Context& ctx, base::Duration limit,
                                                     const types::ScriptRule& host, const std::string& text,
                                                     const std::string& voice) {
  if (!tts_) return base::Error::make("没有可用的语音合成");
  auto [limited, release] = base::with_timeout(ctx, limit);
  auto results = std::make_shared<base::Chan<synthOutcome>>(1);
  // In the loop's group: one that is given up on finishes on its own, and Close waits for it.
  bool started = false;
  try {
    started = lifeTasks_.go("interaction synthesis", [tts = tts_, limited = limited, host, text, voice,
                                                     results](const base::Context&) {
      synthOutcome out;
      try {
        auto got = synthesizeWith(*tts, limited, host, text, voice, script::DeliveryHint("互动"));
        if (got.ok()) {
          out.clip = std::move(*got);
        } else {
          out.err = got.error();
        }
      } catch (...) {
        out.crash = std::current_exception();
        try {
          logCrash("[liveloop] interaction synthesis panicked: " + base::exception_text(out.crash));
        } catch (...) {
        }
      }
      (void)results->try_send(std::move(out));
    });
  } catch (...) {
    release();
    throw;
  }
  if (!started) {
    release();
    return base::Error::make("语音合成没有结果");
  }

  std::optional<synthOutcome> got;
  {
    base::Select sel;
    sel.recv<synthOutcome>(*results, [&](synthOutcome o) { got = std::move(o); });
    sel.done(limited, [] {});
    sel.wait();
  }
  const base::Error ended = limited.err();
  release();
  if (!got) {
    // Given up: the task finishes on its own; its late result is dropped.
    return ended ? ended : base::DeadlineExceeded;
  }
  if (got->crash) std::rethrow_exception(got->crash);
  if (got->err) return got->err;
  if (!got->clip) return base::Error::make("语音合成没有结果");
  return std::move(*got->clip);
}

}  // namespace liveloop

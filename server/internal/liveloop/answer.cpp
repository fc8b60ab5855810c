// The answerer (liveloop/answer.h): spoken answers to viewers' comments, thank-you lines for room
// events and inserted lines from the operator.
#include "liveloop/answer.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "liveloop/internal.h"
#include "liveloop/screening.h"

namespace liveloop {

namespace {

// Sent as they stand in the "status" field of a "comment" event; the kReason texts go into its
// "reason".
constexpr char kStatusReplied[] = "replied";
constexpr char kStatusSkipped[] = "skipped";
constexpr char kStatusBusy[] = "skipped-busy";
constexpr char kStatusFailed[] = "failed";

constexpr char kReasonBusy[] = "回应太频繁，已跳过";
constexpr char kReasonDeclined[] = "模型判断不需要回应";
constexpr char kReasonFiltered[] = "回复未通过内容过滤，未播出";
constexpr char kReasonNoReplier[] = "当前模型不支持互动回复";
constexpr char kReasonLLMTimeout[] = "回复生成超时";
constexpr char kReasonLLMFailed[] = "回复生成失败";
constexpr char kReasonTTSTimeout[] = "语音合成超时";
constexpr char kReasonTTSFailed[] = "语音合成失败";
constexpr char kReasonCrash[] = "内部错误，已跳过";

constexpr char kInsertFiltered[] = "插播内容未通过内容过滤，未播出";

constexpr char kCrashName[] = "互动回复";

// Whether the interaction claims to come from a viewer. Only an interaction without a user is
// the operator's own line, spoken unscreened: a name of blanks alone still claims a viewer, so
// its text goes through every check of a comment (the nickname it is answered by, trimmed, is
// then empty and becomes the stand-in of safeNick).
bool namesUser(const types::InteractionEvent& ev) { return !ev.User.empty(); }

// Looks at the context as well as the error, because a call cut off by the deadline may return an
// error of its own that does not say so.
bool isTimeLimit(const base::Error& err, const base::Context& limited) {
  return base::is(err, base::ErrDeadlineExceeded) || base::is(limited.err(), base::ErrDeadlineExceeded);
}

// What a synthesis task hands back. The task fills one of the three: the clip, an error, or the
// exception that ended it.
struct synthOutcome {
  std::optional<types::AudioRef> clip;
  base::Error err;
  std::exception_ptr crash;
};

}  // namespace

// ---- The answerer ----

answerer::answerer(std::shared_ptr<const script::Writer> script, std::shared_ptr<tts::Synthesizer> tts,
                   std::shared_ptr<audio::Player> player, base::TaskGroup& syntheses, hooks h)
    : script_(std::move(script)),
      tts_(std::move(tts)),
      player_(std::move(player)),
      syntheses_(syntheses),
      hooks_(std::move(h)),
      acks_(std::make_unique<ackLimiter>()) {}

// Defined here because the header only declares ackLimiter, and unique_ptr needs the complete type
// to delete it.
answerer::~answerer() = default;

void answerer::setTuning(AnswerTuning t) {
  base::MutexLock lk(tuningMu_);
  tuning_ = std::move(t);
}

void answerer::setCommentHook(Loop::CommentHook fn) {
  // Shared so that commentResult can copy the pointer under the lock and call the hook outside it;
  // a hook replaced meanwhile lives until that call returns.
  auto hook = fn ? std::make_shared<const Loop::CommentHook>(std::move(fn)) : nullptr;
  base::MutexLock lk(hookMu_);
  commentHook_ = std::move(hook);
}

void answerer::emitError(const std::string& text) { hooks_.publish(Event{EventType::Error, base::json::Value(text)}); }

void answerer::insertFailed(const types::InteractionEvent& ev, const std::string& reason) {
  // Callers pass any interaction. insertFailedEvent decides whether there is something to tell,
  // and nothing is published when it returns empty.
  if (auto failed = insertFailedEvent(ev, reason)) hooks_.publish(std::move(*failed));
}

void answerer::commentResult(const types::InteractionEvent& ev, const std::string& status, const std::string& reason,
                         const std::string& reply) {
  if (!namesUser(ev)) return;
  base::json::Value p = base::json::Value::object();
  p["user"] = ev.User;
  p["text"] = ev.Text;
  p["status"] = status;
  // A reason takes precedence, so an event carries a reason or a reply but not both.
  if (!reason.empty()) {
    p["reason"] = reason;
  } else if (!reply.empty()) {
    p["reply"] = reply;
  }
  Event outcome{EventType::Comment, std::move(p)};
  std::shared_ptr<const Loop::CommentHook> hook;
  {
    base::MutexLock lk(hookMu_);
    hook = commentHook_;
  }
  // A hook that throws is logged and the event is still published below.
  if (hook && *hook) {
    try {
      (*hook)(outcome);
    } catch (...) {
      base::logf("[liveloop] comment hook failed: {}", base::exception_text(std::current_exception()));
    }
  }
  hooks_.publish(std::move(outcome));
}

void answerer::handle(const base::Context& ctx, const std::string& voice, const types::InteractionEvent& ev) {
  try {
    reply(ctx, voice, ev);
  } catch (...) {
    try {
      const std::string cause = base::exception_text(std::current_exception());
      logCrash("[liveloop] interaction reply panicked (recovered): " + cause);
      // Both reports are made without asking whose the interaction was: commentResult ignores
      // lines without a user, and insertFailed covers the operator's.
      commentResult(ev, kStatusFailed, kReasonCrash);
      insertFailed(ev, kReasonCrash);
      if (!hooks_.crashed(kCrashName, cause)) emitError("互动回复异常(已恢复): " + cause);
    } catch (...) {
      // The report must never end the interaction task.
    }
  }
}

void answerer::reply(const base::Context& ctx, const std::string& voice, const types::InteractionEvent& ev) {
  auto [host, products] = hooks_.now();
  AnswerTuning tuning;
  {
    base::MutexLock lk(tuningMu_);
    tuning = tuning_;
  }
  // The limiter lives on between interactions, so it is given the current tuning's intn each time.
  acks_->intn = tuning.intn;
  const auto now = [&] { return tuning.clock.now(); };

  std::string text;
  audio::Priority priority = audio::Priority::Normal;
  bool isAnswer = false;
  // A named user with an empty Event counts as a commenter; any other event name goes to the
  // thank-you branch.
  if (namesUser(ev) && (ev.Event.empty() || ev.Event == "comment")) {
    auto answered = answer(ctx, tuning, host, products, ev);
    // answer has dealt with the outcome itself when it returns nothing, so reporting here would
    // tell it twice.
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
  // Can only raise the priority: a thank-you or inserted line may ask for Pause, while an answer
  // has it already.
  if (ev.Kind == types::InteractionKind::Pause) priority = audio::Priority::Pause;

  // Lines from all three sources pass here, the operator's too, and from here on only the cleaned
  // text is spoken and reported.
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
    // synthesizeWithin hands back the context's own error when it gives up, which is how a timeout
    // is told from a failed synthesis.
    commentResult(ev, kStatusFailed, base::is(err, base::ErrDeadlineExceeded) ? kReasonTTSTimeout : kReasonTTSFailed);
    insertFailed(ev, failure);
    return;
  }
  // The clip says whose it is: an inserted line is named by its id when it starts, and an answer
  // is counted by the record then.
  const bool named = !namesUser(ev) && !ev.InsertID.empty();
  if (named) clip->Owner = types::ClipOwner::Insert(ev.InsertID);
  // Counted up before use, so the first answer is "1". The count is not reset between broadcasts,
  // which keeps the numbers distinct for the life of the answerer.
  if (isAnswer) clip->Owner = types::ClipOwner::Answer(std::to_string(++answers_));
  if (base::Error err = player_->Enqueue(std::move(*clip), priority); err && named) {
    insertFailed(ev, "插播没能排进播放队列: " + base::redact(err));
  }
  commentResult(ev, kStatusReplied, "", *cleaned);
}

std::optional<std::string> answerer::answer(const base::Context& ctx, const AnswerTuning& tuning,
                                            const types::ScriptRule& host,
                                            const std::vector<types::Product>& products,
                                            const types::InteractionEvent& ev) {
  // Comes before the gap check and the model call, so a screened-out comment uses up neither.
  if (std::string why = screenComment(ev.Text); !why.empty()) {
    commentResult(ev, kStatusSkipped, why);
    return std::nullopt;
  }
  const base::TimePoint now = tuning.clock.now();
  // Measured from the start of the previous attempt. With a gap of 10 s and an attempt at second
  // 100, a comment at 105 is skipped and one at 110 goes ahead. Before the first attempt
  // lastReply_ is empty and nothing is held back.
  if (lastReply_ && now - *lastReply_ < tuning.minReplyGap) {
    commentResult(ev, kStatusBusy, kReasonBusy);
    return std::nullopt;
  }
  if (!script_) {
    commentResult(ev, kStatusFailed, kReasonNoReplier);
    return std::nullopt;
  }
  const std::optional<base::TimePoint> before = lastReply_;
  // Set before the model is asked, so an attempt that fails, times out or is declined starts the
  // gap as well.
  lastReply_ = now;

  auto [limited, release] = base::with_timeout(ctx, tuning.replyLLMTimeout);
  const std::string nick = safeNick(ev.User);
  // Trimmed before it is cut, so that leading blanks do not use up the limit. Only the model gets
  // the shortened text; checkAnswer below compares with the full comment.
  const std::string comment = base::rune_cut(base::trim_space(ev.Text), kCommentMaxRunes);
  // Result needs a value from the start; this error is replaced as soon as Reply returns.
  base::Result<std::string> got = base::Error::make("no answer");
  try {
    got = script_->Reply(limited, host, products, nick, comment);
  } catch (...) {
    release();
    throw;
  }
  // Worked out before release(), while the context shows only what happened during the call.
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
  // The model declining is a normal outcome: it is told as skipped, and no error event goes out.
  if (base::is(err, script::ErrSkipReply)) {
    commentResult(ev, kStatusSkipped, kReasonDeclined);
    return std::nullopt;
  }
  if (ctx.done()) return std::nullopt;
  emitError("评论回复生成失败: " + base::redact(err));
  commentResult(ev, kStatusFailed, timedOut ? kReasonLLMTimeout : kReasonLLMFailed);
  return std::nullopt;
}

// Runs the synthesis as a task of its own and waits for its result or for the end of the limited
// context, whichever comes first. The interaction task is thus held up for about the limit at
// most, even if the synthesizer is slow to notice the cancellation.
base::Result<types::AudioRef> answerer::synthesizeWithin(const base::Context& ctx, base::Duration limit,
                                                         const types::ScriptRule& host, const std::string& text,
                                                         const std::string& voice) {
  if (!tts_) return base::Error::make("没有可用的语音合成");
  auto [limited, release] = base::with_timeout(ctx, limit);
  // Room for one result lets a task that was given up on deliver and finish with nobody receiving.
  // The channel is shared, so it lasts until both sides have let go.
  auto results = std::make_shared<base::Chan<synthOutcome>>(1);
  // In the loop's life group: one that is given up on finishes on its own, and the loop's Close
  // waits for it.
  bool started = false;
  try {
    // Everything is captured by value and this is not captured, because the task may outlive both
    // this call and the answerer. Its copy of limited tells the synthesis when to stop.
    started = syntheses_.go("interaction synthesis", [tts = tts_, limited = limited, host, text, voice,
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
        // Carried over to the waiting side and thrown again there, so that handle reports it. If
        // the wait is already over, the log line below is the only trace.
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
  // The group did not take the task, so no result would ever come; waiting would only use up the
  // time limit.
  if (!started) {
    release();
    return base::Error::make("语音合成没有结果");
  }

  std::optional<synthOutcome> got;
  {
    base::Select sel;
    sel.recv<synthOutcome>(*results, [&](synthOutcome o) { got = std::move(o); });
    // Does nothing on purpose: got stays empty, and that is how the code below knows the wait was
    // given up.
    sel.done(limited, [] {});
    sel.wait();
  }
  // Read before release(), so that releasing the context cannot be taken for the reason the wait
  // ended.
  const base::Error ended = limited.err();
  release();
  if (!got) {
    // Given up: the task finishes on its own; its late result is dropped.
    return ended ? ended : base::ErrDeadlineExceeded;
  }
  // Thrown on the interaction task, through reply and into handle, which turns it into the failure
  // report.
  if (got->crash) std::rethrow_exception(got->crash);
  if (got->err) return got->err;
  if (!got->clip) return base::Error::make("语音合成没有结果");
  return std::move(*got->clip);
}

}  // namespace liveloop

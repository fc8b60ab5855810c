/*
 * Turns server hand-shakes into resume requests and follows each one to an answer, a give-up or
 * the quit. server_up() queues decide(), which picks a reason and starts attempt(); that retries
 * through a timer until something answers or the budget is spent. Each ask carries a number from
 * asks_, and a callback whose number is outdated drops its result. in_flight_ counts open
 * requests, so that stop() can hold its callback until the last one is answered.
 */
#include "server/auto_resume.h"

#include <QMetaObject>
#include <QTimer>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"
#include "core/server_client.h"

namespace quillon {

// restarted_ reads opts_, which is declared, and so initialized, before it. A marker 9 minutes old
// sets it; one of 11 minutes, or of -5, does not.
AutoResume::AutoResume(Options options, QObject* parent)
    : QObject(parent),
      opts_(std::move(options)),
      live_(new ServerClient(this)),
      restarted_(opts_.killed_ago && opts_.killed_ago->count() >= 0 && *opts_.killed_ago < kResumeAfterKillWithin) {
  // Empty callbacks become no-ops, so later code calls them without checking.
  if (!opts_.log) opts_.log = [](std::string_view) {};
  if (!opts_.notify) opts_.notify = [](const std::string&, const std::string&) {};
  if (opts_.killed_ago && opts_.killed_ago->count() < 0) {
    // A marker "from the future": the clock went back, so its age says nothing.
    opts_.log(
        fmt::format("[resume] the last copy of the program ended without quitting, but when cannot be known "
                    "(its marker's time is {} s after this start): its broadcast is not asked to resume",
                    std::chrono::duration_cast<std::chrono::seconds>(-*opts_.killed_ago).count()));
  } else if (opts_.killed_ago) {
    opts_.log(fmt::format("[resume] the last copy of the program ended without quitting, {} s before this start{}",
                          std::chrono::duration_cast<std::chrono::seconds>(*opts_.killed_ago).count(),
                          restarted_ ? ": its broadcast is asked to resume once the server is up"
                                     : ": too long ago to resume its broadcast"));
  }
}

void AutoResume::server_up(const Connection& c, ServerStart why) {
  // Queued even when called on this object's own thread, so decide() runs from its event loop and
  // the members need no lock.
  QMetaObject::invokeMethod(
      this, [this, c, why] { decide(c, why); }, Qt::QueuedConnection);
}

void AutoResume::stop(std::chrono::milliseconds wait, std::function<void(bool may_be_live)> settled) {
  if (!stopped_) {
    stopped_ = true;
    // Outdates the current ask, so a retry waiting on its timer finds another number and sends
    // nothing.
    ++asks_;
    may_be_live_ = unanswered_;  // that try may have resumed it all the same
  }
  if (!settled) return;
  // Here the callback runs before stop() returns.
  if (in_flight_ == 0) return settled(may_be_live_);
  const std::uint64_t id = ++waits_;
  settled_.emplace(id, std::move(settled));
  // Either this timer or the last answer takes the entry out of the map, so the callback runs
  // once. On a timeout the outcome is unknown, hence true.
  QTimer::singleShot(wait, this, [this, id, wait] {
    auto it = settled_.find(id);
    if (it == settled_.end()) return;
    auto done = std::move(it->second);
    settled_.erase(it);
    opts_.log(fmt::format("[resume] the request under way has no answer after {} ms; the quit goes on", wait.count()));
    done(true);
  });
}

void AutoResume::settle(bool may_be_live) {
  // Emptied before the calls, so a callback that calls stop() again does not change the map being
  // walked.
  auto waiting = std::move(settled_);
  settled_.clear();
  for (auto& [id, done] : waiting) done(may_be_live);
}

void AutoResume::answered_at_quit(const std::string& reason, const base::Result<ResumeAnswer>& r) {
  if (r) {
    opts_.log(fmt::format("[resume] {}: {} {}: {} (the program is quitting)", reason, r->status,
                          r->code.empty() ? "-" : r->code, r->message));
  } else {
    opts_.log(fmt::format("[resume] {}: no answer ({}); the program is quitting", reason, r.error().text()));
  }
  // Silence counts as possibly live, since the server may have acted without its answer arriving.
  // Other refusals leave the flag as it was.
  if (!r || r->resumed() || r->code == "live") may_be_live_ = true;
  if (in_flight_ == 0) settle(may_be_live_);
}

void AutoResume::decide(const Connection& c, ServerStart why) {
  std::string reason;
  // After stop() the reason stays empty, but decided is still emitted.
  if (!stopped_) {
    if (why == ServerStart::AfterDeath) reason = kResumeServerDied;
    if (why == ServerStart::First && restarted_) reason = kResumeDesktopRestarted;
  }
  if (!reason.empty()) {
    opts_.log(fmt::format("[resume] {}: asking the server to resume the broadcast that ended unexpectedly", reason));
    unanswered_ = false;
    attempt(c, reason, std::chrono::steady_clock::now(), ++asks_);
  }
  Q_EMIT decided(QString::fromStdString(reason));
}

void AutoResume::attempt(const Connection& c, const std::string& reason, std::chrono::steady_clock::time_point started,
                         std::uint64_t ask) {
  ++in_flight_;
  // The count drops first, even for a replaced ask. stopped_ is tested before the number because
  // stop() changes asks_ too: the other way round, an answer during the quit would be dropped and
  // the waiting callback left to its timeout.
  live_->resume(c, reason, opts_.attempt_timeout, [this, c, reason, started, ask](base::Result<ResumeAnswer> r) {
    --in_flight_;
    if (stopped_) return answered_at_quit(reason, r);
    if (ask != asks_) return;  // replaced
    const bool earlier_unanswered = unanswered_;
    // Stays true after giving up, so a later stop() still reports that a broadcast may be live.
    unanswered_ = !r;
    if (r && r->code == "live" && earlier_unanswered) return after_late_answer(c, reason, *r, ask);
    if (r) return answered(reason, r->status, r->code, r->message);
    // The budget limits when a try may start, not when it ends. By default, if each try times out
    // after 8 s, tries start at about 0, 9 and 18 s; the last fails near 26 s and is given up.
    if (std::chrono::steady_clock::now() - started + opts_.retry_pause >= opts_.budget) {
      opts_.log(fmt::format("[resume] {}: no answer ({}); given up", reason, r.error().text()));
      return;
    }
    opts_.log(fmt::format("[resume] {}: no answer ({}); trying again", reason, r.error().text()));
    QTimer::singleShot(opts_.retry_pause, this, [this, c, reason, started, ask] {
      if (ask == asks_) attempt(c, reason, started, ask);
    });
  });
}

void AutoResume::after_late_answer(const Connection& c, const std::string& reason, ResumeAnswer live,
                                   std::uint64_t ask) {
  // Counted like a resume request, so a quit waits for this answer as well.
  ++in_flight_;
  live_->last_resume(c, opts_.attempt_timeout, [this, reason, live, ask](base::Result<LastResume> last) {
    --in_flight_;
    // The reason must match too, or a resume made for another cause would be reported as this one.
    // If this query fails, the "live" refusal stands.
    const bool resumed = last && last->code == "resumed" && last->reason == reason;
    const ResumeAnswer answer =
        resumed ? ResumeAnswer{.status = 200, .code = "resumed", .message = last->message} : live;
    if (stopped_) return answered_at_quit(reason, answer);
    if (ask != asks_) return;
    answered(reason, answer.status, answer.code, answer.message,
             resumed ? " (an earlier try's, its answer too late)" : "");
  });
}

void AutoResume::answered(const std::string& reason, int status, const std::string& code, const std::string& message,
                          std::string_view note) {
  opts_.log(fmt::format("[resume] {}: {} {}: {}{}", reason, status, code.empty() ? "-" : code, message, note));
  // Told loudly: the broadcast is back, or it stays down for good (the cap). The other refusals
  // (nothing to resume, the setting off, a room live) are only logged.
  if (status == 200 || code == "cap") opts_.notify(kResumeNotificationTitle, message);
}

}  // namespace quillon

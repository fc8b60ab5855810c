/*
 * Waits one tick of the feed at a time on a task of its own, then moves at most one waiting
 * comment from the feed to the live loop. Outcomes come back by another path: the loop calls the
 * hook, which passes them to the feed without going through this object.
 */
#include "feed/auto_reply.h"

#include <exception>

#include "base/chan.h"
#include "base/log.h"
#include "liveloop/loop.h"
#include "types/types.h"

namespace feed {

AutoReplier::AutoReplier(std::shared_ptr<AnchorFeed> feed, std::shared_ptr<liveloop::Loop> loop)
    : feed_(std::move(feed)), loop_(std::move(loop)) {
  if (loop_) {
    // The lambda holds the feed's shared pointer and not this, so a late call does not touch a
    // destroyed replier.
    loop_->SetCommentHook([f = feed_](const liveloop::Event& ev) { f->outcome(ev); });
  }
  // Refused only when no thread can be had (logged by the group): then nothing is picked.
  task_.go("auto-reply", [this](const base::Context& ctx) { run(ctx); });
}

AutoReplier::~AutoReplier() {
  if (loop_) loop_->SetCommentHook(nullptr);
  task_.close();
}

void AutoReplier::run(const base::Context& ctx) {
  for (;;) {
    bool leave = false, fire = false;
    {
      base::Select sel;
      sel.at(base::Clock::now() + feed_->tick(), [&] { fire = true; });
      sel.signal(feed_->clockChanged(), [] {});
      sel.done(ctx, [&] { leave = true; });
      sel.wait();
    }
    // ctx is checked again because the timer may win the wait while a cancel is already pending.
    if (leave || ctx.done()) return;
    if (!fire) continue;  // new clock: start the period afresh
    try {
      pickOnce(feed_->now());
    } catch (...) {
      base::logf("[anchor] auto-reply tick failed: {}", base::exception_text(std::current_exception()));
    }
  }
}

void AutoReplier::pickOnce(feedTime now) {
  if (!loop_ || loop_->State() != types::LoopState::Running) return;
  if (auto item = feed_->next(now)) handOff(*item);
}

void AutoReplier::handOff(const LiveComment& item) {
  if (!loop_) return;
  types::InteractionEvent ev{types::InteractionKind::Normal, item.Text, item.User, "douyin", item.Kind};
  if (!loop_->OnInteraction(std::move(ev))) feed_->setStatus(item.User, item.Text, "failed", "互动队列已满，未回应");
}

}  // namespace feed

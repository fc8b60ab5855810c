// The comment feed's auto-reply task: about every tick of the feed's clock, while the live loop is
// "running", it picks at most one waiting item and queues it as an interaction of the loop. The
// loop tells the feed how each handed-over comment ended through its comment hook, which the task
// sets when it starts and clears when it ends.
//
// Threads: one task in a group of its own, started by the constructor and ended (cancelled and
// joined) by the destructor. pickOnce and handOff may also be called from request threads; the
// feed's lock is never held while the loop is called.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/task_group.h"
#include "feed/anchor.h"

namespace liveloop {
class Loop;
}

namespace feed {

class AutoReplier {
 public:
  // loop may be null (then nothing is ever handed over). The feed is shared with the loop's
  // comment hook, which may run after this task has ended.
  AutoReplier(std::shared_ptr<AnchorFeed> feed, std::shared_ptr<liveloop::Loop> loop);
  // Clears the loop's comment hook, stops the task and joins it.
  ~AutoReplier();
  AutoReplier(const AutoReplier&) = delete;
  AutoReplier& operator=(const AutoReplier&) = delete;

  // One pick while the live loop is "running"; the item goes to the loop's interaction queue.
  void pickOnce(feedTime now);
  // Queues the item as an interaction; when the queue is full the item is settled as failed.
  void handOff(const LiveComment& item);

 private:
  void run(const base::Context& ctx);

  const std::shared_ptr<AnchorFeed> feed_;
  const std::shared_ptr<liveloop::Loop> loop_;
  base::TaskGroup task_{"anchor"};  // last: started once everything above is set
};

}  // namespace feed

// The answerer: the answer path of the interaction task. It speaks answers to viewers' comments,
// thank-you lines for room events and the operator's inserted lines, ahead of the script.
//
// A comment is screened (liveloop/screening.h), rate-limited, answered by the script writer's
// Replier under a time limit, its answer screened again, filtered and spoken; a room event gets a
// thank-you line within its limits; an operator's line is filtered and spoken as it is.
//
// Guarantees: every interaction that names a user ends in exactly one "comment" event with its
// outcome, handed to the comment hook (when one is set) before it is published; an operator's
// line that is not spoken ends in one "insert.failed". A crash inside one interaction loses only
// that interaction: it is told as failed and reported to the live room (or, with none, as an
// "error").
//
// Thread model: handle runs on the loop's interaction task alone, one interaction at a time, so
// the path's memory across broadcasts (the last answer's time, the thank-you limiter, the
// answers' numbers) is that task's and has no lock. setTuning and setCommentHook may be called
// from any thread; the tuning is taken at the start of each interaction. A synthesis runs as a
// task of the group it is given (the loop's life group): one given up on at its time limit
// finishes on its own, holding nothing of the answerer, and the group's owner joins it.
//
// Locks: tuningMu_ guards the tuning and hookMu_ the comment hook. Each is held only to copy
// what it guards: never while the hook runs, never while anything else is called, never with the
// other. The loop's callbacks (what is spoken now, a crash's report) take the loop's mutex, so
// the answerer calls them with none of its locks held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/player.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "liveloop/event.h"
#include "liveloop/loop.h"
#include "script/writer.h"
#include "tts/tts.h"
#include "types/types.h"

namespace liveloop {

struct ackLimiter;

class answerer {
 public:
  // What the room speaks now: its host, and its products, the one being spoken first (empty
  // until the first product came up, or while no room is live).
  struct speaking {
    types::ScriptRule host;
    std::vector<types::Product> products;
  };
  // What the answerer needs of the loop.
  struct hooks {
    std::function<void(Event)> publish;  // sends an event; never blocks
    std::function<speaking()> now;
    // Reports a crash in the function named to the live room; false while none is live.
    std::function<bool(const std::string& name, const std::string& cause)> crashed;
  };

  // script and tts may be null: then no comment is answered, no line is spoken.
  answerer(std::shared_ptr<const script::Writer> script, std::shared_ptr<tts::Synthesizer> tts,
           std::shared_ptr<audio::Player> player, base::TaskGroup& syntheses, hooks h);
  ~answerer();
  answerer(const answerer&) = delete;
  answerer& operator=(const answerer&) = delete;

  // Handles one interaction completely (queued, skipped or failed) with the broadcast's context
  // and the run's voice; throws nothing.
  void handle(const base::Context& ctx, const std::string& voice, const types::InteractionEvent& ev)
      EXCLUDES(tuningMu_, hookMu_);
  // Taken by the next interaction.
  void setTuning(AnswerTuning t) EXCLUDES(tuningMu_);
  // Called with every "comment" event before it is published; nullptr clears it. A call that is
  // running when it is replaced still ends.
  void setCommentHook(Loop::CommentHook fn) EXCLUDES(hookMu_);

 private:
  void reply(const base::Context& ctx, const std::string& voice, const types::InteractionEvent& ev)
      EXCLUDES(tuningMu_, hookMu_);
  std::optional<std::string> answer(const base::Context& ctx, const AnswerTuning& tuning,
                                    const types::ScriptRule& host, const std::vector<types::Product>& products,
                                    const types::InteractionEvent& ev) EXCLUDES(hookMu_);
  base::Result<types::AudioRef> synthesizeWithin(const base::Context& ctx, base::Duration limit,
                                                 const types::ScriptRule& host, const std::string& text,
                                                 const std::string& voice);
  // The interaction's outcome as a "comment" event (nothing for the operator's own line).
  void commentResult(const types::InteractionEvent& ev, const std::string& status, const std::string& reason,
                     const std::string& reply = "") EXCLUDES(hookMu_);
  void insertFailed(const types::InteractionEvent& ev, const std::string& reason);
  void emitError(const std::string& text);

  const std::shared_ptr<const script::Writer> script_;
  const std::shared_ptr<tts::Synthesizer> tts_;
  const std::shared_ptr<audio::Player> player_;
  base::TaskGroup& syntheses_;
  const hooks hooks_;

  base::Mutex tuningMu_;
  AnswerTuning tuning_ GUARDED_BY(tuningMu_);
  base::Mutex hookMu_;
  std::shared_ptr<const Loop::CommentHook> commentHook_ GUARDED_BY(hookMu_);

  // The interaction task's alone (see the thread model).
  std::optional<base::TimePoint> lastReply_;  // the last comment answer attempt
  std::unique_ptr<ackLimiter> acks_;
  std::uint64_t answers_ = 0;  // answers handed to the player, for the owners of their clips
};

}  // namespace liveloop

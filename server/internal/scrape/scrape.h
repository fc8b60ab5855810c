// Comment sources: where a live room's viewers' comments and room events come from when they are
// not handed to the live loop through its interaction queue.
#pragma once

#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "types/types.h"

namespace scrape {

using EventChan = base::Chan<types::InteractionEvent>;

class Source {
 public:
  virtual ~Source() = default;
  // The source's channel, open until ctx ends; the caller only receives from it.
  virtual base::Result<std::shared_ptr<EventChan>> Events(const base::Context& ctx) = 0;
};

// A source that never delivers: its channel stays empty and is closed when the context ends.
// Comments reach the live loop through its interaction queue instead.
class NoopSource final : public Source {
 public:
  base::Result<std::shared_ptr<EventChan>> Events(const base::Context& ctx) override;
};

}  // namespace scrape

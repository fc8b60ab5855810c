#include "scrape/scrape.h"

namespace scrape {

base::Result<std::shared_ptr<EventChan>> NoopSource::Events(const base::Context& ctx) {
  // Unbuffered in spirit: nothing is ever sent on it.
  auto ch = std::make_shared<EventChan>(1);
  ctx.on_done([ch] { ch->close(); });
  return ch;
}

}  // namespace scrape

/*
 * Finds and runs a ready case of a Select. One pass over the cases serves poll; wait repeats it,
 * sleeping in between on a Waiter that sources, contexts or the nearest deadline wake.
 */
#include "chan.h"

namespace base {

std::optional<std::size_t> Select::try_all() {
  const std::size_t n = cases_.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (start_ + k) % n;
    if (cases_[i].try_fire()) {
      // After case 1 of three has fired, the next search begins at case 2.
      start_ = (i + 1) % n;
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> Select::poll() { return try_all(); }

std::size_t Select::wait() {
  if (auto r = try_all()) return *r;

  auto w = std::make_shared<Waiter>();
  std::vector<std::pair<const Context*, Context::CallbackId>> ctx_ids;
  struct Unsubscribe {
    Select* self;
    std::shared_ptr<Waiter>& w;
    std::vector<std::pair<const Context*, Context::CallbackId>>& ids;
    ~Unsubscribe() {
      for (auto& c : self->cases_) {
        if (c.source) c.source->unsubscribe(w);
      }
      for (auto& [ctx, id] : ids) ctx->remove(id);
    }
  } guard{this, w, ctx_ids};

  for (auto& c : cases_) {
    if (c.source) c.source->subscribe(w);
    if (c.ctx) ctx_ids.emplace_back(&*c.ctx, c.ctx->on_done([w] { w->notify(); }));
  }
  for (;;) {
    // Tried again after subscribing: a notice that comes after this pass stays pending, so the
    // sleep below ends at once.
    if (auto r = try_all()) return *r;
    std::optional<TimePoint> deadline;
    for (auto& c : cases_) {
      if (!c.due) continue;
      TimePoint t = c.due();
      if (!deadline || t < *deadline) deadline = t;
    }
    w->wait_until(deadline);
  }
}

}  // namespace base

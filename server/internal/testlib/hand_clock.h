// A hand-set clock for the comment feed (the feed's own tests and the anchor routes'): it moves
// only when told, and the schedule's spread is fixed at the middle.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "feed/anchor.h"

namespace testlib {

using feed::AnchorClock;
using feed::feedTime;

using namespace std::chrono_literals;

struct HandClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  feedTime at(std::chrono::milliseconds t) const { return feedTime{} + 1000h + t; }
  void advance(std::chrono::milliseconds d) { ms->fetch_add(d.count()); }
  AnchorClock clock(std::chrono::nanoseconds tick = 1h) const {
    AnchorClock c;
    c.time = base::TimeSource(
        [m = ms] { return feedTime{} + 1000h + std::chrono::milliseconds(m->load()); },
        [m = ms] { return std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(m->load()); });
    c.random = [] { return 0.5; };
    c.tick = tick;
    return c;
  }
};

}  // namespace testlib

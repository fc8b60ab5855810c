// TimeSource: the clocks a package reads, passed in its options so that tests can set the time.
// A default-made one reads the system's clocks: the steady clock for waits, gaps and ages, the
// wall clock for times a person or a record sees. A test gives its own functions for either.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "base/context.h"

namespace base {

using WallTime = std::chrono::system_clock::time_point;

// A wall time as the whole milliseconds since the Unix epoch, the form records and replies keep.
inline std::int64_t unix_millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class TimeSource {
 public:
  TimeSource() = default;
  // The caller's steady clock (tests): any function that returns a TimePoint; the wall clock
  // stays the system's.
  template <class F, class = std::enable_if_t<std::is_convertible_v<std::invoke_result_t<F&>, TimePoint>>>
  TimeSource(F steady) : steady_(std::move(steady)) {}  // NOLINT: implicit by design
  TimeSource(std::function<TimePoint()> steady, std::function<WallTime()> wall)
      : steady_(std::move(steady)), wall_(std::move(wall)) {}

  TimePoint now() const { return steady_ ? steady_() : Clock::now(); }
  WallTime wall() const { return wall_ ? wall_() : std::chrono::system_clock::now(); }
  // The wall clock's time in Unix milliseconds.
  std::int64_t wall_millis() const { return unix_millis(wall()); }

 private:
  std::function<TimePoint()> steady_;
  std::function<WallTime()> wall_;
};

}  // namespace base

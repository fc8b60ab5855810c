// The background work of the room routes: the generation jobs (tasks of a base::TaskGroup) and
// the automatic stop of a broadcast. Each belongs to one route group and ends before it does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace httpapi {

using namespace std::chrono_literals;

// The timings of the room routes; the defaults are the production values, tests shorten them.
struct roomTimings {
  // The time allowed for writing one product's script in a generation job.
  base::Duration perProductGenTimeout = 240s;
  // The wait an armed automatic stop really takes, given the planned one; unset: the planned one.
  std::function<base::Duration(base::Duration)> autoStopWait;
};

// The armed automatic stop: which broadcast and when (Unix ms); all empty when none is armed.
struct AutoStopPlan {
  std::string RoomID;
  std::string SessionID;
  std::int64_t StopAt = 0;

  friend bool operator==(const AutoStopPlan&, const AutoStopPlan&) = default;

  static constexpr const char* json_name = "AutoStopPlan";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("roomId", &AutoStopPlan::RoomID), field("sessionId", &AutoStopPlan::SessionID),
                      field("stopAt", &AutoStopPlan::StopAt)};
  }
};

// One pending one-shot timer and its plan. The wait runs on the steady clock in a task of the
// stopper's own group, started by the first arm; the action runs there after the lock is
// released. One lock, mu_, guards the plan and the timer; it is never held while the action
// runs.
class autoStopper {
 public:
  using Action = std::function<void(const AutoStopPlan&)>;

  autoStopper() = default;
  ~autoStopper();
  autoStopper(const autoStopper&) = delete;
  autoStopper& operator=(const autoStopper&) = delete;

  // Replaces any pending timer by one that runs action with plan after delay (at once for 0 or
  // less). A timer fires only while its plan is still the stored one; firing clears the plan.
  void arm(AutoStopPlan plan, base::Duration delay, Action action) EXCLUDES(mu_);
  // Drops the pending timer and the plan.
  void disarm() EXCLUDES(mu_);
  AutoStopPlan current() EXCLUDES(mu_);
  // Drops the pending timer and waits for an action that is running; later arms do nothing.
  void close() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  void clearLocked() REQUIRES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  AutoStopPlan plan_ GUARDED_BY(mu_);
  bool armed_ GUARDED_BY(mu_) = false;
  base::TimePoint deadline_ GUARDED_BY(mu_);
  Action action_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;  // the timer task runs
  // The timer task; last, so it ends before the fields it reads go.
  base::TaskGroup timer_{"live"};
};

}  // namespace httpapi

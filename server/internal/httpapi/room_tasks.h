// The background work of the room routes: the generation jobs' threads and the automatic stop
// of a broadcast. Both belong to one route group and end before it does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "base/context.h"
#include "base/json.h"

namespace httpapi {

using namespace std::chrono_literals;

// The timings of the room routes; the defaults are the production values, tests shorten them.
struct roomTimings {
  // The time allowed for writing one product's script in a generation job.
  base::Duration perProductGenTimeout = 240s;
  // The wait an armed automatic stop really takes, given the planned one; unset: the planned one.
  std::function<base::Duration(base::Duration)> autoStopWait;
};

// Threads that run until their work is done or the group closes. Every thread runs under the
// group's context, which close cancels; close then joins them all. Nothing a thread throws
// leaves it.
class taskGroup {
 public:
  taskGroup();
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Runs fn on a thread of its own; false (fn not run) once the group is closed.
  bool go(const char* name, std::function<void(const base::Context&)> fn);
  // Cancels the context and waits for every thread; later calls of go refuse. Idempotent.
  void close();
  // Threads started and not yet finished.
  int running();

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  std::mutex mu_;
  bool closed_ = false;
  base::Context ctx_ = base::Context::background();
  base::CancelFunc cancel_;
  std::list<task> tasks_;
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

// One pending one-shot timer and its plan. The wait runs on the steady clock in a thread of the
// stopper's own; the action runs there after the lock is released.
class autoStopper {
 public:
  using Action = std::function<void(const AutoStopPlan&)>;

  autoStopper() = default;
  ~autoStopper();
  autoStopper(const autoStopper&) = delete;
  autoStopper& operator=(const autoStopper&) = delete;

  // Replaces any pending timer by one that runs action with plan after delay (at once for 0 or
  // less). A timer fires only while its plan is still the stored one; firing clears the plan.
  void arm(AutoStopPlan plan, base::Duration delay, Action action);
  // Drops the pending timer and the plan.
  void disarm();
  AutoStopPlan current();
  // Drops the pending timer and waits for an action that is running; later arms do nothing.
  void close();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  AutoStopPlan plan_;
  bool armed_ = false;
  base::TimePoint deadline_{};
  Action action_;
  bool closed_ = false;
  std::thread timer_;  // started by the first arm
};

}  // namespace httpapi

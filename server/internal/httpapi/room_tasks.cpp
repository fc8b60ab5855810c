#include "httpapi/room_tasks.h"

#include <algorithm>

#include "base/error.h"
#include "base/log.h"

namespace httpapi {

autoStopper::~autoStopper() { close(); }

void autoStopper::clearLocked() {
  armed_ = false;
  plan_ = AutoStopPlan{};
  action_ = nullptr;
}

void autoStopper::arm(AutoStopPlan plan, base::Duration delay, Action action) {
  base::MutexLock lk(mu_);
  if (closed_) return;
  plan_ = std::move(plan);
  armed_ = true;
  deadline_ = base::Clock::now() + std::max(delay, base::Duration::zero());
  action_ = std::move(action);
  // Refused only when no thread can be had (logged by the group); the next arm tries again.
  if (!started_) started_ = timer_.go("auto-stop timer", [this](const base::Context&) { run(); });
  cv_.notify_all();
}

void autoStopper::disarm() {
  base::MutexLock lk(mu_);
  clearLocked();
  cv_.notify_all();
}

AutoStopPlan autoStopper::current() {
  base::MutexLock lk(mu_);
  return plan_;
}

void autoStopper::close() {
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    clearLocked();
    cv_.notify_all();
  }
  timer_.close();
}

void autoStopper::run() {
  base::MutexLock lk(mu_);
  while (!closed_) {
    if (!armed_) {
      cv_.wait(mu_);
      continue;
    }
    if (base::Clock::now() < deadline_) {
      // Woken early by a change or at the deadline: look again either way.
      cv_.wait_until(mu_, deadline_);
      continue;
    }
    AutoStopPlan plan = plan_;
    Action action = std::move(action_);
    clearLocked();
    lk.unlock();
    try {
      if (action) action(plan);
    } catch (...) {
      base::logf("[live] auto-stop failed: {}", base::exception_text(std::current_exception()));
    }
    lk.lock();
  }
}

}  // namespace httpapi

#include "httpapi/room_tasks.h"

#include <algorithm>

#include "base/error.h"
#include "base/log.h"

namespace httpapi {

// taskGroup

taskGroup::taskGroup() { std::tie(ctx_, cancel_) = base::with_cancel(base::Context::background()); }

taskGroup::~taskGroup() { close(); }

void taskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = tasks_.erase(it);
  }
}

bool taskGroup::go(const char* name, std::function<void(const base::Context&)> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([ctx = ctx_, done, name, fn = std::move(fn)] {
    try {
      fn(ctx);
    } catch (...) {
      base::logf("[rooms] {} failed: {}", name, base::exception_text(std::current_exception()));
    }
    done->store(true);
  });
  tasks_.push_back(task{std::move(t), std::move(done)});
  return true;
}

void taskGroup::close() {
  std::list<task> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(tasks_);
  }
  if (cancel_) cancel_();
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

int taskGroup::running() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

// autoStopper

autoStopper::~autoStopper() { close(); }

void autoStopper::arm(AutoStopPlan plan, base::Duration delay, Action action) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  plan_ = std::move(plan);
  armed_ = true;
  deadline_ = base::Clock::now() + std::max(delay, base::Duration::zero());
  action_ = std::move(action);
  if (!timer_.joinable()) timer_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void autoStopper::disarm() {
  std::lock_guard lk(mu_);
  armed_ = false;
  plan_ = AutoStopPlan{};
  action_ = nullptr;
  cv_.notify_all();
}

AutoStopPlan autoStopper::current() {
  std::lock_guard lk(mu_);
  return plan_;
}

void autoStopper::close() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    armed_ = false;
    plan_ = AutoStopPlan{};
    action_ = nullptr;
    cv_.notify_all();
    t.swap(timer_);
  }
  if (t.joinable()) t.join();
}

void autoStopper::run() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    if (!armed_) {
      cv_.wait(lk);
      continue;
    }
    if (base::Clock::now() < deadline_) {
      // Woken early by a change or at the deadline: look again either way.
      cv_.wait_until(lk, deadline_);
      continue;
    }
    AutoStopPlan plan = plan_;
    Action action = std::move(action_);
    armed_ = false;
    plan_ = AutoStopPlan{};
    action_ = nullptr;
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

/*
 * Runs the job on one thread that waits on a condition between runs and ends once quit_ is set
 * under mu_.
 */
#include "core/periodic.h"

#include <exception>
#include <utility>

#include "core/log.h"

namespace quillon {

PeriodicThread::PeriodicThread(std::string failed, std::chrono::milliseconds period, std::function<void()> job)
    : failed_(std::move(failed)), period_(period), job_(std::move(job)) {}

PeriodicThread::~PeriodicThread() { stop(); }

void PeriodicThread::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void PeriodicThread::stop() {
  {
    std::lock_guard l(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeriodicThread::run() {
  for (;;) {
    {
      // The lock covers only the wait, not the job, so stop can set quit_ during a run and the
      // next wait returns at once.
      std::unique_lock l(mu_);
      if (cv_.wait_for(l, period_, [this] { return quit_; })) return;
    }
    try {
      job_();
    } catch (const std::exception& e) {
      logf("{}: {}", failed_, e.what());
    }
  }
}

}  // namespace quillon

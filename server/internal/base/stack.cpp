#include "base/stack.h"

#include <boost/stacktrace.hpp>

#include <deque>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"

namespace base {

namespace {

using boost::stacktrace::stacktrace;

std::string describe(const stacktrace& frames) {
  try {
    if (frames.empty()) return "(stack unavailable)";
    std::string text = boost::stacktrace::to_string(frames);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (...) {
    return "(stack unavailable)";
  }
}

// Naming the frames reads the program's symbols and line tables into memory that is never given
// back, once for every thread that does it. Crashes are caught on short-lived threads too, so one
// long-lived thread names the frames of every stack, one stack at a time, and the memory is
// spent once.
class Describer {
 public:
  // Never destroyed: its thread runs until the process ends.
  static Describer& get() {
    static Describer* d = new Describer;
    return *d;
  }

  std::string describe_on_own_thread(const stacktrace& frames) {
    if (!running_) return describe(frames);
    auto job = std::make_shared<Job>();
    job->frames = frames;
    MutexLock lk(mu_);
    jobs_.push_back(job);
    wake_.notify_one();
    while (!job->done) done_.wait(mu_);
    return std::move(job->text);
  }

  // Queues frames to be named and logged after head; a full queue logs head at once with a note
  // instead, so that a task crashing in a loop cannot pile up stacks faster than they are named.
  void log_later(std::string head, stacktrace frames) {
    if (!running_) {
      log_line(head + "\n" + describe(frames));
      return;
    }
    {
      MutexLock lk(mu_);
      if (pending_logs_ < kMaxPendingLogs) {
        auto job = std::make_shared<Job>();
        job->frames = std::move(frames);
        job->head = std::move(head);
        job->logs = true;
        ++pending_logs_;
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return;
      }
    }
    log_line(head + "\n(stack not named: too many crashes at once)");
  }

 private:
  static constexpr int kMaxPendingLogs = 16;

  struct Job {
    stacktrace frames;
    std::string head;  // for a log job
    bool logs = false;
    std::string text;
    bool done = false;
  };

  Describer() {
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (...) {
      // No thread to be had: every caller names its own frames.
    }
  }

  void run() {
    MutexLock lk(mu_);
    for (;;) {
      while (jobs_.empty()) wake_.wait(mu_);
      std::shared_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      std::string text = describe(job->frames);
      if (job->logs) {
        try {
          log_line(job->head + "\n" + text);
        } catch (...) {
        }
      }
      lk.lock();
      if (job->logs) --pending_logs_;
      job->text = std::move(text);
      job->done = true;
      done_.notify_all();
    }
  }

  bool running_ = false;  // set once, before any caller
  Mutex mu_;
  CondVar wake_, done_;
  // A job's text and done flag are guarded by mu_ too.
  std::deque<std::shared_ptr<Job>> jobs_ GUARDED_BY(mu_);
  int pending_logs_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::string stack_trace(std::size_t max_frames) {
  try {
    // Skip 1: the frame of this function. Taking the frames is cheap and happens here, on the
    // calling thread; only naming them is handed over.
    const stacktrace frames(1, max_frames);
    return Describer::get().describe_on_own_thread(frames);
  } catch (...) {
    return "(stack unavailable)";
  }
}

void log_with_stack(std::string head, std::size_t max_frames) {
  try {
    stacktrace frames(1, max_frames);
    Describer::get().log_later(std::move(head), std::move(frames));
  } catch (...) {
    try {
      log_line(head + "\n(stack unavailable)");
    } catch (...) {
    }
  }
}

}  // namespace base

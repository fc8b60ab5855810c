// A thread of its own that runs a job every period until it is stopped: the console poller's
// cycle and keep-awake's check. The first run comes one period after start. stop wakes the wait
// at once (the thread waits on a condition, never sleeps) and returns as soon as a run under way
// is done. A run that throws is logged with what it was and the next one comes as usual.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quillon {

class PeriodicThread {
 public:
  // failed begins the log line of a run that threw ("[poller] cycle failed": then ": " and why).
  PeriodicThread(std::string failed, std::chrono::milliseconds period, std::function<void()> job);
  // stop().
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  // Starts the thread (once; a thread started after stop ends at once).
  void start();
  // Ends the thread and waits for it.
  void stop();

 private:
  void run();

  const std::string failed_;
  const std::chrono::milliseconds period_;
  const std::function<void()> job_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace quillon

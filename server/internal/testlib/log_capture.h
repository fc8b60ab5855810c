// The server's log, captured for a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace testlib {

// Takes every log line written while it lives, from any thread; standard error gets them again
// when it ends. One at a time.
class LogCapture {
 public:
  LogCapture() {
    base::set_log_sink([this](std::string_view l) {
      {
        std::lock_guard lk(mu_);
        lines_.emplace_back(l);
      }
      added_.notify_all();
    });
  }
  ~LogCapture() { base::set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far without its time stamp and final line feed.
  std::vector<std::string> messages() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      std::string_view v = l;
      const auto sp = v.find(' ');
      v.remove_prefix(sp == std::string_view::npos ? 0 : sp + 1);
      if (v.ends_with('\n')) v.remove_suffix(1);
      out.emplace_back(v);
    }
    return out;
  }

  // The first line that contains part; "" when there is none.
  std::string find(std::string_view part) const {
    std::lock_guard lk(mu_);
    return findLocked(part);
  }

  // The first line that contains part, once it is written (a line logged from another thread,
  // such as a crash's, whose stack is named after the crash was handled); "" when none came
  // within d.
  std::string waitFind(std::string_view part, std::chrono::milliseconds d = std::chrono::seconds(60)) const {
    std::unique_lock lk(mu_);
    std::string got;
    added_.wait_for(lk, d, [&] { return !(got = findLocked(part)).empty(); });
    return got;
  }

 private:
  std::string findLocked(std::string_view part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return l;
    }
    return "";
  }

  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

// Holds the thread that writes a log line containing part until released (or until it ends),
// and takes every line as LogCapture does: shows that a line is written off a path that must not
// wait for it. While a line is held, every other line waits for it too.
class LogHold {
 public:
  explicit LogHold(std::string part) : part_(std::move(part)) {
    base::set_log_sink([this](std::string_view l) {
      std::unique_lock lk(mu_);
      lines_.emplace_back(l);
      if (l.find(part_) == std::string_view::npos) return;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lk, [&] { return released_; });
    });
  }
  ~LogHold() {
    release();
    base::set_log_sink({});
  }
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Whether a line with part came within d (its writer is held until release).
  bool waitHeld(std::chrono::milliseconds d = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, d, [&] { return held_; });
  }

 private:
  const std::string part_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false, released_ = false;
};

}  // namespace testlib

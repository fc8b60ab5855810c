// The server's log, captured for a test.
#pragma once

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
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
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
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return l;
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testlib

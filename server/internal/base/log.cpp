/*
 * Builds each log line and passes it to the installed sink, or to standard error when none is set.
 * The text is finished before g_mu is taken; the lock then covers both choosing the sink and the
 * output, so a sink that logs would deadlock.
 */
#include "log.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "mutex.h"

namespace base {
namespace {
Mutex g_mu;
std::function<void(std::string_view)>& sink() REQUIRES(g_mu) {
  static std::function<void(std::string_view)> s;
  return s;
}
}  // namespace

std::string log_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative rest: -1 us gives secs 0
  // and frac -1, corrected to -1 and 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:06}", tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

void log_line(std::string_view msg) {
  std::string line = log_time(std::chrono::system_clock::now());
  line += ' ';
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  MutexLock lk(g_mu);
  if (auto& s = sink()) {
    s(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void set_log_sink(std::function<void(std::string_view)> s) {
  MutexLock lk(g_mu);
  sink() = std::move(s);
}

}  // namespace base

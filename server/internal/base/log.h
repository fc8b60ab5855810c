// The server's log: one line per call on standard error, each beginning with the local time of
// day with microseconds ("14:03:27.512904 "). Standard output is kept for the hand-shake line.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// "HH:MM:SS.uuuuuu" of t in local time.
std::string log_time(std::chrono::system_clock::time_point t);

// Writes one line (the time prefix, a blank, msg, a newline) in one write.
void log_line(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  log_line(fmt::format(f, std::forward<A>(args)...));
}

// Tests capture the log here; an empty function restores standard error.
void set_log_sink(std::function<void(std::string_view line)> sink);

}  // namespace base

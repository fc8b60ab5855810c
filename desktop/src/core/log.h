// The desktop program's log. Every line goes to standard error as it is and, with addresses,
// tokens and keys masked and the time in front, to a rotating file in the app's data folder, so
// a packaged program keeps its diagnostics.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillon {

struct LogFileOptions {
  std::string dir;                         // holds quillon.log and quillon.log.1 … .N
  std::size_t max_bytes = 4 * 1024 * 1024;  // a file this big is moved aside
  int keep = 3;                            // older files kept
};

// Opens (creating the folder) the log file; lines from now on also go there. Errors are written
// to standard error and leave the log on standard error alone.
void open_log_file(const LogFileOptions& options);
void close_log_file();

// One line: text with its own line end, or one is added. Safe from any thread.
void log_line(std::string_view text);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  log_line(fmt::format(f, std::forward<A>(args)...));
}

// Tests see the lines for standard error here instead; an empty function restores it.
void set_log_sink(std::function<void(std::string_view)> sink);

}  // namespace quillon

/*
 * Turns the bytes of the server's output streams into line events, and line events into
 * connections, log lines and an exit reason. Supervisor::pump keeps one OutputLines for each
 * stream, feeds it whatever a read returned and calls finish() when the stream ends; in between,
 * pending_ carries the unfinished line from read to read. The other functions keep no state
 * between calls.
 */
#include "server/output_lines.h"

#include <fmt/format.h>

#include "base/redact.h"
#include "base/text.h"

namespace quillon {

std::vector<std::string> OutputLines::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (char c : bytes) {
    // A carriage return waits for the next byte, which may come in a later read: "a\r" then "\nb"
    // gives "a\r\n", while "a\r" then "b" gives "a\r" once 'b' arrives.
    if (!pending_.empty() && pending_.back() == '\r' && c != '\n') {
      lines.push_back(std::move(pending_));  // a lone carriage return ended that line
      pending_.clear();
    }
    pending_.push_back(c);
    if (c == '\n' || pending_.size() >= kMaxLine) {
      lines.push_back(std::move(pending_));
      pending_.clear();
    }
  }
  return lines;
}

std::optional<std::string> OutputLines::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string last = std::move(pending_);
  pending_.clear();
  return last;
}

std::vector<Connection> connections_in(std::string_view text) {
  const std::string decoded = base::sanitize_utf8(text);
  std::vector<Connection> found;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0 and the loop would never end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto c = read_connection(base::trim_space(line))) found.push_back(std::move(*c));
  }
  return found;
}

std::string sidecar_log_line(std::string_view text) {
  std::string line = "[sidecar] " + base::sanitize_utf8(text);
  if (!line.ends_with('\n') && !line.ends_with('\r')) line.push_back('\n');
  return line;
}

bool says_something(std::string_view text) { return !base::trim_space(text).empty(); }

namespace {

// The line without the time the server's log puts before it ("12:00:00.000001 "): the page shows
// what went wrong, not when.
std::string_view without_log_time(std::string_view line) {
  constexpr std::string_view shape = "00:00:00.000000 ";
  // A time with no text after it stays, so the reason is never empty because of this cut.
  if (line.size() <= shape.size()) return line;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return line;
  }
  return line.substr(shape.size());
}

}  // namespace

std::string early_exit_reason(std::string_view last_line, const ChildProcess::Exit& exit) {
  if (says_something(last_line)) {
    // Trimmed first, so that the time stands at index 0 where without_log_time looks for it.
    const std::string line = base::trim_space(last_line);
    return base::redact_detail(base::sanitize_utf8(without_log_time(line)));
  }
  if (exit.code) return fmt::format("退出码 {}", *exit.code);
  if (exit.signal) return fmt::format("被信号 {} 结束", *exit.signal);
  return "没有留下原因";
}

}  // namespace quillon

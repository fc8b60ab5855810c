// The server's output as lines: how its two streams are cut into line events, and what one
// line event of each stream becomes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.h"
#include "core/connection.h"

namespace quillon {

// Cuts a stream of bytes into lines as they arrive. A line ends at a line feed, at a carriage
// return followed by a line feed (one line end) or at a lone carriage return; its line end stays
// part of it. A line that grows past kMaxLine bytes without an end is passed on in pieces of that
// size, so a stream without line ends never holds more than that. What is left without an end
// when the stream closes comes from finish().
class OutputLines {
 public:
  static constexpr std::size_t kMaxLine = 1 << 20;

  std::vector<std::string> feed(std::string_view bytes);
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

// The Connections in one standard-output line event, in order: the bytes decoded as UTF-8 (each
// invalid sequence becomes U+FFFD), split at line feeds (a carriage return just before one is
// dropped; an empty last piece is no line), each line trimmed of white space and read as a
// Connection; lines that are none are dropped.
std::vector<Connection> connections_in(std::string_view text);

// What one standard-error line event becomes on the desktop program's standard error:
// "[sidecar] " and the bytes decoded as UTF-8, ending in the line's own line end (a line feed
// when it came without one).
std::string sidecar_log_line(std::string_view text);

// Whether a standard-error line event says anything: not only white space.
bool says_something(std::string_view text);

// Why a server that ended before its hand-shake ended, for the page: the last standard-error
// line it wrote that says something, decoded as UTF-8, with addresses, tokens and keys masked and
// cut to 200 characters; without such a line, how it ended ("退出码 1", "被信号 9 结束").
std::string early_exit_reason(std::string_view last_line, const ChildProcess::Exit& exit);

}  // namespace quillon

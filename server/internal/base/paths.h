// Where the user's configuration and cache folders are on this platform. The one place that
// knows: macOS uses Library/Application Support and Library/Caches; elsewhere the XDG folders.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>

#include "result.h"

namespace base {

// The user's configuration folder ($XDG_CONFIG_HOME, else $HOME/.config; on macOS
// $HOME/Library/Application Support). An error when it cannot be determined.
Result<std::string> user_config_dir();
// The user's cache folder ($XDG_CACHE_HOME, else $HOME/.cache; on macOS $HOME/Library/Caches).
Result<std::string> user_cache_dir();

// Joins path elements with "/", dropping empty ones and doubled separators.
std::string join_path(const std::string& a, const std::string& b);
template <class... R>
std::string join_path(const std::string& a, const std::string& b, const R&... rest) {
  return join_path(join_path(a, b), rest...);
}

// Creates dir and any missing parents with the given mode; nil when it already exists.
Error make_dirs(const std::string& dir, unsigned mode = 0755);

// Replaces the file at path with data: a temporary file beside it is written, synced and renamed
// over it, so the file is the old one or the whole new one, never half written. The file keeps
// its mode; a new one gets new_mode.
Error write_file_atomic(const std::string& path, std::string_view data, unsigned new_mode = 0600);

// The modification time that stat, lstat or fstatat read into st (each platform names the field
// its own way), to the nanosecond the clock keeps.
std::chrono::system_clock::time_point mtime_of(const struct stat& st);

}  // namespace base

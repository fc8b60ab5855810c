/*
 * Writes each line under one lock, first as it is to standard error or the sink, then, when a file
 * is open, as a stamped and masked copy to quillon.log. One LogState holds the sink, the
 * descriptor and the byte count that decides when to rotate. While fd is negative the file step is
 * skipped.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/redact.h"

namespace quillon {

namespace {

struct LogState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
  LogFileOptions file;
  int fd = -1;
  // Bytes in the open file, counted along with the writes so that log_line needs no fstat for each
  // line.
  std::size_t size = 0;
};

LogState& state() {
  static LogState* s = new LogState();  // outlives every thread that logs at exit
  return *s;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may take only part of the text, so the rest is tried again; an error other than EINTR
    // drops what remains.
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string stamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(us % 1000000));
}

std::string file_path(const LogFileOptions& o, int n) {
  std::string p = o.dir + "/quillon.log";
  if (n > 0) p += "." + std::to_string(n);
  return p;
}

int open_file(const LogFileOptions& o, std::size_t& size) {
  const int fd = ::open(file_path(o, 0).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st {};
  // The file is appended to, so what earlier runs left in it counts toward the limit.
  size = (fd >= 0 && ::fstat(fd, &st) == 0) ? static_cast<std::size_t>(st.st_size) : 0;
  return fd;
}

// With the lock held: moves quillon.log to .1 (and every older file one further) and starts anew.
void rotate(LogState& s) {
  ::close(s.fd);
  std::error_code ec;
  std::filesystem::remove(file_path(s.file, s.file.keep), ec);
  // Going from the highest number down keeps a rename from overwriting a file not yet moved. With
  // keep 3: .3 is removed, .2 becomes .3, .1 becomes .2, quillon.log becomes .1. Missing files
  // only set ec.
  for (int n = s.file.keep - 1; n >= 0; --n) std::filesystem::rename(file_path(s.file, n), file_path(s.file, n + 1), ec);
  s.fd = open_file(s.file, s.size);
}

}  // namespace

void open_log_file(const LogFileOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.file = options;
  s.fd = open_file(options, s.size);
  if (s.fd < 0) {
    // Written directly, since log_line would lock the mutex already held here.
    write_all(STDERR_FILENO, fmt::format("[app] cannot open the log file in {}: {}\n", options.dir, std::strerror(errno)));
  }
}

void close_log_file() {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void log_line(std::string_view text) {
  std::string line(text);
  if (!line.ends_with('\n') && !line.ends_with('\r')) line.push_back('\n');
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.sink) {
    // The sink runs with the lock held, so it must not log itself.
    s.sink(line);
  } else {
    write_all(STDERR_FILENO, line);
  }
  if (s.fd < 0) return;
  std::string_view body = line;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  const std::string entry = stamp() + base::redact_log_line(body) + "\n";
  // With max_bytes 1000 and 960 bytes written, an entry of 60 rotates first, while one of 40 still
  // fits. An empty file is not rotated, so an oversized entry is written whole.
  if (s.size > 0 && s.size + entry.size() > s.file.max_bytes) rotate(s);
  // rotate may have failed to open the new file.
  if (s.fd < 0) return;
  write_all(s.fd, entry);
  s.size += entry.size();
}

void set_log_sink(std::function<void(std::string_view)> sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace quillon

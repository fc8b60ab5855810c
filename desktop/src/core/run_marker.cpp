/*
 * Keeps a file whose modification time says when the copy was last seen: write() creates it,
 * touch() renews the time, run_marker_age() measures it against now, and remove() deletes it and
 * turns later writes and touches into no-ops that report success.
 */
#include "core/run_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/paths.h"

namespace quillon {

std::optional<std::chrono::milliseconds> run_marker_age(const std::string& path,
                                                        std::chrono::system_clock::time_point now) {
  struct stat st {};
  // Any failure of stat counts as no marker, not just a missing file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - base::mtime_of(st));
}

base::Error RunMarker::write() {
  if (removed_) return {};
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::errorf("open {}: {}", path_, std::strerror(errno));
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string text = fmt::format("pid {} since {}\n", ::getpid(), since);
  const ssize_t n = ::write(fd, text.data(), text.size());
  // close() may overwrite errno, so the value left by write() is kept first.
  const int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return base::errorf("write {}: {}", path_, n < 0 ? std::strerror(saved) : "short write");
  }
  return {};
}

base::Error RunMarker::touch() {
  if (removed_) return {};
  if (::utimensat(AT_FDCWD, path_.c_str(), nullptr, 0) == 0) return {};
  if (errno == ENOENT) return write();
  return base::errorf("touch {}: {}", path_, std::strerror(errno));
}

void RunMarker::remove() {
  // Without this flag a later touch() would meet ENOENT and create the file again.
  removed_ = true;
  ::unlink(path_.c_str());
}

}  // namespace quillon

/*
 * Finds the per-user folders from the environment, joins paths, creates directory chains and
 * replaces whole files. Folder lookup goes through xdg_dir, whose platform rule is chosen at
 * compile time and which builds on home_dir and join_path. File operations return an Error that
 * tests true on failure, with the operation, the path and the errno text in it.
 */
#include "paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace base {
namespace {

// The text of an errno value, lower-cased at the start ("no such file or directory").
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

// "<op> <path>: <reason>".
Error os_error(std::string_view op, std::string_view path, int err) { return errorf("{} {}: {}", op, path, reason(err)); }

// "/f" gives "/", "a/f" gives "a", and a bare "f" gives "." so that the result can always be
// opened as a directory name.
std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}


// An unset variable and an empty one look the same to callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> home_dir() {
  std::string h = env("HOME");
  if (h.empty()) return Error::make("$HOME is not defined");
  return h;
}

Result<std::string> xdg_dir(const char* var, const char* home_rel, const char* mac_rel) {
#ifdef __APPLE__
  (void)var;
  (void)home_rel;
  auto h = home_dir();
  if (!h) return h.error();
  return join_path(*h, mac_rel);
#else
  (void)mac_rel;
  std::string d = env(var);
  if (!d.empty()) {
    // A relative value is an error in itself; it does not fall back to $HOME.
    if (d[0] != '/') return errorf("path in ${} is relative", var);
    return d;
  }
  auto h = home_dir();
  if (!h) return errorf("neither ${} nor {}", var, h.error());
  return join_path(*h, home_rel);
#endif
}

}  // namespace

Result<std::string> user_config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config", "Library/Application Support");
}

Result<std::string> user_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache", "Library/Caches"); }

std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::string out = a;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  size_t i = 0;
  while (i < b.size() && b[i] == '/') ++i;
  // After the trimming above only the root still ends in a slash: "/" and "x" give "/x", while
  // "/a/" and "/b" give "/a/b".
  if (out != "/") out += '/';
  out.append(b, i, std::string::npos);
  return out;
}

Error make_dirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Error::make("mkdir: empty path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return errorf("mkdir {}: {}", dir, reason(ENOTDIR));
  }
  // Parents come first because mkdir makes a single level. With a trailing slash, "a/b/" first
  // makes "a/b"; its own mkdir then meets EEXIST, which the check below accepts.
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = make_dirs(dir.substr(0, slash), mode)) return e;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return errorf("mkdir {}: {}", dir, reason(err));
  }
  return Error();
}

// Replaces the file at path with data: a temporary file next to it is written, synced and
// renamed over it. The file keeps its mode; a new one gets 0600.
Error write_file_atomic(const std::string& path, std::string_view data, unsigned new_mode) {
  mode_t mode = static_cast<mode_t>(new_mode);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return os_error("stat", path, errno);
  }
  std::string dir = parent_dir(path);
  std::string base_name = path.substr(path.find_last_of('/') + 1);  // npos + 1 == 0
  // The temporary file shares the target's directory because rename cannot cross file systems.
  // "/d/x" gives "/d/.x.tmp-XXXXXX"; for "/x" the root is dropped to avoid a doubled slash.
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base_name + ".tmp-XXXXXX";
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return os_error("open", tmpl, errno);
  const std::string tmp_path(tmp.data());
  // Callers pass errno as an argument, so it is read before close and unlink can overwrite it. fd
  // is captured by reference: once it is -1, the descriptor is not closed twice.
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp_path.c_str());
    return os_error(op, tmp_path, err);
  };
  // mkostemp creates the file as 0600, and fchmod, unlike a mode given at creation, is not reduced
  // by the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    // A short write only moves done forward; the loop sends the rest.
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_path.c_str());
    return errorf("rename {} {}: {}", tmp_path, path, reason(err));
  }
  // Make the rename itself durable; a failure here cannot be undone and is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& m = st.st_mtimespec;
#else
  const struct timespec& m = st.st_mtim;
#endif
  // The cast drops whatever is finer than the clock's own tick.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(m.tv_sec) + std::chrono::nanoseconds(m.tv_nsec)));
}

}  // namespace base

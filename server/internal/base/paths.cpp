#include "paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {
namespace {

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
  if (out != "/") out += '/';
  out.append(b, i, std::string::npos);
  return out;
}

Error make_dirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Error::make("mkdir: empty path");
  auto reason = [](int err) {
    std::string r = std::strerror(err);
    if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
    return r;
  };
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return errorf("mkdir {}: {}", dir, reason(ENOTDIR));
  }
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

}  // namespace base

#include "startup.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/types.h>

#include <climits>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "base/paths.h"

namespace quillon {

base::Result<std::string> newToken() {
  auto bytes = base::random_bytes(24);
  if (!bytes) return bytes.error();
  return base::hex_lower(*bytes);
}

std::string appDir() {
  auto dir = base::user_config_dir();
  if (!dir || dir->empty()) return base::join_path(".", "Quillon");
  return base::join_path(*dir, "Quillon");
}

std::string configPath() { return base::join_path(appDir(), "config.json"); }
std::string sessionPath() { return base::join_path(appDir(), "session.json"); }

std::string accountDBPathIn(const std::string& dir, const std::string& account) {
  const std::string key = account.empty() ? kGuestKey : account;
  const std::string folder = base::join_path(dir, "accounts", key);
  // A failure here shows up when the database is opened.
  (void)base::make_dirs(folder, 0755);
  const std::string path = base::join_path(folder, "quillon.db");
  if (key != kGuestKey) {
    struct stat st {};
    // Only a definite "does not exist" moves the old database; any other failure to look leaves
    // things as they are.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      const std::string legacy = base::join_path(dir, "quillon.db");
      if (::lstat(legacy.c_str(), &st) == 0) {
        (void)::rename(legacy.c_str(), path.c_str());
      }
    }
  }
  return path;
}

std::string accountDBPath(const std::string& account) { return accountDBPathIn(appDir(), account); }

void writeHandshake(int fd, const handshake& h) {
  std::string line = base::json::encode(h);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool watchParent(base::TaskGroup& tasks, std::function<pid_t()> parent, base::Duration interval,
                 std::function<void(pid_t)> gone) {
  const pid_t first = parent();
  if (first <= 1) return false;
  return tasks.go("parent watch", [parent = std::move(parent), interval, gone = std::move(gone),
                                   first](const base::Context& ctx) {
    while (!ctx.wait_for(interval)) {
      if (parent() != first) {
        gone(first);
        return;
      }
    }
  });
}

void exitWithParent(base::TaskGroup& tasks) {
  const char* off = std::getenv("QUILLON_NO_PARENT_WATCH");
  if (off && *off) return;
  watchParent(tasks, [] { return ::getppid(); }, std::chrono::seconds(2), [](pid_t old) {
    base::logf("parent process {} is gone, exiting", old);
    std::_Exit(0);
  });
}

OpenFiles raiseOpenFiles() {
  OpenFiles out;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.err = base::errorf("getrlimit: {}", std::strerror(errno));
    return out;
  }
  out.before = out.now = static_cast<std::uint64_t>(rl.rlim_cur);
  // What to ask for, best first.
  std::vector<rlim_t> wanted{rl.rlim_max};
#ifdef __APPLE__
  // The hard limit may read RLIM_INFINITY, which setrlimit refuses for open files: ask for what
  // the kernel allows a process, and failing that for OPEN_MAX, as Apple's setrlimit page says.
  wanted.clear();
  int per_process = 0;
  std::size_t len = sizeof per_process;
  if (::sysctlbyname("kern.maxfilesperproc", &per_process, &len, nullptr, 0) == 0 && per_process > 0) {
    wanted.push_back(std::min(rl.rlim_max, static_cast<rlim_t>(per_process)));
  }
  wanted.push_back(std::min(rl.rlim_max, static_cast<rlim_t>(OPEN_MAX)));
#endif
  for (rlim_t want : wanted) {
    if (want <= rl.rlim_cur) return out;  // as high as it goes already
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      out.now = static_cast<std::uint64_t>(want);
      out.err = {};
      return out;
    }
    out.err = base::errorf("setrlimit to {}: {}", static_cast<std::uint64_t>(want), std::strerror(errno));
  }
  return out;
}

}  // namespace quillon

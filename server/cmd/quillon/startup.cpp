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
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"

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
std::string noticesPath() { return base::join_path(appDir(), "notices.json"); }
std::string preferencesPath() { return base::join_path(appDir(), "preferences.json"); }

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

base::Result<std::string> moveAside(const std::string& path, const std::vector<std::string>& suffixes,
                                    std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::string stem = fmt::format("{}.damaged-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path, tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  // A name nothing of ours holds yet, companions included.
  std::string copy = stem;
  for (int n = 2;; ++n) {
    bool taken = exists(copy);
    for (const auto& suffix : suffixes) taken = taken || exists(copy + suffix);
    if (!taken) break;
    copy = fmt::format("{}-{}", stem, n);
  }
  if (::rename(path.c_str(), copy.c_str()) != 0) {
    return base::errorf("move {} aside: {}", path, std::strerror(errno));
  }
  for (const auto& suffix : suffixes) {
    const std::string from = path + suffix;
    if (!exists(from)) continue;
    if (::rename(from.c_str(), (copy + suffix).c_str()) != 0) {
      return base::errorf("move {} aside: {}", from, std::strerror(errno));
    }
  }
  return copy;
}

httpapi::Notice noticeOf(const Recovery& r, std::int64_t at) {
  const std::string reason = base::redact_reason(r.reason);
  httpapi::Notice n;
  n.ID = r.kind;
  n.Copy = r.copy;
  n.At = at;
  if (r.kind == "database") {
    n.Message = "账号数据库无法打开（" + reason +
                "），已新建一个空数据库：此前的商品、虚拟主播、直播间和直播记录都不在新数据库里。损坏的数据库已原样保留在 " +
                r.copy + "。";
  } else if (r.kind == "preferences") {
    n.Message = "本机偏好设置文件无法读取（" + reason +
                "），现在使用默认值（如语音缓存上限），请到「设置」重新调整。损坏的文件已原样保留在 " + r.copy + "。";
  } else {
    n.Message = "设置文件无法读取（" + reason + "），现在使用默认设置，请到「设置」重新填写。损坏的文件已原样保留在 " +
                r.copy + "。";
  }
  return n;
}

base::Result<std::shared_ptr<config::Store>> openSettings(const std::string& path, std::optional<Recovery>& recovered,
                                                          std::chrono::system_clock::time_point now) {
  auto cfg = config::Open(path);
  if (cfg || !base::is(cfg.error(), config::ErrDamaged)) return cfg;
  auto copy = moveAside(path, {}, now);
  if (!copy) return base::errorf("{}; {}", cfg.error(), copy.error());
  recovered = Recovery{"config", *copy, cfg.error().text()};
  return config::Open(path);
}

base::Result<std::shared_ptr<config::PreferenceStore>> openPreferences(const std::string& path,
                                                                       std::optional<Recovery>& recovered,
                                                                       std::chrono::system_clock::time_point now) {
  auto prefs = config::PreferenceStore::Open(path);
  if (prefs || !base::is(prefs.error(), config::ErrDamagedPreferences)) return prefs;
  auto copy = moveAside(path, {}, now);
  if (!copy) return base::errorf("{}; {}", prefs.error(), copy.error());
  recovered = Recovery{"preferences", *copy, prefs.error().text()};
  return config::PreferenceStore::Open(path);
}

base::Result<std::shared_ptr<store::SQLite>> openDatabase(const std::string& path, std::optional<Recovery>& recovered,
                                                          std::chrono::system_clock::time_point now) {
  auto db = store::NewSQLite(path);
  if (db || !base::is(db.error(), store::ErrDamaged)) return db;
  // SQLite's companions of a database: its write-ahead log and shared memory, or its rollback
  // journal; each belongs to the damaged copy now.
  auto copy = moveAside(path, {"-wal", "-shm", "-journal"}, now);
  if (!copy) return base::errorf("{}; {}", db.error(), copy.error());
  recovered = Recovery{"database", *copy, db.error().text()};
  return store::NewSQLite(path);
}

void DeferredPlayer::set(std::shared_ptr<audio::Player> real) {
  {
    base::MutexLock lk(mu_);
    if (real_) return;
    real_ = std::move(real);
  }
  set_.notify_all();
}

std::shared_ptr<audio::Player> DeferredPlayer::real() {
  base::MutexLock lk(mu_);
  set_.wait(mu_, [&]() REQUIRES(mu_) { return real_ != nullptr; });
  return real_;
}

base::Error DeferredPlayer::Clear() { return real()->Clear(); }
std::vector<std::string> DeferredPlayer::ClearAll() { return real()->ClearAll(); }
base::Result<std::vector<audio::Device>> DeferredPlayer::Devices() { return real()->Devices(); }
base::Error DeferredPlayer::Enqueue(types::AudioRef ref, audio::Priority p) {
  return real()->Enqueue(std::move(ref), p);
}
std::shared_ptr<audio::EventChan> DeferredPlayer::Events() { return real()->Events(); }
int DeferredPlayer::QueueLen() { return real()->QueueLen(); }
base::Error DeferredPlayer::SetDevice(const std::string& id) { return real()->SetDevice(id); }
base::Error DeferredPlayer::Stop() { return real()->Stop(); }
void DeferredPlayer::SetGap(std::chrono::nanoseconds gap) { real()->SetGap(gap); }
audio::Status DeferredPlayer::Status() { return real()->Status(); }
std::set<std::string> DeferredPlayer::ClipPaths() { return real()->ClipPaths(); }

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

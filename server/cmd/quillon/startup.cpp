/*
 * Helps a process start: it works out where files live, opens settings, preferences and databases,
 * and handles the process's token, handshake, parent and open-file limit. When a file proves
 * damaged, the open functions have moveAside rename it, record a Recovery and open the path again.
 * noticeOf turns a Recovery into a message for the user, and copiesAside rebuilds Recovery entries
 * from file names alone, so the naming scheme links one start to the next. DeferredPlayer lets
 * callers hold an audio player before the real one exists, blocking them until it is set.
 */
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
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/paths.h"

namespace quillon {

// 24 random bytes become 48 lowercase hex digits. A failure of the random source is passed on, so
// no weaker token is made in its place.
base::Result<std::string> newToken() {
  auto bytes = base::random_bytes(24);
  if (!bytes) return bytes.error();
  return base::hex_lower(*bytes);
}

std::string appDir() {
  auto dir = base::user_config_dir();
  // Without a user configuration directory the files go under the working directory, so the result
  // then depends on where the process was started.
  if (!dir || dir->empty()) return base::join_path(".", "Quillon");
  return base::join_path(*dir, "Quillon");
}

std::string configPath() { return base::join_path(appDir(), "config.json"); }
std::string sessionPath() { return base::join_path(appDir(), "session.json"); }
std::string noticesPath() { return base::join_path(appDir(), "notices.json"); }
std::string dismissedNoticesPath() { return base::join_path(appDir(), "notices-dismissed.json"); }
std::string preferencesPath() { return base::join_path(appDir(), "preferences.json"); }

// Gives the database path dir/accounts/<key>/quillon.db, creating the folder on the way; an empty
// account uses the guest key. It can also move a file, so calling it is more than a lookup.
std::string accountDBPathIn(const std::string& dir, const std::string& account) {
  const std::string key = account.empty() ? kGuestKey : account;
  const std::string folder = base::join_path(dir, "accounts", key);
  // A failure here shows up when the database is opened.
  (void)base::make_dirs(folder, 0755);
  const std::string path = base::join_path(folder, "quillon.db");
  // The guest never takes over the old shared database. The first named account without a database
  // of its own does, and since the rename removes the old name, later accounts find nothing to
  // move.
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

namespace {

// lstat looks at the name itself, so a link whose target is missing still counts as present.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

constexpr std::string_view kDamaged = ".damaged-";

// The second name a journal gets just before SQLite rolls it back, while the file it belongs to
// is not judged yet.
constexpr const char* kKeptJournal = "-journal.kept";

// SQLite's companions of a database: its write-ahead log and that log's index, its rollback
// journal, and the journal kept before a rollback (a journal again beside the copy).
const std::vector<Companion>& databaseCompanions() {
  // In each pair, from is the suffix beside the original and to is the suffix beside the copy. The
  // kept journal becomes a plain "-journal" there because SQLite finds a journal by its database's
  // name.
  static const std::vector<Companion> all{
      {"-wal", "-wal"}, {"-shm", "-shm"}, {"-journal", "-journal"}, {kKeptJournal, "-journal"}};
  return all;
}

// The journal at journal under a second name, kept: SQLite removes the first when it has rolled
// it back. A second name an earlier start left goes first.
base::Error keepJournal(const std::string& journal, const std::string& kept) {
  // link refuses a name that already exists, so a leftover has to go first; finding none is the
  // usual case. The hard link then keeps the contents reachable after the first name is removed.
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) {
    return base::errorf("keep {} before its rollback: {}", journal, std::strerror(errno));
  }
  if (::link(journal.c_str(), kept.c_str()) != 0) {
    return base::errorf("keep {} before its rollback: {}", journal, std::strerror(errno));
  }
  return {};
}

}  // namespace

// Renames the file and then those companions that exist, returning the new path. The set moves
// together or not at all: a failure on a companion renames everything moved so far back before the
// error is returned.
base::Result<std::string> moveAside(const std::string& path, const std::vector<Companion>& companions,
                                    std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The time is UTC. tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 202403. The
  // zero-padded fixed width makes name order follow time order, which the sort in copiesAside
  // relies on.
  const std::string stem = fmt::format("{}{}{:04}{:02}{:02}T{:02}{:02}{:02}Z", path, kDamaged, tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A name nothing of ours holds yet, companions included.
  std::string copy = stem;
  // A second copy within the same second gets "-2", the next "-3". Companion names are tested too
  // because the whole set shares one stem, and rename would silently replace a file already there.
  for (int n = 2;; ++n) {
    bool taken = exists(copy);
    for (const auto& c : companions) taken = taken || exists(copy + c.to);
    if (!taken) break;
    copy = fmt::format("{}-{}", stem, n);
  }
  if (::rename(path.c_str(), copy.c_str()) != 0) {
    return base::errorf("move {} aside: {}", path, std::strerror(errno));
  }
  // What was moved, to move back when a later rename fails.
  std::vector<std::pair<std::string, std::string>> moved{{path, copy}};
  auto undo = [&](base::Error why) -> base::Error {
    // Goes back in reverse order and stops at the first rename that fails, reporting both the
    // original error and the file left under its new name.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (::rename(it->second.c_str(), it->first.c_str()) != 0) {
        return base::errorf("{}; moving {} back to {} failed too: {}", why, it->second, it->first,
                            std::strerror(errno));
      }
    }
    return why;
  };
  for (const auto& c : companions) {
    const std::string from = path + c.from;
    const std::string to = copy + c.to;
    if (!exists(from)) continue;
    // Looked at again just before the move, since rename would overwrite the target without an
    // error.
    if (exists(to)) return undo(base::errorf("move {} aside: {} is taken", from, to));
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return undo(base::errorf("move {} aside: {}", from, std::strerror(errno)));
    }
    moved.emplace_back(from, to);
  }
  return copy;
}

// Gives the user-facing reason why a JSON file was refused, testing from the coarsest fault to the
// finest. Blank text, a parse failure and a non-object such as [1] are named; a well-formed object
// falls through to the last answer, that some value in it was not acceptable.
std::string jsonDamage(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "文件是空的";
  auto v = base::json::parse(text);
  if (!v) return "内容不是有效的 JSON";
  if (!v->is_object()) return "内容不是一个 JSON 对象";
  return "有一项的值不合要求";
}

// The ID is built from the copy's own name, so the start that moved the file and any later start
// that finds it produce the same ID. For example, config.json.damaged-S yields config-S. A name
// without the marker is used whole.
httpapi::Notice noticeOf(const Recovery& r, std::int64_t at) {
  const std::string file = std::filesystem::path(r.copy).filename().string();
  const auto mark = file.find(kDamaged);
  const std::string stamp = mark == std::string::npos ? file : file.substr(mark + kDamaged.size());
  httpapi::Notice n;
  n.Copy = r.copy;
  n.At = at;
  // The open functions below fill in a cause, while copiesAside leaves it empty; that alone
  // selects between the two wordings.
  const bool found = r.cause.empty();  // by a later start, which does not know why
  if (r.kind == "database") {
    // Each account has a folder of its own, and the notices are the machine's.
    n.ID = "database-" + std::filesystem::path(r.copy).parent_path().filename().string() + "-" + stamp;
    n.Message =
        (found ? std::string("账号数据库曾无法打开") : "账号数据库无法打开（" + r.cause + "）") +
        "，已新建一个空数据库：此前的商品、虚拟主播、直播间和直播记录都不在新数据库里。损坏的数据库已原样保留在 " +
        r.copy + "。";
  } else if (r.kind == "preferences") {
    n.ID = "preferences-" + stamp;
    n.Message = (found ? std::string("本机偏好设置文件曾无法读取，已改用默认值")
                       : "本机偏好设置文件无法读取（" + r.cause + "），现在使用默认值") +
                "（如语音缓存上限），请到「设置」重新调整。损坏的文件已原样保留在 " + r.copy + "。";
  } else {
    n.ID = "config-" + stamp;
    n.Message = (found ? std::string("设置文件曾无法读取，已改用默认设置")
                       : "设置文件无法读取（" + r.cause + "），现在使用默认设置") +
                "，请到「设置」重新填写。损坏的文件已原样保留在 " + r.copy + "。";
  }
  return n;
}

// Finds copies that moveAside left behind, listing settings first, then preferences, then
// databases, oldest first within each kind. The error text and cause stay empty, as file names do
// not carry them.
std::vector<Recovery> copiesAside(const std::string& appDir, const std::string& accountDir) {
  std::vector<Recovery> out;
  auto scan = [&](const std::string& dir, const std::string& name, const char* kind) {
    const std::string prefix = name + std::string(kDamaged);
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string f = it->path().filename().string();
      if (!f.starts_with(prefix)) continue;
      if (f.ends_with("-wal") || f.ends_with("-shm") || f.ends_with("-journal")) continue;  // a copy's companion
      std::error_code kindErr;
      // symlink_status does not follow links, so links are skipped along with directories.
      if (!std::filesystem::is_regular_file(it->symlink_status(kindErr))) continue;
      names.push_back(f);
    }
    // A folder that does not exist simply holds no copies. Other failures are logged, and the
    // names gathered before them are still returned.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      base::logf("notices: looking for damaged copies in {}: {}", dir, ec.message());
    }
    // The names carry the times they were moved aside.
    std::sort(names.begin(), names.end());
    for (const auto& f : names) out.push_back(Recovery{kind, base::join_path(dir, f), "", ""});
  };
  scan(appDir, "config.json", "config");
  scan(appDir, "preferences.json", "preferences");
  scan(accountDir, "quillon.db", "database");
  return out;
}

namespace {

// The text of the file at path, for the notice's words; "" when it cannot be read.
std::string textOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Opens the settings, replacing them only when the store reports damage; any other error is
// returned with the file untouched. recovered is set once the move has succeeded, even if the
// second open then fails, so the caller must check both.
base::Result<std::shared_ptr<config::Store>> openSettings(const std::string& path, std::optional<Recovery>& recovered,
                                                          std::chrono::system_clock::time_point now) {
  auto cfg = config::Open(path);
  if (cfg || !base::is(cfg.error(), config::ErrDamaged)) return cfg;
  // The text has to be read before the move, after which path no longer names the damaged file.
  const std::string cause = jsonDamage(textOf(path));
  auto copy = moveAside(path, {}, now);
  if (!copy) return base::errorf("{}; {}", cfg.error(), copy.error());
  recovered = Recovery{"config", *copy, cfg.error().text(), cause};
  return config::Open(path);
}

base::Result<std::shared_ptr<config::PreferenceStore>> openPreferences(const std::string& path,
                                                                       std::optional<Recovery>& recovered,
                                                                       std::chrono::system_clock::time_point now) {
  // Follows the same steps as openSettings, with the preference store's own damage error deciding
  // whether the file is moved.
  auto prefs = config::PreferenceStore::Open(path);
  if (prefs || !base::is(prefs.error(), config::ErrDamagedPreferences)) return prefs;
  const std::string cause = jsonDamage(textOf(path));
  auto copy = moveAside(path, {}, now);
  if (!copy) return base::errorf("{}; {}", prefs.error(), copy.error());
  recovered = Recovery{"preferences", *copy, prefs.error().text(), cause};
  return config::PreferenceStore::Open(path);
}

base::Result<std::shared_ptr<store::SQLite>> openDatabase(const std::string& path, std::optional<Recovery>& recovered,
                                                          std::chrono::system_clock::time_point now) {
  const std::string kept = path + kKeptJournal;
  store::OpenOptions options;
  // Rolling back uses up the journal, and only afterwards may the database turn out to be damaged.
  // Linking it beforehand lets moveAside put database and journal side by side again.
  options.beforeRollback = [&] { return keepJournal(path + "-journal", kept); };
  auto db = store::NewSQLite(path, options);
  if (db) {
    // Sound: the journal's second name, if one was kept, is of no use.
    (void)::unlink(kept.c_str());
    return db;
  }
  // A start that cannot tell leaves a kept journal where it is, for the start that can.
  if (!base::is(db.error(), store::ErrDamaged)) return db;
  auto copy = moveAside(path, databaseCompanions(), now);
  if (!copy) return base::errorf("{}; {}", db.error(), copy.error());
  recovered = Recovery{"database", *copy, db.error().text(), "数据库文件已损坏"};
  // The companions went with the old file, so the new database starts without a log or journal
  // that belongs to another one.
  return store::NewSQLite(path);
}

// The first player set wins and later calls change nothing. It must not be null, because real()
// waits for a non-null pointer. Waiters are woken after the lock is released, so they can take it
// at once.
void DeferredPlayer::set(std::shared_ptr<audio::Player> real) {
  {
    base::MutexLock lk(mu_);
    if (real_) return;
    real_ = std::move(real);
  }
  set_.notify_all();
}

// Waits without a time limit. The returned shared pointer keeps the player alive and lets the
// forwarded call run without holding mu_.
std::shared_ptr<audio::Player> DeferredPlayer::real() {
  base::MutexLock lk(mu_);
  set_.wait(mu_, [&]() REQUIRES(mu_) { return real_ != nullptr; });
  return real_;
}

// These forwarders block until set() has been called, even plain queries such as Status and
// QueueLen. The thread that is to call set() must therefore not use them first.
base::Error DeferredPlayer::Clear() { return real()->Clear(); }
std::vector<types::AudioRef> DeferredPlayer::ClearAll() { return real()->ClearAll(); }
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

// Writes one line of JSON; the newline tells the reader where it ends.
void writeHandshake(int fd, const handshake& h) {
  std::string line = base::json::encode(h);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may accept only part of the line: if it takes 60 of 100 bytes, the next round sends
    // the remaining 40 from where it stopped. An interrupted call is repeated, and any other
    // failure ends the attempt without a report.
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
  // A process whose parent is already pid 1 has no parent worth watching, so no task is started
  // and the caller gets false.
  if (first <= 1) return false;
  return tasks.go("parent watch", [parent = std::move(parent), interval, gone = std::move(gone),
                                   first](const base::Context& ctx) {
    while (!ctx.wait_for(interval)) {
      // Compares with the first parent instead of testing for 1, since an orphan can be adopted by
      // another process than pid 1. If the wait ends the loop first, gone is not called.
      if (parent() != first) {
        gone(first);
        return;
      }
    }
  });
}

void exitWithParent(base::TaskGroup& tasks) {
  // Any non-empty value turns the watch off, even "0".
  const char* off = std::getenv("QUILLON_NO_PARENT_WATCH");
  if (off && *off) return;
  watchParent(tasks, [] { return ::getppid(); }, std::chrono::seconds(2), [](pid_t old) {
    base::logf("parent process {} is gone, exiting", old);
    // _Exit ends the process at once, running no destructors or atexit handlers, so nothing can
    // hold up the exit.
    std::_Exit(0);
  });
}

// Raises the soft limit on open files as far as allowed and reports the limit before and after.
// Failure is not fatal: now keeps the old value and err says why.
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
    // A soft limit may not exceed the hard one, hence the minimum: an unlimited hard limit and a
    // kernel value of 10000 give 10000.
    wanted.push_back(std::min(rl.rlim_max, static_cast<rlim_t>(per_process)));
  }
  wanted.push_back(std::min(rl.rlim_max, static_cast<rlim_t>(OPEN_MAX)));
#endif
  for (rlim_t want : wanted) {
    // This keeps the function from ever lowering the limit. With a soft limit of 256 and a hard
    // one of 4096 it asks for 4096; if the soft limit is 4096 already, it returns without calling
    // setrlimit.
    if (want <= rl.rlim_cur) return out;  // as high as it goes already
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      out.now = static_cast<std::uint64_t>(want);
      out.err = {};
      return out;
    }
    // The error is provisional: a later candidate that succeeds clears it, and otherwise the
    // latest refusal is reported.
    out.err = base::errorf("setrlimit to {}: {}", static_cast<std::uint64_t>(want), std::strerror(errno));
  }
  return out;
}

}  // namespace quillon

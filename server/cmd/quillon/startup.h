// The pieces of the server's start-up that main wires together: the access token, the folders
// and files, the player made after the hand-shake, the hand-shake line and the parent watch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "audio/player.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "config/config.h"
#include "config/preferences.h"
#include "httpapi/notices.h"
#include "store/store.h"

namespace quillon {

// The account key used while nobody is signed in.
inline constexpr const char* kGuestKey = "_guest";

// 48 lower-case hex characters from 24 bytes of the secure random source.
base::Result<std::string> newToken();

// The application folder: the user's configuration folder joined with "Quillon", or "./Quillon"
// when that folder cannot be determined.
std::string appDir();
std::string configPath();
std::string sessionPath();
// The start-up notices not dismissed yet, and the copies whose notices were dismissed.
std::string noticesPath();
std::string dismissedNoticesPath();
// This machine's preferences, beside the settings.
std::string preferencesPath();

// The account database's path inside the application folder dir; creates the account's folder
// and moves an older version's database into the first signed-in account that has none.
std::string accountDBPathIn(const std::string& dir, const std::string& account);
std::string accountDBPath(const std::string& account);

// A file that goes aside with another: "<path><from>" becomes "<copy><to>".
struct Companion {
  std::string from;
  std::string to;
};

// Moves a damaged file aside, beside it, as "<path>.damaged-<UTC time>" (a number added when
// that name is taken), and each of its companions that exists with it; returns the copy's path.
// The files are renamed, never copied or rewritten. An error when they could not all be moved:
// those moved already are moved back, so that the file and its companions stay where they were.
base::Result<std::string> moveAside(const std::string& path, const std::vector<Companion>& companions,
                                    std::chrono::system_clock::time_point now);

// What start-up did by itself about a damaged file, or found that an earlier start did.
struct Recovery {
  std::string kind;    // "config", "preferences" or "database"
  std::string copy;    // the damaged file's new path
  std::string reason;  // why, for the log; empty for a copy found later
  std::string cause;   // why, in the operator's words; empty for a copy found later
};

// What is wrong with the text of a settings or preferences file that holds none, in the
// operator's words.
std::string jsonDamage(std::string_view text);

// The page's notice of a recovery, in the operator's words. Its id is the copy's: its kind, the
// account's folder for a database, and the part of its name after ".damaged-".
httpapi::Notice noticeOf(const Recovery& r, std::int64_t at);

// The damaged copies that lie beside the settings and the preferences in appDir and beside the
// account's database in accountDir (their companions left out), oldest first.
std::vector<Recovery> copiesAside(const std::string& appDir, const std::string& accountDir);

// The settings of path. A file that holds no settings is moved aside and the defaults are used
// (and written in its place); recovered then says so. A file that cannot be read or written is
// not damage: that fails.
base::Result<std::shared_ptr<config::Store>> openSettings(const std::string& path, std::optional<Recovery>& recovered,
                                                          std::chrono::system_clock::time_point now);

// The preferences of path, by the same rule: a file that holds no preferences is moved aside
// and the defaults are used (the file is written again at the first change); recovered then
// says so. A file that cannot be read is not damage: that fails.
base::Result<std::shared_ptr<config::PreferenceStore>> openPreferences(const std::string& path,
                                                                       std::optional<Recovery>& recovered,
                                                                       std::chrono::system_clock::time_point now);

// The account's database at path. A file SQLite refuses (ErrDamaged of store) is moved aside
// with its write-ahead log, its index and its journal as they were, and a fresh database made in
// its place; recovered then says so. A journal SQLite must roll back before it can judge the file
// is kept first (a second name for it), and goes with the copy. A full or read-only disk is not
// damage: that fails.
base::Result<std::shared_ptr<store::SQLite>> openDatabase(const std::string& path, std::optional<Recovery>& recovered,
                                                          std::chrono::system_clock::time_point now);

// The hand-shake record written once on standard output.
struct handshake {
  std::int64_t Port = 0;
  std::string Token;

  static constexpr const char* json_name = "handshake";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("port", &handshake::Port), field("token", &handshake::Token)};
  }
};

// The server's one Player while its real one is made on a task of its own: the audio system's
// set-up (SDL's, and the opening of the first device) takes milliseconds to a tenth of a second,
// and the hand-shake promises no player. Every call waits until set has given the real player
// (the device player, or the silent one), then goes to it.
class DeferredPlayer final : public audio::Player {
 public:
  // The real player, once; calls waiting for it go on.
  void set(std::shared_ptr<audio::Player> real);

  base::Error Clear() override;
  std::vector<types::AudioRef> ClearAll() override;
  base::Result<std::vector<audio::Device>> Devices() override;
  base::Error Enqueue(types::AudioRef ref, audio::Priority p) override;
  std::shared_ptr<audio::EventChan> Events() override;
  int QueueLen() override;
  base::Error SetDevice(const std::string& id) override;
  base::Error Stop() override;
  void SetGap(std::chrono::nanoseconds gap) override;
  audio::Status Status() override;
  std::set<std::string> ClipPaths() override;

 private:
  std::shared_ptr<audio::Player> real();

  base::Mutex mu_;
  base::CondVar set_;  // bound to mu_
  std::shared_ptr<audio::Player> real_ GUARDED_BY(mu_);
};

// Writes the hand-shake line to fd and flushes it; a failed write is ignored.
void writeHandshake(int fd, const handshake& h);

// Polls parent() every interval in a task of tasks; when it differs from the id first seen, calls
// gone(old id) once and stops; the group's end stops it too. Returns false (and starts nothing)
// when the first id is 1 or less.
bool watchParent(base::TaskGroup& tasks, std::function<pid_t()> parent, base::Duration interval,
                 std::function<void(pid_t)> gone);

// The parent watch of the server, in a task of tasks: off when QUILLON_NO_PARENT_WATCH holds any
// value; otherwise ends the process with exit code 0 as soon as the parent is gone.
void exitWithParent(base::TaskGroup& tasks);

// The soft limit on open files before and after raiseOpenFiles.
struct OpenFiles {
  std::uint64_t before = 0;
  std::uint64_t now = 0;
  base::Error err;  // why it could not be raised; the limit then stays as it was
};

// Raises the soft limit on open files to the hard limit, so that connections, the database, the
// output device and speech files never run short (a macOS application starts with 256). On
// macOS the hard limit may read unlimited, so the limit asked for is clamped to what the system
// allows a process.
OpenFiles raiseOpenFiles();

}  // namespace quillon

// A folder kept under a size bound, the least recently used of its entries going first: the
// speech cache and the drive's download cache.
//
// The owner knows what one entry is (a clip file; a drive file with its type file), when it was
// last used, which entries are in use and how one is removed safely; FolderBound keeps the
// running total that writers add to and runs the owner's sweep on a task of its own: once at
// start, then whenever the total passes the limit. oldest_first plans which entries a sweep
// removes. Nothing here opens a file: a walk reads names, sizes and modification times only.
//
// Threads: added, sweep_now and exclusive may be called from any thread. One sweep runs at a
// time (sweep_now and exclusive wait for one under way); writers never wait for a sweep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/task_group.h"
#include "base/time_source.h"

namespace base {

// One file of a folder as a walk found it.
struct FolderFile {
  std::string name;
  std::uint64_t bytes = 0;
  WallTime mtime;
};

// The regular files directly in dir, by lstat: links and sub-folders are left out. None when
// dir does not exist or cannot be read.
std::vector<FolderFile> list_files(const std::string& dir);

// The regular file at path as list_files would find it; none when it is not one (or is gone).
std::optional<FolderFile> stat_file(const std::string& path);

// Sets the file's modification time to now (its last use); false when that fails.
bool touch_file(const std::string& path);

// What a sweep removes as a whole: one file, or a file with its companions.
struct FolderEntry {
  std::string key;
  std::vector<FolderFile> files;
  WallTime last_used;
  bool keep = false;  // in use, or too fresh to judge: never removed

  std::uint64_t bytes() const;
};

// The entries to remove, in this order, so that total (the folder's size) comes to at most
// target: the least recently used first (the key decides between two used at the same time),
// kept ones passed over. Every removable entry when even that does not reach target.
std::vector<std::size_t> oldest_first(const std::vector<FolderEntry>& entries, std::uint64_t total,
                                      std::uint64_t target);

class FolderBound {
 public:
  // One sweep over the folder: removes the least recently used entries when the folder holds
  // more than limit bytes, until at most target are left; answers the bytes left. A sweep comes
  // down to nine tenths of the limit, so that the next few writes do not start another one.
  using Sweep = std::function<std::uint64_t(std::uint64_t limit, std::uint64_t target)>;

  // name: the folder's name in the log and its task's name. limit is read at every check.
  FolderBound(std::string name, std::function<std::uint64_t()> limit, Sweep sweep);
  ~FolderBound();
  FolderBound(const FolderBound&) = delete;
  FolderBound& operator=(const FolderBound&) = delete;

  // Starts the task: a sweep at once, then one whenever the running total passes the limit.
  // Later calls do nothing.
  void start() EXCLUDES(mu_);
  // A writer put this many bytes into the folder.
  void added(std::uint64_t bytes) EXCLUDES(mu_);
  // A sweep on the caller's thread (the limit went down); the bytes left.
  std::uint64_t sweep_now() EXCLUDES(sweep_mu_, mu_);
  // Runs fn with no sweep under way (a clearing of the folder); fn answers the bytes left,
  // which become the running total.
  std::uint64_t exclusive(const std::function<std::uint64_t()>& fn) EXCLUDES(sweep_mu_, mu_);
  // The running total: what the last sweep left plus what was added since.
  std::uint64_t total() EXCLUDES(mu_);

 private:
  std::uint64_t run(const std::function<std::uint64_t()>& fn) REQUIRES(sweep_mu_) EXCLUDES(mu_);
  std::uint64_t sweep_once() EXCLUDES(sweep_mu_, mu_);

  const std::string name_;
  const std::function<std::uint64_t()> limit_;
  const Sweep sweep_;

  // Held for a whole sweep, file walk included; only sweeps take it, before mu_.
  Mutex sweep_mu_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  CondVar wake_;  // bound to mu_: a sweep is due, or the bound ends
  std::uint64_t total_ GUARDED_BY(mu_) = 0;
  std::uint64_t added_while_ GUARDED_BY(mu_) = 0;  // added during the sweep under way
  bool sweeping_ GUARDED_BY(mu_) = false;
  bool due_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;
  TaskGroup tasks_;  // the sweeping task; last, so that it ends before the rest goes
};

}  // namespace base

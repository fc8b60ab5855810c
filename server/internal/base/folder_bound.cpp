/*
 * Walks folders, plans what to delete and runs the owner's sweeps while keeping a running byte
 * total. Writers report to added, which marks a sweep as due once the total passes the limit and
 * wakes the task made by start. The task, sweep_now and exclusive all go through run, which
 * replaces the total with what is left plus what was written meanwhile. sweep_mu_ is taken first
 * and held for the whole sweep; mu_ is held just for short updates, so the owner's callbacks run
 * without it.
 */
#include "base/folder_bound.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/paths.h"

namespace base {

std::vector<FolderFile> list_files(const std::string& dir) {
  std::vector<FolderFile> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const int dfd = ::dirfd(d);
  while (const struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A file deleted since readdir fails the fstatat and is passed over instead of ending the
    // walk.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(FolderFile{name, static_cast<std::uint64_t>(st.st_size), mtime_of(st)});
  }
  ::closedir(d);
  return out;
}

std::optional<FolderFile> stat_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto slash = path.find_last_of('/');
  return FolderFile{slash == std::string::npos ? path : path.substr(slash + 1), static_cast<std::uint64_t>(st.st_size),
                    mtime_of(st)};
}

// A null time pointer sets both access and modification time to now.
bool touch_file(const std::string& path) { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0; }

std::uint64_t FolderEntry::bytes() const {
  std::uint64_t n = 0;
  for (const FolderFile& f : files) n += f.bytes;
  return n;
}

std::vector<std::size_t> oldest_first(const std::vector<FolderEntry>& entries, std::uint64_t total,
                                      std::uint64_t target) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].keep) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].last_used != entries[b].last_used) return entries[a].last_used < entries[b].last_used;
    return entries[a].key < entries[b].key;
  });
  std::vector<std::size_t> out;
  for (std::size_t i : order) {
    // Tested before each pick: three entries of 10 with target 15 go 30, 20, 10, so two are picked
    // and the third stays.
    if (total <= target) break;
    out.push_back(i);
    const std::uint64_t b = entries[i].bytes();
    // The entries may add up to more than the total given; unsigned subtraction would then wrap to
    // a huge number.
    total = b > total ? 0 : total - b;
  }
  return out;
}

FolderBound::FolderBound(std::string name, std::function<std::uint64_t()> limit, Sweep sweep)
    : name_(std::move(name)), limit_(std::move(limit)), sweep_(std::move(sweep)), tasks_(name_) {}

FolderBound::~FolderBound() {
  {
    MutexLock lk(mu_);
    // Set under mu_, so the task cannot miss it between testing its condition and going to sleep.
    // close comes after, while the members the task uses still exist.
    ending_ = true;
  }
  wake_.notify_all();
  tasks_.close();
}

void FolderBound::start() {
  {
    MutexLock lk(mu_);
    if (started_) return;
    started_ = true;
  }
  tasks_.go("sweep", [this](const Context&) {
    sweep_once();
    for (;;) {
      {
        MutexLock lk(mu_);
        wake_.wait(mu_, [&]() REQUIRES(mu_) { return due_ || ending_; });
        if (ending_) return;
      }
      sweep_once();
    }
  });
}

void FolderBound::added(std::uint64_t bytes) {
  const std::uint64_t limit = limit_();
  MutexLock lk(mu_);
  total_ += bytes;
  if (sweeping_) {
    // Counted in total_ too, which stands if the sweep fails; run uses this separate count when it
    // succeeds.
    added_while_ += bytes;
    return;
  }
  if (started_ && !due_ && total_ > limit) {
    due_ = true;
    wake_.notify_all();
  }
}

std::uint64_t FolderBound::total() {
  MutexLock lk(mu_);
  return total_;
}

std::uint64_t FolderBound::run(const std::function<std::uint64_t()>& fn) {
  {
    MutexLock lk(mu_);
    sweeping_ = true;
    due_ = false;
    added_while_ = 0;
  }
  std::uint64_t left = 0;
  bool ok = true;
  try {
    left = fn();
  } catch (...) {
    // The exception stops here, and total_ keeps its old value plus the writes made since.
    ok = false;
    logf("[{}] sweep failed: {}", name_, exception_text(std::current_exception()));
  }
  const std::uint64_t limit = limit_();
  MutexLock lk(mu_);
  if (ok) total_ = left + added_while_;
  sweeping_ = false;
  // Writes during the sweep may have passed the bound after the walk: another sweep then.
  if (started_ && added_while_ > 0 && total_ > limit) {
    due_ = true;
    wake_.notify_all();
  }
  return total_;
}

std::uint64_t FolderBound::sweep_once() {
  MutexLock sw(sweep_mu_);
  const std::uint64_t limit = limit_();
  // Limit 100 gives target 90; below 10 the division gives 0 and the target is the limit itself.
  const std::uint64_t target = limit - limit / 10;
  return run([&] { return sweep_(limit, target); });
}

std::uint64_t FolderBound::sweep_now() { return sweep_once(); }

std::uint64_t FolderBound::exclusive(const std::function<std::uint64_t()>& fn) {
  MutexLock sw(sweep_mu_);
  return run(fn);
}

}  // namespace base

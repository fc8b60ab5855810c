/*
 * Keeps the clip folder within its bound and remembers which name endings occur in it. Added feeds
 * both sides: the ending goes to the set that Candidates reads, the bytes to the bound, which
 * calls back into sweep. Sweep and Clear list the folder, ask which clips are held and unlink from
 * the rest. The lock here guards the endings only, and files can change during a pass, so sweep
 * looks at each one again before removing it.
 */
#include "tts/speech_cache.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/paths.h"

namespace tts {

namespace {

// For log lines only; the division drops the fraction, so 700 KiB shows as 0 MB.
constexpr std::uint64_t kMiB = 1 << 20;

// The player gives paths while the folder listing gives bare names, so only the last part can be
// compared.
std::string fileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A clip's name: the 64 lower-case hex digits of its key, ".", and its ending.
constexpr std::size_t kKeyLength = 64;

bool isKey(std::string_view s) {
  return s.size() == kKeyLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint64_t sumOf(const std::vector<base::FolderFile>& files) {
  std::uint64_t n = 0;
  for (const base::FolderFile& f : files) n += f.bytes;
  return n;
}

}  // namespace

SpeechCache::SpeechCache(SpeechCacheOptions opts)
    : opts_(std::move(opts)),
      bound_(
          "speech cache", [this] { return limit(); },
          [this](std::uint64_t limit, std::uint64_t target) { return sweep(limit, target); }) {}

void SpeechCache::Start() { bound_.start(); }

// The names lock is released before the bound is told, because a sweep takes that lock itself in
// learn.
void SpeechCache::Added(const std::string& name, std::uint64_t bytes) {
  {
    base::MutexLock lk(namesMu_);
    learnLocked(name);
  }
  bound_.added(bytes);
}

std::vector<std::string> SpeechCache::Candidates(const std::string& key) {
  base::MutexLock lk(namesMu_);
  // Read under the lock, so lookups that arrive together wait for one listing instead of each
  // making their own.
  if (!listed_) {
    for (const base::FolderFile& f : base::list_files(opts_.dir)) learnLocked(f.name);
    listed_ = true;
  }
  std::vector<std::string> names;
  names.reserve(endings_.size());
  // The set is sorted and the prefix is the same, so the names ascend too: "fallback.mp3" comes
  // before "mp3".
  for (const std::string& ending : endings_) names.push_back(key + "." + ending);
  return names;
}

// Endings are added and never taken out; one whose clips are gone costs each lookup one more name
// to try.
void SpeechCache::learn(const std::vector<base::FolderFile>& files) {
  base::MutexLock lk(namesMu_);
  for (const base::FolderFile& f : files) learnLocked(f.name);
  listed_ = true;
}

void SpeechCache::learnLocked(const std::string& name) {
  // The length is tested first, since the index and the substr rely on it. The shortest name
  // accepted has 66 characters: 64 digits, the dot and one more.
  if (name.size() <= kKeyLength + 1 || name[kKeyLength] != '.' ||
      !isKey(std::string_view(name).substr(0, kKeyLength))) {
    return;
  }
  // Everything after the first dot, so "fallback.mp3" stays whole.
  std::string ending = name.substr(kKeyLength + 1);
  if (ending.ends_with(".tmp")) return;  // a clip being written is never served
  endings_.insert(std::move(ending));
}

void SpeechCache::Sweep() { (void)bound_.sweep_now(); }

std::uint64_t SpeechCache::limit() const { return opts_.limitBytes ? opts_.limitBytes() : 0; }

std::set<std::string> SpeechCache::inUseNames() const {
  std::set<std::string> names;
  if (!opts_.inUse) return names;
  for (const std::string& path : opts_.inUse()) names.insert(fileName(path));
  return names;
}

CacheUsage SpeechCache::Usage() {
  const std::vector<base::FolderFile> files = base::list_files(opts_.dir);
  learn(files);
  return CacheUsage{sumOf(files), limit(), files.size()};
}

std::uint64_t SpeechCache::sweep(std::uint64_t limit, std::uint64_t target) {
  const std::vector<base::FolderFile> files = base::list_files(opts_.dir);
  learn(files);
  std::uint64_t total = sumOf(files);
  if (total <= limit) return total;
  // Asked after the walk, so a clip queued meanwhile is among them.
  const std::set<std::string> held = inUseNames();
  const base::WallTime now = std::chrono::system_clock::now();
  std::vector<base::FolderEntry> entries;
  entries.reserve(files.size());
  for (const base::FolderFile& f : files) {
    // A modification time in the future gives a negative age, which also counts as fresh.
    const bool keep = held.contains(f.name) || now - f.mtime < opts_.freshFor;
    // One file per entry, in the order of files, so an index from oldest_first leads to exactly
    // one clip.
    entries.push_back(base::FolderEntry{f.name, {f}, f.mtime, keep});
  }
  std::size_t removed = 0;
  std::uint64_t freed = 0;
  for (std::size_t i : base::oldest_first(entries, total, target)) {
    const base::FolderFile& was = entries[i].files.front();
    const std::string path = base::join_path(opts_.dir, was.name);
    const std::optional<base::FolderFile> is = base::stat_file(path);
    if (!is) {
      // total is unsigned; the min keeps it from wrapping round below zero.
      total -= std::min(total, was.bytes);  // gone meanwhile
      continue;
    }
    if (is->mtime != was.mtime) continue;  // a cache hit used it since the walk
    // A file that cannot be unlinked stays in the total, and the pass moves on to the next.
    if (::unlink(path.c_str()) != 0) continue;
    total -= std::min(total, is->bytes);
    freed += is->bytes;
    ++removed;
  }
  base::logf("[tts] speech cache over its bound of {} MB: removed {} files ({} MB), {} MB left", limit / kMiB, removed,
             freed / kMiB, total / kMiB);
  return total;
}

CacheUsage SpeechCache::Clear() {
  // The lambda returns the bytes that remain, which gives the bound its new total.
  bound_.exclusive([this] {
    const std::vector<base::FolderFile> files = base::list_files(opts_.dir);
    const std::set<std::string> held = inUseNames();
    const base::WallTime now = std::chrono::system_clock::now();
    std::uint64_t total = sumOf(files);
    for (const base::FolderFile& f : files) {
      if (held.contains(f.name) || now - f.mtime < opts_.freshFor) continue;
      if (::unlink(base::join_path(opts_.dir, f.name).c_str()) == 0) total -= std::min(total, f.bytes);
    }
    return total;
  });
  // Lists the folder again, so clips written during the clearing are counted in the answer.
  CacheUsage u = Usage();
  base::logf("[tts] speech cache cleared: {} files ({} MB) kept", u.Files, u.UsedBytes / kMiB);
  return u;
}

}  // namespace tts

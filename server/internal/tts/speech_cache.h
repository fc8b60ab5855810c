// The speech cache folder kept under a bound: every file in it counts, and the least recently
// used clips go first. "Last used" is a clip file's modification time, which every cache hit
// sets to now, so the order survives restarts; a fallback clip is never touched (its ten minutes
// run from when it was written). A sweep judges by name, size and modification time only and
// never opens a clip; it runs on a task of its own at start and whenever the running total of
// what was written passes the bound. It never removes a clip the player holds (waiting, being
// prepared, ready or playing), nor a file used within the last minute (just written, or just
// handed to a caller that is about to queue it).
//
// One SpeechCache serves the whole server; the speech clients, made afresh for every synthesis,
// tell it what they wrote. All methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/folder_bound.h"

namespace tts {

// Files used this recently are never removed.
inline constexpr std::chrono::minutes kCacheFreshFor{1};

struct CacheUsage {
  std::uint64_t UsedBytes = 0;   // every file in the folder
  std::uint64_t LimitBytes = 0;  // the bound
  std::uint64_t Files = 0;
};

struct SpeechCacheOptions {
  std::string dir;                               // the cache folder
  std::function<std::uint64_t()> limitBytes;     // the bound, read at every check
  std::function<std::set<std::string>()> inUse;  // the player's clip files (Player::ClipPaths)
  std::chrono::nanoseconds freshFor = kCacheFreshFor;
};

class SpeechCache {
 public:
  explicit SpeechCache(SpeechCacheOptions opts);
  SpeechCache(const SpeechCache&) = delete;
  SpeechCache& operator=(const SpeechCache&) = delete;

  const std::string& dir() const { return opts_.dir; }

  // Starts the sweeping task: a sweep at once, then one whenever the cache grows past its bound.
  // Start-up calls it once the hand-shake line is out, so that it never delays the line.
  void Start();
  // A clip of this many bytes was written.
  void Added(std::uint64_t bytes);
  // Brings the folder within its bound now, on the caller's thread (the bound went down).
  void Sweep();
  // The folder as it is: bytes and files, with the bound.
  CacheUsage Usage();
  // Removes every file but those kept (held by the player, or used within the last minute);
  // answers what is left.
  CacheUsage Clear();

 private:
  std::uint64_t limit() const;
  std::uint64_t sweep(std::uint64_t limit, std::uint64_t target);
  // The names of the files to keep among those of the folder.
  std::set<std::string> inUseNames() const;

  const SpeechCacheOptions opts_;
  // Last: its task ends before the rest goes.
  base::FolderBound bound_;
};

}  // namespace tts

// The speech cache folder kept under a bound: every file in it counts, and the least recently
// used clips go first. "Last used" is a clip file's modification time, which every cache hit
// sets to now, so the order survives restarts; a fallback clip is never touched (its ten minutes
// run from when it was written). A sweep judges by name, size and modification time only and
// never opens a clip; it runs on a task of its own at start and whenever the running total of
// what was written passes the bound. It never removes a clip the player holds (waiting, being
// prepared, ready or playing), nor a file used within the last minute (just written, or just
// handed to a caller that is about to queue it). A fallback clip, whose time a hit leaves, is
// handed out with its bytes (tts::client), so that taking its file changes nothing for it.
//
// A lookup never reads the folder: a clip of a key is named by the key, ".", and an ending (the
// extension, or "fallback." and the extension), and the cache keeps the endings the folder's
// names have had, so that a lookup examines those few names whatever the folder holds (a read of
// a folder of 20 000 clips costs tens of milliseconds). The folder is read for them once, by the
// first lookup or the first sweep, whichever comes first; from then on every clip written here
// and every sweep keeps them up to date (a clip of a new ending that another program puts into
// the folder is found from the next sweep on).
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
#include <vector>

#include "base/folder_bound.h"
#include "base/mutex.h"

namespace tts {

// Files used this recently are never removed.
inline constexpr std::chrono::minutes kCacheFreshFor{1};

struct CacheUsage {
  std::uint64_t UsedBytes = 0;   // every file in the folder
  std::uint64_t LimitBytes = 0;  // the bound
  std::uint64_t Files = 0;
};

struct SpeechCacheOptions {
  std::string dir;                                    // the cache folder
  std::function<std::uint64_t()> limitBytes = {};     // the bound, read at every check
  std::function<std::set<std::string>()> inUse = {};  // the player's clip files (Player::ClipPaths)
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
  // A clip of this many bytes was written under name (in the folder).
  void Added(const std::string& name, std::uint64_t bytes);
  // The names the folder may hold for key (key, ".", each ending known), in ascending order.
  std::vector<std::string> Candidates(const std::string& key);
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
  // Takes the endings of the clips among files, a whole listing of the folder.
  void learn(const std::vector<base::FolderFile>& files) EXCLUDES(namesMu_);
  void learnLocked(const std::string& name) REQUIRES(namesMu_);

  const SpeechCacheOptions opts_;
  base::Mutex namesMu_;
  bool listed_ GUARDED_BY(namesMu_) = false;  // the folder was read for the endings
  std::set<std::string> endings_ GUARDED_BY(namesMu_);
  // Last: its task ends before the rest goes.
  base::FolderBound bound_;
};

}  // namespace tts

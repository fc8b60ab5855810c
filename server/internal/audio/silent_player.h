// The silent fallback player: used when the audio system cannot start. It accepts clips in
// priority order, "plays" one per interval without reading it, and sends the same sentence
// events as the device player, so the rest of the server keeps working; its status says that
// nothing is heard, so that a live room does not pass for a healthy one.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/player.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"

namespace audio {

// The interval start-up gives the fallback player.
inline constexpr std::chrono::milliseconds kFallbackInterval{1200};

class SilentPlayer final : public Player {
 public:
  // Use NewSilentPlayer.
  explicit SilentPlayer(std::chrono::nanoseconds interval);
  ~SilentPlayer() override;
  SilentPlayer(const SilentPlayer&) = delete;
  SilentPlayer& operator=(const SilentPlayer&) = delete;

  base::Error Clear() override;
  std::vector<types::AudioRef> ClearAll() override;
  // Always the one device "fake-default" ("Fake Output"): the id pages and settings may hold.
  base::Result<std::vector<Device>> Devices() override;
  // Accepted also after Stop (such a clip is never played).
  base::Error Enqueue(types::AudioRef ref, Priority p) override;
  std::shared_ptr<EventChan> Events() override;
  int QueueLen() override;
  // Accepts any id and changes nothing.
  base::Error SetDevice(const std::string& id) override;
  base::Error Stop() override;
  std::set<std::string> ClipPaths() override;
  // Silent, always: nothing it plays is heard.
  audio::Status Status() override;

  // The texts of every clip played so far, in order.
  std::vector<std::string> Played();

  // One tick: plays the next clip, if any. The ticking task calls it every interval.
  void playNext();

 private:
  struct queued {
    types::AudioRef ref;
    Priority p;
    long long seq;
  };
  void run();

  base::Mutex mu_;
  base::CondVar stopCond_;  // bound to mu_; wakes the ticking task on Stop
  std::vector<queued> queue_ GUARDED_BY(mu_);
  std::vector<std::string> played_ GUARDED_BY(mu_);
  long long seq_ GUARDED_BY(mu_) = 0;  // the next clip's; keeps counting across clears
  bool stopped_ GUARDED_BY(mu_) = false;
  const std::shared_ptr<EventChan> events_;
  const std::chrono::nanoseconds interval_;
  base::TaskGroup tasks_{"audio"};  // the ticking task; last, so that it ends first
};

// Starts a silent player that plays one clip per interval; the interval must be positive.
base::Result<std::shared_ptr<SilentPlayer>> NewSilentPlayer(std::chrono::nanoseconds interval);

}  // namespace audio

// The device player: plays the server's speech on a real output device through SDL2's audio
// subsystem.
//
// Clips wait in a priorityQueue; one consume task decodes each clip ahead of time into the
// device format (s16 little-endian, 2 channels, 48 kHz), appends the gap's silence and puts it
// among the ready clips (two by default), in the order they will play; SDL's audio thread only
// copies those prepared bytes out and reports "sentence.start" and "sentence.end"; a monitor
// task notices a device that went away or stopped calling back and reopens it. A clip is only
// ever cut by Clear (a script clip), ClearAll, SetDevice and Stop.
//
// Out of the queue are only the clip playing, the ready ones, and, while it is being decoded,
// the one the consume task prepares. The consume task takes a clip out of the queue only when
// a ready place is free, or when a waiting clip has a higher priority than the last ready one:
// it prepares that clip while the ready ones stay, then puts it before every lower one in one
// step; a ready clip that no longer fits goes back to the front of its priority, still
// prepared. So the next clip is ready whenever the playing one ends, with the time of two
// clips to decode the one after it (the gap stays exact on a busy machine too), and a higher
// clip is the next to sound once the playing one ends, given the time to decode it.
//
// Priorities: the consume task asks for more than a normal thread (raiseStagingPriority), and
// SDL raises its own audio thread as far as it may; neither stops playback when refused.
//
// SDL is one global per process: its audio subsystem is initialised by NewDevicePlayer and shut
// down by Stop. Run at most one DevicePlayer at a time in a process.
//
// Mapping onto SDL:
//  - Device ids are the lower-case hex text of the device name's bytes (SDL opens devices by
//    name), trailing zero bytes dropped, at least one byte kept.
//  - Default: the device whose name SDL_GetDefaultAudioInfo reports; where the driver cannot
//    tell (dummy, disk, ALSA), the first device SDL lists is the default.
//  - A device that goes away is noticed through SDL_AUDIODEVICEREMOVED (an event watch), since
//    SDL keeps calling the data callback of a removed device; where that report comes before the
//    device is live here (a device whose first write fails), through the device's status, which
//    swapDevice and the monitor read; a device that stops calling back is noticed by the monitor
//    after three silent ticks.
//  - SDL offers no period count; the device is asked for one 80 ms buffer and no format
//    changes (SDL converts when the hardware differs).
#pragma once

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/decode.h"
#include "audio/player.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"

namespace audio {

// Device format, fixed for the life of the player.
inline constexpr int kDeviceChannels = 2;
inline constexpr int kDeviceSampleRate = 48000;
inline constexpr int kDeviceBytesPerFrame = 4;
inline constexpr int kDevicePeriodMillis = 80;
inline constexpr int kDevicePeriods = 3;  // not expressible through SDL; kept for reference
inline constexpr std::chrono::milliseconds kMonitorInterval{1000};
inline constexpr int kStaleTicksLost = 3;
inline constexpr int kReopenEveryTicks = 5;
// The longest silence appended behind a clip; longer gaps are cut to it so that an absurd
// setting never becomes a huge allocation.
inline constexpr std::chrono::milliseconds kMaxGap{60000};

// Loss reasons, as Status and "device.lost" report them.
extern const char* const kReasonNoDevice;      // no device could be opened at start
extern const char* const kReasonStopped;       // the device went away
extern const char* const kReasonUnresponsive;  // the device stopped calling back

// Settings of a DevicePlayer; the defaults are those of the server. Tests shorten the timings.
struct DevicePlayerOptions {
  std::chrono::nanoseconds monitorTick = kMonitorInterval;
  int periodMillis = kDevicePeriodMillis;
  // Decodes one clip; empty means decodeToPCM. Runs on the consume task only.
  std::function<base::Result<PCM>(const types::AudioRef&)> decode;
  // Opens one SDL playback device (name nullptr: the default) with exactly this format, the
  // device left paused; empty means SDL_OpenAudioDevice. Runs with the player's device lock held.
  std::function<base::Result<SDL_AudioDeviceID>(const char* name, const SDL_AudioSpec& want)> open;
  // How many prepared clips wait behind the playing one (at least 1).
  int readyClips = 2;
  // Raises the consume task's priority, on that task, before it prepares anything; empty means
  // raiseStagingPriority. A failure is logged and the task goes on at the priority it has.
  std::function<base::Error()> raisePriority;
};

// The device id of a device identified by these bytes: lower-case hex, trailing zero bytes
// dropped, at least one byte kept ("00" for no bytes).
std::string deviceIDFromBytes(std::string_view bytes);

// Zero bytes for the silence of a gap of gapMs milliseconds (clamped to 0..kMaxGap) in the
// device format.
std::size_t silenceBytes(long long gapMs);

class DevicePlayer final : public Player {
 public:
  struct Private;  // construction key; use NewDevicePlayer
  DevicePlayer(const Private&, DevicePlayerOptions opts);
  ~DevicePlayer() override;
  DevicePlayer(const DevicePlayer&) = delete;
  DevicePlayer& operator=(const DevicePlayer&) = delete;

  base::Error Clear() override;
  std::vector<types::AudioRef> ClearAll() override;
  base::Result<std::vector<Device>> Devices() override;
  base::Error Enqueue(types::AudioRef ref, Priority p) override;
  std::shared_ptr<EventChan> Events() override;
  int QueueLen() override;
  base::Error SetDevice(const std::string& id) override;
  base::Error Stop() override;
  void SetGap(std::chrono::nanoseconds gap) override;
  audio::Status Status() override;
  std::set<std::string> ClipPaths() override;

  // Test aid: pauses the live device so that it stops calling back without telling the player.
  void pauseLiveDeviceForTest();
  // Test aid: lets the live device call back again.
  void resumeLiveDeviceForTest();
  // Test aid: how many prepared clips wait behind the playing one.
  std::size_t readyForTest();

 private:
  friend base::Result<std::shared_ptr<DevicePlayer>> NewDevicePlayer(DevicePlayerOptions);

  struct playback {
    std::string text;
    std::string path;               // the clip's file, when it has one
    types::ClipOwner owner;
    std::vector<std::uint8_t> pcm;  // device format, silence appended
    std::size_t speech = 0;         // bytes of pcm before the silence
    std::size_t pos = 0;
    Priority p = Priority::List;
    std::uint64_t gen = 0;        // gen_ when the clip was taken out of the queue
    std::uint64_t scriptGen = 0;  // scriptGen_ then
  };
  // A ready clip, with what it takes to put it back into the queue.
  struct staged {
    playback pb;
    Priority p = Priority::List;
    std::string path;
  };
  // One open SDL playback device; closing it waits for its callback to return.
  struct outputDevice {
    DevicePlayer* owner = nullptr;
    std::uint32_t token = 0;
    SDL_AudioDeviceID id = 0;
    ~outputDevice();
  };

  void startDevice();
  base::Error ensureDevice();
  base::Error swapDevice(const std::optional<std::string>& name);
  base::Result<std::unique_ptr<outputDevice>> openDevice(const std::optional<std::string>& name,
                                                         std::uint32_t token);
  static void sdlCallback(void* userdata, Uint8* stream, int len) noexcept;
  static int sdlEventWatch(void* userdata, SDL_Event* ev) noexcept;
  void onDeviceData(std::uint32_t token, std::uint8_t* out, std::size_t n) noexcept;
  void onDeviceStopped(std::uint32_t token);
  void onData(std::uint8_t* out, std::size_t n);
  void consume();
  std::optional<playback> stage(const queuedItem& item, std::uint64_t g, std::uint64_t sg,
                                std::optional<playback> prepared);
  // Whether a clear since the generations g and sg drops a clip of priority p.
  bool stale(Priority p, std::uint64_t g, std::uint64_t sg) const;
  void place(queuedItem item, playback pb) REQUIRES(queue_->mu);
  bool wantsNextLocked() const REQUIRES(queue_->mu);
  std::size_t readyPlaces() const;
  void interruptPlayback();
  void monitor();
  void checkDevice();
  void markLost(const std::string& reason);
  // The device of token was disabled by SDL: no longer live, and lost. Called with mu_ held.
  void markStopped(std::uint32_t token) REQUIRES(mu_);
  void markRestored();
  void emitEvent(EventType type, std::string text, types::ClipOwner owner = {});
  base::Result<std::vector<std::pair<Device, std::string>>> listDevices();

  const DevicePlayerOptions opts_;
  std::unique_ptr<priorityQueue> queue_;
  const std::shared_ptr<EventChan> events_;

  // mu_ guards device_, deviceName_, stopped_.
  base::Mutex mu_;
  std::unique_ptr<outputDevice> device_ GUARDED_BY(mu_);
  std::optional<std::string> deviceName_ GUARDED_BY(mu_);  // none: the system default
  bool stopped_ GUARDED_BY(mu_) = false;

  // The hand-over from the consume task to the callback (the ready clips, in the order they
  // play: a higher priority first, then arrival), and the prepared clips it put back into the
  // queue, by their priority and sequence number there (together they name one waiting clip: a
  // clip put back numbers below the others of its priority). Both are guarded by the queue's mu,
  // so the queue and the ready clips change in one step; the consume task waits on the queue's
  // cond.
  std::deque<staged> ready_ GUARDED_BY(queue_->mu);
  std::map<std::pair<Priority, long long>, playback> putBack_ GUARDED_BY(queue_->mu);  // by priority and seq
  // The clip the consume task holds out of the queue while it prepares it.
  struct held {
    std::string text, path;
    types::ClipOwner owner;
  };
  std::optional<held> staging_ GUARDED_BY(queue_->mu);

  base::Mutex stopMu_;
  bool stopping_ GUARDED_BY(stopMu_) = false;  // the stop signal
  base::CondVar monitorCond_;  // bound to stopMu_; wakes the monitor on Stop

  // playMu_ guards cur_; taken before the queue's mu.
  base::Mutex playMu_ ACQUIRED_BEFORE(queue_->mu);
  std::optional<playback> cur_ GUARDED_BY(playMu_);

  base::Mutex statusMu_;
  bool lost_ GUARDED_BY(statusMu_) = false;
  std::string lostReason_ GUARDED_BY(statusMu_);
  int panics_ GUARDED_BY(statusMu_) = 0;
  std::string lastPanic_ GUARDED_BY(statusMu_);

  std::atomic<long long> gapMs_{0};
  // Generations: ClearAll moves gen_ on, Clear scriptGen_; a clip taken out of the queue before
  // the move is dropped when it is placed (every clip for gen_, a script clip for scriptGen_).
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<std::uint64_t> scriptGen_{0};
  std::atomic<std::uint32_t> devSeq_{0};
  std::atomic<std::uint32_t> liveDev_{0};
  std::atomic<std::uint64_t> livePair_{0};  // SDL id << 32 | token of the live device
  std::atomic<std::uint32_t> beat_{0};

  // Monitor task only.
  std::uint32_t prevBeat_ = 0;
  int staleTicks_ = 0;
  int lostTicks_ = 0;

  bool sdlUp_ = false;
  // The consume and monitor tasks; last, so that they end before anything they use goes.
  base::TaskGroup tasks_{"audio"};
};

// Starts SDL's audio subsystem and the player. Fails only when the audio system cannot start;
// without a usable device it still returns a player that reports the loss and keeps trying.
base::Result<std::shared_ptr<DevicePlayer>> NewDevicePlayer(DevicePlayerOptions opts = {});

}  // namespace audio

// The audio package's shared vocabulary: the Player every spoken clip goes through, its optional
// companions, queue priorities, playback events, output devices and the device player's
// waiting line.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "types/types.h"

namespace audio {

// Higher plays first; within one priority, first in, first out. A priority never interrupts the
// clip that plays, it only picks the next waiting one.
enum class Priority : int {
  List = 0,    // script chunks of the speaking loop
  Normal = 1,  // thank-you lines, "normal" inserted speech
  Pause = 2,   // comment answers, "pause" inserted speech, tests, auditions
};

enum class EventType { SentenceStart, SentenceEnd, DeviceLost, DeviceRestored };
constexpr auto json_names(EventType) {
  return base::json::enum_names<EventType>("EventType", {{EventType::SentenceStart, "sentence.start"},
                                                         {EventType::SentenceEnd, "sentence.end"},
                                                         {EventType::DeviceLost, "device.lost"},
                                                         {EventType::DeviceRestored, "device.restored"}});
}

struct PlaybackEvent {
  EventType Type = EventType::SentenceStart;
  std::string Text;   // the clip's text; the Chinese reason for "device.lost"; empty otherwise
  int QueueSize = 0;  // clips waiting when the event was made
  // For the two sentence events, the Owner of the clip's AudioRef; never written to JSON.
  types::ClipOwner Owner{};

  static constexpr const char* json_name = "PlaybackEvent";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("type", &PlaybackEvent::Type), field("text", &PlaybackEvent::Text),
                      field("queueSize", &PlaybackEvent::QueueSize)};
  }
};

// A player's event channel: one for its whole life, never waited on by the sender.
using EventChan = base::Chan<PlaybackEvent>;
inline constexpr std::size_t kEventBuffer = 256;
inline std::shared_ptr<EventChan> newEventChan() { return std::make_shared<EventChan>(kEventBuffer); }
// Sends without waiting; an event that finds the buffer full (or the channel closed) is dropped.
inline void emit(EventChan& ch, PlaybackEvent ev) { (void)ch.try_send(std::move(ev)); }

// Device kinds as ClassifyDevice names them.
extern const char* const kKindVirtual;  // "virtual"
extern const char* const kKindWired;    // "wired"
extern const char* const kKindBuiltin;  // "builtin"
extern const char* const kKindOther;    // "other"

struct Device {
  std::string ID;    // what SetDevice takes and the settings keep
  std::string Name;  // as the audio system reports it
  bool Default = false;
  std::string Kind;  // from ClassifyDevice

  bool IsVirtual() const { return Kind == kKindVirtual; }
  bool IsWired() const { return Kind == kKindWired; }

  static constexpr const char* json_name = "Device";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &Device::ID), field("name", &Device::Name),
                      field("default", &Device::Default), field("kind", &Device::Kind)};
  }
};

// The kind of an output device from its name: "virtual", "wired", "builtin" or "other".
std::string ClassifyDevice(std::string_view name);

// A device's name in the operator's words, for the texts the server writes about it: the
// system's default output, which the audio library names in English, is "系统默认输出"; any other
// name as the audio system reports it.
std::string ShownName(const std::string& name);

// The device player's health record.
struct Status {
  bool DeviceLost = false;
  std::string DeviceReason;  // empty while not lost
  bool Playing = false;
  int Panics = 0;  // decoding failures caught since start; only grows
  std::string LastPanic;
  // No clip is heard on any device: the audio system did not start, and the stand-in that
  // plays without sound took the device player's place.
  bool Silent = false;
};

// Everything the server speaks goes through one Player. All methods may be called from any
// thread at any time.
class Player {
 public:
  virtual ~Player() = default;
  // Drops the script's clips (priority List): those waiting and those prepared, and cuts the one
  // that plays if it is one. Every other clip (thank-you lines, the operator's inserted lines,
  // comment answers, tests, auditions) keeps its place, and one of them that plays plays on to
  // its end. Sends no event.
  virtual base::Error Clear() = 0;
  // Drops every waiting and prepared clip, whatever its priority, and cuts the one that plays;
  // sends no event. Answers the dropped clips that never started (the one cut has had its
  // "sentence.start"), each with its text, path and owner but without its bytes, in no
  // particular order.
  virtual std::vector<types::AudioRef> ClearAll() = 0;
  // The output devices that can be chosen.
  virtual base::Result<std::vector<Device>> Devices() = 0;
  // Queues a clip behind those of equal or higher priority; never interrupts the one playing.
  virtual base::Error Enqueue(types::AudioRef ref, Priority p) = 0;
  // The same channel for the player's life (buffer kEventBuffer); Stop closes it. Only receive.
  virtual std::shared_ptr<EventChan> Events() = 0;
  // Clips waiting in the queue.
  virtual int QueueLen() = 0;
  // Plays to the device with that id from now on.
  virtual base::Error SetDevice(const std::string& id) = 0;
  // Stops the player for good; a second call does nothing.
  virtual base::Error Stop() = 0;
  // Adds this much silence after every clip from now on. A player without gaps ignores it.
  virtual void SetGap(std::chrono::nanoseconds) {}
  // The device's health. A player that cannot tell reports a healthy device that plays nothing
  // and never crashed.
  virtual audio::Status Status() { return {}; }
  // The files of the clips that wait, are being prepared, are ready or play (their paths; clips
  // without one are left out), read in one step: the speech cache never removes them. A player
  // that keeps no clips answers none.
  virtual std::set<std::string> ClipPaths() { return {}; }
};

// The gap between clips for a setting in milliseconds: negative values count as 0, and a huge
// value is held at one hour, so the conversion can never overflow.
std::chrono::nanoseconds gapFromMillis(std::int64_t ms);

// One clip waiting in a priorityQueue.
struct queuedItem {
  types::AudioRef ref;
  Priority p = Priority::List;
  long long seq = 0;
};

// The device player's waiting line. Producers push from any thread; one consumer waits in
// waitPop, which also wakes (and ends once drained) when the queue is closed.
struct priorityQueue {
  base::Mutex mu;
  base::CondVar cond;  // bound to mu
  std::vector<queuedItem> items GUARDED_BY(mu);  // arrival order
  long long seqCtr GUARDED_BY(mu) = 0;           // next sequence number; keeps counting across clear
  bool closed GUARDED_BY(mu) = false;

  priorityQueue() = default;
  priorityQueue(const priorityQueue&) = delete;
  priorityQueue& operator=(const priorityQueue&) = delete;

  // Appends the clip and wakes one waiter; works after close too.
  void push(types::AudioRef ref, Priority p) EXCLUDES(mu);
  // Puts the clip ahead of every waiting clip of its priority (still behind higher ones) and
  // wakes one waiter: for a clip that was taken out and has to go back where it was.
  void pushFront(types::AudioRef ref, Priority p) EXCLUDES(mu);
  // pushFront for a caller holding mu; wakes no one. Returns the clip's sequence number.
  long long pushFrontLocked(types::AudioRef ref, Priority p) REQUIRES(mu);
  // Waits while empty and open, then takes the next item; nullopt only when closed and empty.
  std::optional<queuedItem> waitPop() EXCLUDES(mu);
  // The order rule, for a caller holding mu; nullopt on an empty queue.
  std::optional<queuedItem> popLocked() REQUIRES(mu);
  // The item popLocked would take, left in place; nullptr on an empty queue. Caller holds mu;
  // the pointer holds until the queue changes.
  const queuedItem* peekLocked() const REQUIRES(mu);
  int length() EXCLUDES(mu);
  // Drops every item; sequence numbers keep rising.
  void clear() EXCLUDES(mu);
  // Marks the queue closed and wakes every waiter; a second call does nothing.
  void close() EXCLUDES(mu);

 private:
  std::size_t bestLocked() const REQUIRES(mu);  // index of the next item; items must not be empty
};

std::unique_ptr<priorityQueue> newPriorityQueue();

}  // namespace audio

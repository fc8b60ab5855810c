// The record's view of a broadcast's sound (liveloop/internal.h, soundTrack).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "liveloop/internal.h"
#include "liveloop/record.h"

namespace liveloop {

soundTrack::soundTrack(recorder* rec, std::string sessionID, base::Duration minSilence,
                       const std::atomic<std::int64_t>* gapMs)
    : rec_(rec),
      sessionID_(std::move(sessionID)),
      minSilenceMs_(std::chrono::duration_cast<std::chrono::milliseconds>(minSilence).count()),
      gapMs_(gapMs) {}

void soundTrack::begin(std::int64_t at, bool paused) {
  if (!paused) quietFrom(at, SilenceCause::Start);
}

void soundTrack::clipStarted(std::int64_t at, bool kept, bool paused) {
  // While paused a script clip's start is one the pause cut already: nothing sounds.
  if (paused && !kept) return;
  if (!paused) endQuiet(at);
  clipSince_ = at;
  clipKept_ = kept;
}

void soundTrack::clipEnded(std::int64_t at, bool paused) {
  if (!clipSince_ || !rec_) return;
  const std::int64_t soundEnd = std::max(*clipSince_, at - gapMs_->load());
  const std::int64_t spoken = soundEnd - *clipSince_;
  rec_->count(sessionID_, [spoken](types::RecordTotals& t) { t.SpokenMs += spoken; });
  clipSince_.reset();
  clipKept_ = false;
  if (paused) return;
  quietFrom(soundEnd, SilenceCause::QueueEmpty);
}

// What sounded up to now counts; a silence up to the pause is kept, the pause is none. The
// player's clear cuts a script clip (and drops one waiting for a lost device); a line of the
// operator's, an answer or a thank-you line plays on and counts to its end.
void soundTrack::pause(std::int64_t at) {
  if (!clipKept_) {
    cutClip(at);
    clipHeld_ = false;
  }
  endQuiet(at);
}

// (A line the pause left playing still sounds: the room is quiet from its end.)
void soundTrack::unpause(std::int64_t at) {
  if (!clipSince_) quietFrom(at, SilenceCause::Unpause);
}

// A line of the operator's, an answer or a thank-you line plays on.
void soundTrack::focus(std::int64_t at, bool paused) {
  if (clipKept_) return;
  if ((clipSince_ || clipHeld_) && !paused) {
    cutClip(at);
    endQuiet(at);
    quietFrom(at, SilenceCause::Focus);
  }
  clipHeld_ = false;
}

void soundTrack::device(bool lost, std::int64_t at, bool paused) {
  if (lost == deviceLost_) return;
  deviceLost_ = lost;
  if (lost) {
    if (!clipSince_) return;  // (while paused, only a line the pause left playing sounds)
    cutClip(at);
    if (!paused) quietFrom(at, SilenceCause::DeviceLost);
    clipHeld_ = true;
  } else if (std::exchange(clipHeld_, false)) {
    if (paused) {
      clipSince_ = at;
    } else if (quietSince_) {
      endQuiet(at);
      clipSince_ = at;
    }
  }
}

void soundTrack::end(std::int64_t at, bool paused) {
  cutClip(at);  // while paused, a line the pause left playing
  if (!paused) endQuiet(at);
}

void soundTrack::quietFrom(std::int64_t at, SilenceCause cause) {
  quietSince_ = at;
  quietCause_ = cause;
}

void soundTrack::cutClip(std::int64_t at) {
  if (!clipSince_ || !rec_) return;
  const std::int64_t spoken = std::max<std::int64_t>(0, at - *clipSince_);
  rec_->count(sessionID_, [spoken](types::RecordTotals& t) { t.SpokenMs += spoken; });
  clipSince_.reset();
}

void soundTrack::endQuiet(std::int64_t at) {
  if (!quietSince_ || !rec_) return;
  const std::int64_t from = *quietSince_;
  quietSince_.reset();
  const std::int64_t length = at - from;
  const std::int64_t least = std::max<std::int64_t>(2 * gapMs_->load(), minSilenceMs_);
  if (length <= least) return;
  SilenceCause cause = quietCause_;
  // A fault whose window overlapped the silence is its cause.
  if (auto fault = rec_->faultDuring(sessionID_, from, at,
                                     {FaultKind::DeviceLost, FaultKind::TTSFailing, FaultKind::ModelFailing})) {
    cause = *fault == FaultKind::DeviceLost   ? SilenceCause::DeviceLost
            : *fault == FaultKind::TTSFailing ? SilenceCause::TTSFailing
                                              : SilenceCause::ModelFailing;
  }
  const std::string name(base::json::name_of(cause));
  rec_->silence(sessionID_, from, at, name);
  rec_->count(sessionID_, [&](types::RecordTotals& t) {
    t.SilentMs += length;
    t.SilentByCause[name] += length;
  });
}

}  // namespace liveloop

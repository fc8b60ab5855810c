/*
 * Stands in for a device player without making any sound: a ticking task takes one clip per
 * interval and reports its start and end straight after each other. Callers fill and empty the
 * queue from their own threads, and mu_ guards it together with the record of played texts and the
 * stop flag. Stop ends the ticking before it closes the event channel, and the destructor calls it
 * too.
 */
#include "audio/silent_player.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "base/log.h"
#include "base/text.h"

namespace audio {

SilentPlayer::SilentPlayer(std::chrono::nanoseconds interval)
    : events_(newEventChan()), interval_(interval) {
  tasks_.go("ticker", [this](const base::Context&) { run(); });
}

SilentPlayer::~SilentPlayer() {
  (void)Stop();
}

base::Result<std::shared_ptr<SilentPlayer>> NewSilentPlayer(std::chrono::nanoseconds interval) {
  // With an interval of zero or less the next tick would always be due, and the task would spin
  // without rest.
  if (interval <= std::chrono::nanoseconds::zero()) {
    return base::errorf("audio: fallback player interval must be positive, got {}", base::format_duration(interval));
  }
  return std::make_shared<SilentPlayer>(interval);
}

void SilentPlayer::run() {
  try {
    auto next = std::chrono::steady_clock::now() + interval_;
    base::MutexLock lk(mu_);
    while (!stopped_) {
      // The wait yields the condition's value: true means stopped, false means that the tick's
      // time has come.
      if (stopCond_.wait_until(mu_, next, [&]() REQUIRES(mu_) { return stopped_; })) break;
      // playNext locks mu_ itself, so the lock has to be given up around the call.
      lk.unlock();
      playNext();
      // Ticks missed while a tick ran collapse into one, as a ticker's do.
      const auto now = std::chrono::steady_clock::now();
      next += interval_;
      // With an interval of 100 ms, a tick due at 100 that runs until 350 moves next to 200, which
      // has passed, so the next tick is set for 450.
      if (next <= now) next = now + interval_;
      lk.lock();
    }
  } catch (...) {
    base::logf("[audio] fallback player stopped ticking: {}", base::exception_text(std::current_exception()));
  }
}

void SilentPlayer::playNext() {
  std::string text;
  types::ClipOwner owner;
  int left = 0;
  {
    base::MutexLock lk(mu_);
    if (queue_.empty()) return;
    // Sorted at each tick because Enqueue only appends: higher priority first, then the lower
    // count.
    std::stable_sort(queue_.begin(), queue_.end(), [](const queued& a, const queued& b) {
      if (a.p != b.p) return a.p > b.p;
      return a.seq < b.seq;
    });
    text = std::move(queue_.front().ref.Text);
    owner = std::move(queue_.front().ref.Owner);
    queue_.erase(queue_.begin());
    played_.push_back(text);
    left = static_cast<int>(queue_.size());
  }
  // Sent after mu_ is released. Both events carry the number of clips left once this one was
  // taken.
  emit(*events_, PlaybackEvent{EventType::SentenceStart, text, left, owner});
  emit(*events_, PlaybackEvent{EventType::SentenceEnd, std::move(text), left, std::move(owner)});
}

base::Error SilentPlayer::Clear() {
  base::MutexLock lk(mu_);
  std::erase_if(queue_, [](const queued& q) { return q.p == Priority::List; });
  return {};
}

std::vector<types::AudioRef> SilentPlayer::ClearAll() {
  base::MutexLock lk(mu_);
  std::vector<types::AudioRef> dropped;
  dropped.reserve(queue_.size());
  for (queued& q : queue_) {
    // The bytes are dropped here; text, path and owner go back to the caller.
    q.ref.Bytes.clear();
    dropped.push_back(std::move(q.ref));
  }
  queue_.clear();
  return dropped;
}

base::Result<std::vector<Device>> SilentPlayer::Devices() {
  return std::vector<Device>{Device{"fake-default", "Fake Output", true, kKindOther}};
}

base::Error SilentPlayer::Enqueue(types::AudioRef ref, Priority p) {
  base::MutexLock lk(mu_);
  // A count of its own, since a clear may leave clips: clips of one priority keep arrival order.
  queue_.push_back(queued{std::move(ref), p, seq_++});
  return {};
}

std::shared_ptr<EventChan> SilentPlayer::Events() { return events_; }

int SilentPlayer::QueueLen() {
  base::MutexLock lk(mu_);
  return static_cast<int>(queue_.size());
}

base::Error SilentPlayer::SetDevice(const std::string&) { return {}; }

audio::Status SilentPlayer::Status() {
  audio::Status st;
  st.Silent = true;
  return st;
}

std::set<std::string> SilentPlayer::ClipPaths() {
  base::MutexLock lk(mu_);
  std::set<std::string> out;
  for (const queued& q : queue_) {
    if (!q.ref.Path.empty()) out.insert(q.ref.Path);
  }
  return out;
}

base::Error SilentPlayer::Stop() {
  {
    base::MutexLock lk(mu_);
    if (stopped_) return {};
    // Set under mu_, so the ticking task cannot miss it between checking the flag and going to
    // sleep.
    stopped_ = true;
  }
  stopCond_.notify_all();
  tasks_.close();  // from the ticking task itself, it is not waited for
  events_->close();
  return {};
}

std::vector<std::string> SilentPlayer::Played() {
  base::MutexLock lk(mu_);
  return played_;
}

}  // namespace audio

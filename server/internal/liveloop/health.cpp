// Health and failure containment of a live room: the health tracker, the speech gate, the health
// watcher, the crash guards, the voice-fallback report and the redaction of error texts.
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "liveloop/internal.h"

#include "base/redact.h"
#include "base/stack.h"
#include "liveloop/loop.h"
#include "liveloop/record.h"

namespace liveloop {

// ---- Tuning ----

liveTuning defaultTuning() {
  liveTuning t;
  t.chunkRetries = 2;
  t.retryBackoff = 500ms;
  t.failThreshold = 5;
  t.failWindow = 30s;
  t.backoffMin = 5s;
  t.backoffMax = 30s;
  t.stallAfter = 45s;
  t.healthTick = 1s;
  t.panicPause = 1s;
  t.panicClearAfter = 30s;
  return t;
}

liveTuning liveTuning::orDefault() const {
  const liveTuning d = defaultTuning();
  liveTuning t = *this;
  auto pick = [](auto& v, const auto& def) {
    if (v <= std::remove_reference_t<decltype(v)>{}) v = def;
  };
  pick(t.chunkRetries, d.chunkRetries);
  pick(t.retryBackoff, d.retryBackoff);
  pick(t.failThreshold, d.failThreshold);
  pick(t.failWindow, d.failWindow);
  pick(t.backoffMin, d.backoffMin);
  pick(t.backoffMax, d.backoffMax);
  pick(t.stallAfter, d.stallAfter);
  pick(t.healthTick, d.healthTick);
  pick(t.panicPause, d.panicPause);
  pick(t.panicClearAfter, d.panicClearAfter);
  return t;
}

// ---- Tracker ----

int levelRank(HealthLevel level) {
  switch (level) {
    case HealthLevel::Critical:
      return 2;
    case HealthLevel::Warn:
      return 1;
    case HealthLevel::OK:
      break;
  }
  return 0;
}

int codeRank(HealthCode code) {
  // A player that never sounds comes first: while it plays, nothing else can be heard anyway.
  switch (code) {
    case HealthCode::AudioUnavailable:
      return 0;
    case HealthCode::DeviceLost:
      return 1;
    case HealthCode::TTSFailing:
      return 2;
    case HealthCode::Panic:
      return 3;
    case HealthCode::Stalled:
      return 4;
    case HealthCode::OutputNotCaptured:  // the broadcast may be unheard: before a voice that differs
      return 5;
    case HealthCode::VoiceFallback:
      return 6;
    case HealthCode::OK:
      break;
  }
  return 7;
}

healthTracker::healthTracker(std::function<void(const Health&)> emit)
    : emit_(std::move(emit)), reported_{HealthLevel::OK, HealthCode::OK, "", base::unix_millis_now()} {}

void healthTracker::raise(HealthLevel level, HealthCode code, const std::string& message) {
  base::MutexLock lk(mu_);
  Health h{level, code, message, base::unix_millis_now()};
  if (auto it = active_.find(code); it != active_.end()) h.Since = it->second.Since;
  active_[code] = h;
  reportLocked("");
}

void healthTracker::clear(HealthCode code) {
  base::MutexLock lk(mu_);
  if (active_.erase(code) == 0) return;
  reportLocked("已恢复正常");
}

void healthTracker::end() {
  base::MutexLock lk(mu_);
  active_.clear();
  reportLocked("直播已结束");
}

Health healthTracker::current() {
  base::MutexLock lk(mu_);
  return reported_;
}

void healthTracker::reportLocked(const std::string& okText) {
  Health worst{HealthLevel::OK, HealthCode::OK, "", 0};
  bool first = true;
  for (const auto& [code, h] : active_) {
    const int lr = levelRank(h.Level), wr = levelRank(worst.Level);
    if (first || lr > wr || (lr == wr && codeRank(h.Code) < codeRank(worst.Code))) {
      worst = h;
      first = false;
    }
  }
  if (worst.Level == reported_.Level && worst.Code == reported_.Code &&
      (worst.Code == HealthCode::OK || worst.Message == reported_.Message)) {
    return;
  }
  if (worst.Code == HealthCode::OK) {
    worst.Message = okText;
    worst.Since = base::unix_millis_now();
  }
  reported_ = worst;
  if (emit_) emit_(reported_);
}

// ---- Supervision ----

std::tuple<std::shared_ptr<roomState>, liveTuning, bool> Loop::roomSupervision() {
  base::MutexLock lk(mu_);
  if (!room_) return {nullptr, defaultTuning(), false};
  return {room_, room_->run.tuning, true};
}

bool Loop::waitCurrent(const base::Context& ctx, const std::shared_ptr<roomState>& rs, std::uint64_t epoch,
                       base::Duration d) {
  const auto deadline = base::Clock::now() + d;
  for (;;) {
    if (ctx.done() || !stillCurrent(rs, epoch)) return false;
    const auto now = base::Clock::now();
    if (now >= deadline) return true;
    const base::Duration step = std::min<base::Duration>(deadline - now, rs->timings.pollInterval);
    if (base::sleep(ctx, step)) return false;
  }
}

bool Loop::synthesizeChunk(const base::Context& ctx, ttsGate& gate, std::uint64_t epoch,
                           const types::ScriptRule& host, const std::string& text, const std::string& voice,
                           const std::string& style, types::AudioRef& out) {
  auto [rs, tuning, found] = roomSupervision();
  if (!found) return false;
  if (gate.tripped && gate.notBefore) {
    if (!waitCurrent(ctx, rs, epoch, *gate.notBefore - base::Clock::now())) return false;
  }
  const int attempts = gate.tripped ? 1 : tuning.chunkRetries + 1;
  const base::Context actx = base::with_max_synth_attempts(ctx, gate.tripped ? 1 : 2);
  const auto started = base::Clock::now();
  base::Error last;
  base::Duration backoff = tuning.retryBackoff;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      if (!waitCurrent(ctx, rs, epoch, backoff)) return false;
      backoff *= 2;
    }
    auto got = synthesizeWith(*tts_, actx, host, text, voice, style);
    if (got.ok()) {
      gate = ttsGate{};
      rs->health->clear(HealthCode::TTSFailing);
      recorder_->faultClose(rs->session.ID, FaultKind::TTSFailing, recorder_->now());
      out = std::move(*got);
      return true;
    }
    last = got.error();
    if (ctx.done()) return false;
    if (!gate.failSince) gate.failSince = started;
    if (tts::IsPermanent(last) || base::Clock::now() - *gate.failSince >= tuning.failWindow) break;
  }
  gate.fails++;
  const std::string reason = base::redact(last);
  emitError("TTS失败: " + reason);
  recorder_->faultOpen(rs->session.ID, FaultKind::TTSFailing, recorder_->now(), reason);
  if (gate.fails >= tuning.failThreshold || base::Clock::now() - *gate.failSince >= tuning.failWindow) {
    gate.tripped = true;
    gate.wait = std::clamp<base::Duration>(gate.wait * 2, tuning.backoffMin, tuning.backoffMax);
    gate.notBefore = base::Clock::now() + gate.wait;
    rs->health->raise(HealthLevel::Critical, HealthCode::TTSFailing,
                      "语音合成持续失败，直播间可能已经没有声音：" + reason +
                          "。系统会自动降频重试；请检查网络、登录状态和账户余额。");
  }
  return false;
}

void Loop::watchHealth(const base::Context& ctx, const std::shared_ptr<roomState>& rs) {
  int seen = player_ ? player_->Status().Panics : 0;  // crashes from before the broadcast are not ours
  bool sourceCame = false;  // the comment source could deliver at some time in this broadcast
  survive(rs, "直播健康监测", false, [&] { noteOutput(rs); });
  base::Ticker tick(rs->run.tuning.healthTick);
  bool leave = false;
  while (!leave) {
    base::Select sel;
    sel.tick(tick, [&] { survive(rs, "直播健康监测", false, [&] { checkHealth(rs, seen, sourceCame); }); });
    sel.done(ctx, [&] { leave = true; });
    sel.wait();
  }
}

void Loop::checkHealth(const std::shared_ptr<roomState>& rs, int& seenPanics, bool& sourceCame) {
  const liveTuning& tuning = rs->run.tuning;
  bool playing = false;
  bool lost = false;
  // The device's state and its time are read together: the fault and the silence it makes begin
  // (and end) at the one instant, however late the lock below is had.
  std::int64_t seenAt = 0;
  if (player_) {
    const audio::Status st = player_->Status();
    seenAt = recorder_->now();
    lost = st.DeviceLost;
    // A silent player: nothing is heard. The stand-in stays for the life of the server, so from
    // the first check on the entry and the record's window last to the broadcast's end.
    if (st.Silent) {
      rs->health->raise(HealthLevel::Critical, HealthCode::AudioUnavailable,
                        "音频系统没有启动，直播间没有声音：话术照常播报，但声音没有输出到任何设备，观众什么也听不到。"
                        "请检查声卡或虚拟声卡，然后重新启动程序。");
      recorder_->faultOpen(rs->session.ID, FaultKind::AudioUnavailable, seenAt,
                           "音频系统没有启动，声音没有输出到任何设备");
    } else {
      rs->health->clear(HealthCode::AudioUnavailable);
      recorder_->faultClose(rs->session.ID, FaultKind::AudioUnavailable, seenAt);
    }
    if (st.DeviceLost) {
      const std::string reason = st.DeviceReason.empty() ? std::string("输出设备不可用") : st.DeviceReason;
      rs->health->raise(HealthLevel::Critical, HealthCode::DeviceLost,
                        "音频输出设备异常，直播间没有声音：" + reason +
                            "。请检查声卡或虚拟声卡，恢复后会自动继续；也可以在直播台重新选择输出设备。");
      recorder_->faultOpen(rs->session.ID, FaultKind::DeviceLost, seenAt, reason);
    } else {
      rs->health->clear(HealthCode::DeviceLost);
      recorder_->faultClose(rs->session.ID, FaultKind::DeviceLost, seenAt);
    }
    if (st.Panics > seenPanics) {
      seenPanics = st.Panics;
      reportPanic(rs, "音频解码", st.LastPanic, false);
    }
    playing = st.Playing;
  }
  std::shared_ptr<const SourceProbe> probe;
  {
    base::MutexLock lk(probeMu_);
    probe = sourceProbe_;
  }
  if (probe && *probe) {
    // Before the operator connected it (at a start, after a resume) the source is not yet there:
    // the live health says so, the record does not count it against the broadcast.
    const CommentSource src = (*probe)();
    const bool there = src.wanted && src.missing.empty();
    if (there || (src.deliveringAt > 0 && src.deliveringAt >= rs->session.StartedAt)) sourceCame = true;
    if (src.wanted && !src.missing.empty() && sourceCame) {
      recorder_->faultOpen(rs->session.ID, FaultKind::CommentSourceLost, recorder_->now(), src.missing);
    } else {
      recorder_->faultClose(rs->session.ID, FaultKind::CommentSourceLost, recorder_->now());
    }
  }
  base::MutexLock lk(mu_);
  const auto now = base::Clock::now();
  if (room_ == rs && player_) live(*rs).sound.device(lost, seenAt, live(*rs).paused);
  if (live(*rs).paused) {
    rs->health->clear(HealthCode::Stalled);
  } else if (!playing && now - live(*rs).lastSpeech >= tuning.stallAfter) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tuning.stallAfter).count();
    rs->health->raise(
        HealthLevel::Critical, HealthCode::Stalled,
        fmt::format("已经超过 {} 秒没有播出新的话术，直播间可能没有声音。请检查话术、语音合成和输出设备。",
                    (ms + 500) / 1000));
  }
  if (live(*rs).panicAt && !live(*rs).panicSticky && now - *live(*rs).panicAt >= tuning.panicClearAfter &&
      live(*rs).lastSpeech > *live(*rs).panicAt) {
    live(*rs).panicAt.reset();
    rs->health->clear(HealthCode::Panic);
  }
}

void logCrash(std::string head) {
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    head += "\nexception type: ";
    head += (status == 0 && name) ? name : t->name();
    std::free(name);
  }
  base::log_with_stack(std::move(head));
}

bool Loop::survive(const std::shared_ptr<roomState>& rs, const char* name, bool stops,
                   const std::function<void()>& fn) {
  try {
    fn();
    return false;
  } catch (...) {
    const std::string cause = base::exception_text(std::current_exception());
    try {
      logCrash(fmt::format("[liveloop] panic in {}: {}", name, cause));
      reportPanic(rs, name, cause, stops);
    } catch (...) {
      // Reporting must never end the task it guards.
    }
    return true;
  }
}

void Loop::reportPanic(const std::shared_ptr<roomState>& rs, const std::string& name, const std::string& cause,
                       bool stops) {
  const std::string reason = base::redact_reason(cause);
  {
    base::MutexLock lk(mu_);
    live(*rs).panicAt = base::Clock::now();
    if (stops) live(*rs).panicSticky = true;
  }
  std::string msg = "「" + name;
  if (stops) {
    msg += "」发生内部错误，本场直播内该功能已停止：" + reason + "。话术播报不受影响，重新开播可恢复。";
  } else {
    msg += "」发生内部错误，已自动恢复并继续直播：" + reason + "。如果反复出现，请重新开播并反馈日志。";
  }
  emitError(msg);
  rs->health->raise(HealthLevel::Critical, HealthCode::Panic, msg);
}

void Loop::noteVoiceFallback(const std::shared_ptr<roomState>& rs, const base::VoiceFallback& fb) {
  bool warned = false;
  {
    base::MutexLock lk(mu_);
    warned = live(*rs).voiceWarned;
    live(*rs).voiceWarned = true;
  }
  if (warned) return;
  rs->health->raise(HealthLevel::Warn, HealthCode::VoiceFallback,
                    "音色「" + fb.Requested + "」当前不可用，已改用默认音色「" + fb.Used +
                        "」播报。请在虚拟主播或直播台更换一个可用的音色。");
}

// The device the broadcast plays on, judged once at its start as the pre-live check judges it
// (and in its words): one that its output's way does not record warns for the whole broadcast.
// Nothing is said of the player's own device (no id chosen), of one it does not list, or while
// the player is the silent stand-in (its own entry says that nothing is heard).
void Loop::noteOutput(const std::shared_ptr<roomState>& rs) {
  const std::string& id = rs->run.DeviceID;
  if (!player_ || id.empty() || player_->Status().Silent) return;
  auto devices = player_->Devices();
  if (!devices) return;
  for (const auto& d : *devices) {
    if (d.ID != id) continue;
    if (rs->run.Output == "phone") {
      if (!d.IsVirtual() && !d.IsWired()) {
        rs->health->raise(HealthLevel::Warn, HealthCode::OutputNotCaptured,
                          "「" + audio::ShownName(d.Name) + "」不是有线输出,声音只会从电脑扬声器播出,手机需要靠近收音");
      }
    } else if (!d.IsVirtual()) {
      rs->health->raise(HealthLevel::Warn, HealthCode::OutputNotCaptured,
                        "「" + audio::ShownName(d.Name) + "」不是虚拟声卡,直播伴侣采集不到主播声音,直播间会没有声音");
    }
    return;
  }
}

}  // namespace liveloop

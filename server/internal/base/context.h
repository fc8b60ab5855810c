// Cancellable contexts, as tasks pass them down: cancellation, deadline, parent link, values.
//
// A Context is a cheap handle; copies share one state. Cancelling a parent cancels every child.
// Waiting code either polls done(), blocks with wait_for/sleep, or registers a callback with
// on_done (which the cancelling thread runs; keep it short and non-blocking).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// The two errors a context ends with.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// The key of a context value of type T. Define keys as namespace-scope constants; identity of
// the key object is what matters.
template <class T>
struct ValueKey {
  const char* name;
};

namespace detail {
struct ContextState;
}

class Context {
 public:
  // The background context: never done, no deadline, no values.
  static Context background();

  bool done() const;
  // nil while not done; ErrCanceled or ErrDeadlineExceeded after.
  Error err() const;
  std::optional<TimePoint> deadline() const;

  // Blocks until the context is done or d has passed; returns done().
  bool wait_for(Duration d) const;
  // Blocks until the context is done.
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it already has). The
  // returned id removes the callback; remove() waits if the callback is running right now on
  // another thread, so after it returns fn runs no more.
  using CallbackId = std::uint64_t;
  CallbackId on_done(std::function<void()> fn) const;
  void remove(CallbackId id) const;

  // The value stored under key by this context or one of its parents.
  template <class T>
  std::optional<T> value(const ValueKey<T>& key) const {
    const std::any* v = find_value(&key);
    if (!v) return std::nullopt;
    if (auto p = std::any_cast<T>(v)) return *p;
    return std::nullopt;
  }

  // Implementation access.
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  const std::shared_ptr<detail::ContextState>& state() const { return s_; }

 private:
  const std::any* find_value(const void* key) const;
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels its context; safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> with_cancel(const Context& parent);
std::pair<Context, CancelFunc> with_deadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> with_timeout(const Context& parent, Duration timeout);
// A copy that keeps the parent's values but is never cancelled by it and has no deadline.
Context without_cancel(const Context& parent);

Context with_value_any(const Context& parent, const void* key, std::any value);
template <class T>
Context with_value(const Context& parent, const ValueKey<T>& key, T value) {
  return with_value_any(parent, &key, std::any(std::move(value)));
}

// Sleeps for d; returns nil when the whole time passed, else the context's error.
Error sleep(const Context& ctx, Duration d);

// The two values requests pass down to speech.
// The most synthesis attempts a caller allows (speech uses its own default without it).
extern const ValueKey<int> kMaxSynthAttemptsKey;

// What speech reports when it had to use another voice than the one asked for.
struct VoiceFallback {
  std::string Requested;
  std::string Used;
  std::string Reason;
};
using VoiceFallbackHook = std::function<void(const VoiceFallback&)>;
extern const ValueKey<VoiceFallbackHook> kVoiceFallbackKey;

inline Context with_max_synth_attempts(const Context& ctx, int n) {
  return with_value(ctx, kMaxSynthAttemptsKey, n);
}
inline std::optional<int> max_synth_attempts(const Context& ctx) { return ctx.value(kMaxSynthAttemptsKey); }
inline Context with_voice_fallback(const Context& ctx, VoiceFallbackHook hook) {
  return with_value(ctx, kVoiceFallbackKey, std::move(hook));
}
inline VoiceFallbackHook voice_fallback_hook(const Context& ctx) {
  return ctx.value(kVoiceFallbackKey).value_or(VoiceFallbackHook());
}

}  // namespace base

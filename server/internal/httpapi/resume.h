// What the automatic resume of a broadcast keeps: the sessions this start of the server found
// still live (its predecessor died with them), whether resuming is on, its cap, and the answer of
// the last request, which the page reads after it reloaded (a refusal at the cap is shown
// loudly). The routes are in resume_routes.cpp.
//
// One lock, mu, guards the state; it is held only to read or change it, never while the store
// or the live loop is called. requestMu makes the resume requests one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/time_source.h"
#include "types/types.h"

namespace httpapi {

using namespace std::chrono_literals;

// The answer of one resume request, or why there is nothing to resume.
struct resumeOutcome {
  std::string Code;     // "resumed", or why not (see resume_routes.cpp)
  std::string Message;  // in Chinese, for the bell and the notification
  std::string Reason;   // what the desktop program said happened: "server-died" or "desktop-restarted"
  std::string RoomID;
  std::string SessionID;          // the new session ("resumed" only)
  std::string PreviousSessionID;  // the session that ended unexpectedly
  std::int64_t Count = 0;  // "resumed": its number in the broadcast (第 N 次); "cap": resumes within the window
  std::int64_t At = 0;     // Unix ms

  static constexpr const char* json_name = "resumeOutcome";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{
        field("code", &resumeOutcome::Code),           field("message", &resumeOutcome::Message),
        field("reason", &resumeOutcome::Reason),       field("roomId", &resumeOutcome::RoomID),
        field("sessionId", &resumeOutcome::SessionID), field("previousSessionId", &resumeOutcome::PreviousSessionID),
        field("count", &resumeOutcome::Count),         field("at", &resumeOutcome::At)};
  }
};

class autoResumer {
 public:
  // Whether resuming is on (the local preferences, wired by main); unset: on.
  std::function<bool()> enabled;
  // The wall clock of the cap's window and of the rest of the maximum time; the system's by default.
  base::TimeSource clock;
  // At most cap automatic resumes of a room within window; a start by hand is never counted.
  int cap = 3;
  base::Duration window = 15min;
  // A broadcast last seen alive longer ago than this is not resumed (nor one seen "after" now).
  base::Duration maxAge = 10min;

  // The sessions this start of the server found live and ended, newest first: those it marked
  // failed ("程序异常退出"), and those whose stop had been asked for ("ended").
  void setDangling(std::vector<types::LiveSession> sessions) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    dangling_ = std::move(sessions);
    used_ = false;
  }
  // The newest of them when it died unexpectedly, unless it was resumed already.
  std::optional<types::LiveSession> candidate() EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    if (used_ || dangling_.empty() || dangling_.front().Status != "failed") return std::nullopt;
    return dangling_.front();
  }
  void markUsed() EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    used_ = true;
  }
  bool isEnabled() const { return !enabled || enabled(); }
  // The account signed out: from now on nothing resumes in this server's life (the page
  // relaunches the program after a sign-out). A request under way ends first, so that the stop
  // that follows the sign-out finds what it started.
  void signedOut() EXCLUDES(mu_, requestMu) {
    base::MutexLock one(requestMu);
    base::MutexLock lk(mu_);
    signedOut_ = true;
  }
  bool isSignedOut() EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    return signedOut_;
  }
  std::int64_t nowMs() const { return clock.wall_millis(); }
  // The last request's answer; the previous one is returned by remember.
  std::optional<resumeOutcome> last() EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    return last_;
  }
  std::optional<resumeOutcome> remember(resumeOutcome o) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    return std::exchange(last_, std::move(o));
  }

  // One resume request at a time: a second waits for the first's answer (and then finds the room
  // live). Held through the request, store and live loop calls included; never with mu_.
  base::Mutex requestMu;

 private:
  base::Mutex mu_;
  std::vector<types::LiveSession> dangling_ GUARDED_BY(mu_);
  bool used_ GUARDED_BY(mu_) = false;
  bool signedOut_ GUARDED_BY(mu_) = false;
  std::optional<resumeOutcome> last_ GUARDED_BY(mu_);
};

}  // namespace httpapi

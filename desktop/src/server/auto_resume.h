// The automatic resume of a broadcast that ended unexpectedly, decided by the desktop program
// itself, whatever the window shows: when a server that had shaken hands died without being
// stopped (not stop_sidecar, not the updater's switch, not the program's quit), the server started
// in its place is asked after its hand-shake to start that broadcast again ("server-died"); when
// this copy of the program found at its start that the copy before it ended without quitting (a
// kill, a crash) less than 10 minutes earlier, the first server of this run is asked
// ("desktop-restarted"); when it cannot be known how long ago (the marker's time lies after this
// start), nothing is asked. The server keeps what a resume needs and decides what may go (its
// rules, its cap, the operator's setting). Every answer is logged with its status and code; a
// resume, and a refusal at the cap, are told in a system notification with the server's own
// message (the only one: this program asked, whatever the window shows, and has the answer first;
// the page only puts it in its bell). A request that gets no answer is tried again until its time
// is spent; nothing here waits on the thread it runs on. Once the program quits nothing is asked
// any more, and the quit learns when the request still under way has its answer, so that what it
// brought back goes with the quit.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/connection.h"
#include "core/server_client.h"
#include "server/supervisor.h"

namespace quillon {

// A copy of the program that ended without quitting at most this long before the next start had
// its broadcast resumed.
inline constexpr std::chrono::minutes kResumeAfterKillWithin{10};
// The reasons the server is given.
inline constexpr const char* kResumeServerDied = "server-died";
inline constexpr const char* kResumeDesktopRestarted = "desktop-restarted";
// The title of the system notification (the page's alerts use the same).
inline constexpr const char* kResumeNotificationTitle = "Tovanne Dari 直播异常";

class AutoResume : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // How long before this start the copy before it was last seen running, when it ended without
    // quitting (run_marker_age; below zero when that cannot be known); none when it quit in order.
    std::optional<std::chrono::milliseconds> killed_ago{};
    // One line for the log (without its line end).
    std::function<void(std::string_view)> log{};
    // A system notification.
    std::function<void(const std::string& title, const std::string& body)> notify{};
    // One request's time limit, the pause before it is tried again after no answer, and the time
    // after the first request within which another may still start.
    std::chrono::milliseconds attempt_timeout{8000};
    std::chrono::milliseconds retry_pause{1000};
    std::chrono::milliseconds budget{20000};
  };

  // Lives on the thread of an event loop (the program's main thread); its requests run there.
  explicit AutoResume(Options options, QObject* parent = nullptr);

  // A server shook hands, started for why (called on any thread: the supervisor's).
  void server_up(const Connection& c, ServerStart why);
  // The program quits: nothing is asked any more (a request waiting to be tried again is dropped).
  // settled, when given, is called back once every request still under way has its answer, or wait
  // has passed, with whether a broadcast may be live again by them (an answer "resumed" or "live",
  // or none at all); at once when none is under way, true then only when the last request had no
  // answer. On the object's own thread.
  void stop(std::chrono::milliseconds wait = {}, std::function<void(bool may_be_live)> settled = {});

 Q_SIGNALS:
  // After each hand-shake, what was decided: the reason the server is asked for, or empty.
  void decided(QString reason);

 private:
  void decide(const Connection& c, ServerStart why);
  void attempt(const Connection& c, const std::string& reason, std::chrono::steady_clock::time_point started,
               std::uint64_t ask);
  void answered(const std::string& reason, int status, const std::string& code, const std::string& message,
                std::string_view note = {});
  // A room is live, though an earlier try got no answer: that try, answered too late, has most
  // likely resumed it, as the server's last answer then says.
  void after_late_answer(const Connection& c, const std::string& reason, ResumeAnswer live, std::uint64_t ask);
  // An answer (or none) to a request that was under way when the program began to quit.
  void answered_at_quit(const std::string& reason, const base::Result<ResumeAnswer>& r);
  void settle(bool may_be_live);

  Options opts_;
  ServerClient* live_;
  bool restarted_;  // the copy before this one was killed recently: the first server is asked
  bool stopped_ = false;
  std::uint64_t asks_ = 0;    // a new request replaces one still being tried
  int in_flight_ = 0;         // requests sent whose answers have not come
  bool unanswered_ = false;   // the last try of the request being made got no answer
  bool may_be_live_ = false;  // since stop(): a broadcast may have been brought back
  // The quit's callbacks of stop(), by number, until the requests under way have their answers.
  std::map<std::uint64_t, std::function<void(bool)>> settled_;
  std::uint64_t waits_ = 0;
};

}  // namespace quillon

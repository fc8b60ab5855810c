// The program's own activity with the system while a room is live. macOS's App Nap throttles the
// timers and the network of a process none of whose windows is in front, and draws nothing new
// for it, unless the process holds an activity of its own; the keep-awake tool (caffeinate) keeps
// the system awake, not this process. So while keep-awake holds, the program also holds an
// activity: NSProcessInfo's beginActivityWithOptions:reason: with NSActivityUserInitiatedAllowing-
// IdleSystemSleep (user-initiated work; the system may still sleep when idle: keeping it awake is
// caffeinate's), ended with endActivity: when the room ends. App Nap judges every process apart:
// this covers the program's own process, where the web engine also runs its GPU and network
// services; the console views' renderers stay in front for the engine (their pages are never
// hidden from it), and the server holds an activity of its own while live.
//
// Other systems have no App Nap: a stand-in that writes the same begin and end lines.
#pragma once

#include <functional>
#include <string_view>

#include "platform/keepawake.h"

namespace quillon {

// The platform's activity: begin gives a token for end (never null once begun); the stand-in's
// token is a dummy.
void* begin_system_activity(std::string_view reason);
void end_system_activity(void* token);

// An Inhibitor that holds the program's activity: hold begins it (unless it is held), release
// ends it. Each writes its line to the log; dropping it ends a held activity without a word.
class ActivityInhibitor final : public Inhibitor {
 public:
  struct Options {
    std::function<void*(std::string_view reason)> begin{};  // begin_system_activity when not set
    std::function<void(void*)> end{};                       // end_system_activity when not set
    std::function<void(std::string_view)> log{};            // log_line when not set
  };
  ActivityInhibitor() : ActivityInhibitor(Options{}) {}
  explicit ActivityInhibitor(Options options);
  ~ActivityInhibitor() override;
  ActivityInhibitor(const ActivityInhibitor&) = delete;
  ActivityInhibitor& operator=(const ActivityInhibitor&) = delete;

  void hold() override;
  void release() override;
  bool held() const { return token_ != nullptr; }

 private:
  Options opts_;
  void* token_ = nullptr;
};

}  // namespace quillon

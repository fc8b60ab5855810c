// The server's own activity with the system while a room is live. macOS's App Nap judges every
// process apart and throttles the timers, the network and the disk of one that holds no activity
// of its own while its app is not in front; this process makes and plays the room's speech, so
// while the live loop is preparing or running it holds one: NSProcessInfo's
// beginActivityWithOptions:reason: with NSActivityUserInitiatedAllowingIdleSystemSleep (user-
// initiated work; the system may still sleep when idle, which the desktop program's keep-awake
// prevents) and NSActivityLatencyCritical (the player's timing and the device's buffers want the
// precision of timers and I/O that it asks for), ended with endActivity: when the room ends.
// Other systems have no App Nap: a stand-in that logs the same begin and end.
#pragma once

#include <functional>
#include <string_view>

#include "base/task_group.h"
#include "base/context.h"

namespace quillon {

// The platform's activity: begin gives a token for end (never null); the stand-in's is a dummy.
void* beginSystemActivity(std::string_view reason);
void endSystemActivity(void* token);

struct LiveActivity {
  std::function<bool()> live;  // whether a room is preparing or running now
  base::Duration interval = std::chrono::seconds(1);
  std::function<void*(std::string_view)> begin = beginSystemActivity;
  std::function<void(void*)> end = endSystemActivity;
};

// In a task of tasks: reads a.live() every interval, begins the activity when a room becomes
// live and ends it when it no longer is (each with a log line); the group's end ends a held one
// without a word. False when the task cannot be started.
bool holdActivityWhileLive(base::TaskGroup& tasks, LiveActivity a);

}  // namespace quillon

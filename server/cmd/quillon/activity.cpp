/*
 * Polls a liveness callback from one background task and keeps at most one system activity open;
 * the token pointer is the only state, and null means none is held.
 */
#include "activity.h"

#include <utility>

#include "base/log.h"

namespace quillon {

namespace {

constexpr std::string_view kReason = "Tovanne Dari: a live room is on air";

}  // namespace

#if !defined(__APPLE__)
// No App Nap here: the token only marks the activity as begun.
void* beginSystemActivity(std::string_view) {
  // Only the address matters: the loop reads a null token as "not begun", so this must be
  // non-null.
  static char token;
  return &token;
}
void endSystemActivity(void*) {}
#endif

bool holdActivityWhileLive(base::TaskGroup& tasks, LiveActivity a) {
  return tasks.go("live activity", [a = std::move(a)](const base::Context& ctx) {
    void* token = nullptr;
    for (;;) {
      const bool live = a.live();
      if (live && !token) {
        token = a.begin(kReason);
        base::log_line("[activity] a room is live: the server holds its activity (user-initiated, idle system sleep allowed, latency-critical)");
      } else if (!live && token) {
        a.end(token);
        token = nullptr;
        base::log_line("[activity] no room is live: the server's activity ended");
      }
      // A true result ends the loop; a token still held is then ended below, which keeps begin and
      // end paired.
      if (ctx.wait_for(a.interval)) break;
    }
    if (token) a.end(token);
  });
}

}  // namespace quillon

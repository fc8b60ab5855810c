// Keep-awake: while the local server reports a room as "preparing" or "running", the computer
// must neither sleep nor turn its display off, since the room's speech is made and played here.
// A thread of its own reads the live state every 5 s and keeps the platform's keep-awake tool
// running meanwhile (on macOS /usr/bin/caffeinate -dims -w <our pid>; on Linux a stand-in of
// ours); it ends the tool at any other state and at the third failed read in a row. The tool
// never outlives the program: "-w" ends it with us, and a program that quits ends it first.
// Meanwhile the program holds an activity of its own against App Nap (platform/app_activity.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/connection.h"
#include "core/periodic.h"

namespace quillon {

// Something that can keep the computer awake. Neither operation fails towards the caller.
class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  // From now on sleep is prevented; holding again changes nothing.
  virtual void hold() = 0;
  // Sleep is allowed again.
  virtual void release() = 0;
};

// The keep-awake tool as a child process: hold starts it (unless the one started last still
// runs), release kills and collects it. Dropping the inhibitor ends a running tool without a word.
class SleepInhibitor final : public Inhibitor {
 public:
  struct Options {
    std::string program{};           // the built-in tool when empty
    std::vector<std::string> args{};  // "-dims", "-w", this process's id when empty
    std::function<void(std::string_view)> log{};  // log_line when not set
  };
  SleepInhibitor() : SleepInhibitor(Options{}) {}
  explicit SleepInhibitor(Options options);
  ~SleepInhibitor() override;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  void hold() override;
  void release() override;
  // The running tool's process id; -1 when there is none.
  pid_t child() const { return pid_; }

 private:
  void end();  // kills and collects the tool, if there is one
  Options opts_;
  pid_t pid_ = -1;
};

// The live state ("idle", "preparing", "running", "stopping", …) from GET /api/live/current of
// the server of c, within 3 s; none for any failure (no answer, a status other than 2xx, a body
// that is no JSON object with a string "state").
std::optional<std::string> fetch_state(const Connection& c);

class KeepAwake {
 public:
  struct Options {
    std::chrono::milliseconds period{5000};
    std::function<std::optional<std::string>(const Connection&)> fetch{};  // fetch_state when not set
    std::unique_ptr<Inhibitor> inhibitor{};  // a SleepInhibitor when not set
    // The program's own activity, held and released with the inhibitor (an ActivityInhibitor,
    // platform/app_activity.h, when not set).
    std::unique_ptr<Inhibitor> activity{};
  };

  KeepAwake(AppState& state, Options options);
  // stop(), then the inhibitor goes (a running tool is ended without a word), and the activity.
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Starts the watching thread (once).
  void start();
  // Ends the thread and waits for it.
  void stop();

  // One check, as the thread makes it every period (call it only while the thread is not running).
  void tick();

  bool held() const { return held_; }
  // Failed checks in a row; it stays at 255 once there.
  std::uint8_t failures() const { return failures_; }

 private:
  AppState& state_;
  Options opts_;
  std::atomic<bool> held_{false};
  std::atomic<std::uint8_t> failures_{0};
  PeriodicThread thread_;  // last: it ends before the rest goes
};

}  // namespace quillon

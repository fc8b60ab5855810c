// Supervision of the local server: the server program runs as a child of the desktop program;
// its hand-shake lines become the connection in AppState and the event "sidecar-ready", its
// standard error goes to the desktop program's log, and it is started again until stop_sidecar
// stops it for good: 1.5 s after the end of a server that had shaken hands; after a program that
// cannot be started, or a server that ended before its hand-shake, 1.5 s and then twice as long
// after every such failure in a row, up to 30 s.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "core/connection.h"

namespace quillon {

// The error text of get_connection while no server is ready.
extern const char* const kSidecarNotReady;
// The beginning of get_connection's error while the server program cannot be started; the
// reason follows.
extern const char* const kSidecarCannotStart;
// The beginning of get_connection's error while the server the supervisor started last ended
// before its hand-shake; the last line it wrote on standard error follows.
extern const char* const kSidecarExitedEarly;

// The body of get_connection: the stored connection; else why the last start failed
// (kSidecarCannotStart or kSidecarExitedEarly and the reason), or kSidecarNotReady.
base::Result<base::json::Value> get_connection(AppState& state);
// The body of stop_sidecar: no server runs again in this process. Never fails.
void stop_sidecar(AppState& state);

// The path of the server program: quillon-server beside this program's own executable.
base::Result<std::string> sidecar_path();

// Why a server that shook hands had been started.
enum class ServerStart {
  First,       // it is the first server of this run of the program to shake hands
  AfterDeath,  // a server that had shaken hands ended before it without being stopped
  Again,       // any other start: after servers that ended before their hand-shakes only, or
               // after resume()
};

class Supervisor {
 public:
  struct Options {
    // Where the server program is; an error is logged as "[sidecar] command error: ".
    std::function<base::Result<std::string>()> resolve = sidecar_path;
    // The pause before a server that ended after its hand-shake is started again.
    std::chrono::milliseconds restart_pause{1500};
    // A program that cannot be found or started, or a server that ends before its hand-shake, is
    // tried again after the restart pause, doubled after every failure in a row up to this. A
    // hand-shake ends the row.
    std::chrono::milliseconds longest_pause{30000};
    // "sidecar-ready": called on the supervisor's thread after the connection is stored, under
    // the connection's lock: it must only pass the connection on, never wait or read it back.
    std::function<void(const Connection&)> ready{};
    // Called on the supervisor's thread at the first hand-shake of every server, after ready,
    // with why that server had been started.
    std::function<void(const Connection&, ServerStart)> shook_hands{};
    // One line for the desktop program's standard error (with its line end).
    std::function<void(std::string_view)> log{};
    // Called on the supervisor's thread after a server was started and before its handle is
    // stored, where a stop_sidecar from another thread may land (tests).
    std::function<void()> spawned{};
    // Takes the place of the wait of every pause between starts (tests): called on the
    // supervisor's thread with the pause's length; the supervisor goes on when it returns.
    std::function<void(std::chrono::milliseconds)> pause_for{};
  };

  Supervisor(AppState& state, Options options);
  // shutdown(LeaveRunning).
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the supervisor's thread (once).
  void start();

  enum class Child { LeaveRunning, Kill };
  // Ends the supervisor's thread and waits for it. The server it runs is left running (it ends by
  // itself once this process is gone) or, for tests, killed and collected.
  void shutdown(Child child);

  // Starts the supervisor again after it has ended, for the one case where `stopping` is set back
  // to false: an update install that stopped the server and then failed. Nothing happens while it
  // still runs, or after shutdown().
  void resume();

  // True once the supervisor has ended for good (stopping); nothing restarts it. Waits up to
  // `timeout` for that.
  bool wait_ended(std::chrono::milliseconds timeout);

 private:
  enum class Pumped { Exited, Quit };
  void start_thread();
  void run();
  Pumped pump(ChildProcess& child);
  void on_stdout_line(std::string_view line);
  void on_stderr_line(const std::string& line);
  bool pause(std::chrono::milliseconds how_long);  // false when shut down meanwhile
  void cannot_start(const std::string& log_line, const std::string& reason);
  void set_start_problem(std::optional<std::string> text);

  AppState& state_;
  Options opts_;
  std::mutex thread_mu_;  // start, resume and shutdown
  std::thread thread_;
  int wake_[2] = {-1, -1};  // written by shutdown() to end a pump
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool ended_ = false;
  Child on_quit_ = Child::LeaveRunning;
  // Of the server running now (the supervisor's thread only): whether it has shaken hands, and the
  // last line it wrote on standard error that says something.
  bool shook_hands_ = false;
  std::string last_error_line_;
  // Of the servers so far (the supervisor's thread only): whether one has shaken hands, and
  // whether the last one that did ended without being stopped, and no server has shaken hands
  // since.
  bool any_shook_hands_ = false;
  bool died_after_handshake_ = false;
};

}  // namespace quillon

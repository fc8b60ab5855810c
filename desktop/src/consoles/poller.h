// The console poller: every 3 s, while a server is ready, it evaluates the poll scripts in the
// console views that exist (anchor-win, buyin, buyin-win, in this order) and relays what they
// hand over to the server: a heartbeat per view, then the captured Buyin answers or the
// anchor dashboard's comments. Posts are fire-and-forget (post_sidecar, core/server_client.h):
// they go out from a thread of their own, never from the event loop's, and their answers are
// never read. They go out one after another in the order they were made, so the pages of one
// cart reach the server in the order the console asked for them (the server's cart sync starts
// anew at page 1 and removes what the last page did not name: page 2 before page 1 would remove
// page 1's products).
//
// The captured requests may hold the console's sign-in tokens: they go into the capture post and
// nowhere else (no log line, no file, no error text).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/connection.h"
#include "core/periodic.h"
#include "core/server_client.h"

namespace quillon {

class Poller {
 public:
  // done gets the script's value as JSON text, on whichever thread the view answers.
  using Evaluate = std::function<bool(std::string_view label, const std::string& script,
                                      std::function<void(std::string json)> done)>;
  struct Options {
    std::chrono::milliseconds period{3000};
    // Runs job where the views live (the event loop's thread); at once when not set.
    std::function<void(std::function<void()> job)> on_views{};
    // Evaluates script in the view with label when that view exists now: false when it does not.
    Evaluate evaluate{};
    // The poll scripts' texts (the shipped ones when empty).
    std::string anchor_script{};
    std::string buyin_script{};
    // One post (core/server_client.h); post_sidecar when not set.
    std::function<void(const Connection&, std::string path, std::string body)> post{};
    // One line of the desktop program's log; log_line when not set.
    std::function<void(std::string_view)> log{};
  };

  Poller(AppState& state, Options options);
  // stop().
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the poller's thread (once).
  void start();
  // Ends the thread and waits for it; results still on their way are relayed when they come.
  void stop();

  // One cycle, as the thread runs it every period.
  void cycle();

  // What the views' answers go to (shared with the evaluations under way, so it may outlive the
  // poller).
  class Relay;

 private:
  AppState& state_;
  Options opts_;
  std::shared_ptr<Relay> relay_;
  PeriodicThread thread_;  // last: it ends before the rest goes
};

class Poller::Relay {
 public:
  Relay(AppState& state, std::function<void(const Connection&, std::string, std::string)> post,
        std::function<void(std::string_view)> log)
      : state_(state), post_(std::move(post)), log_(std::move(log)) {}

  // The answer of anchor-win's poll script.
  void anchor_result(const std::string& json);
  // The answer of a Buyin view's poll script (buyin or buyin-win).
  void buyin_result(const std::string& json);

 private:
  AppState& state_;
  std::function<void(const Connection&, std::string, std::string)> post_;
  std::function<void(std::string_view)> log_;
  std::mutex note_mu_;
  std::optional<bool> injected_note_;  // the injected state last logged, of either Buyin view
};

}  // namespace quillon

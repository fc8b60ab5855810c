// The one record of shared state of the desktop program. Each mutex guards only its own field;
// no code holds both at once, and none holds either while it waits for anything. Readers take a
// copy under the lock and let go at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/child_process.h"
#include "core/connection.h"

namespace quillon {

struct AppState {
  // The server process started last. Set at every start (the earlier handle is let go, not
  // killed); taken and killed by stop_sidecar; not cleared when the process ends by itself.
  std::mutex sidecar_child_mu;
  std::shared_ptr<ChildProcess> sidecar_child;

  // The address and token of the server that is ready now.
  std::mutex connection_mu;
  std::optional<Connection> connection;

  // Why the last start failed, while the supervisor keeps trying, as get_connection answers it to
  // the page: the server program cannot be started (none once it can), or the server ended before
  // its hand-shake (none once a server has shaken hands).
  std::mutex start_problem_mu;
  std::optional<std::string> start_problem;

  // Set by stop_sidecar: from then on no server starts in this process. Cleared in one place
  // only: an update install that stopped the server and then failed to switch versions, which
  // lets the supervisor start the server again (Updater, app.cpp).
  std::atomic<bool> stopping{false};
  // Set once the embedded Buyin view has first been revealed.
  std::atomic<bool> buyin_loaded{false};
};

// A copy of the stored connection; none while no server is ready.
std::optional<Connection> current_conn(AppState& state);

}  // namespace quillon

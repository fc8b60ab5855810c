/*
 * Copies the stored connection out under its lock for callers.
 */
#include "core/app_state.h"

namespace quillon {

std::optional<Connection> current_conn(AppState& state) {
  std::lock_guard lock(state.connection_mu);
  return state.connection;
}

}  // namespace quillon

// Whether the last copy of the program ended unexpectedly (killed, crashed, the machine's power
// gone): a small file in the data folder says "a copy is running" while one runs. It is written
// at the start, touched every half minute while the copy runs (its modification time is when
// the copy was last seen), and removed when the copy leaves in order (every quit, also the one
// for a relaunch). A marker that the next start finds was left by a copy that did not leave in
// order; its age tells how long ago that copy was last seen running.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace quillon {

// The marker's name in the data folder.
inline constexpr const char* kRunMarkerName = "quillon.running";
// How often a running copy touches its marker.
inline constexpr std::chrono::seconds kRunMarkerRefresh{30};

// How long before now the copy that left the marker at path was last seen running; none when
// there is no marker: the last copy left in order, or none ever ran. Below zero when the marker's
// time lies after now (the clock was set back since, or was ahead when the marker was written):
// how long ago that copy was seen cannot be known then.
std::optional<std::chrono::milliseconds> run_marker_age(const std::string& path,
                                                        std::chrono::system_clock::time_point now);

// This copy's marker.
class RunMarker {
 public:
  explicit RunMarker(std::string path) : path_(std::move(path)) {}
  RunMarker(const RunMarker&) = delete;
  RunMarker& operator=(const RunMarker&) = delete;

  // Writes the marker (it says which process runs and since when).
  base::Error write();
  // The copy is still running: the marker's time becomes now (written again when it is gone).
  base::Error touch();
  // The copy leaves in order. Nothing is written any more after this.
  void remove();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  bool removed_ = false;
};

}  // namespace quillon

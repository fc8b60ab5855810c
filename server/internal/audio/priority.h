// The scheduling priority of the player's staging task: a clip prepared late is heard as a
// silence, so the task that decodes the next clips asks for more than a background thread gets.
// (The audio callback's thread is SDL's own: SDL asks for its highest priority there itself, a
// nice value of -20 on Linux where the process may (RealtimeKit otherwise), a real-time thread on
// macOS.)
#pragma once

#include "base/error.h"

namespace audio {

// The nice value the staging task asks for on Linux, below the audio thread's.
inline constexpr int kStagingNice = -10;

// Raises the calling thread's priority: on Linux its nice value to kStagingNice, where the
// process may; on macOS the user-interactive quality of service. An error says the thread kept
// the priority it had; nothing else changes.
base::Error raiseStagingPriority();

}  // namespace audio

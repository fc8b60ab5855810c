// Microphone permission, which the page needs before it records a voice sample.
//
// The operating system's side sits behind MicAuthority: on macOS the capture-device
// authorisation for audio; on systems without such a permission, an authority that always
// answers "granted".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace audio {

// Permission states as text.
extern const char* const kMicNotDetermined;  // "notDetermined"
extern const char* const kMicRestricted;     // "restricted"
extern const char* const kMicDenied;         // "denied"
extern const char* const kMicGranted;        // "granted"

// The system's status code as text: 1 restricted, 2 denied, 3 granted, anything else not
// determined.
std::string micStatusString(int status);

// The operating system's permission service.
class MicAuthority {
 public:
  virtual ~MicAuthority() = default;
  // The current authorisation status code (see micStatusString); never waits.
  virtual int status() = 0;
  // Asks the user; returns at once. The answer comes later, on any thread, as
  // quillonMicDone(granted ? 1 : 0, handle).
  virtual void request(std::uint64_t handle) = 0;
};

// This platform's authority.
MicAuthority& systemMicAuthority();

// The permission state; never waits.
std::string MicPermissionStatus();
std::string MicPermissionStatus(MicAuthority& auth);

struct MicRequestResult {
  std::string Status;
  base::Error Err;  // the context's error when it ended before the answer came
};

// Asks for the permission when it is not determined yet, else answers the known state at once.
// The caller's context bounds the wait; when it ends first, the result is the state read at that
// moment together with the context's error.
MicRequestResult RequestMicPermission(const base::Context& ctx);
MicRequestResult RequestMicPermission(const base::Context& ctx, MicAuthority& auth);

// Requests still waiting for their system answer (a handle is released by the answer).
std::size_t micPendingRequests();

}  // namespace audio

// Called by the native side with the answer to the request registered under handle; any thread.
// An unknown handle is ignored.
extern "C" void quillonMicDone(int granted, std::uint64_t handle);

#ifdef __APPLE__
// The native side on macOS (mic_apple.mm), over AVFoundation's capture-device authorisation for
// audio. The status code as micStatusString reads it; never waits.
extern "C" int quillon_mic_status(void);
// Asks the system for access and returns at once; the answer comes as quillonMicDone(granted,
// handle), on a thread of the system's.
extern "C" void quillon_mic_request(std::uint64_t handle);
#endif

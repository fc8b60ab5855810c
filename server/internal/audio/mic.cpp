#include "audio/mic.h"

#include <map>
#include <memory>

#include "base/chan.h"
#include "base/mutex.h"

namespace audio {

const char* const kMicNotDetermined = "notDetermined";
const char* const kMicRestricted = "restricted";
const char* const kMicDenied = "denied";
const char* const kMicGranted = "granted";

std::string micStatusString(int status) {
  switch (status) {
    case 1:
      return kMicRestricted;
    case 2:
      return kMicDenied;
    case 3:
      return kMicGranted;
    default:
      return kMicNotDetermined;
  }
}

namespace {

// Waiting requests by handle, so that an answer arriving on a system thread finds its channel.
struct HandleTable {
  base::Mutex mu;
  std::uint64_t next GUARDED_BY(mu) = 1;
  std::map<std::uint64_t, std::shared_ptr<base::Chan<bool>>> waiting GUARDED_BY(mu);
};

HandleTable& handles() {
  static HandleTable t;
  return t;
}

std::uint64_t registerWaiter(std::shared_ptr<base::Chan<bool>> ch) {
  auto& t = handles();
  base::MutexLock lk(t.mu);
  const std::uint64_t h = t.next++;
  t.waiting.emplace(h, std::move(ch));
  return h;
}

}  // namespace

std::size_t micPendingRequests() {
  auto& t = handles();
  base::MutexLock lk(t.mu);
  return t.waiting.size();
}

std::string MicPermissionStatus(MicAuthority& auth) { return micStatusString(auth.status()); }
std::string MicPermissionStatus() { return MicPermissionStatus(systemMicAuthority()); }

MicRequestResult RequestMicPermission(const base::Context& ctx, MicAuthority& auth) {
  std::string st = MicPermissionStatus(auth);
  if (st != kMicNotDetermined) return {st, {}};
  // Room for one answer, so a late answer is delivered without anyone waiting for it.
  auto ch = std::make_shared<base::Chan<bool>>(1);
  auth.request(registerWaiter(ch));
  auto r = ch->recv(ctx);
  if (r.ok()) return {*r.value ? kMicGranted : kMicDenied, {}};
  return {MicPermissionStatus(auth), ctx.err()};
}

MicRequestResult RequestMicPermission(const base::Context& ctx) {
  return RequestMicPermission(ctx, systemMicAuthority());
}

}  // namespace audio

extern "C" void quillonMicDone(int granted, std::uint64_t handle) {
  std::shared_ptr<base::Chan<bool>> ch;
  {
    auto& t = audio::handles();
    base::MutexLock lk(t.mu);
    auto it = t.waiting.find(handle);
    if (it == t.waiting.end()) return;
    ch = std::move(it->second);
    t.waiting.erase(it);
  }
  (void)ch->try_send(granted != 0);
}

#ifdef __APPLE__

// The native part, quillon_mic_status and quillon_mic_request, is in mic_apple.mm.
namespace audio {
namespace {
class AppleMicAuthority final : public MicAuthority {
 public:
  int status() override { return quillon_mic_status(); }
  void request(std::uint64_t handle) override { quillon_mic_request(handle); }
};
}  // namespace
MicAuthority& systemMicAuthority() {
  static AppleMicAuthority a;
  return a;
}
}  // namespace audio

#else

namespace audio {
namespace {
// This system has no microphone permission: recording is always allowed.
class OpenMicAuthority final : public MicAuthority {
 public:
  int status() override { return 3; }
  void request(std::uint64_t handle) override { quillonMicDone(1, handle); }
};
}  // namespace
MicAuthority& systemMicAuthority() {
  static OpenMicAuthority a;
  return a;
}
}  // namespace audio

#endif

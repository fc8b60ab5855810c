// The page's audio set-up: the output devices that suit a live stream with the microphone
// permission, the test chime on a chosen device, and the request for microphone permission.
#include <tuple>
#include <vector>

#include "audio/mic.h"
#include "audio/player.h"
#include "audio/tone.h"
#include "base/context.h"
#include "config/config.h"
#include "httpapi/server.h"

namespace httpapi {

namespace {

// The operating system the server was built for, named as the page expects.
constexpr const char* kPlatform =
#if defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

struct audioSetup {
  std::string Platform;
  std::vector<audio::Device> VirtualDevices;
  std::vector<audio::Device> WiredDevices;
  std::string CurrentDeviceID;
  std::string CurrentDeviceKind;
  bool OK = false;
  std::string MicPermission;

  static constexpr const char* json_name = "audioSetup";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("platform", &audioSetup::Platform),
                      field("virtualDevices", &audioSetup::VirtualDevices),
                      field("wiredDevices", &audioSetup::WiredDevices),
                      field("currentDeviceId", &audioSetup::CurrentDeviceID),
                      field("currentDeviceKind", &audioSetup::CurrentDeviceKind),
                      field("ok", &audioSetup::OK),
                      field("micPermission", &audioSetup::MicPermission)};
  }
};

struct audioTestBody {
  std::string DeviceID;
  static constexpr const char* json_name = "audioTestBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("deviceId", &audioTestBody::DeviceID)};
  }
};

struct micReply {
  std::string MicPermission;
  static constexpr const char* json_name = "micReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("micPermission", &micReply::MicPermission)};
  }
};

// How long the permission request waits for the user's answer.
constexpr auto kMicRequestLimit = std::chrono::seconds(120);

std::string defaultDevice(const std::shared_ptr<config::Store>& cfg) {
  return cfg ? cfg->Get().DefaultDeviceID : std::string();
}

}  // namespace

void AudioRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/audio/setup", &AudioRoutes::handleAudioSetup);
  addRoute(m, this, "POST", "/api/audio/test", &AudioRoutes::handleAudioTest);
  addRoute(m, this, "POST", "/api/audio/permission/request", &AudioRoutes::handleAudioPermissionRequest);
}

void AudioRoutes::handleAudioSetup(ResponseWriter& w, Request&) {
  if (!player) return writeErr(w, 500, "audio: no player");
  auto devices = player->Devices();
  if (!devices) return writeErr(w, 500, devices.error());
  audioSetup out;
  out.Platform = kPlatform;
  out.CurrentDeviceID = defaultDevice(cfg);
  out.MicPermission = audio::MicPermissionStatus();
  for (const auto& d : *devices) {
    if (!out.CurrentDeviceID.empty() && d.ID == out.CurrentDeviceID) {
      out.CurrentDeviceKind = d.Kind;
      out.OK = d.IsVirtual();
    }
    if (d.IsVirtual()) {
      out.VirtualDevices.push_back(d);
    } else if (d.IsWired()) {
      out.WiredDevices.push_back(d);
    }
  }
  writeJSON(w, out);
}

void AudioRoutes::handleAudioTest(ResponseWriter& w, Request& r) {
  if (!player) return writeErr(w, 500, "audio: no player");
  audioTestBody body;
  // A request without a body (length 0, or neither a length nor chunks) names no device.
  const bool noBody = r.header("Content-Length") == "0" ||
                      (r.header("Content-Length").empty() && r.header("Transfer-Encoding").empty());
  if (!noBody && !decode(w, r, body)) return;
  std::string id = body.DeviceID.empty() ? defaultDevice(cfg) : body.DeviceID;
  if (!id.empty()) {
    if (auto err = player->SetDevice(id)) return writeErr(w, 400, err);
  }
  if (auto err = player->Enqueue(audio::TestTone(), audio::Priority::Pause)) return writeErr(w, 500, err);
  w.writeHeader(204);
}

void AudioRoutes::handleAudioPermissionRequest(ResponseWriter& w, Request&) {
  // The user's answer may take long; the request's own connection does not bound it.
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), kMicRequestLimit);
  audio::MicRequestResult got = audio::RequestMicPermission(ctx);
  cancel();
  if (got.Err && got.Status.empty()) return writeErr(w, 500, got.Err);
  writeJSON(w, micReply{got.Status});
}

}  // namespace httpapi

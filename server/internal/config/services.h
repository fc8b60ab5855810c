// The addresses of the outside services and the few service choices that come from the
// environment. main reads them once at start (ServicesFromEnvironment) and hands them to the
// packages through their options; no package reads the environment on its own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace config {

// The account service's root when HOME_BASE_URL is not set.
inline constexpr char DefaultHomeBase[] = "https://zado.quillon.app";
// The OEM code when HOME_OEM is not set.
inline constexpr char DefaultOEM[] = "live";
// DashScope's public API host, when QUILLON_DASHSCOPE_BASE_URL is not set.
inline constexpr char DefaultDashScopeBase[] = "https://dashscope.aliyuncs.com";
// The model a cloud-cloned voice speaks with, when QUILLON_CLOUD_CLONE_TARGET_MODEL is not set.
inline constexpr char DefaultCloneTarget[] = "cosyvoice-v3-plus";
// The live anchor dashboard's origin, when QUILLON_ANCHOR_ORIGIN is not set.
inline constexpr char DefaultAnchorOrigin[] = "https://anchor.douyin.com";

struct Services {
  // Base of the account service, the model gateway and the cloud drive (HOME_BASE_URL). Empty
  // when the variable holds only slashes: no account service.
  std::string HomeBase = DefaultHomeBase;
  // The OEM code (HOME_OEM), sent with the sign-in calls and kept in the session.
  std::string OEM = DefaultOEM;
  // DashScope's scheme and host (QUILLON_DASHSCOPE_BASE_URL), for tests and proxies.
  std::string DashScopeBase = DefaultDashScopeBase;
  // The target model of gateway voice cloning (QUILLON_CLOUD_CLONE_TARGET_MODEL).
  std::string CloneTargetModel = DefaultCloneTarget;
  // The address of the gateway's voice-cloning jobs (QUILLON_CLOUD_ENROLL_URL); empty: the one
  // under the model gateway (CloneEnrollURL).
  std::string EnrollURL{};
  // Whether voice cloning goes through the account's model gateway while signed in
  // (QUILLON_CLOUD_VOICE_CLONE); off, cloning uses the DashScope key of the settings.
  bool CloudVoiceClone = true;
  // The origin of the live anchor dashboard's pages (QUILLON_ANCHOR_ORIGIN): tests point it at
  // fixture pages on 127.0.0.1.
  std::string AnchorOrigin = DefaultAnchorOrigin;

  // HomeBase + "/api/v1/model-gateway/v1": the model gateway's OpenAI-style endpoints.
  std::string GatewayBase() const { return HomeBase + "/api/v1/model-gateway/v1"; }
  // EnrollURL when set, otherwise GatewayBase() + "/voice-cloning/jobs".
  std::string CloneEnrollURL() const { return EnrollURL.empty() ? GatewayBase() + "/voice-cloning/jobs" : EnrollURL; }
};

// A variable's value, nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The record from lookup:
//   - HOME_BASE_URL, HOME_OEM: trimmed of white space; when that is non-empty, every trailing
//     "/" removed (which may leave it empty); otherwise the default.
//   - QUILLON_DASHSCOPE_BASE_URL: every trailing "/" removed; the default when that is empty.
//   - QUILLON_CLOUD_CLONE_TARGET_MODEL: trimmed of white space; the default when that is empty.
//   - QUILLON_CLOUD_ENROLL_URL: trimmed of white space (empty: the gateway's own).
//   - QUILLON_CLOUD_VOICE_CLONE: off when, trimmed and in any case, it is "0", "no", "off" or
//     "false"; on otherwise, unset included.
//   - QUILLON_ANCHOR_ORIGIN: trimmed of white space; the default when that is empty.
Services ServicesFrom(const EnvLookup& lookup);
// ServicesFrom a fixed set of variables; a name that is absent is unset.
Services ServicesFrom(const std::map<std::string, std::string>& vars);
// ServicesFrom the process environment.
Services ServicesFromEnvironment();

}  // namespace config

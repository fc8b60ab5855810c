// The addresses of the outside services and the few service choices that come from the
// environment. main reads them once at start (ServicesFromEnvironment) and hands them to the
// packages through their options; no package reads the environment on its own.
#pragma once

#include <functional>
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

  // HomeBase + "/api/v1/model-gateway/v1": the model gateway's OpenAI-style endpoints.
  std::string GatewayBase() const { return HomeBase + "/api/v1/model-gateway/v1"; }
};

// A variable's value, nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The record from lookup:
//   - HOME_BASE_URL, HOME_OEM: trimmed of white space; when that is non-empty, every trailing
//     "/" removed (which may leave it empty); otherwise the default.
//   - QUILLON_DASHSCOPE_BASE_URL: every trailing "/" removed; the default when that is empty.
//   - QUILLON_CLOUD_CLONE_TARGET_MODEL: trimmed of white space; the default when that is empty.
Services ServicesFrom(const EnvLookup& lookup);
// ServicesFrom the process environment.
Services ServicesFromEnvironment();

}  // namespace config

/*
 * Builds a Services record by asking a lookup function for each variable by name. The map and
 * process environment overloads just wrap their source in such a function, so the rules for
 * trimming and defaults live in one place.
 */
#include "config/services.h"

#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace config {
namespace {

std::string dropTrailingSlashes(std::string v) {
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Trimmed; when non-empty, without trailing slashes; otherwise def.
std::string trimmedOr(const std::optional<std::string>& raw, std::string_view def) {
  std::string v = base::trim_space(raw.value_or(""));
  // Tested before the slashes go: a blank value gives def, but "/" gives an empty string.
  if (v.empty()) return std::string(def);
  return dropTrailingSlashes(std::move(v));
}

}  // namespace

Services ServicesFrom(const EnvLookup& lookup) {
  Services s;
  s.HomeBase = trimmedOr(lookup("HOME_BASE_URL"), DefaultHomeBase);
  s.OEM = trimmedOr(lookup("HOME_OEM"), DefaultOEM);
  // White space is not trimmed here, and a value of slashes alone keeps the default, unlike
  // HOME_BASE_URL.
  if (std::string dash = dropTrailingSlashes(lookup("QUILLON_DASHSCOPE_BASE_URL").value_or("")); !dash.empty()) {
    s.DashScopeBase = std::move(dash);
  }
  if (std::string target = base::trim_space(lookup("QUILLON_CLOUD_CLONE_TARGET_MODEL").value_or("")); !target.empty()) {
    s.CloneTargetModel = std::move(target);
  }
  s.EnrollURL = base::trim_space(lookup("QUILLON_CLOUD_ENROLL_URL").value_or(""));
  const std::string clone = base::to_lower_ascii(base::trim_space(lookup("QUILLON_CLOUD_VOICE_CLONE").value_or("")));
  // Unrecognised text leaves it on; "FALSE" is lowered first and turns it off.
  s.CloudVoiceClone = !(clone == "0" || clone == "no" || clone == "off" || clone == "false");
  if (std::string origin = base::trim_space(lookup("QUILLON_ANCHOR_ORIGIN").value_or("")); !origin.empty()) {
    s.AnchorOrigin = std::move(origin);
  }
  return s;
}

Services ServicesFrom(const std::map<std::string, std::string>& vars) {
  return ServicesFrom([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

Services ServicesFromEnvironment() {
  return ServicesFrom([](const char* name) -> std::optional<std::string> {
    // Copied at once, as a later change to the environment may invalidate the pointer.
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
  });
}

}  // namespace config

// Semantic versions as the updater compares them: MAJOR.MINOR.PATCH with an optional
// pre-release ("-rc.1") and build metadata ("+abc", ignored for precedence).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
};

// None when text is not a semantic version (a leading "v" is accepted).
std::optional<Version> parse_version(std::string_view text);

// <0, 0 or >0 as a precedes, equals or follows b.
int compare_versions(const Version& a, const Version& b);

// True when candidate is a valid version newer than current (which must be valid too).
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace quillon

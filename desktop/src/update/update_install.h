// Installing an update package on Linux. The program lives in a versioned folder beside the
// link "current", which points at the folder in use:
//
//   <root>/current -> quillon-1.0.24
//   <root>/quillon-1.0.24/{quillon, quillon-server, ...}
//
// The package is a gzip-compressed tar whose top level holds "manifest.json"
// ({"name": "quillon", "version": "1.0.25", "program": "quillon"}) and the program's files. It
// is unpacked into a staging folder in <root>, renamed to its versioned folder, and made current
// by one atomic switch: a new link renamed over "current". The old folder stays until the new
// program has started (prune_versions). A step that fails undoes what it did, so a failed install
// leaves <root> as it was.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillon {

struct InstallLayout {
  std::string root;     // the folder that holds the versioned folders and the link
  std::string link;     // <root>/current
  std::string current;  // the versioned folder in use (the link's target, absolute)
};

inline constexpr const char* kCurrentLink = "current";
inline constexpr const char* kVersionFolderPrefix = "quillon-";
inline constexpr const char* kPackageManifest = "manifest.json";
// The program's file in its folder, which the manifest's "program" must name.
inline constexpr const char* kProgramName = "quillon";

// The layout around program_dir, the folder of the running program: its parent must hold a link
// "current" that points at it. An error says why this copy cannot be updated in place.
base::Result<InstallLayout> find_layout(const std::string& program_dir);

// Reads the package in-process: lists its members first (only regular files and folders with
// relative names inside it pass, each path once), then unpacks them into a new staging folder in
// the root and checks its manifest, read only as a regular file (name, version, the program
// kProgramName, executable). The staging folder's path; on failure nothing is left. A refusal
// names the member, quoted.
base::Result<std::string> unpack_package(const InstallLayout& layout, const std::string& package,
                                         std::string_view version);

// Moves the staging folder to its versioned folder and switches "current" to it; the path of the
// new program through the link. On failure the root is as before (the staging folder is removed).
base::Result<std::string> switch_to(const InstallLayout& layout, const std::string& staging, std::string_view version);

// Removes what an earlier version or a failed install left in the root: versioned folders other
// than the current one, staging folders and spare links. Errors are logged, not returned.
void prune_versions(const InstallLayout& layout);

// Removes a staging folder (after a later step failed).
void discard_staging(const std::string& staging);

}  // namespace quillon

// This program's own executable: its folder, and the programs found beside it (the server, the
// stand-ins, the translations).
#pragma once

#include <string>

#include "base/result.h"

namespace quillon {

// The folder of this program's own executable.
base::Result<std::string> executable_dir();
// A program named without a folder is the one beside this program's own executable; a path with
// a folder stays as it is.
std::string resolve_beside_executable(const std::string& program);

}  // namespace quillon

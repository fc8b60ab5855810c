// What the settings file and the preferences file share inside this package.
#pragma once

#include <string>

#include "base/error.h"

namespace config {

// Reads the whole file at path into out. A failure is "open <path>: <reason>" or
// "read <path>: <reason>", the reason in lower case ("no such file or directory"), and errnoOut
// holds its errno.
base::Error readWhole(const std::string& path, std::string& out, int& errnoOut);

}  // namespace config

#include "core/version.h"

#include "core/app_config.h"

// A test build of the "next" program sets QUILLON_PROGRAM_VERSION; the program itself never does.
#ifndef QUILLON_PROGRAM_VERSION
#define QUILLON_PROGRAM_VERSION ::quillon::config::kVersion
#endif

namespace quillon {

const char* program_version() { return QUILLON_PROGRAM_VERSION; }

}  // namespace quillon

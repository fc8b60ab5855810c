// The running program's version (the application configuration's, unless a build gives another).
#pragma once

namespace quillon {

const char* program_version();

}  // namespace quillon

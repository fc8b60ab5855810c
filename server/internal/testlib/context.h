// The context that tests without a deadline or cancel pass down.
#pragma once

#include "base/context.h"

namespace testlib {

inline base::Context bg() { return base::Context::background(); }

}  // namespace testlib

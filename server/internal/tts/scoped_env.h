// The old place of testlib::ScopedEnv, kept while tests of the HTTP layer still include it here.
#pragma once

#include "testlib/scoped_env.h"

namespace tts {

using ScopedEnvVar = testlib::ScopedEnv;

}  // namespace tts

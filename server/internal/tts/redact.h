// The one place where speech and cloning pass outside text (service messages, reply bodies)
// through the server's redaction before it can reach the page: web addresses shrink to their
// host, bearer tokens, JWTs and "sk-" keys are masked.
#pragma once

#include <string>
#include <string_view>

#include "base/redact.h"

namespace tts {

inline std::string redact(std::string_view text) { return base::redact_reason(text); }

}  // namespace tts

// Redaction of error texts before a user sees them: web addresses shrink to their host, bearer
// tokens, JSON Web Tokens and API keys become masks, and the text is cut. Two strengths: the short
// reason shown in live events and health messages, and the longer detail shown by the account
// and pre-live checks, which also hides secret query values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The most characters a reason keeps (then "…").
inline constexpr std::size_t kReasonRunes = 160;
// The most characters a detail keeps (then "…").
inline constexpr std::size_t kDetailRunes = 200;

// Addresses → host, "Bearer ***", JWTs and "sk-" keys → "***", white space collapsed to single
// blanks, cut to 160 characters.
std::string redact_reason(std::string_view text);
// redact_reason of the error's text; "" for no error.
std::string redact(const Error& err);

// Addresses → host (or "[链接]"), bearer tokens, JWTs, sk/ak/LTAI keys → "[已隐藏]", secret
// key=value pairs keep the key, trimmed, cut to 200 characters.
std::string redact_detail(std::string_view text);

// As redact_detail, for a log line kept on disk: the same masks, but neither trimmed nor cut.
std::string redact_log_line(std::string_view text);

}  // namespace base

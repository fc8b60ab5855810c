// The checks a room goes through before it goes live: the cloud account and its credits, the
// room's products, scripts and hosts, the output device, a real test synthesis (optionally played)
// and the comment feed's connection. Each check ends as ok, warn or fail with a text for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace httpapi {

// One light of the check list.
struct preflightCheck {
  std::string Code;   // "login", "credits", "products", "scripts", "host", "device", "tts", "comments"
  std::string Level;  // "ok", "warn" or "fail"
  std::string Message;

  static constexpr const char* json_name = "preflightCheck";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("code", &preflightCheck::Code), field("level", &preflightCheck::Level),
                      field("message", &preflightCheck::Message)};
  }
};

// The answer of the check route.
struct preflightResult {
  bool OK = false;  // no check failed
  std::vector<preflightCheck> Checks;
  bool Played = false;          // the test clip was queued for playing
  std::int64_t DurationMs = 0;  // its playing time when played, else 0

  static constexpr const char* json_name = "preflightResult";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("ok", &preflightResult::OK), field("checks", &preflightResult::Checks),
                      field("played", &preflightResult::Played), field("durationMs", &preflightResult::DurationMs)};
  }
};

// Below this balance the credits check warns.
inline constexpr std::int64_t kLowCreditThreshold = 2000;
// The seconds the speech check allows, as the time-out message names them.
inline constexpr int kPreflightTTSSeconds = 20;

// The time limits of the checks; the defaults are the production values, tests shorten them.
struct preflightTimings {
  base::Duration accountTimeout = std::chrono::seconds(8);                 // reading the account
  base::Duration ttsTimeout = std::chrono::seconds(kPreflightTTSSeconds);  // the test synthesis
};

// The test sentence for a host's name at a local time.
std::string preflightSentence(std::string_view hostName, const std::tm& local);
// The user text of a failed test synthesis; every upstream text in it is redacted.
std::string ttsFailureMessage(const base::Error& err);

}  // namespace httpapi

// The envelope every reply of the maker's cloud service comes in: "code" (0 when the call
// succeeded), "msg" (the service's words, for a refusal) and "data" (the call's own record). The
// drive client and the account session both read their replies through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/result.h"

namespace cloud {

struct Envelope {
  std::int64_t Code = 0;
  std::string Msg;
  base::json::Value Data;

  static constexpr const char* json_name = "envelope";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("code", &Envelope::Code), field("msg", &Envelope::Msg), field("data", &Envelope::Data)};
  }
};

// The envelope of a reply's body, or the JSON reader's error for a body that is none.
base::Result<Envelope> ReadEnvelope(std::string_view body);

}  // namespace cloud

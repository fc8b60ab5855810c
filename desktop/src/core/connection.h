// The local server's address and token, as its hand-shake line carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quillon {

struct Connection {
  std::uint16_t port = 0;  // TCP port on 127.0.0.1
  std::string token;       // bearer token of every request; opaque here
  bool operator==(const Connection&) const = default;
};

// Reads text as a Connection. The text must be exactly one JSON object (white space around it
// allowed) in which "port" is an integer from 0 to 65535 and "token" a string, each exactly
// once, in any order; other keys are skipped. A missing or repeated key, a port that is
// negative, fractional (80.0 included), written with an exponent, above 65535 or not a number, a
// token that is no string, or any text after the object: no Connection.
std::optional<Connection> read_connection(std::string_view text);

// {"port":…,"token":…}: port first, then token, nothing else.
base::json::Value connection_value(const Connection& c);
std::string write_connection(const Connection& c);

}  // namespace quillon

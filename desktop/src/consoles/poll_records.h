// What the console views' poll scripts return, as the poller reads it, and the bodies of the four
// posts it relays to the server.
//
// A poll result arrives as the JSON text of the evaluation's value: normally a JSON string whose
// content is the record, or the record itself as a JSON object. A record is read exactly: its
// keys by their exact names, a missing key giving the field's empty value, keys it does not have
// ignored; a key whose value has another type (null included, except in "req"), a key of the
// record given twice, a record that is no object or text after it make the record unreadable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillon {

// One captured answer of the Buyin console.
struct PollItem {
  std::string url;
  std::string body;
  std::optional<base::json::Value> req{};  // the captured request; none for JSON null or absent
  bool operator==(const PollItem&) const = default;
};

// The Buyin poll script's result.
struct PollResult {
  bool injected = false;
  std::string url;
  bool login = false;
  std::vector<PollItem> items{};
  std::vector<std::string> log{};
  bool operator==(const PollResult&) const = default;
};

// The anchor poll script's result; the comments are passed on as they are.
struct AnchorPoll {
  std::string url;
  bool panelFound = false;
  std::vector<base::json::Value> items{};
  bool operator==(const AnchorPoll&) const = default;
};

// The Buyin result in text; none when the text is no JSON or the record is unreadable.
std::optional<PollResult> parse_poll(std::string_view text);

// The anchor result in text: none when the text is no JSON (the cycle stops); the empty
// AnchorPoll when the record is unreadable.
std::optional<AnchorPoll> parse_anchor_poll(std::string_view text);

// v with every object's keys in lexicographic (byte) order, nested values too.
base::json::Value sorted_keys(const base::json::Value& v);

// The posts' bodies: compact JSON, keys in lexicographic order.
std::string buyin_heartbeat_body(const PollResult& r);  // {"login","url"}
std::string buyin_capture_body(const PollItem& item);   // {"body","req","url"}
std::string anchor_heartbeat_body(const AnchorPoll& a);  // {"panelFound","url"}
std::string anchor_comments_body(const AnchorPoll& a);   // {"items"}

}  // namespace quillon

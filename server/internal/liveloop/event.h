// Live events: what the broadcast tells the page, one JSON message each.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "base/chan.h"
#include "base/json.h"

namespace liveloop {

using EventType = std::string;

// The event types the page knows.
extern const char* const EventState;
extern const char* const EventError;
extern const char* const EventHealth;
extern const char* const EventSessionUpdated;
extern const char* const EventSpeakingSentence;
extern const char* const EventQueue;
extern const char* const EventLiveProduct;
extern const char* const EventScriptGenerated;
extern const char* const EventComment;
extern const char* const EventLog;
extern const char* const EventScriptProgress;

struct Event {
  EventType Type;
  base::json::Value Payload;

  static constexpr const char* json_name = "Event";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("type", &Event::Type), field("payload", &Event::Payload)};
  }
};

// Capacity of the live event channel; a full channel drops the event and counts it.
inline constexpr std::size_t kEventBuffer = 256;

using EventChan = base::Chan<Event>;

}  // namespace liveloop

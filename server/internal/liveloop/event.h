// Live events: what the broadcast tells the page, one JSON message each.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "base/chan.h"
#include "base/json.h"

namespace liveloop {

// The event types the page knows.
enum class EventType {
  State,
  Error,
  Health,
  SessionUpdated,
  SpeakingSentence,
  Queue,
  LiveProduct,
  ScriptGenerated,
  Comment,
  Log,
  ScriptProgress,
  InsertFailed,
  Record,  // an entry of the live session's record, new or changed (a window that closed)
};
constexpr auto json_names(EventType) {
  return base::json::enum_names<EventType>("EventType", {{EventType::State, "state"},
                                                         {EventType::Error, "error"},
                                                         {EventType::Health, "health"},
                                                         {EventType::SessionUpdated, "session.updated"},
                                                         {EventType::SpeakingSentence, "speaking.sentence"},
                                                         {EventType::Queue, "queue"},
                                                         {EventType::LiveProduct, "live.product"},
                                                         {EventType::ScriptGenerated, "script.generated"},
                                                         {EventType::Comment, "comment"},
                                                         {EventType::Log, "log"},
                                                         {EventType::ScriptProgress, "script.progress"},
                                                         {EventType::InsertFailed, "insert.failed"},
                                                         {EventType::Record, "record"}});
}

struct Event {
  EventType Type = EventType::State;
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

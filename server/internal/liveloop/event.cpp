/*
 * Spells eleven live event types as C strings, matching the text json_names(EventType) in event.h
 * writes into each message's "type"; a renamed type has to change in both places to stay equal.
 */
#include "liveloop/event.h"

namespace liveloop {

const char* const EventState = "state";
const char* const EventError = "error";
const char* const EventHealth = "health";
const char* const EventSessionUpdated = "session.updated";
const char* const EventSpeakingSentence = "speaking.sentence";
const char* const EventQueue = "queue";
const char* const EventLiveProduct = "live.product";
const char* const EventScriptGenerated = "script.generated";
const char* const EventComment = "comment";
const char* const EventLog = "log";
const char* const EventScriptProgress = "script.progress";

}  // namespace liveloop

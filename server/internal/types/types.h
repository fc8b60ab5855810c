// The plain records the server's packages exchange: products, virtual hosts, cloned voices,
// script lines, rooms and their products and lines, live sessions, interaction events and audio
// clips. They are also the JSON bodies of the local HTTP API and the WebSocket, so the JSON keys
// below are part of the external interface. Every field is always written unless marked
// omitempty. Times are Unix milliseconds, except ClonedVoice::CreatedAt (RFC 3339 text).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"

namespace types {

// How the live loop treats an interaction event. Callers send any text here: every kind other
// than "pause" (none, an empty or an unknown one) is taken as normal.
enum class InteractionKind {
  Normal,  // a comment or text to answer or say
  Pause,   // an insert spoken at the highest priority
};
constexpr auto json_names(InteractionKind) {
  return base::json::enum_names<InteractionKind>(
      "InteractionKind", {{InteractionKind::Normal, "normal"}, {InteractionKind::Pause, "pause"}},
      InteractionKind::Normal);
}

// The live loop's state.
enum class LoopState { Idle, Preparing, Running, Stopping };
constexpr auto json_names(LoopState) {
  return base::json::enum_names<LoopState>("LoopState", {{LoopState::Idle, "idle"},
                                                         {LoopState::Preparing, "preparing"},
                                                         {LoopState::Running, "running"},
                                                         {LoopState::Stopping, "stopping"}});
}

// One shop product.
struct Product {
  std::string ID;             // "p…" from the store; "buyin-…" for imported products
  std::string Title;
  std::string SellingPoints;  // free text for the script writer
  std::string Price;          // display text, never parsed
  std::string Notes;
  std::string Image;          // picture location; never fetched by the server

  static constexpr const char* json_name = "Product";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &Product::ID),
                      field("title", &Product::Title),
                      field("sellingPoints", &Product::SellingPoints),
                      field("price", &Product::Price),
                      field("notes", &Product::Notes),
                      field("image", &Product::Image)};
  }
};

// A virtual host: persona, voice and speaking style.
struct ScriptRule {
  std::string ID;  // "r…" from the store
  std::string Name;
  std::string Template;  // style text for the script writer; may hold placeholders
  bool Enabled = false;  // only enabled hosts speak
  std::string Voice;     // system voice id or a cloned voice's provider id
  std::string TTSPreset;
  std::string TTSStyle;
  std::string Kind;  // "seller", "brand", "seeding", "expert", "dialect", "looks"
  std::string Gender;
  std::string Age;
  std::string Category;
  std::string Group;

  static constexpr const char* json_name = "ScriptRule";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &ScriptRule::ID),
                      field("name", &ScriptRule::Name),
                      field("template", &ScriptRule::Template),
                      field("enabled", &ScriptRule::Enabled),
                      field("voice", &ScriptRule::Voice),
                      field("ttsPreset", &ScriptRule::TTSPreset),
                      field("ttsStyle", &ScriptRule::TTSStyle),
                      field("kind", &ScriptRule::Kind),
                      field("gender", &ScriptRule::Gender),
                      field("age", &ScriptRule::Age),
                      field("category", &ScriptRule::Category),
                      field("group", &ScriptRule::Group)};
  }
};

// A voice made by voice cloning at a provider.
struct ClonedVoice {
  std::string ID;  // "v…" from the store
  std::string Name;
  std::string VoiceID;  // the provider's id; what a host's Voice holds
  std::string TargetModel;
  std::string Provider;  // "cloud" or "dashscope"
  double SampleSeconds = 0;
  std::string Note;
  std::string CreatedAt;  // RFC 3339, UTC, whole seconds

  static constexpr const char* json_name = "ClonedVoice";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &ClonedVoice::ID),
                      field("name", &ClonedVoice::Name),
                      field("voiceId", &ClonedVoice::VoiceID),
                      field("targetModel", &ClonedVoice::TargetModel),
                      field("provider", &ClonedVoice::Provider),
                      field("sampleSeconds", &ClonedVoice::SampleSeconds),
                      field("note", &ClonedVoice::Note),
                      field("createdAt", &ClonedVoice::CreatedAt)};
  }
};

// One line of a script.
struct ScriptLine {
  std::string Type;  // one of the line types, or 话术
  std::string Text;

  static constexpr const char* json_name = "ScriptLine";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("type", &ScriptLine::Type), field("text", &ScriptLine::Text)};
  }
};

// A product's place in a room.
struct RoomProduct {
  std::string ProductID;
  std::int64_t Position = 0;  // 0-based
  bool IsFocus = false;       // the room's main product; at most one per room

  static constexpr const char* json_name = "RoomProduct";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("productId", &RoomProduct::ProductID),
                      field("position", &RoomProduct::Position),
                      field("isFocus", &RoomProduct::IsFocus)};
  }
};

// A stored script line of one product in one room.
struct RoomScriptLine {
  std::string ID;  // "line…", always from the store
  std::string ProductID;
  std::int64_t Position = 0;  // 0-based within the product's script
  std::string Type;
  std::string Text;

  static constexpr const char* json_name = "RoomScriptLine";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &RoomScriptLine::ID),
                      field("productId", &RoomScriptLine::ProductID),
                      field("position", &RoomScriptLine::Position),
                      field("type", &RoomScriptLine::Type),
                      field("text", &RoomScriptLine::Text)};
  }
};

// A live room.
struct Room {
  std::string ID;  // "room…" from the store
  std::string Name;
  std::string Category;
  std::string DouyinAccount;
  std::int64_t PlannedAt = 0;  // 0: not planned
  std::string Theme;
  std::string LoopMode;              // "sequence" or "focus"
  std::vector<std::string> HostIDs;  // written as [] when empty, never null
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;

  static constexpr const char* json_name = "Room";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &Room::ID),
                      field("name", &Room::Name),
                      field("category", &Room::Category),
                      field("douyinAccount", &Room::DouyinAccount),
                      field("plannedAt", &Room::PlannedAt),
                      field("theme", &Room::Theme),
                      field("loopMode", &Room::LoopMode),
                      field("hostIds", &Room::HostIDs),
                      field("createdAt", &Room::CreatedAt),
                      field("updatedAt", &Room::UpdatedAt)};
  }
};

// One broadcast of a room, from start to end.
struct LiveSession {
  std::string ID;  // "sess…" from the store
  std::string RoomID;
  std::string HostID;  // the run's first host
  std::int64_t StartedAt = 0;
  std::int64_t EndedAt = 0;  // 0 while live
  std::string Status;        // "live", "ended" or "failed"
  std::string FailReason;
  std::string Output;    // "pc" or "phone"
  std::string DeviceID;  // empty when none was chosen
  std::int64_t Sentences = 0;

  static constexpr const char* json_name = "LiveSession";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &LiveSession::ID),
                      field("roomId", &LiveSession::RoomID),
                      field("hostId", &LiveSession::HostID),
                      field("startedAt", &LiveSession::StartedAt),
                      field("endedAt", &LiveSession::EndedAt),
                      field("status", &LiveSession::Status),
                      field("failReason", &LiveSession::FailReason),
                      field("output", &LiveSession::Output),
                      field("deviceId", &LiveSession::DeviceID),
                      field("sentences", &LiveSession::Sentences)};
  }
};

// What one entry of a session's record tells.
enum class RecordKind {
  Start,              // the broadcast began (by hand or by an automatic resume)
  Pause,              // the operator paused the script
  Unpause,            // the operator let it go on
  Focus,              // the operator chose the product to speak
  Fault,              // a fault window: speech, the model, the device, the comment source, the disk
  Silence,            // the room was silent longer than twice the gap between clips
  SilenceRollup,      // the silences of one cause past the ones kept, counted together
  AutoResume,         // this broadcast continues one that ended unexpectedly
  AutoResumeRefused,  // this broadcast ended unexpectedly and was not continued
  End,                // the broadcast ended, and why
};
constexpr auto json_names(RecordKind) {
  return base::json::enum_names<RecordKind>("RecordKind", {{RecordKind::Start, "start"},
                                                           {RecordKind::Pause, "pause"},
                                                           {RecordKind::Unpause, "unpause"},
                                                           {RecordKind::Focus, "focus"},
                                                           {RecordKind::Fault, "fault"},
                                                           {RecordKind::Silence, "silence"},
                                                           {RecordKind::SilenceRollup, "silence.rollup"},
                                                           {RecordKind::AutoResume, "autoresume"},
                                                           {RecordKind::AutoResumeRefused, "autoresume.refused"},
                                                           {RecordKind::End, "end"}});
}

// One entry of a session's record: a moment, or a window (a fault, a silence) with its end.
struct RecordEntry {
  std::int64_t Seq = 0;    // 1, 2, … within the session; an entry keeps its number when its window closes
  std::int64_t At = 0;     // Unix ms
  std::int64_t EndAt = 0;  // a window's end; 0 while it is open, and for a moment
  RecordKind Kind = RecordKind::Start;
  base::json::Value Detail = base::json::Value::object();  // what the kind carries

  static constexpr const char* json_name = "RecordEntry";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("seq", &RecordEntry::Seq), field("at", &RecordEntry::At),
                      field("endAt", &RecordEntry::EndAt), field("kind", &RecordEntry::Kind),
                      field("detail", &RecordEntry::Detail)};
  }
};

// What a session did, counted as it ran.
struct RecordTotals {
  std::int64_t SpokenMs = 0;                          // sound of the clips, the gaps after them left out
  std::int64_t SilentMs = 0;                          // the recorded silences together
  std::map<std::string, std::int64_t> SilentByCause;  // cause → ms of those silences
  std::int64_t Sentences = 0;                         // clips started
  std::int64_t Answers = 0;                           // answers to viewers' comments started
  std::int64_t Inserts = 0;                           // the operator's inserted lines started
  std::int64_t Comments = 0;                          // viewers' comments taken in while live

  static constexpr const char* json_name = "RecordTotals";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("spokenMs", &RecordTotals::SpokenMs),
                      field("silentMs", &RecordTotals::SilentMs),
                      field("silentByCause", &RecordTotals::SilentByCause),
                      field("sentences", &RecordTotals::Sentences),
                      field("answers", &RecordTotals::Answers),
                      field("inserts", &RecordTotals::Inserts),
                      field("comments", &RecordTotals::Comments)};
  }
};

// A session's record beside its LiveSession: the settings it started with, the session it
// continues (an automatic resume) and its totals.
struct SessionRecord {
  std::string SessionID;
  std::string RoomID;
  std::string PreviousSessionID;  // empty unless this broadcast resumed another
  base::json::Value Settings = base::json::Value::object();
  RecordTotals Totals;
  std::int64_t UpdatedAt = 0;  // Unix ms of the last change

  static constexpr const char* json_name = "SessionRecord";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("sessionId", &SessionRecord::SessionID),
                      field("roomId", &SessionRecord::RoomID),
                      field("previousSessionId", &SessionRecord::PreviousSessionID),
                      field("settings", &SessionRecord::Settings),
                      field("totals", &SessionRecord::Totals),
                      field("updatedAt", &SessionRecord::UpdatedAt)};
  }
};

// Something for the live loop to say or answer.
struct InteractionEvent {
  InteractionKind Kind = InteractionKind::Normal;
  std::string Text;
  std::string User;    // viewer's nickname
  std::string Source;  // "douyin" for scraped comments
  std::string Event;   // the scraped comment record's kind
  // An operator's line (no user): the id "POST /api/interaction" gave it ("ins-…"), which its
  // clip's "speaking.sentence" and its "insert.failed" carry.
  std::string InsertID{};  // (its own initializer: lists of the fields before it stay whole)

  static constexpr const char* json_name = "InteractionEvent";
  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omitempty;
    return std::tuple{field("kind", &InteractionEvent::Kind),
                      field("text", &InteractionEvent::Text),
                      field("user", &InteractionEvent::User, omitempty),
                      field("source", &InteractionEvent::Source, omitempty),
                      field("event", &InteractionEvent::Event, omitempty),
                      field("insertId", &InteractionEvent::InsertID, omitempty)};
  }
};

// One synthesised clip.
// What a clip is, named by whoever queues it and handed back by the player with every event of
// the clip: a line of a product's script (ID the product's), an operator's inserted line (ID the
// insert's) or the answer to a comment (ID the answer's). A clip nobody names (a thank-you line, a
// test tone, an audition) is None.
struct ClipOwner {
  enum class Kind { None, Script, Insert, Answer };
  Kind Of = Kind::None;
  std::string ID;

  static ClipOwner Script(std::string productID) { return {Kind::Script, std::move(productID)}; }
  static ClipOwner Insert(std::string insertID) { return {Kind::Insert, std::move(insertID)}; }
  static ClipOwner Answer(std::string answerID) { return {Kind::Answer, std::move(answerID)}; }
  friend bool operator==(const ClipOwner&, const ClipOwner&) = default;
};

struct AudioRef {
  std::string Text;
  std::string Path;   // file in the speech cache; empty for a clip held only in memory
  std::string Bytes;  // the audio in memory; never written to JSON
  ClipOwner Owner{};  // never written to JSON

  static constexpr const char* json_name = "AudioRef";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("text", &AudioRef::Text), field("path", &AudioRef::Path)};
  }
};

}  // namespace types

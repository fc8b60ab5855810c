// The live loop: the one object of the server that runs a broadcast.
//
// At most one room is live at a time. StartRoom records a session and starts the broadcast's
// tasks under a context of its own (not the HTTP request's): the speaking task keeps the player's
// queue filled product after product, the interaction task hands comments and inserted speech to
// the answer path, the health watcher checks the device, the player's crashes and silence, and a
// round refresher has fresh script rounds written in the background. Stop cancels that context,
// waits for every task, clears the player of every clip (an operator's line that had not started
// is told as not spoken) and ends the session. A pause or a focus clears only the script's
// clips: the operator's lines, the answers and the thank-you lines play, the one playing to its
// end.
//
// Everything the broadcast does that the page should know goes out as an Event on one buffered
// channel; a send never blocks, a full channel drops the event and counts it. The outcome of a
// comment (a "comment" event) also goes to the comment hook first, if one is set, which drops
// nothing.
//
// What a resume needs is in the store before anyone is told of it: a sentence's count before its
// "speaking.sentence", the operator's changes (pause, focus, the comment answers' settings, and
// the product being spoken) before the call that made them returns, a stop's reason before its
// teardown; and while a room is live a sign of life at least every aliveEvery.
//
// The loop's parts: the answerer (liveloop/answer.h) is the answer path of the interaction task,
// with its own memory, tuning and comment hook; the recorder (liveloop/record.h) keeps and writes
// the sessions' records; the round refresher (liveloop/internal.h) writes script rounds in the
// background; a room's health tracker condenses its problems; a room's sound track (internal.h)
// is the record's view of its sound, part of the room's live state under mu_. The loop holds the
// rest: the state, the live room, the speaking and health tasks and the forwarding of the
// player's events.
//
// Locks, in the one order they are taken (an earlier one may be held while a later one is taken,
// never the other way round):
//   1. queueMu_, sentenceMu_, keepMu_ (the loop's, never two of them at once);
//   2. mu_ (the loop's);
//   3. a room's health tracker's lock, the recorder's locks (its write lock before its own).
// clang checks 1 before 2 (the ACQUIRED_BEFORE annotations below, under the beta analysis that
// this package's build turns on); each part's own locks are taken only inside that part, which
// keeps 3 last. Outside the order: the round refresher's lock is never held together with mu_;
// the answerer's locks are never held with a lock of the loop (it calls back into the loop with
// none of its own held); probeMu_ guards only the comment source's probe and is never held while
// it runs.
//   queueMu_ makes a script clip's last check and its handing to the player one step against a
// pause or a focus (their change of the epoch and their clear of the player). sentenceMu_ makes
// a starting sentence's count, its write and its publication one step against the end of the
// broadcast; keepMu_ makes one write of the operator's state at a time, each of the state as it
// is then. Both are held while the store is called. mu_ guards the state and the live room.
// The store, the synthesizer and the script writer are never called with mu_ held, the player
// at most with queueMu_ held (its Enqueue and clears do not wait). What a broadcast fixes when it starts
// (its run, timings and session) is read by its tasks without a lock; what changes while it runs
// is reached through live(), which requires mu_ (the fields say which lock guards them, and clang
// checks it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "audio/player.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/time_source.h"
#include "guard/guard.h"
#include "liveloop/event.h"
#include "script/writer.h"
#include "store/store.h"
#include "tts/tts.h"
#include "types/types.h"

namespace liveloop {

using namespace std::chrono_literals;

// Error values; callers compare them with base::is.
extern const base::Error ErrAlreadyRunning;    // "live loop already running"
extern const base::Error ErrNotRunning;        // "没有正在直播的直播间"
extern const base::Error ErrStartInterrupted;  // "开播被中断"
extern const base::Error ErrDeviceUnavailable; // "音频设备不可用"

// The live health shown to the user.
// How bad a room's health entry is, from the least to the worst.
enum class HealthLevel { OK, Warn, Critical };
constexpr auto json_names(HealthLevel) {
  return base::json::enum_names<HealthLevel>(
      "HealthLevel", {{HealthLevel::OK, "ok"}, {HealthLevel::Warn, "warn"}, {HealthLevel::Critical, "critical"}});
}

// What a room's health entry is about; OK when healthy.
// OutputNotCaptured: the broadcast plays on a device its output's way does not record (no virtual
// device for "pc", neither that nor a wired one for "phone").
enum class HealthCode { OK, AudioUnavailable, DeviceLost, TTSFailing, Panic, Stalled, VoiceFallback, OutputNotCaptured };
constexpr auto json_names(HealthCode) {
  return base::json::enum_names<HealthCode>("HealthCode", {{HealthCode::OK, "ok"},
                                                           {HealthCode::AudioUnavailable, "audio_unavailable"},
                                                           {HealthCode::DeviceLost, "audio_device_lost"},
                                                           {HealthCode::TTSFailing, "tts_failing"},
                                                           {HealthCode::Panic, "panic"},
                                                           {HealthCode::Stalled, "stalled"},
                                                           {HealthCode::VoiceFallback, "voice_fallback"},
                                                           {HealthCode::OutputNotCaptured, "output_not_captured"}});
}

struct Health {
  HealthLevel Level = HealthLevel::OK;
  HealthCode Code = HealthCode::OK;
  std::string Message;
  std::int64_t Since = 0;  // Unix ms: when the entry was first raised, or health returned to ok

  static constexpr const char* json_name = "Health";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("level", &Health::Level), field("code", &Health::Code),
                      field("message", &Health::Message), field("since", &Health::Since)};
  }
};

// ---- The record of a session ----

// A fault the record keeps as a window, from the first time it was seen to its end.
enum class FaultKind {
  TTSFailing,         // a chunk of the script could not be spoken, until the next one was
  ModelFailing,       // the script writer failed (lines on the spot, a fresh round), until it wrote again
  DeviceLost,         // the player reports its device lost
  CommentSourceLost,  // the comment source (the anchor dashboard) is not there while capture is on
  DiskFull,           // the record could not be written: the disk is full
  AudioUnavailable,   // the player is silent: the audio system did not start, nothing is heard
  DatabaseLocked,     // the record could not be written: the database stayed locked past the wait
  DiskIO,             // the record could not be written: an I/O error
  WriteFailed,        // the record could not be written for another reason (a read-only file, a failure here)
};
constexpr auto json_names(FaultKind) {
  return base::json::enum_names<FaultKind>("FaultKind", {{FaultKind::TTSFailing, "tts_failing"},
                                                         {FaultKind::ModelFailing, "model_failing"},
                                                         {FaultKind::DeviceLost, "device_lost"},
                                                         {FaultKind::CommentSourceLost, "comment_source_lost"},
                                                         {FaultKind::DiskFull, "disk_full"},
                                                         {FaultKind::AudioUnavailable, "audio_unavailable"},
                                                         {FaultKind::DatabaseLocked, "db_locked"},
                                                         {FaultKind::DiskIO, "io_error"},
                                                         {FaultKind::WriteFailed, "write_failed"}});
}

// Why the room was silent: the fault whose window overlapped the silence (the device, speech,
// the model, in that order), else what came before it.
enum class SilenceCause {
  Start,       // the first clip of the broadcast was not there yet
  Unpause,     // the first clip after the operator let the script go on
  Focus,       // the first clip after the operator chose another product (the clip playing was cut)
  QueueEmpty,  // a clip ended and none was ready to follow
  TTSFailing,
  ModelFailing,
  DeviceLost,
};
constexpr auto json_names(SilenceCause) {
  return base::json::enum_names<SilenceCause>("SilenceCause", {{SilenceCause::Start, "start"},
                                                               {SilenceCause::Unpause, "unpause"},
                                                               {SilenceCause::Focus, "focus"},
                                                               {SilenceCause::QueueEmpty, "queue_empty"},
                                                               {SilenceCause::TTSFailing, "tts_failing"},
                                                               {SilenceCause::ModelFailing, "model_failing"},
                                                               {SilenceCause::DeviceLost, "device_lost"}});
}

// What ended a broadcast, as its record keeps it.
enum class EndReason {
  Operator,  // the stop route without a reason
  Schedule,  // only read: the stop route of earlier versions took it (nothing stops by the schedule)
  MaxTime,   // the automatic stop at the maximum time
  SignOut,   // the stop route, before a sign-out
  Update,    // the stop route, before an update's switch
  Quit,      // the stop route, a quit nobody answered
  Crash,     // the server ended without a stop (recorded at its next start)
};
constexpr auto json_names(EndReason) {
  return base::json::enum_names<EndReason>("EndReason", {{EndReason::Operator, "operator"},
                                                         {EndReason::Schedule, "schedule"},
                                                         {EndReason::MaxTime, "max_time"},
                                                         {EndReason::SignOut, "signout"},
                                                         {EndReason::Update, "update"},
                                                         {EndReason::Quit, "quit"},
                                                         {EndReason::Crash, "crash"}});
}

// How an end reads to the operator, by the reason's stored name ("" for a name that is none):
// the one set of these words, which the page's record (web/src/sessions/record.ts) shows word for
// word.
std::string_view endReasonWords(std::string_view reason);

// The time of the automatic stop of a broadcast that started at startedAt (Unix ms) for hours
// (fractions allowed); 0 for none (hours of 0 or less).
std::int64_t stopTimeOf(std::int64_t startedAt, double hours);

// The detail of a record's "end" entry: {"reason", "status", "failReason"}.
base::json::Value endDetail(EndReason why, const std::string& status, const std::string& failReason);

// At a start of the server (at, Unix ms): every session an earlier run left live ends. One whose
// stop was asked for (its reason stored before the teardown), or whose record got to its end,
// ends as that stop ended it ("ended"); any other is marked failed ("程序异常退出", ended at at)
// and its record ends (reason "crash") when it was last seen alive, with the time it was found
// ("foundAt"). The sessions it ended, newest first, with their new status.
base::Result<std::vector<types::LiveSession>> EndDanglingSessions(store::RecordStore& records, std::int64_t at);

// What the session's record keeps of a start besides the run itself.
struct StartRecord {
  double MaxHours = 0;      // as asked when the broadcast began; 0 for none
  std::int64_t StopAt = 0;  // the planned automatic stop (Unix ms); 0: from MaxHours and the start
  base::json::Value Reply = base::json::Value::object();  // the comment answers' settings
  // An automatic resume: the session it continues and the detail of its "autoresume" entry;
  // empty for a start by hand.
  std::string PreviousSessionID;
  base::json::Value Resume;
};

// The loop's snapshot.
struct Current {
  types::LoopState State;
  std::string RoomID, SessionID, ProductID, HostID;
  bool Paused = false;
  std::int64_t StartedAt = 0;  // Unix ms
  std::int64_t Sentences = 0;
  Health health;

  static constexpr const char* json_name = "Current";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("state", &Current::State),         field("roomId", &Current::RoomID),
                      field("sessionId", &Current::SessionID), field("productId", &Current::ProductID),
                      field("hostId", &Current::HostID),       field("paused", &Current::Paused),
                      field("startedAt", &Current::StartedAt), field("sentences", &Current::Sentences),
                      field("health", &Current::health)};
  }
};

// Health and retry tuning of a broadcast. A zero field takes its default (defaultTuning).
struct liveTuning {
  int chunkRetries = 0;                  // further attempts at a chunk after the first (2)
  base::Duration retryBackoff{};         // wait before the second attempt, doubled after (500 ms)
  int failThreshold = 0;                 // failed chunks in a row that trip the speech gate (5)
  base::Duration failWindow{};           // failing this long trips the gate too (30 s)
  base::Duration backoffMin{};           // first wait of a tripped gate (5 s)
  base::Duration backoffMax{};           // longest wait of a tripped gate (30 s)
  base::Duration stallAfter{};           // time without a clip start that counts as stalled (45 s)
  base::Duration healthTick{};           // period of the health watcher (1 s)
  base::Duration panicPause{};           // wait before the speaking loop restarts after a crash (1 s)
  base::Duration panicClearAfter{};      // age after which a non-sticky crash entry clears (30 s)

  // This tuning with every zero field replaced by its default.
  liveTuning orDefault() const;
};
liveTuning defaultTuning();

// Everything a broadcast needs, gathered by the go-live route.
struct RoomRun {
  types::Room Room;                                              // LoopMode "focus" selects focus mode
  std::vector<types::Product> Products;                          // in room order
  std::map<std::string, std::vector<types::ScriptLine>> Scripts; // product id → stored script
  std::vector<types::ScriptRule> Hosts;                          // enabled hosts, room order
  std::string FocusProductID;
  std::string Voice;     // when not blank, overrides every host's voice
  std::string DeviceID;  // empty keeps the player's device
  std::string Output;    // "pc" or "phone"
  int QueueLowWatermark = 0;  // below 1 means 3
  liveTuning tuning;          // the routes leave it zero
  StartRecord Record;         // for the session's record (its Reply: the comment answers' settings now)
  // A resume comes back as the operator left the broadcast: paused, and ("sequence" mode) with
  // the product that was being spoken ("": the room's first).
  bool Paused = false;
  std::string FirstProductID;
};

// The engine's timings outside the per-room tuning; production values by default.
struct Timings {
  base::Duration pollInterval = 200ms;      // the speaking loop's tick, longest single wait
  base::Duration dropReportEvery = 30s;     // the interaction task's drop report
  base::Duration refreshTimeout = 120s;     // time allowed for writing one round
  base::Duration refreshBackoffMin = 20s;   // wait after the first failed round in a row
  base::Duration refreshBackoffMax = 600s;  // longest wait after failed rounds
  base::Duration spotBackoffMin = 5s;       // wait after a failed on-the-spot writing of a product
  base::Duration spotBackoffMax = 60s;      // longest such wait
  base::Duration recordEvery = 1s;          // the record's writes, at most one in this time
  base::Duration minSilence = 1s;           // the shortest silence the record keeps (also above twice the gap)
  std::int64_t silencesKept = 1000;         // silences of one cause a session's record keeps one by one
  base::Duration aliveEvery = 30s;          // a live room's sign of life in the store, at least this often
  base::TimeSource clock;                   // the wall clock of sessions and records; the system's by default
};

inline constexpr auto kDefaultMinReplyGap = 8s;
inline constexpr auto kDefaultReplyLLMTimeout = 20s;
inline constexpr auto kDefaultReplyTTSTimeout = 20s;

// The answer path of the interaction task: handles one interaction completely (queued, skipped or
// failed) with the broadcast's context and the run's voice.
using AnswerFunc =
    std::function<void(const base::Context& ctx, const std::string& voice, const types::InteractionEvent&)>;

// The limits and sources of the built-in answer path; production values by default.
struct AnswerTuning {
  base::Duration minReplyGap = kDefaultMinReplyGap;          // least time between two comment answers
  base::Duration replyLLMTimeout = kDefaultReplyLLMTimeout;  // time allowed for writing one answer
  base::Duration replyTTSTimeout = kDefaultReplyTTSTimeout;  // time allowed for speaking one line
  base::TimeSource clock;                // the clock of the gaps; the system's by default
  std::function<int(int)> intn;          // thank-you variant choice in 0 … n-1; uniform when unset
  // The filter of every line before it is spoken; unset passes the trimmed text unchanged.
  std::function<guard::CleanResult(std::string_view)> replyGuard = [](std::string_view t) { return guard::Clean(t); };
};

// The comment source as a health check finds it: whether comments are wanted (capture on); when
// they are, what keeps them from coming ("" while they come); and when it was last seen able to
// deliver (Unix ms on the record's clock, 0 for never), so that a source there between two checks
// counts as come.
struct CommentSource {
  bool wanted = false;
  std::string missing;
  std::int64_t deliveringAt = 0;
};

struct roomState;
struct roomLive;
class answerer;
class healthTracker;
struct ttsGate;
class spotBackoff;
class refresher;
class recorder;

class Loop {
 public:
  // Any collaborator may be null. sessions records the broadcasts; rounds keeps the script rounds
  // written during them (without it they live only as long as the broadcast); records keeps what
  // happened in each broadcast (without it the record lives only as long as the broadcast).
  Loop(std::shared_ptr<const script::Writer> script, std::shared_ptr<tts::Synthesizer> tts,
       std::shared_ptr<audio::Player> player, std::shared_ptr<store::SessionStore> sessions,
       std::shared_ptr<store::RoundStore> rounds, std::shared_ptr<store::RecordStore> records = nullptr);
  // Stops any broadcast and ends the player-event forwarding.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The receive side of the event channel (the WebSocket hub is its only reader).
  std::shared_ptr<EventChan> Events() const { return events_; }
  types::LoopState State();
  liveloop::Current Current();
  // The live room's id, or "".
  std::string ActiveRoomID();
  // Publishes one event as the loop itself does (never blocks).
  void Publish(EventType type, base::json::Value payload);
  // Queues an interaction without waiting; false (and counted) when the queue is full.
  bool OnInteraction(types::InteractionEvent ev);
  // (dropped events, dropped interactions).
  std::pair<std::int64_t, std::int64_t> Dropped() const;

  // Starts a room. The session is returned also with some errors (a failed device, an
  // interrupted start).
  std::pair<types::LiveSession, base::Error> StartRoom(RoomRun run);
  // Ends the broadcast and waits for its tasks; never fails, does nothing when idle. The record
  // keeps why (the operator's stop without one).
  base::Error Stop(EndReason why);
  base::Error Stop() { return Stop(EndReason::Operator); }
  // The three write what the operator left the broadcast in to the store before they return.
  void Pause();
  void Resume();
  base::Error FocusProduct(const std::string& productID);
  // The comment answers' settings as the operator just set them ({"autoReply", "capture",
  // "everySec"}), for a resume of the live broadcast; stored before it returns. Nothing while
  // no room is live.
  void KeepReplySettings(base::json::Value reply);

  // Stops any broadcast, ends the forwarding task and joins every thread; idempotent.
  void Close();

  // Settings taken by the next StartRoom (the record's clock and writes at once).
  void SetTimings(const Timings& t);
  // The silence the player leaves after every clip (its gap), for the record's silences and
  // spoken time; set beside the player's own.
  void SetGap(std::chrono::nanoseconds gap);
  // Counts viewers' comments taken in while a room is live.
  void NoteComments(std::int64_t n);
  // Appends an entry to a session's record (one that is not live: after its stored entries).
  void Note(const std::string& sessionID, types::RecordKind kind, base::json::Value detail);
  // Lays what the loop holds of the session's record (the live session's totals, what is not
  // written yet) over rec, read from the store: the whole record, or (page) the page of it that
  // the store read with that page, which stays one page of the whole.
  void RecordOf(const std::string& sessionID, store::StoredRecord& rec, const store::RecordPage* page = nullptr);
  // The comment source, asked after once a health tick while a room is live. nullptr: never
  // asked. A source that never came in a broadcast is no fault of it; once it came, its going
  // away is (the record's "comment_source_lost").
  using SourceProbe = std::function<CommentSource()>;
  void SetCommentSourceProbe(SourceProbe fn);
  // The answer path, the built-in one (comment answers and thank-you lines) from the start;
  // while unset (nullptr), the interaction task leaves the queue as it is.
  void SetAnswerPath(AnswerFunc fn);
  // Limits of the built-in answer path, taken by the next interaction it handles.
  void SetAnswerTuning(AnswerTuning t);
  // Called with every "comment" event, on the loop's thread that settles the comment, before
  // the event is published; it must not block and must not call the loop. nullptr clears it;
  // a call that is running when it is replaced still ends.
  using CommentHook = std::function<void(const Event&)>;
  void SetCommentHook(CommentHook fn);

 private:
  // control
  void emit(Event ev);
  void emitError(const std::string& text);
  // "insert.failed" for an operator's line that has an id (nothing for a viewer's).
  void insertFailed(const types::InteractionEvent& ev, const std::string& reason);
  void insertFailed(const std::string& insertID, const std::string& reason);
  // "insert.failed" for each operator's line among these clips, which the player dropped before
  // they started.
  void insertsDropped(const std::vector<types::AudioRef>& clips, const std::string& reason);
  void setState(types::LoopState s);
  bool busyLocked() const REQUIRES(mu_);
  // The changing part of a broadcast's state.
  roomLive& live(roomState& rs) REQUIRES(mu_);
  // The paused flag set; the room whose flag changed, or null.
  std::shared_ptr<roomState> setPaused(bool paused);
  // Writes what the operator left the broadcast of rs in, as it is now (nothing once it ended).
  void keepState(const std::shared_ptr<roomState>& rs) EXCLUDES(keepMu_, mu_);
  base::json::Value stateOf(roomState& rs) REQUIRES(mu_);
  // The broadcast's task that stores its sign of life.
  void keepAlive(const base::Context& ctx, const std::shared_ptr<roomState>& rs);
  bool stillCurrent(const std::shared_ptr<roomState>& rs, std::uint64_t epoch);
  // Hands a script clip of productID to the player unless the broadcast moved on (paused, another
  // product, ended) since epoch; false when it did.
  bool queueClip(const std::shared_ptr<roomState>& rs, std::uint64_t epoch, types::AudioRef clip,
                 const std::string& productID);
  void abortStart(const base::CancelFunc& cancel, std::uint64_t run);
  void forward(const base::Context& ctx);
  void forwardPlayerEvent(const audio::PlaybackEvent& ev);
  void clearPlayer() REQUIRES(queueMu_);
  void interactions(const base::Context& ctx, const std::shared_ptr<roomState>& rs, const std::string& voice);
  void reportDrops();

  // speaking
  struct turn;
  void produceRoom(const base::Context& ctx, int watermark, const std::string& voice);
  void produceLoop(const base::Context& ctx, const std::shared_ptr<roomState>& rs, ttsGate& gate,
                   spotBackoff& spot, int watermark, const std::string& voice);
  bool nextProduct(const std::function<bool(const std::string&)>& skip, turn& out);
  void cacheScript(const std::string& productID, const std::vector<types::ScriptLine>& lines);
  void sentenceStarted(const audio::PlaybackEvent& ev) EXCLUDES(sentenceMu_, mu_);
  void sentenceEnded();
  void endRoom(const std::string& status, const std::string& reason, EndReason why) EXCLUDES(sentenceMu_, mu_);

  // rounds
  std::vector<types::ScriptLine> rollRound(const base::Context& ctx, const types::Product& product,
                                           const std::vector<types::ScriptLine>& stored, bool advance);
  std::shared_ptr<refresher> newRefresher(const types::Room& room, const Timings& t, const std::string& sessionID);

  // health
  std::tuple<std::shared_ptr<roomState>, liveTuning, bool> roomSupervision();
  bool synthesizeChunk(const base::Context& ctx, ttsGate& gate, std::uint64_t epoch,
                       const types::ScriptRule& host, const std::string& text, const std::string& voice,
                       const std::string& style, types::AudioRef& out);
  bool waitCurrent(const base::Context& ctx, const std::shared_ptr<roomState>& rs, std::uint64_t epoch,
                   base::Duration d);
  void watchHealth(const base::Context& ctx, const std::shared_ptr<roomState>& rs);
  void checkHealth(const std::shared_ptr<roomState>& rs, int& seenPanics, bool& sourceCame);
  bool survive(const std::shared_ptr<roomState>& rs, const char* name, bool stops,
               const std::function<void()>& fn);
  void reportPanic(const std::shared_ptr<roomState>& rs, const std::string& name, const std::string& cause,
                   bool stops);
  void noteVoiceFallback(const std::shared_ptr<roomState>& rs, const base::VoiceFallback& fb);
  void noteOutput(const std::shared_ptr<roomState>& rs);

  const std::shared_ptr<const script::Writer> script_;
  const std::shared_ptr<tts::Synthesizer> tts_;
  const std::shared_ptr<audio::Player> player_;
  const std::shared_ptr<EventChan> events_;
  const std::shared_ptr<base::Chan<types::InteractionEvent>> manual_;
  // Events the forwarding task publishes once it has passed on every player event given before
  // them: the "state" after a focus comes after the start of the clip the focus cut.
  const std::shared_ptr<EventChan> afterPlayer_;

  base::Mutex queueMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex sentenceMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex keepMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  types::LoopState state_ GUARDED_BY(mu_) = types::LoopState::Idle;
  // Held from "preparing" until Stop or an aborted start.
  std::optional<base::CancelFunc> cancel_ GUARDED_BY(mu_);
  // What the answerer asks for: the host now speaking, and the product now spoken first, then
  // the others.
  types::ScriptRule current_ GUARDED_BY(mu_);
  std::vector<types::Product> curProducts_ GUARDED_BY(mu_);
  std::shared_ptr<roomState> room_ GUARDED_BY(mu_);
  std::uint64_t runID_ GUARDED_BY(mu_) = 0;
  Timings timings_ GUARDED_BY(mu_);
  AnswerFunc answer_ GUARDED_BY(mu_);  // the answerer's, unless set otherwise

  // The broadcast's tasks (speaking, interactions, health, rounds): each runs under the
  // broadcast's context; Stop waits for them all.
  base::TaskGroup broadcastTasks_{"liveloop"};
  // For the loop's life: the forwarding of the player's events, and the syntheses of answers that
  // were given up on, still finishing. Close ends and joins them.
  base::TaskGroup lifeTasks_{"liveloop"};

  base::Mutex probeMu_;
  std::shared_ptr<const SourceProbe> sourceProbe_ GUARDED_BY(probeMu_);
  std::atomic<std::int64_t> gapMs_{0};
  std::atomic<std::int64_t> droppedEvents_{0};
  std::atomic<std::int64_t> droppedInteractions_{0};
  std::int64_t reportedEvents_ = 0, reportedInteractions_ = 0;  // the interaction task's only

  const std::shared_ptr<store::SessionStore> sessions_;
  const std::shared_ptr<store::RoundStore> rounds_;
  // The operator's state, the sign of life and a stop's reason (the recorder's store).
  const std::shared_ptr<store::RecordStore> records_;
  // The sessions' records; its writer task is one of lifeTasks_.
  std::unique_ptr<recorder> recorder_;
  // The built-in answer path, across broadcasts; its syntheses are tasks of lifeTasks_.
  std::unique_ptr<answerer> answerer_;

  std::once_flag closed_;
};

// The loop; starts its player-event forwarding task.
std::shared_ptr<Loop> New(std::shared_ptr<const script::Writer> script, std::shared_ptr<tts::Synthesizer> tts,
                          std::shared_ptr<audio::Player> player, std::shared_ptr<store::SessionStore> sessions,
                          std::shared_ptr<store::RoundStore> rounds,
                          std::shared_ptr<store::RecordStore> records = nullptr);

}  // namespace liveloop

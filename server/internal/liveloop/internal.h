// The live loop's inner parts, shared by its source files and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "liveloop/loop.h"
#include "script/writer.h"
#include "store/store.h"
#include "tts/tts.h"
#include "types/types.h"

namespace liveloop {

// ---- Chunks ----

// The largest chunk in characters; a single longer line forms a chunk of its own.
inline constexpr std::size_t kTTSChunkRunes = 70;
inline constexpr int kDefaultLowWatermark = 3;

// One unit of synthesis and the line type that decides its speaking style.
struct chunk {
  std::string Text;
  std::string Type;
  friend bool operator==(const chunk&, const chunk&) = default;
};

// Packs whole lines into chunks of up to maxRunes characters; every line but the last of a chunk
// is ended as a sentence.
std::vector<chunk> chunkTyped(const std::vector<types::ScriptLine>& lines, std::size_t maxRunes);
// text ending in a sentence mark: kept; ending in a pause mark: those marks become "。"; else
// "。" appended.
std::string endSentence(std::string_view text);

// Speaks text with the host's voice (or the run's, when not blank) through the richest interface
// the synthesizer offers for the host's preset and the style.
base::Result<types::AudioRef> synthesizeWith(tts::Synthesizer& tts, const base::Context& ctx,
                                             const types::ScriptRule& host, const std::string& text,
                                             const std::string& voice, const std::string& style);

// Logs head for a crash being handled, with the type of the exception and the stack of the task
// that caught it; the stack follows once named, the caller goes on at once.
void logCrash(std::string head);

// ---- Health ----

// The order in which entries are shown: a worse level first; within a level, a lower code rank.
int levelRank(HealthLevel level);
int codeRank(HealthCode code);

// Condenses a room's active problems into the one entry shown to the user and publishes every
// change of it. Publishing happens under the tracker's own lock and must never block.
class healthTracker {
 public:
  explicit healthTracker(std::function<void(const Health&)> emit);
  void raise(HealthLevel level, HealthCode code, const std::string& message);
  void clear(HealthCode code);
  void end();
  Health current();

 private:
  void reportLocked(const std::string& okText) REQUIRES(mu_);

  std::function<void(const Health&)> emit_;
  base::Mutex mu_;
  std::map<HealthCode, Health> active_ GUARDED_BY(mu_);
  Health reported_ GUARDED_BY(mu_);
};

// The speech gate of one broadcast, owned by its speaking task.
struct ttsGate {
  int fails = 0;                          // failed chunks in a row
  std::optional<base::TimePoint> failSince;  // first failed chunk since the last success
  bool tripped = false;
  base::Duration wait{};
  std::optional<base::TimePoint> notBefore;
};

// On-the-spot writing back-off, per product, owned by the speaking task. Deliberate: a product
// whose lines could not be written is not asked for again at every poll; it waits min, doubling
// up to max, and is passed over meanwhile (no event), so a failing model is not flooded and the
// event channel not filled with the same error. The other products keep their turns.
class spotBackoff {
 public:
  spotBackoff(base::Duration min, base::Duration max) : min_(min), max_(max) {}
  bool waiting(const std::string& productID, base::TimePoint now) const;
  void failed(const std::string& productID, base::TimePoint now);
  void succeeded(const std::string& productID) { entries_.erase(productID); }
  base::Duration waitFor(int fails) const;

 private:
  struct entry {
    int fails = 0;
    base::TimePoint notBefore;
  };
  base::Duration min_, max_;
  std::map<std::string, entry> entries_;
};

// ---- Inserted lines ----

// The reason of "insert.failed" for an operator's line the end of the broadcast left unspoken.
inline constexpr char kInsertEnded[] = "直播已结束，插播未播出";

// "insert.failed" for the operator's line insertID, with its reason.
Event insertFailedEvent(const std::string& insertID, const std::string& reason);
// The same for an interaction: only an operator's line (no user) with an id has one.
std::optional<Event> insertFailedEvent(const types::InteractionEvent& ev, const std::string& reason);

// ---- Rounds ----

inline constexpr int kRefreshKeepRounds = 5;

// The round operations of the store, as the refresher uses them.
using roundStore = store::RoundStore;

// Keeps, per product, a pool of script versions (the stored script, then written rounds) and has
// a fresh round written in the background after every turn.
class refresher {
 public:
  struct settings {
    int keep = kRefreshKeepRounds;
    base::Duration timeout = 120s;
    base::Duration backoffMin = 20s;
    base::Duration backoffMax = 600s;
    // Told how each writing of a round ended (no error: it wrote one); unset: nobody is.
    std::function<void(const base::Error&)> written;
  };

  // gen may be null (no rounds are written); rounds may be null (rounds live only in memory). A
  // writer that answers script::ErrNotOffered writes no rounds for the rest of the broadcast:
  // from then on the stored script is all there is, and run returns.
  refresher(const script::Writer* gen, roundStore* rounds, types::Room room, settings s);

  bool hasGenerator() const { return gen_ != nullptr; }
  std::vector<types::ScriptLine> next(const types::Product& product, const std::vector<types::ScriptLine>& stored,
                                      bool advance);
  // The refresher's task: writes the queued products' rounds one at a time until ctx ends.
  void run(const base::Context& ctx);
  // The first queued product that is due, or the shortest wait (zero with an empty queue).
  std::pair<std::string, base::Duration> due(base::TimePoint now);
  void generate(const base::Context& ctx, const std::string& productID);
  base::Duration backoffFor(int fails) const;

  // Test views.
  std::size_t poolSize(const std::string& productID);
  std::int64_t lastRound(const std::string& productID);
  std::vector<std::string> queued();

 private:
  struct productRounds {
    types::Product product;
    std::string length;
    std::vector<std::vector<types::ScriptLine>> pool;
    std::size_t cur = 0;
    bool fresh = false;
    std::int64_t lastRound = 0;
    bool queued = false;
    int fails = 0;
    std::optional<base::TimePoint> notBefore;
    void trim(int keep);
  };

  const script::Writer* const gen_;
  roundStore* const store_;
  const types::Room room_;
  const settings s_;
  base::Mutex mu_;
  std::map<std::string, productRounds> products_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<store::ScriptRound>> stored_ GUARDED_BY(mu_);
  std::vector<std::string> queue_ GUARDED_BY(mu_);
  bool notOffered_ GUARDED_BY(mu_) = false;  // the writer writes no rounds
  base::Signal wake_;
};

// Lines passed through the banned-word filter; hits are logged under label.
std::vector<types::ScriptLine> cleanLines(const std::vector<types::ScriptLine>& lines, const std::string& label);

// ---- Room state ----

// The record's view of a broadcast's sound (Unix ms of the record's clock): since when the room
// is quiet and why, and since when the clip that plays sounds. From them it keeps each silence
// that lasted long enough (longer than twice the player's gap and than the shortest silence
// kept), with its cause (the fault whose window overlapped it, else what came before it), and
// counts the spoken and the silent time in the session's record. A pause keeps no silence, and
// while paused only a clip the pause left playing (one that is nobody's script) sounds. The
// loop tells it of every change in the order it happens, each with its time and whether the
// room is paused.
//
// Thread model: a part of the room's live state (roomLive), guarded by the loop's mutex like the
// rest of it. It has no lock of its own and calls only the recorder, whose locks come after the
// loop's; the recorder and the gap it reads belong to the loop, which outlives every broadcast.
class soundTrack {
 public:
  soundTrack() = default;  // records nothing (before the broadcast began)
  soundTrack(recorder* rec, std::string sessionID, base::Duration minSilence, const std::atomic<std::int64_t>* gapMs);

  // The broadcast began at at: quiet until its first clip, unless it began paused.
  void begin(std::int64_t at, bool paused);
  // A clip started sounding; kept: it is nobody's script, so a pause or a focus leaves it playing.
  void clipStarted(std::int64_t at, bool kept, bool paused);
  // The clip that sounded ended (the player ends it after the gap that follows it): the room is
  // quiet from the end of its sound.
  void clipEnded(std::int64_t at, bool paused);
  // The operator paused (a script clip is cut, a kept one plays on) or let the script go on.
  void pause(std::int64_t at);
  void unpause(std::int64_t at);
  // The operator chose another product: a script clip that plays is cut, and the room is quiet
  // until the chosen product sounds.
  void focus(std::int64_t at, bool paused);
  // The device as the health watcher sees it: a clip that sounds when it is lost waits in the
  // player, and the room is quiet from the loss until the device is back, when the clip's rest
  // sounds. A loss between clips changes nothing here: the silence runs to the next clip and is
  // the device's.
  void device(bool lost, std::int64_t at, bool paused);
  // The broadcast ended at at.
  void end(std::int64_t at, bool paused);

 private:
  // The silence since the room went quiet, kept when it lasted long enough; the sound of the
  // clip that plays, counted up to at.
  void endQuiet(std::int64_t at);
  void cutClip(std::int64_t at);
  void quietFrom(std::int64_t at, SilenceCause cause);

  recorder* rec_ = nullptr;
  std::string sessionID_;
  std::int64_t minSilenceMs_ = 0;
  const std::atomic<std::int64_t>* gapMs_ = nullptr;

  std::optional<std::int64_t> quietSince_;
  SilenceCause quietCause_ = SilenceCause::Start;
  std::optional<std::int64_t> clipSince_;
  // The device as last seen, and whether a clip waits in the player for it (its sound cut at
  // the loss).
  bool deviceLost_ = false;
  bool clipHeld_ = false;
  // The clip that sounds (or waits for the device) is nobody's script (an operator's line, an
  // answer, a thank-you line, a test): a pause or a focus leaves it playing, and while paused it
  // is the only clip whose sound counts.
  bool clipKept_ = false;
};

// What changes in a broadcast while it runs. Guarded by the loop's mutex: the loop reaches it only
// through Loop::live(rs), which requires that mutex.
struct roomLive {
  // Product id → script: the stored scripts of the run, and lines written on the spot.
  std::map<std::string, std::vector<types::ScriptLine>> scripts;
  std::size_t focus = 0;
  std::size_t next = 0;
  std::uint64_t epoch = 0;
  bool paused = false;
  std::string productID, hostID;
  std::int64_t sentences = 0;  // clips started: the session's stored count (each written before it is told)
  bool storeFailing = false;   // the last write of the count failed (its error was published)
  // What the operator left the broadcast in besides the flags above: the comment answers'
  // settings, and the product being spoken (or the one chosen to come next), which a resume in
  // "sequence" mode starts with.
  base::json::Value reply = base::json::Value::object();
  std::string resumeProductID;
  bool keepFailing = false;  // the last write of that state failed (its error was published)
  base::TimePoint lastSpeech;
  std::optional<base::TimePoint> panicAt;
  bool panicSticky = false;
  bool voiceWarned = false;
  std::shared_ptr<refresher> refresh;  // made on the first turn that wants a round
  soundTrack sound;                    // the record's view of the sound, from the start on
};

// One broadcast's state. What is fixed when it starts is const, and every task of the broadcast
// reads it without a lock; what changes is in the roomLive, under the loop's mutex. The health
// tracker has its own lock.
struct roomState {
  // The run comes without its scripts, which start the live part.
  roomState(RoomRun r, std::map<std::string, std::vector<types::ScriptLine>> scripts, Timings t,
            types::LiveSession s, std::shared_ptr<healthTracker> h)
      : run(std::move(r)), timings(t), session(std::move(s)), health(std::move(h)) {
    live_.scripts = std::move(scripts);
  }

  const RoomRun run;  // Scripts empty: see roomLive::scripts
  const Timings timings;
  const types::LiveSession session;
  const std::shared_ptr<healthTracker> health;

 private:
  friend class Loop;
  roomLive live_;
};

}  // namespace liveloop

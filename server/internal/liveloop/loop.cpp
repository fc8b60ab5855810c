// The loop's record, its control operations, the event channel, the interaction task and the
// forwarding of the player's events.
#include "liveloop/loop.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "liveloop/answer.h"
#include "liveloop/internal.h"
#include "liveloop/record.h"

namespace liveloop {

const base::Error ErrAlreadyRunning = base::sentinel("live loop already running");
const base::Error ErrNotRunning = base::sentinel("没有正在直播的直播间");
const base::Error ErrStartInterrupted = base::sentinel("开播被中断");
const base::Error ErrDeviceUnavailable = base::sentinel("音频设备不可用");

namespace {
constexpr std::size_t kInteractionBuffer = 64;
// Events held for the forwarding task (a focus gives one); when full they go out at once.
constexpr std::size_t kAfterPlayerBuffer = 16;
}  // namespace

// ---- Loop ----

roomLive& Loop::live(roomState& rs) { return rs.live_; }

Loop::Loop(std::shared_ptr<const script::Writer> script, std::shared_ptr<tts::Synthesizer> tts,
           std::shared_ptr<audio::Player> player, std::shared_ptr<store::SessionStore> sessions,
           std::shared_ptr<store::RoundStore> rounds, std::shared_ptr<store::RecordStore> records)
    : script_(std::move(script)),
      tts_(std::move(tts)),
      player_(std::move(player)),
      events_(std::make_shared<EventChan>(kEventBuffer)),
      manual_(std::make_shared<base::Chan<types::InteractionEvent>>(kInteractionBuffer)),
      afterPlayer_(std::make_shared<EventChan>(kAfterPlayerBuffer)),
      sessions_(std::move(sessions)),
      rounds_(std::move(rounds)),
      records_(records) {
  recorder_ = std::make_unique<recorder>(std::move(records), [this](Event ev) { emit(std::move(ev)); });
  answerer::hooks hooks;
  hooks.publish = [this](Event ev) { emit(std::move(ev)); };
  hooks.now = [this] {
    base::MutexLock lk(mu_);
    return answerer::speaking{current_, curProducts_};
  };
  hooks.crashed = [this](const std::string& name, const std::string& cause) {
    std::shared_ptr<roomState> rs;
    {
      base::MutexLock lk(mu_);
      rs = room_;
    }
    if (!rs) return false;
    reportPanic(rs, name, cause, false);
    return true;
  };
  answerer_ = std::make_unique<answerer>(script_, tts_, player_, lifeTasks_, std::move(hooks));
  answer_ = [a = answerer_.get()](const base::Context& ctx, const std::string& voice,
                                  const types::InteractionEvent& ev) { a->handle(ctx, voice, ev); };
  lifeTasks_.go("player events", [this](const base::Context& ctx) {
    try {
      forward(ctx);
    } catch (...) {
      base::logf("[liveloop] player event forwarding ended: {}", base::exception_text(std::current_exception()));
    }
  });
  // The writer catches what a round throws and goes on; this is the last resort.
  lifeTasks_.go("record", [this](const base::Context& ctx) {
    try {
      recorder_->run(ctx);
    } catch (...) {
      base::logf("[liveloop] record writing ended: {}", base::exception_text(std::current_exception()));
    }
  });
}

std::shared_ptr<Loop> New(std::shared_ptr<const script::Writer> script, std::shared_ptr<tts::Synthesizer> tts,
                          std::shared_ptr<audio::Player> player, std::shared_ptr<store::SessionStore> sessions,
                          std::shared_ptr<store::RoundStore> rounds, std::shared_ptr<store::RecordStore> records) {
  return std::make_shared<Loop>(std::move(script), std::move(tts), std::move(player), std::move(sessions),
                                std::move(rounds), std::move(records));
}

Loop::~Loop() { Close(); }

void Loop::Close() {
  std::call_once(closed_, [this] {
    (void)Stop();
    broadcastTasks_.close();
    lifeTasks_.close();
  });
}

void Loop::SetTimings(const Timings& t) {
  {
    base::MutexLock lk(mu_);
    timings_ = t;
  }
  recorder_->configure(t.clock, t.recordEvery, t.silencesKept);
}

void Loop::SetGap(std::chrono::nanoseconds gap) {
  gapMs_.store(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
}

void Loop::NoteComments(std::int64_t n) {
  if (n <= 0) return;
  base::MutexLock lk(mu_);
  if (room_) recorder_->count(room_->session.ID, [n](types::RecordTotals& t) { t.Comments += n; });
}

void Loop::Note(const std::string& sessionID, types::RecordKind kind, base::json::Value detail) {
  recorder_->add(sessionID, kind, recorder_->now(), 0, std::move(detail));
}

void Loop::RecordOf(const std::string& sessionID, store::StoredRecord& rec, const store::RecordPage* page) {
  recorder_->overlay(sessionID, rec, page);
}

void Loop::SetCommentSourceProbe(SourceProbe fn) {
  auto probe = fn ? std::make_shared<const SourceProbe>(std::move(fn)) : nullptr;
  base::MutexLock lk(probeMu_);
  sourceProbe_ = std::move(probe);
}

void Loop::SetAnswerPath(AnswerFunc fn) {
  base::MutexLock lk(mu_);
  answer_ = std::move(fn);
}

void Loop::SetAnswerTuning(AnswerTuning t) { answerer_->setTuning(std::move(t)); }

// ---- Events ----

void Loop::emit(Event ev) {
  if (!events_->try_send(std::move(ev))) droppedEvents_.fetch_add(1);
}

void Loop::SetCommentHook(CommentHook fn) { answerer_->setCommentHook(std::move(fn)); }

void Loop::emitError(const std::string& text) { emit(Event{EventType::Error, base::json::Value(text)}); }

void Loop::Publish(EventType type, base::json::Value payload) { emit(Event{std::move(type), std::move(payload)}); }

bool Loop::OnInteraction(types::InteractionEvent ev) {
  const types::InteractionEvent kept = ev;
  if (manual_->try_send(std::move(ev))) return true;
  droppedInteractions_.fetch_add(1);
  insertFailed(kept, "互动队列已满，未播出");
  return false;
}

Event insertFailedEvent(const std::string& insertID, const std::string& reason) {
  return Event{EventType::InsertFailed, base::json::Value{{"insertId", insertID}, {"reason", reason}}};
}

std::optional<Event> insertFailedEvent(const types::InteractionEvent& ev, const std::string& reason) {
  if (ev.InsertID.empty() || !ev.User.empty()) return std::nullopt;
  return insertFailedEvent(ev.InsertID, reason);
}

void Loop::insertFailed(const types::InteractionEvent& ev, const std::string& reason) {
  if (auto failed = insertFailedEvent(ev, reason)) emit(std::move(*failed));
}

void Loop::insertFailed(const std::string& insertID, const std::string& reason) {
  emit(insertFailedEvent(insertID, reason));
}

void Loop::insertsDropped(const std::vector<types::AudioRef>& clips, const std::string& reason) {
  for (const types::AudioRef& clip : clips) {
    if (clip.Owner.Of == types::ClipOwner::Kind::Insert) insertFailed(clip.Owner.ID, reason);
  }
}

std::pair<std::int64_t, std::int64_t> Loop::Dropped() const {
  return {droppedEvents_.load(), droppedInteractions_.load()};
}

void Loop::setState(types::LoopState s) {
  {
    base::MutexLock lk(mu_);
    state_ = s;
  }
  emit(Event{EventType::State, base::json::to_value(s)});
}

bool Loop::busyLocked() const {
  return state_ == types::LoopState::Running || state_ == types::LoopState::Preparing ||
         state_ == types::LoopState::Stopping;
}

types::LoopState Loop::State() {
  base::MutexLock lk(mu_);
  return state_;
}

liveloop::Current Loop::Current() {
  base::MutexLock lk(mu_);
  liveloop::Current c;
  c.State = state_;
  c.health = Health{HealthLevel::OK, HealthCode::OK, "", 0};
  if (room_) {
    c.RoomID = room_->run.Room.ID;
    c.SessionID = room_->session.ID;
    c.StartedAt = room_->session.StartedAt;
    c.ProductID = live(*room_).productID;
    c.HostID = live(*room_).hostID;
    c.Paused = live(*room_).paused;
    c.Sentences = live(*room_).sentences;
    c.health = room_->health->current();
  }
  return c;
}

std::string Loop::ActiveRoomID() {
  base::MutexLock lk(mu_);
  return room_ ? room_->run.Room.ID : std::string();
}

bool Loop::stillCurrent(const std::shared_ptr<roomState>& rs, std::uint64_t epoch) {
  base::MutexLock lk(mu_);
  return room_ && room_ == rs && !live(*room_).paused && live(*room_).epoch == epoch;
}

bool Loop::queueClip(const std::shared_ptr<roomState>& rs, std::uint64_t epoch, types::AudioRef clip,
                     const std::string& productID) {
  // A pause or a focus changes the epoch and clears the player under queueMu_: a clip checked
  // here is in the player before that clear, or it is not queued at all.
  base::MutexLock q(queueMu_);
  {
    base::MutexLock lk(mu_);
    if (!room_ || room_ != rs || live(*room_).paused || live(*room_).epoch != epoch) return false;
  }
  clip.Owner = types::ClipOwner::Script(productID);
  (void)player_->Enqueue(std::move(clip), audio::Priority::List);
  return true;
}

// ---- Stop, pause, focus ----

base::Error Loop::Stop(EndReason why) {
  base::CancelFunc cancel;
  std::shared_ptr<roomState> rs;
  {
    base::MutexLock lk(mu_);
    if (!cancel_) return {};
    state_ = types::LoopState::Stopping;
    cancel = std::move(*cancel_);
    cancel_.reset();
    rs = room_;
  }
  // The stop is in the store before anything is torn down: a server that dies on the way, or an
  // end that cannot be written, leaves a session the next start ends as stopped, not one it
  // resumes.
  if (rs && records_ && !rs->session.ID.empty()) {
    const std::string reason(base::json::name_of(why));
    if (base::Error err = records_->KeepStopIntent(rs->session.ID, reason, recorder_->now())) {
      base::logf("[liveloop] the stop ({}) of session {} not stored before its end: {}", reason, rs->session.ID, err);
    }
  }
  emit(Event{EventType::State, base::json::to_value(types::LoopState::Stopping)});
  cancel();
  broadcastTasks_.wait();
  // The end silences everything the broadcast queued, the operator's lines too: none of them
  // sounds after the room ended, and each that had not started is told as not spoken (an answer
  // or a thank-you line just goes, as an answer in writing does).
  std::vector<types::AudioRef> dropped;
  {
    base::MutexLock q(queueMu_);
    dropped = player_->ClearAll();
  }
  insertsDropped(dropped, kInsertEnded);
  endRoom("ended", "", why);
  setState(types::LoopState::Idle);
  return {};
}

void Loop::Pause() { keepState(setPaused(true)); }
void Loop::Resume() { keepState(setPaused(false)); }

std::shared_ptr<roomState> Loop::setPaused(bool paused) {
  types::LoopState st = types::LoopState::Idle;
  std::shared_ptr<roomState> changed;
  {
    base::MutexLock q(queueMu_);
    {
      base::MutexLock lk(mu_);
      if (!room_ || live(*room_).paused == paused) return nullptr;
      changed = room_;
      roomLive& r = live(*room_);
      const std::int64_t at = recorder_->now();
      if (paused) {
        r.sound.pause(at);
      } else {
        r.sound.unpause(at);
      }
      recorder_->add(room_->session.ID, paused ? types::RecordKind::Pause : types::RecordKind::Unpause, at, 0,
                     base::json::Value::object());
      r.paused = paused;
      r.epoch++;
      if (!paused) r.lastSpeech = base::Clock::now();
      st = state_;
    }
    if (paused) clearPlayer();
  }
  emit(Event{EventType::State, base::json::to_value(st)});
  return changed;
}

base::Error Loop::FocusProduct(const std::string& productID) {
  base::MutexLock q(queueMu_);
  std::shared_ptr<roomState> rs;
  types::LoopState st = types::LoopState::Idle;
  {
    base::MutexLock lk(mu_);
    if (!room_) return ErrNotRunning;
    const auto& products = room_->run.Products;
    std::size_t idx = products.size();
    for (std::size_t i = 0; i < products.size(); ++i) {
      if (products[i].ID == productID) {
        idx = i;
        break;
      }
    }
    if (idx == products.size()) return base::errorf("商品 {} 不在本直播间", productID);
    if (room_->run.Room.LoopMode == "focus") {
      live(*room_).focus = idx;
    } else {
      live(*room_).next = idx;
    }
    live(*room_).epoch++;
    const std::int64_t at = recorder_->now();
    base::json::Value detail = base::json::Value::object();
    detail["productId"] = products[idx].ID;
    detail["title"] = products[idx].Title;
    recorder_->add(room_->session.ID, types::RecordKind::Focus, at, 0, std::move(detail));
    // A script clip that plays is cut: the room is quiet from now until the chosen product
    // sounds.
    roomLive& r = live(*room_);
    r.sound.focus(at, r.paused);
    // The chosen product comes next: a resume starts with it.
    r.resumeProductID = products[idx].ID;
    rs = room_;
    st = state_;
  }
  clearPlayer();
  q.unlock();
  keepState(rs);
  // As after a pause: the page reads the snapshot again. On the socket this "state" follows the
  // start of every clip that began before the clear (the clip cut among them), so the page can
  // tell a line that played before the focus from one that came after it.
  Event told{EventType::State, base::json::to_value(st)};
  if (!afterPlayer_->try_send(told)) emit(std::move(told));
  return {};
}

void Loop::KeepReplySettings(base::json::Value reply) {
  std::shared_ptr<roomState> rs;
  {
    base::MutexLock lk(mu_);
    if (!room_ || !reply.is_object()) return;
    live(*room_).reply = std::move(reply);
    rs = room_;
  }
  keepState(rs);
}

base::json::Value Loop::stateOf(roomState& rs) {
  const roomLive& r = live(rs);
  const auto& products = rs.run.Products;
  base::json::Value v = base::json::Value::object();
  v["paused"] = r.paused;
  const bool focus = rs.run.Room.LoopMode == "focus";
  v["focusProductId"] = focus && !products.empty() ? products[r.focus % products.size()].ID : rs.run.FocusProductID;
  v["productId"] = r.resumeProductID;
  v["reply"] = r.reply;
  return v;
}

// keepMu_ makes the writes one at a time, and each takes the state as it is when its turn comes:
// the last write holds the last change, whatever order the callers came in.
void Loop::keepState(const std::shared_ptr<roomState>& rs) {
  if (!rs || !records_ || rs->session.ID.empty()) return;
  base::MutexLock k(keepMu_);
  base::json::Value state;
  {
    base::MutexLock lk(mu_);
    // Once the broadcast ended its end is what counts.
    if (room_ != rs) return;
    state = stateOf(*rs);
  }
  const base::Error err = records_->KeepOperatorState(rs->session.ID, state);
  bool report = false;
  {
    base::MutexLock lk(mu_);
    roomLive& r = live(*rs);
    report = err && !r.keepFailing;
    r.keepFailing = static_cast<bool>(err);
  }
  if (report) {
    base::logf("[liveloop] the operator's state of session {} not stored: {}", rs->session.ID, err);
    emitError("记录直播状态失败: " + base::redact(err));
  }
}

// The player drops the script's clips only: the operator's lines and the answers stay queued,
// and so do their entries. The products of the dropped clips stay listed: a clip that started
// just before the clear is still named when its start comes through, and the entries of the
// dropped ones are passed over at the next start.
void Loop::clearPlayer() { (void)player_->Clear(); }

// ---- Player events ----

void Loop::forward(const base::Context& ctx) {
  std::shared_ptr<audio::EventChan> ch = player_ ? player_->Events() : nullptr;
  bool ended = false;
  while (!ended) {
    bool closed = false;
    base::Select sel;
    if (ch) {
      sel.recv<audio::PlaybackEvent>(
          *ch, [this](audio::PlaybackEvent ev) { forwardPlayerEvent(ev); }, [&] { closed = true; });
    }
    // What the player had given by the time this event was asked for goes out before it.
    sel.recv<Event>(*afterPlayer_, [&](Event ev) {
      while (ch) {
        auto pending = ch->try_recv();
        if (!pending) break;
        forwardPlayerEvent(*pending);
      }
      emit(std::move(ev));
    });
    sel.done(ctx, [&] { ended = true; });
    sel.wait();
    if (closed) ch.reset();
  }
}

void Loop::forwardPlayerEvent(const audio::PlaybackEvent& ev) {
  if (ev.Type == audio::EventType::SentenceStart) {
    sentenceStarted(ev);
  } else if (ev.Type == audio::EventType::SentenceEnd) {
    sentenceEnded();
    emit(Event{EventType::Queue, base::json::to_value(ev)});
  }
  // Device loss and recovery reach the page through the health watcher, not as events.
}

// ---- Interactions ----

void Loop::interactions(const base::Context& ctx, const std::shared_ptr<roomState>& rs, const std::string& voice) {
  AnswerFunc answer;
  {
    base::MutexLock lk(mu_);
    answer = answer_;
  }
  base::Ticker drops(rs->timings.dropReportEvery);
  bool leave = false;
  // Until an answer path exists nothing is taken from the queue: what is queued stays there for
  // a broadcast that can answer it.
  auto handle = [&](types::InteractionEvent item) {
    if (answer) answer(ctx, voice, item);
  };
  while (!leave) {
    base::Select sel;
    if (answer) {
      sel.recv<types::InteractionEvent>(*manual_, handle);
    }
    sel.tick(drops, [&] { reportDrops(); });
    sel.done(ctx, [&] { leave = true; });
    sel.wait();
  }
  reportDrops();
}

void Loop::reportDrops() {
  const std::int64_t ev = droppedEvents_.load();
  const std::int64_t in = droppedInteractions_.load();
  if (ev == reportedEvents_ && in == reportedInteractions_) return;
  base::logf("[liveloop] channel full: dropped {} events (+{}), {} interactions (+{}) so far", ev,
             ev - reportedEvents_, in, in - reportedInteractions_);
  reportedEvents_ = ev;
  reportedInteractions_ = in;
}

}  // namespace liveloop

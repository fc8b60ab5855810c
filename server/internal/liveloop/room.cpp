// Starting a room, the speaking loop that keeps the player's queue filled, chunk packing, and the
// session's sentence count and end record.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/time_source.h"
#include "liveloop/internal.h"
#include "liveloop/loop.h"
#include "liveloop/record.h"
#include "tts/presets.h"

namespace liveloop {

namespace {

bool focusMode(const types::Room& room) { return room.LoopMode == "focus"; }

// The settings of a start, as the record keeps them (an automatic resume starts with them again).
base::json::Value startSettings(const RoomRun& run, std::int64_t stopAt) {
  base::json::Value v = base::json::Value::object();
  v["roomId"] = run.Room.ID;
  base::json::Value hosts = base::json::Value::array();
  for (const auto& h : run.Hosts) hosts.push_back(h.ID);
  v["hostIds"] = std::move(hosts);
  v["voice"] = run.Voice;
  v["output"] = run.Output;
  v["deviceId"] = run.DeviceID;
  v["loopMode"] = run.Room.LoopMode;
  v["focusProductId"] = run.FocusProductID;
  v["queueLowWatermark"] = run.QueueLowWatermark;
  v["maxHours"] = run.Record.MaxHours;
  v["stopAt"] = stopAt;
  v["reply"] = run.Record.Reply.is_object() ? run.Record.Reply : base::json::Value::object();
  return v;
}

}  // namespace

// ---- StartRoom ----

std::pair<types::LiveSession, base::Error> Loop::StartRoom(RoomRun run) {
  if (run.Products.empty()) return {{}, base::Error::make("直播间没有商品")};
  if (run.Hosts.empty()) return {{}, base::Error::make("直播间没有可用的虚拟主播")};
  if (run.QueueLowWatermark < 1) run.QueueLowWatermark = kDefaultLowWatermark;
  run.tuning = run.tuning.orDefault();
  // run is a copy: lines written during the broadcast go into this map, never the caller's.

  base::Context ctx = base::Context::background();
  base::CancelFunc cancel;
  std::uint64_t myRun = 0;
  Timings timings;
  {
    base::MutexLock lk(mu_);
    if (busyLocked()) return {{}, ErrAlreadyRunning};
    state_ = types::LoopState::Preparing;
    auto made = base::with_cancel(base::Context::background());
    ctx = made.first;
    cancel = made.second;
    cancel_ = cancel;
    myRun = ++runID_;
    timings = timings_;
  }
  emit(Event{EventType::State, base::json::to_value(types::LoopState::Preparing)});

  std::size_t focus = 0;
  if (focusMode(run.Room)) {
    for (std::size_t i = 0; i < run.Products.size(); ++i) {
      if (run.Products[i].ID == run.FocusProductID) {
        focus = i;
        break;
      }
    }
    run.FocusProductID = run.Products[focus].ID;
  }
  // "sequence" mode: a resume goes on with the product that was being spoken.
  std::size_t next = 0;
  std::string firstProduct;
  for (std::size_t i = 0; i < run.Products.size(); ++i) {
    if (!run.FirstProductID.empty() && run.Products[i].ID == run.FirstProductID) {
      next = i;
      firstProduct = run.FirstProductID;
      break;
    }
  }
  const bool paused = run.Paused;
  base::json::Value reply = run.Record.Reply.is_object() ? run.Record.Reply : base::json::Value::object();

  types::LiveSession sess;
  sess.Status = "live";
  sess.RoomID = run.Room.ID;
  sess.HostID = run.Hosts.front().ID;
  sess.StartedAt = timings.clock.wall_millis();
  sess.Output = run.Output;
  sess.DeviceID = run.DeviceID;

  const int watermark = run.QueueLowWatermark;
  const std::string voice = run.Voice;

  if (!run.DeviceID.empty()) {
    if (base::Error derr = player_->SetDevice(run.DeviceID)) {
      sess.Status = "failed";
      sess.FailReason = ErrDeviceUnavailable.text() + ": " + derr.text();
      sess.EndedAt = sess.StartedAt;
      if (sessions_) {
        auto stored = sessions_->CreateSession(sess);
        if (stored.ok()) sess = *stored;
      }
      emit(Event{EventType::SessionUpdated, base::json::to_value(sess)});
      abortStart(cancel, myRun);
      return {sess, base::errorf("{}: {}", ErrDeviceUnavailable, derr.text())};
    }
  }

  if (sessions_) {
    auto stored = sessions_->CreateSession(sess);
    if (!stored.ok()) {
      abortStart(cancel, myRun);
      return {{}, base::errorf("记录场次失败: {}", stored.error())};
    }
    sess = *stored;
  }

  // The record of the broadcast: its settings, the session it continues and its first entries.
  types::SessionRecord record;
  record.SessionID = sess.ID;
  record.RoomID = sess.RoomID;
  record.PreviousSessionID = run.Record.PreviousSessionID;
  const std::int64_t stopAt =
      run.Record.StopAt > 0 ? run.Record.StopAt : stopTimeOf(sess.StartedAt, run.Record.MaxHours);
  record.Settings = startSettings(run, stopAt);
  std::vector<types::RecordEntry> first(1);
  first[0].At = sess.StartedAt;
  first[0].Kind = types::RecordKind::Start;
  first[0].Detail = base::json::Value{{"by", run.Record.PreviousSessionID.empty() ? "hand" : "auto"}};
  if (!run.Record.PreviousSessionID.empty()) {
    types::RecordEntry resumed;
    resumed.At = sess.StartedAt;
    resumed.Kind = types::RecordKind::AutoResume;
    resumed.Detail = run.Record.Resume.is_object() ? run.Record.Resume : base::json::Value::object();
    resumed.Detail["previousSessionId"] = run.Record.PreviousSessionID;
    first.push_back(std::move(resumed));
  }
  if (paused) {
    // A resume of a paused broadcast comes back paused.
    types::RecordEntry pause;
    pause.At = sess.StartedAt;
    pause.Kind = types::RecordKind::Pause;
    pause.Detail = base::json::Value{{"resumed", true}};
    first.push_back(std::move(pause));
  }

  auto scripts = std::exchange(run.Scripts, {});
  auto rs = std::make_shared<roomState>(std::move(run), std::move(scripts), timings, sess,
                                        std::make_shared<healthTracker>([this](const Health& h) {
                                          emit(Event{EventType::Health, base::json::to_value(h)});
                                        }));
  std::weak_ptr<roomState> weak = rs;
  base::Context bctx = base::with_voice_fallback(ctx, [this, weak](const base::VoiceFallback& fb) {
    if (auto r = weak.lock()) noteVoiceFallback(r, fb);
  });
  // The tasks join the group with the room, so that a Stop from now on waits for them; they begin
  // once the start is announced (or the broadcast has ended by then).
  auto announced = std::make_shared<base::Chan<int>>(1);
  auto afterStart = [announced](const base::Context& c, const std::function<void()>& fn) {
    (void)announced->recv(c);
    fn();
  };
  bool attached = false;
  {
    base::MutexLock lk(mu_);
    if (cancel_ && runID_ == myRun) {
      roomLive& r = live(*rs);
      r.focus = focus;
      r.next = next;
      r.paused = paused;
      r.reply = std::move(reply);
      r.resumeProductID = firstProduct;
      if (paused && !rs->run.Products.empty() && !rs->run.Hosts.empty()) {
        // A broadcast resumed paused takes no product until the operator resumes it; meanwhile
        // it names the one it left on, with that product's host, as the console showed them.
        const std::size_t at = (focusMode(rs->run.Room) ? focus : next) % rs->run.Products.size();
        r.productID = rs->run.Products[at].ID;
        r.hostID = rs->run.Hosts[at % rs->run.Hosts.size()].ID;
      }
      r.lastSpeech = base::Clock::now();
      r.sound = soundTrack(recorder_.get(), sess.ID, timings.minSilence, &gapMs_);
      r.sound.begin(sess.StartedAt, paused);
      recorder_->open(std::move(record), std::move(first));
      room_ = rs;
      state_ = types::LoopState::Running;
      attached = true;
      broadcastTasks_.go("话术播报", [this, bctx, watermark, voice, afterStart](const base::Context&) {
        afterStart(bctx, [&] { produceRoom(bctx, watermark, voice); });
      });
      broadcastTasks_.go("互动回复", [this, bctx, rs, voice, afterStart](const base::Context&) {
        afterStart(bctx, [&] { survive(rs, "互动回复", true, [&] { interactions(bctx, rs, voice); }); });
      });
      broadcastTasks_.go("直播健康监测", [this, bctx, rs, afterStart](const base::Context&) {
        afterStart(bctx, [&] { watchHealth(bctx, rs); });
      });
      broadcastTasks_.go("直播存活记录", [this, bctx, rs, afterStart](const base::Context&) {
        afterStart(bctx, [&] { keepAlive(bctx, rs); });
      });
    }
  }
  if (!attached) {
    // A Stop took the cancel function while the start was being prepared; the state is its.
    cancel();
    sess.Status = "failed";
    sess.FailReason = "启动被中断";
    sess.EndedAt = timings.clock.wall_millis();
    if (sessions_ && !sess.ID.empty()) {
      (void)sessions_->EndSession(sess.ID, sess.Status, sess.FailReason, sess.EndedAt);
    }
    emit(Event{EventType::SessionUpdated, base::json::to_value(sess)});
    return {sess, ErrStartInterrupted};
  }

  // The start is in the store before it is announced: a server that dies right after it leaves
  // a session that can be resumed (a full disk keeps it for the next write).
  (void)recorder_->flush();
  keepState(rs);
  emit(Event{EventType::SessionUpdated, base::json::to_value(sess)});
  emit(Event{EventType::State, base::json::to_value(types::LoopState::Running)});
  announced->close();
  return {sess, {}};
}

// The record's writer writes only what changed; this says the broadcast is there, paused or not.
void Loop::keepAlive(const base::Context& ctx, const std::shared_ptr<roomState>& rs) {
  if (!records_ || rs->session.ID.empty()) return;
  base::Ticker tick(rs->timings.aliveEvery);
  bool failing = false;
  bool leave = false;
  while (!leave) {
    base::Select sel;
    sel.tick(tick, [&] {
      const base::Error err = records_->KeepAlive(rs->session.ID, rs->timings.clock.wall_millis());
      if (err && !failing) base::logf("[liveloop] sign of life of session {} not stored: {}", rs->session.ID, err);
      failing = static_cast<bool>(err);
    });
    sel.done(ctx, [&] { leave = true; });
    sel.wait();
  }
}

void Loop::abortStart(const base::CancelFunc& cancel, std::uint64_t run) {
  cancel();
  bool idle = false;
  {
    base::MutexLock lk(mu_);
    if (runID_ == run && cancel_) {
      cancel_.reset();
      idle = true;
    }
  }
  if (idle) setState(types::LoopState::Idle);
}

// ---- Speaking task ----

struct Loop::turn {
  types::Product product;
  types::ScriptRule host;
  std::vector<types::ScriptLine> lines;
  std::uint64_t epoch = 0;
  bool moved = false;  // another product than the one before (or the one chosen)
};

void Loop::produceRoom(const base::Context& ctx, int watermark, const std::string& voice) {
  // Named variables, not a structured binding: the loop's lambda captures rs.
  std::shared_ptr<roomState> rs;
  liveTuning tuning;
  bool found = false;
  std::tie(rs, tuning, found) = roomSupervision();
  if (!found) return;
  ttsGate gate;
  spotBackoff spot(rs->timings.spotBackoffMin, rs->timings.spotBackoffMax);
  while (!ctx.done()) {
    const bool crashed = survive(rs, "话术播报", false, [&] { produceLoop(ctx, rs, gate, spot, watermark, voice); });
    if (!crashed) return;
    if (base::sleep(ctx, tuning.panicPause)) return;
  }
}

void Loop::produceLoop(const base::Context& ctx, const std::shared_ptr<roomState>& rs, ttsGate& gate,
                       spotBackoff& spot, int watermark, const std::string& voice) {
  base::Ticker tick(rs->timings.pollInterval);
  for (;;) {
    bool ended = false;
    {
      base::Select sel;
      sel.tick(tick, [] {});
      sel.done(ctx, [&] { ended = true; });
      sel.wait();
    }
    if (ended || ctx.done()) return;
    if (player_->QueueLen() >= watermark) continue;

    const auto now = base::Clock::now();
    turn t;
    if (!nextProduct([&](const std::string& id) { return spot.waiting(id, now); }, t)) continue;
    if (t.moved) keepState(rs);

    base::json::Value lp = base::json::Value::object();
    lp["roomId"] = rs->run.Room.ID;
    lp["productId"] = t.product.ID;
    emit(Event{EventType::LiveProduct, std::move(lp)});

    std::vector<types::ScriptLine> lines = rollRound(ctx, t.product, t.lines, !gate.tripped);
    if (lines.empty()) {
      auto written = script_->GenerateLines(ctx, t.host, {t.product});
      base::Error err;
      if (!written.ok()) {
        err = written.error();
      } else if (written->empty()) {
        err = base::Error::make("模型没有返回可用的话术");
      }
      if (err) {
        if (ctx.done()) return;
        spot.failed(t.product.ID, base::Clock::now());
        emitError(t.product.Title + " 没有话术,现场生成也失败了: " + base::redact(err));
        recorder_->faultOpen(rs->session.ID, FaultKind::ModelFailing, recorder_->now(), base::redact(err));
        continue;
      }
      spot.succeeded(t.product.ID);
      recorder_->faultClose(rs->session.ID, FaultKind::ModelFailing, recorder_->now());
      lines = std::move(*written);
      cacheScript(t.product.ID, lines);
      emitError(t.product.Title + " 没有话术,已现场生成");
    }

    base::json::Value texts = base::json::Value::array();
    for (const auto& l : lines) texts.push_back(l.Text);
    emit(Event{EventType::ScriptGenerated, std::move(texts)});

    for (const chunk& c : chunkTyped(lines, kTTSChunkRunes)) {
      if (ctx.done()) return;
      if (!stillCurrent(rs, t.epoch)) break;
      const std::string style = script::DeliveryHint(c.Type);
      types::AudioRef clip;
      if (!synthesizeChunk(ctx, gate, t.epoch, t.host, c.Text, voice, style, clip)) continue;
      if (!queueClip(rs, t.epoch, std::move(clip), t.product.ID)) break;
    }
  }
}

bool Loop::nextProduct(const std::function<bool(const std::string&)>& skip, turn& out) {
  base::MutexLock lk(mu_);
  if (!room_ || live(*room_).paused) return false;
  const roomState& rs = *room_;
  roomLive& r = live(*room_);
  const auto& products = rs.run.Products;
  const std::size_t n = products.size();
  if (n == 0 || rs.run.Hosts.empty()) return false;
  std::size_t idx = 0;
  if (focusMode(rs.run.Room)) {
    idx = r.focus % n;
    if (skip && skip(products[idx].ID)) return false;
  } else {
    bool found = false;
    for (std::size_t tries = 0; tries < n; ++tries) {
      idx = r.next % n;
      r.next = idx + 1;
      if (!skip || !skip(products[idx].ID)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  out.product = products[idx];
  out.host = rs.run.Hosts[idx % rs.run.Hosts.size()];
  r.productID = out.product.ID;
  r.hostID = out.host.ID;
  out.moved = r.resumeProductID != out.product.ID;
  r.resumeProductID = out.product.ID;
  current_ = out.host;
  curProducts_.clear();
  curProducts_.push_back(out.product);
  for (const auto& p : products) {
    if (p.ID != out.product.ID) curProducts_.push_back(p);
  }
  auto it = r.scripts.find(out.product.ID);
  out.lines = it == r.scripts.end() ? std::vector<types::ScriptLine>{} : it->second;
  out.epoch = r.epoch;
  return true;
}

void Loop::cacheScript(const std::string& productID, const std::vector<types::ScriptLine>& lines) {
  base::MutexLock lk(mu_);
  if (room_) live(*room_).scripts[productID] = lines;
}

// ---- On-the-spot back-off ----

bool spotBackoff::waiting(const std::string& productID, base::TimePoint now) const {
  auto it = entries_.find(productID);
  return it != entries_.end() && now < it->second.notBefore;
}

void spotBackoff::failed(const std::string& productID, base::TimePoint now) {
  entry& e = entries_[productID];
  e.fails++;
  e.notBefore = now + waitFor(e.fails);
}

base::Duration spotBackoff::waitFor(int fails) const {
  base::Duration w = min_;
  for (int i = 1; i < fails && w < max_; ++i) w *= 2;
  return std::min(w, max_);
}

// ---- Chunks ----

std::string endSentence(std::string_view text) {
  static const std::vector<std::string_view> keep = {"!", ".", "?", "~", "…", "。", "！", "？", "～"};
  static const std::vector<std::string_view> pause = {",", ":", ";", "、", "，", "：", "；"};
  auto endsWithAny = [](std::string_view s, const std::vector<std::string_view>& set) -> std::size_t {
    for (auto m : set) {
      if (s.ends_with(m)) return m.size();
    }
    return 0;
  };
  if (text.empty()) return "。";
  if (endsWithAny(text, keep)) return std::string(text);
  if (endsWithAny(text, pause)) {
    std::string_view s = text;
    while (std::size_t n = endsWithAny(s, pause)) s.remove_suffix(n);
    return std::string(s) + "。";
  }
  return std::string(text) + "。";
}

std::vector<chunk> chunkTyped(const std::vector<types::ScriptLine>& lines, std::size_t maxRunes) {
  std::vector<chunk> out;
  std::vector<std::string> texts;
  std::size_t size = 0;
  std::vector<std::pair<std::string, int>> counts;  // type → count, in order of first appearance
  auto close = [&] {
    if (texts.empty()) return;
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i) {
      if (counts[i].second > counts[best].second) best = i;
    }
    chunk c;
    c.Type = counts.empty() ? std::string() : counts[best].first;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      c.Text += i + 1 < texts.size() ? endSentence(texts[i]) : texts[i];
    }
    out.push_back(std::move(c));
    texts.clear();
    counts.clear();
    size = 0;
  };
  for (const auto& line : lines) {
    std::string text = base::trim_space(line.Text);
    if (text.empty()) continue;
    const std::size_t n = base::rune_count(text);
    if (!texts.empty() && size + n > maxRunes) close();
    texts.push_back(std::move(text));
    size += n;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == line.Type; });
    if (it == counts.end()) {
      counts.emplace_back(line.Type, 1);
    } else {
      it->second++;
    }
  }
  close();
  return out;
}

// ---- Speech ----

base::Result<types::AudioRef> synthesizeWith(tts::Synthesizer& tts, const base::Context& ctx,
                                             const types::ScriptRule& host, const std::string& text,
                                             const std::string& voice, const std::string& style) {
  tts::SpeechRequest req{text, base::trim_space(voice).empty() ? base::trim_space(host.Voice) : voice, std::nullopt,
                         style};
  if (!host.TTSPreset.empty()) {
    auto [preset, ok] = tts::PresetByID(host.TTSPreset);
    req.Base = ok ? preset.Instruction : host.TTSStyle;
  }
  return tts.Synthesize(ctx, req);
}

// ---- Session record ----

// Counts a clip that started sounding, stores the count and then publishes it: a client, the bell
// and the record never know of a sentence the store does not have (a server killed right after
// "speaking.sentence" left a session that spoke). The write is the forwarding task's, never the
// player's, and the clip plays on meanwhile. sentenceMu_ makes the whole of it one step against
// the end of the broadcast, which takes its final count: every sentence the ended session counts
// has had its "speaking.sentence" published before the session's end.
// The session's stored count is the one count of the broadcast: every write is the whole of it
// (the room's count), which the record's totals and the snapshot take too. A write that failed
// (a full disk, or one that landed but whose answer was lost) is made good by the next one,
// which counts nothing twice; only the first failure of a run of them is published.
void Loop::sentenceStarted(const audio::PlaybackEvent& ev) {
  base::MutexLock s(sentenceMu_);
  base::json::Value payload = base::json::to_value(ev);
  std::shared_ptr<roomState> rs;
  std::int64_t n = 0;
  std::int64_t at = 0;
  bool insert = false, answer = false, kept = false;
  {
    base::MutexLock lk(mu_);
    // The clip's owner came with it: a product's script line, an inserted line or an answer.
    using Kind = types::ClipOwner::Kind;
    const bool script = ev.Owner.Of == Kind::Script;
    insert = ev.Owner.Of == Kind::Insert;
    answer = ev.Owner.Of == Kind::Answer;
    // Only the script's clips name a product; every other clip outlives a pause or a focus.
    kept = !script;
    payload["productId"] = script ? ev.Owner.ID : std::string();
    if (insert) payload["insertId"] = ev.Owner.ID;
    if (!room_) {
      emit(Event{EventType::SpeakingSentence, std::move(payload)});
      return;
    }
    rs = room_;
    n = live(*rs).sentences + 1;
    at = recorder_->now();
  }
  base::Error err;
  if (sessions_ && !rs->session.ID.empty()) err = sessions_->SetSentences(rs->session.ID, n);
  bool report = false;
  {
    // The room is still this one: its end waits for sentenceMu_.
    base::MutexLock lk(mu_);
    roomLive& r = live(*rs);
    report = err && !r.storeFailing;
    r.storeFailing = static_cast<bool>(err);
    r.sentences = n;
    r.lastSpeech = base::Clock::now();
    rs->health->clear(HealthCode::Stalled);
    r.sound.clipStarted(at, kept, r.paused);
    recorder_->count(rs->session.ID, [&](types::RecordTotals& t) {
      t.Sentences = n;
      if (insert) t.Inserts++;
      if (answer) t.Answers++;
    });
    emit(Event{EventType::SpeakingSentence, std::move(payload)});
  }
  if (report) emitError("记录场次句数失败: " + base::redact(err));
}

// A clip ended: its sound counts, and the room is quiet from the end of its sound (the player
// ends a clip after the gap that follows it); a paused room keeps no silence.
void Loop::sentenceEnded() {
  base::MutexLock lk(mu_);
  if (!room_) return;
  roomLive& r = live(*room_);
  r.sound.clipEnded(recorder_->now(), r.paused);
}

// Held from the detach to the end's publication, sentenceMu_ keeps a clip that starts meanwhile
// from being told before the end (it is told after it, the room gone).
void Loop::endRoom(const std::string& status, const std::string& reason, EndReason why) {
  base::MutexLock st(sentenceMu_);
  std::shared_ptr<roomState> rs;
  types::LiveSession sess;
  bool unstored = false;
  std::int64_t at = 0;
  {
    base::MutexLock lk(mu_);
    rs = std::move(room_);
    room_.reset();
    if (!rs) return;
    sess = rs->session;
    sess.Sentences = live(*rs).sentences;
    unstored = live(*rs).storeFailing;
    at = rs->timings.clock.wall_millis();
    live(*rs).sound.end(at, live(*rs).paused);
  }
  rs->health->end();
  sess.Status = status;
  sess.FailReason = reason;
  sess.EndedAt = at;
  // The last sentence's write failed: the end makes it good.
  if (sessions_ && !sess.ID.empty() && unstored) {
    if (base::Error err = sessions_->SetSentences(sess.ID, sess.Sentences)) {
      emitError("记录场次句数失败: " + base::redact(err));
    }
  }
  if (sessions_ && !sess.ID.empty()) {
    if (base::Error err = sessions_->EndSession(sess.ID, sess.Status, sess.FailReason, sess.EndedAt)) {
      emitError("记录场次结束失败: " + base::redact(err));
    }
  }
  recorder_->close(sess.ID, at, endDetail(why, sess.Status, sess.FailReason));
  (void)recorder_->flush();
  emit(Event{EventType::SessionUpdated, base::json::to_value(sess)});
}

}  // namespace liveloop

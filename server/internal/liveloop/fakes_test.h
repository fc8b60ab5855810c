// Test doubles for whole broadcasts: a script writer, a synthesizer, a player with a status, an
// in-memory session and round store, an event recorder and a rig that wires them to a Loop.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/silent_player.h"
#include "base/chan.h"
#include "base/context.h"
#include "liveloop/internal.h"
#include "liveloop/loop.h"

namespace liveloop::fakes {

using namespace std::chrono_literals;
using types::ScriptLine;

// ---- Script writer ----

// A script writer: lines from a function; rounds and comment answers only when it offers them
// (otherwise script::ErrNotOffered, as a writer that does not do them answers).
struct ReplyCall {
  types::ScriptRule rule;
  std::vector<types::Product> products;
  std::string user, comment;
};

class FakeWriter : public script::Writer {
 public:
  using LinesFn = std::function<base::Result<std::vector<ScriptLine>>(const base::Context&, const types::Product&)>;
  using RoundFn = std::function<base::Result<script::Round>(const base::Context&, const script::Request&)>;
  using ReplyFn = std::function<base::Result<std::string>(const base::Context&, const ReplyCall&)>;
  struct Offers {
    bool rounds = false;   // writes numbered rounds
    bool replies = false;  // answers comments
  };

  FakeWriter() = default;
  explicit FakeWriter(Offers o) : offers_(o) {}

  LinesFn lines;  // set before the broadcast; unset: every writing fails
  RoundFn round;  // set before the broadcast; unset: a round of one line "<title> 第<n>轮"

  base::Result<std::vector<ScriptLine>> GenerateLines(const base::Context& ctx, const types::ScriptRule&,
                                                      const std::vector<types::Product>& products) const override {
    {
      std::lock_guard lk(mu_);
      calls_[products.empty() ? "" : products[0].ID]++;
    }
    if (!lines) return base::Error::make("no writer");
    return lines(ctx, products.at(0));
  }
  int linesCalls(const std::string& productID) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(productID);
    return it == calls_.end() ? 0 : it->second;
  }

  base::Result<script::Round> GenerateRound(const base::Context& ctx, const script::Request& req) const override {
    if (!offers_.rounds) return script::ErrNotOffered;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    if (round) return round(ctx, req);
    script::Round r;
    r.Lines = {ScriptLine{"卖点", req.Products.at(0).Title + " 第" + std::to_string(req.Round) + "轮"}};
    return r;
  }
  std::vector<script::Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // Unset: the answer "好的<user>".
  void setReply(ReplyFn f) {
    std::lock_guard lk(mu_);
    reply_ = std::move(f);
  }
  std::vector<ReplyCall> calls() const {
    std::lock_guard lk(mu_);
    return replyCalls_;
  }
  base::Result<std::string> Reply(const base::Context& ctx, const types::ScriptRule& rule,
                                  const std::vector<types::Product>& products, const std::string& user,
                                  const std::string& comment) const override {
    if (!offers_.replies) return script::ErrNotOffered;
    ReplyCall c{rule, products, user, comment};
    ReplyFn f;
    {
      std::lock_guard lk(mu_);
      replyCalls_.push_back(c);
      f = reply_;
    }
    if (f) return f(ctx, c);
    return "好的" + user;
  }

 private:
  const Offers offers_{};
  mutable std::mutex mu_;
  mutable std::map<std::string, int> calls_;
  mutable std::vector<script::Request> requests_;
  mutable std::vector<ReplyCall> replyCalls_;
  ReplyFn reply_;
};

// A clock that moves only when told; for the answer path's gaps.
struct ManualClock {
  const base::TimePoint start = base::Clock::now();
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  void advance(base::Duration d) { offset->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }
  std::function<base::TimePoint()> fn() const {
    return [start = start, off = offset] { return start + std::chrono::nanoseconds(off->load()); };
  }
};

// ---- Synthesizer ----

struct SynthCall {
  std::string method, text, voice, base, style;
};

class FakeSynth : public tts::Synthesizer {
 public:
  using Behave = std::function<base::Result<types::AudioRef>(const base::Context&, const SynthCall&)>;

  std::atomic<bool> hold{false};  // while true, calls block until released or their context ends
  std::atomic<int> entered{0};
  std::atomic<int> blocked{0};  // calls held right now

  void setBehave(Behave b) {
    std::lock_guard lk(mu_);
    behave_ = std::move(b);
  }
  std::vector<SynthCall> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int count() {
    std::lock_guard lk(mu_);
    return static_cast<int>(calls_.size());
  }

  // method: "base" with a base instruction, "styled" with a style alone, else "plain".
  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const tts::SpeechRequest& q) override {
    const char* method = q.Base ? "base" : !q.Style.empty() ? "styled" : "plain";
    return call(ctx, {method, q.Text, q.Voice, q.Base.value_or(""), q.Style});
  }

 private:
  base::Result<types::AudioRef> call(const base::Context& ctx, SynthCall c) {
    Behave b;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(c);
      b = behave_;
    }
    entered++;
    if (hold.load()) {
      blocked++;
      while (hold.load() && !ctx.done()) std::this_thread::sleep_for(1ms);
      blocked--;
    }
    if (ctx.done()) return ctx.err();
    if (b) return b(ctx, c);
    return types::AudioRef{c.text, "", "audio"};
  }

  std::mutex mu_;
  std::vector<SynthCall> calls_;
  Behave behave_;
};

// An error that retrying cannot fix.
class permanentError : public base::ErrorNode, public tts::PermanentCapable {
 public:
  explicit permanentError(std::string text) : base::ErrorNode(std::move(text)) {}
  bool Permanent() const override { return true; }
};
inline base::Error permanent(std::string text) { return base::Error::of(std::make_shared<permanentError>(std::move(text))); }

// ---- Player ----

// The silent player with a settable status, counted clears and enqueues, and a failing device.
class TestPlayer : public audio::Player {
 public:
  explicit TestPlayer(std::chrono::nanoseconds interval) : inner_(*audio::NewSilentPlayer(interval)) {}

  base::Error deviceErr;  // set before the broadcast
  std::atomic<int> clears{0}, enqueues{0};
  std::atomic<int> queueLens{0};  // the speaking loop's ticks (each asks once)

  base::Error Clear() override {
    clears++;
    {
      std::lock_guard lk(mu_);
      ops_.push_back("clear");
    }
    return inner_->Clear();
  }
  std::vector<types::AudioRef> ClearAll() override {
    clears++;
    {
      std::lock_guard lk(mu_);
      ops_.push_back("clear all");
    }
    return inner_->ClearAll();
  }
  base::Result<std::vector<audio::Device>> Devices() override {
    {
      std::lock_guard lk(mu_);
      if (devices_) return *devices_;
    }
    return inner_->Devices();
  }
  // The devices it lists from now on, in place of the silent player's one.
  void setDevices(std::vector<audio::Device> d) {
    std::lock_guard lk(mu_);
    devices_ = std::move(d);
  }
  base::Error Enqueue(types::AudioRef ref, audio::Priority p) override {
    std::function<void(const types::AudioRef&)> hook;
    {
      std::lock_guard lk(mu_);
      hook = onEnqueue_;
    }
    if (hook) hook(ref);
    enqueues++;
    const std::string text = ref.Text;
    {
      std::lock_guard lk(mu_);
      ops_.push_back("enqueue " + text);
    }
    base::Error err = inner_->Enqueue(std::move(ref), p);
    {
      // Listed once the player has it.
      std::lock_guard lk(mu_);
      queued_.emplace_back(text, p);
    }
    return err;
  }
  // Runs before each clip is taken in, on the caller's thread.
  void setOnEnqueue(std::function<void(const types::AudioRef&)> fn) {
    std::lock_guard lk(mu_);
    onEnqueue_ = std::move(fn);
  }
  // "clear", "clear all" and "enqueue <text>", in the order they came.
  std::vector<std::string> ops() {
    std::lock_guard lk(mu_);
    return ops_;
  }
  // Every clip queued so far, once in the player: (text, priority).
  std::vector<std::pair<std::string, audio::Priority>> queued() {
    std::lock_guard lk(mu_);
    return queued_;
  }
  // The priorities text was queued with, in order.
  std::vector<audio::Priority> queuedAs(const std::string& text) {
    std::vector<audio::Priority> out;
    for (const auto& [t, p] : queued()) {
      if (t == text) out.push_back(p);
    }
    return out;
  }
  std::shared_ptr<audio::EventChan> Events() override { return inner_->Events(); }
  int QueueLen() override {
    queueLens++;
    return inner_->QueueLen();
  }
  base::Error SetDevice(const std::string& id) override {
    if (deviceErr) return deviceErr;
    return inner_->SetDevice(id);
  }
  base::Error Stop() override { return inner_->Stop(); }
  audio::Status Status() override {
    std::lock_guard lk(mu_);
    return status_;
  }
  void setStatus(const audio::Status& s) {
    std::lock_guard lk(mu_);
    status_ = s;
  }
  std::vector<std::string> played() { return inner_->Played(); }
  // Plays the next clip now (for a player whose own interval never comes).
  void playNext() { inner_->playNext(); }

 private:
  std::shared_ptr<audio::SilentPlayer> inner_;
  std::mutex mu_;
  audio::Status status_;
  std::optional<std::vector<audio::Device>> devices_;
  std::vector<std::pair<std::string, audio::Priority>> queued_;
  std::vector<std::string> ops_;
  std::function<void(const types::AudioRef&)> onEnqueue_;
};

// A player whose clips sound only when the test says so: queued clips wait until play() starts
// the first of them ("sentence.start") and finish() ends it ("sentence.end"). Clear drops the
// script's waiting clips and cuts the one playing if it is the script's, ClearAll drops and cuts
// every clip, without an event, as the device player does.
class HandPlayer : public audio::Player {
 public:
  base::Error Clear() override {
    std::lock_guard lk(mu_);
    std::erase_if(waiting_, [](const auto& w) { return w.second == audio::Priority::List; });
    if (playing_ && playing_->second == audio::Priority::List) playing_.reset();
    return {};
  }
  std::vector<types::AudioRef> ClearAll() override {
    std::lock_guard lk(mu_);
    std::vector<types::AudioRef> dropped;
    for (const auto& w : waiting_) dropped.push_back(w.first);
    waiting_.clear();
    playing_.reset();
    return dropped;
  }
  base::Result<std::vector<audio::Device>> Devices() override { return std::vector<audio::Device>{}; }
  base::Error Enqueue(types::AudioRef ref, audio::Priority p) override {
    {
      std::lock_guard lk(mu_);
      // Higher priorities first, first in, first out within one.
      auto at = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.second < p; });
      waiting_.insert(at, {std::move(ref), p});
    }
    cv_.notify_all();
    return {};
  }
  std::shared_ptr<audio::EventChan> Events() override { return events_; }
  int QueueLen() override {
    std::lock_guard lk(mu_);
    return static_cast<int>(waiting_.size());
  }
  base::Error SetDevice(const std::string&) override { return {}; }
  base::Error Stop() override {
    events_->close();
    return {};
  }
  audio::Status Status() override {
    std::lock_guard lk(mu_);
    return status_;
  }
  void setStatus(const audio::Status& st) {
    std::lock_guard lk(mu_);
    status_ = st;
  }
  // Waits until at least n clips wait (or 10 s pass).
  bool waitQueued(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return waiting_.size() >= n; });
  }
  // Waits until a clip of text waits (or 10 s pass).
  bool waitQueued(const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] {
      return std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first.Text == text; });
    });
  }
  // Starts the first waiting clip; its text ("" when none waits).
  std::string play() {
    types::AudioRef clip;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) return {};
      clip = waiting_.front().first;
      playing_ = waiting_.front();
      waiting_.erase(waiting_.begin());
    }
    std::string text = clip.Text;
    audio::emit(*events_,
                audio::PlaybackEvent{audio::EventType::SentenceStart, std::move(clip.Text), QueueLen(), clip.Owner});
    return text;
  }
  // Ends the clip that plays.
  void finish() {
    std::optional<std::pair<types::AudioRef, audio::Priority>> was;
    {
      std::lock_guard lk(mu_);
      was = std::exchange(playing_, std::nullopt);
    }
    if (was) {
      audio::emit(*events_,
                  audio::PlaybackEvent{audio::EventType::SentenceEnd, was->first.Text, QueueLen(), was->first.Owner});
    }
  }

 private:
  std::shared_ptr<audio::EventChan> events_ = audio::newEventChan();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<types::AudioRef, audio::Priority>> waiting_;
  std::optional<std::pair<types::AudioRef, audio::Priority>> playing_;
  audio::Status status_;
};

// A wall clock that moves only when told (Unix ms); the steady clock stays the system's.
struct HandWall {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  void set(std::int64_t v) { ms->store(v); }
  base::TimeSource clock() const {
    return base::TimeSource(
        [] { return base::Clock::now(); },
        [m = ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(m->load())); });
  }
};

// ---- Store ----

class MemStore : public store::SessionStore, public store::RoundStore, public store::RecordStore {
 public:
  base::Error createErr, countErr, endErr;  // set before the broadcast
  std::atomic<bool> holdCreate{false};    // CreateSession waits while true
  std::atomic<int> creating{0};
  std::atomic<bool> holdCount{false};  // SetSentences waits while true
  std::atomic<int> countsHeld{0};      // SetSentences calls waiting right now
  std::atomic<bool> holdIntents{false};  // KeepStopIntent waits while true
  std::atomic<int> intentsHeld{0};
  // Called with every count written (set before the broadcast), before the write's answer.
  std::function<void(std::int64_t)> onSetSentences;

  // Makes SetSentences fail with err from now on (nil: succeed again); landed: the write is made
  // all the same (its answer lost).
  void failCounts(base::Error err, bool landed = false) {
    std::lock_guard lk(mu_);
    countErr = std::move(err);
    countLands_ = landed;
  }
  base::Error SetSentences(const std::string& id, std::int64_t n) override {
    if (holdCount.load()) {
      countsHeld++;
      while (holdCount.load()) std::this_thread::sleep_for(1ms);
      countsHeld--;
    }
    if (onSetSentences) onSetSentences(n);
    std::lock_guard lk(mu_);
    if (countErr && !countLands_) return countErr;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return store::ErrNotFound;
    it->second.Sentences = n;
    return countErr;
  }
  base::Result<types::LiveSession> CreateSession(types::LiveSession s) override {
    creating++;
    while (holdCreate.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard lk(mu_);
    if (createErr) return createErr;
    if (s.ID.empty()) s.ID = "sess" + std::to_string(++seq_);
    sessions_[s.ID] = s;
    return s;
  }
  base::Error EndSession(const std::string& id, const std::string& status, const std::string& reason,
                         std::int64_t endedAt) override {
    std::lock_guard lk(mu_);
    ends_++;
    if (endErr) return endErr;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return store::ErrNotFound;
    it->second.Status = status;
    it->second.FailReason = reason;
    it->second.EndedAt = endedAt;
    return {};
  }
  base::Result<std::int64_t> FailDanglingSessions(const std::string&, std::int64_t) override { return 0; }
  base::Result<std::vector<types::LiveSession>> ListSessions(const std::string&) override {
    return std::vector<types::LiveSession>{};
  }
  base::Result<std::vector<types::LiveSession>> ListSessionsBetween(std::int64_t, std::int64_t) override {
    return std::vector<types::LiveSession>{};
  }

  base::Result<std::int64_t> AppendRoomScriptRound(const std::string& roomID, const std::string& productID,
                                                   const std::vector<ScriptLine>& lines, std::int64_t keep) override {
    std::lock_guard lk(mu_);
    keeps_.push_back(keep);
    auto& list = rounds_[roomID][productID];
    const std::int64_t n = list.empty() ? 1 : list.back().Round + 1;
    list.push_back(store::ScriptRound{n, lines});
    while (keep > 0 && static_cast<std::int64_t>(list.size()) > keep) list.erase(list.begin());
    return n;
  }
  base::Result<std::map<std::string, std::vector<store::ScriptRound>>> ListRoomScriptRounds(
      const std::string& roomID) override {
    std::lock_guard lk(mu_);
    return rounds_[roomID];
  }

  void putRound(const std::string& roomID, const std::string& productID, std::int64_t n,
                std::vector<ScriptLine> lines) {
    std::lock_guard lk(mu_);
    rounds_[roomID][productID].push_back(store::ScriptRound{n, std::move(lines)});
  }
  std::vector<store::ScriptRound> rounds(const std::string& roomID, const std::string& productID) {
    std::lock_guard lk(mu_);
    return rounds_[roomID][productID];
  }
  std::vector<std::int64_t> keeps() {
    std::lock_guard lk(mu_);
    return keeps_;
  }
  std::optional<types::LiveSession> session(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }

  // The record operations: every write is all or nothing, and fails while a failure is set.
  void failRecords(base::Error err) {
    std::lock_guard lk(mu_);
    recordErr_ = std::move(err);
  }
  base::Error WriteRecords(const store::RecordWrite& w) override {
    {
      std::lock_guard lk(mu_);
      recordWrites_++;
      if (recordErr_) return recordErr_;
      for (const auto& r : w.records) {
        if (sessions_.contains(r.SessionID)) records_[r.SessionID] = r;
      }
      for (const auto& [id, e] : w.entries) {
        if (!sessions_.contains(id)) continue;
        auto& list = entries_[id];
        types::RecordEntry put = e;
        if (put.Seq <= 0) put.Seq = list.empty() ? 1 : list.rbegin()->first + 1;
        list[put.Seq] = put;
      }
    }
    recordCv_.notify_all();
    return {};
  }
  base::Result<store::StoredRecord> ReadRecord(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return store::ErrNotFound;
    store::StoredRecord out;
    out.session = it->second;
    out.state = states_[id];
    if (auto r = records_.find(id); r != records_.end()) out.record = r->second;
    for (const auto& [seq, e] : entries_[id]) out.entries.push_back(e);
    std::stable_sort(out.entries.begin(), out.entries.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
    return out;
  }
  // A page as the store cuts it: the newest limit numbers below before, by time.
  base::Result<store::StoredRecord> ReadRecordPage(const std::string& id, const store::RecordPage& page) override {
    auto whole = ReadRecord(id);
    if (!whole) return whole;
    std::vector<types::RecordEntry> bySeq = whole->entries;
    std::sort(bySeq.begin(), bySeq.end(), [](const auto& a, const auto& b) { return a.Seq > b.Seq; });
    for (const auto& e : bySeq) {
      if (e.Kind == types::RecordKind::End && (!whole->end || whole->end->At <= e.At)) whole->end = e;
    }
    std::erase_if(bySeq, [&](const auto& e) { return page.before > 0 && e.Seq >= page.before; });
    whole->more = static_cast<std::int64_t>(bySeq.size()) > page.limit;
    if (whole->more) bySeq.resize(static_cast<std::size_t>(page.limit));
    std::stable_sort(bySeq.begin(), bySeq.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
    whole->entries = std::move(bySeq);
    return whole;
  }
  base::Result<std::int64_t> CountRecordEntries(const std::string&, types::RecordKind, std::int64_t) override {
    return std::int64_t{0};
  }
  base::Result<std::vector<types::LiveSession>> EndDanglingSessions(const store::DanglingDecision&) override {
    return std::vector<types::LiveSession>{};
  }
  // The session's state, as the loop wrote it (each write at once).
  base::Error KeepOperatorState(const std::string& id, const base::json::Value& state) override {
    return keep(id, [&](store::SessionState& s) { s.Operator = state; });
  }
  base::Error KeepAlive(const std::string& id, std::int64_t at) override {
    return keep(id, [&](store::SessionState& s) {
      s.AliveAt = at;
      alives_++;
    });
  }
  base::Error KeepStopIntent(const std::string& id, const std::string& reason, std::int64_t at) override {
    if (holdIntents.load()) {
      intentsHeld++;
      while (holdIntents.load()) std::this_thread::sleep_for(1ms);
      intentsHeld--;
    }
    return keep(id, [&](store::SessionState& s) {
      s.StopReason = reason;
      s.StopAskedAt = at;
    });
  }
  store::SessionState state(const std::string& id) {
    std::lock_guard lk(mu_);
    return states_[id];
  }
  // The writes of the session's sign of life so far.
  int alives() {
    std::lock_guard lk(mu_);
    return alives_;
  }
  // Waits until pred holds over the stored record of the session (or 10 s pass).
  bool waitRecord(const std::string& id, const std::function<bool(const store::StoredRecord&)>& pred) {
    std::unique_lock lk(mu_);
    return recordCv_.wait_for(lk, 10s, [&] {
      store::StoredRecord r;
      if (auto s = sessions_.find(id); s != sessions_.end()) r.session = s->second;
      if (auto rec = records_.find(id); rec != records_.end()) r.record = rec->second;
      for (const auto& [seq, e] : entries_[id]) r.entries.push_back(e);
      return pred(r);
    });
  }
  int recordWrites() {
    std::lock_guard lk(mu_);
    return recordWrites_;
  }
  int ends() {
    std::lock_guard lk(mu_);
    return ends_;
  }

 private:
  base::Error keep(const std::string& id, const std::function<void(store::SessionState&)>& change) {
    {
      std::lock_guard lk(mu_);
      if (!sessions_.contains(id)) return store::ErrNotFound;
      change(states_[id]);
    }
    recordCv_.notify_all();
    return {};
  }

  std::mutex mu_;
  std::map<std::string, types::LiveSession> sessions_;
  std::map<std::string, store::SessionState> states_;
  int alives_ = 0;
  std::map<std::string, std::map<std::string, std::vector<store::ScriptRound>>> rounds_;
  std::vector<std::int64_t> keeps_;
  int seq_ = 0;
  int ends_ = 0;
  base::Error recordErr_;
  bool countLands_ = false;
  int recordWrites_ = 0;
  std::map<std::string, types::SessionRecord> records_;
  std::map<std::string, std::map<std::int64_t, types::RecordEntry>> entries_;
  std::condition_variable recordCv_;
};

// ---- Events ----

using Events = std::vector<Event>;

// Records everything the loop publishes, from its own thread.
class EventLog {
 public:
  explicit EventLog(std::shared_ptr<EventChan> ch) : ch_(std::move(ch)) {
    auto [ctx, cancel] = base::with_cancel(base::Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { run(); });
  }
  ~EventLog() { stop(); }
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  Events all() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  // Waits up to d for pred over everything recorded so far.
  bool waitFor(const std::function<bool(const Events&)>& pred, base::Duration d = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return pred(events_); });
  }

 private:
  void run() {
    for (;;) {
      auto got = ch_->recv(ctx_);
      if (!got.ok()) return;
      {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(*got.value));
      }
      cv_.notify_all();
    }
  }

  std::shared_ptr<EventChan> ch_;
  base::Context ctx_ = base::Context::background();
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Events events_;
};

// Polls cond every millisecond for up to d.
inline bool eventually(const std::function<bool()>& cond, base::Duration d = 10s) {
  const auto deadline = base::Clock::now() + d;
  while (!cond()) {
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline std::string text(const Event& e) { return e.Payload.is_string() ? e.Payload.get<std::string>() : ""; }

inline std::vector<std::string> states(const Events& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    if (e.Type == EventType::State) out.push_back(text(e));
  }
  return out;
}

inline std::vector<std::string> errors(const Events& evs, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < evs.size(); ++i) {
    if (evs[i].Type == EventType::Error) out.push_back(text(evs[i]));
  }
  return out;
}

// The product ids of the "live.product" events from index from on.
inline std::vector<std::string> spoken(const Events& evs, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < evs.size(); ++i) {
    if (evs[i].Type == EventType::LiveProduct) out.push_back(evs[i].Payload.value("productId", ""));
  }
  return out;
}

// Only the events of the given types, in order (other tasks publish in between).
inline Events only(const Events& evs, std::initializer_list<EventType> types) {
  Events out;
  for (const auto& e : evs) {
    if (std::find(types.begin(), types.end(), e.Type) != types.end()) out.push_back(e);
  }
  return out;
}

// The session's end among the events ("session.updated" with the status "ended"), or evs.end().
inline Events::const_iterator endedAt(const Events& evs) {
  return std::find_if(evs.begin(), evs.end(), [](const Event& e) {
    return e.Type == EventType::SessionUpdated && e.Payload.value("status", "") == "ended";
  });
}

inline std::size_t count(const Events& evs, EventType type, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t i = from; i < evs.size(); ++i) n += evs[i].Type == type;
  return n;
}

inline std::vector<Health> healths(const Events& evs) {
  std::vector<Health> out;
  for (const auto& e : evs) {
    if (e.Type != EventType::Health) continue;
    Health h;
    EXPECT_FALSE(base::json::from_value(e.Payload, h));
    out.push_back(h);
  }
  return out;
}

inline bool hasHealth(const Events& evs, HealthCode code, std::size_t from = 0) {
  for (std::size_t i = from; i < evs.size(); ++i) {
    if (evs[i].Type == EventType::Health && evs[i].Payload.value("code", "") == base::json::name_of(code)) return true;
  }
  return false;
}

// ---- Rig ----

inline Timings fastTimings() {
  Timings t;
  t.pollInterval = 5ms;
  t.dropReportEvery = 50ms;
  t.refreshTimeout = 5s;
  t.refreshBackoffMin = 20ms;
  t.refreshBackoffMax = 200ms;
  t.spotBackoffMin = 1h;
  t.spotBackoffMax = 1h;
  return t;
}

inline liveTuning fastTuning() {
  liveTuning t;
  t.chunkRetries = 2;
  t.retryBackoff = 1ms;
  t.failThreshold = 3;
  t.failWindow = 1h;
  t.backoffMin = 10ms;
  t.backoffMax = 40ms;
  t.stallAfter = 1h;
  t.healthTick = 5ms;
  t.panicPause = 10ms;
  t.panicClearAfter = 50ms;
  return t;
}

inline std::string productTitle(int i) { return "商品" + std::to_string(i); }
// The one stored line of product i.
inline std::string lineOf(int i) { return productTitle(i) + "真好用"; }

// Products p1…pN with one stored line each, hosts h1…hM with voices v1…vM, sequence mode.
inline RoomRun makeRun(int products, int hosts) {
  RoomRun run;
  run.Room.ID = "room1";
  run.Room.Name = "测试直播间";
  run.Room.LoopMode = "sequence";
  for (int i = 1; i <= products; ++i) {
    types::Product p;
    p.ID = "p" + std::to_string(i);
    p.Title = productTitle(i);
    run.Products.push_back(p);
    run.Scripts[p.ID] = {ScriptLine{"卖点", lineOf(i)}};
  }
  for (int i = 1; i <= hosts; ++i) {
    types::ScriptRule h;
    h.ID = "h" + std::to_string(i);
    h.Name = "主播" + std::to_string(i);
    h.Enabled = true;
    h.Voice = "v" + std::to_string(i);
    run.Hosts.push_back(h);
  }
  run.Output = "pc";
  run.tuning = fastTuning();
  return run;
}

struct RigOptions {
  std::shared_ptr<FakeWriter> writer = nullptr;
  bool withStore = true;
  base::Duration playerInterval = 5ms;  // the silent player's; 1h: clips play by playNext alone
};

struct Rig {
  std::shared_ptr<TestPlayer> player;
  std::shared_ptr<FakeSynth> synth = std::make_shared<FakeSynth>();
  std::shared_ptr<FakeWriter> writer;
  std::shared_ptr<MemStore> store;
  std::shared_ptr<Loop> loop;
  std::unique_ptr<EventLog> log;

  explicit Rig(RigOptions o = {}) {
    player = std::make_shared<TestPlayer>(o.playerInterval);
    writer = o.writer ? o.writer : std::make_shared<FakeWriter>();
    if (o.withStore) store = std::make_shared<MemStore>();
    loop = New(writer, synth, player, store, store, store);
    loop->SetTimings(fastTimings());
    log = std::make_unique<EventLog>(loop->Events());
  }
  ~Rig() {
    loop->Close();
    log->stop();
    (void)player->Stop();
  }

  // Everything published so far (flushed through a marker).
  Events events() {
    mark();
    return log->all();
  }
  bool waitFor(const std::function<bool(const Events&)>& pred) { return log->waitFor(pred); }
  bool waitState(const std::string& s) {
    return waitFor([&](const Events& evs) {
      auto st = states(evs);
      return std::find(st.begin(), st.end(), s) != st.end();
    });
  }
  // Publishes a marker behind everything published so far and returns its index once recorded.
  std::size_t mark() {
    static std::atomic<int> seq{0};
    const int n = ++seq;
    const base::json::Value marker = {{"testMark", n}};  // a log entry no loop writes
    loop->Publish(EventType::Log, marker);
    std::size_t at = 0;
    EXPECT_TRUE(waitFor([&](const Events& evs) {
      for (std::size_t i = 0; i < evs.size(); ++i) {
        if (evs[i].Type == EventType::Log && evs[i].Payload == marker) {
          at = i;
          return true;
        }
      }
      return false;
    }));
    return at;
  }
  // Holds the speaking loop inside a synthesis, runs change, lets it go on, and returns the index
  // of the events from which on the change shows.
  std::size_t whileSynthesizing(const std::function<void()>& change) {
    synth->hold = true;
    EXPECT_TRUE(eventually([&] { return synth->blocked.load() > 0; }));
    change();
    // Clips that began before the change are reported behind it by the forwarding task: the
    // marker goes after the last of them.
    EXPECT_TRUE(waitFor([&](const Events& evs) { return count(evs, EventType::SpeakingSentence) >= player->played().size(); }));
    const std::size_t from = mark();
    synth->hold = false;
    return from;
  }
  // Starts the run.
  types::LiveSession start(RoomRun run) {
    auto [sess, err] = loop->StartRoom(std::move(run));
    EXPECT_FALSE(err) << err.text();
    return sess;
  }
};

}  // namespace liveloop::fakes

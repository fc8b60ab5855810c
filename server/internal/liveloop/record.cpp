// The record of the sessions: kept in memory as it changes, written by one task.
#include "liveloop/record.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"

namespace liveloop {

std::int64_t stopTimeOf(std::int64_t startedAt, double hours) {
  if (!(hours > 0)) return 0;
  const auto limitNs = static_cast<std::int64_t>(hours * 3'600'000'000'000.0);
  return startedAt + limitNs / 1'000'000;
}

base::json::Value endDetail(EndReason why, const std::string& status, const std::string& failReason) {
  return base::json::Value{
      {"reason", std::string(base::json::name_of(why))}, {"status", status}, {"failReason", failReason}};
}

base::Result<std::vector<types::LiveSession>> EndDanglingSessions(store::RecordStore& records, std::int64_t at) {
  return records.EndDanglingSessions([at](const store::DanglingSession& d) {
    store::DanglingEnd out;
    if (!d.state.StopReason.empty()) {
      // Stopped: the stop's reason was stored before its teardown, which the process did not
      // finish (or whose end could not be written).
      out.status = "ended";
      out.endedAt = d.state.StopAskedAt > 0 ? d.state.StopAskedAt : at;
      if (!d.end) {
        types::RecordEntry end;
        end.At = out.endedAt;
        end.Kind = types::RecordKind::End;
        end.Detail = base::json::Value{{"reason", d.state.StopReason}, {"status", "ended"}, {"failReason", ""}};
        out.entry = std::move(end);
      }
      return out;
    }
    if (d.end) {
      // The record got to its end, the session's row did not.
      auto text = [&](const char* key, const char* otherwise) {
        const base::json::Value& detail = d.end->Detail;
        return detail.is_object() && detail.contains(key) && detail[key].is_string() ? detail[key].get<std::string>()
                                                                                     : std::string(otherwise);
      };
      out.status = text("status", "ended");
      out.failReason = text("failReason", "");
      out.endedAt = d.end->At;
      return out;
    }
    // A crash: the row ends at this start; the record's end says when the broadcast was last
    // seen alive (unknown, or after this start: this start), and when it was found.
    out.status = "failed";
    out.failReason = "程序异常退出";
    out.endedAt = at;
    types::RecordEntry end;
    end.At = d.lastSeen > 0 && d.lastSeen <= at ? d.lastSeen : at;
    end.Kind = types::RecordKind::End;
    end.Detail = endDetail(EndReason::Crash, "failed", "程序异常退出");
    end.Detail["foundAt"] = at;
    out.entry = std::move(end);
    return out;
  });
}

namespace {

// Closed windows of one kind kept to tell a silence's cause. Windows of a kind never overlap, so
// of those that began before a silence ended only the latest can be the one that overlapped it
// (if any did); a few more cover a silence that ends a little before the latest window began.
constexpr std::size_t kClosedWindowsKept = 4;

// The write faults: each failure of a write is the fault of its class.
constexpr FaultKind kWriteFaults[] = {FaultKind::DiskFull, FaultKind::DatabaseLocked, FaultKind::DiskIO,
                                      FaultKind::WriteFailed};

FaultKind writeFaultOf(const base::Error& err) {
  switch (store::failureOf(err)) {
    case store::Failure::Full:
      return FaultKind::DiskFull;
    case store::Failure::Locked:
      return FaultKind::DatabaseLocked;
    case store::Failure::IO:
      return FaultKind::DiskIO;
    case store::Failure::Other:
      break;
  }
  return FaultKind::WriteFailed;
}

// By time, then number; entries the store has still to number go last among their time.
std::pair<std::int64_t, std::int64_t> timeKey(const types::RecordEntry& e) {
  return {e.At, e.Seq > 0 ? e.Seq : std::numeric_limits<std::int64_t>::max()};
}

}  // namespace

recorder::recorder(std::shared_ptr<store::RecordStore> store, std::function<void(Event)> publish)
    : store_(std::move(store)), publish_(std::move(publish)) {}

void recorder::configure(base::TimeSource clock, base::Duration every, std::int64_t silencesKept) {
  base::MutexLock lk(mu_);
  clock_ = std::move(clock);
  every_ = every;
  silencesKept_ = std::max<std::int64_t>(0, silencesKept);
}

std::int64_t recorder::now() {
  base::MutexLock lk(mu_);
  return clock_.wall_millis();
}

Event recorder::recordEvent(const std::string& sessionID, const types::RecordEntry& e) {
  base::json::Value p = base::json::Value::object();
  p["sessionId"] = sessionID;
  p["entry"] = base::json::to_value(e);
  return Event{EventType::Record, std::move(p)};
}

void recorder::publishAll(std::vector<Event> events) {
  if (!publish_) return;
  for (auto& ev : events) publish_(std::move(ev));
}

recorder::session* recorder::liveSession(const std::string& sessionID) {
  auto it = sessions_.find(sessionID);
  return it == sessions_.end() || !it->second.live ? nullptr : &it->second;
}

void recorder::touch(session& s, const types::RecordEntry& e) {
  s.entries[e.Seq] = e;
  s.dirty[e.Seq] = ++version_;
  wake_.notify();
}

void recorder::touchRecord(session& s) {
  s.recVersion = ++version_;
  wake_.notify();
}

bool recorder::keepsAfterWrite(const session& s, std::int64_t seq) {
  if (!s.live) return false;
  for (const auto& [kind, open] : s.open) {
    if (open == seq) return true;
  }
  for (const auto& [cause, rollup] : s.rollups) {
    if (rollup == seq) return true;
  }
  return false;
}

types::RecordEntry recorder::openWindow(session& s, FaultKind kind, std::int64_t at, const std::string& reason) {
  types::RecordEntry e;
  e.Seq = s.nextSeq++;
  e.At = at;
  e.Kind = types::RecordKind::Fault;
  e.Detail = base::json::Value::object();
  e.Detail["fault"] = std::string(base::json::name_of(kind));
  e.Detail["reason"] = reason;
  s.open[kind] = e.Seq;
  // The oldest closed windows of the kind beyond the few kept go.
  std::size_t closed = 0;
  for (const auto& w : s.faults) closed += w.kind == kind && w.endAt != 0;
  for (auto it = s.faults.begin(); closed >= kClosedWindowsKept && it != s.faults.end();) {
    if (it->kind == kind && it->endAt != 0) {
      it = s.faults.erase(it);
      --closed;
    } else {
      ++it;
    }
  }
  s.faults.push_back(window{kind, at, 0});
  touch(s, e);
  return e;
}

types::RecordEntry recorder::closeWindow(session& s, FaultKind kind, std::int64_t at) {
  auto it = s.open.find(kind);
  types::RecordEntry e = s.entries[it->second];
  e.EndAt = std::max(at, e.At);
  s.open.erase(it);
  for (auto& w : s.faults) {
    if (w.kind == kind && w.endAt == 0) w.endAt = e.EndAt;
  }
  touch(s, e);
  return e;
}

void recorder::open(types::SessionRecord rec, std::vector<types::RecordEntry> first) {
  std::vector<Event> out;
  {
    base::MutexLock lk(mu_);
    const std::string id = rec.SessionID;
    session& s = sessions_[id];
    s = session{};
    s.rec = std::move(rec);
    s.live = true;
    touchRecord(s);
    for (auto& e : first) {
      e.Seq = s.nextSeq++;
      touch(s, e);
      out.push_back(recordEvent(id, e));
    }
  }
  publishAll(std::move(out));
}

std::int64_t recorder::add(const std::string& sessionID, types::RecordKind kind, std::int64_t at, std::int64_t endAt,
                           base::json::Value detail) {
  types::RecordEntry e;
  e.At = at;
  e.EndAt = endAt;
  e.Kind = kind;
  e.Detail = std::move(detail);
  {
    base::MutexLock lk(mu_);
    if (session* s = liveSession(sessionID)) {
      e.Seq = s->nextSeq++;
      touch(*s, e);
    } else {
      sessions_[sessionID].appended.push_back(e);
      wake_.notify();
    }
  }
  publishAll({recordEvent(sessionID, e)});
  return e.Seq;
}

void recorder::silence(const std::string& sessionID, std::int64_t from, std::int64_t to, const std::string& cause) {
  types::RecordEntry e;
  {
    base::MutexLock lk(mu_);
    session* s = liveSession(sessionID);
    if (!s) return;
    std::int64_t& kept = s->silencesKept[cause];
    if (kept < silencesKept_) {
      ++kept;
      e.Seq = s->nextSeq++;
      e.At = from;
      e.EndAt = to;
      e.Kind = types::RecordKind::Silence;
      e.Detail = base::json::Value{{"cause", cause}, {"ms", to - from}};
    } else if (auto it = s->rollups.find(cause); it != s->rollups.end()) {
      e = s->entries[it->second];
      e.EndAt = std::max(e.EndAt, to);
      e.Detail["count"] = base::json::int_member(e.Detail, "count").value_or(0) + 1;
      e.Detail["ms"] = base::json::int_member(e.Detail, "ms").value_or(0) + (to - from);
    } else {
      e.Seq = s->nextSeq++;
      e.At = from;
      e.EndAt = to;
      e.Kind = types::RecordKind::SilenceRollup;
      e.Detail = base::json::Value{{"cause", cause}, {"count", 1}, {"ms", to - from}};
      s->rollups[cause] = e.Seq;
    }
    touch(*s, e);
  }
  publishAll({recordEvent(sessionID, e)});
}

void recorder::faultOpen(const std::string& sessionID, FaultKind kind, std::int64_t at, const std::string& reason) {
  types::RecordEntry e;
  {
    base::MutexLock lk(mu_);
    session* s = liveSession(sessionID);
    if (!s || s->open.contains(kind)) return;
    e = openWindow(*s, kind, at, reason);
  }
  publishAll({recordEvent(sessionID, e)});
}

void recorder::faultClose(const std::string& sessionID, FaultKind kind, std::int64_t at) {
  types::RecordEntry e;
  {
    base::MutexLock lk(mu_);
    session* s = liveSession(sessionID);
    if (!s || !s->open.contains(kind)) return;
    e = closeWindow(*s, kind, at);
  }
  publishAll({recordEvent(sessionID, e)});
}

std::optional<FaultKind> recorder::faultDuring(const std::string& sessionID, std::int64_t from, std::int64_t to,
                                               const std::vector<FaultKind>& kinds) {
  base::MutexLock lk(mu_);
  session* s = liveSession(sessionID);
  if (!s) return std::nullopt;
  for (FaultKind k : kinds) {
    for (const auto& w : s->faults) {
      if (w.kind == k && w.at < to && (w.endAt == 0 || w.endAt > from)) return k;
    }
  }
  return std::nullopt;
}

void recorder::count(const std::string& sessionID, const std::function<void(types::RecordTotals&)>& change) {
  base::MutexLock lk(mu_);
  session* s = liveSession(sessionID);
  if (!s) return;
  change(s->rec.Totals);
  touchRecord(*s);
}

void recorder::close(const std::string& sessionID, std::int64_t at, base::json::Value endDetail) {
  std::vector<Event> out;
  {
    base::MutexLock lk(mu_);
    session* s = liveSession(sessionID);
    if (!s) return;
    for (const auto& [kind, seq] : s->open) {
      types::RecordEntry& e = s->entries[seq];
      e.EndAt = std::max(at, e.At);
      touch(*s, e);
      out.push_back(recordEvent(sessionID, e));
    }
    s->open.clear();
    types::RecordEntry end;
    end.Seq = s->nextSeq++;
    end.At = at;
    end.Kind = types::RecordKind::End;
    end.Detail = std::move(endDetail);
    touch(*s, end);
    out.push_back(recordEvent(sessionID, end));
    s->live = false;
    // From now on only what is still to be written is kept.
    std::erase_if(s->entries, [&](const auto& kv) { return !s->dirty.contains(kv.first); });
    s->faults.clear();
    s->rollups.clear();
    s->silencesKept.clear();
  }
  publishAll(std::move(out));
}

base::Error recorder::flush() {
  base::MutexLock w(writeMu_);
  try {
    return write();
  } catch (...) {
    // Nothing of what waits is lost: it is written by the next round, which comes at once.
    base::Error err = base::errorf("record: {}", base::exception_text(std::current_exception()));
    base::logf("[liveloop] record write broke off, tried again: {}", err);
    base::MutexLock lk(mu_);
    retry_ = true;
    return err;
  }
}

base::Error recorder::write() {
  store::RecordWrite batch;
  // What this write takes: (session, entry number, version), (session, record version),
  // (session, how many appended entries).
  std::vector<std::tuple<std::string, std::int64_t, std::uint64_t>> entries;
  std::vector<std::pair<std::string, std::uint64_t>> records;
  std::vector<std::pair<std::string, std::size_t>> appended;
  {
    base::MutexLock lk(mu_);
    const std::int64_t at = clock_.wall_millis();
    for (auto& [id, s] : sessions_) {
      if (s.recVersion != s.recWritten) {
        s.rec.UpdatedAt = at;
        batch.records.push_back(s.rec);
        records.emplace_back(id, s.recVersion);
      }
      for (const auto& [seq, version] : s.dirty) {
        auto it = s.entries.find(seq);
        if (it == s.entries.end()) continue;
        batch.entries.emplace_back(id, it->second);
        entries.emplace_back(id, seq, version);
      }
      for (const auto& e : s.appended) batch.entries.emplace_back(id, e);
      if (!s.appended.empty()) appended.emplace_back(id, s.appended.size());
    }
  }
  if (batch.empty()) return {};
  base::Error err;
  if (store_) {
    try {
      err = store_->WriteRecords(batch);
    } catch (...) {
      err = base::errorf("store: {}", base::exception_text(std::current_exception()));
    }
  }
  std::vector<Event> out;
  {
    base::MutexLock lk(mu_);
    if (!err) {
      // First what the store now holds, so that nothing written is ever put in again.
      for (const auto& [id, n] : appended) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) continue;
        auto& list = it->second.appended;
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size())));
      }
      for (const auto& [id, seq, version] : entries) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) continue;
        session& s = it->second;
        auto d = s.dirty.find(seq);
        if (d == s.dirty.end() || d->second != version) continue;  // changed since: written again
        s.dirty.erase(d);
        if (!keepsAfterWrite(s, seq)) s.entries.erase(seq);
      }
      for (const auto& [id, version] : records) {
        auto it = sessions_.find(id);
        if (it != sessions_.end()) it->second.recWritten = std::max(it->second.recWritten, version);
      }
      std::erase_if(sessions_, [](const auto& kv) {
        const session& s = kv.second;
        return !s.live && s.dirty.empty() && s.appended.empty() && s.recVersion == s.recWritten;
      });
    }
    const std::int64_t at = clock_.wall_millis();
    const bool wasFailing = failing_;
    failing_ = static_cast<bool>(err);
    retry_ = false;
    session* live = nullptr;
    std::string liveID;
    for (auto& [id, s] : sessions_) {
      if (s.live) {
        live = &s;
        liveID = id;
      }
    }
    if (err && !wasFailing) {
      base::logf("[liveloop] record not written, kept for the next write: {}", err);
      out.push_back(Event{EventType::Error, base::json::Value("记录直播过程失败: " + base::redact(err))});
    }
    // The write's own window, in the record of the live broadcast: of the failure's class while
    // writes fail (another class closes the one before), none once one succeeds.
    if (live) {
      const std::optional<FaultKind> now = err ? std::optional(writeFaultOf(err)) : std::nullopt;
      for (FaultKind k : kWriteFaults) {
        if (k != now && live->open.contains(k)) out.push_back(recordEvent(liveID, closeWindow(*live, k, at)));
      }
      if (now && !live->open.contains(*now)) {
        out.push_back(recordEvent(liveID, openWindow(*live, *now, at, base::redact(err))));
      }
    }
  }
  publishAll(std::move(out));
  return err;
}

void recorder::run(const base::Context& ctx) {
  for (;;) {
    base::Duration every{};
    bool again = false;
    {
      base::MutexLock lk(mu_);
      every = every_;
      again = failing_ || retry_;
    }
    bool ended = false;
    // While writes fail, each round tries again (what waits may never change again).
    if (!again) {
      base::Select sel;
      sel.signal(wake_, [] {});
      sel.done(ctx, [&] { ended = true; });
      sel.wait();
    }
    (void)flush();
    if (ended || ctx.done()) return;
    // At most one write in every: what changes meanwhile goes with the next one.
    if (base::sleep(ctx, every)) {
      (void)flush();
      return;
    }
  }
}

void recorder::overlay(const std::string& sessionID, store::StoredRecord& rec, const store::RecordPage* page) {
  std::vector<types::RecordEntry> mine;
  {
    base::MutexLock lk(mu_);
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end()) return;
    const session& s = it->second;
    if (s.live || s.recVersion != s.recWritten) rec.record = s.rec;
    if (page && page->limit <= 0) {
      // No entries: only the end, if it is still to be written.
      for (const auto& [seq, e] : s.entries) {
        if (e.Kind == types::RecordKind::End) mine.push_back(e);
      }
    } else {
      for (const auto& [seq, e] : s.entries) {
        if (!page || page->before <= 0 || seq < page->before) mine.push_back(e);
      }
      // Entries the store numbers come after its own: on the first page only.
      if (!page || page->before <= 0) mine.insert(mine.end(), s.appended.begin(), s.appended.end());
    }
  }
  for (const auto& e : mine) {
    if (e.Kind == types::RecordKind::End && (!rec.end || timeKey(*rec.end) <= timeKey(e))) rec.end = e;
  }
  if (page && page->limit <= 0) return;
  std::map<std::int64_t, types::RecordEntry> bySeq;
  std::vector<types::RecordEntry> out;
  for (auto& e : rec.entries) bySeq[e.Seq] = std::move(e);
  for (auto& e : mine) {
    if (e.Seq > 0) bySeq[e.Seq] = std::move(e);
  }
  // The page keeps its newest numbers; entries the store has still to number (a few, for a
  // second) come on the first page beside them.
  for (auto it = bySeq.rbegin(); it != bySeq.rend(); ++it) {
    if (page && static_cast<std::int64_t>(out.size()) >= page->limit) {
      rec.more = true;
      break;
    }
    out.push_back(std::move(it->second));
  }
  for (auto& e : mine) {
    if (e.Seq <= 0) out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return timeKey(a) < timeKey(b); });
  rec.entries = std::move(out);
}

std::size_t recorder::keptEntries(const std::string& sessionID) {
  base::MutexLock lk(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return 0;
  return it->second.entries.size() + it->second.appended.size() + it->second.faults.size();
}

}  // namespace liveloop

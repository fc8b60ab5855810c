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

recorder::recorder(std::shared_ptr<store::RecordStore> store, std::function<void(Event)> publish)
    : store_(std::move(store)), publish_(std::move(publish)) {}

void recorder::configure(base::TimeSource clock, base::Duration every) {
  base::MutexLock lk(mu_);
  clock_ = std::move(clock);
  every_ = every;
}

std::int64_t recorder::now() {
  base::MutexLock lk(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch()).count();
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

void recorder::faultOpen(const std::string& sessionID, FaultKind kind, std::int64_t at, const std::string& reason) {
  types::RecordEntry e;
  {
    base::MutexLock lk(mu_);
    session* s = liveSession(sessionID);
    if (!s || s->open.contains(kind)) return;
    e.Seq = s->nextSeq++;
    e.At = at;
    e.Kind = types::RecordKind::Fault;
    e.Detail = base::json::Value::object();
    e.Detail["fault"] = std::string(base::json::name_of(kind));
    e.Detail["reason"] = reason;
    s->open[kind] = e.Seq;
    s->faults.push_back(window{kind, at, 0});
    touch(*s, e);
  }
  publishAll({recordEvent(sessionID, e)});
}

void recorder::faultClose(const std::string& sessionID, FaultKind kind, std::int64_t at) {
  types::RecordEntry e;
  {
    base::MutexLock lk(mu_);
    session* s = liveSession(sessionID);
    if (!s) return;
    auto it = s->open.find(kind);
    if (it == s->open.end()) return;
    e = s->entries[it->second];
    e.EndAt = std::max(at, e.At);
    s->open.erase(it);
    for (auto& w : s->faults) {
      if (w.kind == kind && w.endAt == 0) w.endAt = e.EndAt;
    }
    touch(*s, e);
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
    for (auto& w : s->faults) {
      if (w.endAt == 0) w.endAt = at;
    }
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
  }
  publishAll(std::move(out));
}

base::Error recorder::flush() {
  base::MutexLock w(writeMu_);
  store::RecordWrite batch;
  // What this write takes: (session, entry number, version), (session, record version),
  // (session, how many appended entries).
  std::vector<std::tuple<std::string, std::int64_t, std::uint64_t>> entries;
  std::vector<std::pair<std::string, std::uint64_t>> records;
  std::vector<std::pair<std::string, std::size_t>> appended;
  {
    base::MutexLock lk(mu_);
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch()).count();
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
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall().time_since_epoch()).count();
    const bool wasFailing = failing_;
    failing_ = static_cast<bool>(err);
    session* live = nullptr;
    std::string liveID;
    for (auto& [id, s] : sessions_) {
      if (s.live) {
        live = &s;
        liveID = id;
      }
    }
    if (err) {
      if (!wasFailing) {
        base::logf("[liveloop] record not written, kept for the next write: {}", err);
        out.push_back(Event{EventType::Error, base::json::Value("记录直播过程失败: " + base::redact(err))});
      }
      // The disk's own window, in the record of the live broadcast.
      if (live && !live->open.contains(FaultKind::DiskFull)) {
        types::RecordEntry e;
        e.Seq = live->nextSeq++;
        e.At = at;
        e.Kind = types::RecordKind::Fault;
        e.Detail = base::json::Value::object();
        e.Detail["fault"] = std::string(base::json::name_of(FaultKind::DiskFull));
        e.Detail["reason"] = base::redact(err);
        live->open[FaultKind::DiskFull] = e.Seq;
        live->faults.push_back(window{FaultKind::DiskFull, at, 0});
        touch(*live, e);
        out.push_back(recordEvent(liveID, e));
      }
    } else {
      for (const auto& [id, seq, version] : entries) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) continue;
        session& s = it->second;
        auto d = s.dirty.find(seq);
        if (d == s.dirty.end() || d->second != version) continue;  // changed since: written again
        s.dirty.erase(d);
        if (!s.live) s.entries.erase(seq);
      }
      for (const auto& [id, version] : records) {
        auto it = sessions_.find(id);
        if (it != sessions_.end()) it->second.recWritten = std::max(it->second.recWritten, version);
      }
      for (const auto& [id, n] : appended) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) continue;
        auto& list = it->second.appended;
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size())));
      }
      std::erase_if(sessions_, [](const auto& kv) {
        const session& s = kv.second;
        return !s.live && s.dirty.empty() && s.appended.empty() && s.recVersion == s.recWritten;
      });
      if (live) {
        if (auto open = live->open.find(FaultKind::DiskFull); open != live->open.end()) {
          types::RecordEntry e = live->entries[open->second];
          e.EndAt = std::max(at, e.At);
          live->open.erase(open);
          for (auto& win : live->faults) {
            if (win.kind == FaultKind::DiskFull && win.endAt == 0) win.endAt = e.EndAt;
          }
          touch(*live, e);
          out.push_back(recordEvent(liveID, e));
        }
      }
    }
  }
  publishAll(std::move(out));
  return err;
}

void recorder::run(const base::Context& ctx) {
  for (;;) {
    base::Duration every{};
    bool failing = false;
    {
      base::MutexLock lk(mu_);
      every = every_;
      failing = failing_;
    }
    bool ended = false;
    // While writes fail, each round tries again (what waits may never change again).
    if (!failing) {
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

void recorder::overlay(const std::string& sessionID, store::StoredRecord& rec) {
  base::MutexLock lk(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return;
  const session& s = it->second;
  if (s.live || s.recVersion != s.recWritten) rec.record = s.rec;
  std::map<std::int64_t, types::RecordEntry> bySeq;
  std::vector<types::RecordEntry> out;
  for (auto& e : rec.entries) bySeq[e.Seq] = std::move(e);
  for (const auto& [seq, e] : s.entries) bySeq[seq] = e;
  for (auto& [seq, e] : bySeq) out.push_back(std::move(e));
  for (const auto& e : s.appended) out.push_back(e);
  // By time, then number; entries the store has still to number go last among their time.
  auto key = [](const types::RecordEntry& e) {
    return std::pair{e.At, e.Seq > 0 ? e.Seq : std::numeric_limits<std::int64_t>::max()};
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  rec.entries = std::move(out);
}

}  // namespace liveloop

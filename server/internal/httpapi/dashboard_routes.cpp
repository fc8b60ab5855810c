// A room's sessions, the week's schedule and the home dashboard. Days and weeks are those of
// the machine's local time zone, counted on the calendar (a day across a daylight-saving change
// is 23 or 25 hours long).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/text.h"
#include <fmt/format.h>
#include "httpapi/rooms.h"
#include "liveloop/loop.h"
#include "store/store.h"

namespace httpapi {

namespace {

// A page of a session's record: so many entries unless asked for fewer, never more, and at most
// so many bytes of them.
constexpr std::int64_t kRecordPageDefault = 200;
constexpr std::int64_t kRecordPageMax = 1000;
constexpr std::size_t kRecordPageBytes = 512 * 1024;

struct ScheduleItem {
  std::string RoomID, RoomName;
  std::int64_t At = 0;
  std::string Kind, Status;
  // A session's broadcast: its first session, the session's place in it (1 for its first start,
  // 2 for the first resume …), its resumes and how it stands (its last session's status). For
  // a planned start "", 0, 0 and "".
  std::string BroadcastID;
  std::int64_t Segment = 0, Resumes = 0;
  std::string BroadcastStatus;
  std::string SessionID;  // a session's own, so that its entry opens its record; empty for a plan
  static constexpr const char* json_name = "ScheduleItem";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("roomId", &ScheduleItem::RoomID),
                      field("roomName", &ScheduleItem::RoomName),
                      field("at", &ScheduleItem::At),
                      field("kind", &ScheduleItem::Kind),
                      field("status", &ScheduleItem::Status),
                      field("broadcastId", &ScheduleItem::BroadcastID),
                      field("segment", &ScheduleItem::Segment),
                      field("resumes", &ScheduleItem::Resumes),
                      field("broadcastStatus", &ScheduleItem::BroadcastStatus),
                      field("sessionId", &ScheduleItem::SessionID)};
  }
};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::tm localTm(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(floorDiv(ms, 1000));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// tm's date at 00:00 plus days, resolved in the local zone.
std::int64_t midnightOf(std::tm tm, int days) {
  tm.tm_mday += days;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

// Broadcast time of the sessions inside [from, to); a live session runs until nowMs.
std::int64_t overlapMs(const std::vector<types::LiveSession>& sessions, std::int64_t from, std::int64_t to,
                       std::int64_t nowMs) {
  std::int64_t sum = 0;
  for (const auto& s : sessions) {
    std::int64_t end = s.EndedAt;
    if (end == 0) {
      if (s.Status != "live") continue;
      end = nowMs;
    }
    const std::int64_t d = std::min(end, to) - std::max(s.StartedAt, from);
    if (d > 0) sum += d;
  }
  return sum;
}

// Time of the broadcasts inside [from, to), the time between a death and its resume included; a
// live one runs until nowMs, one without a known end counts nothing.
std::int64_t broadcastOverlapMs(const std::vector<Broadcast>& broadcasts, std::int64_t from, std::int64_t to,
                                std::int64_t nowMs) {
  std::int64_t sum = 0;
  for (const auto& b : broadcasts) {
    std::int64_t end = b.EndedAt;
    if (b.Status == "live") end = nowMs;
    if (end == 0) continue;
    const std::int64_t d = std::min(end, to) - std::max(b.StartedAt, from);
    if (d > 0) sum += d;
  }
  return sum;
}

bool parseMillis(const std::string& text, std::int64_t& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') {  // a sign is allowed either way
    ++first;
    if (first != last && *first == '-') return false;
  }
  if (first == last) return false;
  auto [p, ec] = std::from_chars(first, last, out, 10);
  return ec == std::errc() && p == last;
}

}  // namespace

const types::RecordEntry* recordEnd(const store::StoredRecord& rec) {
  const types::RecordEntry* end = rec.end ? &*rec.end : nullptr;
  for (const auto& e : rec.entries) {
    if (e.Kind == types::RecordKind::End && (!end || e.At >= end->At)) end = &e;
  }
  return end;
}

std::string recordEndReason(const store::StoredRecord& rec) {
  const types::RecordEntry* end = recordEnd(rec);
  return end ? base::json::text_member(end->Detail, "reason").value_or("") : std::string();
}

std::int64_t localMidnight(std::int64_t ms) { return midnightOf(localTm(ms), 0); }

std::int64_t addLocalDays(std::int64_t midnight, int days) { return midnightOf(localTm(midnight), days); }

std::pair<std::int64_t, std::int64_t> weekBounds(std::int64_t nowMs) {
  const std::tm tm = localTm(nowMs);
  return {midnightOf(tm, -tm.tm_wday), midnightOf(tm, 7 - tm.tm_wday)};
}

Dashboard buildDashboard(std::int64_t nowMs, const std::vector<types::LiveSession>& sessions,
                         const std::vector<RoomSummary>& summaries, const std::vector<Broadcast>& broadcasts) {
  Dashboard d;
  const std::int64_t todayStart = localMidnight(nowMs);
  d.today.DurationSec = overlapMs(sessions, todayStart, nowMs, nowMs) / 1000;
  for (const auto& s : sessions) {
    if (s.StartedAt >= todayStart && s.StartedAt <= nowMs) {
      d.today.Sessions++;
      d.today.Sentences += s.Sentences;
    }
  }
  d.today.BroadcastSec = broadcastOverlapMs(broadcasts, todayStart, nowMs, nowMs) / 1000;
  for (const auto& b : broadcasts) {
    if (b.StartedAt >= todayStart && b.StartedAt <= nowMs) {
      d.today.Broadcasts++;
      d.today.Resumes += b.resumes();
    }
  }
  auto tenths = [](std::int64_t ms) { return std::round(static_cast<double>(ms) / 3'600'000.0 * 10) / 10; };
  for (int i = 6; i >= 0; --i) {
    const std::int64_t dayStart = addLocalDays(todayStart, -i);
    const std::int64_t dayEnd = addLocalDays(dayStart, 1);
    const std::tm tm = localTm(dayStart);
    d.last7.push_back(DashboardDay{fmt::format("{:02d}-{:02d}", tm.tm_mon + 1, tm.tm_mday),
                                   tenths(overlapMs(sessions, dayStart, dayEnd, nowMs)),
                                   tenths(broadcastOverlapMs(broadcasts, dayStart, dayEnd, nowMs))});
  }
  d.recent = summaries;
  auto key = [](const RoomSummary& s) { return s.LastSession ? s.LastSession->StartedAt : s.room.UpdatedAt; };
  std::stable_sort(d.recent.begin(), d.recent.end(),
                   [&](const RoomSummary& a, const RoomSummary& b) { return key(a) > key(b); });
  if (d.recent.size() > kDashboardRecent) d.recent.resize(kDashboardRecent);
  return d;
}

base::json::Value toJSON(const Dashboard& d) {
  using base::json::Value;
  Value out = Value::object();
  out["today"] = Value::object();
  out["today"]["durationSec"] = d.today.DurationSec;
  out["today"]["sentences"] = d.today.Sentences;
  out["today"]["sessions"] = d.today.Sessions;
  out["today"]["broadcasts"] = d.today.Broadcasts;
  out["today"]["resumes"] = d.today.Resumes;
  out["today"]["broadcastSec"] = d.today.BroadcastSec;
  out["last7"] = Value::array();
  for (const auto& day : d.last7) {
    Value v = Value::object();
    v["date"] = day.Date;
    v["hours"] = base::json::to_value(day.Hours);
    v["broadcastHours"] = base::json::to_value(day.BroadcastHours);
    out["last7"].push_back(std::move(v));
  }
  out["recent"] = Value::array();
  for (const auto& s : d.recent) out["recent"].push_back(toJSON(s));
  return out;
}

void DashboardRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/rooms/{id}/sessions", &DashboardRoutes::roomSessions);
  addRoute(m, this, "GET", "/api/rooms/{id}/broadcasts", &DashboardRoutes::roomBroadcastList);
  addRoute(m, this, "GET", "/api/sessions/{id}/record", &DashboardRoutes::sessionRecord);
  addRoute(m, this, "GET", "/api/schedule", &DashboardRoutes::schedule);
  addRoute(m, this, "GET", "/api/dashboard", &DashboardRoutes::dashboard);
}

void DashboardRoutes::roomSessions(ResponseWriter& w, Request& r) {
  auto room = getRoomOr404(*this, w, r);
  if (!room) return;
  auto sessions = store->ListSessions(room->ID);
  if (!sessions) return writeErr(w, 500, userText(sessions.error()));
  writeJSON(w, *sessions);
}

// The room's broadcasts, newest first start first ([] when none).
void DashboardRoutes::roomBroadcastList(ResponseWriter& w, Request& r) {
  auto room = getRoomOr404(*this, w, r);
  if (!room) return;
  auto sessions = store->ListSessions(room->ID);
  if (!sessions) return writeErr(w, 500, userText(sessions.error()));
  auto broadcasts = roomBroadcasts(*this, room->ID, *sessions, base::unix_millis_now());
  if (!broadcasts) return writeErr(w, 500, userText(broadcasts.error()));
  base::json::Value out = base::json::Value::array();
  for (const auto& b : *broadcasts) out.push_back(toJSON(b));
  writeJSON(w, out);
}

namespace {

// At most this many sessions of one broadcast are read for a record (a broadcast resumed every
// few minutes for a day); the rest are left out of its record's segments.
constexpr std::size_t kRecordSegments = 500;

// The record's totals, with the sentences of the session itself: its stored count is the one
// count of a broadcast (written at every clip before it is told; a session from before the
// record has no other).
types::RecordTotals totalsOf(const store::StoredRecord& rec) {
  types::RecordTotals totals = rec.record ? rec.record->Totals : types::RecordTotals{};
  totals.Sentences = rec.session.Sentences;
  return totals;
}

// When the record ended; 0 while it has no end.
std::int64_t recordEndAt(const store::StoredRecord& rec) {
  const types::RecordEntry* end = recordEnd(rec);
  return end ? end->At : 0;
}

// One segment of a broadcast as the record lists it: the session's record without its entries
// (the page reads each segment's own pages).
base::json::Value segmentJSON(const store::StoredRecord& rec) {
  base::json::Value out = base::json::Value::object();
  out["session"] = base::json::to_value(rec.session);
  out["settings"] = rec.record ? rec.record->Settings : base::json::Value::object();
  out["totals"] = base::json::to_value(totalsOf(rec));
  out["events"] = base::json::Value::array();
  out["previousSessionId"] = rec.record ? rec.record->PreviousSessionID : std::string();
  out["nextSessionId"] = rec.nextSessionID;
  out["endReason"] = recordEndReason(rec);
  out["endAt"] = recordEndAt(rec);
  out["more"] = false;
  out["nextSince"] = std::int64_t{0};
  return out;
}

void addTotals(types::RecordTotals& sum, const types::RecordTotals& t) {
  sum.SpokenMs += t.SpokenMs;
  sum.SilentMs += t.SilentMs;
  for (const auto& [cause, ms] : t.SilentByCause) sum.SilentByCause[cause] += ms;
  sum.Sentences += t.Sentences;
  sum.Answers += t.Answers;
  sum.Inserts += t.Inserts;
  sum.Comments += t.Comments;
}

// A segment's record without its entries (the live one's with what the loop holds), or nothing
// when there is no such session.
base::Result<std::optional<store::StoredRecord>> readSegment(roomBase& s, const std::string& id) {
  const store::RecordPage none{.before = 0, .limit = 0};
  auto got = s.store->ReadRecordPage(id, none);
  if (!got) {
    if (base::is(got.error(), store::ErrNotFound)) return std::optional<store::StoredRecord>();
    return got.error();
  }
  store::StoredRecord rec = std::move(got).value();
  if (s.loop) s.loop->RecordOf(rec.session.ID, rec, &none);
  return std::optional<store::StoredRecord>(std::move(rec));
}

// The broadcast rec is a segment of: its figures, its totals and every segment's record without
// entries, first start first; each segment read once (a link that turns back is not followed).
base::Result<base::json::Value> broadcastRecord(roomBase& s, const store::StoredRecord& rec) {
  std::vector<store::StoredRecord> chain;
  {
    store::StoredRecord self = rec;
    self.entries.clear();
    self.end = std::nullopt;
    for (const auto& e : rec.entries) {
      if (e.Kind == types::RecordKind::End) self.entries.push_back(e);  // its end, if on the page
    }
    if (rec.end) self.end = rec.end;
    chain.push_back(std::move(self));
  }
  std::set<std::string> seen{rec.session.ID};
  for (std::string prev = rec.record ? rec.record->PreviousSessionID : "";
       !prev.empty() && chain.size() < kRecordSegments && seen.insert(prev).second;) {
    auto got = readSegment(s, prev);
    if (!got) return got.error();
    if (!*got || (*got)->session.RoomID != rec.session.RoomID) break;
    prev = (*got)->record ? (*got)->record->PreviousSessionID : "";
    chain.insert(chain.begin(), std::move(**got));
  }
  for (std::string next = rec.nextSessionID;
       !next.empty() && chain.size() < kRecordSegments && seen.insert(next).second;) {
    auto got = readSegment(s, next);
    if (!got) return got.error();
    if (!*got || (*got)->session.RoomID != rec.session.RoomID) break;
    next = (*got)->nextSessionID;
    chain.push_back(std::move(**got));
  }
  std::vector<types::LiveSession> sessions;
  std::vector<store::SessionLink> links;
  types::RecordTotals totals;
  base::json::Value records = base::json::Value::array();
  for (const auto& seg : chain) {
    types::LiveSession one = seg.session;
    const types::RecordTotals t = totalsOf(seg);
    one.Sentences = t.Sentences;
    sessions.push_back(std::move(one));
    links.push_back({seg.session.ID, seg.record ? seg.record->PreviousSessionID : "", recordEndAt(seg)});
    addTotals(totals, t);
    records.push_back(segmentJSON(seg));
  }
  const std::vector<Broadcast> grouped = groupBroadcasts(sessions, links, base::unix_millis_now());
  const Broadcast* b = broadcastOf(grouped, rec.session.ID);
  base::json::Value broadcast = b ? toJSON(*b) : base::json::Value::object();
  broadcast["totals"] = base::json::to_value(totals);
  broadcast["records"] = std::move(records);
  return broadcast;
}

}  // namespace

// A session's record: the session, the settings it started with, its totals, one page of its
// entries, the sessions before and after it in one broadcast (automatic resumes) and why it
// ended. The pages run from the newest entry back: each holds the newest `limit` entries numbered
// below `since` (all numbers without it), listed by time; `nextSince` is the `since` of the page
// after it (0 with `more` false: there is none). The live session's comes with what the loop has
// not written yet, numbered as it will be stored. Its broadcast comes beside it: the broadcast's
// figures, its totals and every segment's record without entries (the page reads each segment's
// pages from its own record).
void DashboardRoutes::sessionRecord(ResponseWriter& w, Request& r) {
  store::RecordPage page{.before = 0, .limit = kRecordPageDefault};
  for (auto [name, target] : {std::pair{"since", &page.before}, std::pair{"limit", &page.limit}}) {
    if (!r.hasQuery(name)) continue;
    const std::string value = r.query(name);
    if (value.empty()) continue;
    if (!parseMillis(value, *target) || *target < 1) {
      return writeErr(w, 400, fmt::format("{} 必须是正整数", name));
    }
  }
  page.limit = std::min(page.limit, kRecordPageMax);
  auto got = store->ReadRecordPage(r.pathValue("id"), page);
  if (!got) {
    if (base::is(got.error(), store::ErrNotFound)) return writeErr(w, 404, "场次不存在");
    return writeErr(w, 500, userText(got.error()));
  }
  store::StoredRecord rec = std::move(got).value();
  if (loop) loop->RecordOf(rec.session.ID, rec, &page);
  // A page holds at most so many bytes of entries, its newest numbers first: one that passes the
  // bound alone (a damaged row may hold anything) still makes a page. Entries not numbered yet
  // (see RecordOf) stay beside them.
  std::vector<base::json::Value> values;
  std::vector<std::size_t> newestFirst;
  for (std::size_t i = 0; i < rec.entries.size(); ++i) {
    values.push_back(base::json::to_value(rec.entries[i]));
    if (rec.entries[i].Seq > 0) newestFirst.push_back(i);
  }
  std::sort(newestFirst.begin(), newestFirst.end(),
            [&](auto a, auto b) { return rec.entries[a].Seq > rec.entries[b].Seq; });
  std::vector<bool> onPage(rec.entries.size(), true);
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < newestFirst.size(); ++n) {
    bytes += base::json::marshal(values[newestFirst[n]]).size();
    if (n > 0 && bytes > kRecordPageBytes) {
      for (std::size_t m = n; m < newestFirst.size(); ++m) onPage[newestFirst[m]] = false;
      rec.more = true;
      break;
    }
  }
  base::json::Value out = base::json::Value::object();
  out["session"] = base::json::to_value(rec.session);
  // The session's own count is written at every clip: a session from before the record has it
  // only, and a kill may cut the record's last second.
  const types::RecordTotals totals = totalsOf(rec);
  out["settings"] = rec.record ? rec.record->Settings : base::json::Value::object();
  out["totals"] = base::json::to_value(totals);
  base::json::Value events = base::json::Value::array();
  std::int64_t lowest = 0;
  for (std::size_t i = 0; i < rec.entries.size(); ++i) {
    if (!onPage[i]) continue;
    const std::int64_t seq = rec.entries[i].Seq;
    if (seq > 0 && (lowest == 0 || seq < lowest)) lowest = seq;
    events.push_back(std::move(values[i]));
  }
  out["events"] = std::move(events);
  out["previousSessionId"] = rec.record ? rec.record->PreviousSessionID : std::string();
  out["nextSessionId"] = rec.nextSessionID;
  out["endReason"] = recordEndReason(rec);
  out["endAt"] = recordEndAt(rec);
  out["more"] = rec.more;
  out["nextSince"] = rec.more ? lowest : std::int64_t{0};
  auto broadcast = broadcastRecord(*this, rec);
  if (!broadcast) return writeErr(w, 500, userText(broadcast.error()));
  out["broadcast"] = std::move(*broadcast);
  writeJSON(w, out);
}

void DashboardRoutes::schedule(ResponseWriter& w, Request& r) {
  auto [from, to] = weekBounds(base::unix_millis_now());
  for (auto [name, target] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    if (!r.hasQuery(name)) continue;
    const std::string value = r.query(name);
    if (value.empty()) continue;
    if (!parseMillis(value, *target)) return writeErr(w, 400, fmt::format("{} 必须是毫秒时间戳", name));
  }
  auto rooms = store->ListRooms();
  if (!rooms) return writeErr(w, 500, userText(rooms.error()));
  auto sessions = store->ListSessionsBetween(from, to);
  if (!sessions) return writeErr(w, 500, userText(sessions.error()));
  // The broadcasts the sessions belong to, whose other segments may lie outside the range.
  auto all = store->ListSessions("");
  if (!all) return writeErr(w, 500, userText(all.error()));
  auto broadcasts = roomBroadcasts(*this, "", *all, base::unix_millis_now());
  if (!broadcasts) return writeErr(w, 500, userText(broadcasts.error()));

  std::vector<ScheduleItem> items;
  std::map<std::string, std::string> names;
  for (const auto& room : *rooms) {
    names[room.ID] = room.Name;
    if (room.PlannedAt >= from && room.PlannedAt < to) {
      items.push_back(
          {.RoomID = room.ID, .RoomName = room.Name, .At = room.PlannedAt, .Kind = "planned", .Status = "planned"});
    }
  }
  for (const auto& s : *sessions) {
    auto it = names.find(s.RoomID);
    ScheduleItem item{.RoomID = s.RoomID,
                      .RoomName = it == names.end() ? "" : it->second,
                      .At = s.StartedAt,
                      .Kind = "session",
                      .Status = s.Status};
    item.SessionID = s.ID;
    if (const Broadcast* b = broadcastOf(*broadcasts, s.ID)) {
      item.BroadcastID = b->ID;
      item.Segment = std::find(b->SessionIDs.begin(), b->SessionIDs.end(), s.ID) - b->SessionIDs.begin() + 1;
      item.Resumes = b->resumes();
      item.BroadcastStatus = b->Status;
    }
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.At < b.At; });
  writeJSON(w, items);
}

void DashboardRoutes::dashboard(ResponseWriter& w, Request&) {
  auto sessions = store->ListSessions("");
  if (!sessions) return writeErr(w, 500, userText(sessions.error()));
  auto rooms = store->ListRooms();
  if (!rooms) return writeErr(w, 500, userText(rooms.error()));
  auto idx = loadRoomIndex(*this);
  if (!idx) return writeErr(w, 500, userText(idx.error()));
  std::vector<RoomSummary> summaries;
  for (const auto& room : *rooms) {
    auto sum = summarize(*this, room, *idx);
    if (!sum) return writeErr(w, 500, userText(sum.error()));
    summaries.push_back(std::move(sum).value());
  }
  const std::int64_t now = base::unix_millis_now();
  auto broadcasts = roomBroadcasts(*this, "", *sessions, now);
  if (!broadcasts) return writeErr(w, 500, userText(broadcasts.error()));
  writeJSON(w, toJSON(buildDashboard(now, *sessions, summaries, *broadcasts)));
}

}  // namespace httpapi

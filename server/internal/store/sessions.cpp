// Live sessions and their records.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

#include "store/store.h"
#include "store/store_impl.h"

namespace store {
namespace {

// scanSession reads these columns by position, so the two must change together. The text ends in a
// space so that a WHERE clause can follow directly.
constexpr const char* kSessionSelect =
    "SELECT id, room_id, host_id, started_at, ended_at, status, fail_reason, output, device_id, "
    "sentences FROM live_sessions ";
// The id settles the order of sessions with the same start, which keeps lists and LIMIT 1 queries
// stable. It begins with a space, so it fits after the select as well as after a WHERE clause.
constexpr const char* kNewestFirst = " ORDER BY started_at DESC, id DESC";

// The indexes follow the column order of kSessionSelect. It has no failure of its own to report
// and returns an empty Error, which means success.
base::Error scanSession(const sqlite::Statement& st, types::LiveSession& s) {
  s.ID = st.text(0);
  s.RoomID = st.text(1);
  s.HostID = st.text(2);
  s.StartedAt = st.integer(3);
  s.EndedAt = st.integer(4);
  s.Status = st.text(5);
  s.FailReason = st.text(6);
  s.Output = st.text(7);
  s.DeviceID = st.text(8);
  s.Sentences = st.integer(9);
  return {};
}

// A JSON object of the store as a value; a text that is no JSON, or JSON that is no object (a
// list, a scalar, null: written by hand or by another program), reads as an empty object rather
// than failing the whole record.
base::json::Value jsonOf(const std::string& text) {
  // The check for an object comes only after the parse is known to have succeeded, since a failed
  // result holds no value to look at.
  auto v = base::json::parse(text);
  return v.ok() && v->is_object() ? std::move(*v) : base::json::Value::object();
}

// The members of each kind's detail that readers look at, with their types.
struct detailMember {
  const char* key;
  bool integer;  // else a text
};
std::span<const detailMember> detailMembers(types::RecordKind kind) {
  using K = types::RecordKind;
  // The tables are static, so the span returned from here stays valid after the call.
  static constexpr detailMember kStart[] = {{"by", false}};
  static constexpr detailMember kFocus[] = {{"productId", false}, {"title", false}};
  static constexpr detailMember kFault[] = {{"fault", false}, {"reason", false}};
  static constexpr detailMember kSilence[] = {{"cause", false}, {"ms", true}};
  static constexpr detailMember kRollup[] = {{"cause", false}, {"count", true}, {"ms", true}};
  static constexpr detailMember kResume[] = {
      {"previousSessionId", false}, {"count", true}, {"reason", false}, {"message", false}};
  static constexpr detailMember kRefused[] = {{"code", false}, {"message", false}, {"reason", false}};
  static constexpr detailMember kEnd[] = {{"reason", false}, {"status", false}, {"failReason", false}};
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // later. Pause and Unpause have no listed members and fall through to the empty span, which
  // makes detailOf keep their objects as they are.
  switch (kind) {
    case K::Start:
      return kStart;
    case K::Focus:
      return kFocus;
    case K::Fault:
      return kFault;
    case K::Silence:
      return kSilence;
    case K::SilenceRollup:
      return kRollup;
    case K::AutoResume:
      return kResume;
    case K::AutoResumeRefused:
      return kRefused;
    case K::End:
      return kEnd;
    case K::Pause:
    case K::Unpause:
      break;
  }
  return {};
}

// An entry's detail: an object (see jsonOf) whose members of the kind hold their own type; one
// of another type reads as absent, so no reader meets a type it does not expect.
base::json::Value detailOf(types::RecordKind kind, const std::string& text) {
  // Only the members listed for the kind are checked; others stay untouched. For a Silence entry
  // whose "ms" is a text, "ms" is erased while "cause" and any unlisted member remain.
  base::json::Value d = jsonOf(text);
  for (const detailMember& m : detailMembers(kind)) {
    if (!d.contains(m.key)) continue;
    const bool typed = m.integer ? base::json::int_member(d, m.key).has_value()
                                 : base::json::text_member(d, m.key).has_value();
    if (!typed) d.erase(m.key);
  }
  return d;
}

// scanRecord reads these columns by position. The same table also holds the operator state, alive
// time and stop request, which are left to readState.
constexpr const char* kRecordSelect =
    "SELECT session_id, room_id, previous_session_id, settings, spoken_ms, silent_ms, silent_by_cause, "
    "sentences, answers, inserts, comments, updated_at FROM session_records WHERE session_id = ?";

base::Error scanRecord(const sqlite::Statement& st, types::SessionRecord& r) {
  r.SessionID = st.text(0);
  r.RoomID = st.text(1);
  r.PreviousSessionID = st.text(2);
  r.Settings = jsonOf(st.text(3));
  r.Totals.SpokenMs = st.integer(4);
  r.Totals.SilentMs = st.integer(5);
  // Cleared first so that nothing already in r mixes with the stored causes, and again on failure
  // so that a half-decoded map is not left behind. Causes that cannot be decoded read as none, and
  // the other totals still load.
  r.Totals.SilentByCause.clear();
  if (base::Error err = base::json::from_value(jsonOf(st.text(6)), r.Totals.SilentByCause)) {
    r.Totals.SilentByCause.clear();
  }
  r.Totals.Sentences = st.integer(7);
  r.Totals.Answers = st.integer(8);
  r.Totals.Inserts = st.integer(9);
  r.Totals.Comments = st.integer(10);
  r.UpdatedAt = st.integer(11);
  return {};
}

// scanEntry depends on this column order. Callers append their own WHERE, ORDER BY and LIMIT.
constexpr const char* kEntryCols = "SELECT seq, at, end_at, kind, detail FROM session_events ";

// The kinds this version knows, as an SQL list of constants: ('start', 'pause', …).
const std::string& knownKinds() {
  // Built on the first call and shared by later ones; the language runs the initialiser once even
  // if several threads arrive together. The names come from the enum's own table and not from
  // input, which is why they can be put into SQL text instead of being bound.
  static const std::string list = [] {
    std::string out = "(";
    for (const auto& [kind, name] : json_names(types::RecordKind{}).names) {
      // While out holds only the opening bracket its size is 1, so the first name gets no comma
      // before it.
      if (out.size() > 1) out += ", ";
      out += "'" + std::string(name) + "'";
    }
    return out + ")";
  }();
  return list;
}

// Entries of a kind this version does not know (written by a newer one) are left out.
base::Error scanEntry(const sqlite::Statement& st, std::optional<types::RecordEntry>& e) {
  // An unknown name empties e and still returns success. An error here would fail the whole list
  // over one entry; instead readEntries drops the empty ones afterwards.
  auto kind = base::json::from_name<types::RecordKind>(st.text(3));
  if (!kind) {
    e.reset();
    return {};
  }
  types::RecordEntry out;
  out.Seq = st.integer(0);
  out.At = st.integer(1);
  out.EndAt = st.integer(2);
  out.Kind = *kind;
  out.Detail = detailOf(*kind, st.text(4));
  e = std::move(out);
  return {};
}

std::string textOf(const base::json::Value& v) { return base::json::marshal(v); }

// Appends an entry after the session's stored ones, when the session exists.
base::Error appendEntry(sqlite::Database& db, const std::string& sessionID, const types::RecordEntry& e) {
  // The number is worked out inside the insert itself: the highest stored seq plus one, or 1 when
  // there is none, so entries 1, 2 and 5 are followed by 6. The entry's own Seq is ignored. For a
  // session without a live_sessions row the SELECT yields nothing and no row is added. The session
  // ID is bound three times: as the value, for the maximum and for the existence check.
  return detail::exec(
      db,
      "INSERT INTO session_events (session_id, seq, at, end_at, kind, detail) "
      "SELECT ?, COALESCE((SELECT MAX(seq) FROM session_events WHERE session_id = ?), 0) + 1, ?, ?, ?, ? "
      "WHERE EXISTS (SELECT 1 FROM live_sessions WHERE id = ?)",
      sessionID, sessionID, e.At, e.EndAt, std::string(base::json::name_of(e.Kind)), textOf(e.Detail), sessionID);
}

// The session's SessionState; the defaults when its record has no row.
base::Result<SessionState> readState(sqlite::Database& db, const std::string& sessionID) {
  auto got = detail::queryOne<SessionState>(
      db, "SELECT operator_state, alive_at, stop_reason, stop_asked_at FROM session_records WHERE session_id = ?",
      [](const sqlite::Statement& st, SessionState& out) {
        out.Operator = jsonOf(st.text(0));
        if (!out.Operator.is_object()) out.Operator = base::json::Value::object();
        out.AliveAt = st.integer(1);
        out.StopReason = st.text(2);
        out.StopAskedAt = st.integer(3);
        return base::Error();
      },
      sessionID);
  // Only a missing row turns into the defaults; any other error goes back to the caller, so a
  // failed read is not taken for a session without state.
  if (!got && base::is(got.error(), ErrNotFound)) return SessionState{};
  return got;
}

// When the session was last seen alive (StoredRecord::lastSeen).
base::Result<std::int64_t> lastSeen(sqlite::Database& db, const std::string& sessionID) {
  // Takes the latest of four times: the record row's alive_at and updated_at, and the at and
  // end_at of the entries. Each half falls back to 0, since SQLite's MAX over several arguments is
  // NULL if one of them is. Entries of the two excluded kinds do not count as a sign of life: with
  // alive_at 100, updated_at 90, a focus entry at 120 and an end entry at 500, the result is 120.
  // ?1 lets one bound value serve both subqueries.
  return detail::queryOne<std::int64_t>(
      db,
      "SELECT MAX(COALESCE((SELECT MAX(alive_at, updated_at) FROM session_records WHERE session_id = ?1), 0), "
      "COALESCE((SELECT MAX(MAX(at, end_at)) FROM session_events WHERE session_id = ?1 "
      "AND kind NOT IN ('end', 'autoresume.refused')), 0))",
      [](const sqlite::Statement& st, std::int64_t& v) {
        v = st.integer(0);
        return base::Error();
      },
      sessionID);
}

}  // namespace

// The session is taken by value so that the ID can be filled in on the copy; that copy is
// returned, and the caller learns the ID from it.
base::Result<types::LiveSession> SQLite::CreateSession(types::LiveSession s) {
  return locked([&](sqlite::Database& db) -> base::Result<types::LiveSession> {
    // Must run before the insert, which binds s.ID.
    if (base::Error err = detail::assignID(s.ID, "sess")) return err;
    base::Error err = detail::exec(
        db,
        "INSERT INTO live_sessions (id, room_id, host_id, started_at, ended_at, status, "
        "fail_reason, output, device_id, sentences) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        s.ID, s.RoomID, s.HostID, s.StartedAt, s.EndedAt, s.Status, s.FailReason, s.Output,
        s.DeviceID, s.Sentences);
    if (err) return err;
    return s;
  });
}

// Sets status, reason and end time whatever the session's present status is, so ending it again
// replaces the earlier values.
base::Error SQLite::EndSession(const std::string& id, const std::string& status,
                               const std::string& reason, std::int64_t endedAt) {
  return locked([&](sqlite::Database& db) {
    return detail::updateOne(
        db, "UPDATE live_sessions SET status = ?, fail_reason = ?, ended_at = ? WHERE id = ?",
        status, reason, endedAt, id);
  });
}

// Stores n as the new count and does not add to the old one. This is the column in live_sessions;
// the sentence total in session_records is written separately by WriteRecords.
base::Error SQLite::SetSentences(const std::string& id, std::int64_t n) {
  return locked([&](sqlite::Database& db) {
    return detail::updateOne(db, "UPDATE live_sessions SET sentences = ? WHERE id = ?", n, id);
  });
}

// One statement closes all sessions still marked live, with the same reason and time for each.
// Unlike EndDanglingSessions it neither looks at their records nor adds an entry. The rows it
// changes no longer match its WHERE, so a second call finds only sessions that went live since.
base::Result<std::int64_t> SQLite::FailDanglingSessions(const std::string& reason,
                                                        std::int64_t at) {
  return locked([&](sqlite::Database& db) {
    return detail::execCount(
        db,
        "UPDATE live_sessions SET status = ?, fail_reason = ?, ended_at = ? WHERE status = ?",
        std::string_view("failed"), reason, at, std::string_view("live"));
  });
}

base::Result<std::vector<types::LiveSession>> SQLite::ListSessions(const std::string& roomID) {
  return locked([&](sqlite::Database& db) {
    // An empty room ID means every room, not sessions whose room_id is empty.
    if (roomID.empty()) {
      return detail::queryList<types::LiveSession>(
          db, std::string(kSessionSelect) + kNewestFirst, scanSession);
    }
    return detail::queryList<types::LiveSession>(
        db, std::string(kSessionSelect) + "WHERE room_id = ?" + kNewestFirst, scanSession,
        roomID);
  });
}

// The range includes from and excludes to, so adjoining ranges count no session twice: 100 to 200
// takes a start at 100 and leaves one at 200 to the next range.
base::Result<std::vector<types::LiveSession>> SQLite::ListSessionsBetween(std::int64_t from,
                                                                          std::int64_t to) {
  return locked([&](sqlite::Database& db) {
    return detail::queryList<types::LiveSession>(
        db, std::string(kSessionSelect) + "WHERE started_at >= ? AND started_at < ?" + kNewestFirst,
        scanSession, from, to);
  });
}

base::Error SQLite::WriteRecords(const RecordWrite& w) {
  // With nothing to write, neither the lock nor a transaction is taken.
  if (w.empty()) return {};
  return locked([&](sqlite::Database& db) {
    // Records and entries share one transaction, so a failure partway does not leave totals stored
    // without the entries that came with them.
    return sqlite::inTransaction(db, [&]() -> base::Error {
      for (const auto& r : w.records) {
        // Stored as JSON text in one column; scanRecord turns it back into the map.
        const std::string byCause = base::json::marshal(base::json::to_value(r.Totals.SilentByCause));
        // Inserts the row or updates the one present. The EXISTS check adds nothing for a session
        // that has been deleted, so a late write leaves no orphan row; SQLite also needs a WHERE
        // there to parse ON CONFLICT after a SELECT. The update names only the record's own
        // columns, so the operator state, alive time and stop request in the same row survive. The
        // session ID is bound first as the key and last for the check.
        base::Error err = detail::exec(
            db,
            "INSERT INTO session_records (session_id, room_id, previous_session_id, settings, spoken_ms, "
            "silent_ms, silent_by_cause, sentences, answers, inserts, comments, updated_at) "
            "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM live_sessions WHERE id = ?) "
            "ON CONFLICT (session_id) DO UPDATE SET room_id = excluded.room_id, "
            "previous_session_id = excluded.previous_session_id, settings = excluded.settings, "
            "spoken_ms = excluded.spoken_ms, silent_ms = excluded.silent_ms, "
            "silent_by_cause = excluded.silent_by_cause, sentences = excluded.sentences, "
            "answers = excluded.answers, inserts = excluded.inserts, comments = excluded.comments, "
            "updated_at = excluded.updated_at",
            r.SessionID, r.RoomID, r.PreviousSessionID, textOf(r.Settings), r.Totals.SpokenMs, r.Totals.SilentMs,
            byCause, r.Totals.Sentences, r.Totals.Answers, r.Totals.Inserts, r.Totals.Comments, r.UpdatedAt,
            r.SessionID);
        if (err) return err;
      }
      for (const auto& [sessionID, e] : w.entries) {
        // A Seq of 0 or less means the entry has no number yet, and appendEntry gives it the next
        // one.
        if (e.Seq <= 0) {
          if (base::Error err = appendEntry(db, sessionID, e)) return err;
          continue;
        }
        // A positive Seq names a fixed place: writing number 4 again replaces entry 4, for example
        // to move its end_at on, instead of adding a second one. The EXISTS check works as for the
        // records.
        base::Error err = detail::exec(
            db,
            "INSERT INTO session_events (session_id, seq, at, end_at, kind, detail) "
            "SELECT ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM live_sessions WHERE id = ?) "
            "ON CONFLICT (session_id, seq) DO UPDATE SET at = excluded.at, end_at = excluded.end_at, "
            "kind = excluded.kind, detail = excluded.detail",
            sessionID, e.Seq, e.At, e.EndAt, std::string(base::json::name_of(e.Kind)), textOf(e.Detail), sessionID);
        if (err) return err;
      }
      return {};
    });
  });
}

namespace {

// The entries a query of kEntryCols finds, those of unknown kinds left out.
template <class... A>
base::Result<std::vector<types::RecordEntry>> readEntries(sqlite::Database& db, const std::string& sql,
                                                           const A&... args) {
  // The rows come back as optionals because scanEntry leaves unknown kinds empty; the loop below
  // keeps the others in the order of the query.
  auto rows = detail::queryList<std::optional<types::RecordEntry>>(db, sql, scanEntry, args...);
  if (!rows) return rows.error();
  std::vector<types::RecordEntry> out;
  out.reserve(rows->size());
  for (auto& e : *rows) {
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

// A record without its entries, or with a page of them (none: all of them), with what is read
// beside: the session after it, its state, its end and its resumes.
base::Result<StoredRecord> readRecord(sqlite::Database& db, const std::string& sessionID, const RecordPage* page) {
  StoredRecord out;
  auto sess =
      detail::queryOne<types::LiveSession>(db, std::string(kSessionSelect) + "WHERE id = ?", scanSession, sessionID);
  // A missing session ends the read with an error, whereas a missing record row further down does
  // not.
  if (!sess) return sess.error();
  out.session = std::move(*sess);
  auto rec = detail::queryOne<types::SessionRecord>(db, kRecordSelect, scanRecord, sessionID);
  // A session may have no record row; out.record then keeps its defaults and the read goes on.
  // Errors other than ErrNotFound still end it.
  if (rec) {
    out.record = std::move(*rec);
  } else if (!base::is(rec.error(), ErrNotFound)) {
    return rec.error();
  }
  // Without a page the entries come in order of time, with seq deciding between equal times. A
  // page with a limit of 0 or less reads no entries at all, but the end, resumes, link and state
  // below are still read.
  if (!page) {
    auto entries = readEntries(db, std::string(kEntryCols) + "WHERE session_id = ? ORDER BY at, seq", sessionID);
    if (!entries) return entries.error();
    out.entries = std::move(*entries);
  } else if (page->limit > 0) {
    // One more than the page, to tell whether any remain; kinds this version does not know are
    // left out before the count, so that the page is as long as it says.
    const std::int64_t before = page->before > 0 ? page->before : std::numeric_limits<std::int64_t>::max();
    // The page is chosen by seq, newest first, strictly below the bound; a before of 0 or less
    // becomes the largest integer and so starts at the newest entry. With entries 1 to 5, a limit
    // of 2 and no bound, the query returns 5, 4 and 3: more is set, 3 is dropped and the page
    // holds 4 and 5. Asking again with a before of 4 gives 2 and 3.
    auto entries = readEntries(db,
                                std::string(kEntryCols) + "WHERE session_id = ? AND seq < ? AND kind IN " +
                                    knownKinds() + " ORDER BY seq DESC LIMIT ?",
                                sessionID, before, page->limit + 1);
    if (!entries) return entries.error();
    out.more = static_cast<std::int64_t>(entries->size()) > page->limit;
    // The extra entry is the last one while the list is still newest first. After the sort by time
    // another entry could stand there, so this has to come before it.
    if (out.more) entries->pop_back();
    out.entries = std::move(*entries);
    // Chosen by seq but handed over in order of time, as in the full read. The two can differ,
    // since an entry with a higher seq may carry an earlier time.
    std::sort(out.entries.begin(), out.entries.end(), [](const auto& x, const auto& y) {
      return std::pair{x.At, x.Seq} < std::pair{y.At, y.Seq};
    });
  }
  // Queried on its own because the page may not reach the end entry, or may hold no entries at
  // all. If there are several, the latest by time counts, then the highest seq.
  auto end = readEntries(
      db, std::string(kEntryCols) + "WHERE session_id = ? AND kind = 'end' ORDER BY at DESC, seq DESC LIMIT 1",
      sessionID);
  if (!end) return end.error();
  if (!end->empty()) out.end = std::move(end->front());
  auto resumes = readEntries(db, std::string(kEntryCols) + "WHERE session_id = ? AND kind = 'autoresume'", sessionID);
  if (!resumes) return resumes.error();
  for (const auto& e : *resumes) {
    // Takes the largest "count" found in the entries, not the number of entries: two resumes with
    // the counts 1 and 3 give 3. A missing count, or one of the wrong type that detailOf has
    // removed, counts as 0.
    out.resumeCount = std::max(out.resumeCount, base::json::int_member(e.Detail, "count").value_or(0));
  }
  // The link is stored on the later session, so the next one is found by searching for records
  // that name this session as their previous one. A list query makes no match an ordinary empty
  // result; of several matches the most recently updated wins.
  auto next = detail::queryList<std::string>(
      db, "SELECT session_id FROM session_records WHERE previous_session_id = ? ORDER BY updated_at DESC LIMIT 1",
      [](const sqlite::Statement& st, std::string& id) {
        id = st.text(0);
        return base::Error();
      },
      sessionID);
  if (!next) return next.error();
  if (!next->empty()) out.nextSessionID = next->front();
  auto state = readState(db, sessionID);
  if (!state) return state.error();
  out.state = std::move(*state);
  // The full read always works this out, a page only on request, which spares it the search for
  // the latest time among the entries. Otherwise out.lastSeen keeps its default.
  if (!page || page->lastSeen) {
    auto seen = lastSeen(db, sessionID);
    if (!seen) return seen.error();
    out.lastSeen = *seen;
  }
  return out;
}

}  // namespace

// The null page selects the full read: all entries and the last-seen time.
base::Result<StoredRecord> SQLite::ReadRecord(const std::string& sessionID) {
  return locked([&](sqlite::Database& db) { return readRecord(db, sessionID, nullptr); });
}

base::Result<StoredRecord> SQLite::ReadRecordPage(const std::string& sessionID, const RecordPage& page) {
  return locked([&](sqlite::Database& db) { return readRecord(db, sessionID, &page); });
}

// A list query with LIMIT 1 is used so that a store without sessions gives an empty optional and
// not an error.
base::Result<std::optional<types::LiveSession>> SQLite::NewestSession() {
  return locked([&](sqlite::Database& db) -> base::Result<std::optional<types::LiveSession>> {
    auto list = detail::queryList<types::LiveSession>(db, std::string(kSessionSelect) + kNewestFirst + " LIMIT 1",
                                                       scanSession);
    if (!list) return list.error();
    if (list->empty()) return std::optional<types::LiveSession>();
    return std::optional<types::LiveSession>(std::move(list->front()));
  });
}

// The room is taken from live_sessions through the join, so entries of a session with no row there
// are not counted. An entry exactly at since is included.
base::Result<std::int64_t> SQLite::CountRecordEntries(const std::string& roomID, types::RecordKind kind,
                                                      std::int64_t since) {
  return locked([&](sqlite::Database& db) -> base::Result<std::int64_t> {
    auto n = detail::queryOne<std::int64_t>(
        db,
        "SELECT COUNT(*) FROM session_events e JOIN live_sessions s ON s.id = e.session_id "
        "WHERE s.room_id = ? AND e.kind = ? AND e.at >= ?",
        [](const sqlite::Statement& st, std::int64_t& v) {
          v = st.integer(0);
          return base::Error();
        },
        roomID, std::string(base::json::name_of(kind)), since);
    if (!n) return n.error();
    return *n;
  });
}

// For each session still marked live, gathers its state, its last end entry and when it was last
// seen, lets decide choose how it ended, and writes that. decide runs with the lock held and the
// transaction open. The result holds the ended sessions, newest start first, with their new
// values.
base::Result<std::vector<types::LiveSession>> SQLite::EndDanglingSessions(const DanglingDecision& decide) {
  return locked([&](sqlite::Database& db) -> base::Result<std::vector<types::LiveSession>> {
    std::vector<types::LiveSession> ended;
    base::Error err = sqlite::inTransaction(db, [&]() -> base::Error {
      // The whole list is read before the first update, so changing a status does not disturb the
      // walk over the live sessions.
      auto live = detail::queryList<types::LiveSession>(
          db, std::string(kSessionSelect) + "WHERE status = ?" + kNewestFirst, scanSession, std::string_view("live"));
      if (!live) return live.error();
      for (auto& s : *live) {
        DanglingSession d;
        d.session = s;
        auto state = readState(db, s.ID);
        if (!state) return state.error();
        d.state = std::move(*state);
        // Picks the end entry written last, by seq. An earlier run may have stored one without the
        // status being changed, and decide gets to see it.
        auto end = detail::queryList<std::optional<types::RecordEntry>>(
            db, std::string(kEntryCols) + "WHERE session_id = ? AND kind = 'end' ORDER BY seq DESC LIMIT 1", scanEntry,
            s.ID);
        if (!end) return end.error();
        if (!end->empty()) d.end = end->front();
        auto seen = lastSeen(db, s.ID);
        if (!seen) return seen.error();
        d.lastSeen = *seen;
        const DanglingEnd how = decide(d);
        // The status is written in the same transaction as the entry below, so neither is stored
        // without the other, and an error for one session gives up the changes to all of them.
        if (base::Error e =
                detail::exec(db, "UPDATE live_sessions SET status = ?, fail_reason = ?, ended_at = ? WHERE id = ?",
                             how.status, how.failReason, how.endedAt, s.ID)) {
          return e;
        }
        // An entry is optional; appendEntry numbers it after the stored ones.
        if (how.entry) {
          if (base::Error e = appendEntry(db, s.ID, *how.entry)) return e;
        }
        // Brings the copy in line with the row just written, so the result needs no second read.
        s.Status = how.status;
        s.FailReason = how.failReason;
        s.EndedAt = how.endedAt;
      }
      // Handed over only once every session has been dealt with; on an error the caller gets the
      // error and no partial list.
      ended = std::move(*live);
      return {};
    });
    if (err) return err;
    return ended;
  });
}

// The three writes of SessionState: each makes the session's record row when it has none yet
// (the record's writer fills in the rest later).
base::Error SQLite::KeepOperatorState(const std::string& sessionID, const base::json::Value& state) {
  // The insert selects from live_sessions, which supplies the room and yields no row for an
  // unknown session. On conflict only operator_state changes, so totals already written stay as
  // they are.
  return locked([&](sqlite::Database& db) {
    return detail::updateOne(
        db,
        "INSERT INTO session_records (session_id, room_id, operator_state) SELECT id, room_id, ? FROM live_sessions "
        "WHERE id = ? ON CONFLICT (session_id) DO UPDATE SET operator_state = excluded.operator_state",
        textOf(state), sessionID);
  });
}

// Replaces the stored time even if at is earlier. lastSeen weighs this value against the record's
// updated_at and the entries, so it matters most when nothing else has been written for a while.
base::Error SQLite::KeepAlive(const std::string& sessionID, std::int64_t at) {
  return locked([&](sqlite::Database& db) {
    return detail::updateOne(
        db,
        "INSERT INTO session_records (session_id, room_id, alive_at) SELECT id, room_id, ? FROM live_sessions "
        "WHERE id = ? ON CONFLICT (session_id) DO UPDATE SET alive_at = excluded.alive_at",
        at, sessionID);
  });
}

// Reason and time are written in one statement, so readState does not see a new reason with an old
// time. A later request replaces both.
base::Error SQLite::KeepStopIntent(const std::string& sessionID, const std::string& reason, std::int64_t at) {
  return locked([&](sqlite::Database& db) {
    return detail::updateOne(
        db,
        "INSERT INTO session_records (session_id, room_id, stop_reason, stop_asked_at) SELECT id, room_id, ?, ? "
        "FROM live_sessions WHERE id = ? ON CONFLICT (session_id) DO UPDATE SET stop_reason = excluded.stop_reason, "
        "stop_asked_at = excluded.stop_asked_at",
        reason, at, sessionID);
  });
}

base::Result<std::vector<SessionLink>> SQLite::ListSessionLinks(const std::string& roomID) {
  return locked([&](sqlite::Database& db) {
    // A session from before the record has no record row (and no link), but a crash may have
    // ended it in an entry all the same. The ends are read through the index by kind: only the
    // "end" entries, never a session's many others.
    std::string sql =
        "SELECT s.id, COALESCE(r.previous_session_id, ''), COALESCE(e.at, 0) FROM live_sessions s "
        "LEFT JOIN session_records r ON r.session_id = s.id "
        "LEFT JOIN (SELECT session_id, MAX(at) AS at FROM session_events WHERE kind = ? GROUP BY session_id) e "
        "ON e.session_id = s.id ";
    // The LEFT JOINs keep sessions without a record or an end entry; for these PreviousSessionID
    // is empty and EndAt is 0. EndAt comes from the entries and not from the session's own
    // ended_at. Grouping by session leaves at most one end per session, so several end entries do
    // not repeat it in the list.
    auto scan = [](const sqlite::Statement& st, SessionLink& l) {
      l.SessionID = st.text(0);
      l.PreviousSessionID = st.text(1);
      l.EndAt = st.integer(2);
      return base::Error();
    };
    const std::string end(base::json::name_of(types::RecordKind::End));
    // The same order as kNewestFirst, with the columns tied to s because the query joins several
    // sources.
    const std::string order = " ORDER BY s.started_at DESC, s.id DESC";
    // The kind's placeholder stands in the joined subquery, ahead of the room's in the WHERE
    // clause, so end has to be bound before roomID.
    if (roomID.empty()) return detail::queryList<SessionLink>(db, sql + order, scan, end);
    return detail::queryList<SessionLink>(db, sql + "WHERE s.room_id = ?" + order, scan, end, roomID);
  });
}

}  // namespace store

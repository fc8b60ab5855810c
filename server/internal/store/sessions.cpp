// Live sessions.
#include <string>
#include <vector>

#include "store/store.h"
#include "store/store_impl.h"

namespace store {
namespace {

constexpr const char* kSessionSelect =
    "SELECT id, room_id, host_id, started_at, ended_at, status, fail_reason, output, device_id, "
    "sentences FROM live_sessions ";
constexpr const char* kNewestFirst = " ORDER BY started_at DESC, id DESC";

base::Error scan_session(const sqlite::Statement& st, types::LiveSession& s) {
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

}  // namespace

base::Result<types::LiveSession> SQLite::CreateSession(types::LiveSession s) {
  return locked([&](sqlite::Database& db) -> base::Result<types::LiveSession> {
    if (base::Error err = detail::assign_id(s.ID, "sess")) return err;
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

base::Error SQLite::EndSession(const std::string& id, const std::string& status,
                               const std::string& reason, std::int64_t endedAt) {
  return locked([&](sqlite::Database& db) {
    return detail::update_one(
        db, "UPDATE live_sessions SET status = ?, fail_reason = ?, ended_at = ? WHERE id = ?",
        status, reason, endedAt, id);
  });
}

base::Error SQLite::AddSentences(const std::string& id, std::int64_t n) {
  return locked([&](sqlite::Database& db) {
    return detail::update_one(
        db, "UPDATE live_sessions SET sentences = sentences + ? WHERE id = ?", n, id);
  });
}

base::Result<std::int64_t> SQLite::FailDanglingSessions(const std::string& reason,
                                                        std::int64_t at) {
  return locked([&](sqlite::Database& db) {
    return detail::exec_count(
        db,
        "UPDATE live_sessions SET status = ?, fail_reason = ?, ended_at = ? WHERE status = ?",
        std::string_view("failed"), reason, at, std::string_view("live"));
  });
}

base::Result<std::vector<types::LiveSession>> SQLite::ListSessions(const std::string& roomID) {
  return locked([&](sqlite::Database& db) {
    if (roomID.empty()) {
      return detail::query_list<types::LiveSession>(
          db, std::string(kSessionSelect) + kNewestFirst, scan_session);
    }
    return detail::query_list<types::LiveSession>(
        db, std::string(kSessionSelect) + "WHERE room_id = ?" + kNewestFirst, scan_session,
        roomID);
  });
}

base::Result<std::vector<types::LiveSession>> SQLite::ListSessionsBetween(std::int64_t from,
                                                                          std::int64_t to) {
  return locked([&](sqlite::Database& db) {
    return detail::query_list<types::LiveSession>(
        db, std::string(kSessionSelect) + "WHERE started_at >= ? AND started_at < ?" + kNewestFirst,
        scan_session, from, to);
  });
}

}  // namespace store

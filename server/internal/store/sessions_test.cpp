// Live sessions.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/store.h"
#include "store/testutil_test.h"

namespace store::testing {
namespace {

// Runs the store's live-session methods against a real SQLite database and checks both what they
// return and what the tables hold. The helpers here build sessions and record entries with only
// the fields a case needs, and flatten results into strings so that order and content are compared
// in one expectation. Tests that write records create the sessions first, because the store leaves
// out or refuses what belongs to no session. Reads through raw() bypass the store's own mapping,
// and are used where a stored value or a missing row has to be seen directly.
types::LiveSession session(const std::string& id, const std::string& room, std::int64_t start,
                           const std::string& status = "live") {
  types::LiveSession s;
  s.ID = id;
  s.RoomID = room;
  s.StartedAt = start;
  s.Status = status;
  return s;
}

// A failed result marks the test as failed and gives an empty list instead of being dereferenced,
// so a case that expects no sessions cannot pass on an error.
std::vector<std::string> ids(const base::Result<std::vector<types::LiveSession>>& list) {
  EXPECT_TRUE(list.ok());
  std::vector<std::string> out;
  if (list) {
    for (const auto& s : *list) out.push_back(s.ID);
  }
  return out;
}

TEST_F(StoreTest, CreateSessionStoresAllFieldsAsGiven) {
  // The values fill the struct by position, so reordering its members changes what this test
  // stores. The first one, the ID, is left empty for the store to settle.
  types::LiveSession s{"", "room-1", "r-1", 1000, 1000, "failed", "设备失败", "phone", "0a1b", 7};
  auto made = db_->CreateSession(s);
  ASSERT_TRUE(made.ok());
  // The returned ID is the one field that may differ from the input; once it is taken over, the
  // stored session can be compared whole.
  s.ID = made->ID;
  auto list = db_->ListSessions("room-1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // Comparing the JSON encodings covers the encoded fields in one go, and a mismatch prints both
  // sides.
  EXPECT_EQ(base::json::encode((*list)[0]), base::json::encode(s));
  // Fields the caller leaves empty stay empty: no column default applies.
  ASSERT_TRUE(db_->CreateSession(session("sess-e", "room-1", 1)).ok());
  EXPECT_EQ(raw().rows("SELECT output FROM live_sessions WHERE id = 'sess-e'"),
            std::vector<std::string>{""});

  // The second sess-e is in another room and is still refused, so an ID is unique across rooms.
  // The error has to carry the SqlError node, since callers read SQLite's code from it.
  auto dup = db_->CreateSession(session("sess-e", "room-2", 2));
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(base::as<sqlite::SqlError>(dup.error()), nullptr);
}

TEST_F(StoreTest, SessionListsNewestFirstThenIdDescending) {
  // sess-b and sess-d both start at 300, which makes the ID decide between them: sess-d comes
  // first. The rows are inserted out of order so that insertion order cannot pass for sorting.
  for (const auto& s : {session("sess-a", "room-1", 100), session("sess-b", "room-1", 300),
                        session("sess-c", "room-2", 200), session("sess-d", "room-1", 300),
                        session("sess-e", "room-2", 400)}) {
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  // An empty room ID lists the sessions of every room, in the same order as a single room's list.
  EXPECT_EQ(ids(db_->ListSessions("")),
            (std::vector<std::string>{"sess-e", "sess-d", "sess-b", "sess-c", "sess-a"}));
  EXPECT_EQ(ids(db_->ListSessions("room-1")),
            (std::vector<std::string>{"sess-d", "sess-b", "sess-a"}));
  EXPECT_TRUE(ids(db_->ListSessions("room-9")).empty());

  struct Range {
    std::int64_t from, to;
    std::vector<std::string> want;
  };
  // The range takes its start and leaves out its end. 100..400 keeps sess-a, which starts at 100,
  // and drops sess-e at 400; 101..401 does the reverse. 300..300 is empty although two sessions
  // start at exactly 300.
  for (const Range& r : {Range{100, 400, {"sess-d", "sess-b", "sess-c", "sess-a"}},
                         Range{101, 401, {"sess-e", "sess-d", "sess-b", "sess-c"}},
                         Range{300, 300, {}}}) {
    SCOPED_TRACE(std::to_string(r.from) + ".." + std::to_string(r.to));
    EXPECT_EQ(ids(db_->ListSessionsBetween(r.from, r.to)), r.want);
  }
}

// Each write is the whole count: writing one again (a write whose answer was lost) counts nothing
// twice.
TEST_F(StoreTest, TheSentenceCountIsWrittenWholeAndEndSessionLeavesIt) {
  ASSERT_TRUE(db_->CreateSession(session("sess-1", "room-1", 10)).ok());
  // The repeated 2 stands for the retried write. A store that added the values up would reach 8
  // here, while replacing gives the 3 expected below.
  for (std::int64_t n : {1, 2, 2, 3}) ASSERT_FALSE(db_->SetSentences("sess-1", n));
  ASSERT_FALSE(db_->EndSession("sess-1", "ended", "", 99));
  auto s = db_->ListSessions("room-1")->at(0);
  EXPECT_EQ(s.Sentences, 3);
  EXPECT_EQ(s.Status, "ended");
  EXPECT_EQ(s.EndedAt, 99);
  EXPECT_EQ(s.FailReason, "");
}

// Another program reading the file holds a shared lock; the count's write waits for it at its
// commit instead of failing with "database is locked". The write is seen waiting when a new
// reader is refused (the writer then holds the lock that bars new readers), and the read ends.
TEST_F(StoreTest, ASentenceCountWaitsOutAnotherProgramsRead) {
  ASSERT_TRUE(db_->CreateSession(session("sess-1", "room-1", 10)).ok());
  // These connections go straight to SQLite and set no busy timeout, so a lock they meet is
  // reported at once as SQLITE_BUSY instead of being waited for.
  auto open = [&](sqlite3** db) {
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  };
  sqlite3* reader = nullptr;
  sqlite3* probe = nullptr;
  open(&reader);
  open(&probe);
  // BEGIN alone takes no lock. The SELECT takes the shared lock, and the open transaction keeps it
  // until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM live_sessions;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> done{false};
  base::Error err;
  // The write needs its own thread because it blocks until this one ends the read. err is a plain
  // variable: it is read only after join(), which orders the two accesses.
  std::thread writer([&] {
    err = db_->SetSentences("sess-1", 1);
    done = true;
  });
  bool waiting = false;
  // The loop also stops on done, so a write that returns early, with or without an error, fails
  // the expectation on waiting instead of hanging the test.
  while (!done && !waiting) {
    waiting = sqlite3_exec(probe, "SELECT count(*) FROM live_sessions", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    std::this_thread::yield();
  }
  // The read must end before the join: the writer is waiting for this very lock and would
  // otherwise run out its busy timeout and fail.
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  sqlite3_close(probe);
  sqlite3_close(reader);
  EXPECT_TRUE(waiting) << "the write did not wait for the read";
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(db_->ListSessions("room-1")->at(0).Sentences, 1);
}

TEST_F(StoreTest, FailDanglingSessionsMarksOnlyLiveOnes) {
  // With no sessions stored at all, the call succeeds and reports 0.
  auto none = db_->FailDanglingSessions("程序异常退出", 5000);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  for (const auto& s : {session("sess-1", "room-1", 10), session("sess-2", "room-1", 20),
                        session("sess-3", "room-2", 30, "ended"),
                        session("sess-4", "room-2", 40, "failed")}) {
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  // Both finished sessions get an end time and one a reason of its own, so that a pass which
  // touched them would show in the rows below.
  ASSERT_FALSE(db_->EndSession("sess-4", "failed", "启动被中断", 41));
  ASSERT_FALSE(db_->EndSession("sess-3", "ended", "", 35));
  ASSERT_FALSE(db_->SetSentences("sess-1", 4));

  auto n = db_->FailDanglingSessions("程序异常退出", 5000);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  // Only status, reason and end time change on the live sessions: sess-1 keeps its 4 sentences,
  // and the rows of sess-3 and sess-4 stay as EndSession left them.
  EXPECT_EQ(raw().rows("SELECT id, status, fail_reason, ended_at, sentences FROM live_sessions "
                       "ORDER BY id"),
            (std::vector<std::string>{"sess-1|failed|程序异常退出|5000|4",
                                      "sess-2|failed|程序异常退出|5000|0",
                                      "sess-3|ended||35|0", "sess-4|failed|启动被中断|41|0"}));
  // The first pass left nothing live, so a repeat with a later time counts 0.
  EXPECT_EQ(*db_->FailDanglingSessions("程序异常退出", 6000), 0);
}

// A seq of 0 asks the store to number the entry. The detail defaults to an empty object rather
// than null, which is why such entries print "{}" in entryRows.
types::RecordEntry entry(std::int64_t seq, std::int64_t at, types::RecordKind kind, std::int64_t endAt = 0,
                         base::json::Value detail = base::json::Value::object()) {
  types::RecordEntry e;
  e.Seq = seq;
  e.At = at;
  e.EndAt = endAt;
  e.Kind = kind;
  e.Detail = std::move(detail);
  return e;
}

// "seq|at|endAt|kind|detail" of each entry of the session's record, in their order.
std::vector<std::string> entryRows(const StoredRecord& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) {
    out.push_back(fmt::format("{}|{}|{}|{}|{}", e.Seq, e.At, e.EndAt, base::json::name_of(e.Kind),
                              base::json::marshal(e.Detail)));
  }
  return out;
}

// A write replaces rows and entries by their keys, numbers an entry without one after the
// stored ones, leaves out what belongs to no session, and is all or nothing.
TEST_F(StoreTest, RecordsAreWrittenWholeReplacedAndAppended) {
  for (const auto& s : {session("sess-a", "room-1", 100), session("sess-b", "room-1", 900)}) {
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  types::SessionRecord a;
  a.SessionID = "sess-a";
  a.RoomID = "room-1";
  a.Settings = base::json::Value{{"voice", "v1"}};
  a.Totals.Sentences = 3;
  a.Totals.SilentByCause = {{"queue_empty", 1500}};
  RecordWrite first;
  first.records = {a};
  // The ghost entry names a session that was never created. It is dropped on its own: the write
  // still succeeds and the two sess-a entries are stored.
  first.entries = {{"sess-a", entry(1, 100, types::RecordKind::Start)},
                   {"sess-a", entry(2, 200, types::RecordKind::Fault, 0, {{"fault", "tts_failing"}})},
                   {"ghost", entry(1, 100, types::RecordKind::Start)}};
  ASSERT_FALSE(db_->WriteRecords(first));

  // The record a is reused with its settings and silence totals still set, because the second
  // write replaces the whole row and a field left out would be lost.
  a.Totals.Sentences = 5;
  types::SessionRecord b;
  b.SessionID = "sess-b";
  b.RoomID = "room-1";
  b.PreviousSessionID = "sess-a";
  RecordWrite second;
  second.records = {a, b};
  // Seq 2 is already stored for sess-a, so this entry replaces it and its end time goes from 0 to
  // 450. The next one has seq 0 and gets 3, one past the highest stored number.
  second.entries = {{"sess-a", entry(2, 200, types::RecordKind::Fault, 450, {{"fault", "tts_failing"}})},
                    {"sess-a", entry(0, 950, types::RecordKind::AutoResumeRefused)},
                    {"sess-b", entry(1, 900, types::RecordKind::AutoResume)}};
  ASSERT_FALSE(db_->WriteRecords(second));

  auto got = db_->ReadRecord("sess-a");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->session.StartedAt, 100);
  ASSERT_TRUE(got->record);
  EXPECT_EQ(got->record->Settings, (base::json::Value{{"voice", "v1"}}));
  EXPECT_EQ(got->record->Totals.Sentences, 5);
  EXPECT_EQ(got->record->Totals.SilentByCause, (std::map<std::string, std::int64_t>{{"queue_empty", 1500}}));
  EXPECT_EQ(entryRows(*got),
            (std::vector<std::string>{"1|100|0|start|{}", "2|200|450|fault|{\"fault\":\"tts_failing\"}",
                                      "3|950|0|autoresume.refused|{}"}));
  // Nothing written for sess-a names its successor. The link is found from the other side, through
  // the record of sess-b, whose PreviousSessionID is sess-a.
  EXPECT_EQ(got->nextSessionID, "sess-b");
  EXPECT_EQ(db_->ReadRecord("sess-b")->record->PreviousSessionID, "sess-a");
  EXPECT_TRUE(base::is(db_->ReadRecord("ghost").error(), ErrNotFound));
  EXPECT_EQ(raw().rows("SELECT COUNT(*) FROM session_records WHERE session_id = 'ghost'"),
            std::vector<std::string>{"0"});
  // The time is an inclusive lower bound: the resume at 900 counts from 900 and no longer from
  // 901. The count is also limited to the room, so room-2 gives 0 even from time 0.
  EXPECT_EQ(*db_->CountRecordEntries("room-1", types::RecordKind::AutoResume, 900), 1);
  EXPECT_EQ(*db_->CountRecordEntries("room-1", types::RecordKind::AutoResume, 901), 0);
  EXPECT_EQ(*db_->CountRecordEntries("room-2", types::RecordKind::AutoResume, 0), 0);

  // A write that fails part way (the disk is full) leaves nothing of itself behind.
  raw().exec(
      "CREATE TRIGGER full BEFORE INSERT ON session_events WHEN NEW.kind = 'end' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  // The new total goes into the same write as the entry the trigger rejects. If the record were
  // committed separately, the read below would find 9 instead of 5.
  a.Totals.Sentences = 9;
  RecordWrite failing;
  failing.records = {a};
  failing.entries = {{"sess-a", entry(4, 990, types::RecordKind::End)}};
  // An Error is true when it holds a failure, so this expects the write to fail, whereas the
  // ASSERT_FALSE checks around it expect success.
  EXPECT_TRUE(db_->WriteRecords(failing));
  auto after = db_->ReadRecord("sess-a");
  EXPECT_EQ(after->record->Totals.Sentences, 5);
  EXPECT_EQ(after->entries.size(), 3u);
}

// A start after a crash closes what the crash left live, its record included, as the caller
// decides from what each session left behind.
TEST_F(StoreTest, EndDanglingSessionsRecordsTheEndAfterTheStoredEntries) {
  for (const auto& s :
       {session("sess-1", "room-1", 10), session("sess-2", "room-1", 20), session("sess-3", "room-2", 30, "ended")}) {
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  RecordWrite w;
  // Only entries are written, without a record row for sess-1. They are stored all the same, since
  // what they need is the session itself.
  w.entries = {{"sess-1", entry(1, 10, types::RecordKind::Start)}, {"sess-1", entry(2, 15, types::RecordKind::Pause)}};
  ASSERT_FALSE(db_->WriteRecords(w));
  // Seq 0 lets one entry serve both sessions: it becomes number 3 after the two entries of sess-1,
  // and number 1 in the empty record of sess-2.
  const auto end = entry(0, 5000, types::RecordKind::End, 0, {{"reason", "crash"}});
  std::map<std::string, std::int64_t> seen;
  // The store calls this for each session still live and applies what it returns: status, reason,
  // end time and an optional entry to append. Collecting the IDs in seen also proves that the
  // ended sess-3 is not offered.
  auto crash = [&](const DanglingSession& d) {
    seen[d.session.ID] = d.lastSeen;
    EXPECT_FALSE(d.end);
    EXPECT_TRUE(d.state.StopReason.empty());
    return DanglingEnd{"failed", "程序异常退出", 5000, end};
  };
  auto marked = db_->EndDanglingSessions(crash);
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  // The returned sessions are ordered newest first, so sess-2, started at 20, precedes sess-1.
  // They already carry the new status, reason and end time, not the values from before the call.
  EXPECT_EQ(ids(marked), (std::vector<std::string>{"sess-2", "sess-1"}));
  EXPECT_EQ((*marked)[0].Status, "failed");
  EXPECT_EQ((*marked)[0].FailReason, "程序异常退出");
  EXPECT_EQ((*marked)[0].EndedAt, 5000);
  // sess-1 was last seen at its pause, 15. sess-2 has no entries and reads 0: its start time of 20
  // is not used in place of a sign of life.
  EXPECT_EQ(seen, (std::map<std::string, std::int64_t>{{"sess-1", 15}, {"sess-2", 0}}));
  EXPECT_EQ(entryRows(*db_->ReadRecord("sess-1")).back(), "3|5000|0|end|{\"reason\":\"crash\"}");
  EXPECT_EQ(entryRows(*db_->ReadRecord("sess-2")), std::vector<std::string>{"1|5000|0|end|{\"reason\":\"crash\"}"});
  EXPECT_TRUE(db_->ReadRecord("sess-3")->entries.empty());
  EXPECT_EQ(raw().rows("SELECT status FROM live_sessions ORDER BY id"),
            (std::vector<std::string>{"failed", "failed", "ended"}));
  // The sessions closed above are no longer live, so a second start finds nothing to end.
  EXPECT_TRUE(db_->EndDanglingSessions(crash)->empty());
}

// What a start judges a broadcast by is kept beside its record, written at once (making the row
// when the record's writer has not yet), and the record's writer leaves it as it is; the time it
// was last seen alive leaves out what came after it (its end, refusals to resume it).
TEST_F(StoreTest, SessionStateIsKeptBesideTheRecord) {
  for (const auto& s : {session("sess-1", "room-1", 100), session("sess-2", "room-1", 200)}) {
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  const base::json::Value kept = {{"paused", true}, {"focusProductId", "p2"}};
  ASSERT_FALSE(db_->KeepOperatorState("sess-1", kept));
  ASSERT_FALSE(db_->KeepAlive("sess-1", 700));
  // The row was made by KeepOperatorState, before any record was written. It takes its room from
  // the session and has empty settings until the record's writer supplies them.
  EXPECT_EQ(raw().rows("SELECT room_id, settings FROM session_records WHERE session_id = 'sess-1'"),
            std::vector<std::string>{"room-1|{}"});
  types::SessionRecord r;
  r.SessionID = "sess-1";
  r.RoomID = "room-1";
  r.Settings = base::json::Value{{"voice", "v1"}};
  r.UpdatedAt = 400;
  RecordWrite w;
  w.records = {r};
  // The times are chosen so that each source of lastSeen can be told apart: the record's update at
  // 400, the fault's end at 650, the alive sign at 700, and the refusal at 9000, which must not
  // count.
  w.entries = {{"sess-1", entry(1, 100, types::RecordKind::Start)},
               {"sess-1", entry(2, 300, types::RecordKind::Fault, 650, {{"fault", "tts_failing"}})},
               {"sess-1", entry(3, 9000, types::RecordKind::AutoResumeRefused)}};
  ASSERT_FALSE(db_->WriteRecords(w));
  ASSERT_FALSE(db_->KeepStopIntent("sess-1", "update", 800));

  auto got = db_->ReadRecord("sess-1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->record->Settings, (base::json::Value{{"voice", "v1"}}));
  EXPECT_EQ(got->state.Operator, kept);
  EXPECT_EQ(got->state.AliveAt, 700);
  EXPECT_EQ(got->state.StopReason, "update");
  EXPECT_EQ(got->state.StopAskedAt, 800);
  // 700 is the alive sign, the latest time that counts. The refusal at 9000 and the stop request
  // at 800 are both later and are left out.
  EXPECT_EQ(got->lastSeen, 700);
  // KeepAlive overwrites the stored time even with an earlier one. With 500 in place of 700, the
  // latest remaining time is the fault's end at 650, ahead of the record's update at 400.
  ASSERT_FALSE(db_->KeepAlive("sess-1", 500));  // an older sign: the record's own times still count
  EXPECT_EQ(db_->ReadRecord("sess-1")->lastSeen, 650);

  // A session that kept nothing reads as the defaults; one that does not exist is not made.
  auto bare = db_->ReadRecord("sess-2");
  EXPECT_EQ(bare->state.Operator, base::json::Value::object());
  EXPECT_EQ(bare->state.AliveAt, 0);
  EXPECT_EQ(bare->state.StopReason, "");
  // As with no entries at all, a session without any sign of life reads 0 and not its start time,
  // 200.
  EXPECT_EQ(bare->lastSeen, 0);
  // Each of the three keep calls makes a missing record row for a known session, but reports
  // ErrNotFound for an unknown one. The row count below confirms that none was made on the way.
  EXPECT_TRUE(base::is(db_->KeepAlive("ghost", 1), ErrNotFound));
  EXPECT_TRUE(base::is(db_->KeepOperatorState("ghost", kept), ErrNotFound));
  EXPECT_TRUE(base::is(db_->KeepStopIntent("ghost", "operator", 1), ErrNotFound));
  EXPECT_EQ(raw().rows("SELECT COUNT(*) FROM session_records WHERE session_id = 'ghost'"),
            std::vector<std::string>{"0"});

  // The next start sees all of it.
  std::map<std::string, DanglingSession> found;
  // The sessions are copied into found, so they can be examined after the call. Returning no entry
  // closes a session without adding to its record.
  ASSERT_TRUE(db_->EndDanglingSessions([&](const DanglingSession& d) {
                   found[d.session.ID] = d;
                   return DanglingEnd{"ended", "", 800, std::nullopt};
                 })
                  .ok());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found["sess-1"].state.StopReason, "update");
  EXPECT_EQ(found["sess-1"].state.Operator, kept);
  EXPECT_EQ(found["sess-1"].lastSeen, 650);
  // The refusal at 9000 is the last entry of the record, yet it does not pass for an end.
  EXPECT_FALSE(found["sess-1"].end);
  EXPECT_EQ(raw().rows("SELECT status, ended_at FROM live_sessions ORDER BY id"),
            (std::vector<std::string>{"ended|800", "ended|800"}));
  EXPECT_EQ(db_->ReadRecord("sess-1")->entries.size(), 3u);  // nothing appended
}

// A record whose writer got to its end before the process died is found with that end.
TEST_F(StoreTest, EndDanglingSessionsSeesTheRecordsOwnEnd) {
  ASSERT_TRUE(db_->CreateSession(session("sess-1", "room-1", 100)).ok());
  RecordWrite w;
  w.entries = {{"sess-1", entry(1, 100, types::RecordKind::Start)},
               {"sess-1", entry(2, 900, types::RecordKind::End, 0, {{"reason", "operator"}, {"status", "ended"}})}};
  ASSERT_FALSE(db_->WriteRecords(w));
  std::optional<types::RecordEntry> end;
  std::int64_t lastSeen = 0;
  ASSERT_TRUE(db_->EndDanglingSessions([&](const DanglingSession& d) {
                   // The end and the last-seen time are copied out so they can be checked after
                   // the callback has returned. The end time given back is the one the record
                   // already holds, 900.
                   end = d.end;
                   lastSeen = d.lastSeen;
                   return DanglingEnd{"ended", "", d.end->At, std::nullopt};
                 })
                  .ok());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Seq, 2);
  EXPECT_EQ(end->Detail.value("reason", ""), "operator");
  // The record's own end at 900 is no sign of life, which leaves the start at 100 as the last time
  // seen.
  EXPECT_EQ(lastSeen, 100);
}

TEST_F(StoreTest, DeletingARoomTakesItsSessionsRecords) {
  for (const auto& s : {session("sess-1", "room-1", 10), session("sess-2", "room-2", 20)}) {
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  types::Room room;
  room.ID = "room-1";
  room.Name = "早场";
  ASSERT_TRUE(db_->PutRoom(room).ok());
  RecordWrite w;
  // One session in each room gets a record and an entry, so the deletion has both something to
  // remove and something it must leave alone.
  for (const char* id : {"sess-1", "sess-2"}) {
    types::SessionRecord r;
    r.SessionID = id;
    w.records.push_back(r);
    w.entries.emplace_back(id, entry(1, 10, types::RecordKind::Start));
  }
  ASSERT_FALSE(db_->WriteRecords(w));
  ASSERT_FALSE(db_->DeleteRoom("room-1"));
  // UNION ALL keeps duplicates, so sess-2 appears twice: once for its record and once for its
  // entry. A plain UNION would fold them into one and hide the loss of either.
  EXPECT_EQ(raw().rows("SELECT session_id FROM session_records UNION ALL SELECT session_id FROM session_events"),
            (std::vector<std::string>{"sess-2", "sess-2"}));
}

// The links of a broadcast's sessions, read for many sessions at once: the session each resumed
// and when its record's last end says it ended.
TEST_F(StoreTest, SessionLinksTellEachSessionsPreviousAndItsRecordedEnd) {
  for (const auto& s : {session("sess-a", "room-1", 100, "failed"), session("sess-b", "room-1", 200, "failed"),
                        session("sess-c", "room-1", 300), session("sess-old", "room-1", 50, "failed"),
                        session("sess-x", "room-2", 400, "ended")}) {
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  RecordWrite w;
  // sess-old is missing from this list on purpose: it gets an end entry further down but no record
  // row.
  for (const auto& [id, prev] : {std::pair{"sess-a", ""}, std::pair{"sess-b", "sess-a"}, std::pair{"sess-c", "sess-b"},
                                 std::pair{"sess-x", ""}}) {
    types::SessionRecord r;
    r.SessionID = id;
    r.PreviousSessionID = prev;
    w.records.push_back(r);
  }
  // Two ends in one record (a crash written again): the later counts. The session from before
  // the record has an end entry only.
  w.entries = {{"sess-a", entry(1, 150, types::RecordKind::End)},
               {"sess-a", entry(2, 160, types::RecordKind::End)},
               {"sess-b", entry(1, 250, types::RecordKind::Pause)},
               {"sess-b", entry(2, 280, types::RecordKind::End)},
               {"sess-old", entry(1, 70, types::RecordKind::End)}};
  ASSERT_FALSE(db_->WriteRecords(w));

  // Each link becomes "session<previous|end", with nothing after the "<" when the session resumed
  // no other and 0 when no end is recorded.
  auto rows = [](const base::Result<std::vector<SessionLink>>& got) {
    EXPECT_TRUE(got.ok()) << got.error().text();
    std::vector<std::string> out;
    if (got) {
      for (const auto& l : *got) out.push_back(fmt::format("{}<{}|{}", l.SessionID, l.PreviousSessionID, l.EndAt));
    }
    return out;
  };
  // Links come newest session first. sess-a shows 160, the later of its ends at 150 and 160;
  // sess-c has no end and shows 0; sess-old is listed with its end at 70 although it has no record
  // row.
  EXPECT_EQ(rows(db_->ListSessionLinks("room-1")),
            (std::vector<std::string>{"sess-c<sess-b|0", "sess-b<sess-a|280", "sess-a<|160", "sess-old<|70"}));
  EXPECT_EQ(
      rows(db_->ListSessionLinks("")),
      (std::vector<std::string>{"sess-x<|0", "sess-c<sess-b|0", "sess-b<sess-a|280", "sess-a<|160", "sess-old<|70"}));
  EXPECT_TRUE(rows(db_->ListSessionLinks("room-none")).empty());
}

TEST_F(StoreTest, SqliteIsASessionAndRoundStore) {
  // Code that holds only a SessionStore can reach the round methods through this cast at run time,
  // so the concrete store has to implement both interfaces.
  std::shared_ptr<SessionStore> sessions = db_;
  EXPECT_NE(dynamic_cast<RoundStore*>(sessions.get()), nullptr);
}

// A page of a record: the kinds this version does not know are left out before the page is
// counted; its end and its resumes are read alone, and when it was last seen only when asked.
TEST_F(StoreTest, APageOfARecordReadsItsEndAndResumesAlone) {
  ASSERT_TRUE(db_->CreateSession(session("sess-1", "room-1", 100)).ok());
  raw().exec(
      "INSERT INTO session_events (session_id, seq, at, end_at, kind, detail) VALUES "
      "('sess-1', 1, 100, 0, 'autoresume', '{\"count\": 2}'), "
      "('sess-1', 2, 900, 0, 'end', '{\"reason\": \"crash\"}'), "
      "('sess-1', 3, 200, 0, 'pause', '{}'), "
      "('sess-1', 4, 300, 0, 'future', '{}'), "
      "('sess-1', 5, 400, 0, 'end', '[null]'), "
      "('sess-1', 6, 950, 0, 'autoresume.refused', '{}')");
  // The three newest known entries are 3, 5 and 6, returned in ascending order; 4 is skipped
  // without using up the limit. Entries 1 and 2 remain, so more is true. The detail of entry 5 is
  // an array and reads as an empty object.
  auto page = db_->ReadRecordPage("sess-1", RecordPage{.before = 0, .limit = 3});
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(entryRows(*page),
            (std::vector<std::string>{"3|200|0|pause|{}", "5|400|0|end|{}", "6|950|0|autoresume.refused|{}"}));
  EXPECT_TRUE(page->more);
  ASSERT_TRUE(page->end);
  // Entry 2 ends at 900 and entry 5 at 400, so the lower number wins. It lies outside the page,
  // which shows that the end is not picked from the page's entries.
  EXPECT_EQ(page->end->Seq, 2);  // the latest by time
  // Only one autoresume entry is stored, also outside the page; its detail carries the 2 expected
  // here.
  EXPECT_EQ(page->resumeCount, 2);
  EXPECT_EQ(page->lastSeen, 0);
  // A limit of 0 reads no entries and reports no more of them, but the end is still found.
  auto none = db_->ReadRecordPage("sess-1", RecordPage{.before = 0, .limit = 0, .lastSeen = true});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->entries.empty());
  EXPECT_FALSE(none->more);
  // The unknown kind at 300 counts as a sign of life even though pages leave it out. The ends at
  // 400 and 900 and the refusal at 950 do not.
  EXPECT_EQ(none->lastSeen, 300);
  EXPECT_EQ(none->end->Seq, 2);
  EXPECT_TRUE(base::is(db_->ReadRecordPage("ghost", RecordPage{}).error(), ErrNotFound));
  EXPECT_EQ((*db_->NewestSession())->ID, "sess-1");
}

// What kind of failure a store operation met, by SQLite's class: a real lock of another
// connection held past the wait is "locked".
TEST_F(StoreTest, AFailureTellsItsClass) {
  auto sql = [](int code) { return base::Error::of(std::make_shared<sqlite::SqlError>(code, "x")); };
  // Extended codes are classed by the primary code they belong to, and a SqlError is found inside
  // a wrapping error too. The last case has SQLite's wording but no SqlError, so it is Other: the
  // text is not consulted.
  const std::pair<base::Error, Failure> cases[] = {
      {sql(SQLITE_FULL), Failure::Full},
      {sql(SQLITE_BUSY), Failure::Locked},
      {sql(SQLITE_LOCKED_SHAREDCACHE), Failure::Locked},
      {sql(SQLITE_IOERR_FSYNC), Failure::IO},
      {base::errorf("write: {}", sql(SQLITE_IOERR)), Failure::IO},
      {sql(SQLITE_READONLY), Failure::Other},
      {base::Error::make("database or disk is full"), Failure::Other},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(failureOf(err), want) << err.text();

  ASSERT_TRUE(db_->CreateSession(session("sess-1", "room-1", 100)).ok());
  Raw other = raw();
  // IMMEDIATE takes the write lock at once, without a write of its own. The store's write then has
  // to wait until its busy timeout runs out, which makes this test slow by that much.
  other.exec("BEGIN IMMEDIATE");
  RecordWrite w;
  types::RecordEntry e;
  e.Seq = 1;
  e.At = 100;
  w.entries = {{"sess-1", e}};
  const base::Error err = db_->WriteRecords(w);
  // The lock is released before the expectation, so it does not outlast a failed check.
  other.exec("ROLLBACK");
  EXPECT_EQ(failureOf(err), Failure::Locked) << err.text();
}

}  // namespace
}  // namespace store::testing

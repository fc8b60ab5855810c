// The shop's records in one SQLite database per account: products, virtual hosts, cloned voices,
// rooms with their products, script lines and script rounds, live sessions and their records.
//
// SQLite (made by NewSQLite) is the only implementation. It keeps one connection, guarded by one
// mutex: every operation, and every transaction from begin to commit, runs alone on it. No
// operation takes a caller's deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "store/sqlite.h"
#include "types/types.h"

namespace store {

// A read, update or delete by id found no row. Compare with base::is (it may be wrapped).
extern const base::Error ErrNotFound;
// An operation after Close.
extern const base::Error ErrClosed;
// The database file itself cannot be used: SQLite finds no database in it, or a damaged one at
// opening, in its quick check or while bringing it to the current schema (not a full or
// read-only disk, a missing folder or a lock, which are not the file's fault).
extern const base::Error ErrDamaged;

// One stored script round of a room's product: its number and its lines in order.
struct ScriptRound {
  std::int64_t Round = 0;
  std::vector<types::ScriptLine> Lines;
};

// The live-session operations, as the live loop uses them.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // sentences = n for the session (its whole count, so a write that failed is made good by the
  // next one); ErrNotFound when there is none.
  virtual base::Error SetSentences(const std::string& id, std::int64_t n) = 0;
  // Inserts the session as given (an empty id gets a "sess" id) and returns it.
  virtual base::Result<types::LiveSession> CreateSession(types::LiveSession s) = 0;
  // Sets status, fail reason and end time; ErrNotFound when there is no such session.
  virtual base::Error EndSession(const std::string& id, const std::string& status,
                                 const std::string& reason, std::int64_t endedAt) = 0;
  // Marks every "live" session "failed" with reason and end time at; returns how many.
  virtual base::Result<std::int64_t> FailDanglingSessions(const std::string& reason,
                                                          std::int64_t at) = 0;
  // The room's sessions (all rooms' for an empty id), newest start first, then id descending.
  virtual base::Result<std::vector<types::LiveSession>> ListSessions(const std::string& roomID) = 0;
  // Sessions with from <= startedAt < to, ordered as ListSessions.
  virtual base::Result<std::vector<types::LiveSession>> ListSessionsBetween(std::int64_t from,
                                                                            std::int64_t to) = 0;
};

// The script-round operations, as the live loop's round refresher uses them.
class RoundStore {
 public:
  virtual ~RoundStore() = default;
  // Stores lines as the product's next round in the room (highest + 1, from 1) and, when
  // keep > 0, keeps only the newest keep rounds. An empty list stores and deletes nothing and
  // returns the number the round would have had.
  virtual base::Result<std::int64_t> AppendRoomScriptRound(
      const std::string& roomID, const std::string& productID,
      const std::vector<types::ScriptLine>& lines, std::int64_t keep) = 0;
  // Product id → its rounds in ascending order, each round's lines in order.
  virtual base::Result<std::map<std::string, std::vector<ScriptRound>>> ListRoomScriptRounds(
      const std::string& roomID) = 0;
};

// What a start of the server judges a broadcast by, and what a resume brings back, beside the
// record (whose settings stay as the broadcast began). Each part is written at once, when it
// changes, never by the record's writer.
struct SessionState {
  // What the operator left the broadcast in ({"paused", "focusProductId", "productId", "reply"});
  // {} when nothing was stored (a broadcast from before it was kept).
  base::json::Value Operator = base::json::Value::object();
  std::int64_t AliveAt = 0;   // the broadcast's last sign of life (Unix ms); 0 for none
  std::string StopReason;     // the stop asked for (an end reason's name), stored before its teardown
  std::int64_t StopAskedAt = 0;  // when that stop was asked for (Unix ms)
};

// A session with what its record holds.
struct StoredRecord {
  types::LiveSession session;
  std::optional<types::SessionRecord> record;  // none for a session that kept no record
  std::vector<types::RecordEntry> entries;     // by time, then number (a page of them: RecordPage)
  bool more = false;                           // entries numbered below the page's remain
  std::string nextSessionID;                   // the session that resumed this one, if any
  SessionState state;                          // the defaults for a session that kept none
  // When the broadcast was last seen alive: the latest of its sign of life, its record's last
  // change and its entries' times (its end and the refusals to resume it left out: they come
  // after it); 0 when nothing of it is stored (or a page that did not ask for it).
  std::int64_t lastSeen = 0;
  // Its "end" entry (the latest by time, then number), read alone whatever the page holds.
  std::optional<types::RecordEntry> end;
  // The highest "count" of its "autoresume" entries: the resumes of its broadcast up to it (0
  // for a broadcast that began with it).
  std::int64_t resumeCount = 0;
};

// Which of a record's entries a read takes: the newest limit of those numbered below before
// (every number when before is 0), listed by time, then number; none for a limit of 0. The
// numbers of a session's entries only grow (a window that closes keeps its own), so the pages
// read one after another, each from the lowest number of the one before, hold every entry once.
struct RecordPage {
  std::int64_t before = 0;
  std::int64_t limit = 0;
  bool lastSeen = false;  // StoredRecord::lastSeen too (a look at every entry)
};

// What kind of failure a store operation met, by SQLite's class of error.
enum class Failure {
  Full,    // the disk (or the database's size limit) is full
  Locked,  // the database stayed locked by another connection past the wait
  IO,      // the operating system failed a read or a write
  Other,   // anything else: a read-only file, a damaged one, a failure of this program
};
Failure failureOf(const base::Error& err);

// A session an earlier run of the server left live, as the next start finds it.
struct DanglingSession {
  types::LiveSession session;
  SessionState state;
  std::optional<types::RecordEntry> end;  // its record's "end" entry, when the record's writer got that far
  std::int64_t lastSeen = 0;              // as StoredRecord::lastSeen
};

// How a start ends a dangling session: the row's status, fail reason and end time, and an entry
// appended to its record after the stored ones (none: nothing is appended).
struct DanglingEnd {
  std::string status, failReason;
  std::int64_t endedAt = 0;
  std::optional<types::RecordEntry> entry;
};
using DanglingDecision = std::function<DanglingEnd(const DanglingSession&)>;

// What one write of the record operations puts in: whole record rows and entries. An entry
// replaces the stored one with its session and number; an entry numbered 0 is appended after
// the session's stored ones.
struct RecordWrite {
  std::vector<types::SessionRecord> records;
  std::vector<std::pair<std::string, types::RecordEntry>> entries;  // (session id, entry)
  bool empty() const { return records.empty() && entries.empty(); }
};

// A session's place in its broadcast (one start and the automatic resumes that continued it), as
// its record keeps it.
struct SessionLink {
  std::string SessionID;
  std::string PreviousSessionID;  // the session it resumed; "" for a first start and without a record
  std::int64_t EndAt = 0;         // when its record's last "end" entry says it ended; 0 without one
};

// The record of every session: its settings, totals and entries (the live loop writes them,
// the HTTP API reads them).
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Writes everything in one transaction, all or nothing. Rows of a session that does not exist
  // (any more) are left out.
  virtual base::Error WriteRecords(const RecordWrite& w) = 0;
  // The session and its whole record; ErrNotFound when there is no such session.
  virtual base::Result<StoredRecord> ReadRecord(const std::string& sessionID) = 0;
  // The session and its record with one page of its entries; ErrNotFound as ReadRecord.
  virtual base::Result<StoredRecord> ReadRecordPage(const std::string& sessionID, const RecordPage& page) = 0;
  // Entries of the kind in the records of the room's sessions at or after since (Unix ms).
  virtual base::Result<std::int64_t> CountRecordEntries(const std::string& roomID, types::RecordKind kind,
                                                        std::int64_t since) = 0;
  // Ends every "live" session as decide says (its row, and the entry appended to its record),
  // all in one transaction, and returns them as ended, newest first. decide runs inside the
  // store's transaction and must not call the store.
  virtual base::Result<std::vector<types::LiveSession>> EndDanglingSessions(const DanglingDecision& decide) = 0;

  // The parts of SessionState, each written at once; the session's record row is made when it
  // has none yet. ErrNotFound when there is no such session.
  virtual base::Error KeepOperatorState(const std::string& sessionID, const base::json::Value& state) = 0;
  virtual base::Error KeepAlive(const std::string& sessionID, std::int64_t at) = 0;
  virtual base::Error KeepStopIntent(const std::string& sessionID, const std::string& reason, std::int64_t at) = 0;
};

// Every store operation.
class Store : public virtual SessionStore, public virtual RoundStore, public virtual RecordStore {
 public:
  // The session that started last (as ListSessions orders them); none when there is none.
  virtual base::Result<std::optional<types::LiveSession>> NewestSession() = 0;

  // Products, ordered by id.
  virtual base::Result<std::vector<types::Product>> ListProducts() = 0;
  virtual base::Result<types::Product> GetProduct(const std::string& id) = 0;
  // Inserts or updates by id; an empty id gets a new "p" id.
  virtual base::Result<types::Product> PutProduct(types::Product p) = 0;
  virtual base::Error DeleteProduct(const std::string& id) = 0;

  // Virtual hosts, ordered by id.
  virtual base::Result<std::vector<types::ScriptRule>> ListRules() = 0;
  // Inserts or updates by id; an empty id gets a new "r" id.
  virtual base::Result<types::ScriptRule> PutRule(types::ScriptRule r) = 0;
  virtual base::Error DeleteRule(const std::string& id) = 0;

  // Cloned voices, ordered by createdAt, then id.
  virtual base::Result<std::vector<types::ClonedVoice>> ListVoices() = 0;
  virtual base::Result<types::ClonedVoice> GetVoice(const std::string& id) = 0;
  // Inserts or updates every column by id (createdAt included); an empty id gets a "v" id.
  virtual base::Result<types::ClonedVoice> PutVoice(types::ClonedVoice v) = 0;
  virtual base::Error DeleteVoice(const std::string& id) = 0;

  // Rooms, most recently saved first, then id ascending.
  virtual base::Result<std::vector<types::Room>> ListRooms() = 0;
  virtual base::Result<types::Room> GetRoom(const std::string& id) = 0;
  // Inserts or updates by id (an empty id gets a "room" id). UpdatedAt becomes now; CreatedAt is
  // kept from the stored room, or for a new room taken as given (now when 0).
  virtual base::Result<types::Room> PutRoom(types::Room r) = 0;
  // Deletes the room with its products, script lines, rounds and sessions (their records too),
  // all or nothing.
  virtual base::Error DeleteRoom(const std::string& id) = 0;

  // The room's products ordered by position.
  virtual base::Result<std::vector<types::RoomProduct>> ListRoomProducts(
      const std::string& roomID) = 0;
  // Replaces the room's product list; positions become the list indexes.
  virtual base::Error SetRoomProducts(const std::string& roomID,
                                      const std::vector<types::RoomProduct>& items) = 0;

  // The room's script lines ordered by product id, then position.
  virtual base::Result<std::vector<types::RoomScriptLine>> ListRoomScripts(
      const std::string& roomID) = 0;
  // Replaces one product's script in the room (and drops its stored rounds); every line gets a
  // new "line" id and its list index as position. Returns the stored lines.
  virtual base::Result<std::vector<types::RoomScriptLine>> SetRoomScript(
      const std::string& roomID, const std::string& productID,
      const std::vector<types::RoomScriptLine>& lines) = 0;

  // The link of each of the room's sessions (every room's for an empty id), newest start first
  // as ListSessions: one read for the broadcasts of many sessions.
  virtual base::Result<std::vector<SessionLink>> ListSessionLinks(const std::string& roomID) = 0;

  // Closes the database; every later operation returns ErrClosed.
  virtual base::Error Close() = 0;
};

// How NewSQLite opens a file.
struct OpenOptions {
  // Called, when set, just before SQLite rolls back the journal of a write that broke off (it
  // must, before the file can be judged): what it returns in error ends the open, the journal
  // still there.
  std::function<base::Error()> beforeRollback;
};

class SQLite final : public Store {
 public:
  ~SQLite() override;
  SQLite(const SQLite&) = delete;
  SQLite& operator=(const SQLite&) = delete;

  base::Error SetSentences(const std::string& id, std::int64_t n) override;
  base::Result<types::LiveSession> CreateSession(types::LiveSession s) override;
  base::Error EndSession(const std::string& id, const std::string& status,
                         const std::string& reason, std::int64_t endedAt) override;
  base::Result<std::int64_t> FailDanglingSessions(const std::string& reason,
                                                  std::int64_t at) override;
  base::Result<std::vector<types::LiveSession>> ListSessions(const std::string& roomID) override;
  base::Result<std::vector<types::LiveSession>> ListSessionsBetween(std::int64_t from,
                                                                    std::int64_t to) override;

  base::Result<std::int64_t> AppendRoomScriptRound(const std::string& roomID,
                                                   const std::string& productID,
                                                   const std::vector<types::ScriptLine>& lines,
                                                   std::int64_t keep) override;
  base::Result<std::map<std::string, std::vector<ScriptRound>>> ListRoomScriptRounds(
      const std::string& roomID) override;

  base::Error WriteRecords(const RecordWrite& w) override;
  base::Result<StoredRecord> ReadRecord(const std::string& sessionID) override;
  base::Result<StoredRecord> ReadRecordPage(const std::string& sessionID, const RecordPage& page) override;
  base::Result<std::optional<types::LiveSession>> NewestSession() override;
  base::Result<std::int64_t> CountRecordEntries(const std::string& roomID, types::RecordKind kind,
                                                std::int64_t since) override;
  base::Result<std::vector<types::LiveSession>> EndDanglingSessions(const DanglingDecision& decide) override;
  base::Error KeepOperatorState(const std::string& sessionID, const base::json::Value& state) override;
  base::Error KeepAlive(const std::string& sessionID, std::int64_t at) override;
  base::Error KeepStopIntent(const std::string& sessionID, const std::string& reason, std::int64_t at) override;

  base::Result<std::vector<types::Product>> ListProducts() override;
  base::Result<types::Product> GetProduct(const std::string& id) override;
  base::Result<types::Product> PutProduct(types::Product p) override;
  base::Error DeleteProduct(const std::string& id) override;

  base::Result<std::vector<types::ScriptRule>> ListRules() override;
  base::Result<types::ScriptRule> PutRule(types::ScriptRule r) override;
  base::Error DeleteRule(const std::string& id) override;

  base::Result<std::vector<types::ClonedVoice>> ListVoices() override;
  base::Result<types::ClonedVoice> GetVoice(const std::string& id) override;
  base::Result<types::ClonedVoice> PutVoice(types::ClonedVoice v) override;
  base::Error DeleteVoice(const std::string& id) override;

  base::Result<std::vector<types::Room>> ListRooms() override;
  base::Result<types::Room> GetRoom(const std::string& id) override;
  base::Result<types::Room> PutRoom(types::Room r) override;
  base::Error DeleteRoom(const std::string& id) override;

  base::Result<std::vector<types::RoomProduct>> ListRoomProducts(
      const std::string& roomID) override;
  base::Error SetRoomProducts(const std::string& roomID,
                              const std::vector<types::RoomProduct>& items) override;

  base::Result<std::vector<types::RoomScriptLine>> ListRoomScripts(
      const std::string& roomID) override;
  base::Result<std::vector<types::RoomScriptLine>> SetRoomScript(
      const std::string& roomID, const std::string& productID,
      const std::vector<types::RoomScriptLine>& lines) override;

  base::Result<std::vector<SessionLink>> ListSessionLinks(const std::string& roomID) override;

  base::Error Close() override;

 private:
  friend base::Result<std::shared_ptr<SQLite>> NewSQLite(const std::string& path, const OpenOptions& options);
  explicit SQLite(std::unique_ptr<sqlite::Database> db);

  base::Mutex mu_;
  std::unique_ptr<sqlite::Database> db_ GUARDED_BY(mu_);

  // Runs fn(db) under the mutex; ErrClosed after Close; an exception becomes an error.
  template <class F>
  auto locked(F&& fn) -> decltype(fn(std::declval<sqlite::Database&>()));
};

// Opens (creating when missing) the database at path and brings its schema up to date, older
// layouts included. A file that is no database, or a failing schema step, gives an error and
// leaves the file as it was. A file that is there is judged first through a connection that
// changes nothing (its quick check): one found damaged then keeps its write-ahead log and its
// journal exactly as they were; an open that fails later leaves the log where it is too.
base::Result<std::shared_ptr<SQLite>> NewSQLite(const std::string& path, const OpenOptions& options = {});

}  // namespace store

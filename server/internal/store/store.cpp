#include "store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "base/text.h"
#include "store/sqlite.h"
#include "store/store_impl.h"

namespace store {

const base::Error ErrNotFound = base::sentinel("not found");
const base::Error ErrClosed = base::sentinel("store: database is closed");
const base::Error ErrDamaged = base::sentinel("damaged database");

namespace {

// The tables of the first layout; products gains image and rules gains eight columns below.
constexpr const char* kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS products (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  selling_points TEXT NOT NULL DEFAULT '',
  price TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  template TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS cloned_voices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  voice_id TEXT NOT NULL DEFAULT '',
  target_model TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT '',
  sample_seconds REAL NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT ''
);
)sql";

constexpr const char* kRoomSchema = R"sql(
CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  douyin_account TEXT NOT NULL DEFAULT '',
  planned_at INTEGER NOT NULL DEFAULT 0,
  theme TEXT NOT NULL DEFAULT '',
  loop_mode TEXT NOT NULL DEFAULT 'sequence',
  host_ids TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS room_products (
  room_id TEXT NOT NULL,
  product_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  is_focus INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (room_id, product_id)
);
CREATE TABLE IF NOT EXISTS room_scripts (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  product_id TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL,
  type TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS room_scripts_room ON room_scripts (room_id, product_id, position);
CREATE TABLE IF NOT EXISTS room_script_rounds (
  room_id TEXT NOT NULL,
  product_id TEXT NOT NULL,
  round INTEGER NOT NULL,
  position INTEGER NOT NULL,
  type TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (room_id, product_id, round, position)
);
CREATE TABLE IF NOT EXISTS live_sessions (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  host_id TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  fail_reason TEXT NOT NULL DEFAULT '',
  output TEXT NOT NULL DEFAULT 'pc',
  device_id TEXT NOT NULL DEFAULT '',
  sentences INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS live_sessions_room ON live_sessions (room_id, started_at);
)sql";

// The record of each session beside live_sessions (whose columns stay as they are): its start
// settings, the session it continues and its totals, and its entries.
constexpr const char* kRecordSchema = R"sql(
CREATE TABLE IF NOT EXISTS session_records (
  session_id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL DEFAULT '',
  previous_session_id TEXT NOT NULL DEFAULT '',
  settings TEXT NOT NULL DEFAULT '{}',
  spoken_ms INTEGER NOT NULL DEFAULT 0,
  silent_ms INTEGER NOT NULL DEFAULT 0,
  silent_by_cause TEXT NOT NULL DEFAULT '{}',
  sentences INTEGER NOT NULL DEFAULT 0,
  answers INTEGER NOT NULL DEFAULT 0,
  inserts INTEGER NOT NULL DEFAULT 0,
  comments INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS session_records_previous ON session_records (previous_session_id);
CREATE TABLE IF NOT EXISTS session_events (
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  at INTEGER NOT NULL,
  end_at INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (session_id, seq)
);
CREATE INDEX IF NOT EXISTS session_events_kind ON session_events (kind, at);
CREATE INDEX IF NOT EXISTS session_events_session_kind ON session_events (session_id, kind, at);
)sql";

// What a start judges a broadcast by and a resume brings back (store.h, SessionState), added to
// the records of an older layout with its defaults: a broadcast stored before reads as one that
// kept none of it.
constexpr std::pair<const char*, const char*> kRecordStateColumns[] = {
    {"operator_state", "TEXT NOT NULL DEFAULT '{}'"},
    {"alive_at", "INTEGER NOT NULL DEFAULT 0"},
    {"stop_reason", "TEXT NOT NULL DEFAULT ''"},
    {"stop_asked_at", "INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kAddedDecl = "TEXT NOT NULL DEFAULT ''";
constexpr const char* kRuleColumns[] = {"voice", "tts_preset", "tts_style", "kind",
                                        "gender", "age", "category", "group_name"};

// Adds the column unless the table has it. Table, column and declaration are constants.
base::Error addColumnIfMissing(sqlite::Database& db, const std::string& table,
                                  const std::string& column, const std::string& decl) {
  {
    base::Result<sqlite::Statement> st = db.prepare("PRAGMA table_info(" + table + ")");
    if (!st) return st.error();
    for (;;) {
      base::Result<bool> row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      if (st->text(1) == column) return {};
    }
  }
  return db.exec(("ALTER TABLE " + table + " ADD COLUMN " + column + " " + decl).c_str());
}

// Brings the schema up to date. It runs as one transaction, so a step that fails leaves the
// database as it was.
base::Error migrate(sqlite::Database& db) {
  base::Result<sqlite::Transaction> tx = sqlite::Transaction::begin(db);
  if (!tx) return base::errorf("migrate: {}", tx.error());
  if (base::Error err = db.exec(kBaseSchema)) return base::errorf("migrate: {}", err);
  for (const char* col : kRuleColumns) {
    if (base::Error err = addColumnIfMissing(db, "rules", col, kAddedDecl)) return err;
  }
  if (base::Error err = addColumnIfMissing(db, "products", "image", kAddedDecl)) {
    return base::errorf("migrate: {}", err);
  }
  if (base::Error err = db.exec(kRoomSchema)) return base::errorf("migrate rooms: {}", err);
  if (base::Error err = db.exec(kRecordSchema)) return base::errorf("migrate records: {}", err);
  for (const auto& [col, decl] : kRecordStateColumns) {
    if (base::Error err = addColumnIfMissing(db, "session_records", col, decl)) {
      return base::errorf("migrate records: {}", err);
    }
  }
  if (base::Error err = tx->commit()) return base::errorf("migrate: {}", err);
  return {};
}

// Whether SQLite's failure is the disk's or the folder's (full, read-only, missing, locked, out
// of memory) rather than the file's.
bool notTheFilesFault(const base::Error& err) {
  const auto* se = base::as<sqlite::SqlError>(err);
  if (!se) return true;
  switch (se->code() & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_AUTH:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

// The error of a step at opening: marked damaged when the file is at fault.
base::Error atOpen(const base::Error& err) {
  if (notTheFilesFault(err)) return err;
  return base::Error::wrap(fmt::format("{}: {}", ErrDamaged, err), ErrDamaged);
}

// SQLite's quick check: the pages and records of every table, without matching the indexes to
// them (a full integrity check would read every index again, too slow for every start).
base::Error quickCheck(sqlite::Database& db) {
  base::Result<sqlite::Statement> st = db.prepare("PRAGMA quick_check(1)");
  if (!st) return st.error();
  base::Result<bool> row = st->step();
  if (!row) return row.error();
  if (!*row) return base::Error::make("quick_check: no answer");
  const std::string verdict = st->text(0);
  if (verdict == "ok") return {};
  return base::Error::wrap(fmt::format("{}: quick_check: {}", ErrDamaged, verdict), ErrDamaged);
}

// The quick check of the file at path through a read-only connection, which rolls back no
// journal and leaves a write-ahead log where it is.
base::Error lookAsItIs(const std::string& path) {
  base::Result<std::unique_ptr<sqlite::Database>> db = sqlite::Database::openReadOnly(path);
  if (!db) return db.error();
  return quickCheck(**db);
}

}  // namespace

Failure failureOf(const base::Error& err) {
  const auto* se = base::as<sqlite::SqlError>(err);
  if (!se) return Failure::Other;
  switch (se->code() & 0xff) {
    case SQLITE_FULL:
      return Failure::Full;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Failure::Locked;
    case SQLITE_IOERR:
      return Failure::IO;
    default:
      return Failure::Other;
  }
}

namespace detail {

base::Error deleteByID(sqlite::Database& db, std::string_view table, const std::string& id) {
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE id = ?";
  return updateOne(db, sql, id);
}

}  // namespace detail

SQLite::SQLite(std::unique_ptr<sqlite::Database> db) : db_(std::move(db)) {}

SQLite::~SQLite() = default;

base::Error SQLite::Close() {
  base::MutexLock lock(mu_);
  if (!db_) return {};
  base::Error err = db_->close();
  db_.reset();
  return err;
}

base::Result<std::shared_ptr<SQLite>> NewSQLite(const std::string& path, const OpenOptions& options) {
  auto failed = [&](const base::Error& err) { return base::errorf("open sqlite {}: {}", base::quote(path), err); };
  try {
    // A file that is there is judged first as it is, through a connection that changes nothing:
    // a damaged one is left with its log or journal exactly as they were. Only a journal that
    // must be rolled back first (a write broke off) keeps it from being judged so.
    bool checked = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      base::Error err = lookAsItIs(path);
      const auto* se = base::as<sqlite::SqlError>(err);
      if (!err) {
        checked = true;
      } else if (se && se->code() == SQLITE_READONLY_ROLLBACK) {
        if (base::Error kept = options.beforeRollback ? options.beforeRollback() : base::Error()) return failed(kept);
      } else if (!notTheFilesFault(err)) {
        return failed(atOpen(err));
      }
      // Otherwise the look could not tell (a lock, a log index it could not make): the open
      // below judges the file.
    }
    base::Result<std::unique_ptr<sqlite::Database>> db = sqlite::Database::open(path);
    if (!db) return failed(atOpen(db.error()));
    // The handle closes with db on every failure, and then leaves a write-ahead log as it is.
    if (base::Error err = (*db)->setCheckpointOnClose(false)) return failed(err);
    if (!checked) {
      if (base::Error err = quickCheck(**db)) return failed(atOpen(err));
    }
    if (base::Error err = migrate(**db)) return atOpen(err);
    if (base::Error err = (*db)->setCheckpointOnClose(true)) return failed(err);
    return std::shared_ptr<SQLite>(new SQLite(std::move(*db)));
  } catch (...) {
    return failed(base::Error::make(base::exception_text(std::current_exception())));
  }
}

}  // namespace store

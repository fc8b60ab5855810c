/*
 * Turns SQLite's C calls and result codes into owning objects and error values. A Database owns
 * the connection and hands out Statements, which finalize themselves, while a Transaction brackets
 * work on the same connection. Failures become a SqlError carrying SQLite's message and extended
 * code. Statements have to be destroyed before their Database closes, because SQLite refuses to
 * close a connection that still has one.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include "base/log.h"

namespace store::sqlite {
namespace {

// The message and code are those of the latest call on the handle, so this must run before another
// call replaces them. Without a handle, rc alone supplies both.
base::Error errorOf(sqlite3* db, int rc) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  return base::Error::of(std::make_shared<SqlError>(code, std::move(text)));
}

}  // namespace

namespace {

base::Result<sqlite3*> openWith(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error and has to be closed. The
    // error is read first, since closing destroys it.
    base::Error err = errorOf(db, rc);
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

base::Result<std::unique_ptr<Database>> Database::openReadOnly(const std::string& path) {
  base::Result<sqlite3*> db = openWith(path, SQLITE_OPEN_READONLY);
  if (!db) return db.error();
  std::unique_ptr<Database> out(new Database(*db));
  // On failure the handle already belongs to out, whose destructor closes it.
  if (base::Error err = out->setCheckpointOnClose(false)) return err;
  sqlite3_busy_timeout(*db, kBusyWaitMs);
  return out;
}

base::Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  base::Result<sqlite3*> opened = openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return opened.error();
  sqlite3* db = *opened;
  // Another program reading the file (a backup, a copy, a look with the sqlite3 tool) holds a
  // shared lock that a write must wait for at its commit: without a wait the write fails at
  // once with "database is locked". Two seconds cover any such read; a lock held longer still
  // fails the write with its reason.
  sqlite3_busy_timeout(db, kBusyWaitMs);
  return std::unique_ptr<Database>(new Database(db));
}

// A close that fails here (a statement still open) leaves the handle to the process; the log says so.
Database::~Database() {
  if (base::Error err = close()) base::logf("store: closing the database: {}", err);
}

base::Error Database::close() {
  if (!db_) return {};
  int rc = sqlite3_close(db_);
  // The handle is kept when the close is refused, so close() can be tried again once the open
  // statement is gone.
  if (rc != SQLITE_OK) return errorOf(db_, rc);
  db_ = nullptr;
  return {};
}

base::Error Database::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // SQLite may fail without allocating a message, in which case the general text for rc is used.
  // The text is copied before the message is freed.
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return base::Error::of(std::make_shared<SqlError>(sqlite3_extended_errcode(db_), text));
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed along, so the view need not end in a zero byte. Only the first statement
  // in the text is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return errorOf(db_, rc);
  }
  return Statement(db_, st);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

bool Database::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

base::Error Database::setCheckpointOnClose(bool on) {
  int now = 0;
  // The option is worded as a prohibition, so the flag is inverted: on passes 0.
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, &now);
  return rc == SQLITE_OK ? base::Error() : errorOf(db_, rc);
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Finalizing a null statement does nothing, which lets a moved-from Statement be assigned to
    // or destroyed.
    sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(st_); }

base::Error Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may go away before the
  // statement runs.
  int rc = sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? base::Error() : errorOf(db_, rc);
}

base::Error Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(st_, index, v);
  return rc == SQLITE_OK ? base::Error() : errorOf(db_, rc);
}

base::Error Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(st_, index, v);
  return rc == SQLITE_OK ? base::Error() : errorOf(db_, rc);
}

base::Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return errorOf(db_, rc);
}

base::Error Statement::run() {
  for (;;) {
    base::Result<bool> row = step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

std::string Statement::text(int col) const {
  // The text is fetched before its size: this call may convert the value, and the byte count then
  // applies to the converted form. Using the count keeps embedded zero bytes.
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

std::int64_t Statement::integer(int col) const { return sqlite3_column_int64(st_, col); }

double Statement::real(int col) const { return sqlite3_column_double(st_, col); }

bool Statement::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int Statement::columnCount() const { return sqlite3_column_count(st_); }

base::Result<Transaction> Transaction::begin(Database& db) {
  // A plain BEGIN takes no lock yet; the first read or write does.
  if (base::Error err = db.exec("BEGIN")) return err;
  return Transaction(&db);
}

base::Error Transaction::commit() {
  if (!db_) return base::Error::make("sqlite: transaction already finished");
  if (base::Error err = db_->exec("COMMIT")) return err;  // still open: the destructor rolls back
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!db_) return;
  // Some failures, a full disk for one, make SQLite roll back by itself, and a ROLLBACK would then
  // be an error.
  if (db_->inTransaction()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace store::sqlite

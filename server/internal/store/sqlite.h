// A small RAII layer over the SQLite C API: a database handle, prepared statements with values
// bound by index, row reading, and a transaction that rolls back unless committed.
//
// SQL text handed to this layer is always the store's own constant text (table and column names
// included); every value goes in through a bind, never into the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store::sqlite {

// An error reported by SQLite: its message (as SQLite words it) and its result code.
class SqlError : public base::ErrorNode {
 public:
  SqlError(int code, std::string text) : base::ErrorNode(std::move(text)), code_(code) {}
  // The extended result code, e.g. SQLITE_CONSTRAINT_PRIMARYKEY.
  int code() const { return code_; }

 private:
  int code_;
};

class Statement;

// How long a statement waits for another connection's lock on the file before it fails.
inline constexpr int kBusyWaitMs = 2000;

class Database {
 public:
  // Opens (creating when missing) the database file for reading and writing, serialized mode.
  // SQLite opens lazily: a file that is no database is only noticed by the first statement.
  // A statement waits up to kBusyWaitMs for another connection's lock.
  static base::Result<std::unique_ptr<Database>> open(const std::string& path);
  // Opens the existing file at path for reading only, to look at it as it is: nothing is written
  // to it or to its write-ahead log, a rollback journal left by a broken-off write is not rolled
  // back (a statement that would need it fails with SQLITE_READONLY_ROLLBACK), and the close
  // leaves the log where it is. SQLite may make the log's index (the "-shm" file), and an empty
  // log beside a database in WAL mode that had none.
  static base::Result<std::unique_ptr<Database>> openReadOnly(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes the handle; later calls are no-ops returning nil.
  base::Error close();
  // Runs a batch of constant statements separated by ";".
  base::Error exec(const char* sql);
  base::Result<Statement> prepare(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool inTransaction() const;
  // Whether the close of the last connection to the file moves its write-ahead log into it and
  // removes the log (SQLite's default, on).
  base::Error setCheckpointOnClose(bool on);
  sqlite3* raw() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Parameters count from 1.
  base::Error bind(int index, std::string_view v);
  base::Error bind(int index, std::int64_t v);
  base::Error bind(int index, double v);
  base::Error bind(int index, bool v) { return bind(index, std::int64_t{v ? 1 : 0}); }
  // Binds args to parameters 1, 2, …; the first failure is returned.
  template <class... A>
  base::Error bindAll(const A&... args) {
    base::Error err;
    int i = 0;
    ((err = err ? err : bind(++i, asBindable(args))), ...);
    return err;
  }

  // Advances to the next row: true with a row, false when done.
  base::Result<bool> step();
  // Steps to the end (for statements that return no rows).
  base::Error run();

  // Column reads of the current row; columns count from 0. NULL reads as "" / 0.
  std::string text(int col) const;
  std::int64_t integer(int col) const;
  double real(int col) const;
  bool isNull(int col) const;
  int columnCount() const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  template <class T>
  static auto asBindable(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<double>(v);
    } else {
      return std::string_view(v);
    }
  }
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// An explicit transaction; rolled back on destruction unless committed.
class Transaction {
 public:
  static base::Result<Transaction> begin(Database& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }
  base::Error commit();
  // Rolls back if still open; a rollback error is ignored.
  void rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// Runs fn() inside a transaction: fn's error rolls back and is returned; otherwise the commit's
// result is returned.
template <class F>
base::Error inTransaction(Database& db, F&& fn) {
  base::Result<Transaction> tx = Transaction::begin(db);
  if (!tx) return tx.error();
  if (base::Error err = fn()) {
    tx->rollback();
    return err;
  }
  return tx->commit();
}

}  // namespace store::sqlite

// Helpers shared by the store's record files; not for use outside the package.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/result.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace store {

template <class F>
auto SQLite::locked(F&& fn) -> decltype(fn(std::declval<sqlite::Database&>())) {
  base::MutexLock lock(mu_);
  if (!db_) return ErrClosed;
  try {
    return fn(*db_);
  } catch (...) {
    return base::errorf("store: {}", base::exception_text(std::current_exception()));
  }
}

namespace detail {

// Fills an empty id with a new one of the prefix.
inline base::Error assignID(std::string& id, const char* prefix) {
  if (!id.empty()) return {};
  base::Result<std::string> made = base::new_id(prefix);
  if (!made) return made.error();
  id = std::move(*made);
  return {};
}

// Runs one statement with args bound; returns how many rows it changed.
template <class... A>
base::Result<std::int64_t> execCount(sqlite::Database& db, std::string_view sql, const A&... args) {
  base::Result<sqlite::Statement> st = db.prepare(sql);
  if (!st) return st.error();
  if (base::Error err = st->bindAll(args...)) return err;
  if (base::Error err = st->run()) return err;
  return db.changes();
}

template <class... A>
base::Error exec(sqlite::Database& db, std::string_view sql, const A&... args) {
  base::Result<std::int64_t> n = execCount(db, sql, args...);
  return n ? base::Error() : n.error();
}

// An update or delete that must touch a row: ErrNotFound when it touched none.
template <class... A>
base::Error updateOne(sqlite::Database& db, std::string_view sql, const A&... args) {
  base::Result<std::int64_t> n = execCount(db, sql, args...);
  if (!n) return n.error();
  return *n == 0 ? ErrNotFound : base::Error();
}

// "DELETE FROM <table> WHERE id = ?"; table is one of the store's own constant names.
base::Error deleteByID(sqlite::Database& db, std::string_view table, const std::string& id);

// Every row of the query, read by scan(statement, record) into a list; the first read error
// ends it with that error and no list.
template <class T, class Scan, class... A>
base::Result<std::vector<T>> queryList(sqlite::Database& db, std::string_view sql, Scan scan,
                                        const A&... args) {
  base::Result<sqlite::Statement> st = db.prepare(sql);
  if (!st) return st.error();
  if (base::Error err = st->bindAll(args...)) return err;
  std::vector<T> out;
  for (;;) {
    base::Result<bool> row = st->step();
    if (!row) return row.error();
    if (!*row) return out;
    T rec;
    if (base::Error err = scan(*st, rec)) return err;
    out.push_back(std::move(rec));
  }
}

// The one row of the query, or ErrNotFound.
template <class T, class Scan, class... A>
base::Result<T> queryOne(sqlite::Database& db, std::string_view sql, Scan scan,
                          const A&... args) {
  base::Result<sqlite::Statement> st = db.prepare(sql);
  if (!st) return st.error();
  if (base::Error err = st->bindAll(args...)) return err;
  base::Result<bool> row = st->step();
  if (!row) return row.error();
  if (!*row) return ErrNotFound;
  T rec;
  if (base::Error err = scan(*st, rec)) return err;
  return rec;
}

}  // namespace detail
}  // namespace store

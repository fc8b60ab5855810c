// Database files as a crash or a bad disk leaves them, for the tests of the store and of the
// server's start: a write-ahead log holding committed rows, a journal left hot, a spoilt page.
// The test links SQLite (through the store).
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testlib {

// Runs sql on the database at path in a child process that is then killed (SIGKILL) before it
// closes the database: what it committed in WAL mode stays in the "-wal" file, a transaction it
// left open with pages already written leaves its "-journal" hot. True when the child ran all of
// sql and died by the signal.
inline bool runAndKill(const std::string& path, const std::string& sql) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ::_exit(2);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Table t of 400 rows of 300 bytes each (about 36 pages of 4096 bytes), in rollback mode.
inline bool makeRows(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db,
                         "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                         "INSERT INTO t SELECT 'k' || i, printf('%.300c', 'x') FROM n;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  return sqlite3_close(db) == SQLITE_OK && ok;
}

// The rows of t a killed writer committed in WAL mode: they stay in the "-wal" file only.
inline constexpr const char* kCommittedInTheLog =
    "PRAGMA journal_mode=WAL;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
    "INSERT INTO t SELECT 'w' || i, printf('%.300c', 'y') FROM n;";
// A change of t's first rows a killed writer left open: with a cache of two pages it had to write
// pages into the file, so the "-journal" is hot and holds them as they were.
inline constexpr const char* kLeftOpenWithPagesWritten =
    "PRAGMA cache_size=2; BEGIN; UPDATE t SET v = printf('%.300c', 'z') WHERE rowid <= 30;";

// Writes 64 bytes of 0xff at the start of page n (from 1) of 4096 bytes: SQLite's quick check
// then finds that page's b-tree header spoilt.
inline bool spoilPage(const std::string& path, int n) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  const std::string junk(64, '\xff');
  const bool ok = std::fseek(f, static_cast<long>(n - 1) * 4096, SEEK_SET) == 0 &&
                  std::fwrite(junk.data(), 1, junk.size(), f) == junk.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace testlib

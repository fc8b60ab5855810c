// Fixture and helpers shared by the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "testlib/process.h"

namespace store::testing {

// A second, raw connection to a database file: fixtures, triggers that inject failures, and
// reads of what the store wrote.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    auto db = sqlite::Database::open(path);
    EXPECT_TRUE(db.ok()) << db.error().text();
    if (db) db_ = std::move(*db);
  }
  void exec(const char* sql) {
    base::Error err = db_->exec(sql);
    ASSERT_FALSE(err) << err.text();
  }
  // Each row's columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db_->prepare(sql);
    EXPECT_TRUE(st.ok()) << st.error().text();
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      EXPECT_TRUE(row.ok()) << row.error().text();
      if (!row || !*row) return out;
      std::string line;
      for (int i = 0; i < st->columnCount(); ++i) {
        if (i) line += "|";
        line += st->text(i);
      }
      out.push_back(line);
    }
  }

 private:
  std::unique_ptr<sqlite::Database> db_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/quillon.db";
    auto s = NewSQLite(path_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    db_ = *s;
  }
  void TearDown() override {
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
  }
  Raw raw() { return Raw(path_); }

  testlib::TempDir dir_;
  std::string path_;
  std::shared_ptr<SQLite> db_;
};

}  // namespace store::testing

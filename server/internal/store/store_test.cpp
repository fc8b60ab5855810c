// Opening, the schema and its upgrade, and closing.
#include "store/store.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "store/testutil_test.h"
#include "testlib/process.h"
#include "testlib/sqlite_files.h"

namespace store::testing {
namespace {

const char* kSchemaQuery =
    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
    "ORDER BY type, name";

TEST_F(StoreTest, FreshSchemaHasEveryTableIndexAndColumn) {
  Raw r = raw();
  EXPECT_EQ(r.rows(kSchemaQuery),
            (std::vector<std::string>{
                "index|live_sessions_room", "index|room_scripts_room", "index|session_events_kind",
                "index|session_events_session_kind", "index|session_records_previous", "table|cloned_voices",
                "table|live_sessions", "table|products", "table|room_products", "table|room_script_rounds",
                "table|room_scripts", "table|rooms", "table|rules", "table|session_events", "table|session_records"}));
  // The records of the sessions are tables of their own: live_sessions keeps its ten columns.
  EXPECT_EQ(r.rows("SELECT name FROM pragma_table_info('live_sessions')"),
            (std::vector<std::string>{"id", "room_id", "host_id", "started_at", "ended_at", "status", "fail_reason",
                                      "output", "device_id", "sentences"}));
  EXPECT_EQ(r.rows("SELECT name FROM pragma_table_info('rules')"),
            (std::vector<std::string>{"id", "name", "template", "enabled", "voice", "tts_preset",
                                      "tts_style", "kind", "gender", "age", "category",
                                      "group_name"}));
  EXPECT_EQ(r.rows("SELECT name FROM pragma_table_info('products')"),
            (std::vector<std::string>{"id", "title", "selling_points", "price", "notes", "image"}));
  EXPECT_EQ(r.rows("SELECT name FROM pragma_table_info('session_records')"),
            (std::vector<std::string>{"session_id", "room_id", "previous_session_id", "settings", "spoken_ms",
                                      "silent_ms", "silent_by_cause", "sentences", "answers", "inserts", "comments",
                                      "updated_at", "operator_state", "alive_at", "stop_reason", "stop_asked_at"}));
}

// A database whose records were stored before they kept the session's state opens with it
// added, and its broadcasts read as ones that kept none.
TEST(StoreOpen, RecordsFromBeforeTheSessionStateGainItEmpty) {
  testlib::TempDir dir;
  const std::string path = dir.path() + "/records.db";
  {
    auto s = NewSQLite(path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_FALSE((*s)->Close());
    Raw r(path);
    r.exec(
        "DROP TABLE session_records;"
        "CREATE TABLE session_records (session_id TEXT PRIMARY KEY, room_id TEXT NOT NULL DEFAULT '', "
        "previous_session_id TEXT NOT NULL DEFAULT '', settings TEXT NOT NULL DEFAULT '{}', "
        "spoken_ms INTEGER NOT NULL DEFAULT 0, silent_ms INTEGER NOT NULL DEFAULT 0, "
        "silent_by_cause TEXT NOT NULL DEFAULT '{}', sentences INTEGER NOT NULL DEFAULT 0, "
        "answers INTEGER NOT NULL DEFAULT 0, inserts INTEGER NOT NULL DEFAULT 0, "
        "comments INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO live_sessions (id, room_id, started_at, status, sentences) "
        "VALUES ('sess-old', 'room-1', 100, 'live', 4);"
        "INSERT INTO session_records (session_id, room_id, settings, updated_at) "
        "VALUES ('sess-old', 'room-1', '{\"hostIds\":[\"h1\"]}', 600);"
        "INSERT INTO session_events (session_id, seq, at, kind) VALUES ('sess-old', 1, 100, 'start');");
  }
  auto s = NewSQLite(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto rec = (*s)->ReadRecord("sess-old");
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  EXPECT_EQ(rec->record->Settings, (base::json::Value{{"hostIds", {"h1"}}}));
  EXPECT_EQ(rec->state.Operator, base::json::Value::object());
  EXPECT_EQ(rec->state.AliveAt, 0);
  EXPECT_EQ(rec->state.StopReason, "");
  EXPECT_EQ(rec->lastSeen, 600);
  ASSERT_FALSE((*s)->KeepAlive("sess-old", 700));
  EXPECT_EQ((*s)->ReadRecord("sess-old")->lastSeen, 700);
  ASSERT_FALSE((*s)->Close());
}

TEST(StoreOpen, LegacyLayoutIsUpgradedInPlaceOnceAndKeepsRows) {
  testlib::TempDir dir;
  const std::string path = dir.path() + "/legacy.db";
  {
    Raw r(path);
    r.exec(
        "CREATE TABLE products (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', "
        "selling_points TEXT NOT NULL DEFAULT '', price TEXT NOT NULL DEFAULT '', "
        "notes TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE rules (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', "
        "template TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO products VALUES ('p-old', '旧品', '好用', '9.9', 'n');"
        "INSERT INTO rules VALUES ('r-old', '小美', 'tpl', 1);");
  }
  auto s = NewSQLite(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto rules = (*s)->ListRules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 1u);
  const types::ScriptRule& rule = (*rules)[0];
  EXPECT_EQ(rule.ID, "r-old");
  EXPECT_EQ(rule.Name, "小美");
  EXPECT_EQ(rule.Template, "tpl");
  EXPECT_TRUE(rule.Enabled);
  for (const std::string* f : {&rule.Voice, &rule.TTSPreset, &rule.TTSStyle, &rule.Kind,
                               &rule.Gender, &rule.Age, &rule.Category, &rule.Group}) {
    EXPECT_EQ(*f, "");
  }
  auto products = (*s)->ListProducts();
  ASSERT_TRUE(products.ok());
  ASSERT_EQ(products->size(), 1u);
  EXPECT_EQ((*products)[0].Title, "旧品");
  EXPECT_EQ((*products)[0].Price, "9.9");
  EXPECT_EQ((*products)[0].Image, "");
  ASSERT_FALSE((*s)->Close());

  const std::string before = testlib::readFile(path);
  const char* kDump = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  const auto schema = Raw(path).rows(kDump);
  auto again = NewSQLite(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  ASSERT_FALSE((*again)->Close());
  EXPECT_EQ(Raw(path).rows(kDump), schema);
  EXPECT_EQ(testlib::readFile(path), before);
}

TEST(StoreOpen, BadFilesFailAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::string content;  // empty: made by the raw fixture below
    const char* fixture;
    const char* errorPart;
  };
  std::string garbage(4096, '\x5a');
  garbage += "not sqlite at all";
  const Case cases[] = {
      {"garbage", garbage, nullptr, "damaged database: file is not a database"},
      // A view where a table is expected: the column step fails after the base tables were
      // created, so only a rollback keeps the file unchanged.
      {"rules is a view", "", "CREATE VIEW rules AS SELECT 1 AS id;", "view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    const std::string path = dir.path() + "/bad.db";
    if (c.fixture) {
      Raw(path).exec(c.fixture);
    } else {
      testlib::writeFile(path, c.content);
    }
    const std::string before = testlib::readFile(path);
    auto s = NewSQLite(path);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find(c.errorPart), std::string::npos) << s.error().text();
    EXPECT_TRUE(base::is(s.error(), ErrDamaged)) << s.error().text();
    EXPECT_EQ(testlib::readFile(path), before);
    if (c.fixture) {
      EXPECT_EQ(Raw(path).rows("SELECT name FROM sqlite_master"),
                std::vector<std::string>{"rules"});
    }
  }
}

// What a killed writer left beside a file the store then finds damaged stays exactly as it was:
// a write-ahead log holding committed rows is neither moved into the file nor removed. A journal
// that must be rolled back before the file can be judged is announced first (the caller may keep
// it), and an error then ends the open with the journal still there.
TEST(StoreOpen, ADamagedFileKeepsWhatACrashLeftBesideIt) {
  struct Case {
    const char* name;
    const char* killed;  // what the killed writer did
    const char* left;    // the file it left beside the database
    int spoilt;          // the page spoilt afterwards, one the log or journal does not hold
    bool keepFails;      // the announcement answers an error
  };
  const Case cases[] = {
      {"committed rows in the log", testlib::kCommittedInTheLog, "-wal", 5, false},
      {"a hot journal", testlib::kLeftOpenWithPagesWritten, "-journal", 35, false},
      {"a hot journal that cannot be kept", testlib::kLeftOpenWithPagesWritten, "-journal", 35, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    const std::string path = dir.path() + "/q.db";
    ASSERT_TRUE(testlib::makeRows(path));
    ASSERT_TRUE(testlib::runAndKill(path, c.killed));
    ASSERT_TRUE(testlib::spoilPage(path, c.spoilt));
    const std::string file = testlib::readFile(path);
    const std::string left = testlib::readFile(path + c.left);
    ASSERT_FALSE(left.empty());
    int announced = 0;
    std::string seen;
    auto s = NewSQLite(path, {.beforeRollback = [&]() -> base::Error {
                         ++announced;
                         seen = testlib::readFile(path + c.left);
                         return c.keepFails ? base::Error::make("no room for the copy") : base::Error();
                       }});
    ASSERT_FALSE(s.ok());
    const bool journal = std::string(c.left) == "-journal";
    EXPECT_EQ(announced, journal ? 1 : 0);
    if (journal) EXPECT_TRUE(seen == left) << "the journal when announced: " << seen.size() << " bytes";
    EXPECT_EQ(base::is(s.error(), ErrDamaged), !c.keepFails) << s.error().text();
    if (c.keepFails) {
      EXPECT_NE(s.error().text().find("no room for the copy"), std::string::npos) << s.error().text();
    }
    // Nothing was rolled back or moved into the file: both stay as the crash left them.
    if (!journal || c.keepFails) {
      EXPECT_TRUE(testlib::readFile(path) == file);
      EXPECT_TRUE(testlib::readFile(path + c.left) == left)
          << c.left << ": " << testlib::readFile(path + c.left).size() << " bytes, " << left.size() << " before";
    }
  }
}

// A sound file keeps what a killed writer committed (in the log) and loses what it left open
// (the journal is rolled back, after the announcement).
TEST(StoreOpen, ASoundFileAfterAKillKeepsWhatWasCommitted) {
  struct Case {
    const char* name;
    const char* killed;
    int announced;
    const char* rows;
  };
  const Case cases[] = {
      {"committed rows in the log", testlib::kCommittedInTheLog, 0, "450|0"},
      {"a hot journal", testlib::kLeftOpenWithPagesWritten, 1, "400|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    const std::string path = dir.path() + "/q.db";
    ASSERT_TRUE(testlib::makeRows(path));
    ASSERT_TRUE(testlib::runAndKill(path, c.killed));
    int announced = 0;
    auto s = NewSQLite(path, {.beforeRollback = [&] {
                         ++announced;
                         return base::Error();
                       }});
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(announced, c.announced);
    EXPECT_EQ(Raw(path).rows("SELECT count(*), sum(v LIKE 'z%') FROM t"), std::vector<std::string>{c.rows});
    ASSERT_FALSE((*s)->Close());
  }
}

TEST(StoreOpen, OpenFailureQuotesThePathAndWrapsTheCause) {
  testlib::TempDir dir;
  const std::string path = dir.path() + "/missing/dir/q.db";
  auto s = NewSQLite(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().rfind("open sqlite \"" + path + "\": ", 0), 0u) << s.error().text();
  EXPECT_NE(base::as<sqlite::SqlError>(s.error()), nullptr);
  // A folder that is not there is no damage of the file.
  EXPECT_FALSE(base::is(s.error(), ErrDamaged));
}

TEST_F(StoreTest, OperationsAfterCloseReturnErrClosed) {
  ASSERT_FALSE(db_->Close());
  EXPECT_TRUE(base::is(db_->ListProducts().error(), ErrClosed));
  EXPECT_TRUE(base::is(db_->SetSentences("x", 1), ErrClosed));
  EXPECT_FALSE(db_->Close());
  db_.reset();
}

}  // namespace
}  // namespace store::testing

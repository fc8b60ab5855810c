// Live sessions.
#include <gtest/gtest.h>

#include "base/error.h"
#include "store/store.h"
#include "store/testutil_test.h"

namespace store::testing {
namespace {

types::LiveSession session(const std::string& id, const std::string& room, std::int64_t start,
                           const std::string& status = "live") {
  types::LiveSession s;
  s.ID = id;
  s.RoomID = room;
  s.StartedAt = start;
  s.Status = status;
  return s;
}

std::vector<std::string> ids(const base::Result<std::vector<types::LiveSession>>& list) {
  EXPECT_TRUE(list.ok());
  std::vector<std::string> out;
  if (list) {
    for (const auto& s : *list) out.push_back(s.ID);
  }
  return out;
}

TEST_F(StoreTest, CreateSessionStoresAllFieldsAsGiven) {
  types::LiveSession s{"", "room-1", "r-1", 1000, 1000, "failed", "设备失败", "phone", "0a1b", 7};
  auto made = db_->CreateSession(s);
  ASSERT_TRUE(made.ok());
  s.ID = made->ID;
  auto list = db_->ListSessions("room-1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(base::json::encode((*list)[0]), base::json::encode(s));
  // Fields the caller leaves empty stay empty: no column default applies.
  ASSERT_TRUE(db_->CreateSession(session("sess-e", "room-1", 1)).ok());
  EXPECT_EQ(raw().rows("SELECT output FROM live_sessions WHERE id = 'sess-e'"),
            std::vector<std::string>{""});

  auto dup = db_->CreateSession(session("sess-e", "room-2", 2));
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(base::as<sqlite::SqlError>(dup.error()), nullptr);
}

TEST_F(StoreTest, SessionListsNewestFirstThenIdDescending) {
  for (const auto& s : {session("sess-a", "room-1", 100), session("sess-b", "room-1", 300),
                        session("sess-c", "room-2", 200), session("sess-d", "room-1", 300),
                        session("sess-e", "room-2", 400)}) {
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  EXPECT_EQ(ids(db_->ListSessions("")),
            (std::vector<std::string>{"sess-e", "sess-d", "sess-b", "sess-c", "sess-a"}));
  EXPECT_EQ(ids(db_->ListSessions("room-1")),
            (std::vector<std::string>{"sess-d", "sess-b", "sess-a"}));
  EXPECT_TRUE(ids(db_->ListSessions("room-9")).empty());

  struct Range {
    std::int64_t from, to;
    std::vector<std::string> want;
  };
  for (const Range& r : {Range{100, 400, {"sess-d", "sess-b", "sess-c", "sess-a"}},
                         Range{101, 401, {"sess-e", "sess-d", "sess-b", "sess-c"}},
                         Range{300, 300, {}}}) {
    SCOPED_TRACE(std::to_string(r.from) + ".." + std::to_string(r.to));
    EXPECT_EQ(ids(db_->ListSessionsBetween(r.from, r.to)), r.want);
  }
}

TEST_F(StoreTest, SentencesAddUpAndEndSessionLeavesThem) {
  ASSERT_TRUE(db_->CreateSession(session("sess-1", "room-1", 10)).ok());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(db_->AddSentences("sess-1", 1));
  ASSERT_FALSE(db_->EndSession("sess-1", "ended", "", 99));
  auto s = db_->ListSessions("room-1")->at(0);
  EXPECT_EQ(s.Sentences, 3);
  EXPECT_EQ(s.Status, "ended");
  EXPECT_EQ(s.EndedAt, 99);
  EXPECT_EQ(s.FailReason, "");
}

TEST_F(StoreTest, FailDanglingSessionsMarksOnlyLiveOnes) {
  auto none = db_->FailDanglingSessions("程序异常退出", 5000);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  for (const auto& s : {session("sess-1", "room-1", 10), session("sess-2", "room-1", 20),
                        session("sess-3", "room-2", 30, "ended"),
                        session("sess-4", "room-2", 40, "failed")}) {
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  ASSERT_FALSE(db_->EndSession("sess-4", "failed", "启动被中断", 41));
  ASSERT_FALSE(db_->EndSession("sess-3", "ended", "", 35));
  ASSERT_FALSE(db_->AddSentences("sess-1", 4));

  auto n = db_->FailDanglingSessions("程序异常退出", 5000);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(raw().rows("SELECT id, status, fail_reason, ended_at, sentences FROM live_sessions "
                       "ORDER BY id"),
            (std::vector<std::string>{"sess-1|failed|程序异常退出|5000|4",
                                      "sess-2|failed|程序异常退出|5000|0",
                                      "sess-3|ended||35|0", "sess-4|failed|启动被中断|41|0"}));
  EXPECT_EQ(*db_->FailDanglingSessions("程序异常退出", 6000), 0);
}

TEST_F(StoreTest, SqliteIsASessionAndRoundStore) {
  std::shared_ptr<SessionStore> sessions = db_;
  EXPECT_NE(dynamic_cast<RoundStore*>(sessions.get()), nullptr);
}

}  // namespace
}  // namespace store::testing

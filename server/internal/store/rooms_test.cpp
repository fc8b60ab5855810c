// Rooms, room products, script lines, script rounds, and the transactions behind them.
#include <gtest/gtest.h>

#include "base/error.h"
#include "store/store.h"
#include "store/testutil_test.h"

namespace store::testing {
namespace {

// The stored rounds of one product as "round:text,text;…".
std::string roundsOf(Store& s, const std::string& room, const std::string& product) {
  // The call returns the whole room, rounds keyed by product, so one product's rounds are picked
  // out here rather than by the query.
  auto all = s.ListRoomScriptRounds(room);
  EXPECT_TRUE(all.ok());
  std::string out;
  // A failed read and a product with no rounds both give an empty string, but the failed read has
  // already been recorded by the EXPECT above.
  if (!all || !all->count(product)) return out;
  for (const ScriptRound& r : all->at(product)) {
    if (!out.empty()) out += ";";
    out += std::to_string(r.Round) + ":";
    // A comma goes before each line but the first, so round 2 with the lines "r20" and "r21" reads
    // "2:r20,r21".
    for (std::size_t i = 0; i < r.Lines.size(); ++i) out += (i ? "," : "") + r.Lines[i].Text;
  }
  return out;
}

// Each text is the tag followed by the line's index: linesOf("r1") gives "r10" and "r11". Distinct
// tags let a test tell from the stored text which append a line came from.
std::vector<types::ScriptLine> linesOf(const std::string& tag, int n = 2) {
  std::vector<types::ScriptLine> out;
  for (int i = 0; i < n; ++i) out.push_back({"卖点", tag + std::to_string(i)});
  return out;
}

TEST_F(StoreTest, PutRoomSetsTimesAndKeepsCreatedAt) {
  types::Room r;
  r.Name = "早场";
  r.LoopMode = "focus";
  auto first = db_->PutRoom(r);
  ASSERT_TRUE(first.ok());
  EXPECT_GT(first->CreatedAt, 0);
  // A first save without a CreatedAt stamps both times with the same value.
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);
  EXPECT_TRUE(first->HostIDs.empty());
  // Read past the store: an empty list is stored as the text [], not as NULL or an empty string.
  EXPECT_EQ(raw().rows("SELECT host_ids FROM rooms"), std::vector<std::string>{"[]"});

  types::Room again = *first;
  // Both times are wrong on purpose. The save must keep the stored CreatedAt instead of 5 and set
  // its own UpdatedAt instead of 6.
  again.CreatedAt = 5;
  again.UpdatedAt = 6;
  again.HostIDs = {"r-1", "r-2"};
  again.Theme = "满减";
  auto second = db_->PutRoom(again);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  // Not strictly greater, since two quick saves may get the same clock value.
  EXPECT_GE(second->UpdatedAt, first->UpdatedAt);
  auto got = db_->GetRoom(first->ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(base::json::encode(*got), base::json::encode(*second));
  EXPECT_EQ(raw().rows("SELECT host_ids FROM rooms"), std::vector<std::string>{"[\"r-1\",\"r-2\"]"});
  EXPECT_EQ(db_->ListRooms()->size(), 1u);

  types::Room given;
  given.ID = "room-given";
  // With no stored row to take it from, a nonzero CreatedAt is kept as given, while UpdatedAt
  // still comes from the save.
  given.CreatedAt = 1234;
  auto g = db_->PutRoom(given);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->CreatedAt, 1234);
  EXPECT_GT(g->UpdatedAt, 1234);
}

TEST_F(StoreTest, ListRoomsNewestSaveFirstThenId) {
  // Saved in the order a, c, b, which is neither the expected order nor its reverse, so insertion
  // order cannot pass for sorting.
  for (const char* id : {"room-a", "room-c", "room-b"}) {
    types::Room r;
    r.ID = id;
    ASSERT_TRUE(db_->PutRoom(r).ok());
  }
  // Fixed times replace the clock's, which could tie or not from run to run. The tie at 200
  // between room-b and room-c leaves the id, ascending, to decide.
  raw().exec(
      "UPDATE rooms SET updated_at = 100 WHERE id = 'room-a';"
      "UPDATE rooms SET updated_at = 200 WHERE id IN ('room-b', 'room-c');");
  auto list = db_->ListRooms();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "room-b");
  EXPECT_EQ((*list)[1].ID, "room-c");
  EXPECT_EQ((*list)[2].ID, "room-a");
}

TEST_F(StoreTest, UndecodableHostListIsAnErrorNamingTheRoom) {
  types::Room r;
  r.ID = "room-bad";
  ASSERT_TRUE(db_->PutRoom(r).ok());
  // Written through the raw connection, because PutRoom encodes the list itself and would not
  // store broken JSON.
  raw().exec("UPDATE rooms SET host_ids = '{oops' WHERE id = 'room-bad'");
  auto got = db_->GetRoom("room-bad");
  ASSERT_FALSE(got.ok());
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the room and the column.
  EXPECT_EQ(got.error().text().rfind("room room-bad host_ids: ", 0), 0u) << got.error().text();
  // One unreadable row fails the whole list; it is not skipped.
  EXPECT_FALSE(db_->ListRooms().ok());
}

TEST_F(StoreTest, SetRoomProductsRenumbersAndRollsBackOnDuplicate) {
  // An Error is true when it holds a failure, so ASSERT_FALSE means success. The positions 7, 3
  // and 5 are ignored: the order of the list gives 0, 1 and 2.
  ASSERT_FALSE(db_->SetRoomProducts("room-1", {{"p-x", 7, false}, {"p-y", 3, true}, {"p-z", 5, false}}));
  auto list = db_->ListRoomProducts("room-1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(base::json::encode(*list),
            R"([{"productId":"p-x","position":0,"isFocus":false},)"
            R"({"productId":"p-y","position":1,"isFocus":true},)"
            R"({"productId":"p-z","position":2,"isFocus":false}])");

  // The second insert fails on the key after the old rows were deleted: nothing may change.
  base::Error err = db_->SetRoomProducts("room-1", {{"p-q", 0, false}, {"p-q", 1, false}});
  ASSERT_TRUE(err);
  // Finding an SqlError shows that the database itself refused the second row.
  ASSERT_NE(base::as<sqlite::SqlError>(err), nullptr);
  EXPECT_EQ(db_->ListRoomProducts("room-1")->size(), 3u);

  // An empty list is a valid call that clears the room's products.
  ASSERT_FALSE(db_->SetRoomProducts("room-1", {}));
  EXPECT_TRUE(db_->ListRoomProducts("room-1")->empty());
}

TEST_F(StoreTest, SetRoomScriptReplacesLinesAndDropsThatProductsRounds) {
  // Both products get a round first, so that the later checks for dropped rounds have something to
  // drop.
  ASSERT_TRUE(db_->AppendRoomScriptRound("room-1", "p-a", linesOf("a"), 0).ok());
  ASSERT_TRUE(db_->AppendRoomScriptRound("room-1", "p-b", linesOf("b"), 0).ok());
  ASSERT_TRUE(db_->SetRoomScript("room-1", "p-b", {{"", "", 0, "开场", "旧"}}).ok());

  // ID, product and position are all set to values the store must override: the line comes back
  // with a new ID, under p-b, at position 0.
  types::RoomScriptLine ignored{"line-mine", "p-other", 9, "开场", "你好"};
  auto stored = db_->SetRoomScript("room-1", "p-b", {ignored, {"", "", 0, "收尾", "再见"}});
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_NE((*stored)[0].ID, "line-mine");
  EXPECT_EQ((*stored)[0].ProductID, "p-b");
  EXPECT_EQ((*stored)[1].Position, 1);
  // Saved after p-b but expected first in the list, which shows that lines are ordered by product
  // and then position, not by time of saving.
  ASSERT_TRUE(db_->SetRoomScript("room-1", "p-a", {{"", "", 0, "", "甲"}}).ok());

  auto list = db_->ListRoomScripts("room-1");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> seen;
  for (const auto& l : *list) seen.push_back(l.ProductID + "/" + std::to_string(l.Position) + "/" + l.Text);
  EXPECT_EQ(seen, (std::vector<std::string>{"p-a/0/甲", "p-b/0/你好", "p-b/1/再见"}));
  EXPECT_EQ(roundsOf(*db_, "room-1", "p-b"), "");
  // roundsOf gives "" for a missing product and for one with an empty list alike; the count shows
  // that the key itself is gone.
  EXPECT_EQ(db_->ListRoomScriptRounds("room-1")->count("p-b"), 0u);
  EXPECT_EQ(roundsOf(*db_, "room-1", "p-a"), "");  // replaced too, just now

  auto cleared = db_->SetRoomScript("room-1", "p-b", {});
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(db_->ListRoomScripts("room-1")->size(), 1u);
}

TEST_F(StoreTest, RoundsKeepTheNewestAndEmptyAppendsChangeNothing) {
  for (int i = 1; i <= 4; ++i) {
    // The last argument is how many rounds to keep. With 3, the fourth append drops round 1, and
    // the numbers go on from 4 instead of being used again.
    auto n = db_->AppendRoomScriptRound("room-1", "p-a", linesOf("r" + std::to_string(i)), 3);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, i);
  }
  EXPECT_EQ(roundsOf(*db_, "room-1", "p-a"), "2:r20,r21;3:r30,r31;4:r40,r41");
  EXPECT_EQ(*db_->AppendRoomScriptRound("room-1", "p-a", linesOf("r5"), 3), 5);
  EXPECT_EQ(roundsOf(*db_, "room-1", "p-a"), "3:r30,r31;4:r40,r41;5:r50,r51");

  // An empty append stores nothing and returns 6, the number the next round would get; the append
  // of r6 below then really takes 6.
  EXPECT_EQ(*db_->AppendRoomScriptRound("room-1", "p-a", {}, 3), 6);
  EXPECT_EQ(roundsOf(*db_, "room-1", "p-a"), "3:r30,r31;4:r40,r41;5:r50,r51");
  // A keep of 0 means no trimming, so four rounds remain although the earlier calls kept three.
  EXPECT_EQ(*db_->AppendRoomScriptRound("room-1", "p-a", linesOf("r6", 1), 0), 6);
  EXPECT_EQ(roundsOf(*db_, "room-1", "p-a"), "3:r30,r31;4:r40,r41;5:r50,r51;6:r60");

  // Other products and rooms count on their own.
  EXPECT_EQ(*db_->AppendRoomScriptRound("room-1", "p-b", linesOf("b", 1), 1), 1);
  EXPECT_EQ(*db_->AppendRoomScriptRound("room-2", "p-a", linesOf("c", 1), 1), 1);
  EXPECT_EQ(db_->ListRoomScriptRounds("room-1")->size(), 2u);
}

// A trigger on the raw connection makes one statement fail part-way through an operation.
struct FailCase {
  const char* name;
  // Each trigger is named t, so that the loop can drop whichever one is in place with the same
  // statement.
  const char* trigger;
  std::function<base::Error(Store&)> op;
};

TEST_F(StoreTest, FailingTransactionsLeaveEverythingAsItWas) {
  const FailCase cases[] = {
      {"append",
       "CREATE TRIGGER t BEFORE INSERT ON room_script_rounds WHEN NEW.text = 'BOOM' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END;",
       [](Store& s) {
         // The first line goes in before the second aborts. With a keep of 1 a success would also
         // push out the round "kept", so its survival is checked too.
         return s.AppendRoomScriptRound("room-1", "p-a", {{"", "ok"}, {"", "BOOM"}}, 1).error();
       }},
      {"script",
       "CREATE TRIGGER t BEFORE INSERT ON room_scripts WHEN NEW.text = 'BOOM' "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END;",
       [](Store& s) {
         return s.SetRoomScript("room-1", "p-a", {{"", "", 0, "", "ok"}, {"", "", 0, "", "BOOM"}})
             .error();
       }},
      {"delete room",
       "CREATE TRIGGER t BEFORE DELETE ON live_sessions "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END;",
       [](Store& s) { return s.DeleteRoom("room-1"); }},
  };
  // Each row carries a tag for its table, so equal values in two tables stay apart, and the ORDER
  // BY makes the snapshots comparable whatever order the rows are stored in.
  const char* kEverything =
      "SELECT 'room', id FROM rooms UNION ALL SELECT 'rp', product_id FROM room_products "
      "UNION ALL SELECT 'line', text FROM room_scripts "
      "UNION ALL SELECT 'round', round || text FROM room_script_rounds "
      "UNION ALL SELECT 'sess', id FROM live_sessions ORDER BY 1, 2";
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass builds the same room again; the DeleteRoom at the end of the loop clears it, so
    // the fixed ID sess-1 is free for the next pass.
    types::Room room;
    room.ID = "room-1";
    ASSERT_TRUE(db_->PutRoom(room).ok());
    ASSERT_FALSE(db_->SetRoomProducts("room-1", {{"p-a", 0, true}}));
    ASSERT_TRUE(db_->SetRoomScript("room-1", "p-a", {{"", "", 0, "", "old"}}).ok());
    ASSERT_TRUE(db_->AppendRoomScriptRound("room-1", "p-a", linesOf("kept", 1), 0).ok());
    types::LiveSession s;
    s.ID = "sess-1";
    s.RoomID = "room-1";
    ASSERT_TRUE(db_->CreateSession(s).ok());
    const auto before = raw().rows(kEverything);

    // Created only after the setup and the snapshot, so that it can strike only the operation
    // under test.
    raw().exec(c.trigger);
    base::Error err = c.op(*db_);
    EXPECT_TRUE(err);
    // The trigger's own text proves that the operation got as far as the injected failure and did
    // not stop earlier for another reason.
    EXPECT_NE(err.text().find("injected"), std::string::npos) << err.text();
    EXPECT_EQ(raw().rows(kEverything), before);
    // Must come before DeleteRoom, which the trigger of the last case would abort.
    raw().exec("DROP TRIGGER t");
    ASSERT_FALSE(db_->DeleteRoom("room-1"));
  }
}

TEST_F(StoreTest, DeleteRoomRemovesItsRowsOnly) {
  // Both rooms get the same rows for the same product, so a delete that matched on the product
  // alone would show up in room-2.
  for (const char* id : {"room-1", "room-2"}) {
    types::Room r;
    r.ID = id;
    ASSERT_TRUE(db_->PutRoom(r).ok());
    ASSERT_FALSE(db_->SetRoomProducts(id, {{"p-a", 0, false}}));
    ASSERT_TRUE(db_->SetRoomScript(id, "p-a", {{"", "", 0, "", "x"}}).ok());
    ASSERT_TRUE(db_->AppendRoomScriptRound(id, "p-a", linesOf("x", 1), 0).ok());
    types::LiveSession s;
    s.RoomID = id;
    ASSERT_TRUE(db_->CreateSession(s).ok());
  }
  ASSERT_TRUE(db_->PutProduct({"p-a", "", "", "", "", ""}).ok());
  ASSERT_FALSE(db_->DeleteRoom("room-1"));
  EXPECT_TRUE(base::is(db_->GetRoom("room-1").error(), ErrNotFound));
  EXPECT_TRUE(db_->ListRoomProducts("room-1")->empty());
  EXPECT_TRUE(db_->ListRoomScripts("room-1")->empty());
  EXPECT_TRUE(db_->ListRoomScriptRounds("room-1")->empty());
  EXPECT_TRUE(db_->ListSessions("room-1")->empty());
  EXPECT_EQ(db_->ListRoomProducts("room-2")->size(), 1u);
  EXPECT_EQ(db_->ListRoomScripts("room-2")->size(), 1u);
  EXPECT_EQ(db_->ListRoomScriptRounds("room-2")->size(), 1u);
  // An empty room ID lists the sessions of all rooms; the one left is room-2's.
  EXPECT_EQ(db_->ListSessions("")->size(), 1u);
  // The product belongs to no room, so it outlives the rows that referred to it.
  EXPECT_TRUE(db_->GetProduct("p-a").ok());

  EXPECT_TRUE(base::is(db_->DeleteRoom("room-1"), ErrNotFound));
  EXPECT_EQ(db_->ListSessions("")->size(), 1u);
}

}  // namespace
}  // namespace store::testing

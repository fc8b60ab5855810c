// Products, hosts, voices; ids and ErrNotFound across every record kind.
#include <gtest/gtest.h>

#include <functional>

#include "base/error.h"
#include "store/store.h"
#include "store/testutil_test.h"

namespace store::testing {
namespace {

// prefix, "-", 12 base-36 digits, "-", 8 lower-case hex digits.
bool hasIDForm(const std::string& id, const std::string& prefix) {
  // The dash is part of body, so every offset below counts from the first of the 12 digits. For
  // prefix "p" body has 2 characters and a full id has 2 + 12 + 1 + 8 = 23.
  const std::string body = prefix + "-";
  // The exact length is checked first, which keeps all the indexing below in range. rfind with
  // position 0 can match only at the start, so it works as a prefix test.
  if (id.size() != body.size() + 12 + 1 + 8 || id.rfind(body, 0) != 0) return false;
  for (std::size_t i = 0; i < 12; ++i) {
    char c = id[body.size() + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  // For prefix "p" this is index 14, between the digits at 2 to 13 and the hex tail at 15 to 22.
  if (id[body.size() + 12] != '-') return false;
  for (std::size_t i = id.size() - 8; i < id.size(); ++i) {
    char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Runs lookups, deletes and updates on an id that was never stored. Each operation is reduced to
// its base::Error, so that one loop can check them all.
TEST_F(StoreTest, MissingIdsGiveErrNotFoundThroughWrapping) {
  const std::vector<std::pair<const char*, std::function<base::Error(Store&)>>> cases = {
      {"GetProduct", [](Store& s) { return s.GetProduct("nope").error(); }},
      {"GetVoice", [](Store& s) { return s.GetVoice("nope").error(); }},
      {"GetRoom", [](Store& s) { return s.GetRoom("nope").error(); }},
      {"DeleteProduct", [](Store& s) { return s.DeleteProduct("nope"); }},
      {"DeleteRule", [](Store& s) { return s.DeleteRule("nope"); }},
      {"DeleteVoice", [](Store& s) { return s.DeleteVoice("nope"); }},
      {"DeleteRoom", [](Store& s) { return s.DeleteRoom("nope"); }},
      {"EndSession", [](Store& s) { return s.EndSession("nope", "ended", "", 1); }},
      {"SetSentences", [](Store& s) { return s.SetSentences("nope", 1); }},
  };
  for (const auto& [name, op] : cases) {
    SCOPED_TRACE(name);
    base::Error err = op(*db_);
    EXPECT_TRUE(base::is(err, ErrNotFound)) << err.text();
    EXPECT_EQ(err.text(), "not found");
    // Wrapping the error with more text must keep its identity, so callers can add context and
    // still test for ErrNotFound.
    EXPECT_TRUE(base::is(base::errorf("route: {}", err), ErrNotFound));
  }
}

// Saves two records with empty ids for each kind and checks the form and the order of the ids they
// receive.
TEST_F(StoreTest, EmptyIdsGetPrefixedIdsInCreationOrder) {
  // The "line" case passes one blank line because SetRoomScript makes an id per line, and at(0)
  // needs one to read. Its second call replaces the first script, yet must still produce a later
  // id.
  const std::vector<std::pair<std::string, std::function<std::string(Store&)>>> cases = {
      {"p", [](Store& s) { return s.PutProduct({}).value().ID; }},
      {"r", [](Store& s) { return s.PutRule({}).value().ID; }},
      {"v", [](Store& s) { return s.PutVoice({}).value().ID; }},
      {"room", [](Store& s) { return s.PutRoom({}).value().ID; }},
      {"sess", [](Store& s) { return s.CreateSession({}).value().ID; }},
      {"line",
       [](Store& s) { return s.SetRoomScript("room-1", "p-1", {{}}).value().at(0).ID; }},
  };
  for (const auto& [prefix, make] : cases) {
    SCOPED_TRACE(prefix);
    std::string a = make(*db_), b = make(*db_);
    EXPECT_TRUE(hasIDForm(a, prefix)) << a;
    EXPECT_TRUE(hasIDForm(b, prefix)) << b;
    // Both strings start with the same prefix, so the 12 digits decide, and the hex tail matters
    // only if those are equal. Lists sorted by id show generated records in creation order because
    // of this.
    EXPECT_LT(a, b);
  }
}

// Saves the same id twice with changed fields, adds a second product without an id, then checks
// that the first was updated and not duplicated.
TEST_F(StoreTest, ProductSaveKeepsGivenIdAndUpdatesInPlace) {
  types::Product p{"buyin-42", "T恤", "纯棉", "59", "注意", "https://img/x.jpg"};
  auto saved = db_->PutProduct(p);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->ID, "buyin-42");
  p.Title = "新T恤";
  p.Image = "";
  ASSERT_TRUE(db_->PutProduct(p).ok());
  auto typed = db_->PutProduct({"", "手填", "", "", "", ""});
  ASSERT_TRUE(typed.ok());

  auto got = db_->GetProduct("buyin-42");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Title, "新T恤");
  EXPECT_EQ(got->SellingPoints, "纯棉");
  EXPECT_EQ(got->Notes, "注意");
  EXPECT_EQ(got->Image, "");
  auto list = db_->ListProducts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "buyin-42");  // byte order: imported before typed-in
  EXPECT_EQ((*list)[1].ID, typed->ID);

  // A base::Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
  // delete succeeded.
  ASSERT_FALSE(db_->DeleteProduct("buyin-42"));
  EXPECT_TRUE(base::is(db_->GetProduct("buyin-42").error(), ErrNotFound));
}

// "r-b" is saved before "r-a", so the expected order can come only from sorting by id, not from
// the order of saving.
TEST_F(StoreTest, RulesKeepEveryFieldAndListById) {
  types::ScriptRule full{"r-b", "小美", "tpl {{x}}", true, "longxiaochun", "warm", "轻快",
                         "seller", "female", "youth", "美妆", "组A"};
  types::ScriptRule off{"r-a", "小帅", "", false, "", "", "", "", "", "", "", ""};
  ASSERT_TRUE(db_->PutRule(full).ok());
  ASSERT_TRUE(db_->PutRule(off).ok());
  auto list = db_->ListRules();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Comparing the encoded JSON checks the encoded fields in one step, and a mismatch prints both
  // records in full.
  EXPECT_EQ(base::json::encode((*list)[0]), base::json::encode(off));
  EXPECT_EQ(base::json::encode((*list)[1]), base::json::encode(full));

  // Changes a field to false and another to empty, to show that an update writes such values
  // instead of keeping the old ones.
  full.Enabled = false;
  full.Group = "";
  ASSERT_TRUE(db_->PutRule(full).ok());
  list = db_->ListRules();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(base::json::encode((*list)[1]), base::json::encode(full));
}

TEST_F(StoreTest, VoicesListByCreationTimeThenIdAndSaveReplacesCreatedAt) {
  types::ClonedVoice late{"v-a", "晚", "cosyvoice-x", "cosyvoice-v2", "dashscope", 12.5, "n",
                          "2024-05-02T00:00:00Z"};
  types::ClonedVoice early2{"v-c", "早2", "id2", "m", "cloud", 3, "", "2024-05-01T00:00:00Z"};
  types::ClonedVoice early1{"v-b", "早1", "id1", "m", "cloud", 3, "", "2024-05-01T00:00:00Z"};
  // The voices are saved in exactly the reverse of the expected order. "v-a" also has the lowest
  // id but the latest time, so sorting by id alone would fail, while "v-b" and "v-c" share a time
  // and test the tie.
  for (const auto& v : {late, early2, early1}) ASSERT_TRUE(db_->PutVoice(v).ok());
  auto list = db_->ListVoices();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "v-b");
  EXPECT_EQ((*list)[1].ID, "v-c");
  EXPECT_EQ((*list)[2].ID, "v-a");

  // A date before the other two must move "v-a" from last place to first, which proves that a
  // second save replaces created_at.
  late.CreatedAt = "2024-04-01T00:00:00Z";
  ASSERT_TRUE(db_->PutVoice(late).ok());
  auto got = db_->GetVoice("v-a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(base::json::encode(*got), base::json::encode(late));
  EXPECT_EQ(db_->ListVoices()->at(0).ID, "v-a");
}

// A list with nothing in it is a success with no entries, also for a room id that was never
// stored. ErrNotFound is for calls that name a single record.
TEST_F(StoreTest, EmptyTablesListAsEmpty) {
  EXPECT_TRUE(db_->ListProducts()->empty());
  EXPECT_TRUE(db_->ListRules()->empty());
  EXPECT_TRUE(db_->ListVoices()->empty());
  EXPECT_TRUE(db_->ListRooms()->empty());
  EXPECT_TRUE(db_->ListRoomProducts("room-x")->empty());
  EXPECT_TRUE(db_->ListRoomScripts("room-x")->empty());
  EXPECT_TRUE(db_->ListRoomScriptRounds("room-x")->empty());
  EXPECT_TRUE(db_->ListSessions("")->empty());
}

TEST_F(StoreTest, ValuesAreBoundNotPastedIntoSql) {
  // The quote and bracket would end a string literal if the text were pasted into the statement.
  // It serves as both id and title, so the insert and the lookup by id must each treat it as plain
  // data.
  const std::string hostile = "x'); DROP TABLE products; --";
  ASSERT_TRUE(db_->PutProduct({hostile, hostile, "", "", "", ""}).ok());
  auto got = db_->GetProduct(hostile);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Title, hostile);
}

}  // namespace
}  // namespace store::testing

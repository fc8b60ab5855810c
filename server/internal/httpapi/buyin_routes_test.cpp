// The commerce capture routes over a real database in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "buyin/capture.h"
#include "httpapi/server.h"
#include "store/store.h"
#include "testlib/process.h"
#include "testlib/raw_http.h"
#include "testlib/test_server.h"

namespace httpapi {
namespace buyin_routes_test {

using base::json::Value;

// Drives the capture, heartbeat, status and purge routes with hand-written console answers and
// checks the stored products, the capture list and the log. Each test builds an Api, which wraps a
// real SQLite store in a FlakyStore, gives that to the server and calls its handler directly; the
// large-answer test goes through a socket instead. Stored products are read from SQLite itself,
// past the wrapper, so a forced failure can't distort a check. Cart pages are posted in order,
// because their products add up until a page with has_more false deletes the imported products not
// seen on them.
const char* const kToken = "tok";
// The path is what makes this a cart address. The query plays no part in that:
// OtherAddressesAreBufferedOnly syncs a cart from an address without one.
const char* const kCartURL = "https://buyin.jinritemai.com/api/anchor/selection_cart_pc_api/card/list?verifyFp=x";

// A store that forwards to the real one and fails on demand.
class FlakyStore final : public store::Store {
 public:
  // Shares ownership with the caller, so a test can keep its own pointer to the real store and
  // look at the rows while the wrapper is failing.
  explicit FlakyStore(std::shared_ptr<store::Store> db) : db_(std::move(db)) {}
  std::atomic<int> putsUntilFailure{-1};  // the put after this many succeeds fails; -1: never
  std::atomic<bool> failList{false};
  std::atomic<bool> failDelete{false};

  // The switch is read on each call, so a test can break the listing between two requests and mend
  // it again without building a new server.
  base::Result<std::vector<types::Product>> ListProducts() override {
    if (failList) return base::Error::make("disk I/O error");
    return db_->ListProducts();
  }
  // With the counter at 1, the first put lowers it to 0 and goes through, and the second finds 0
  // and fails. The counter then stays at 0, so later puts fail too until the test sets it again.
  // At -1 neither branch is taken and puts are simply forwarded.
  base::Result<types::Product> PutProduct(types::Product p) override {
    if (putsUntilFailure == 0) return base::Error::make("database is locked");
    if (putsUntilFailure > 0) --putsUntilFailure;
    return db_->PutProduct(std::move(p));
  }
  // A refused deletion never reaches the real store, so the row stays and a test can compare the
  // rows left with the count the route reports.
  base::Error DeleteProduct(const std::string& id) override {
    if (failDelete) return base::Error::make("database is locked");
    return db_->DeleteProduct(id);
  }
  base::Result<types::Product> GetProduct(const std::string& id) override { return db_->GetProduct(id); }

  // The rest as they are.
  base::Error SetSentences(const std::string& id, std::int64_t n) override { return db_->SetSentences(id, n); }
  base::Result<types::LiveSession> CreateSession(types::LiveSession s) override { return db_->CreateSession(s); }
  base::Error EndSession(const std::string& id, const std::string& status, const std::string& reason,
                         std::int64_t endedAt) override {
    return db_->EndSession(id, status, reason, endedAt);
  }
  base::Result<std::int64_t> FailDanglingSessions(const std::string& reason, std::int64_t at) override {
    return db_->FailDanglingSessions(reason, at);
  }
  base::Result<std::vector<types::LiveSession>> ListSessions(const std::string& roomID) override {
    return db_->ListSessions(roomID);
  }
  base::Result<std::vector<types::LiveSession>> ListSessionsBetween(std::int64_t from, std::int64_t to) override {
    return db_->ListSessionsBetween(from, to);
  }
  base::Result<std::int64_t> AppendRoomScriptRound(const std::string& roomID, const std::string& productID,
                                                   const std::vector<types::ScriptLine>& lines,
                                                   std::int64_t keep) override {
    return db_->AppendRoomScriptRound(roomID, productID, lines, keep);
  }
  base::Result<std::map<std::string, std::vector<store::ScriptRound>>> ListRoomScriptRounds(
      const std::string& roomID) override {
    return db_->ListRoomScriptRounds(roomID);
  }
  base::Error WriteRecords(const store::RecordWrite& w) override { return db_->WriteRecords(w); }
  base::Result<store::StoredRecord> ReadRecord(const std::string& id) override { return db_->ReadRecord(id); }
  base::Result<store::StoredRecord> ReadRecordPage(const std::string& id, const store::RecordPage& page) override {
    return db_->ReadRecordPage(id, page);
  }
  base::Result<std::optional<types::LiveSession>> NewestSession() override { return db_->NewestSession(); }
  base::Result<std::int64_t> CountRecordEntries(const std::string& roomID, types::RecordKind kind,
                                                std::int64_t since) override {
    return db_->CountRecordEntries(roomID, kind, since);
  }
  base::Result<std::vector<types::LiveSession>> EndDanglingSessions(const store::DanglingDecision& decide) override {
    return db_->EndDanglingSessions(decide);
  }
  base::Error KeepOperatorState(const std::string& id, const base::json::Value& state) override {
    return db_->KeepOperatorState(id, state);
  }
  base::Error KeepAlive(const std::string& id, std::int64_t at) override { return db_->KeepAlive(id, at); }
  base::Error KeepStopIntent(const std::string& id, const std::string& reason, std::int64_t at) override {
    return db_->KeepStopIntent(id, reason, at);
  }
  base::Result<std::vector<types::ScriptRule>> ListRules() override { return db_->ListRules(); }
  base::Result<types::ScriptRule> PutRule(types::ScriptRule r) override { return db_->PutRule(r); }
  base::Error DeleteRule(const std::string& id) override { return db_->DeleteRule(id); }
  base::Result<std::vector<types::ClonedVoice>> ListVoices() override { return db_->ListVoices(); }
  base::Result<types::ClonedVoice> GetVoice(const std::string& id) override { return db_->GetVoice(id); }
  base::Result<types::ClonedVoice> PutVoice(types::ClonedVoice v) override { return db_->PutVoice(v); }
  base::Error DeleteVoice(const std::string& id) override { return db_->DeleteVoice(id); }
  base::Result<std::vector<types::Room>> ListRooms() override { return db_->ListRooms(); }
  base::Result<types::Room> GetRoom(const std::string& id) override { return db_->GetRoom(id); }
  base::Result<types::Room> PutRoom(types::Room r) override { return db_->PutRoom(r); }
  base::Error DeleteRoom(const std::string& id) override { return db_->DeleteRoom(id); }
  base::Result<std::vector<types::RoomProduct>> ListRoomProducts(const std::string& roomID) override {
    return db_->ListRoomProducts(roomID);
  }
  base::Error SetRoomProducts(const std::string& roomID, const std::vector<types::RoomProduct>& items) override {
    return db_->SetRoomProducts(roomID, items);
  }
  base::Result<std::vector<types::RoomScriptLine>> ListRoomScripts(const std::string& roomID) override {
    return db_->ListRoomScripts(roomID);
  }
  base::Result<std::vector<types::RoomScriptLine>> SetRoomScript(
      const std::string& roomID, const std::string& productID,
      const std::vector<types::RoomScriptLine>& lines) override {
    return db_->SetRoomScript(roomID, productID, lines);
  }
  base::Result<std::vector<store::SessionLink>> ListSessionLinks(const std::string& roomID) override {
    return db_->ListSessionLinks(roomID);
  }
  base::Error Close() override { return db_->Close(); }

 private:
  // The same object as Api::sqlite; the two pointers differ only in whether the failure switches
  // apply.
  std::shared_ptr<store::Store> db_;
};

// A hand-set clock for the capture buffer.
struct FakeClock {
  // Shared with the functions that clock() returns, so a store() here is seen by a buffer built
  // earlier, and those functions stay valid even if this struct goes first.
  std::shared_ptr<std::atomic<long>> secs = std::make_shared<std::atomic<long>>(0);
  // Steady and wall time both come from the one counter, so ages and printed times move together:
  // with secs at 24 the steady clock stands 24 s after its epoch and the wall clock at 1700000024.
  base::TimeSource clock() const {
    return base::TimeSource(
        [s = secs] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(s->load()); },
        [s = secs] { return std::chrono::system_clock::from_time_t(1700000000 + s->load()); });
  }
};

// One server with its database, clock and log for a single test. The order of the members matters:
// each initializer uses those above it (folder, SQLite, wrapper, server, clock, handler), and
// destruction runs the other way, so the folder outlives the database file in it.
struct Api {
  testlib::TempDir dir;
  // EXPECT is used because ASSERT needs a function returning void, and this lambda returns the
  // store. A failed open is therefore recorded and leaves a null pointer.
  std::shared_ptr<store::SQLite> sqlite = [this] {
    auto s = store::NewSQLite(dir.path() + "/quillon.db");
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : nullptr;
  }();
  std::shared_ptr<FlakyStore> db = std::make_shared<FlakyStore>(sqlite);
  std::unique_ptr<Server> s = New(kToken, nullptr, db, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  FakeClock fc;
  // The buffer on the hand-set clock is put in place before the handler is built, so no request is
  // served with a buffer that runs on real time.
  HandlerFunc h = [this] {
    s->commerce.captures = std::make_shared<buyin::CaptureBuffer>(fc.clock());
    return s->Handler();
  }();
  std::vector<std::string> logs;

  // The sink keeps a pointer to this object, so an Api must not be moved or copied, and two of
  // them can't collect lines at the same time.
  Api() {
    base::set_log_sink([this](std::string_view line) { logs.emplace_back(line); });
  }
  // Taken out before the members are destroyed; a line logged later would otherwise be appended to
  // a vector that is gone.
  ~Api() { base::set_log_sink({}); }

  // Runs the handler in the calling thread with no socket, so the reply is complete on return and
  // its effects can be checked at once. The bearer token is the one the server was built with.
  httpserver::ResponseRecorder call(const std::string& method, const std::string& target,
                                    const std::string& body = "") {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    auto r = Request::withBody(method, target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return w;
  }
  // A body that doesn't parse fails the test but still yields a default Value, so the caller goes
  // on to its own checks.
  Value json(const httpserver::ResponseRecorder& w) {
    auto v = base::json::parse(w.body());
    EXPECT_TRUE(v.ok()) << w.body();
    return v.ok() ? *v : Value();
  }
  // Posts one captured answer with the request body {"page": page}; expects 204.
  void capture(const std::string& url, const std::string& answer, int page) {
    Value post = {{"url", url}, {"body", answer}};
    // Page 0 leaves "req" out altogether, which is how a test posts a capture whose request is
    // unknown. The inner body is a string holding JSON, not an object, as is the answer in "body".
    if (page > 0) post["req"] = {{"method", "POST"}, {"body", "{\"page\":" + std::to_string(page) + "}"}};
    auto w = call("POST", "/api/buyin/capture", base::json::marshal(post));
    EXPECT_EQ(w.code(), 204) << w.body();
    EXPECT_EQ(w.body(), "");
  }
  // Writes straight to SQLite, so preparing rows neither uses up putsUntilFailure nor trips over
  // it. ASSERT leaves only this helper on failure; the test itself carries on.
  void put(const std::string& id, const std::string& title) {
    types::Product p;
    p.ID = id;
    p.Title = title;
    ASSERT_TRUE(sqlite->PutProduct(p).ok());
  }
  // The stored ids, in order.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto list = sqlite->ListProducts();
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const auto& p : *list) out.push_back(p.ID);
    }
    return out;
  }
  bool logged(std::string_view text) const {
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Imported products are stored under this id, built from the console's product id. The deletions
// tell them from typed ones such as "p-typed", so a row put under idOf("gone") stands for an
// earlier import.
std::string idOf(std::string_view key) { return "buyin-" + buyin::shortHash(key); }

// The id and title are pasted in without escaping, so neither may hold a quote or a backslash. The
// price of 1990 is what the import stores as "19.9".
std::string card(const std::string& id, const std::string& title) {
  return R"({"product_card":{"product_id":")" + id + R"(","base_product_info":{"title":")" + title +
         R"(","price":1990}}})";
}

// Writes has_more both in the data and in the card group, with the same value. Keys {"a","b"} give
// two cards with one comma between them; an empty list still gives one group, with no cards in it,
// which counts as a cart answer.
std::string cartAnswer(const std::vector<std::string>& keys, bool hasMore) {
  std::string list;
  for (const auto& k : keys) list += (list.empty() ? "" : ",") + card(k, "商品" + k);
  std::string more = hasMore ? "true" : "false";
  return R"({"code":0,"data":{"has_more":)" + more + R"(,"cart_view_card":[{"has_more":)" + more +
         R"(,"card_list":[)" + list + "]}]}}";
}

// Takes a copy and returns it ordered, because the ids end in hashes and their stored order says
// nothing about the order of import.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BuyinRoutes, CartOfThreePagesSyncsOnceAfterTheLast) {
  Api api;
  api.put("p-typed", "手填");
  api.put(idOf("gone"), "已下架");
  // An earlier import of b with an old title: it must be overwritten by page 1 and not be deleted
  // by the sync.
  api.put(idOf("b"), "旧标题");

  api.capture(kCartURL, cartAnswer({"a", "b"}, true), 1);
  api.capture(kCartURL, cartAnswer({"c"}, true), 2);
  // Nothing is deleted before the last page.
  EXPECT_EQ(sorted(api.ids()), sorted({"p-typed", idOf("gone"), idOf("a"), idOf("b"), idOf("c")}));
  // The last page closes the cart. The keys seen are a, b, c and d, so "gone" is the one imported
  // id left over and removed=1, while "p-typed" is not an import and stays.
  api.capture(kCartURL, cartAnswer({"d"}, false), 3);
  EXPECT_EQ(sorted(api.ids()), sorted({"p-typed", idOf("a"), idOf("b"), idOf("c"), idOf("d")}));
  EXPECT_TRUE(api.logged("[buyin] cart page=3 items=1 has_more=false removed=1"));
  EXPECT_TRUE(api.logged("[buyin] cart page=1 items=2 has_more=true removed=0"));

  // The import replaced the stored product of the same id.
  auto b = api.sqlite->GetProduct(idOf("b"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Title, "商品b");
  EXPECT_EQ(b->Price, "19.9");
  EXPECT_EQ(b->Notes, "百应ID:b");

  auto caps = api.json(api.call("GET", "/api/buyin/captures"));
  ASSERT_EQ(caps.size(), 3u);
  // The list runs from the oldest capture to the newest, so index 0 is page 1 with its two
  // products and index 2 is page 3 with one.
  EXPECT_EQ(caps[0]["url"], kCartURL);
  EXPECT_EQ(caps[0]["products"], 2);
  EXPECT_EQ(caps[2]["products"], 1);
  EXPECT_EQ(caps[2]["req"]["body"], "{\"page\":3}");

  // A later one-page cart syncs at once; a request without a body counts as page 1.
  api.capture(kCartURL, cartAnswer({"a"}, false), 0);
  // b, c and d are gone although the previous cart had them: a finished sync starts the next cart
  // with no remembered keys.
  EXPECT_EQ(sorted(api.ids()), sorted({"p-typed", idOf("a")}));
}

TEST(BuyinRoutes, EmptyCartDeletesImportedOnly) {
  Api api;
  api.put("p-typed", "手填");
  api.put(idOf("x"), "导入1");
  api.put(idOf("y"), "导入2");
  // The card list is present but empty, which is a valid answer meaning an empty cart. An answer
  // without the list, as in the next test, must not be read that way.
  api.capture(kCartURL, R"({"code":0,"data":{"has_more":false,"cart_view_card":[]}})", 1);
  EXPECT_EQ(api.ids(), std::vector<std::string>{"p-typed"});
  EXPECT_TRUE(api.logged("removed=2"));
}

// An answer of a cart address that is not a cart answer (an error of the console, a page that
// is no JSON) deletes nothing, also when it comes as the last page of a cart being read.
TEST(BuyinRoutes, NonCartAnswerFromCartAddressDeletesNothing) {
  // Ways to miss being a cart answer: an error code with null data, a success code without the
  // card list, an object with neither code nor data, HTML, and an empty body.
  const char* strays[] = {
      R"({"code":10008,"msg":"系统繁忙，请稍后再试","data":null})",
      R"({"code":0,"data":{}})",
      R"({"st":1,"msg":"need login"})",
      "<html><body>502 Bad Gateway</body></html>",
      "",
  };
  for (const char* stray : strays) {
    SCOPED_TRACE(stray);
    // A fresh Api for each stray, so that neither rows nor log lines of an earlier round can
    // satisfy the checks of this one.
    Api api;
    api.put("p-typed", "手填");
    api.put(idOf("x"), "导入1");
    api.put(idOf("y"), "导入2");
    api.capture(kCartURL, stray, 1);  // alone
    api.capture(kCartURL, cartAnswer({"x"}, true), 1);
    api.capture(kCartURL, stray, 2);  // as the last page of a cart being read
    // y is on no page read so far and would go if the stray had ended the cart. Its survival shows
    // that an unrecognised answer isn't taken for a last page.
    EXPECT_EQ(sorted(api.ids()), sorted({"p-typed", idOf("x"), idOf("y")}));
    EXPECT_TRUE(api.logged("cart sync skipped"));
    // The cart read goes on: its real last page syncs.
    api.capture(kCartURL, cartAnswer({}, false), 3);
    // x was seen on page 1 and stays, y was not and goes. The stray between them therefore did not
    // clear the keys already collected.
    EXPECT_EQ(sorted(api.ids()), sorted({"p-typed", idOf("x")}));
  }
}

// Products found by the generic reader in a stray answer of a cart being read are stored and
// survive that cart's sync.
TEST(BuyinRoutes, StrayProductsJoinTheCartBeingRead) {
  Api api;
  api.capture(kCartURL, cartAnswer({"a"}, true), 1);
  // The list sits under "result" rather than in cart cards. Had g been stored without joining the
  // cart's keys, page 3 would delete it as an imported product not seen.
  api.capture(kCartURL, R"({"code":0,"result":{"list":[{"product_id":"g","title":"通用"}]}})", 2);
  api.capture(kCartURL, cartAnswer({"b"}, false), 3);
  EXPECT_EQ(sorted(api.ids()), sorted({idOf("a"), idOf("b"), idOf("g")}));
}

TEST(BuyinRoutes, OtherAddressesAreBufferedOnly) {
  Api api;
  api.put(idOf("x"), "导入");
  const std::string search = "https://buyin.jinritemai.com/api/anchor/search/list?kw=杯";
  api.capture(search, R"({"data":{"list":[{"product_id":"s","title":"搜索结果"}]}})", 1);
  // The answer does hold a product, yet s isn't stored, and x isn't deleted either: for other
  // addresses the import and the sync are both left out.
  EXPECT_EQ(api.ids(), std::vector<std::string>{idOf("x")});
  // The log line drops the query. The size is in bytes, not characters: the four Chinese
  // characters take three bytes each in UTF-8, so 49 + 12 = 61.
  EXPECT_TRUE(api.logged("[buyin] skip https://buyin.jinritemai.com/api/anchor/search/list (61 bytes)"));
  auto caps = api.json(api.call("GET", "/api/buyin/captures"));
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0]["url"], search);
  EXPECT_EQ(caps[0]["products"], 0);
  // The clock still stands at 0 s. The expected text goes through the same local-time formatter,
  // so the check holds in any time zone.
  EXPECT_EQ(caps[0]["at"], buyin::rfc3339Local(std::chrono::system_clock::from_time_t(1700000000)));
  // Capitals in the path still make it a cart address.
  api.capture("https://buyin.jinritemai.com/API/Selection_Cart_PC_API/CARD/list", cartAnswer({"c"}, false), 1);
  EXPECT_EQ(api.ids(), std::vector<std::string>{idOf("c")});
}

TEST(BuyinRoutes, UnreadableBodiesChangeNothing) {
  Api api;
  api.put(idOf("x"), "导入");
  // In turn: nothing, cut-off JSON, an array, a url that is a number, and a body that is an object
  // instead of a string. The sender still gets 204 for each.
  for (const char* bad : {"", "{", "[1]", R"({"url":5,"body":"{}"})", R"({"url":"u","body":{"data":1}})"}) {
    auto w = api.call("POST", "/api/buyin/capture", bad);
    EXPECT_EQ(w.code(), 204) << bad;
    EXPECT_EQ(w.body(), "") << bad;
  }
  EXPECT_TRUE(api.logged("[buyin] capture ignored, unreadable body"));
  // An empty buffer must be written as an empty array, not as null.
  EXPECT_EQ(api.call("GET", "/api/buyin/captures").body(), "[]\n");
  EXPECT_EQ(api.json(api.call("GET", "/api/buyin/status"))["captures"], 0);
  EXPECT_EQ(api.ids(), std::vector<std::string>{idOf("x")});

  // An unreadable heartbeat is recorded as an empty one: the window counts as open, not signed in.
  EXPECT_EQ(api.call("POST", "/api/buyin/heartbeat", R"({"url":"https://buyin/dash","login":false})").code(), 204);
  // The text "no" stands where a boolean belongs, which makes the whole heartbeat unreadable, its
  // address included.
  EXPECT_EQ(api.call("POST", "/api/buyin/heartbeat", R"({"url":"https://buyin/dash","login":"no"})").code(), 204);
  auto st = api.json(api.call("GET", "/api/buyin/status"));
  EXPECT_EQ(st["windowOpen"], true);
  EXPECT_EQ(st["loggedIn"], false);
}

TEST(BuyinRoutes, StatusHeartbeatAndPurge) {
  Api api;
  auto st = api.call("GET", "/api/buyin/status");
  EXPECT_EQ(st.code(), 200);
  EXPECT_EQ(st.sentHeaders().get("Content-Type"), "application/json");
  // Compared as exact text, so it also fixes the key order, the closing newline and the empty
  // lastAt before a first capture.
  EXPECT_EQ(st.body(), R"({"captures":0,"lastAt":"","loggedIn":false,"products":0,"windowOpen":false})"
                       "\n");

  api.put("p-typed", "手填");
  api.capture(kCartURL, cartAnswer({"a", "b"}, false), 1);
  // "login" tells whether the page shows its login form, as the loginUI in the log line says.
  // False therefore speaks for being signed in.
  EXPECT_EQ(api.call("POST", "/api/buyin/heartbeat", R"({"url":"https://buyin.jinritemai.com/dashboard","login":false})")
                .code(),
            204);
  EXPECT_TRUE(api.logged("[buyin] heartbeat page -> https://buyin.jinritemai.com/dashboard (loginUI=false)"));
  // The heartbeat came at 0 s. At 24 s the window still counts as open and at 25 s it doesn't, so
  // the limit is an age below 25 s.
  api.fc.secs->store(24);
  std::string at = buyin::rfc3339Local(std::chrono::system_clock::from_time_t(1700000000));
  // lastAt remains the time of the capture, not of this request, and products is 2 because the
  // typed product isn't counted.
  EXPECT_EQ(api.call("GET", "/api/buyin/status").body(),
            R"({"captures":1,"lastAt":")" + at + R"(","loggedIn":true,"products":2,"windowOpen":true})" "\n");
  api.fc.secs->store(25);
  auto gone = api.json(api.call("GET", "/api/buyin/status"));
  EXPECT_EQ(gone["windowOpen"], false);
  EXPECT_EQ(gone["loggedIn"], false);

  // A fresh heartbeat opens the window again, but a login address counts as not signed in even
  // when the page reports no login form.
  api.call("POST", "/api/buyin/heartbeat", R"({"url":"https://sso.douyin.com/passport/web/login","login":false})");
  auto passport = api.json(api.call("GET", "/api/buyin/status"));
  EXPECT_EQ(passport["windowOpen"], true);
  EXPECT_EQ(passport["loggedIn"], false);

  auto purged = api.call("DELETE", "/api/buyin/products");
  EXPECT_EQ(purged.code(), 200);
  EXPECT_EQ(purged.body(), "{\"deleted\":2}\n");
  EXPECT_TRUE(api.logged("[buyin] purged 2 imported products"));
  EXPECT_EQ(api.ids(), std::vector<std::string>{"p-typed"});
  // Purging again finds no imports and reports 0 rather than an error.
  EXPECT_EQ(api.call("DELETE", "/api/buyin/products").body(), "{\"deleted\":0}\n");
}

TEST(BuyinRoutes, StoreFailuresLoseNothing) {
  Api api;
  api.put(idOf("a"), "旧a");
  api.put(idOf("b"), "旧b");
  api.put(idOf("c"), "旧c");
  api.put(idOf("gone"), "已下架");
  // The second put fails: b and c are not stored, and the sync still counts them as in the cart.
  api.db->putsUntilFailure = 1;
  // Storing a brings the counter to 0, so b is refused and the rest is given up. The sync still
  // runs with a, b and c as seen, and removes just "gone".
  api.capture(kCartURL, cartAnswer({"a", "b", "c"}, false), 1);
  EXPECT_EQ(sorted(api.ids()), sorted({idOf("a"), idOf("b"), idOf("c")}));
  EXPECT_EQ(api.sqlite->GetProduct(idOf("a"))->Title, "商品a");
  EXPECT_EQ(api.sqlite->GetProduct(idOf("b"))->Title, "旧b");
  EXPECT_TRUE(api.logged("rest of the answer not stored"));
  // Needed because the counter stays at 0 and would refuse further puts.
  api.db->putsUntilFailure = -1;

  // A failed listing deletes nothing, in the sync and in the purge; the status counts 0.
  api.db->failList = true;
  // With a working listing this empty cart would delete the three remaining imports. Without one
  // the sync can't tell which rows exist and must leave them.
  api.capture(kCartURL, cartAnswer({}, false), 1);
  EXPECT_EQ(api.json(api.call("GET", "/api/buyin/status"))["products"], 0);
  EXPECT_EQ(api.call("DELETE", "/api/buyin/products").body(), "{\"deleted\":0}\n");
  api.db->failList = false;
  EXPECT_EQ(api.ids().size(), 3u);

  // Failed deletions are not counted.
  api.db->failDelete = true;
  // The listing works here and finds three imports, but each deletion is refused, so the count
  // must come from successful deletions and not from the rows found.
  EXPECT_EQ(api.call("DELETE", "/api/buyin/products").body(), "{\"deleted\":0}\n");
  api.db->failDelete = false;
  EXPECT_EQ(api.ids().size(), 3u);
}

// Captures, heartbeats and reads arrive at the same time from many tasks.
TEST(BuyinRoutes, ConcurrentPostsAndReads) {
  Api api;
  std::vector<std::thread> posters;
  for (int t = 0; t < 6; ++t) {
    // t is copied because the loop changes it while the threads run; api can be a reference
    // because the threads are joined before it is destroyed.
    posters.emplace_back([&api, t] {
      for (int i = 0; i < 20; ++i) {
        std::string post = base::json::marshal(
            Value{{"url", "https://buyin/other?t=" + std::to_string(t)}, {"body", std::to_string(i)}});
        api.call("POST", "/api/buyin/capture", post);
        api.call("POST", "/api/buyin/heartbeat", R"({"url":"https://buyin/p)" + std::to_string(t) + R"("})");
        (void)api.call("GET", t % 2 ? "/api/buyin/status" : "/api/buyin/captures");
      }
    });
  }
  // The totals below are exact only after the last poster has finished, and destroying a thread
  // that isn't joined would end the program.
  for (auto& p : posters) p.join();
  auto st = api.json(api.call("GET", "/api/buyin/status"));
  // 6 threads with 20 posts each make 120. The status counts captures received, while the list
  // below holds no more than kMaxCaptures, so a lost update shows here even after old entries were
  // dropped.
  EXPECT_EQ(st["captures"], 120);
  EXPECT_EQ(api.json(api.call("GET", "/api/buyin/captures")).size(), buyin::kMaxCaptures);
}

// Over the wire: a 300,000-byte answer is imported whole and kept cut.
TEST(BuyinRoutes, LargeAnswerKeptCutImportedWhole) {
  Api api;
  // Declared after api, so the server stops before the handler and the store it uses are
  // destroyed.
  testlib::TestServer srv{api.h};
  std::string pad(300000, 'x');
  // The padding comes before the data, so the product lies beyond the part that is kept. Importing
  // from the cut text would find no complete JSON and no product.
  std::string answer = R"({"code":0,"pad":")" + pad + R"(","data":{"has_more":false,"cart_view_card":[{"card_list":[)" +
                       card("late", "尾部商品") + "]}]}}";
  std::string post = base::json::marshal(Value{{"url", kCartURL}, {"body", answer}});
  // Content-Length must be the size of the marshalled post, which is longer than the answer
  // because quotes inside the string are escaped.
  std::string req = "POST /api/buyin/capture HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(post.size()) +
                    "\r\n\r\n" + post;
  auto r = testlib::httpExchange(srv.port(), req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(api.ids(), std::vector<std::string>{idOf("late")});
  auto items = api.s->commerce.captures->list();
  ASSERT_EQ(items.size(), 1u);
  // The marker is added after the kept bytes, so the stored text is longer than kMaxBodyKeep by
  // the marker's length.
  EXPECT_EQ(items[0].Body, answer.substr(0, buyin::kMaxBodyKeep) + "…(truncated)");
  EXPECT_EQ(items[0].N, 1);
  EXPECT_TRUE(items[0].Req.is_null());
  // No "req" was posted, so the key has to be missing from the output rather than present as null.
  EXPECT_EQ(base::json::marshal(items[0]).find("\"req\""), std::string::npos);
}

}  // namespace buyin_routes_test
}  // namespace httpapi

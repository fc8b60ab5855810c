// The product and virtual-host routes over a real database in a temporary folder.
#include <gtest/gtest.h>

#include "base/json.h"
#include "httpapi/server.h"
#include "re2/re2.h"
#include "store/store.h"
#include "testlib/process.h"

namespace httpapi {
namespace records_test {

// Sends requests through the server's complete handler, so routing, the bearer token, JSON
// decoding and the SQLite store are exercised together. Products and rules share their handler
// templates, so two of the tests loop over a table of both kinds and expect the same answers from
// each. An Api holds one server with its own database; state passes from one call to the next only
// through that server and its store.
const char* const kToken = "tok";

// Member order matters: the database opens inside dir, the server takes the database, and the
// handler comes from the server. Destruction runs the other way, so dir outlives them all.
struct Api {
  testlib::TempDir dir;
  // EXPECT is used because ASSERT cannot return from a lambda that yields a value; a failed open
  // is recorded and leaves db null.
  std::shared_ptr<store::SQLite> db = [this] {
    auto s = store::NewSQLite(dir.path() + "/quillon.db");
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? *s : nullptr;
  }();
  std::unique_ptr<Server> s = New(kToken, nullptr, db, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  HandlerFunc h = s->Handler();

  httpserver::ResponseRecorder call(const std::string& method, const std::string& target,
                                    const std::string& body = "") {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    auto r = Request::withBody(method, target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return w;
  }
  base::json::Value json(const httpserver::ResponseRecorder& w) {
    auto v = base::json::parse(w.body());
    EXPECT_TRUE(v.ok()) << w.body();
    return v.ok() ? *v : base::json::Value();
  }
};

struct Kind {
  const char* path;
  const char* prefix;
  const char* nameKey;
};
const Kind kKinds[] = {{"/api/products", "p", "title"}, {"/api/rules", "r", "name"}};

TEST(Records, CreateListSaveDelete) {
  for (const Kind& k : kKinds) {
    // A new database for each kind, so the empty list and the counts below start from zero.
    Api api;
    SCOPED_TRACE(k.path);
    auto empty = api.call("GET", k.path);
    EXPECT_EQ(empty.code(), 200);
    EXPECT_EQ(empty.body(), "[]\n");
    EXPECT_EQ(empty.sentHeaders().get("Content-Type"), "application/json");

    // An id in the body is ignored; keys match without regard to case.
    std::string body = std::string("{\"id\":\"mine\",\"") + k.nameKey + "\":\"一号\",\"ENABLED\":true}";
    auto created = api.call("POST", k.path, body);
    ASSERT_EQ(created.code(), 200) << created.body();
    auto rec = api.json(created);
    std::string id = rec["id"];
    // The match covers the whole id: "p-k3x9-00ff12ab" would pass for a product, the body's "mine"
    // would not.
    EXPECT_TRUE(RE2::FullMatch(id, std::string(k.prefix) + R"(-[0-9a-z]+-[0-9a-f]{8})")) << id;
    EXPECT_EQ(rec[k.nameKey], "一号");

    // PUT under an id that does not exist creates that record; the body's id is ignored.
    auto put = api.call("PUT", std::string(k.path) + "/x-1", std::string("{\"id\":\"other\",\"") + k.nameKey + "\":\"二\"}");
    ASSERT_EQ(put.code(), 200) << put.body();
    EXPECT_EQ(api.json(put)["id"], "x-1");
    auto put2 = api.call("PUT", std::string(k.path) + "/x-1", std::string("{\"") + k.nameKey + "\":\"三\"}");
    EXPECT_EQ(api.json(put2)[k.nameKey], "三");

    auto list = api.json(api.call("GET", k.path));
    // Two records: the created one and x-1, whose second PUT replaced the first. ASSERT stops here
    // because the next lines index into the list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], id);  // ids sort: "p-…"/"r-…" before "x-1"
    EXPECT_EQ(list[1][k.nameKey], "三");

    auto del = api.call("DELETE", std::string(k.path) + "/" + id);
    EXPECT_EQ(del.code(), 204);
    EXPECT_EQ(del.body(), "");
    auto again = api.call("DELETE", std::string(k.path) + "/" + id);
    EXPECT_EQ(again.code(), 404);
    EXPECT_EQ(again.body(), "{\"error\":\"not found\"}\n");
    EXPECT_EQ(api.json(api.call("GET", k.path)).size(), 1u);
  }
}

TEST(Records, BadBodiesAnswer400AndStoreNothing) {
  for (const Kind& k : kKinds) {
    Api api;
    SCOPED_TRACE(k.path);
    // "id":5 fails although a body's id is ignored, since decoding checks its type before
    // saveWithID overwrites it. The last body has a number under both name keys, so it fails for
    // either kind.
    for (const char* bad : {"", "{", "[]", "{\"id\":5}", "{\"title\":1,\"name\":2}"}) {
      auto w = api.call("POST", k.path, bad);
      EXPECT_EQ(w.code(), 400) << bad << " -> " << w.body();
      EXPECT_TRUE(api.json(w).contains("error")) << w.body();
    }
    EXPECT_EQ(api.call("GET", k.path).body(), "[]\n");
    // "{}" creates a record with empty fields.
    auto ok = api.call("POST", k.path, "{}");
    EXPECT_EQ(ok.code(), 200);
    EXPECT_EQ(api.json(ok)[k.nameKey], "");
  }
}

TEST(Records, HostFieldsRoundTrip) {
  Api api;
  auto w = api.call("POST", "/api/rules",
                    R"({"name":"小美","template":"t","enabled":true,"voice":"v1","ttsPreset":"hype","ttsStyle":"s",)"
                    R"("kind":"seller","gender":"female","age":"youth","category":"美妆","group":"g"})");
  ASSERT_EQ(w.code(), 200);
  auto listed = api.json(api.call("GET", "/api/rules"))[0];
  auto sent = api.json(w);
  EXPECT_EQ(listed, sent);
  EXPECT_EQ(listed["enabled"], true);
  EXPECT_EQ(listed["group"], "g");
  // The eleven fields sent plus the id the store made. A further field in the rule's JSON changes
  // this count.
  EXPECT_EQ(listed.size(), 12u);
}

}  // namespace records_test
}  // namespace httpapi

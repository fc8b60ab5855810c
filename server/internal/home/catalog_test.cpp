// The model catalogue and its cache, with an injected clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.h"
#include "home/home.h"
#include "testlib/context.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"

namespace home {
namespace {

using testlib::FakeHttpServer;
using testlib::Reply;
using namespace std::chrono_literals;

using testlib::bg;

const char* const kCatalog = "/api/v1/model-gateway/catalog";

// The cache reads now through a captured this, so a test moves time by changing now. A Fixture
// must stay where it was built, because the cache of a copy would still read the first one's
// clock.
struct Fixture {
  FakeHttpServer srv;
  testlib::TempDir dir;
  std::shared_ptr<Manager> m;
  base::TimePoint now{};
  std::shared_ptr<ModelCache> cache;

  Fixture() {
    config::Services services;
    services.HomeBase = srv.baseURL();
    m = NewManager(dir.path() + "/session.json", services);
    cache = NewModelCache(m, kModelTTL, [this] { return now; });
  }

  // Login returns an error value that tests true on failure, hence ASSERT_FALSE for success. The
  // token is pasted in unescaped: "A" gives {"code":0,"data":{"token":"A"}}.
  void signIn(const std::string& token) {
    srv.on("POST", "/api/v1/auth/login/password",
           Reply{.body = R"({"code":0,"data":{"token":")" + token + "\"}}"});
    ASSERT_FALSE(m->Login(bg(), "1", "pw"));
  }
  // Counts by path, because the server's record also holds the sign-in requests.
  std::size_t catalogCalls() const {
    std::size_t n = 0;
    for (const auto& r : srv.requests()) n += r.path == kCatalog;
    return n;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const Model& x : cache->Get(bg())) out.push_back(x.ID);
    return out;
  }
};

const std::vector<std::string> kBuiltinIDs = {
    "glm-5.3-flash",     "qwen3.7-plus",         "qwen3.7-max",         "qwen3.8-max",
    "minimax-m3.1-flash", "deepseek-v4.1-flash", "cosyvoice-v3-plus",   "cosyvoice-v3.5-flash",
    "cosyvoice-v3.5-plus", "qwen-audio-3.0-tts-flash"};

// Three entries for three rules: m1 has no label, the second has an empty id, and m2 has no
// category.
const char* const kTwo =
    R"({"data":{"models":[{"id":"m1","category":"文本","capabilities":["chat"]},{"id":"","label":"nameless"},)"
    R"({"id":"m2","label":"Two","capabilities":[]}]}})";

TEST(Catalog, SignedOutGivesTheBuiltInRows) {
  Fixture f;
  EXPECT_EQ(f.ids(), kBuiltinIDs);
  EXPECT_EQ(f.srv.requestCount(), 0u);
  // Capabilities that were never set encode as null, which is distinct from the empty array of a
  // fetched model.
  auto v = base::json::to_value(f.cache->Get(bg()));
  EXPECT_EQ(v[0].dump(), R"({"id":"glm-5.3-flash","label":"GLM5.3Flash","category":"文本","capabilities":null})");
  EXPECT_EQ(v[9]["label"], "QwenAudio3.0TTSFlash");
  EXPECT_EQ(v[9]["category"], "语音");
}

TEST(Catalog, FetchKeepsOrderLabelsByIdAndDropsNameless) {
  Fixture f;
  f.srv.on("GET", kCatalog, Reply{.body = kTwo});
  auto got = FetchCatalog(bg(), f.srv.baseURL(), "TOK");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(base::json::encode(*got),
            R"([{"id":"m1","label":"m1","category":"文本","capabilities":["chat"]},)"
            R"({"id":"m2","label":"Two","category":"","capabilities":[]}])");
  EXPECT_EQ(f.srv.requests()[0].header("Authorization"), "Bearer TOK");

  f.srv.on("GET", kCatalog, Reply{.status = 502, .body = "<html>"});
  EXPECT_FALSE(FetchCatalog(bg(), f.srv.baseURL(), "TOK").ok());
}

TEST(Catalog, CachedForTheTimeToLiveThenFetchedAgain) {
  Fixture f;
  f.signIn("A");
  f.srv.on("GET", kCatalog, Reply{.body = kTwo});
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(f.catalogCalls(), 1u);

  // One nanosecond short of the time to live still counts as fresh, so no second call is made.
  f.now += kModelTTL - 1ns;
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(f.catalogCalls(), 1u);

  // Stale: the service fails, so the last good list stays, and every Get tries again.
  f.now += 1ns;
  // The age is now exactly kModelTTL, which already counts as stale.
  f.srv.on("GET", kCatalog, Reply{.status = 500, .body = "down"});
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"m1", "m2"}));
  // One call from the first fetch and two from the failed retries: a failure does not restart the
  // time to live.
  EXPECT_EQ(f.catalogCalls(), 3u);

  // An empty list is no success either.
  f.srv.on("GET", kCatalog, Reply{.body = R"({"data":{"models":[]}})"});
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(f.catalogCalls(), 4u);

  // A sign-in while running: the next fetch carries the new token.
  f.signIn("B");
  // The clock need not move here, since no fetch has succeeded since the list went stale.
  f.srv.on("GET", kCatalog, Reply{.body = R"({"data":{"models":[{"id":"m3"}]}})"});
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"m3"}));
  EXPECT_EQ(f.srv.requests().back().header("Authorization"), "Bearer B");

  // Signed out, the last list is still served.
  ASSERT_FALSE(f.m->Logout());
  // Makes m3 stale, so only the missing session can explain why no further call is made.
  f.now += kModelTTL;
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"m3"}));
  // The total is 1 first fetch, 2 failures, 1 empty list and 1 fetch as B; the signed-out Get adds
  // none.
  EXPECT_EQ(f.catalogCalls(), 5u);
}

TEST(Catalog, FailingServiceWithNothingCachedGivesTheBuiltInRows) {
  const Reply replies[] = {
      Reply{.status = 500, .body = R"({"error":{"message":"x"}})"},
      Reply{.body = R"({"data":{"models":[]}})"},
      Reply{.body = "not json"},
  };
  for (const Reply& r : replies) {
    // A new fixture for each reply keeps the cache empty, so no earlier list can stand in for the
    // built-in one.
    Fixture f;
    f.signIn("A");
    f.srv.on("GET", kCatalog, r);
    EXPECT_EQ(f.ids(), kBuiltinIDs) << r.body;
    EXPECT_EQ(f.catalogCalls(), 1u);
  }
}

}  // namespace
}  // namespace home

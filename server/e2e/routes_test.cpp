// Every route of the documented table reaches a handler of the built program: a request with
// the token, a made-up id and no body gets the route's own answer (a record, a JSON error, 204,
// …), never the router's plain "404 page not found" or a 405 for a method it lacks.
#include <gtest/gtest.h>

#include "harness.h"
#include "re2/re2.h"
#include "testlib/route_table.h"

namespace routes_test {

TEST(Routes, EveryRouteOfTheTableReachesItsHandler) {
  e2e::Fakes fakes;
  e2e::Home home;
  home.writeConfig(e2e::fakeConfig(fakes));
  e2e::Server s(home, fakes);
  ASSERT_TRUE(s.ok()) << s.startupError();

  for (const std::string& route : testlib::apiRouteTable()) {
    const auto blank = route.find(' ');
    const std::string method = route.substr(0, blank);
    std::string path = route.substr(blank + 1);
    RE2::GlobalReplace(&path, R"(\{[^}]+\})", "no-such-id");
    const e2e::Reply r = s.call(method, path);
    EXPECT_NE(r.status, 0) << route;
    EXPECT_NE(r.status, 405) << route << ": " << r.body;
    EXPECT_NE(r.body, "404 page not found\n") << route;
  }
  // The router's own answers, for contrast: an unknown path and a method a path lacks.
  EXPECT_EQ(s.call("GET", "/api/no-such-route").body, "404 page not found\n");
  const e2e::Reply patch = s.call("PATCH", "/api/products/x");
  EXPECT_EQ(patch.status, 405);
  // Still alive after every route was called once.
  EXPECT_EQ(s.call("GET", "/api/health").status, 200);
  EXPECT_EQ(s.sanitizerReports(), "");
}

}  // namespace routes_test

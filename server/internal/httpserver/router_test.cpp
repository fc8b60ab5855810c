/*
 * Drives the router with constructed requests and a ResponseRecorder, then checks status, body and
 * headers. Both tests start from the route table that sample builds. Its handlers echo their own
 * name and path values, so a response body shows which route ran and what it was given.
 */
#include "httpserver/router.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace router_test {

Router sample() {
  Router m;
  auto reply = [](std::string name, std::vector<std::string> keys) {
    return [name, keys](ResponseWriter& w, Request& r) {
      std::string out = name;
      for (const auto& k : keys) out += "|" + k + "=" + r.pathValue(k);
      (void)w.write(out);
    };
  };
  // An error converts to true, so EXPECT_FALSE here means the route was accepted.
  EXPECT_FALSE(m.handle("GET", "/a/{id}", reply("get", {"id"})));
  EXPECT_FALSE(m.handle("PUT", "/a/{id}", reply("put", {"id"})));
  EXPECT_FALSE(m.handle("POST", "/a/{id}/x/gen", reply("gen", {"id"})));
  EXPECT_FALSE(m.handle("PUT", "/a/{id}/x/{pid}", reply("putx", {"id", "pid"})));
  EXPECT_FALSE(m.handle("GET", "/b", reply("b", {})));
  return m;
}

TEST(Router, MatchesMostSpecificRouteOrAnswers404And405) {
  Router m = sample();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    // An empty string expects no Allow value, as for all but the 405 cases.
    const char* allow;
  } cases[] = {
      {"GET", "/a/1", 200, "get|id=1", ""},
      {"HEAD", "/a/1", 200, "get|id=1", ""},
      {"PUT", "/a/%2F%20x", 200, "put|id=/ x", ""},
      {"DELETE", "/a/1", 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
      {"POST", "/a/7/x/gen", 200, "gen|id=7", ""},
      {"PUT", "/a/7/x/gen", 200, "putx|id=7|pid=gen", ""},
      {"GET", "/a/7/x/gen", 405, "Method Not Allowed\n", "POST, PUT"},
      {"GET", "/a/", 404, "404 page not found\n", ""},
      {"GET", "/a/1/", 404, "404 page not found\n", ""},
      {"GET", "/b/", 404, "404 page not found\n", ""},
      {"GET", "/c", 404, "404 page not found\n", ""},
      {"GET", "*", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    Request r(c.method, c.target, {});
    ResponseRecorder w;
    m.serve(w, r);
    std::string what = std::string(c.method) + " " + c.target;
    EXPECT_EQ(w.code(), c.status) << what;
    EXPECT_EQ(w.body(), c.body) << what;
    EXPECT_EQ(w.sentHeaders().get("Allow"), c.allow) << what;
    if (c.status != 200) {
      EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8") << what;
    }
  }
}

TEST(Router, RefusesBadOrConflictingPatterns) {
  Router m = sample();
  auto h = [](ResponseWriter&, Request&) {};
  // The last pattern is well formed but has the shape of the registered GET "/a/{id}"; the others
  // are malformed.
  for (const char* p : {"a", "", "/a/{}", "/a/x{y}", "/a/{id}/{id}", "/a/{other}"}) {
    EXPECT_TRUE(m.handle("GET", p, h)) << p;
  }
  // The same pattern is accepted under DELETE, because a conflict needs an equal method too.
  EXPECT_FALSE(m.handle("DELETE", "/a/{other}", h));
}

}  // namespace router_test
}  // namespace httpserver

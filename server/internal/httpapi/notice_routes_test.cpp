// The start-up notices: kept across restarts, one a copy, a dismissal remembered for good.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpapi/notices.h"
#include "httpapi/server.h"
#include "testlib/process.h"

namespace httpapi {
namespace notice_routes_test {

constexpr char kToken[] = "t0ken";

Notice notice(const std::string& id, const std::string& copy) { return Notice{id, "提示 " + id, copy, 1}; }

std::vector<std::string> ids(Notices& n) {
  std::vector<std::string> out;
  for (const Notice& x : n.list()) out.push_back(x.ID);
  return out;
}

// The files of one machine's notices; each Notices over them is one start of the server.
struct Files {
  testlib::TempDir dir;
  std::string notices = dir.path() + "/notices.json";
  std::string dismissed = dir.path() + "/notices-dismissed.json";
  std::unique_ptr<Notices> start() { return std::make_unique<Notices>(notices, dismissed); }
};

// A copy found again at a later start is told of unless a notice names it already or its notice
// was dismissed, at any start since.
TEST(Notices, ACopyIsToldOfOnceAndADismissalStaysFinal) {
  Files f;
  {
    auto n = f.start();
    n->add(notice("config-1", "/a/config.json.damaged-1"));
    EXPECT_EQ(n->addUnlessKnown(
                  {notice("config-1", "/a/config.json.damaged-1"), notice("config-2", "/a/config.json.damaged-2")}),
              1u);
    EXPECT_EQ(ids(*n), (std::vector<std::string>{"config-1", "config-2"}));
    EXPECT_FALSE(n->dismiss("config-1"));
    EXPECT_TRUE(base::is(n->dismiss("config-1"), ErrNoNotice));
  }
  auto n = f.start();
  EXPECT_EQ(ids(*n), std::vector<std::string>{"config-2"});
  // The next start finds both copies again: the dismissed one stays dismissed.
  EXPECT_EQ(n->addUnlessKnown(
                {notice("config-1", "/a/config.json.damaged-1"), notice("config-2", "/a/config.json.damaged-2")}),
            0u);
  EXPECT_EQ(ids(*n), std::vector<std::string>{"config-2"});
  EXPECT_EQ(testlib::readFile(f.dismissed), "[\"/a/config.json.damaged-1\"]");
}

// A dismissal that cannot be remembered keeps its notice: dropped without a trace, it would come
// back at the next start. The page gets a Chinese answer, the log the detail.
TEST(Notices, ADismissalThatCannotBeRememberedKeepsItsNotice) {
  testlib::TempDir dir;
  auto notices =
      std::make_shared<Notices>(dir.path() + "/notices.json", dir.path() + "/missing/notices-dismissed.json");
  notices->add(notice("database-_guest-1", "/a/accounts/_guest/quillon.db.damaged-1"));
  std::unique_ptr<Server> s = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  s->notices.notices = notices;
  HandlerFunc h = s->Handler();
  auto call = [&](const std::string& method, const std::string& target) {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    auto r = Request::withBody(method, target, hs, "");
    httpserver::ResponseRecorder w;
    h(w, r);
    return std::to_string(w.code()) + " " + w.body();
  };
  EXPECT_EQ(call("DELETE", "/api/notices/database-_guest-1"),
            "500 {\"error\":\"没能记下这条提示已处理，请稍后再试\"}\n");
  EXPECT_EQ(ids(*notices), std::vector<std::string>{"database-_guest-1"});
  EXPECT_EQ(call("DELETE", "/api/notices/none"), "404 {\"error\":\"没有这条提示\"}\n");
}

}  // namespace notice_routes_test
}  // namespace httpapi

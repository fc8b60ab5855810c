// The console views on fixture consoles, their page scripts in the program's own web engine, and
// the poller relaying to the real quillon-server (fake chat and speech services behind it): the
// fixture cart's answers become "buyin-" products, the fixture dashboard's comments reach the
// comment feed and, with a room live, are answered by voice.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <mutex>

#include "consoles/console_profile.h"
#include "consoles/consoles.h"
#include "consoles/poll_records.h"
#include "consoles/poller.h"
#include "core/log.h"
#include "core/web_profile.h"
#include "harness.h"
#include "testlib/fake_http.h"

using namespace quillon;
using namespace std::chrono_literals;
using e2e::Json;

namespace {

// Waits for pred while the event loop runs, looking at it at least every 20 ms.
template <class Pred>
bool wait_until(Pred pred, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    if (pred()) return true;
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// The fake model's answer to a comment names the viewer and repeats the comment's last two
// characters (a marker); any other request gets the script.
std::string answer_line(const std::string& nick, const std::string& comment) {
  return nick + "你好，主播收到你的留言啦，" + e2e::lastChars(comment, 2) + "这款今天真的很划算哦";
}
std::string model_reply(const std::string& body) {
  auto v = base::json::parse(body);
  if (v.ok() && v->is_object() && (*v)["messages"].is_array()) {
    for (const Json& m : (*v)["messages"]) {
      if (!m.is_object() || m["role"] != "user" || !m["content"].is_string()) continue;
      const std::string content = m["content"].get<std::string>();
      if (content.find("<观众评论>") == std::string::npos) continue;
      return answer_line(e2e::between(content, "<观众昵称>", "</观众昵称>"), e2e::between(content, "<观众评论>", "</观众评论>"));
    }
  }
  return e2e::kScript;
}

const std::string kQuestion = "这个杯子能保温多久呀甲子";

// The Buyin cart page: the console asks for its selection cart in two pages, one by fetch and
// one by XHR, each signed with a token of the console's.
const char* const kCartPage = R"(<!doctype html><meta charset=utf-8><title>选品车</title><body>选品车<script>
const api = '/api/anchor/selection_cart_pc_api/card/list?verifyFp=v';
fetch(api, {method: 'POST', headers: {'Content-Type': 'application/json', 'x-secsdk-csrf-token': 'SECRET-CSRF'},
            body: JSON.stringify({page: 1})})
  .then(r => r.text())
  .then(() => {
    const x = new XMLHttpRequest();
    x.open('POST', api);
    x.setRequestHeader('Content-Type', 'application/json');
    x.setRequestHeader('x-secsdk-csrf-token', 'SECRET-CSRF');
    x.send(JSON.stringify({page: 2}));
  });
</script>)";

std::string cart_answer(int page) {
  auto card = [](const std::string& id, const std::string& title, int price) {
    return Json{{"product_card", {{"product_id", id}, {"base_product_info", {{"title", title}, {"price", price}}}}}};
  };
  Json cards = page == 1 ? Json::array({card("3601", "夏日冰丝凉席", 12900), card("3602", "便携榨汁杯", 5990)})
                         : Json::array({card("3603", "儿童防晒衣", 7900)});
  const bool more = page == 1;
  return base::json::marshal(
      Json{{"code", 0}, {"data", {{"has_more", more}, {"cart_view_card", Json::array({{{"has_more", more}, {"card_list", cards}}})}}}});
}

// The anchor dashboard: the interaction-comment card with a system line, then a viewer's lines
// one after another.
std::string dashboard_page() {
  return R"(<!doctype html><meta charset=utf-8><title>中控台</title>
<div class=card><div class=head><span>互动评论</span></div>
<div class=list id=list><div class=item><span>系统</span><span>欢迎来到直播间</span></div></div>
<input placeholder="发送评论"></div><script>
const rows = [['小王', '12', ')" + kQuestion + R"('], ['小王', '进入了直播间'], ['在线人数', '35%']];
let i = 0;
const timer = setInterval(() => {
  if (i >= rows.length) return clearInterval(timer);
  const row = document.createElement('div');
  row.className = 'item';
  for (const t of rows[i++]) row.appendChild(document.createElement('span')).textContent = t;
  document.getElementById('list').appendChild(row);
}, 300);
</script>)";
}

}  // namespace

class RelayTest : public QObject {
  Q_OBJECT

  std::mutex log_mu_;
  std::string log_;

 private Q_SLOTS:
  void initTestCase() {
    set_log_sink([this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_ += l;
    });
  }
  void cleanupTestCase() { set_log_sink({}); }

  void captures_and_comments_reach_the_server_and_are_answered_by_voice() {
    // The fixture consoles.
    testlib::FakeHttpServer buyin, anchor;
    const testlib::HeaderList html = {{"Content-Type", "text/html; charset=utf-8"}};
    buyin.on("GET", "/dashboard/merch-picking-cart", testlib::Reply{.headers = html, .body = kCartPage});
    buyin.on("POST", "/api/anchor/selection_cart_pc_api/card/list", [](const testlib::RecordedRequest& r) {
      const int page = r.body.find("\"page\":2") != std::string::npos ? 2 : 1;
      return testlib::Reply{.headers = {{"Content-Type", "application/json"}}, .body = cart_answer(page)};
    });
    anchor.on("GET", "/anchor/dashboard", testlib::Reply{.headers = html, .body = dashboard_page()});

    // The real server, matching the fixture dashboard's host, with fake model and speech.
    e2e::Fakes fakes;
    fakes.replyFor = model_reply;
    e2e::Home home;
    home.writeConfig(e2e::fakeConfig(fakes));
    e2e::LaunchOptions opts;
    opts.extraEnv["QUILLON_ANCHOR_ORIGIN"] = anchor.baseURL();
    e2e::Server server(home, fakes, opts);
    QVERIFY2(server.ok(), server.startupError().c_str());
    auto ws = server.ws();
    QVERIFY(ws.ok());
    e2e::EventLog events(std::move(ws).value());

    // A room goes live first, so that the comments are answered.
    const e2e::ShopSetup shop = e2e::makeShop(server, events);
    QVERIFY(!shop.room.empty());
    auto devices = server.call("GET", "/api/audio/devices");
    QVERIFY2(devices.status == 200 && devices.json.is_array() && !devices.json.empty(), devices.body.c_str());
    auto start = server.call("POST", shop.roomPath() + "/start",
                             Json{{"output", "pc"}, {"deviceId", devices.json[0]["id"]}, {"maxHours", 1}});
    QVERIFY2(start.status == 200, start.body.c_str());

    // The desktop side: the connection, the console views, the poller every 300 ms.
    AppState state;
    {
      std::lock_guard l(state.connection_mu);
      state.connection = Connection{server.port(), server.token()};
    }
    QTemporaryDir dir;
    auto profile = std::make_unique<ConsoleProfile>(web_profiles_dir(dir.path()));
    auto host = std::make_unique<QWidget>();
    host->resize(1280, 820);
    host->show();
    auto consoles = std::make_unique<Consoles>(state, *profile, host.get(),
                                               ConsoleOptions{.origins = {buyin.baseURL(), anchor.baseURL()}});
    std::mutex posts_mu;
    std::vector<std::pair<std::string, std::string>> posts;
    Poller poller(state, Poller::Options{
                             .period = 300ms,
                             .on_views =
                                 [&consoles](std::function<void()> job) {
                                   QMetaObject::invokeMethod(consoles.get(), std::move(job), Qt::QueuedConnection);
                                 },
                             .evaluate =
                                 [&consoles](std::string_view label, const std::string& script,
                                             std::function<void(std::string)> done) {
                                   return consoles->evaluate(label, script, std::move(done));
                                 },
                             .post =
                                 [&](const Connection& c, std::string path, std::string body) {
                                   {
                                     std::lock_guard l(posts_mu);
                                     posts.emplace_back(path, body);
                                   }
                                   post_sidecar(c, std::move(path), std::move(body));
                                 },
                         });
    poller.start();
    // One Buyin view: the server's cart sync takes the pages of one cart in order, and two views
    // loading the cart at the same moment would interleave theirs.
    QVERIFY(!consoles->buyin_embed(0, 0, 800, 600));
    QVERIFY(!consoles->open_anchor());

    // The cart's three products, imported under their "buyin-" ids.
    auto products = [&] {
      std::set<std::string> titles;
      for (const Json& p : server.call("GET", "/api/products").json) {
        if (p["id"].get<std::string>().starts_with("buyin-")) titles.insert(p["title"].get<std::string>());
      }
      return titles;
    };
    QVERIFY2(wait_until([&] { return products().size() == 3; }), server.err().c_str());
    const std::set<std::string> imported = products();
    QVERIFY2(imported == (std::set<std::string>{"夏日冰丝凉席", "便携榨汁杯", "儿童防晒衣"}),
             server.call("GET", "/api/products").body.c_str());
    // The server stores a capture's products before it counts the capture: poll the count.
    QVERIFY2(wait_until([&] {
               const Json st = server.call("GET", "/api/buyin/status").json;
               return st.is_object() && st.value("captures", 0) >= 2;
             }),
             server.call("GET", "/api/buyin/status").body.c_str());
    const Json buyin_status = server.call("GET", "/api/buyin/status").json;
    QVERIFY2(buyin_status["windowOpen"] == true && buyin_status["loggedIn"] == true, buyin_status.dump().c_str());
    QVERIFY(buyin_status["captures"].get<int>() >= 2);

    // The viewer's question reaches the comment feed and is answered by voice.
    const std::string answer = answer_line("小王", kQuestion);
    auto spoken = [&] {
      for (const Json& e : events.since(0)) {
        if (e["type"] == "speaking.sentence" && e["payload"]["text"] == answer) return true;
      }
      return false;
    };
    QVERIFY2(wait_until(spoken), (events.dump() + server.err()).c_str());
    bool replied = false;
    for (const Json& e : events.since(0)) {
      if (e["type"] == "comment" && e["payload"]["user"] == "小王" && e["payload"]["text"] == kQuestion) {
        replied = e["payload"]["status"] == "replied" && e["payload"]["reply"] == answer;
      }
    }
    QVERIFY2(replied, events.dump().c_str());
    QVERIFY(wait_until([&] {
      const Json st = server.call("GET", "/api/anchor/status").json;
      return st["windowOpen"] == true && st["loggedIn"] == true && st["panelFound"] == true && st["total"].get<int>() >= 2;
    }));
    const Json feed = server.call("GET", "/api/anchor/status").json;
    std::vector<std::string> seen;
    for (const Json& c : feed["recent"]) seen.push_back(c["kind"].get<std::string>() + " " + c["user"].get<std::string>() + " " +
                                                   c["text"].get<std::string>());
    QVERIFY2(std::find(seen.begin(), seen.end(), "comment 小王 " + kQuestion) != seen.end(), feed.dump().c_str());
    QVERIFY2(std::find(seen.begin(), seen.end(), "enter 小王 进入了直播间") != seen.end(), feed.dump().c_str());
    for (const std::string& s : seen) QVERIFY2(s.find("系统") == std::string::npos && s.find("%") == std::string::npos, s.c_str());

    poller.stop();
    QVERIFY(wait_for_posts(30s));
    // Every body was compact JSON with its keys in order; the console's token went only to the
    // capture route, and into no log line.
    {
      std::lock_guard l(posts_mu);
      QVERIFY(!posts.empty());
      std::set<std::string> paths;
      for (const auto& [path, body] : posts) {
        paths.insert(path);
        auto v = base::json::parse(body);
        QVERIFY2(v.ok() && base::json::marshal(sorted_keys(*v)) == body, body.c_str());
        if (path != "/api/buyin/capture") QVERIFY(body.find("SECRET-CSRF") == std::string::npos);
      }
      QCOMPARE(paths, (std::set<std::string>{"/api/anchor/heartbeat", "/api/anchor/comments", "/api/buyin/heartbeat",
                                             "/api/buyin/capture"}));
    }
    {
      std::lock_guard l(log_mu_);
      QVERIFY(log_.find("SECRET-CSRF") == std::string::npos);
      QVERIFY2(log_.find("[buyin] init script present on page: true (" + buyin.baseURL() + "/dashboard/merch-picking-cart)") !=
                   std::string::npos,
               log_.c_str());
    }
    QVERIFY(server.err().find("SECRET-CSRF") == std::string::npos);

    auto stop = server.call("POST", shop.roomPath() + "/stop");
    QCOMPARE(stop.status, 200);
    consoles->close_calls();
    consoles.reset();
    host.reset();
    profile.reset();
    QTest::qWait(200);  // the engine lets go of the profile's files
  }
};

int main(int argc, char** argv) {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");  // Chromium's sandbox cannot run as root
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  RelayTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "relay_test.moc"

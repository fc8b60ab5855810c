// The console poller with fake console views (their answers scripted, given on a thread of their
// own as the event loop gives them) and its posts, each on its own thread, to a fake server.
#include <QTest>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "consoles/poller.h"
#include "core/log.h"
#include "testlib/fake_http.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// The console views as the poller sees them: which exist, and what each one's poll script
// answers. Jobs and answers run on the views' own thread, as on the event loop.
class FakeViews {
 public:
  FakeViews() : thread_([this] { run(); }) {}
  ~FakeViews() {
    {
      std::lock_guard l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void set(std::string label, std::string answer) {
    std::lock_guard l(mu_);
    answers_[std::move(label)] = std::move(answer);
  }
  void remove(const std::string& label) {
    std::lock_guard l(mu_);
    answers_.erase(label);
  }
  // While held, answers wait until release().
  void hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard l(mu_);
      held_ = false;
      held.swap(waiting_);
    }
    for (auto& f : held) post(std::move(f));
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // Waits until every job so far has run.
  void drain() {
    std::mutex m;
    std::condition_variable c;
    bool done = false;
    post([&] {
      std::lock_guard l(m);
      done = true;
      c.notify_all();
    });
    std::unique_lock l(m);
    c.wait(l, [&] { return done; });
  }

  Poller::Evaluate evaluate() {
    return [this](std::string_view label, const std::string& script, std::function<void(std::string)> done) {
      std::lock_guard l(mu_);
      evaluated_.emplace_back(label);
      scripts_.push_back(script);
      auto it = answers_.find(std::string(label));
      if (it == answers_.end()) return false;
      auto answer = [done = std::move(done), text = it->second] { done(text); };
      if (held_) {
        waiting_.push_back(std::move(answer));
      } else {
        jobs_.push_back(std::move(answer));
        cv_.notify_all();
      }
      return true;
    };
  }
  std::vector<std::string> evaluated() {
    std::lock_guard l(mu_);
    return evaluated_;
  }
  std::vector<std::string> scripts() {
    std::lock_guard l(mu_);
    return scripts_;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [this] { return quit_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool held_ = false;
  std::map<std::string, std::string> answers_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::function<void()>> waiting_;
  std::vector<std::string> evaluated_;
  std::vector<std::string> scripts_;
  std::thread thread_;
};

// A Buyin poll result with n captures, as the script hands it over (a JSON string).
std::string buyin_answer(bool injected, const std::string& url, int n, const std::string& log = "") {
  base::json::Value items = base::json::Value::array();
  for (int i = 0; i < n; ++i) {
    items.push_back({{"url", "/api/shop/list?n=" + std::to_string(i)},
                     {"body", "{\"n\":" + std::to_string(i) + "}"},
                     {"req",
                      {{"url", "/api/shop/list"},
                       {"method", "POST"},
                       {"headers", {{"x-secsdk-csrf-token", "SECRET-CSRF"}, {"Cookie", "sid=SECRET-SID"}}},
                       {"body", "{\"page\":1}"},
                       {"path", "/api/shop/list"}}}});
  }
  base::json::Value log_lines = base::json::Value::array();
  if (!log.empty()) log_lines.push_back(log);
  const base::json::Value r = {{"injected", injected}, {"url", url}, {"login", false}, {"items", items}, {"log", log_lines}};
  return base::json::marshal(base::json::Value(base::json::marshal(r)));
}

std::string anchor_answer(const std::string& url, bool panel, const std::vector<std::string>& users) {
  base::json::Value items = base::json::Value::array();
  for (const auto& u : users) {
    items.push_back({{"user", u}, {"text", "好看吗"}, {"kind", "comment"}, {"raw", {{"html", "<li>"}, {"cls", "item"}}}});
  }
  const base::json::Value r = {{"injected", true}, {"url", url}, {"panelFound", panel}, {"items", items}};
  return base::json::marshal(base::json::Value(base::json::marshal(r)));
}

struct Rig {
  AppState state;
  testlib::FakeHttpServer server;
  FakeViews views;
  std::mutex log_mu;
  std::vector<std::string> logs;
  std::unique_ptr<Poller> poller;

  explicit Rig(std::chrono::milliseconds period = 3000ms) {
    for (const char* p : {"/api/anchor/heartbeat", "/api/anchor/comments", "/api/buyin/heartbeat", "/api/buyin/capture"}) {
      server.on("POST", p, testlib::Reply{.status = 204});
    }
    poller = std::make_unique<Poller>(state, Poller::Options{
                                                 .period = period,
                                                 .on_views = [this](std::function<void()> job) { views.post(std::move(job)); },
                                                 .evaluate = views.evaluate(),
                                                 .log =
                                                     [this](std::string_view line) {
                                                       std::lock_guard l(log_mu);
                                                       logs.emplace_back(line);
                                                     },
                                             });
  }
  ~Rig() {
    poller.reset();
    views.drain();
    wait_for_posts(20s);
  }
  void connect() {
    std::lock_guard l(state.connection_mu);
    state.connection = Connection{server.port(), "tok"};
  }
  void disconnect() {
    std::lock_guard l(state.connection_mu);
    state.connection.reset();
  }
  // One cycle, with every answer relayed and every post arrived.
  void cycle() {
    poller->cycle();
    views.drain();
    views.drain();
    QVERIFY(wait_for_posts(20s));
  }
  // The posts so far as "path body", in arrival order.
  std::vector<std::string> posts() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path + " " + r.body);
    return out;
  }
  std::vector<std::string> log_lines() {
    std::lock_guard l(log_mu);
    return logs;
  }
};

// JSON written with single quotes, turned into double ones (a backslash before one stays).
std::string J(std::string text) {
  std::replace(text.begin(), text.end(), '\'', '"');
  return text;
}

// What the posts must be.
const std::string kAnchorHeartbeat = J("/api/anchor/heartbeat {'panelFound':true,'url':'https://anchor.douyin.com/anchor/dashboard'}");
const std::string kComments =
    J("/api/anchor/comments {'items':[{'kind':'comment','raw':{'cls':'item','html':'\\u003cli\\u003e'},'text':'好看吗','user':'用户A'},{'kind':'comment','raw':{'cls':'item','html':'\\u003cli\\u003e'},'text':'好看吗','user':'用户B'}]}");
const std::string kCartHeartbeat = J("/api/buyin/heartbeat {'login':false,'url':'https://buyin/cart'}");
const std::string kOtherHeartbeat = J("/api/buyin/heartbeat {'login':false,'url':'https://buyin/other'}");
const std::string kCapture0 =
    J("/api/buyin/capture {'body':'{\\'n\\':0}','req':{'body':'{\\'page\\':1}','headers':{'Cookie':'sid=SECRET-SID','x-secsdk-csrf-token':'SECRET-CSRF'},'method':'POST','path':'/api/shop/list','url':'/api/shop/list'},'url':'/api/shop/list?n=0'}");
const std::string kPlainCartHeartbeat = J("/api/buyin/heartbeat {'login':false,'url':'https://b/cart'}");

// Answers the poller cannot read, and what it posts for them.
struct Unreadable {
  const char* name;
  const char* label;
  std::string answer;
  std::string post;  // empty: nothing
};
const std::string kEmptyHeartbeat = J("/api/anchor/heartbeat {'panelFound':false,'url':''}");
const Unreadable kUnreadable[] = {
    {"buyin: login a text", "buyin", J("'{\\'login\\':\\'no\\',\\'url\\':\\'u\\'}'"), ""},
    {"buyin: trailing text", "buyin", J("'{\\'url\\':\\'u\\'} x'"), ""},
    {"buyin: repeated key", "buyin", J("{'url':'a','url':'b'}"), ""},
    {"buyin: no json", "buyin-win", "undefined", ""},
    {"buyin: no value", "buyin", "null", ""},
    {"anchor: outer text no json", "anchor-win", "{oops", ""},
    {"anchor: record unreadable", "anchor-win", J("'{\\'panelFound\\':\\'yes\\'}'"), kEmptyHeartbeat},
    {"anchor: content no json", "anchor-win", J("'not json'"), kEmptyHeartbeat},
    {"anchor: no value", "anchor-win", "null", kEmptyHeartbeat},
    {"anchor: the script's error form", "anchor-win", J("'{\\'injected\\':false,\\'url\\':\\'https://x/\\',\\'items\\':[]}'"),
     J("/api/anchor/heartbeat {'panelFound':false,'url':'https://x/'}")},
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

class PollerTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void without_a_server_nothing_is_evaluated() {
    Rig rig;
    rig.views.set("buyin", buyin_answer(true, "https://b/cart", 1));
    rig.cycle();
    QVERIFY(rig.views.evaluated().empty());
    QCOMPARE(rig.server.requestCount(), std::size_t(0));
  }

  void without_views_nothing_is_posted() {
    Rig rig;
    rig.connect();
    rig.cycle();
    QCOMPARE(rig.views.evaluated(), (std::vector<std::string>{"anchor-win", "buyin", "buyin-win"}));
    QCOMPARE(rig.server.requestCount(), std::size_t(0));
  }

  void a_cycle_relays_heartbeats_captures_and_comments() {
    Rig rig;
    rig.connect();
    rig.views.set("anchor-win", anchor_answer("https://anchor.douyin.com/anchor/dashboard", true, {"用户A", "用户B"}));
    rig.views.set("buyin", buyin_answer(true, "https://buyin/cart", 2));
    rig.views.set("buyin-win", buyin_answer(true, "https://buyin/other", 0));
    rig.cycle();
    // The shipped poll scripts are what is evaluated.
    const auto scripts = rig.views.scripts();
    QCOMPARE(scripts.size(), std::size_t(3));
    QVERIFY(scripts[0].find("__quillonComments") != std::string::npos);
    QVERIFY(scripts[1].find("__quillonQueue") != std::string::npos && scripts[1] == scripts[2]);

    const auto posts = rig.posts();
    QCOMPARE(posts.size(), std::size_t(6));
    for (const std::string& want : {kAnchorHeartbeat, kComments, kCartHeartbeat, kCapture0, kOtherHeartbeat}) {
      QVERIFY2(has(posts, want), want.c_str());
    }
    for (const auto& r : rig.server.requests()) {
      QCOMPARE(r.method, std::string("POST"));
      QCOMPARE(r.header("Authorization"), std::string("Bearer tok"));
      QCOMPARE(r.header("Content-Type"), std::string("application/json"));
    }
    // The console's tokens went to the capture route and nowhere else.
    for (const auto& line : rig.log_lines()) QVERIFY2(line.find("SECRET") == std::string::npos, line.c_str());
    for (const auto& r : rig.server.requests()) {
      QVERIFY(r.body.find("SECRET") == std::string::npos || r.path == "/api/buyin/capture");
    }
  }

  void twenty_captures_are_twenty_one_posts() {
    Rig rig;
    rig.connect();
    rig.views.set("buyin", buyin_answer(true, "https://buyin/cart", 20));
    rig.cycle();
    const auto posts = rig.posts();
    QCOMPARE(posts.size(), std::size_t(21));
    QCOMPARE(std::count_if(posts.begin(), posts.end(), [](const std::string& p) { return p.starts_with("/api/buyin/capture "); }),
             20);
  }

  void posts_reach_the_server_in_the_order_they_were_made() {
    Rig rig;
    rig.connect();
    rig.views.set("buyin", buyin_answer(true, "https://buyin/cart", 20));
    rig.views.set("buyin-win", buyin_answer(true, "https://buyin/other", 20));
    rig.cycle();
    rig.cycle();
    std::vector<std::string> order;
    for (const auto& r : rig.server.requests()) {
      if (r.path == "/api/buyin/heartbeat") {
        order.push_back(r.body.find("/other") != std::string::npos ? "other" : "cart");
      } else {
        const std::string answer = base::json::parse(r.body)->at("body").get<std::string>();
        order.push_back(base::json::parse(answer)->at("n").dump());
      }
    }
    std::vector<std::string> want;
    for (int cycle = 0; cycle < 2; ++cycle) {
      for (const char* view : {"cart", "other"}) {
        want.push_back(view);
        for (int n = 0; n < 20; ++n) want.push_back(std::to_string(n));
      }
    }
    QCOMPARE(order, want);
  }

  void unreadable_answers_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("posts");
    for (const Unreadable& u : kUnreadable) {
      QTest::newRow(u.name) << u.label << QString::fromStdString(u.answer)
                            << (u.post.empty() ? QStringList{} : QStringList{QString::fromStdString(u.post)});
    }
  }
  void unreadable_answers() {
    QFETCH(QString, label);
    QFETCH(QString, answer);
    QFETCH(QStringList, posts);
    Rig rig;
    rig.connect();
    rig.views.set(label.toStdString(), answer.toStdString());
    rig.cycle();
    QStringList got;
    for (const auto& p : rig.posts()) got << QString::fromStdString(p);
    QCOMPARE(got, posts);
  }

  void the_injected_state_is_logged_when_it_changes() {
    Rig rig;
    rig.connect();
    rig.views.set("buyin", buyin_answer(true, "https://b/1", 0));
    rig.cycle();
    rig.cycle();  // the same again: no line
    // Both views, in differing states: a line for each view, every cycle.
    rig.views.set("buyin-win", buyin_answer(false, "https://b/2", 0, "poll error: TypeError: x"));
    rig.cycle();
    rig.cycle();
    const auto logs = rig.log_lines();
    QCOMPARE(std::count(logs.begin(), logs.end(), "[buyin] init script present on page: true (https://b/1)"), 2);
    QCOMPARE(std::count(logs.begin(), logs.end(), "[buyin] init script present on page: false (https://b/2)"), 2);
    QCOMPARE(std::count(logs.begin(), logs.end(), "[buyin] js: poll error: TypeError: x"), 2);
    QCOMPARE(logs.size(), std::size_t(6));
  }

  void answers_after_the_server_went_are_dropped() {
    Rig rig;
    rig.connect();
    rig.views.set("anchor-win", anchor_answer("https://a/anchor/dashboard", true, {"用户A"}));
    rig.views.set("buyin", buyin_answer(true, "https://b/cart", 3));
    rig.views.hold();
    rig.poller->cycle();
    rig.views.drain();
    rig.disconnect();
    rig.views.release();
    rig.views.drain();
    QVERIFY(wait_for_posts(20s));
    QCOMPARE(rig.server.requestCount(), std::size_t(0));
    QCOMPARE(rig.views.evaluated().size(), std::size_t(3));
  }

  void the_thread_relays_every_period_once_a_server_is_ready() {
    Rig rig(20ms);
    rig.views.set("buyin", buyin_answer(true, "https://b/cart", 0));
    rig.poller->start();
    QTest::qWait(150);
    QVERIFY(rig.views.evaluated().empty());
    rig.connect();
    QVERIFY(rig.server.waitForRequests(3, 20s));
    rig.poller->stop();
    rig.views.drain();
    QVERIFY(wait_for_posts(20s));
    const std::size_t after_stop = rig.views.evaluated().size();
    QTest::qWait(100);
    QCOMPARE(rig.views.evaluated().size(), after_stop);
    for (const auto& p : rig.posts()) QCOMPARE(p, kPlainCartHeartbeat);
  }

  void a_post_that_finds_no_server_is_dropped() {
    AppState state;
    std::uint16_t dead_port;
    {
      testlib::FakeHttpServer gone;
      dead_port = gone.port();
    }
    post_sidecar(Connection{dead_port, "tok"}, "/api/buyin/heartbeat", "{}");
    QVERIFY(wait_for_posts(20s));
    QCOMPARE(posts_in_flight(), 0);
  }
};

QTEST_GUILESS_MAIN(PollerTest)
#include "poller_test.moc"

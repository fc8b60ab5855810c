// The account and catalogue routes against a fake account service on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/json.h"
#include "cloud/cloud.h"
#include "home/home.h"
#include "httpapi/rooms_rig_test.h"
#include "httpapi/server.h"
#include "liveloop/loop.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/raw_http.h"
#include "testlib/test_server.h"

namespace httpapi {
namespace home_routes_test {

using testlib::FakeHttpServer;
using testlib::Reply;
namespace fs = std::filesystem;

const char* const kToken = "tok";
const char* const kLogin = "/api/v1/auth/login/password";
const char* const kSelf = "/api/v1/model-gateway/self";
const char* const kCatalog = "/api/v1/model-gateway/catalog";

std::string tokenReply(const std::string& token) { return R"({"code":0,"data":{"token":")" + token + "\"}}"; }

struct Api {
  FakeHttpServer cloudSrv;
  testlib::TempDir dir;
  std::string sessionPath = dir.path() + "/session.json";
  std::shared_ptr<home::Manager> mgr = home::NewManager(sessionPath, {.HomeBase = cloudSrv.baseURL()});
  std::shared_ptr<Server> s = New(kToken, nullptr, nullptr, nullptr, nullptr, mgr, home::NewModelCache(mgr), nullptr, nullptr);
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
  std::string bearerOfLast(const std::string& path) {
    std::string got;
    for (const auto& r : cloudSrv.requests()) {
      if (r.path == path) got = r.header("Authorization");
    }
    return got;
  }
};

TEST(HomeRoutes, SignInSignOutAndTheNextCloudCallsFollow) {
  Api api;
  auto st = api.call("GET", "/api/home/status");
  ASSERT_EQ(st.code(), 200);
  EXPECT_EQ(st.body(), "{\"required\":true,\"logged_in\":false,\"oem\":\"live\",\"phone\":\"\"}\n");
  EXPECT_EQ(st.sentHeaders().get("Content-Type"), "application/json");

  EXPECT_EQ(api.call("POST", "/api/home/login", "").code(), 400);
  EXPECT_EQ(api.cloudSrv.requestCount(), 0u);

  api.cloudSrv.on("POST", kLogin, Reply{.body = tokenReply("T1")});
  auto in = api.call("POST", "/api/home/login", R"({"PHONE":" 138 0000 ","password":"pw"})");
  ASSERT_EQ(in.code(), 200) << in.body();
  EXPECT_EQ(in.body(), "{\"required\":true,\"logged_in\":true,\"oem\":\"live\",\"phone\":\"138 0000\"}\n");
  EXPECT_EQ(api.cloudSrv.requests().back().body, R"({"password":"pw","phone":"138 0000"})");
  EXPECT_TRUE(fs::exists(api.sessionPath));

  // Every cloud call takes the token the manager holds at that moment.
  api.cloudSrv.on("GET", kCatalog, Reply{.body = R"({"data":{"models":[{"id":"m1"}]}})"});
  api.cloudSrv.on("GET", kSelf, Reply{.body = R"({"code":0,"data":{"username":"u","quota":12}})"});
  auto models = api.call("GET", "/api/models");
  EXPECT_EQ(models.body(), "[{\"id\":\"m1\",\"label\":\"m1\",\"category\":\"\",\"capabilities\":null}]\n");
  EXPECT_EQ(api.bearerOfLast(kCatalog), "Bearer T1");
  auto acct = api.call("GET", "/api/home/account");
  EXPECT_EQ(api.json(acct)["quota"], 12);
  EXPECT_EQ(api.bearerOfLast(kSelf), "Bearer T1");

  api.s->SetCloud(cloud::New(api.cloudSrv.baseURL()), nullptr);
  api.cloudSrv.on("GET", "/api/v1/storage/quota", Reply{.body = R"({"code":0})"});
  ASSERT_TRUE(api.s->drive.cloud->Quota(base::Context::background(), *api.s->account.home->Token()).ok());
  EXPECT_EQ(api.bearerOfLast("/api/v1/storage/quota"), "Bearer T1");

  // Another sign-in while the server runs: the next calls carry the new token, no restart.
  api.cloudSrv.on("POST", kLogin, Reply{.body = tokenReply("T2")});
  ASSERT_EQ(api.call("POST", "/api/home/login", R"({"phone":"139","password":"pw"})").code(), 200);
  (void)api.call("GET", "/api/home/account");
  EXPECT_EQ(api.bearerOfLast(kSelf), "Bearer T2");
  ASSERT_TRUE(api.s->drive.cloud->Quota(base::Context::background(), *api.s->account.home->Token()).ok());
  EXPECT_EQ(api.bearerOfLast("/api/v1/storage/quota"), "Bearer T2");

  auto out = api.call("POST", "/api/home/logout", "ignored");
  ASSERT_EQ(out.code(), 200);
  EXPECT_EQ(api.json(out)["logged_in"], false);
  EXPECT_FALSE(fs::exists(api.sessionPath));
  auto signedOut = api.call("GET", "/api/home/account");
  EXPECT_EQ(signedOut.body(),
            "{\"logged_in\":false,\"username\":\"\",\"display_name\":\"\",\"email\":\"\",\"quota\":0,\"used_quota\":0,"
            "\"request_count\":0}\n");
}

// A sign-in whose page goes away before the account service answered is cancelled: it fails as
// a sign-in that cannot reach the service, and nobody is signed in.
TEST(HomeRoutes, AnAbandonedSignInSignsNobodyIn) {
  using namespace std::chrono_literals;
  Api api;
  api.cloudSrv.on("POST", kLogin, Reply{.body = tokenReply("T1"), .delay = 60s});
  testlib::AnswerProbe probe(api.h);
  testlib::TestServer srv(probe.handler());
  auto conn = testlib::RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  const std::string body = R"({"phone":"138","password":"pw"})";
  ASSERT_FALSE(conn->send(fmt::format("POST /api/home/login HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                                      "Content-Length: {}\r\n\r\n{}",
                                      kToken, body.size(), body)));
  ASSERT_TRUE(api.cloudSrv.waitForRequests(1, testlib::kIoBound));
  conn->close();
  ASSERT_TRUE(probe.wait(testlib::kIoBound));
  EXPECT_EQ(probe.status(), 401);
  EXPECT_NE(probe.body().find("无法连接 Zado: "), std::string::npos) << probe.body();
  EXPECT_NE(probe.body().find("context canceled"), std::string::npos) << probe.body();
  EXPECT_FALSE(api.mgr->Status().LoggedIn);
  EXPECT_FALSE(fs::exists(api.sessionPath));
}

TEST(HomeRoutes, FailuresAnswerWithTheirStatus) {
  Api api;
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    Reply reply;  // for every account call
    int status;
    std::string error;  // "" for no error envelope
  };
  const Case cases[] = {
      {"login refused", "/api/home/login", R"({"phone":"1","password":"x"})", Reply{.body = R"({"code":1,"msg":"密码错误"})"},
       401, "密码错误"},
      {"login blank", "/api/home/login", R"({"phone":" ","password":"x"})", Reply{}, 401, "请输入手机号和密码"},
      {"sms sent", "/api/home/sms", R"({"phone":"1","scene":"register"})", Reply{.body = R"({"code":0})"}, 204, ""},
      {"sms refused", "/api/home/sms", R"({"phone":"1"})", Reply{.body = R"({"code":2})"}, 400, "发送验证码失败"},
      {"sms bad body", "/api/home/sms", "[", Reply{}, 400, "?"},
      {"register refused", "/api/home/register", R"({"phone":"1","password":"p","code":"9"})",
       Reply{.body = R"({"code":3,"msg":"验证码错误"})"}, 400, "验证码错误"},
      {"register ok", "/api/home/register", R"({"phone":"1","password":"p","code":"9","registerCode":" inv "})",
       Reply{.body = tokenReply("R")}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.cloudSrv.on("*", kLogin, c.reply);
    api.cloudSrv.on("*", "/api/v1/auth/sms/send", c.reply);
    api.cloudSrv.on("*", "/api/v1/auth/register", c.reply);
    auto w = api.call("POST", c.path, c.body);
    EXPECT_EQ(w.code(), c.status) << w.body();
    if (c.error == "?") {
      EXPECT_TRUE(api.json(w)["error"].is_string());
    } else if (!c.error.empty()) {
      EXPECT_EQ(api.json(w)["error"], c.error);
    } else if (c.status == 204) {
      EXPECT_EQ(w.body(), "");
    }
  }
  auto last = api.cloudSrv.requests().back();
  EXPECT_EQ(last.body, R"({"code":"9","password":"p","phone":"1","register_code":"inv"})");
  EXPECT_TRUE(api.mgr->Token());
}

TEST(HomeRoutes, SessionFileFailuresAnswer500AndChangeNothing) {
  Api api;
  api.cloudSrv.on("POST", kLogin, Reply{.body = tokenReply("T")});
  // Where the session file should be stands a folder: it can be neither replaced nor deleted.
  fs::create_directories(api.sessionPath + "/x");
  auto in = api.call("POST", "/api/home/login", R"({"phone":"1","password":"pw"})");
  EXPECT_EQ(in.code(), 500);
  EXPECT_TRUE(api.json(in)["error"].get<std::string>().starts_with("保存登录信息失败: ")) << in.body();
  EXPECT_FALSE(api.mgr->Token());

  fs::remove_all(api.sessionPath);
  ASSERT_EQ(api.call("POST", "/api/home/login", R"({"phone":"1","password":"pw"})").code(), 200);
  fs::remove(api.sessionPath);
  fs::create_directories(api.sessionPath + "/x");
  auto out = api.call("POST", "/api/home/logout");
  EXPECT_EQ(out.code(), 500);
  EXPECT_TRUE(api.json(out)["error"].get<std::string>().starts_with("删除登录信息失败: ")) << out.body();
  EXPECT_EQ(api.json(api.call("GET", "/api/home/status"))["logged_in"], true);
}

// Texts from the service are shown only with addresses and secrets hidden.
TEST(HomeRoutes, ErrorTextsAreRedacted) {
  Api api;
  api.cloudSrv.on("POST", kLogin, Reply{.body = tokenReply("T")});
  ASSERT_EQ(api.call("POST", "/api/home/login", R"({"phone":"1","password":"pw"})").code(), 200);
  struct Case {
    std::string msg, want;
  };
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_nature-x";
  const Case cases[] = {
      {"see https://oss.example.com:8443/a/b?Signature=abc&x=1 now", "see oss.example.com:8443 now"},
      {"bad http://", "bad [链接]"},
      {"header bearer abc.DEF_1/+= rejected", "header [已隐藏] rejected"},
      {"token " + jwt + " expired", "token [已隐藏] expired"},
      {"key sk-abcdef123456 invalid", "key [已隐藏] invalid"},
      {"id LTAI5tAbcdEfgh12 bad", "id [已隐藏] bad"},
      {"q token=abc&Password=p&AccessKeyId=k sign=1", "q token=[已隐藏]&Password=[已隐藏]&AccessKeyId=[已隐藏] sign=[已隐藏]"},
      {"  平常的错误  ", "平常的错误"},
      {std::string(250, 'x'), std::string(200, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    base::json::Value reply = {{"code", -1}, {"msg", c.msg}};
    api.cloudSrv.on("GET", kSelf, Reply{.body = reply.dump()});
    auto w = api.call("GET", "/api/home/account");
    ASSERT_EQ(w.code(), 200);
    EXPECT_EQ(api.json(w)["error"], c.want);
    EXPECT_EQ(api.json(w)["logged_in"], true);
  }
  api.cloudSrv.on("POST", kLogin, Reply{.body = R"({"code":1,"msg":"去 https://zado.example/help?token=1 看看"})"});
  auto refused = api.call("POST", "/api/home/login", R"({"phone":"1","password":"pw"})");
  EXPECT_EQ(api.json(refused)["error"], "去 zado.example 看看");
}

// Speech that, while held, keeps the speaking loop inside it whatever its context says, so that a
// stop of the room waits until it is let go.
class HeldSynth final : public tts::Synthesizer {
 public:
  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const tts::SpeechRequest& req) override {
    {
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
    }
    if (ctx.done()) return ctx.err();
    return types::AudioRef{req.Text, "", "audio"};
  }
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
    entered_ = 0;
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Whether a synthesis is inside while held, waiting up to bound for one to come.
  bool waitEntered(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return entered_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
};

// The account routes beside a real live loop over a real database, signed in.
struct LiveApi {
  FakeHttpServer cloudSrv;
  testlib::TempDir dir;
  std::shared_ptr<home::Manager> mgr = home::NewManager(dir.path() + "/session.json", {.HomeBase = cloudSrv.baseURL()});
  std::shared_ptr<store::SQLite> db = *store::NewSQLite(dir.path() + "/quillon.db");
  std::shared_ptr<config::Store> cfg = *config::Open(dir.path() + "/config.json");
  std::shared_ptr<roomtest::FakeWriter> writer = std::make_shared<roomtest::FakeWriter>();
  std::shared_ptr<HeldSynth> synth = std::make_shared<HeldSynth>();
  std::shared_ptr<roomtest::TestPlayer> player = std::make_shared<roomtest::TestPlayer>(std::chrono::milliseconds(5));
  std::shared_ptr<liveloop::Loop> loop = liveloop::New(writer, synth, player, db, db, db);
  std::unique_ptr<Server> s = New(kToken, cfg, db, loop, player, mgr, home::NewModelCache(mgr), writer, synth);
  HandlerFunc h = s->Handler();
  std::string room;

  LiveApi() {
    cloudSrv.on("POST", kLogin, Reply{.body = tokenReply("T1")});
    EXPECT_EQ(call("POST", "/api/home/login", R"({"phone":"138","password":"pw"})").code(), 200);
    types::ScriptRule host;
    host.Name = "小美";
    host.Enabled = true;
    const std::string hostID = db->PutRule(host)->ID;
    types::Product p;
    p.Title = "保温杯";
    const std::string product = db->PutProduct(p)->ID;
    auto made = call("POST", "/api/rooms", R"({"name":"早场","hostIds":[")" + hostID + R"("]})");
    EXPECT_EQ(made.code(), 201) << made.body();
    room = json(made).value("id", "");
    EXPECT_EQ(call("PUT", "/api/rooms/" + room + "/products", R"([{"productId":")" + product + R"("}])").code(), 200);
    types::RoomScriptLine line;
    line.Type = "卖点";
    line.Text = "保温杯一句";
    EXPECT_TRUE(db->SetRoomScript(room, product, {line}).ok());
  }
  ~LiveApi() {
    synth->release();
    s.reset();
    loop->Close();
  }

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
  std::string start() {
    auto w = call("POST", "/api/rooms/" + room + "/start");
    EXPECT_EQ(w.code(), 200) << w.body();
    return json(w).value("sessionId", "");
  }
  std::string endReason(const std::string& session) {
    return json(call("GET", "/api/sessions/" + session + "/record")).value("endReason", "<none>");
  }
};

// A sign-out while a room is live (one the page did not know of: a resume that landed beside the
// sign-out) stops it with the sign-out as its reason, so that it is never resumed either.
TEST(HomeRoutes, ASignOutStopsTheLiveRoom) {
  LiveApi api;
  const std::string session = api.start();
  auto out = api.call("POST", "/api/home/logout");
  ASSERT_EQ(out.code(), 200) << out.body();
  EXPECT_EQ(api.json(out)["logged_in"], false);
  EXPECT_EQ(api.loop->State(), types::LoopState::Idle);
  EXPECT_EQ(api.endReason(session), "signout");

  // With nothing live it only signs out.
  ASSERT_EQ(api.call("POST", "/api/home/login", R"({"phone":"138","password":"pw"})").code(), 200);
  ASSERT_EQ(api.call("POST", "/api/home/logout").code(), 200);
  EXPECT_EQ(api.endReason(session), "signout");
}

// After a sign-out no broadcast resumes in this server's life, whatever the desktop program asks
// (the page relaunches the program after it): the room the sign-out stopped stays stopped.
TEST(HomeRoutes, AfterASignOutNothingResumes) {
  LiveApi api;
  const std::string session = api.start();
  ASSERT_EQ(api.call("POST", "/api/home/logout").code(), 200);
  types::LiveSession died;
  died.ID = session;
  died.RoomID = api.room;
  died.Status = "failed";
  api.s->live.resume.setDangling({died});
  auto refused = api.call("POST", "/api/live/autoresume", R"({"reason":"server-died"})");
  EXPECT_EQ(refused.code(), 409) << refused.body();
  EXPECT_EQ(api.json(refused)["code"], "signed_out");
  EXPECT_EQ(api.json(refused)["error"], "已退出登录，不自动复播");
  EXPECT_EQ(api.loop->State(), types::LoopState::Idle);
}

// A stop that takes longer than the sign-out's wait does not hold the sign-out up: it signs out
// while the room is still stopping, and the stop ends by itself with the sign-out's reason.
TEST(HomeRoutes, ASlowStopDoesNotHoldTheSignOutUp) {
  LiveApi api;
  api.s->account.signOutStopWait = std::chrono::milliseconds(20);
  api.synth->hold();
  const std::string session = api.start();
  ASSERT_TRUE(api.synth->waitEntered(testlib::kIoBound));
  auto out = std::async(std::launch::async, [&] { return api.call("POST", "/api/home/logout"); });
  const bool answered = out.wait_for(testlib::kIoBound) == std::future_status::ready;
  // Read while the stop is still held.
  const types::LoopState held = api.loop->State();
  api.synth->release();
  ASSERT_TRUE(answered) << "the sign-out waited for the stop";
  EXPECT_EQ(held, types::LoopState::Stopping);
  auto w = out.get();
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(api.json(w)["logged_in"], false);
  ASSERT_TRUE(roomtest::eventually([&] { return api.loop->State() == types::LoopState::Idle; }));
  EXPECT_EQ(api.endReason(session), "signout");
}

TEST(HomeRoutes, WithoutCollaborators) {
  auto s = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  auto h = s->Handler();
  auto call = [&](const char* method, const char* path) {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    auto r = Request::withBody(method, path, hs, "{}");
    httpserver::ResponseRecorder w;
    h(w, r);
    return w;
  };
  auto models = call("GET", "/api/models");
  ASSERT_EQ(models.code(), 200);
  auto v = base::json::parse(models.body());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 10u);
  EXPECT_EQ((*v)[0]["id"], "glm-5.3-flash");
  EXPECT_EQ(call("GET", "/api/home/status").code(), 503);
  EXPECT_EQ(call("POST", "/api/home/logout").code(), 503);

  // SetCloud keeps an opener set before it and sets the system's otherwise.
  int opened = 0;
  s->drive.openURL = [&](const std::string&) {
    ++opened;
    return base::Error();
  };
  auto client = cloud::New("http://127.0.0.1:9");
  s->SetCloud(client, cloud::NewCache("/nonexistent", client));
  EXPECT_EQ(s->drive.cloud, client);
  ASSERT_TRUE(s->drive.cloudCache);
  EXPECT_FALSE(s->drive.openURL("https://x"));
  EXPECT_EQ(opened, 1);

  auto fresh = New(kToken, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  fresh->SetCloud(client, nullptr);
  ASSERT_TRUE(fresh->drive.openURL);
  EXPECT_EQ(fresh->drive.openURL("ftp://x").text(), "下载地址不合法");
}

}  // namespace home_routes_test
}  // namespace httpapi

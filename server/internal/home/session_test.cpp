// The account session against a fake account service on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "home/home.h"
#include "testlib/context.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"

namespace home {
namespace session_test {

using testlib::FakeHttpServer;
using testlib::Reply;
namespace fs = std::filesystem;

using testlib::bg;

// The account service at base, with the OEM code oem.
config::Services at(const std::string& base, std::string oem = config::DefaultOEM) {
  config::Services s;
  s.HomeBase = base;
  s.OEM = std::move(oem);
  return s;
}

const char* const kLogin = "/api/v1/auth/login/password";
const char* const kSms = "/api/v1/auth/sms/send";
const char* const kRegister = "/api/v1/auth/register";
const char* const kSelf = "/api/v1/model-gateway/self";

Reply json(const std::string& body, int status = 200) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

// tokenReply("T1") gives {"code":0,"msg":"ok","data":{"token":"T1"}}; the token is not escaped, so
// it must hold no quotes.
std::string tokenReply(const std::string& token) { return R"({"code":0,"msg":"ok","data":{"token":")" + token + "\"}}"; }

// The members are initialised in this order, and m needs srv and path, so it comes last. The "app"
// folder does not exist yet, which makes the first sign-in create it.
struct Fixture {
  FakeHttpServer srv;
  testlib::TempDir dir;
  std::string path = dir.path() + "/app/session.json";
  std::shared_ptr<Manager> m = NewManager(path, at(srv.baseURL()));

  // Reads the file anew on each call. Content that does not parse is recorded as a test failure,
  // but the test goes on.
  base::json::Value file() {
    auto v = base::json::parse(testlib::readFile(path));
    EXPECT_TRUE(v.ok()) << testlib::readFile(path);
    return v.ok() ? *v : base::json::Value();
  }
};

TEST(Session, LoginSendsTheBodyAndOEMAndWritesTheFileFirst) {
  Fixture f;
  // Replaces the fixture's manager by one whose OEM code has a space and an ampersand, both of
  // which need escaping in the query.
  f.m = NewManager(f.path, at(f.srv.baseURL(), "shop a&b"));
  f.srv.on("POST", kLogin, json(tokenReply("T1")));
  ASSERT_FALSE(f.m->Login(bg(), "  +86 138-0000 1111\u3000", "p w"));

  auto reqs = f.srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // In the query a space becomes "+" and the ampersand "%26"; unescaped, the ampersand would start
  // a second parameter.
  EXPECT_EQ(reqs[0].query, "code=shop+a%26b");
  EXPECT_EQ(reqs[0].body, R"({"password":"p w","phone":"+86 138-0000 1111"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));

  EXPECT_EQ(f.m->Token(), "T1");
  EXPECT_EQ(f.m->AccountKey(), "8613800001111");
  const Status st = f.m->Status();
  EXPECT_TRUE(st.Required);
  EXPECT_TRUE(st.LoggedIn);
  EXPECT_EQ(st.OEM, "shop a&b");
  EXPECT_EQ(st.Phone, "+86 138-0000 1111");

  EXPECT_EQ(testlib::readFile(f.path),
            "{\n  \"token\": \"T1\",\n  \"phone\": \"+86 138-0000 1111\",\n  \"oem\": \"shop a\\u0026b\"\n}");
  struct stat stFile {};
  ASSERT_EQ(::stat(f.path.c_str(), &stFile), 0);
  // The mask drops the file type bits, leaving the permissions alone.
  EXPECT_EQ(stFile.st_mode & 0777, 0600u);
  // Nothing but the session file is left in its folder.
  int entries = 0;
  // A temporary file left behind by the atomic write would make this two.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.dir.path() + "/app")) ++entries;
  EXPECT_EQ(entries, 1);

  // A fresh manager finds the session again.
  EXPECT_EQ(NewManager(f.path, at(f.srv.baseURL(), "shop a&b"))->Token(), "T1");
}

TEST(Session, SignInFailuresLeaveTheSessionAsItWas) {
  Fixture f;
  f.srv.on("POST", kLogin, json(tokenReply("OLD")));
  ASSERT_FALSE(f.m->Login(bg(), "1", "pw"));
  // The bytes of the OLD session's file; each case below must leave them untouched.
  const std::string before = testlib::readFile(f.path);

  struct Case {
    const char* name;
    // Kept as a function so that the loop can install the reply before the call runs.
    std::function<base::Error()> call;
    Reply reply;
    std::string want;  // the error text, or its start when it ends in ": "
    std::size_t sent;  // requests made
  };
  // The inner lambda copies phone and pw, which end with the outer call, and refers to f, which
  // outlives the cases.
  auto login = [&](std::string phone, std::string pw) { return [=, &f] { return f.m->Login(bg(), phone, pw); }; };
  auto reg = [&](std::string phone, std::string pw, std::string code) {
    return [=, &f] { return f.m->Register(bg(), phone, pw, code, ""); };
  };
  // The cases that expect no request still get a reply with token "N", so a missing input check
  // would show up as a changed session.
  const Case cases[] = {
      {"blank phone", login(" \t", "pw"), json(tokenReply("N")), "请输入手机号和密码", 0},
      {"empty password", login("2", ""), json(tokenReply("N")), "请输入手机号和密码", 0},
      {"refused", login("2", "pw"), json(R"({"code":40101,"msg":"密码错误"})", 401), "密码错误", 1},
      {"no token", login("2", "pw"), json(R"({"code":0,"msg":""})"), "登录失败", 1},
      {"empty token", login("2", "pw"), json(R"({"code":0,"msg":"无令牌","data":{"token":""}})"), "无令牌", 1},
      {"data no object", login("2", "pw"), json(R"({"code":0,"data":"T"})"), "登录失败", 1},
      {"not json", login("2", "pw"), Reply{.status = 502, .body = "<html>"}, "登录响应解析失败: ", 1},
      {"register missing code", reg("2", "pw", " "), json(tokenReply("N")), "请输入手机号、密码和验证码", 0},
      {"register no token", reg("2", "pw", "1234"), json(R"({"code":0})"), "注册失败", 1},
      {"register refused", reg("2", "pw", "1234"), json(R"({"code":5,"msg":"验证码错误"})"), "验证码错误", 1},
      {"register not json", reg("2", "pw", "1234"), Reply{.body = "x"}, "响应解析失败: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.srv.on("POST", kLogin, c.reply);
    // Both addresses get the reply, so a case need not say which one it calls.
    f.srv.on("POST", kRegister, c.reply);
    // The count runs over the whole test and already holds the first sign-in, so each case
    // measures a difference.
    const std::size_t n0 = f.srv.requestCount();
    base::Error err = c.call();
    ASSERT_TRUE(err);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.text().starts_with(c.want)) << err.text();
      EXPECT_GT(err.text().size(), c.want.size()) << "the cause's text follows";
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
    EXPECT_EQ(f.srv.requestCount() - n0, c.sent);
    EXPECT_EQ(f.m->Token(), "OLD");
    EXPECT_EQ(testlib::readFile(f.path), before);
  }
}

TEST(Session, UnreachableServiceIsReportedWithItsCause) {
  testlib::TempDir dir;
  std::string base;
  {
    // The server is gone when this scope ends, which leaves base as an address where nothing
    // answers.
    FakeHttpServer gone;
    base = gone.baseURL();
  }
  auto m = NewManager(dir.path() + "/session.json", at(base));
  // All three calls are made while the list is built, before the first check. They share one
  // prefix, and "http: " after it begins the cause's own text.
  for (auto err : {m->Login(bg(), "1", "pw"), m->SendSmsCode(bg(), "1", ""), m->Register(bg(), "1", "pw", "9", "")}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with("无法连接 Zado: http: ")) << err.text();
  }
  const Account a = m->Account(bg());
  EXPECT_FALSE(a.LoggedIn);  // no session: nothing is asked
}

TEST(Session, SmsCodeAndRegistration) {
  Fixture f;
  f.srv.on("POST", kSms, json(R"({"code":0})"));
  ASSERT_FALSE(f.m->SendSmsCode(bg(), " 139 ", " reg ister "));
  // A scene of blanks counts as none, so the second query carries no scene parameter.
  ASSERT_FALSE(f.m->SendSmsCode(bg(), "139", " "));
  auto reqs = f.srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "code=live&scene=reg+ister");
  EXPECT_EQ(reqs[0].body, R"({"phone":"139"})");
  EXPECT_EQ(reqs[1].query, "code=live");

  // The phone is checked before anything is sent, so the reply still installed, which is a
  // success, plays no part.
  EXPECT_EQ(f.m->SendSmsCode(bg(), " ", "").text(), "请输入手机号");
  f.srv.on("POST", kSms, json(R"({"code":9})"));
  // A refusal without a message gets the built-in text; the next one has a message, which wins.
  EXPECT_EQ(f.m->SendSmsCode(bg(), "139", "").text(), "发送验证码失败");
  f.srv.on("POST", kSms, json(R"({"code":9,"msg":"太频繁"})"));
  EXPECT_EQ(f.m->SendSmsCode(bg(), "139", "").text(), "太频繁");
  // Sending a code never creates a session, whatever the reply.
  EXPECT_FALSE(f.m->Token());

  f.srv.on("POST", kRegister, json(tokenReply("R1")));
  // The phone and the SMS code are trimmed and the password is not, as the body below shows.
  ASSERT_FALSE(f.m->Register(bg(), " 139 ", " pw ", " 4321 ", ""));
  auto last = f.srv.requests().back();
  EXPECT_EQ(last.path, kRegister);
  EXPECT_EQ(last.query, "code=live");
  EXPECT_EQ(last.body, R"({"code":"4321","password":" pw ","phone":"139","register_code":""})");
  EXPECT_EQ(f.m->Token(), "R1");
  EXPECT_EQ(f.file()["phone"], "139");
  EXPECT_EQ(f.file()["oem"], "live");
}

TEST(Session, LogoutDeletesTheFileFirst) {
  Fixture f;
  f.srv.on("POST", kLogin, json(tokenReply("T")));
  ASSERT_FALSE(f.m->Login(bg(), "1", "pw"));
  ASSERT_FALSE(f.m->Logout());
  EXPECT_FALSE(f.m->Token());
  EXPECT_FALSE(f.m->Status().LoggedIn);
  EXPECT_EQ(f.m->Status().Phone, "");
  EXPECT_FALSE(fs::exists(f.path));
  // A file already gone is no failure.
  EXPECT_FALSE(f.m->Logout());

  // A file that cannot be deleted keeps the user signed in.
  ASSERT_FALSE(f.m->Login(bg(), "1", "pw"));
  fs::remove(f.path);
  // Creating "x" under the path turns the path itself into a folder. unlink then fails with an
  // error other than "no such file", which is the one Logout forgives.
  fs::create_directories(f.path + "/x");
  base::Error err = f.m->Logout();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::as<SessionFileError>(err));
  EXPECT_TRUE(err.text().starts_with("删除登录信息失败: ")) << err.text();
  // The session survives because the file step failed before memory was touched.
  EXPECT_EQ(f.m->Token(), "T");
}

TEST(Session, FileThatCannotBeWrittenFailsTheSignIn) {
  FakeHttpServer srv;
  srv.on("POST", kLogin, json(tokenReply("T")));
  srv.on("POST", kRegister, json(tokenReply("T")));
  testlib::TempDir dir;
  testlib::writeFile(dir.path() + "/plain", "x");  // a file where the folder should be
  // The session's folder would have to be "plain", which is a file, so creating it fails although
  // the service accepted the sign-in.
  auto m = NewManager(dir.path() + "/plain/session.json", at(srv.baseURL()));
  for (base::Error err : {m->Login(bg(), "1", "pw"), m->Register(bg(), "1", "pw", "9", "")}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::as<SessionFileError>(err));
    EXPECT_TRUE(err.text().starts_with("保存登录信息失败: ")) << err.text();
    // A token that could not be stored is not used in memory either.
    EXPECT_FALSE(m->Token());
  }
}

TEST(Session, StartsFromTheFile) {
  struct Case {
    const char* name;
    std::string content;
    // Two separate results, since a file can give no session and still be left in place.
    bool signedIn;
    bool kept;
  };
  // A missing "oem" is treated like another code and the file goes, while an empty token or broken
  // JSON leaves it there.
  const Case cases[] = {
      {"same oem", R"({"token":"T","phone":"1","oem":"live"})", true, true},
      {"other oem", R"({"token":"T","phone":"1","oem":"other"})", false, false},
      {"no oem", R"({"token":"T","phone":"1"})", false, false},
      {"empty token", R"({"token":"","phone":"1","oem":"live"})", false, true},
      {"not json", "{token", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    const std::string path = dir.path() + "/session.json";
    testlib::writeFile(path, c.content);
    // Loading makes no request, so no server is needed at this address.
    auto m = NewManager(path, at("http://127.0.0.1:9"));
    EXPECT_EQ(m->Token().has_value(), c.signedIn);
    EXPECT_EQ(m->Status().LoggedIn, c.signedIn);
    EXPECT_EQ(fs::exists(path), c.kept);
  }
  testlib::TempDir dir;
  // A missing file is an ordinary start without a session.
  EXPECT_FALSE(NewManager(dir.path() + "/none.json", at("http://127.0.0.1:9"))->Token());
}

TEST(Session, Addresses) {
  struct Case {
    std::string base;
    bool required;
  };
  const Case cases[] = {{kDefaultHomeBase, true}, {"http://h:1", true}, {"", false}};
  testlib::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto m = NewManager(dir.path() + "/s.json", at(c.base));
    EXPECT_EQ(m->HomeBase(), c.base);
    // With an empty base this is just the path, so only Required tells that no service is
    // configured.
    EXPECT_EQ(m->GatewayBase(), c.base + "/api/v1/model-gateway/v1");
    EXPECT_EQ(m->Status().Required, c.required);
    EXPECT_EQ(m->Status().OEM, "live");
  }
}

TEST(Session, AccountRecord) {
  Fixture f;
  // Without a session nothing is asked and the JSON has no "error".
  EXPECT_EQ(base::json::encode(f.m->Account(bg())),
            R"({"logged_in":false,"username":"","display_name":"","email":"","quota":0,"used_quota":0,"request_count":0})");
  EXPECT_EQ(f.srv.requestCount(), 0u);

  f.srv.on("POST", kLogin, json(tokenReply("TK")));
  ASSERT_FALSE(f.m->Login(bg(), "1", "pw"));
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
    std::int64_t quota;
  };
  // One record used both ways: wrapped in "data" and as the whole body.
  const std::string fields = R"({"username":"u","display_name":"店长","email":"e@x","quota":5000,"used_quota":7,"request_count":3})";
  // In the last case "many" is no number, so Quota stays 0 while the user name is kept and no
  // error is set.
  const Case cases[] = {
      {"code 0", json(R"({"code":0,"data":)" + fields + "}"), "", 5000},
      {"no code, no data", json(fields), "", 5000},
      {"code -1", json(R"({"code":-1,"msg":"令牌失效"})"), "令牌失效", 0},
      {"error status", json(R"({"msg":"维护中"})", 503), "维护中", 0},
      {"error status, no msg", Reply{.status = 500, .body = "oops"}, "账户信息获取失败", 0},
      {"bad field", json(R"({"code":0,"data":{"username":"u","quota":"many"}})"), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.srv.on("GET", kSelf, c.reply);
    const Account a = f.m->Account(bg());
    // True even when the service refuses: it says that a token was held, not that it was accepted.
    EXPECT_TRUE(a.LoggedIn);
    EXPECT_EQ(a.Error, c.error);
    EXPECT_EQ(a.Quota, c.quota);
    if (c.error.empty()) {
      EXPECT_EQ(a.Username, "u");
    }
    auto last = f.srv.requests().back();
    EXPECT_EQ(last.header("Authorization"), "Bearer TK");
    EXPECT_EQ(last.header("Accept-Language"), "zh-CN");
  }
  f.srv.on("GET", kSelf, json(R"({"code":0,"data":)" + fields + "}"));
  const Account a = f.m->Account(bg());
  EXPECT_EQ(base::json::encode(a),
            R"({"logged_in":true,"username":"u","display_name":"店长","email":"e@x","quota":5000,"used_quota":7,"request_count":3})");

  // Unreachable with a session.
  f.srv.stop();
  const Account down = f.m->Account(bg());
  EXPECT_TRUE(down.LoggedIn);
  // Only the start is compared, because the rest is the transport's own text.
  EXPECT_TRUE(down.Error.starts_with("无法连接 Zado: ")) << down.Error;
}

// Concurrent sign-ins: the file and the session in memory always end up agreeing.
TEST(Session, ConcurrentSignInsAgreeWithTheFile) {
  Fixture f;
  // The token is made from the phone, so phone "3" gets "T3" and a token stored with another
  // sign-in's phone can be detected.
  f.srv.on("POST", kLogin, [](const testlib::RecordedRequest& r) {
    auto v = base::json::parse(r.body);
    return json(tokenReply("T" + (*v)["phone"].get<std::string>()));
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    ts.emplace_back([&f, i] { EXPECT_FALSE(f.m->Login(bg(), std::to_string(i), "pw")); });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(f.m->Token());
  // Any of the eight may come last; what counts is that the file and the memory name the same one.
  EXPECT_EQ(f.file()["token"], *f.m->Token());
  // Token and phone in the file must also come from one sign-in, not from two mixed together.
  EXPECT_EQ("T" + f.file()["phone"].get<std::string>(), *f.m->Token());
}

}  // namespace session_test
}  // namespace home

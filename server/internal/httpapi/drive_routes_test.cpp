// The cloud drive routes against a fake drive on 127.0.0.1, with a signed-in account.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/folder_bound.h"
#include "base/json.h"
#include "cloud/cloud.h"
#include "home/home.h"
#include "httpapi/server.h"
#include "httpserver/multipart.h"
#include "httpserver/serve_file.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"
#include "testlib/raw_http.h"
#include "testlib/test_server.h"

namespace httpapi {
namespace drive_routes_test {

using testlib::FakeHttpServer;
using testlib::Reply;
namespace fs = std::filesystem;

// Checks the HTTP answers of the storage and cloud file routes together with what they send to the
// drive and leave on disk. Each test builds a Drive fixture, scripts the fake server's replies,
// sends requests through the handler, then inspects the status, the body, the recorded drive
// requests and the temporary or cache folder. Most calls run the handler directly with a recorder;
// streaming, disconnects, ranges and HEAD go through a real socket. Two tokens are in play: "tok"
// lets the page into this server, and "T1" from the fake login is what the drive must receive.
const char* const kToken = "tok";
const char* const kQuota = "/api/v1/storage/quota";
const char* const kPurchase = "/api/v1/storage/purchase";
const char* const kFiles = "/api/v1/storage/files";
const char* const kUploadURL = "/api/v1/storage/files/upload-url";
const char* const kBoundary = "b0undary";

// The data is spliced in as raw JSON, so it must already be a complete JSON value. Code 0 marks
// the call as successful for the drive client.
Reply envelope(const std::string& data) { return Reply{.body = R"({"code":0,"data":)" + data + "}"}; }
// A non-zero code inside an otherwise normal HTTP reply, which the routes answer with 400. The
// message is not escaped, so it must hold no quotes or backslashes.
Reply refusal(const std::string& msg) { return Reply{.body = R"({"code":1,"msg":")" + msg + R"("})"}; }

// An absent filename leaves the attribute out of the header altogether, and an empty type leaves
// out the Content-Type line.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string type;
  std::string content;
};

// With closed false the final boundary is missing, so a reader sees the body end while it still
// expects more. Contents are copied as they are and must not contain the boundary themselves.
std::string form(const std::vector<FormPart>& parts, bool closed = true) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n";
    if (!p.type.empty()) out += "Content-Type: " + p.type + "\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  if (closed) out += std::string("--") + kBoundary + "--\r\n";
  return out;
}

// The bytes run 0, 131, 6, 137 and so on. As 131 is odd, each run of 256 bytes holds every byte
// value once, including NUL, CR and LF. Neighbours always differ, so "--" cannot occur and the
// content can never look like a form boundary.
std::string binary(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 256);
  return s;
}

// A server with a drive client and cache over the fake, and an account signed in against it
// (unless told otherwise). Temporary files go to a folder of the test's own.
struct Drive {
  FakeHttpServer srv;
  testlib::TempDir dir;
  // Built from dir, so dir has to stay declared above this and cacheDir: members are initialised
  // in declaration order.
  std::string tmpDir = dir.path() + "/tmp";
  std::string cacheDir = dir.path() + "/acct/cloud-cache";
  // Read by the member initialiser, before the constructor body changes TMPDIR. An unset variable
  // stays distinct from an empty one, so the destructor can put back either state.
  std::optional<std::string> oldTmp = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
  std::shared_ptr<home::Manager> mgr;
  std::unique_ptr<Server> s;
  HandlerFunc h;

  std::mutex mu;  // guards opened and openErr
  std::vector<std::string> opened;
  base::Error openErr;

  explicit Drive(bool signedIn = true, bool attached = true) {
    // The folder must exist before the first upload, since temp_directory_path reports an error
    // for a path that is no directory. TMPDIR belongs to the whole process, so only one Drive
    // should be alive at a time.
    fs::create_directories(tmpDir);
    ::setenv("TMPDIR", tmpDir.c_str(), 1);
    mgr = home::NewManager(dir.path() + "/session.json", {.HomeBase = srv.baseURL()});
    if (signedIn) {
      // The login is answered by the same fake as the drive, so it counts among the recorded
      // requests. Tests that count requests therefore take their starting number after
      // construction.
      srv.on("POST", "/api/v1/auth/login/password", envelope(R"({"token":"T1"})"));
      // An empty error means success. EXPECT is used because the fatal ASSERT macros cannot be
      // used in a constructor.
      EXPECT_FALSE(mgr->Login(base::Context::background(), "138", "pw"));
    }
    s = New(kToken, nullptr, nullptr, nullptr, nullptr, mgr, nullptr, nullptr, nullptr);
    // Stands in for the browser. The address is recorded even when openErr makes the call fail, so
    // opened counts attempts, not successes.
    s->drive.openURL = [this](const std::string& url) {
      std::lock_guard lk(mu);
      opened.push_back(url);
      return openErr;
    };
    // Without this step the server has neither client nor cache, which is the state cloudToken
    // answers with 503.
    if (attached) {
      // The cache works with the same client, so its downloads also go to the fake and show up in
      // its request log.
      auto c = cloud::New(srv.baseURL());
      s->SetCloud(c, cloud::NewCache(cacheDir, c));
    }
    h = s->Handler();
  }
  // The environment is restored in the destructor body, which runs before the members are
  // destroyed, so TMPDIR stops naming the test's folder before dir goes.
  ~Drive() {
    if (oldTmp) {
      ::setenv("TMPDIR", oldTmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Runs the handler in the calling thread without a socket, so the answer is complete on return.
  // The bearer token is the one given to New, not the account's.
  httpserver::ResponseRecorder call(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& contentType = "") {
    Headers hs;
    hs.set("Authorization", std::string("Bearer ") + kToken);
    if (!contentType.empty()) hs.set("Content-Type", contentType);
    auto r = Request::withBody(method, target, hs, body);
    httpserver::ResponseRecorder w;
    h(w, r);
    return w;
  }
  httpserver::ResponseRecorder upload(const std::string& body) {
    return call("POST", "/api/cloud/upload", body, std::string("multipart/form-data; boundary=") + kBoundary);
  }
  static std::string error(const httpserver::ResponseRecorder& w) { return errorOf(w.body()); }
  // A body without a text "error" yields a marker holding the whole body, so a failed comparison
  // shows what was really answered.
  static std::string errorOf(const std::string& body) {
    auto v = base::json::parse(body);
    if (!v.ok() || !(*v)["error"].is_string()) return "<no envelope: " + body + ">";
    return (*v)["error"].get<std::string>();
  }
  // Compares the path without its query and ignores the method, so a signed address such as
  // /blob/f1?Signature=... counts as /blob/f1.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : srv.requests()) n += r.path == path;
    return n;
  }
  // An empty result after an upload shows that the route's tempUpload has deleted its file.
  std::vector<std::string> tmpFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmpDir)) out.push_back(e.path().filename().string());
    return out;
  }
  // A drive file whose download address points at the fake's /blob/<id>, with a signature.
  void serveBlob(const std::string& id, Reply blob) {
    // Fetching content takes two requests: one for the signed address, one for the blob itself.
    // Calling this again for the same id replaces the replies, which lets a test change the file
    // midway.
    srv.on("GET", std::string(kFiles) + "/" + id + "/download-url",
           envelope(R"({"url":")" + srv.baseURL() + "/blob/" + id + R"(?Signature=s3cr3t"})"));
    srv.on("GET", "/blob/" + id, std::move(blob));
  }
  // The drive's side of an upload that transfers: upload address, the transfer, completion.
  void acceptUploads() {
    // A full upload makes three requests in this order, so tests find them as the last three
    // recorded. The completion reply says size 7 and gives no status, unlike the first reply and
    // the real content, so an answer with those values must come from completion.
    srv.on("POST", kUploadURL,
           envelope(R"({"file":{"id":"f9","status":"pending"},"reused":false,"upload":{"url":")" + srv.baseURL() +
                    R"(/bucket/obj?sig=abc","headers":{"X-Meta":"m"}}})"));
    srv.on("PUT", "/bucket/obj", Reply{});
    srv.on("POST", std::string(kFiles) + "/f9/complete", envelope(R"({"file":{"id":"f9","name":"c.png","size":7}})"));
  }
};

struct RouteCall {
  const char* method;
  const char* target;
  const char* body;
};
// Has one entry for each route in DriveRoutes::Register and must grow with it. Several entries are
// wrong in themselves: "not a form", for instance, would get 400 if the upload route opened the
// form before asking for the token.
const RouteCall kEveryRoute[] = {
    {"GET", "/api/storage", ""},
    {"POST", "/api/storage/purchase", "["},
    {"GET", "/api/cloud/files", ""},
    {"POST", "/api/cloud/upload", "not a form"},
    {"GET", "/api/cloud/files/a.b/content", ""},
    {"POST", "/api/cloud/files/f1/download", ""},
    {"DELETE", "/api/cloud/files/f1", ""},
};

// No drive: 503 before anything else. No session (never signed in, or signed out): 401, also for
// a purchase with a malformed body and a bad id. Nothing reaches the drive.
TEST(DriveRoutes, WithoutDriveOrSessionEveryRouteRefuses) {
  struct Setup {
    const char* name;
    bool signedIn, attached, signOut;
    int status;
    const char* error;
  } setups[] = {
      {"no drive", true, false, false, 503, "云盘暂不可用"},
      {"never signed in", false, true, false, 401, "请先登录"},
      {"signed out", true, true, true, 401, "请先登录"},
  };
  for (const auto& st : setups) {
    Drive d(st.signedIn, st.attached);
    if (st.signOut) {
      ASSERT_FALSE(d.mgr->Logout());
    }
    // Taken after signing in and out, so whatever those steps send to the fake is not mistaken for
    // a route's request.
    std::size_t before = d.srv.requestCount();
    for (const auto& c : kEveryRoute) {
      SCOPED_TRACE(std::string(st.name) + ": " + c.method + " " + c.target);
      auto w = d.call(c.method, c.target, c.body);
      EXPECT_EQ(w.code(), st.status);
      EXPECT_EQ(Drive::error(w), st.error);
    }
    EXPECT_EQ(d.srv.requestCount(), before) << st.name;
    EXPECT_TRUE(d.opened.empty());
  }
}

TEST(DriveRoutes, DriveErrorsMapToStatuses) {
  Drive d;
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;  // the whole answer, or "" to check only the error text
    std::string error;
  };
  // All rows go through the quota route, so the failing ones show how writeCloudErr sorts errors.
  // The 401 row carries code 0, so the HTTP status counts even when the envelope claims success.
  // The quota row here uses code 7 and the upload test uses 9, both giving 507, while a plain
  // refusal with code 1 and no data gives 400. The first row also shows fields the drive left out
  // being written as zero, empty text or an empty list.
  const Case cases[] = {
      {"quota", envelope(R"({"used_bytes":5,"usage_by_app":{"live":5},"quota_bytes":10,"plans":[{"id":"p1","credits":9.5}]})"),
       200,
       R"({"used_bytes":5,"usage_by_app":{"live":5},"quota_bytes":10,"base_bytes":0,"extra_bytes":0,)"
       R"("plans":[{"id":"p1","label":"","bytes":0,"months":0,"credits":9.5}],"grants":[]})"
       "\n", ""},
      {"session refused", Reply{.status = 401, .body = R"({"code":0})"}, 401, "", "登录已失效,请重新登录"},
      {"refusal", refusal("不允许"), 400, "", "不允许"},
      {"drive down", Reply{.status = 502}, 502, "", "云盘暂不可用,请稍后重试: HTTP 502"},
      {"quota exceeded", Reply{.body = R"({"code":7,"msg":"空间不足","data":{"used_bytes":9,"quota_bytes":10}})"}, 507,
       R"({"code":"storage_quota_exceeded","error":"空间不足","quota_bytes":10,"used_bytes":9})"
       "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.srv.on("GET", kQuota, c.reply);
    auto w = d.call("GET", "/api/storage");
    EXPECT_EQ(w.code(), c.status);
    // Holds for successes and errors alike, so the page can parse any of these answers as JSON.
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(Drive::error(w), c.error);
    }
    EXPECT_EQ(d.srv.requests().back().header("Authorization"), "Bearer T1");
  }
  // A refusal that names a signed address reaches the page without it.
  d.srv.on("GET", kQuota, refusal("请访问 https://oss.example.com/a?Signature=s3cr3t 重试"));
  auto w = d.call("GET", "/api/storage");
  EXPECT_EQ(w.code(), 400);
  // The text is searched, not compared, so the test does not depend on what the redaction puts in
  // the address's place.
  EXPECT_EQ(Drive::error(w).find("s3cr3t"), std::string::npos) << Drive::error(w);
  EXPECT_EQ(Drive::error(w).find("https://"), std::string::npos) << Drive::error(w);
}

TEST(DriveRoutes, PurchaseConfirmedRefusedOrUnconfirmed) {
  Drive d;
  // A 503 gives no verdict on the purchase, so the client's error is ErrUnavailable and the route
  // answers with its own code instead of the general 502.
  d.srv.on("POST", kPurchase, Reply{.status = 503});
  auto lost = d.call("POST", "/api/storage/purchase", R"({"plan_id":"p1"})");
  EXPECT_EQ(lost.code(), 502);
  EXPECT_EQ(lost.body(),
            "{\"code\":\"purchase_unconfirmed\",\"error\":\"购买结果未确认,请稍后在用量里查看是否到账,不要重复购买\"}\n");
  auto reqs = d.srv.requests();
  // The client tried twice. This must be certain before the last two requests are compared, or the
  // earlier one might be the login.
  ASSERT_EQ(d.count(kPurchase), 2u);
  EXPECT_EQ(reqs.back().body, R"({"plan_id":"p1"})");
  // The repeated key is what lets a drive recognise the second attempt as the same purchase; a new
  // key per attempt could charge twice.
  EXPECT_EQ(reqs.back().header("Idempotency-Key"), reqs[reqs.size() - 2].header("Idempotency-Key"));

  // A refusal is a definite answer, so it takes the ordinary 400 path and must not be reported as
  // unconfirmed.
  d.srv.on("POST", kPurchase, refusal("积分不足"));
  auto refused = d.call("POST", "/api/storage/purchase", R"({"plan_id":"p1"})");
  EXPECT_EQ(refused.code(), 400);
  EXPECT_EQ(Drive::error(refused), "积分不足");

  d.srv.on("POST", kPurchase, envelope(R"({"used_bytes":1,"quota_bytes":99})"));
  auto bought = d.call("POST", "/api/storage/purchase", R"({"plan_id":"p2"})");
  EXPECT_EQ(bought.code(), 200);
  EXPECT_EQ(base::json::parse(bought.body()).value()["quota_bytes"], 99);

  std::size_t before = d.count(kPurchase);
  // The malformed body is stopped by decode, before the drive client is called.
  EXPECT_EQ(d.call("POST", "/api/storage/purchase", "[").code(), 400);
  EXPECT_EQ(d.count(kPurchase), before);
}

TEST(DriveRoutes, ListSendsTheQueryValuesThatAreSet) {
  Drive d;
  d.srv.on("GET", kFiles, envelope(R"({"page":2,"page_size":10,"total":1,"items":[{"id":"f1","name":"猫.png"}]})"));
  // Pairs the page's query with the exact target the drive should see. "abc" becomes 0 in queryInt
  // and is left out just like an absent value; -1 parses but is not sent on either. "%2B5" decodes
  // to "+5", whose plus queryInt strips because from_chars does not accept one, giving 5. Of two q
  // values the first is used.
  struct Case {
    const char* query;
    const char* sent;
  } cases[] = {
      {"", "/api/v1/storage/files"},
      {"?p=abc", "/api/v1/storage/files"},
      {"?p=2&page_size=10&app=live&kind=image&q=%E7%8C%AB&q=dog",
       "/api/v1/storage/files?app=live&kind=image&p=2&page_size=10&q=%E7%8C%AB"},
      {"?p=-1&page_size=%2B5", "/api/v1/storage/files?page_size=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = d.call("GET", std::string("/api/cloud/files") + c.query);
    ASSERT_EQ(w.code(), 200) << w.body();
    // The target includes the query, which path leaves out.
    EXPECT_EQ(d.srv.requests().back().target, c.sent);
    auto page = base::json::parse(w.body()).value();
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["items"][0]["name"], "猫.png");
  }
}

// Through the real server, so the form comes off the socket as a stream. The part after a
// "note" part is taken, under the last element of its path; the drive sees its hash and size.
TEST(DriveRoutes, UploadStreamsTheFilePartToTheDrive) {
  Drive d;
  d.acceptUploads();
  testlib::TestServer srv(d.h);
  // 3,145,733 bytes: large enough to need many reads, and five past a round size so that the last
  // block is a partial one.
  const std::string content = binary(3 * 1024 * 1024 + 5);
  std::string body = form({{"note", std::nullopt, "", "hello"}, {"file", "a/b/c.png", "image/png", content}});
  auto reply = testlib::httpExchange(
      srv.port(), fmt::format("POST /api/cloud/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                              "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n{}",
                              kToken, kBoundary, body.size(), body));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, "{\"file\":{\"id\":\"f9\",\"app\":\"\",\"name\":\"c.png\",\"size\":7,\"mime\":\"\",\"kind\":\"\","
                         "\"sha256\":\"\",\"status\":\"\",\"created_at\":\"\"},\"reused\":false}\n");
  auto reqs = d.srv.requests();
  // Skips the login and keeps the address request, the transfer and the completion.
  std::vector<testlib::RecordedRequest> drive(reqs.end() - 3, reqs.end());
  // The type comes from the part's header and the name from the last path element, while the hash
  // and size must cover the whole content.
  EXPECT_EQ(drive[0].body, R"({"app":"live","mime":"image/png","name":"c.png","sha256":")" + base::sha256_hex(content) +
                               R"(","size":)" + std::to_string(content.size()) + "}");
  EXPECT_EQ(drive[0].header("Authorization"), "Bearer T1");
  // A plain truth check, so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(drive[1].body == content);
  EXPECT_EQ(drive[2].path, "/api/v1/storage/files/f9/complete");
  EXPECT_TRUE(d.tmpFiles().empty());

  // Content the drive holds already: reused, nothing transferred; no file name means "file".
  d.srv.on("POST", kUploadURL, envelope(R"({"file":{"id":"old"},"reused":true})"));
  std::size_t before = d.srv.requestCount();
  auto reused = d.upload(form({{"file", std::nullopt, "", "same"}}));
  ASSERT_EQ(reused.code(), 200) << reused.body();
  EXPECT_EQ(base::json::parse(reused.body()).value()["reused"], true);
  // Exactly one more request: with reused true there is neither a transfer nor a completion call.
  ASSERT_EQ(d.srv.requestCount(), before + 1);
  EXPECT_EQ(d.srv.requests().back().body,
            R"({"app":"live","mime":"","name":"file","sha256":")" + base::sha256_hex("same") + R"(","size":4})");
  EXPECT_TRUE(d.tmpFiles().empty());
}

// A page that goes away while the file goes to the drive cancels the transfer: the upload stops
// there, is never completed at the drive, and leaves no temporary file.
TEST(DriveRoutes, AnAbandonedUploadStopsAtTheTransfer) {
  using namespace std::chrono_literals;
  Drive d;
  d.acceptUploads();
  // Must come after acceptUploads, whose instant reply it replaces. The long delay keeps the
  // transfer open while the page disconnects.
  d.srv.on("PUT", "/bucket/obj", Reply{.delay = 60s});
  // Once the connection is closed no reply can be read from it, so the probe around the handler
  // captures the status and body instead.
  testlib::AnswerProbe probe(d.h);
  testlib::TestServer srv(probe.handler());
  const std::size_t before = d.srv.requestCount();
  const std::string body = form({{"file", "c.png", "image/png", binary(4096)}});
  auto conn = testlib::RawConn::dial(srv.port());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->send(fmt::format("POST /api/cloud/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                                      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n{}",
                                      kToken, kBoundary, body.size(), body)));
  ASSERT_TRUE(d.srv.waitForRequests(before + 2, testlib::kIoBound));  // the upload address, then the transfer
  ASSERT_EQ(d.srv.requests().back().path, "/bucket/obj");
  // Closing the connection cancels the request's context, and with it the time-limited context
  // derived from it for the upload.
  conn->close();
  ASSERT_TRUE(probe.wait(testlib::kIoBound));
  // A cancelled call is none of the errors writeCloudErr singles out, so it ends in the general
  // 502.
  EXPECT_EQ(probe.status(), 502);
  EXPECT_NE(Drive::errorOf(probe.body()).find("context canceled"), std::string::npos) << probe.body();
  EXPECT_EQ(d.count(std::string(kFiles) + "/f9/complete"), 0u);
  EXPECT_TRUE(d.tmpFiles().empty());
}

// Every refusal leaves no temporary file behind; only a complete file within the limit reaches
// the drive.
TEST(DriveRoutes, UploadRefusalsLeaveNoTemporaryFile) {
  Drive d;
  // The route reads the limit on each request, so it can be lowered after the handler was made.
  // The message still says 5 GB because its text is fixed.
  d.s->drive.cloudUploadLimit = 1000;
  const std::string exact = binary(1000);
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;  // "" for a multipart form
    Reply drive;              // the upload-address reply
    int status;
    std::string error;  // "" to skip
  };
  const std::string quotaBody =
      "{\"code\":\"storage_quota_exceeded\",\"error\":\"空间不足\",\"quota_bytes\":1000,\"used_bytes\":990}\n";
  // In "file cut" the boundary and headers take 77 bytes, so cutting at 600 leaves 523 of the 1000
  // content bytes; the part opens normally and savePart is what fails. In "one byte over" the form
  // may hold 1000 + 1 + 1,048,576 bytes, so it is the file's own limit that refuses the 1001st
  // byte.
  const Case cases[] = {
      {"no form", "{}", "application/json", Reply{}, 400, "请选择要上传的文件"},
      {"no file part", form({{"note", std::nullopt, "", "x"}}), "", Reply{}, 400, "请选择要上传的文件"},
      {"form cut in a part header", std::string("--") + kBoundary + "\r\nContent-Disposition: form-da", "", Reply{},
       400, httpserver::ErrUnexpectedEnd.text()},
      {"file cut", form({{"file", "a.bin", "", exact}}, false).substr(0, 600), "", Reply{}, 400, "文件接收中断,请重试"},
      {"one byte over", form({{"file", "a.bin", "", exact + "x"}}), "", Reply{}, 413, "单个文件不能超过 5 GB"},
      {"quota exceeded", form({{"file", "a.bin", "", exact}}), "",
       Reply{.body = R"({"code":9,"msg":"空间不足","data":{"used_bytes":990,"quota_bytes":1000}})"}, 507, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.srv.on("POST", kUploadURL, c.drive);
    std::size_t before = d.count(kUploadURL);
    auto w = c.contentType.empty() ? d.upload(c.body) : d.call("POST", "/api/cloud/upload", c.body, c.contentType);
    EXPECT_EQ(w.code(), c.status) << w.body();
    if (!c.error.empty()) {
      // Position 0 means the answer starts with this text; more detail may follow.
      EXPECT_EQ(Drive::error(w).find(c.error), 0u) << w.body();
    }
    // Only the quota refusal comes from the drive. The other rows must be turned away here,
    // without asking for an upload address.
    if (c.status == 507) {
      EXPECT_EQ(w.body(), quotaBody);
    } else {
      EXPECT_EQ(d.count(kUploadURL), before);
    }
    EXPECT_TRUE(d.tmpFiles().empty());
  }
  // Exactly the limit is taken.
  d.acceptUploads();
  auto ok = d.upload(form({{"file", "a.bin", "", exact}}));
  EXPECT_EQ(ok.code(), 200) << ok.body();
  // The third request from the end is the one for the upload address, and it must declare the full
  // 1000 bytes.
  EXPECT_NE(d.srv.requests()[d.srv.requestCount() - 3].body.find(R"("size":1000)"), std::string::npos);
  EXPECT_TRUE(d.tmpFiles().empty());
}

// Content through the real server: downloaded once into the cache, then served with ranges,
// conditional requests and HEAD from the local copy.
TEST(DriveRoutes, ContentThroughTheCache) {
  Drive d;
  // The 8-byte PNG signature plus 292 bytes makes the 300 that the length checks below expect.
  const std::string png = "\x89PNG\r\n\x1a\n" + binary(292);
  d.serveBlob("f1", Reply{.headers = {{"Content-Type", "image/png"}}, .body = png});
  d.serveBlob("f2", Reply{.body = "hello world"});
  testlib::TestServer srv(d.h);
  // Each line in extra must bring its own line end, as the blank line that closes the headers
  // follows directly. The last argument marks a HEAD exchange, whose reply announces a length but
  // carries no body.
  auto get = [&](const std::string& path, const std::string& extra = "", const char* method = "GET") {
    auto reply = testlib::httpExchange(
        srv.port(), fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n{}\r\n", method, path, kToken, extra),
        std::string_view(method) == "HEAD");
    EXPECT_TRUE(reply.ok()) << reply.error().text();
    return reply.ok() ? *reply : testlib::HttpReply{};
  };
  auto whole = get("/api/cloud/files/f1/content");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_TRUE(whole.body == png);
  EXPECT_EQ(whole.header("Content-Type"), "image/png");
  EXPECT_EQ(whole.header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(whole.header("Content-Length"), "300");
  ASSERT_FALSE(whole.header("Last-Modified").empty());
  // The copy as if downloaded and last read an hour ago: a read now makes it young for the bound
  // (its file's time), but the copy is as old as its download, so a page that holds it finds it
  // unchanged.
  const std::string copy = d.cacheDir + "/f1";
  for (const std::string& f : {copy, copy + ".type"}) fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(1));
  // The expected time is taken from the .type file, before the next read, because that file keeps
  // the time of the download.
  const auto downloaded = base::stat_file(copy + ".type");
  ASSERT_TRUE(downloaded);
  const std::string modified = get("/api/cloud/files/f1/content").header("Last-Modified");
  EXPECT_EQ(modified, httpserver::httpDate(downloaded->mtime));

  struct Case {
    const char* name;
    std::string extra;
    const char* method;
    int status;
    std::string length;
    std::string body;
  };
  // Both ends of a range are inclusive, so 0-99 is 100 bytes, and 500 lies beyond the 300
  // available. An empty length means the header is not checked, and "?" does the same for the
  // body.
  const Case cases[] = {
      {"first 100 bytes", "Range: bytes=0-99\r\n", "GET", 206, "100", png.substr(0, 100)},
      {"unchanged", "If-Modified-Since: " + modified + "\r\n", "GET", 304, "", ""},
      {"range past the end", "Range: bytes=500-\r\n", "GET", 416, "", "?"},
      {"head", "", "HEAD", 200, "300", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/api/cloud/files/f1/content", c.extra, c.method);
    EXPECT_EQ(r.status, c.status);
    if (!c.length.empty()) {
      EXPECT_EQ(r.header("Content-Length"), c.length);
    }
    if (c.body != "?") {
      EXPECT_TRUE(r.body == c.body) << r.body.size();
    }
  }
  // Six requests for f1 so far and a single download: all after the first were served from the
  // copy.
  EXPECT_EQ(d.count("/blob/f1"), 1u);

  // No stored type: detected from the content.
  auto text = get("/api/cloud/files/f2/content");
  EXPECT_EQ(text.body, "hello world");
  EXPECT_EQ(text.header("Content-Type"), "text/plain; charset=utf-8");

  // Ids outside the pattern touch neither the drive nor the cache folder.
  std::size_t before = d.srv.requestCount();
  for (const std::string& id : {std::string("a.b"), std::string(129, 'a')}) {
    auto w = d.call("GET", "/api/cloud/files/" + id + "/content");
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(Drive::error(w), "文件 id 不合法");
  }
  EXPECT_EQ(d.srv.requestCount(), before);

  // A file the drive no longer has; a drive that cannot be reached.
  d.serveBlob("gone", Reply{.status = 404});
  // A 404 for the blob is reported as a missing file with 400, whereas the unreachable drive below
  // gives 502.
  auto gone = d.call("GET", "/api/cloud/files/gone/content");
  EXPECT_EQ(gone.code(), 400);
  EXPECT_EQ(Drive::error(gone), "文件不存在");
  d.srv.on("GET", std::string(kFiles) + "/down/download-url", Reply{.status = 503});
  EXPECT_EQ(d.call("GET", "/api/cloud/files/down/content").code(), 502);
}

TEST(DriveRoutes, DownloadOpensTheAddressInTheBrowser) {
  Drive d;
  const std::string url = "https://oss.example.com/obj?Signature=s3cr3t";
  d.srv.on("GET", std::string(kFiles) + "/f1/download-url", envelope(R"({"url":")" + url + R"("})"));
  auto w = d.call("POST", "/api/cloud/files/f1/download");
  EXPECT_EQ(w.code(), 204);
  EXPECT_EQ(w.body(), "");
  // The opener must get the full address with its signature; redaction applies only to logs and
  // error texts.
  EXPECT_EQ(d.opened, std::vector<std::string>{url});

  // The opener's failure reaches the page without the signed address.
  d.openErr = base::errorf("cannot open {}: no opener", url);
  auto failed = d.call("POST", "/api/cloud/files/f1/download");
  EXPECT_EQ(failed.code(), 500);
  std::string text = Drive::error(failed);
  EXPECT_TRUE(text.starts_with("无法打开浏览器下载:")) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;

  d.srv.on("GET", std::string(kFiles) + "/f2/download-url", refusal("文件不存在"));
  auto refused = d.call("POST", "/api/cloud/files/f2/download");
  EXPECT_EQ(refused.code(), 400);
  EXPECT_EQ(Drive::error(refused), "文件不存在");
  EXPECT_EQ(d.call("POST", "/api/cloud/files/a.b/download").code(), 400);
  // The successful call and the one whose opener failed. The refused file and the bad id never got
  // as far as the opener.
  EXPECT_EQ(d.opened.size(), 2u);
}

// A refused delete keeps the cached copy; a done one removes it, so the next content request
// downloads again.
TEST(DriveRoutes, DeleteRemovesTheCachedCopyOnlyWhenTheDriveDeleted) {
  Drive d;
  d.serveBlob("f1", Reply{.body = "v1"});
  // Fills the cache, so that the checks below have a copy to keep or lose.
  ASSERT_EQ(d.call("GET", "/api/cloud/files/f1/content").body(), "v1");
  ASSERT_TRUE(fs::exists(d.cacheDir + "/f1"));

  d.srv.on("DELETE", std::string(kFiles) + "/f1", refusal("不能删除"));
  auto refused = d.call("DELETE", "/api/cloud/files/f1");
  EXPECT_EQ(refused.code(), 400);
  EXPECT_EQ(Drive::error(refused), "不能删除");
  EXPECT_TRUE(fs::exists(d.cacheDir + "/f1"));
  // Still answered from the copy, as the unchanged download count confirms: the route returns on
  // the drive's refusal before it reaches Remove.
  EXPECT_EQ(d.call("GET", "/api/cloud/files/f1/content").body(), "v1");
  EXPECT_EQ(d.count("/blob/f1"), 1u);

  d.srv.on("DELETE", std::string(kFiles) + "/f1", Reply{.body = R"({"code":0})"});
  auto deleted = d.call("DELETE", "/api/cloud/files/f1");
  EXPECT_EQ(deleted.code(), 204);
  EXPECT_FALSE(fs::exists(d.cacheDir + "/f1"));
  // With the blob now missing, a leftover copy would show itself by still answering "v1".
  d.serveBlob("f1", Reply{.status = 404});
  auto after = d.call("GET", "/api/cloud/files/f1/content");
  EXPECT_EQ(after.code(), 400);
  EXPECT_EQ(Drive::error(after), "文件不存在");
  EXPECT_EQ(d.count("/blob/f1"), 2u);

  EXPECT_EQ(d.call("DELETE", "/api/cloud/files/a.b").code(), 400);
}

}  // namespace drive_routes_test
}  // namespace httpapi

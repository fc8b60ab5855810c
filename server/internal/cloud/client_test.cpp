// The drive client against a fake drive on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>

#include "base/crypto.h"
#include "base/json.h"
#include "cloud/cloud.h"
#include "re2/re2.h"
#include "testlib/context.h"
#include "testlib/fake_http.h"
#include "testlib/process.h"

namespace cloud {
namespace {

using testlib::FakeHttpServer;
using testlib::RecordedRequest;
using testlib::Reply;

using testlib::bg;

// The body goes out as given and is not checked, so a test can also send text that is no JSON,
// such as "nope".
Reply json(const std::string& body, int status = 200) { return Reply{.status = status, .body = body}; }

const char* const kQuota = "/api/v1/storage/quota";
const char* const kPurchase = "/api/v1/storage/purchase";
const char* const kUploadURL = "/api/v1/storage/files/upload-url";

// The result is built before the local server is destroyed, so the caller gets an address at which
// nothing listens any more and a connection fails.
std::string closedBase() {
  FakeHttpServer gone;
  return gone.baseURL();
}

TEST(Drive, RepliesMapToResultsAndErrors) {
  FakeHttpServer srv;
  // Two slashes, so that a client removing just one would fail the check of base() below.
  auto c = New(srv.baseURL() + "//");
  EXPECT_EQ(c->base(), srv.baseURL());
  struct Case {
    const char* name;
    Reply reply;
    // "?" stands for a call that must fail with a text the test does not compare.
    std::string text;  // "" for success
    // Null when the case expects no particular sentinel.
    const base::Error* is = nullptr;
  };
  // A 404 is judged by its envelope: code 0 succeeds, and a body that cannot be read counts as
  // unavailable. 401 and the 5xx replies fail by status, even with code 0 in the body. The 5xx
  // text takes the envelope's msg when there is one and "HTTP 502" when the body is empty.
  const Case cases[] = {
      {"code 0 without data", json(R"({"code":0})"), ""},
      {"404 with code 0", json(R"({"code":0,"data":{}})", 404), ""},
      {"404 not json", json("nope", 404), "云盘暂不可用,请稍后重试: 响应无法解析", &ErrUnavailable},
      {"refusal", json(R"({"code":3,"msg":"不允许"})"), "不允许"},
      {"502 empty", json("", 502), "云盘暂不可用,请稍后重试: HTTP 502", &ErrUnavailable},
      {"503 with msg", json(R"({"code":1,"msg":"维护中"})", 503), "云盘暂不可用,请稍后重试: 维护中", &ErrUnavailable},
      {"401 whatever the body", json(R"({"code":0})", 401), "登录已失效,请重新登录", &ErrNotLoggedIn},
      {"data of the wrong shape", json(R"({"code":0,"data":{"used_bytes":"x"}})"), "?"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Setting the same route again replaces the reply of the case before.
    srv.on("GET", kQuota, k.reply);
    auto q = c->Quota(bg(), "TOK");
    if (k.text.empty()) {
      EXPECT_TRUE(q.ok()) << q.error().text();
    } else {
      ASSERT_FALSE(q.ok());
      if (k.text != "?") {
        EXPECT_EQ(q.error().text(), k.text);
      }
      if (k.is) {
        EXPECT_TRUE(base::is(q.error(), *k.is));
      }
    }
    // Quota sends no body, so the request must not claim a content type.
    auto last = srv.requests().back();
    EXPECT_EQ(last.header("Authorization"), "Bearer TOK");
    EXPECT_FALSE(last.hasHeader("Content-Type"));
  }
  // The table compares only the text of a refusal; this checks that callers can get at its type
  // and Msg too.
  srv.on("GET", kQuota, json(R"({"code":3,"msg":"不允许"})"));
  auto refused = c->Quota(bg(), "TOK");
  ASSERT_NE(base::as<HomeError>(refused.error()), nullptr);
  EXPECT_EQ(base::as<HomeError>(refused.error())->Msg, "不允许");

  // With no reply at all, the transport's error becomes the cause behind ErrUnavailable.
  auto down = New(closedBase())->Quota(bg(), "TOK");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(base::is(down.error(), ErrUnavailable));
  EXPECT_TRUE(down.error().text().starts_with("云盘暂不可用,请稍后重试: http: ")) << down.error().text();
}

TEST(Drive, QuotaRecordAndQuotaShortage) {
  FakeHttpServer srv;
  auto c = New(srv.baseURL());
  // The keys stand in the order of the json_fields tables, so the decoded record must encode to
  // exactly this string. A field that is dropped, renamed or moved shows up as a difference.
  const std::string quota =
      R"({"used_bytes":10,"usage_by_app":{"live":10},"quota_bytes":100,"base_bytes":60,"extra_bytes":40,)"
      R"("plans":[{"id":"p1","label":"50 GB","bytes":50,"months":12,"credits":9.5}],)"
      R"("grants":[{"bytes":40,"starts_at":"a","expires_at":"b"}]})";
  srv.on("GET", kQuota, json(R"({"code":0,"data":)" + quota + "}"));
  auto q = c->Quota(bg(), "T");
  ASSERT_TRUE(q.ok()) << q.error().text();
  EXPECT_EQ(base::json::encode(*q), quota);

  // Code 42 must give a QuotaError and not a HomeError, with the two numbers taken from "data".
  srv.on("DELETE", "/api/v1/storage/files/f1",
         json(R"({"code":42,"msg":"存储空间不足,请扩容","data":{"used_bytes":99,"quota_bytes":100}})"));
  base::Error err = c->Delete(bg(), "T", "f1");
  const auto* qe = base::as<QuotaError>(err);
  ASSERT_NE(qe, nullptr) << err.text();
  EXPECT_EQ(err.text(), "存储空间不足,请扩容");
  EXPECT_EQ(qe->UsedBytes, 99);
  EXPECT_EQ(qe->QuotaBytes, 100);
  EXPECT_EQ(srv.requests().back().method, "DELETE");

  // Without "data" the refusal keeps its type and the numbers stay 0.
  srv.on("DELETE", "/api/v1/storage/files/f1", json(R"({"code":42,"msg":"空间不足"})"));
  err = c->Delete(bg(), "T", "f1");
  ASSERT_NE(base::as<QuotaError>(err), nullptr);
  EXPECT_EQ(base::as<QuotaError>(err)->UsedBytes, 0);
}

TEST(Drive, ListSendsOnlyTheValuesSet) {
  FakeHttpServer srv;
  auto c = New(srv.baseURL());
  // The reply leaves out "items"; the page must still encode it as an empty array and not as null.
  srv.on("GET", "/api/v1/storage/files", json(R"({"code":0,"data":{"page":2,"page_size":5,"total":0}})"));
  auto p = c->List(bg(), "T", Query{.PageSize = 5});
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(srv.requests().back().target, "/api/v1/storage/files?page_size=5");
  EXPECT_EQ(base::json::encode(*p), R"({"page":2,"page_size":5,"total":0,"items":[]})");

  // Page is sent as "p", and the keys go out in alphabetical order. In the value of q the space
  // becomes "+" and the "&" becomes %26, so it cannot start another parameter.
  ASSERT_TRUE(c->List(bg(), "T", Query{.App = "live", .Kind = "image", .Q = "红 &茶", .Page = 3, .PageSize = 20}).ok());
  EXPECT_EQ(srv.requests().back().target, "/api/v1/storage/files?app=live&kind=image&p=3&page_size=20&q=%E7%BA%A2+%26%E8%8C%B6");
  // A negative page counts as not set, like 0.
  ASSERT_TRUE(c->List(bg(), "T", Query{.Page = -1}).ok());
  EXPECT_EQ(srv.requests().back().target, "/api/v1/storage/files");
}

TEST(Drive, IdsOutsideThePatternNeverReachThePath) {
  FakeHttpServer srv;
  auto c = New(srv.baseURL());
  // 129 letters are one over the limit. "%2e%2e" is ".." once decoded, and "é" is a letter outside
  // ASCII.
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string(".."),
                               std::string("a.b"), std::string("%2e%2e"), std::string("a b"), std::string("é")}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(validID(id));
    EXPECT_TRUE(base::is(c->Delete(bg(), "T", id), ErrBadID));
    auto u = c->DownloadURL(bg(), "T", id);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().text(), "文件 id 不合法");
  }
  // Nothing was sent for any of these ids: the check comes before the request, not from the
  // drive's answer.
  EXPECT_EQ(srv.requestCount(), 0u);
  // 128 is the longest length allowed.
  EXPECT_TRUE(validID(std::string(128, 'Z')));
  EXPECT_TRUE(validID("a_B-9"));

  srv.on("GET", "/api/v1/storage/files/x_1-Y/download-url", json(R"({"code":0,"data":{"url":"https://oss/x?sig=1"}})"));
  auto u = c->DownloadURL(bg(), "T", "x_1-Y");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(*u, "https://oss/x?sig=1");
}

TEST(Drive, PurchaseRetriesOnceWithTheSameKey) {
  FakeHttpServer srv;
  auto c = New(srv.baseURL());
  const std::string ok = R"({"code":0,"data":{"quota_bytes":7}})";
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // in turn; the last repeats
    std::size_t requests;
    bool success;
  };
  // Only an outcome that leaves the purchase in doubt, a broken reply or a 500, is asked for
  // again, and only once. A 401 or a refusal is a definite answer, so one request must be all.
  const Case cases[] = {
      {"lost reply, then success", {Reply{.body = ok, .cutAfter = 2}, json(ok)}, 2, true},
      {"500 twice", {json("", 500)}, 2, false},
      {"401", {json("", 401)}, 1, false},
      {"refused", {json(R"({"code":1,"msg":"积分不足"})")}, 1, false},
      {"at once", {json(ok)}, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The server keeps the handler after this iteration ends, so the counter is owned jointly with
    // it.
    auto n = std::make_shared<std::atomic<std::size_t>>(0);
    srv.on("POST", kPurchase, [n, replies = k.replies](const RecordedRequest&) {
      const std::size_t i = (*n)++;
      // Past the end the last reply repeats: with the single 500, calls 0 and 1 both take index 0.
      return replies[std::min(i, replies.size() - 1)];
    });
    // The server's record grows over all the cases, so each one looks only at the requests from
    // this index on.
    const std::size_t before = srv.requestCount();
    auto q = c->Purchase(bg(), "T", "plan-1");
    EXPECT_EQ(q.ok(), k.success) << (q.ok() ? "" : q.error().text());
    if (q.ok()) {
      EXPECT_EQ(q->QuotaBytes, 7);
    }
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size() - before, k.requests);
    const std::string key = reqs[before].header("Idempotency-Key");
    EXPECT_TRUE(RE2::FullMatch(key, "[0-9a-f]{32}")) << key;
    // The repeat must match the first request in key and body, or the drive could take it for a
    // second purchase.
    for (std::size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].header("Idempotency-Key"), key);
      EXPECT_EQ(reqs[i].body, R"({"plan_id":"plan-1"})");
      EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
    }
  }
  // Every purchase draws its own key.
  srv.on("POST", kPurchase, json(ok));
  ASSERT_TRUE(c->Purchase(bg(), "T", "p").ok());
  ASSERT_TRUE(c->Purchase(bg(), "T", "p").ok());
  auto reqs = srv.requests();
  EXPECT_NE(reqs[reqs.size() - 1].header("Idempotency-Key"), reqs[reqs.size() - 2].header("Idempotency-Key"));
}

// A fake drive that also plays the storage behind the upload address. srv must stay declared
// before c, because c is built from its address.
struct UploadFake {
  FakeHttpServer srv;
  std::shared_ptr<Client> c = New(srv.baseURL());
  // Sets the three replies of an upload: the address to send to, the transfer itself and the
  // completion. An empty method leaves the choice to the client.
  void script(const std::string& fileID, const std::string& method, int putStatus = 200) {
    srv.on("POST", kUploadURL,
           json(R"({"code":0,"data":{"file":{"id":")" + fileID + R"(","status":"pending"},"reused":false,)"
                R"("upload":{"url":")" + srv.baseURL() + R"(/bucket/obj?sig=abc","method":")" + method +
                R"(","headers":{"X-Oss-Meta":"m1","Content-Type":"image/png"}}}})"));
    // Any method is accepted, so the test can read from the record which one the client used. The
    // body is no envelope; the status alone must decide.
    srv.on("*", "/bucket/obj", Reply{.status = putStatus, .body = "ignored"});
    srv.on("POST", "/api/v1/storage/files/" + fileID + "/complete",
           json(R"({"code":0,"data":{"file":{"id":")" + fileID + R"(","name":"a.png","status":"ready"}}})"));
  }
};

TEST(Drive, UploadStreamsTheFileWithItsHash) {
  UploadFake f;
  f.script("f1", "");
  testlib::TempDir dir;
  // 3 MiB and 17 bytes is an odd length, so the last read of a streamed file is a short one
  // whatever even block size is used.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The bytes repeat every 251 positions, which never lines up with blocks of a power of two, so a
  // block sent twice or out of order changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  testlib::writeFile(dir.path() + "/a.png", content);

  auto up = f.c->Upload(bg(), "TOK", "a.png", "image/png", dir.path() + "/a.png");
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_FALSE(up->reused);
  EXPECT_EQ(up->file.Status, "ready");

  auto reqs = f.srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The body's keys are in alphabetical order, and the hash is taken here from the bytes in
  // memory, independently of the client's reading of the file.
  EXPECT_EQ(reqs[0].body, R"({"app":"live","mime":"image/png","name":"a.png","sha256":")" +
                              base::sha256_hex(content) + R"(","size":)" + std::to_string(content.size()) + "}");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer TOK");
  // The transfer: PUT by default, exactly the given headers, no token.
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/bucket/obj?sig=abc");
  EXPECT_EQ(reqs[1].body, content);
  EXPECT_EQ(reqs[1].header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(reqs[1].header("X-Oss-Meta"), "m1");
  EXPECT_EQ(reqs[1].header("Content-Type"), "image/png");
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].chunked);
  EXPECT_EQ(reqs[2].path, "/api/v1/storage/files/f1/complete");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer TOK");
  EXPECT_EQ(reqs[2].body, "");

  // From memory, with the method the drive names.
  f.script("f2", "POST");
  auto mem = f.c->UploadBytes(bg(), "TOK", "b.txt", "text/plain", "hello");
  ASSERT_TRUE(mem.ok()) << mem.error().text();
  reqs = f.srv.requests();
  // Requests 0 to 2 belong to the first upload and 3 asked for the address, so 4 is the transfer.
  EXPECT_EQ(reqs[4].method, "POST");
  EXPECT_EQ(reqs[4].body, "hello");
  EXPECT_EQ(mem->file.ID, "f2");

  EXPECT_FALSE(f.c->Upload(bg(), "TOK", "x", "", dir.path() + "/missing").ok());
}

TEST(Drive, UploadReusedOrFailing) {
  UploadFake f;
  // The reply names no upload address: with "reused" set the client must stop here, without
  // transfer or completion.
  f.srv.on("POST", kUploadURL, json(R"({"code":0,"data":{"file":{"id":"old"},"reused":true}})"));
  auto reused = f.c->UploadBytes(bg(), "T", "a", "", "same");
  ASSERT_TRUE(reused.ok());
  EXPECT_TRUE(reused->reused);
  EXPECT_EQ(reused->file.ID, "old");
  EXPECT_EQ(f.srv.requestCount(), 1u);

  // The storage refuses the transfer; the error gives its status and leaves out the body.
  f.script("f3", "PUT", 403);
  auto refused = f.c->UploadBytes(bg(), "T", "a", "", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "上传到云盘失败(HTTP 403)");

  // A file id from the drive that would leave its path is refused before the completion call.
  f.script("..", "PUT");
  auto bad = f.c->UploadBytes(bg(), "T", "a", "", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::is(bad.error(), ErrBadID));
  // The record covers the whole test, so this also shows that the transfer refused with 403 was
  // never completed.
  for (const auto& r : f.srv.requests()) EXPECT_EQ(r.path.find("/complete"), std::string::npos) << r.path;

  f.srv.on("POST", kUploadURL,
           json(R"({"code":0,"data":{"file":{"id":"f4"},"upload":{"url":")" + closedBase() + R"(/x"}}})"));
  auto down = f.c->UploadBytes(bg(), "T", "a", "", "x");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().text().starts_with("上传到云盘失败: http: ")) << down.error().text();
  // An upload address can carry a signature in its query, so the error text must not repeat the
  // address.
  EXPECT_EQ(down.error().text().find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace cloud

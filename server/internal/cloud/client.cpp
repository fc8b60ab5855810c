/*
 * Talks to the cloud storage API with a bearer token and moves file content up to it. The API
 * methods build a path and perhaps a JSON body, then go through call, which turns transport
 * failures, HTTP statuses and envelope codes into one set of errors and decodes the data into the
 * caller's object. An upload hashes the content, asks for a target, sends the bytes there through
 * the separate transfer client, and then reports completion. Ids are checked before they become
 * part of a path.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/crypto.h"
#include "base/text.h"
#include "cloud/cloud.h"
#include "cloud/envelope.h"

namespace cloud {

// These are matched with base::is as well as shown as text, so an error built around one of them
// must wrap it rather than copy its wording.
const base::Error ErrBadID = base::sentinel("文件 id 不合法");
const base::Error ErrNotLoggedIn = base::sentinel("登录已失效,请重新登录");
const base::Error ErrUnavailable = base::sentinel("云盘暂不可用,请稍后重试");

namespace {

// Wraps the sentinel and adds the reason, so base::is still finds ErrUnavailable. Purchase decides
// whether to retry on that match.
base::Error unavailable(std::string_view why) { return base::errorf("{}: {}", ErrUnavailable, why); }


// A valid id is made of unreserved characters only, so escaping it as a path segment leaves it
// as it is; the id check is what keeps it one segment.
std::string filePath(const std::string& id, std::string_view suffix = "") {
  return "/api/v1/storage/files/" + id + std::string(suffix);
}

struct quotaNumbers {
  std::int64_t UsedBytes = 0, QuotaBytes = 0;
  static constexpr const char* json_name = "quotaNumbers";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("used_bytes", &quotaNumbers::UsedBytes), field("quota_bytes", &quotaNumbers::QuotaBytes)};
  }
};

struct urlData {
  std::string URL;
  static constexpr const char* json_name = "downloadURL";
  static constexpr auto json_fields() { return std::tuple{base::json::field("url", &urlData::URL)}; }
};

struct uploadTarget {
  std::string URL, Method;
  std::map<std::string, std::string> Headers;
  static constexpr const char* json_name = "upload";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("url", &uploadTarget::URL), field("method", &uploadTarget::Method),
                      field("headers", &uploadTarget::Headers)};
  }
};

struct uploadURLReply {
  cloud::File FileRec;
  bool Reused = false;
  // Empty when the reply names no place to send the bytes; upload then treats the file as already
  // stored.
  std::optional<uploadTarget> Upload;
  static constexpr const char* json_name = "uploadURL";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("file", &uploadURLReply::FileRec), field("reused", &uploadURLReply::Reused),
                      field("upload", &uploadURLReply::Upload)};
  }
};

struct fileReply {
  cloud::File FileRec;
  static constexpr const char* json_name = "fileReply";
  static constexpr auto json_fields() { return std::tuple{base::json::field("file", &fileReply::FileRec)}; }
};

// Adapts a typed object to the callback that call takes. The callback holds a reference, so out
// must outlive the call; the users here pass a local and wait for call to return.
template <class T>
std::function<base::Error(const base::json::Value&)> into(T& out) {
  return [&out](const base::json::Value& v) { return base::json::from_value(v, out); };
}

}  // namespace

bool validID(std::string_view id) {
  // The limit is inclusive: 128 characters pass, 129 do not. Empty is refused because it would
  // leave the path without its id segment.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    // With neither '/' nor '.' allowed, an id such as "a/b" or ".." cannot change which path is
    // addressed.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

Client::Client(std::string base, base::http::Client api, base::http::Client big)
    : base_(std::move(base)), api_(std::move(api)), big_(std::move(big)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Two HTTP clients with different limits: API replies get the API timeout and a body cap of 16 <<
// 20 = 16777216 bytes, while content transfers get their own timeout and no cap set here.
std::shared_ptr<Client> New(std::string base) {
  return std::make_shared<Client>(std::move(base), base::http::Client({.timeout = kAPITimeout, .max_body_bytes = 16 << 20}),
                                  base::http::Client({.timeout = kTransferTimeout}));
}

// The order of the checks decides which error the caller sees: transport, then 401, then 5xx, then
// an unreadable envelope, then a non-zero code. The data reaches dest only after all of them pass.
base::Error Client::call(const base::Context& ctx, const std::string& token, const std::string& method,
                         const std::string& path, const base::json::Value* body, const base::http::Headers& extra,
                         const std::function<base::Error(const base::json::Value&)>& dest) const {
  base::http::Request req{.method = method, .url = base_ + path, .path_as_is = true};
  req.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = base::json::marshal(*body);
  }
  for (const auto& h : extra) req.headers.push_back(h);
  auto res = api_.do_request(ctx, req);
  if (!res) return unavailable(res.error().text());
  if (res->status == 401) return ErrNotLoggedIn;
  const base::Result<Envelope> env = ReadEnvelope(res->body);
  // Handled before the envelope is required to parse, since a failing server may answer with
  // something else. A readable message is preferred; otherwise the reason is just the status, such
  // as "HTTP 502".
  if (res->status >= 500) {
    if (env && !env->Msg.empty()) return unavailable(env->Msg);
    return unavailable(fmt::format("HTTP {}", res->status));
  }
  if (!env) return unavailable("响应无法解析");
  if (env->Code != 0) {
    // A full quota is recognised by this phrase in the message, not by the code's value, so a
    // change of the server's wording would turn it into a plain HomeError.
    if (env->Msg.find("空间不足") != std::string::npos) {
      quotaNumbers n;
      // A true result means decoding failed; both numbers then go back to 0, so no half-decoded
      // pair is reported and the quota error itself still reaches the caller.
      if (base::json::from_value(env->Data, n)) n = {};
      return base::Error::of(std::make_shared<QuotaError>(env->Msg, n.UsedBytes, n.QuotaBytes));
    }
    return base::Error::of(std::make_shared<HomeError>(env->Msg));
  }
  // Null data counts as success and leaves the caller's object at its defaults. Delete passes no
  // dest and so ignores the data.
  if (dest && !env->Data.is_null()) return dest(env->Data);
  return base::Error();
}

// Within Client the plain name Quota means this method, so the type has to be written as
// cloud::Quota.
base::Result<cloud::Quota> Client::Quota(const base::Context& ctx, const std::string& token) const {
  cloud::Quota q;
  if (auto err = call(ctx, token, "GET", "/api/v1/storage/quota", nullptr, {}, into(q))) return err;
  return q;
}

base::Result<cloud::Quota> Client::Purchase(const base::Context& ctx, const std::string& token,
                                            const std::string& planID) const {
  // Made once, before the first attempt, and sent with both, so the server can recognise the
  // second as the same purchase. Without a key nothing is sent.
  auto key = base::random_bytes(16);
  if (!key) return base::errorf("purchase: idempotency key: {}", key.error());
  base::json::Value body = base::json::Value::object();
  body["plan_id"] = planID;
  const base::http::Headers extra{{"Idempotency-Key", base::hex_lower(*key)}};
  cloud::Quota q;
  base::Error err = call(ctx, token, "POST", "/api/v1/storage/purchase", &body, extra, into(q));
  // Retried once, and only when the outcome is unknown: no response, a 5xx or an unreadable reply.
  // A definite refusal, such as a quota error or an expired login, is returned at once.
  if (err && base::is(err, ErrUnavailable)) {
    q = {};
    err = call(ctx, token, "POST", "/api/v1/storage/purchase", &body, extra, into(q));
  }
  if (err) return err;
  return q;
}

base::Result<cloud::Page> Client::List(const base::Context& ctx, const std::string& token, const Query& q) const {
  std::string query;
  auto add = [&](const char* key, const std::string& value) {
    // The first parameter added gets "?", later ones "&": Kind "image" with Page 2 gives
    // "?kind=image&p=2". Empty strings and numbers of 0 or less are left out.
    query += query.empty() ? "?" : "&";
    query += key;
    query += "=";
    query += base::query_escape(value);
  };
  // In key order.
  if (!q.App.empty()) add("app", q.App);
  if (!q.Kind.empty()) add("kind", q.Kind);
  if (q.Page > 0) add("p", std::to_string(q.Page));
  if (q.PageSize > 0) add("page_size", std::to_string(q.PageSize));
  if (!q.Q.empty()) add("q", q.Q);
  cloud::Page page;
  if (auto err = call(ctx, token, "GET", "/api/v1/storage/files" + query, nullptr, {}, into(page))) return err;
  return page;
}

base::Result<std::string> Client::DownloadURL(const base::Context& ctx, const std::string& token,
                                              const std::string& id) const {
  if (!validID(id)) return ErrBadID;
  urlData d;
  if (auto err = call(ctx, token, "GET", filePath(id, "/download-url"), nullptr, {}, into(d))) return err;
  return d.URL;
}

base::Error Client::Delete(const base::Context& ctx, const std::string& token, const std::string& id) const {
  if (!validID(id)) return ErrBadID;
  return call(ctx, token, "DELETE", filePath(id), nullptr, {}, nullptr);
}

// Content to upload: read through once for the hash, rewound, read again for the transfer.
struct Client::Content {
  virtual ~Content() = default;
  // Returns how many bytes were put in buf; 0 means the end, which is what stops the hashing loop.
  virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
  virtual base::Error rewind() = 0;
};

namespace {

struct FileContent : Client::Content {
  std::FILE* f = nullptr;
  // Closes the file on every way out of Upload, including the early error returns in upload.
  ~FileContent() override {
    if (f) std::fclose(f);
  }
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    const std::size_t got = std::fread(buf, 1, n, f);
    // A short count from fread may be either the end of the file or a failure; ferror tells them
    // apart, so a read error is not taken for the end.
    if (got < n && std::ferror(f)) return base::errorf("读取文件失败: {}", std::strerror(errno));
    return got;
  }
  base::Error rewind() override {
    if (std::fseek(f, 0, SEEK_SET) != 0) return base::errorf("读取文件失败: {}", std::strerror(errno));
    std::clearerr(f);
    return base::Error();
  }
};

struct BytesContent : Client::Content {
  std::string bytes;
  std::size_t at = 0;
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    // at never passes bytes.size(), so the unsigned subtraction cannot wrap; at the end k is 0.
    const std::size_t k = std::min(n, bytes.size() - at);
    std::memcpy(buf, bytes.data() + at, k);
    at += k;
    return k;
  }
  base::Error rewind() override {
    at = 0;
    return base::Error();
  }
};

}  // namespace

base::Result<Uploaded> Client::Upload(const base::Context& ctx, const std::string& token, const std::string& name,
                                      const std::string& mime, const std::string& path) const {
  FileContent c;
  c.f = std::fopen(path.c_str(), "rb");
  if (!c.f) return base::errorf("打开文件失败: {}", std::strerror(errno));
  return upload(ctx, token, name, mime, c);
}

base::Result<Uploaded> Client::UploadBytes(const base::Context& ctx, const std::string& token, const std::string& name,
                                           const std::string& mime, std::string bytes) const {
  BytesContent c;
  c.bytes = std::move(bytes);
  return upload(ctx, token, name, mime, c);
}

// Shared by Upload and UploadBytes. The content is streamed in both passes, so a large file is
// never held in memory here.
base::Result<Uploaded> Client::upload(const base::Context& ctx, const std::string& token, const std::string& name,
                                      const std::string& mime, Content& content) const {
  base::Sha256 hash;
  std::int64_t size = 0;
  {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = content.read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) break;
      hash.update(std::string_view(buf.data(), *n));
      // Counted from the bytes actually hashed, so the announced size and digest describe the same
      // content.
      size += static_cast<std::int64_t>(*n);
    }
  }
  base::json::Value body = base::json::Value::object();
  body["app"] = "live";
  body["mime"] = mime;
  body["name"] = name;
  body["sha256"] = base::hex_lower(hash.finish());
  body["size"] = size;
  uploadURLReply reply;
  if (auto err = call(ctx, token, "POST", "/api/v1/storage/files/upload-url", &body, {}, into(reply))) return err;
  // Nothing is transferred and no completion is reported here; the true flag tells the caller that
  // the stored file was reused.
  if (reply.Reused || !reply.Upload) return Uploaded{reply.FileRec, true};

  if (auto err = content.rewind()) return err;
  // Goes to the address from the reply with that reply's headers only; the bearer token is not
  // added. An empty method means PUT.
  base::http::Request put{
      .method = reply.Upload->Method.empty() ? "PUT" : reply.Upload->Method,
      .url = reply.Upload->URL,
      .body_size = size,
      .body_read_limit = 4096,
      .path_as_is = true,
  };
  for (const auto& [k, v] : reply.Upload->Headers) {
    // The length is the one hashed; the client sends it itself.
    if (base::equal_fold_ascii(k, "Content-Length")) continue;
    put.headers.emplace_back(k, v);
  }
  std::int64_t left = size;
  // Caps the body at the hashed size even if the file has grown since. With size 10 and reads of
  // 4, it gives 4, 4, then 2, then 0. It refers to locals, so it is valid only while this function
  // runs.
  put.body_reader = [&content, &left](char* buf, std::size_t n) -> base::Result<std::size_t> {
    if (left <= 0) return std::size_t{0};
    if (static_cast<std::int64_t>(n) > left) n = static_cast<std::size_t>(left);
    auto got = content.read(buf, n);
    if (got) left -= static_cast<std::int64_t>(*got);
    return got;
  };
  auto res = big_.do_request(ctx, put);
  if (!res) return base::errorf("上传到云盘失败: {}", res.error());
  // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 302 / 100 is 3 and fails.
  if (res->status / 100 != 2) return base::errorf("上传到云盘失败(HTTP {})", res->status);

  // This id comes from the server's reply, yet it goes into a path like a caller's id, so it must
  // pass the same check.
  if (!validID(reply.FileRec.ID)) return ErrBadID;
  fileReply done;
  if (auto err = call(ctx, token, "POST", filePath(reply.FileRec.ID, "/complete"), nullptr, {}, into(done))) return err;
  // The record returned is the one from the completion reply, not the earlier one that came with
  // the upload address.
  return Uploaded{done.FileRec, false};
}

}  // namespace cloud

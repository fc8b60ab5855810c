// The cloud drive and storage routes: the quota and its purchase, the file list, uploads, a
// file's content through the local download cache, opening a download address in the browser,
// and deletion. Every call goes to the drive client or the cache with the account token of the
// moment; what is decided here is the HTTP answer, above all which status a drive error gets.

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "base/log.h"
#include "base/redact.h"
#include "cloud/cloud.h"
#include "home/home.h"
#include "httpapi/server.h"
#include "httpserver/multipart.h"
#include "httpserver/serve_file.h"

namespace httpapi {

namespace {

namespace fs = std::filesystem;

// How long an upload may take to reach the drive once the file has arrived.
constexpr base::Duration kUploadTimeLimit = std::chrono::minutes(30);
// Room in the form for what comes beside the file (field headers, small fields), on top of the
// file's own limit; the form as a whole is never read further.
constexpr std::uint64_t kFormOverhead = 1 << 20;

const char* const kNoDrive = "云盘暂不可用";
const char* const kNoSession = "请先登录";
const char* const kNoFile = "请选择要上传的文件";
const char* const kUploadCut = "文件接收中断,请重试";
const char* const kTooLarge = "单个文件不能超过 5 GB";
const char* const kUnconfirmed = "购买结果未确认,请稍后在用量里查看是否到账,不要重复购买";


struct quotaExceededReply {
  std::string Code, Error;
  std::int64_t QuotaBytes = 0, UsedBytes = 0;

  static constexpr const char* json_name = "quotaExceededReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("code", &quotaExceededReply::Code), field("error", &quotaExceededReply::Error),
                      field("quota_bytes", &quotaExceededReply::QuotaBytes),
                      field("used_bytes", &quotaExceededReply::UsedBytes)};
  }
};

struct codedErrReply {
  std::string Code, Error;

  static constexpr const char* json_name = "codedErrReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("code", &codedErrReply::Code), field("error", &codedErrReply::Error)};
  }
};

struct purchaseBody {
  std::string PlanID;

  static constexpr const char* json_name = "purchaseBody";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("plan_id", &purchaseBody::PlanID)};
  }
};

struct uploadReply {
  ::cloud::File File;
  bool Reused = false;

  static constexpr const char* json_name = "uploadReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("file", &uploadReply::File), field("reused", &uploadReply::Reused)};
  }
};

// The answer of a failed drive call.
void writeCloudErr(ResponseWriter& w, const base::Error& err) {
  if (const auto* q = base::as<::cloud::QuotaError>(err)) {
    return writeStatusJSON(
        w, 507, quotaExceededReply{"storage_quota_exceeded", base::redact_detail(q->Msg), q->QuotaBytes, q->UsedBytes});
  }
  std::string text = base::redact_detail(err.text());
  if (base::is(err, ::cloud::ErrNotLoggedIn)) return writeErr(w, 401, text);
  if (base::is(err, ::cloud::ErrBadID) || base::as<::cloud::HomeError>(err)) return writeErr(w, 400, text);
  base::logf("[cloud] {}", text);
  writeErr(w, 502, text);
}

// A local failure: logged, and answered 500 with its redacted text.
void writeLocalErr(ResponseWriter& w, std::string_view what, const base::Error& err) {
  std::string text = base::redact_detail(err.text());
  base::logf("[cloud] {}: {}", what, text);
  writeErr(w, 500, text);
}

// A query value as a whole number, as the page sends it; 0 when absent or not a number.
int queryInt(const Request& r, std::string_view name) {
  std::string v = r.query(name);
  std::string_view digits(v);
  bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return 0;
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

// The last element of a file name sent as a path ("a/b/c.png" → "c.png"); "file" for none.
std::string uploadName(const httpserver::Part& part) {
  std::string_view name = part.fileName();
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.empty() ? std::string("file") : std::string(name);
}

// A fresh, empty file "quillon-upload-*" in the system's folder for temporary files; deleted
// with the object, whatever happened to it in between.
class tempUpload {
 public:
  static base::Result<std::unique_ptr<tempUpload>> make() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return base::errorf("temporary folder: {}", ec.message());
    std::string pattern = (dir / "quillon-upload-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return base::errorf("create temporary file: {}", std::error_code(errno, std::generic_category()).message());
    ::close(fd);
    return std::unique_ptr<tempUpload>(new tempUpload(std::move(pattern)));
  }
  ~tempUpload() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  tempUpload(const tempUpload&) = delete;
  tempUpload& operator=(const tempUpload&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit tempUpload(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

void storageQuota(DriveRoutes& s, ResponseWriter& w, Request& r) {
  std::string token;
  if (!s.cloudToken(w, token)) return;
  auto q = s.cloud->Quota(r.context(), token);
  if (!q) return writeCloudErr(w, q.error());
  writeJSON(w, *q);
}

void storagePurchase(DriveRoutes& s, ResponseWriter& w, Request& r) {
  std::string token;
  if (!s.cloudToken(w, token)) return;
  purchaseBody b;
  if (!decode(w, r, b)) return;
  auto q = s.cloud->Purchase(r.context(), token, b.PlanID);
  if (!q) {
    // Neither attempt got an answer: the purchase may or may not have gone through.
    if (base::is(q.error(), ::cloud::ErrUnavailable)) {
      base::logf("[cloud] purchase of {} unconfirmed: {}", b.PlanID, base::redact_detail(q.error().text()));
      return writeStatusJSON(w, 502, codedErrReply{"purchase_unconfirmed", kUnconfirmed});
    }
    return writeCloudErr(w, q.error());
  }
  writeJSON(w, *q);
}

void listCloudFiles(DriveRoutes& s, ResponseWriter& w, Request& r) {
  std::string token;
  if (!s.cloudToken(w, token)) return;
  ::cloud::Query q;
  q.App = r.query("app");
  q.Kind = r.query("kind");
  q.Q = r.query("q");
  q.Page = queryInt(r, "p");
  q.PageSize = queryInt(r, "page_size");
  auto page = s.cloud->List(r.context(), token, q);
  if (!page) return writeCloudErr(w, page.error());
  writeJSON(w, *page);
}

// The upload is streamed: from the request into a temporary file (never whole in memory), and
// from there to the drive.
void uploadCloudFile(DriveRoutes& s, ResponseWriter& w, Request& r) {
  std::string token;
  if (!s.cloudToken(w, token)) return;
  std::uint64_t limit = s.cloudUploadLimit;
  auto form = httpserver::MultipartReader::open(r, limit + 1 + kFormOverhead);
  if (!form) return writeErr(w, 400, kNoFile);
  httpserver::Part* file = nullptr;
  for (;;) {
    auto part = (*form)->nextPart();
    if (!part) {
      if (base::is(part.error(), httpserver::ErrBodyTooLarge)) return writeErr(w, 413, kTooLarge);
      return writeErr(w, 400, base::redact_detail(part.error().text()));
    }
    if (*part == nullptr) return writeErr(w, 400, kNoFile);
    if ((*part)->formName() == "file") {
      file = *part;
      break;
    }
  }
  auto tmp = tempUpload::make();
  if (!tmp) return writeLocalErr(w, "upload", tmp.error());
  auto saved = httpserver::savePart(*file, (*tmp)->path(), limit);
  if (!saved) {
    if (base::is(saved.error(), httpserver::ErrPartTooLarge) || base::is(saved.error(), httpserver::ErrBodyTooLarge)) {
      return writeErr(w, 413, kTooLarge);
    }
    base::logf("[cloud] upload cut: {}", base::redact_detail(saved.error().text()));
    return writeErr(w, 400, kUploadCut);
  }
  auto [ctx, cancel] = base::with_timeout(r.context(), kUploadTimeLimit);
  auto up = s.cloud->Upload(ctx, token, uploadName(*file), file->contentType(), (*tmp)->path());
  cancel();
  if (!up) return writeCloudErr(w, up.error());
  writeJSON(w, uploadReply{up->file, up->reused});
}

void cloudFileContent(DriveRoutes& s, ResponseWriter& w, Request& r) {
  std::string token;
  if (!s.cloudToken(w, token)) return;
  auto cached = s.cloudCache->Get(r.context(), token, r.pathValue("id"));
  if (!cached) return writeCloudErr(w, cached.error());
  auto src = httpserver::FileSource::open(cached->path);
  if (!src) return writeLocalErr(w, "cached file", src.error());
  if (!cached->contentType.empty()) w.header().set("Content-Type", cached->contentType);
  w.header().set("Cache-Control", "private, max-age=86400");
  // No name: without a stored type the type is detected from the content's first bytes. The copy
  // is as old as its download, however often it has been read since.
  if (auto err = httpserver::serveContent(w, r, "", cached->stored.value_or((*src)->modTime()), **src)) {
    base::logf("[cloud] content of {}: {}", r.pathValue("id"), err);
  }
}

void cloudFileDownload(DriveRoutes& s, ResponseWriter& w, Request& r) {
  std::string token;
  if (!s.cloudToken(w, token)) return;
  auto url = s.cloud->DownloadURL(r.context(), token, r.pathValue("id"));
  if (!url) return writeCloudErr(w, url.error());
  base::Error err = s.openURL ? s.openURL(*url) : base::Error::make("no browser opener");
  if (err) {
    std::string text = base::redact_detail(err.text());
    base::logf("[cloud] open browser: {}", text);
    return writeErr(w, 500, "无法打开浏览器下载:" + text);
  }
  w.writeHeader(204);
}

void deleteCloudFile(DriveRoutes& s, ResponseWriter& w, Request& r) {
  std::string token;
  if (!s.cloudToken(w, token)) return;
  std::string id = r.pathValue("id");
  if (auto err = s.cloud->Delete(r.context(), token, id)) return writeCloudErr(w, err);
  s.cloudCache->Remove(id);
  w.writeHeader(204);
}

}  // namespace

bool DriveRoutes::cloudToken(ResponseWriter& w, std::string& token) {
  if (!cloud || !cloudCache) {
    writeErr(w, 503, kNoDrive);
    return false;
  }
  std::optional<std::string> t;
  if (home) t = home->Token();
  if (!t || t->empty()) {
    writeErr(w, 401, kNoSession);
    return false;
  }
  token = std::move(*t);
  return true;
}

void DriveRoutes::Register(Router& m) {
  using Route = void (*)(DriveRoutes&, ResponseWriter&, Request&);
  auto add = [&](const char* method, const char* pattern, Route route) {
    auto err = m.handle(method, pattern, [this, route](ResponseWriter& w, Request& r) { route(*this, w, r); });
    if (err) base::logf("http: route not registered: {}", err);
  };
  add("GET", "/api/storage", &storageQuota);
  add("POST", "/api/storage/purchase", &storagePurchase);
  add("GET", "/api/cloud/files", &listCloudFiles);
  add("POST", "/api/cloud/upload", &uploadCloudFile);
  add("GET", "/api/cloud/files/{id}/content", &cloudFileContent);
  add("POST", "/api/cloud/files/{id}/download", &cloudFileDownload);
  add("DELETE", "/api/cloud/files/{id}", &deleteCloudFile);
}

}  // namespace httpapi

// The client of the cloud drive at the maker's service: storage quota and its purchase, the
// account's files, uploads by content hash (identical content is reused, not sent again),
// download addresses and deletion; a local download cache of drive files; and the opener that
// hands a download address to the user's browser.
//
// Every call takes the account token from its caller and sends it only as the bearer header. A
// file id is checked against the id pattern before it goes into any path, and paths are sent as
// written, so an id can never turn a call into one against another endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/folder_bound.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace cloud {

// Errors.
extern const base::Error ErrBadID;        // "文件 id 不合法"
extern const base::Error ErrNotLoggedIn;  // "登录已失效,请重新登录"
// "云盘暂不可用,请稍后重试"; wrapped with the cause's text after ": ".
extern const base::Error ErrUnavailable;

// The drive refused for lack of space; the text is Msg.
class QuotaError : public base::ErrorNode {
 public:
  QuotaError(std::string msg, std::int64_t used, std::int64_t quota)
      : base::ErrorNode(msg), Msg(std::move(msg)), UsedBytes(used), QuotaBytes(quota) {}
  std::string Msg;
  std::int64_t UsedBytes = 0;
  std::int64_t QuotaBytes = 0;
};

// Any other refusal of the drive service; the text is Msg.
class HomeError : public base::ErrorNode {
 public:
  explicit HomeError(std::string msg) : base::ErrorNode(msg), Msg(std::move(msg)) {}
  std::string Msg;
};

// Whether id is a drive file id: 1 to 128 ASCII letters, digits, "_" or "-".
bool validID(std::string_view id);

// Records of the drive, with the service's own keys.
struct File {
  std::string ID, App, Name;
  std::int64_t Size = 0;
  std::string Mime, Kind, SHA256, Status, CreatedAt;

  static constexpr const char* json_name = "File";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &File::ID),         field("app", &File::App),       field("name", &File::Name),
                      field("size", &File::Size),     field("mime", &File::Mime),     field("kind", &File::Kind),
                      field("sha256", &File::SHA256), field("status", &File::Status),
                      field("created_at", &File::CreatedAt)};
  }
};

struct Page {
  int Number = 0;  // "page"
  int PageSize = 0;
  std::int64_t Total = 0;
  std::vector<File> Items;  // never null in what List returns

  static constexpr const char* json_name = "Page";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("page", &Page::Number), field("page_size", &Page::PageSize), field("total", &Page::Total),
                      field("items", &Page::Items)};
  }
};

struct Plan {
  std::string ID, Label;
  std::int64_t Bytes = 0;
  int Months = 0;
  double Credits = 0;

  static constexpr const char* json_name = "Plan";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &Plan::ID), field("label", &Plan::Label), field("bytes", &Plan::Bytes),
                      field("months", &Plan::Months), field("credits", &Plan::Credits)};
  }
};

struct Grant {
  std::int64_t Bytes = 0;
  std::string StartsAt, ExpiresAt;

  static constexpr const char* json_name = "Grant";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("bytes", &Grant::Bytes), field("starts_at", &Grant::StartsAt),
                      field("expires_at", &Grant::ExpiresAt)};
  }
};

struct Quota {
  std::int64_t UsedBytes = 0;
  std::map<std::string, std::int64_t> UsageByApp;
  std::int64_t QuotaBytes = 0, BaseBytes = 0, ExtraBytes = 0;
  std::vector<Plan> Plans;
  std::vector<Grant> Grants;

  static constexpr const char* json_name = "Quota";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("used_bytes", &Quota::UsedBytes),   field("usage_by_app", &Quota::UsageByApp),
                      field("quota_bytes", &Quota::QuotaBytes), field("base_bytes", &Quota::BaseBytes),
                      field("extra_bytes", &Quota::ExtraBytes), field("plans", &Quota::Plans),
                      field("grants", &Quota::Grants)};
  }
};

// What List asks for; empty or zero values are not sent.
struct Query {
  std::string App, Kind, Q;
  int Page = 0;
  int PageSize = 0;
};

// An uploaded (or reused) file.
struct Uploaded {
  File file;
  bool reused = false;  // the drive already held the same content; nothing was sent
};

inline constexpr base::Duration kAPITimeout = std::chrono::seconds(30);
inline constexpr base::Duration kTransferTimeout = std::chrono::minutes(30);

// The drive client. Holds no mutable state; shared by every caller.
class Client {
 public:
  // base without trailing "/"; api for the JSON calls, big for file content.
  Client(std::string base, base::http::Client api, base::http::Client big);

  const std::string& base() const { return base_; }
  // The transfer client (30 min).
  const base::http::Client& HTTP() const { return big_; }

  base::Result<cloud::Quota> Quota(const base::Context& ctx, const std::string& token) const;
  // Buys a plan; a reply lost on the way is asked for once more with the same idempotency key.
  base::Result<cloud::Quota> Purchase(const base::Context& ctx, const std::string& token,
                                      const std::string& planID) const;
  base::Result<cloud::Page> List(const base::Context& ctx, const std::string& token, const Query& q) const;
  // The address the file's content can be fetched from (may carry signed query values).
  base::Result<std::string> DownloadURL(const base::Context& ctx, const std::string& token,
                                        const std::string& id) const;
  base::Error Delete(const base::Context& ctx, const std::string& token, const std::string& id) const;
  // Uploads a local file, streamed: read once for its hash, once for the transfer.
  base::Result<Uploaded> Upload(const base::Context& ctx, const std::string& token, const std::string& name,
                                const std::string& mime, const std::string& path) const;
  base::Result<Uploaded> UploadBytes(const base::Context& ctx, const std::string& token, const std::string& name,
                                     const std::string& mime, std::string bytes) const;

  // One JSON call: the bearer header, an optional JSON body, extra headers; "data" of a
  // successful reply decoded into dest when given. Public for the callers of the package only.
  base::Error call(const base::Context& ctx, const std::string& token, const std::string& method,
                   const std::string& path, const base::json::Value* body, const base::http::Headers& extra,
                   const std::function<base::Error(const base::json::Value&)>& dest) const;

  // What upload reads: a file or bytes in memory.
  struct Content;

 private:
  base::Result<Uploaded> upload(const base::Context& ctx, const std::string& token, const std::string& name,
                                const std::string& mime, Content& content) const;

  std::string base_;
  base::http::Client api_;
  base::http::Client big_;
};

// The client over base (trailing "/" removed) with a 30 s client for the JSON calls and a 30 min
// one for transfers.
std::shared_ptr<Client> New(std::string base);

// The local copy of a drive file.
struct CachedFile {
  std::string path;
  std::string contentType;  // may be empty
  // When the copy was downloaded (its type file's time): what the copy's Last-Modified says. The
  // content file's own time is its last use, which every hit moves for the bound.
  std::optional<std::chrono::system_clock::time_point> stored;
};

// The download cache's bound per account folder.
inline constexpr std::uint64_t kCacheLimitBytes = std::uint64_t{1} << 30;
// Files used this recently are never removed by the bound or a clearing.
inline constexpr std::chrono::minutes kCacheFreshFor{1};

struct CacheUsage {
  std::uint64_t UsedBytes = 0;  // every file in the folder
  std::uint64_t LimitBytes = 0;
};

// One local copy of each drive file that was shown, in dir: the content file named by the id, its
// content type in id + ".type", and id + ".part" while it downloads. Calls for one id run one
// after the other (two requests for an uncached file make one download); different ids run in
// parallel.
//
// The folder is kept under limitBytes, the least recently used files going first, each with its
// type file: "last used" is the content file's modification time, which every Get that finds it
// sets to now. A sweep runs on a task of its own at start and whenever the downloads pass the
// bound; it never removes a file whose id a call holds (a download or a Get under way), nor one
// used within the last minute.
class Cache {
 public:
  Cache(std::string dir, std::shared_ptr<Client> client, std::uint64_t limitBytes = kCacheLimitBytes);

  base::Result<CachedFile> Get(const base::Context& ctx, const std::string& token, const std::string& id);
  // Forgets the local copy; ids outside the pattern are ignored.
  void Remove(const std::string& id);

  // Starts the sweeping task: a sweep at once, then one whenever the folder grows past its bound.
  void Start();
  // The folder as it is, with its bound.
  CacheUsage Usage();
  // Removes every copy but those in use or used within the last minute; answers what is left.
  CacheUsage Clear();

  const std::string& dir() const { return dir_; }
  // How many calls for id are waiting for the one that holds it (for tests and diagnostics).
  int waiting(const std::string& id);
  // How many ids have a lock now: only those some call uses (for tests and diagnostics).
  std::size_t lockedIDs();

 private:
  struct idLock {
    base::Mutex mu;
    std::atomic<int> waiting{0};
  };
  // An id's lock with the number of calls that use it; the entry goes with its last user, so
  // the table holds only the ids in use (a sweep looks at every name in the folder).
  struct lockEntry {
    idLock lock;
    int users = 0;
  };
  using lockTable = std::map<std::string, lockEntry>;
  // One call's use of an id's lock, from lock() to its end.
  class idUse {
   public:
    idUse(Cache* cache, lockTable::iterator it) : cache_(cache), it_(it) {}
    idUse(const idUse&) = delete;
    idUse& operator=(const idUse&) = delete;
    ~idUse() { cache_->release(it_); }
    idLock* operator->() const { return &it_->second.lock; }

   private:
    Cache* cache_;
    lockTable::iterator it_;
  };
  // The id's lock, made when no call uses it yet; every call that uses the id at the same time
  // gets the same one.
  idUse lock(const std::string& id) EXCLUDES(mu_);
  void release(lockTable::iterator it) EXCLUDES(mu_);
  // The copies in the folder, each a content file with its companions; those used within the
  // last minute are kept.
  std::vector<base::FolderEntry> entries();
  // Removes the entry's files unless a call holds its id or it was used since the walk; the
  // bytes freed.
  std::optional<std::uint64_t> removeEntry(const base::FolderEntry& e);
  std::uint64_t sweep(std::uint64_t limit, std::uint64_t target);

  std::string dir_;
  std::shared_ptr<Client> client_;
  const std::uint64_t limit_;
  base::Mutex mu_;  // guards locks_ only
  lockTable locks_ GUARDED_BY(mu_);
  // Last: its task ends before the rest goes.
  base::FolderBound bound_;
};

std::shared_ptr<Cache> NewCache(std::string dir, std::shared_ptr<Client> client,
                                std::uint64_t limitBytes = kCacheLimitBytes);

// Starts a program with argv (argv[0] looked up in PATH), without a shell and without waiting
// for it to end.
using Spawner = std::function<base::Error(const std::vector<std::string>& argv)>;
base::Error spawnDetached(const std::vector<std::string>& argv);

// The platform's opener: "open" on macOS, "xdg-open" elsewhere.
const char* openerCommand();

// Asks the system to open url in the default browser. Only addresses that begin with "https://"
// or "http://" (lower case) are opened; others fail with "下载地址不合法" and start nothing.
base::Error OpenInBrowser(const std::string& url);
// As OpenInBrowser, starting the opener through spawn (tests start nothing).
base::Error OpenInBrowserWith(const std::string& url, const Spawner& spawn);

}  // namespace cloud

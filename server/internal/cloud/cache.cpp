#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/folder_bound.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "cloud/cloud.h"

namespace cloud {

namespace {

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() > 4096) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool writeSmall(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

Cache::Cache(std::string dir, std::shared_ptr<Client> client, std::uint64_t limitBytes)
    : dir_(std::move(dir)),
      client_(std::move(client)),
      limit_(limitBytes),
      bound_(
          "drive cache", [this] { return limit_; },
          [this](std::uint64_t limit, std::uint64_t target) { return sweep(limit, target); }) {}

std::shared_ptr<Cache> NewCache(std::string dir, std::shared_ptr<Client> client, std::uint64_t limitBytes) {
  return std::make_shared<Cache>(std::move(dir), std::move(client), limitBytes);
}

Cache::idUse Cache::lock(const std::string& id) {
  base::MutexLock lk(mu_);
  auto it = locks_.try_emplace(id).first;
  ++it->second.users;
  return idUse(this, it);
}

// An entry is dropped only while nobody uses it: whoever comes next for the id makes a new one,
// and nobody can still hold or wait for the old one.
void Cache::release(lockTable::iterator it) {
  base::MutexLock lk(mu_);
  if (--it->second.users == 0) locks_.erase(it);
}

int Cache::waiting(const std::string& id) {
  base::MutexLock lk(mu_);
  auto it = locks_.find(id);
  return it == locks_.end() ? 0 : it->second.lock.waiting.load();
}

std::size_t Cache::lockedIDs() {
  base::MutexLock lk(mu_);
  return locks_.size();
}

base::Result<CachedFile> Cache::Get(const base::Context& ctx, const std::string& token, const std::string& id) {
  if (!validID(id)) return ErrBadID;
  auto l = lock(id);
  l->waiting.fetch_add(1);
  base::MutexLock held(l->mu);
  l->waiting.fetch_sub(1);

  const std::string path = base::join_path(dir_, id);
  const std::string typePath = path + ".type";
  const auto storedAt = [&typePath]() -> std::optional<base::WallTime> {
    if (auto f = base::stat_file(typePath)) return f->mtime;
    return std::nullopt;
  };
  if (isFile(path)) {
    (void)base::touch_file(path);  // used now: the bound removes the least recently used first
    return CachedFile{path, base::trim_space(readSmall(typePath)), storedAt()};
  }

  auto url = client_->DownloadURL(ctx, token, id);
  if (!url) return url.error();

  if (auto err = base::make_dirs(dir_, 0755)) return base::errorf("云盘缓存目录创建失败: {}", err);
  // The content goes to id + ".part" and is renamed into place only once it is complete and its
  // type file is written, so a copy in place always has its type beside it (a crash between the
  // two steps leaves at most a type file, which the next download overwrites). A failed transfer,
  // or a type file that cannot be written, leaves no content file behind.
  base::http::Request req{.url = *url, .body_read_limit = 4096, .path_as_is = true};
  req.before_rename = [&typePath](const base::http::Response& got) -> base::Error {
    if (writeSmall(typePath, got.header("Content-Type"))) return {};
    const base::Error err = base::errorf("write content type: {}", std::strerror(errno));
    ::unlink(typePath.c_str());  // a stale or half-written one must not stay
    return err;
  };
  auto res = client_->HTTP().download(ctx, req, path);
  if (!res) {
    if (base::http::failure_kind(res.error()) == base::http::FailureKind::LocalIo) {
      return base::errorf("云盘缓存写入失败: {}", res.error());
    }
    return base::errorf("{}: {}", ErrUnavailable, res.error().text());
  }
  if (res->status == 404) return base::Error::of(std::make_shared<HomeError>("文件不存在"));
  if (res->status / 100 != 2) return base::errorf("{}: 下载 HTTP {}", ErrUnavailable, res->status);
  std::uint64_t bytes = 0;
  for (const std::string& p : {path, typePath}) {
    if (auto f = base::stat_file(p)) bytes += f->bytes;
  }
  bound_.added(bytes);
  return CachedFile{path, res->header("Content-Type"), storedAt()};
}

void Cache::Start() { bound_.start(); }

std::vector<base::FolderEntry> Cache::entries() {
  // By id: the content file and its ".type" and ".part" companions.
  std::map<std::string, base::FolderEntry> byID;
  for (base::FolderFile& f : base::list_files(dir_)) {
    std::string id = f.name;
    for (std::string_view suffix : {".type", ".part"}) {
      if (id.ends_with(suffix)) id.resize(id.size() - suffix.size());
    }
    base::FolderEntry& e = byID[id];
    e.key = id;
    e.files.push_back(std::move(f));
  }
  const base::WallTime now = std::chrono::system_clock::now();
  std::vector<base::FolderEntry> out;
  out.reserve(byID.size());
  for (auto& kv : byID) {
    base::FolderEntry& e = kv.second;
    // The content file's time; without one (a download that broke off), the newest companion's.
    const auto content =
        std::find_if(e.files.begin(), e.files.end(), [&](const base::FolderFile& f) { return f.name == e.key; });
    if (content != e.files.end()) {
      e.last_used = content->mtime;
    } else {
      for (const base::FolderFile& f : e.files) e.last_used = std::max(e.last_used, f.mtime);
    }
    e.keep = now - e.last_used < kCacheFreshFor;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::uint64_t> Cache::removeEntry(const base::FolderEntry& e) {
  auto l = lock(e.key);
  if (!l->mu.try_lock()) return std::nullopt;  // a download or a Get holds it
  std::optional<std::uint64_t> freed;
  const std::string content = base::join_path(dir_, e.key);
  const auto was =
      std::find_if(e.files.begin(), e.files.end(), [&](const base::FolderFile& f) { return f.name == e.key; });
  const std::optional<base::FolderFile> is = base::stat_file(content);
  // A Get that found the copy since the walk made it young again.
  if (was == e.files.end() || !is || is->mtime == was->mtime) {
    std::uint64_t n = 0;
    for (const base::FolderFile& f : e.files) {
      if (::unlink(base::join_path(dir_, f.name).c_str()) == 0) n += f.bytes;
    }
    freed = n;
  }
  l->mu.unlock();
  return freed;
}

std::uint64_t Cache::sweep(std::uint64_t limit, std::uint64_t target) {
  std::vector<base::FolderEntry> all = entries();
  std::uint64_t total = 0;
  for (const base::FolderEntry& e : all) total += e.bytes();
  if (total <= limit) return total;
  std::size_t removed = 0;
  for (std::size_t i : base::oldest_first(all, total, target)) {
    if (std::optional<std::uint64_t> freed = removeEntry(all[i])) {
      total -= std::min(total, *freed);
      ++removed;
    }
  }
  base::logf("[cloud] drive cache over its bound of {} MB: removed {} copies, {} MB left", limit >> 20, removed,
             total >> 20);
  return total;
}

CacheUsage Cache::Usage() {
  std::uint64_t used = 0;
  for (const base::FolderFile& f : base::list_files(dir_)) used += f.bytes;
  return CacheUsage{used, limit_};
}

CacheUsage Cache::Clear() {
  bound_.exclusive([this] {
    std::uint64_t total = 0;
    for (const base::FolderEntry& e : entries()) {
      total += e.bytes();
      if (e.keep) continue;
      if (std::optional<std::uint64_t> freed = removeEntry(e)) total -= std::min(total, *freed);
    }
    return total;
  });
  return Usage();
}

void Cache::Remove(const std::string& id) {
  if (!validID(id)) return;
  auto l = lock(id);
  base::MutexLock held(l->mu);
  const std::string path = base::join_path(dir_, id);
  ::unlink(path.c_str());
  ::unlink((path + ".type").c_str());
}

}  // namespace cloud

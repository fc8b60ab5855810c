#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Cache::Cache(std::string dir, std::shared_ptr<Client> client) : dir_(std::move(dir)), client_(std::move(client)) {}

std::shared_ptr<Cache> NewCache(std::string dir, std::shared_ptr<Client> client) {
  return std::make_shared<Cache>(std::move(dir), std::move(client));
}

std::shared_ptr<Cache::idLock> Cache::lock(const std::string& id) {
  base::MutexLock lk(mu_);
  auto& l = locks_[id];
  if (!l) l = std::make_shared<idLock>();
  return l;
}

int Cache::waiting(const std::string& id) {
  base::MutexLock lk(mu_);
  auto it = locks_.find(id);
  return it == locks_.end() ? 0 : it->second->waiting.load();
}

base::Result<CachedFile> Cache::Get(const base::Context& ctx, const std::string& token, const std::string& id) {
  if (!validID(id)) return ErrBadID;
  auto l = lock(id);
  l->waiting.fetch_add(1);
  base::MutexLock held(l->mu);
  l->waiting.fetch_sub(1);

  const std::string path = base::join_path(dir_, id);
  const std::string typePath = path + ".type";
  if (isFile(path)) return CachedFile{path, base::trim_space(readSmall(typePath))};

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
  return CachedFile{path, res->header("Content-Type")};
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

// The start-up notices: listed for the page, dismissed by it.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/paths.h"

#include "httpapi/notices.h"
#include "httpapi/routes.h"
#include "httpapi/server.h"

namespace httpapi {

Notices::Notices(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;  // none kept yet
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Notice> kept;
  if (auto err = base::json::decode(text.str(), kept)) {
    base::logf("notices: {} cannot be read, left as it is: {}", path_, err);
    return;
  }
  base::MutexLock lk(mu_);
  items_ = std::move(kept);
}

void Notices::saveLocked() {
  if (path_.empty()) return;
  if (auto err = base::write_file_atomic(path_, base::json::encode(items_))) {
    base::logf("notices: keeping them in {}: {}", path_, err);
  }
}

void Notices::add(Notice n) {
  base::MutexLock lk(mu_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Notice& x) { return x.ID == n.ID; });
  if (it != items_.end()) {
    *it = std::move(n);
  } else {
    items_.push_back(std::move(n));
  }
  saveLocked();
}

std::vector<Notice> Notices::list() {
  base::MutexLock lk(mu_);
  return items_;
}

bool Notices::dismiss(const std::string& id) {
  base::MutexLock lk(mu_);
  if (std::erase_if(items_, [&](const Notice& x) { return x.ID == id; }) == 0) return false;
  saveLocked();
  return true;
}

void NoticeRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/notices", &NoticeRoutes::listNotices);
  addRoute(m, this, "DELETE", "/api/notices/{id}", &NoticeRoutes::dismissNotice);
}

void NoticeRoutes::listNotices(ResponseWriter& w, Request&) {
  writeJSON(w, notices ? notices->list() : std::vector<Notice>{});
}

void NoticeRoutes::dismissNotice(ResponseWriter& w, Request& r) {
  if (!notices || !notices->dismiss(r.path_value("id"))) return writeErr(w, 404, "没有这条提示");
  w.write_header(204);
}

}  // namespace httpapi

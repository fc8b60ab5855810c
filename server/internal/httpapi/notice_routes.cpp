// The start-up notices: listed for the page, dismissed by it.
#include <algorithm>

#include "httpapi/notices.h"
#include "httpapi/routes.h"
#include "httpapi/server.h"

namespace httpapi {

void Notices::add(Notice n) {
  base::MutexLock lk(mu_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Notice& x) { return x.ID == n.ID; });
  if (it != items_.end()) {
    *it = std::move(n);
  } else {
    items_.push_back(std::move(n));
  }
}

std::vector<Notice> Notices::list() {
  base::MutexLock lk(mu_);
  return items_;
}

bool Notices::dismiss(const std::string& id) {
  base::MutexLock lk(mu_);
  return std::erase_if(items_, [&](const Notice& x) { return x.ID == id; }) > 0;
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

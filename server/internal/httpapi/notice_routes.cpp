// The start-up notices: listed for the page, dismissed by it.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/log.h"
#include "base/paths.h"

#include "httpapi/notices.h"
#include "httpapi/routes.h"
#include "httpapi/server.h"

namespace httpapi {

// A sentinel that callers compare with base::is, which lets the route tell an unknown id from a
// failed write.
const base::Error ErrNoNotice = base::sentinel("no such notice");

namespace {

// The one JSON value of the file at path into out; a file that cannot be read is logged and
// out left as it was.
template <class T>
void readKept(const std::string& path, T& out) {
  // An empty path means the notices live in memory only.
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // none kept yet
  std::stringstream text;
  text << in.rdbuf();
  // Decoded into a fresh value and moved over at the end, so a file that breaks off halfway cannot
  // leave out partly filled.
  T kept;
  if (auto err = base::json::decode(text.str(), kept)) {
    base::logf("notices: {} cannot be read, left as it is: {}", path, err);
    return;
  }
  out = std::move(kept);
}

}  // namespace

Notices::Notices(std::string path, std::string dismissedPath)
    : path_(std::move(path)), dismissedPath_(std::move(dismissedPath)) {
  std::vector<Notice> items;
  std::vector<std::string> dismissed;
  readKept(path_, items);
  readKept(dismissedPath_, dismissed);
  // Both files are read into locals first; the lock covers just the two moves.
  base::MutexLock lk(mu_);
  items_ = std::move(items);
  dismissed_ = std::move(dismissed);
}

// The caller holds the lock. A failed write is only logged: memory keeps the change, and the next
// save writes the whole list again.
void Notices::saveLocked() {
  if (path_.empty()) return;
  if (auto err = base::write_file_atomic(path_, base::json::encode(items_))) {
    base::logf("notices: keeping them in {}: {}", path_, err);
  }
}

// A replaced notice keeps its place in the list, while a new id goes to the end.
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

std::size_t Notices::addUnlessKnown(std::vector<Notice> found) {
  base::MutexLock lk(mu_);
  // Starts from the dismissed copies and gains those of the kept notices, so one lookup answers
  // both questions. With config-1 kept and config-1 and config-2 found, only the second is added
  // and the result is 1.
  std::set<std::string> known(dismissed_.begin(), dismissed_.end());
  std::set<std::string> ids;
  for (const Notice& n : items_) {
    known.insert(n.Copy);
    ids.insert(n.ID);
  }
  std::size_t added = 0;
  for (Notice& n : found) {
    if (known.contains(n.Copy) || ids.contains(n.ID)) continue;
    // Recorded before the move empties n, and inside the loop, so a copy or id repeated within
    // found is added once.
    known.insert(n.Copy);
    ids.insert(n.ID);
    items_.push_back(std::move(n));
    ++added;
  }
  if (added > 0) saveLocked();
  return added;
}

std::vector<Notice> Notices::list() {
  base::MutexLock lk(mu_);
  return items_;
}

// The order matters: the dismissal reaches its file before the notice leaves the list, so a failed
// write returns early with both lists unchanged.
base::Error Notices::dismiss(const std::string& id) {
  base::MutexLock lk(mu_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Notice& x) { return x.ID == id; });
  if (it == items_.end()) return ErrNoNotice;
  // A notice without a copy has nothing to remember and is simply dropped; a copy already
  // remembered is not listed twice.
  if (!it->Copy.empty() && std::find(dismissed_.begin(), dismissed_.end(), it->Copy) == dismissed_.end()) {
    // Works on a copy of the list, which replaces the member only after the write has succeeded.
    std::vector<std::string> dismissed = dismissed_;
    dismissed.push_back(it->Copy);
    if (!dismissedPath_.empty()) {
      if (auto err = base::write_file_atomic(dismissedPath_, base::json::encode(dismissed))) {
        return base::errorf("notices: remembering the dismissal in {}: {}", dismissedPath_, err);
      }
    }
    dismissed_ = std::move(dismissed);
  }
  items_.erase(it);
  saveLocked();
  return {};
}

void NoticeRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/notices", &NoticeRoutes::listNotices);
  addRoute(m, this, "DELETE", "/api/notices/{id}", &NoticeRoutes::dismissNotice);
}

void NoticeRoutes::listNotices(ResponseWriter& w, Request&) {
  // Without a notice store the page gets an empty list, not an error.
  writeJSON(w, notices ? notices->list() : std::vector<Notice>{});
}

void NoticeRoutes::dismissNotice(ResponseWriter& w, Request& r) {
  if (!notices) return writeErr(w, 404, "没有这条提示");
  base::Error err = notices->dismiss(r.pathValue("id"));
  if (base::is(err, ErrNoNotice)) return writeErr(w, 404, "没有这条提示");
  if (err) {
    // Dropped without being remembered, the notice would come back at the next start.
    base::logf("{}", err);
    return writeErr(w, 500, "没能记下这条提示已处理，请稍后再试");
  }
  // Success carries no body.
  w.writeHeader(204);
}

}  // namespace httpapi

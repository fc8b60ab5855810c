// What the server had to do by itself at start-up that the operator should know (a damaged file
// moved aside, the defaults or a fresh database in its place), kept until the page dismisses it:
// across restarts too (a sign-in restarts the server before the page could show it), in a file
// of their own. A dismissal is remembered, by the copy its notice named, in a second file: a
// start that finds a copy no notice names tells of it again only when nobody dismissed it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace httpapi {

struct Notice {
  std::string ID;       // one a copy: its kind and its name (older notices: "config", "preferences", "database")
  std::string Message;  // for the operator, in Chinese
  std::string Copy;     // where the damaged file was kept
  std::int64_t At = 0;  // Unix ms

  static constexpr const char* json_name = "Notice";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &Notice::ID), field("message", &Notice::Message), field("copy", &Notice::Copy),
                      field("at", &Notice::At)};
  }
};

// The notices not dismissed yet, for any thread.
class Notices {
 public:
  // Kept in memory only.
  Notices() = default;
  // Kept in the file at path too, and the dismissals in the file at dismissedPath: what they
  // hold is read now (a file that cannot be read is logged and left), and every change is
  // written back whole.
  Notices(std::string path, std::string dismissedPath);

  // A notice with the id of one already kept replaces it.
  void add(Notice n);
  // Adds each notice whose copy no kept notice names and no dismissal remembers; the file is
  // written once. The number added.
  std::size_t addUnlessKnown(std::vector<Notice> found);
  std::vector<Notice> list();
  // Remembers the dismissal (its file written first), then drops the notice. ErrNoNotice when
  // no notice has the id; an error, and the notice kept, when the dismissal cannot be written.
  base::Error dismiss(const std::string& id);

 private:
  void saveLocked() REQUIRES(mu_);

  const std::string path_;
  const std::string dismissedPath_;
  base::Mutex mu_;
  std::vector<Notice> items_ GUARDED_BY(mu_);
  std::vector<std::string> dismissed_ GUARDED_BY(mu_);  // the copies whose notices were dismissed
};

// dismiss found no notice with the id.
extern const base::Error ErrNoNotice;

}  // namespace httpapi

// What the server had to do by itself at start-up that the operator should know (a damaged file
// moved aside, the defaults or a fresh database in its place), kept until the page dismisses it:
// across restarts too (a sign-in restarts the server before the page could show it), in a file
// of their own.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"

namespace httpapi {

struct Notice {
  std::string ID;       // "config", "preferences" or "database": one notice of each at most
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
  // Kept in the file at path too: those it holds are read now (a file that cannot be read is
  // logged and left), and every change is written back whole.
  explicit Notices(std::string path);

  // A notice with the id of one already kept replaces it.
  void add(Notice n);
  std::vector<Notice> list();
  // False when no notice has the id.
  bool dismiss(const std::string& id);

 private:
  void saveLocked() REQUIRES(mu_);

  const std::string path_;
  base::Mutex mu_;
  std::vector<Notice> items_ GUARDED_BY(mu_);
};

}  // namespace httpapi

// This machine's local preferences, kept apart from the settings record (config.json keeps its
// fourteen keys): one JSON object in preferences.json beside it. Every key is one entry of
// kPreferenceKeys, which says its name, its member and the values it takes; the file, the
// route's answers and its checks all follow that table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace config {

inline constexpr std::int64_t DefaultSpeechCacheLimitMB = 1024;
// The speech cache's bound takes 100 MB (about a day of a busy room) to 100 GB.
inline constexpr std::int64_t kMinSpeechCacheLimitMB = 100;
inline constexpr std::int64_t kMaxSpeechCacheLimitMB = 102400;
// MB here means MiB.
inline constexpr std::uint64_t kBytesPerMB = 1 << 20;

struct Preferences {
  std::int64_t SpeechCacheLimitMB = DefaultSpeechCacheLimitMB;  // the speech cache's bound
  // A broadcast the server's or the program's unexpected end cut off starts again by itself
  // (设置: 意外中断后自动复播).
  bool AutoResume = true;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// A key of whole numbers from min to max, and one of true or false.
struct IntPreference {
  std::int64_t Preferences::*member;
  std::int64_t min;
  std::int64_t max;
};
struct BoolPreference {
  bool Preferences::*member;
};

struct PreferenceKey {
  const char* name;
  std::variant<IntPreference, BoolPreference> kind;
};

// Every key, in the order the file and the answers list them.
inline constexpr PreferenceKey kPreferenceKeys[] = {
    {"speechCacheLimitMB",
     IntPreference{&Preferences::SpeechCacheLimitMB, kMinSpeechCacheLimitMB, kMaxSpeechCacheLimitMB}},
    {"autoResume", BoolPreference{&Preferences::AutoResume}},
};

// The preferences file holds no preferences: not JSON, not an object, or a key of the wrong type.
extern const base::Error ErrDamagedPreferences;
// A change that names an unknown key, or a value of the wrong type or out of range.
extern const base::Error ErrBadPreference;

// The whole object, every key in table order.
base::json::Value PreferencesJSON(const Preferences& p);

class PreferenceStore {
 public:
  // The preferences of the file at path; the defaults when there is none (the file is written at
  // the first change). Fails when the file cannot be read, or (ErrDamagedPreferences in the
  // error) holds no preferences. A value out of range is brought into range; keys the table
  // does not know are left out.
  static base::Result<std::shared_ptr<PreferenceStore>> Open(const std::string& path);

  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  // A copy of the current preferences.
  Preferences Get() const;

  // Applies the keys of change (a JSON object naming some of them) over the current
  // preferences, writes the whole object to the file (replaced whole: never half written) and
  // makes it current; answers the stored preferences. A change that does not fit
  // (ErrBadPreference in the error, with what is wrong) or a failed write changes nothing.
  base::Result<Preferences> Update(const base::json::Value& change);

 private:
  explicit PreferenceStore(std::string path);

  mutable base::SharedMutex mu_;
  const std::string path_;
  Preferences current_ GUARDED_BY(mu_);
};

}  // namespace config

// This machine's preferences, and the space the speech cache and the drive's download cache
// take, with their clearing.
#include <cstdint>
#include <tuple>

#include "base/json.h"
#include "cloud/cloud.h"
#include "config/preferences.h"
#include "httpapi/rooms.h"
#include "httpapi/routes.h"
#include "httpapi/server.h"
#include "tts/speech_cache.h"

namespace httpapi {

namespace {

// The three structs are the JSON shape of both cache routes. Their counters start at zero, which
// is what the page sees for a cache that is not there.
struct speechCacheReply {
  std::uint64_t UsedBytes = 0;
  std::uint64_t LimitBytes = 0;
  std::uint64_t Files = 0;
  static constexpr const char* json_name = "speechCacheReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("usedBytes", &speechCacheReply::UsedBytes),
                      field("limitBytes", &speechCacheReply::LimitBytes), field("files", &speechCacheReply::Files)};
  }
};

struct driveCacheReply {
  std::uint64_t UsedBytes = 0;
  std::uint64_t LimitBytes = 0;
  static constexpr const char* json_name = "driveCacheReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("usedBytes", &driveCacheReply::UsedBytes),
                      field("limitBytes", &driveCacheReply::LimitBytes)};
  }
};

struct cacheReply {
  speechCacheReply Speech;
  driveCacheReply Drive;
  static constexpr const char* json_name = "cacheReply";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("speech", &cacheReply::Speech), field("drive", &cacheReply::Drive)};
  }
};

// These two keep the wire format apart from the caches' own usage types. The values are filled in
// by position, so their order must follow the fields of the reply structs.
speechCacheReply speechOf(const tts::CacheUsage& u) { return {u.UsedBytes, u.LimitBytes, u.Files}; }
driveCacheReply driveOf(const cloud::CacheUsage& u) { return {u.UsedBytes, u.LimitBytes}; }

}  // namespace

// Reading and clearing the caches share one reply shape, so the page can show the result of a
// clear without asking again.
void PreferenceRoutes::Register(Router& m) {
  addRoute(m, this, "GET", "/api/preferences", &PreferenceRoutes::getPreferences);
  addRoute(m, this, "PUT", "/api/preferences", &PreferenceRoutes::putPreferences);
  addRoute(m, this, "GET", "/api/cache", &PreferenceRoutes::getCache);
  addRoute(m, this, "POST", "/api/cache/clear", &PreferenceRoutes::clearCache);
}

void PreferenceRoutes::getPreferences(ResponseWriter& w, Request&) {
  if (!prefs) return writeErr(w, 500, "偏好设置不可用");
  writeJSON(w, config::PreferencesJSON(prefs->Get()));
}

// The body is a change handed to Update, and the answer is the full set of preferences as stored
// afterwards, so the page can replace what it holds.
void PreferenceRoutes::putPreferences(ResponseWriter& w, Request& r) {
  if (!prefs) return writeErr(w, 500, "偏好设置不可用");
  base::json::Value change;
  // decode is given the response writer, so after a failure this handler adds no answer of its
  // own.
  if (!decode(w, r, change)) return;
  // A change refused as a bad preference is the caller's mistake and gives 400; any other failure
  // gives 500. Either way the cache is not swept.
  auto stored = prefs->Update(change);
  if (!stored)
    return writeErr(w, base::is(stored.error(), config::ErrBadPreference) ? 400 : 500, userText(stored.error()));
  // A lower bound applies at once: the answer comes once the speech cache is within it.
  if (speechCache) speechCache->Sweep();
  writeJSON(w, config::PreferencesJSON(*stored));
}

// Each cache is optional and checked separately, so one that is absent leaves its part at zero
// while the other still reports.
void PreferenceRoutes::getCache(ResponseWriter& w, Request&) {
  cacheReply out;
  if (speechCache) out.Speech = speechOf(speechCache->Usage());
  if (driveCache) out.Drive = driveOf(driveCache->Usage());
  writeJSON(w, out);
}

void PreferenceRoutes::clearCache(ResponseWriter& w, Request&) {
  cacheReply out;
  // Clear returns the usage that goes into the reply, so no separate Usage call is needed. An
  // absent cache is skipped and the request still succeeds.
  if (speechCache) out.Speech = speechOf(speechCache->Clear());
  if (driveCache) out.Drive = driveOf(driveCache->Clear());
  writeJSON(w, out);
}

}  // namespace httpapi

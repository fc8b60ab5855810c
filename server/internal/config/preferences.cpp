/*
 * Loads, checks and saves the local preferences by walking kPreferenceKeys. Open and Update both
 * pass values through applyKey, but Open brings a number that is out of range into range while
 * Update rejects it. Either one works on a separate record and assigns current_ only once
 * everything has succeeded, under mu_. Update also writes the file before that assignment, so
 * memory does not run ahead of the disk.
 */
#include "config/preferences.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/paths.h"
#include "config/internal.h"

namespace config {

namespace {

// The value of v as a whole number, when it is one that fits 64 bits.
std::optional<std::int64_t> wholeNumber(const base::json::Value& v) {
  // Unsigned values are handled first, because one above the signed maximum would turn negative if
  // converted directly. 18446744073709551615 becomes 9223372036854775807, which Update then
  // rejects as out of range and Open clamps to 102400.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Puts v into p under k; what is wrong with it when it does not fit. With clamp, a whole number
// out of range is brought into range instead.
std::optional<std::string> applyKey(const PreferenceKey& k, const base::json::Value& v, Preferences& p, bool clamp) {
  if (const auto* i = std::get_if<IntPreference>(&k.kind)) {
    const std::string wanted = fmt::format("{} 须为 {} 到 {} 之间的整数", k.name, i->min, i->max);
    const std::optional<std::int64_t> n = wholeNumber(v);
    // A value of the wrong type is an error even with clamp, since there is no nearest number to
    // take.
    if (!n) return wanted;
    if (*n < i->min || *n > i->max) {
      if (!clamp) return wanted;
      // For the cache limit, 5 becomes 100 and 999999999 becomes 102400.
      p.*(i->member) = std::clamp(*n, i->min, i->max);
      return std::nullopt;
    }
    p.*(i->member) = *n;
    return std::nullopt;
  }
  // The variant has two alternatives, so this get cannot throw here. A third kind would need its
  // own branch before it.
  const auto& b = std::get<BoolPreference>(k.kind);
  if (!v.is_boolean()) return fmt::format("{} 须为 true 或 false", k.name);
  p.*(b.member) = v.get<bool>();
  return std::nullopt;
}

// The match is exact, letter case included. The pointer leads into the constant table, so it stays
// valid.
const PreferenceKey* keyNamed(std::string_view name) {
  for (const PreferenceKey& k : kPreferenceKeys) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// "/a/b.json" gives "/a", "/b.json" gives "/", and a bare "b.json" gives ".", so the result is
// usable as a folder in each case.
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

const base::Error ErrDamagedPreferences = base::sentinel("damaged preferences file");
const base::Error ErrBadPreference = base::sentinel("bad preference");

base::json::Value PreferencesJSON(const Preferences& p) {
  base::json::Value out = base::json::Value::object();
  for (const PreferenceKey& k : kPreferenceKeys) {
    // The lambda is compiled once per kind, so a new kind with a member pointer named member needs
    // no change here.
    std::visit([&](const auto& kind) { out[k.name] = p.*(kind.member); }, k.kind);
  }
  return out;
}

PreferenceStore::PreferenceStore(std::string path) : path_(std::move(path)) {}

base::Result<std::shared_ptr<PreferenceStore>> PreferenceStore::Open(const std::string& path) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<PreferenceStore> store(new PreferenceStore(path));
  std::string data;
  int readErrno = 0;
  if (auto err = readWhole(path, data, readErrno)) {
    // A missing file alone means the defaults. Other read errors are returned, so a file that
    // exists but cannot be read is not taken for an absent one.
    if (readErrno == ENOENT) return store;
    return err;
  }
  auto damaged = [](const std::string& why) {
    return base::Error::wrap(fmt::format("{}: {}", ErrDamagedPreferences, why), ErrDamagedPreferences);
  };
  base::Result<base::json::Value> v = base::json::parse(data);
  if (!v) return damaged(v.error().text());
  if (!v->is_object()) return damaged("not a JSON object");
  Preferences p;
  // Walks the table and not the file: unknown keys are skipped, and absent ones keep the defaults
  // of p.
  for (const PreferenceKey& k : kPreferenceKeys) {
    auto it = v->find(k.name);
    if (it == v->end()) continue;
    if (std::optional<std::string> wrong = applyKey(k, *it, p, true)) return damaged(*wrong);
  }
  // No other thread can have the store yet, but current_ is declared as guarded by mu_.
  base::WriterLock lk(store->mu_);
  store->current_ = p;
  return store;
}

Preferences PreferenceStore::Get() const {
  base::ReaderLock lk(mu_);
  return current_;
}

base::Result<Preferences> PreferenceStore::Update(const base::json::Value& change) {
  auto bad = [](const std::string& why) { return base::Error::wrap(why, ErrBadPreference); };
  if (!change.is_object()) return bad("偏好设置须为一个 JSON 对象");
  // Held from the copy to the assignment. Otherwise two updates of different keys could start from
  // the same record, and the later one would undo the earlier.
  base::WriterLock lk(mu_);
  Preferences next = current_;
  for (auto it = change.begin(); it != change.end(); ++it) {
    const PreferenceKey* k = keyNamed(it.key());
    if (k == nullptr) return bad(fmt::format("没有这项偏好设置: {}", it.key()));
    // Returning here drops next, including keys already applied to it, so a change takes effect
    // whole or not at all.
    if (std::optional<std::string> wrong = applyKey(*k, it.value(), next, false)) return bad(*wrong);
  }
  if (auto err = base::make_dirs(folderOf(path_), 0755)) return err;
  if (auto err = base::write_file_atomic(path_, base::json::marshal_indent(PreferencesJSON(next), 2))) return err;
  current_ = next;
  return next;
}

}  // namespace config

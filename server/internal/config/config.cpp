/*
 * Keeps the settings in a JSON file with a copy in memory behind a reader-writer lock. Open reads
 * and decodes the file, moves old speech settings forward, fills in the keys the file lacks and
 * only then publishes the result; a missing file is created from the defaults. Get hands out
 * copies, and Save writes the file before it replaces the copy in memory.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "config/internal.h"

namespace config {

namespace {

constexpr char kLegacyModel[] = "qwen-audio-3.0-tts-flash";
constexpr char kLegacyVoice[] = "Cherry";

// The text of an errno value, lower-cased at the start ("no such file or directory").
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

// "<op> <path>: <reason>".
base::Error osError(std::string_view op, std::string_view path, int err) {
  return base::errorf("{} {}: {}", op, path, reason(err));
}

// "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x".
std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Appends to out, which may hold part of the file after a failed read. errnoOut is set only on
// failure and lets Open tell a missing file from other errors.
base::Error readWhole(const std::string& path, std::string& out, int& errnoOut) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errnoOut = errno;
    return osError("open", path, errnoOut);
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      errnoOut = errno;
      ::close(fd);
      return osError("read", path, errnoOut);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

const base::Error ErrDamaged = base::sentinel("damaged settings file");

Config Default() {
  Config c;
  c.LLMBaseURL = DefaultLLMBaseURL;
  c.LLMModel = "deepseek-chat";
  c.TTSProvider = "volc";
  c.TTSStyle = DefaultTTSStyle;
  c.TTSPreset = DefaultTTSPreset;
  c.TTSVoice = DefaultTTSVoice;
  c.QueueLowWatermark = 3;
  c.SegmentGapMs = DefaultSegmentGapMs;
  return c;
}

// Answers whether c was changed. The old model with an empty or old voice loses both: the model is
// cleared and the voice set to the default. The old voice beside another model is replaced alone,
// so an empty model with "Cherry" stays empty and gets DefaultTTSVoice.
bool migrateLegacyTTS(Config& c) {
  const std::string model = base::trim_space(c.TTSModel);
  const std::string voice = base::trim_space(c.TTSVoice);
  const bool legacyModel = base::equal_fold_ascii(model, kLegacyModel);
  if (legacyModel && (voice.empty() || voice == kLegacyVoice)) {
    c.TTSModel.clear();
    c.TTSVoice = DefaultTTSVoice;
    return true;
  }
  if (voice == kLegacyVoice && !legacyModel) {
    // Other models of this family keep the voice.
    if (base::has_prefix(base::to_lower_ascii(model), "qwen-audio")) return false;
    c.TTSVoice = DefaultTTSVoice;
    return true;
  }
  return false;
}

Store::Store(std::string path) : path_(std::move(path)), current_(Default()) {}

base::Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  std::shared_ptr<Store> store(new Store(path));
  std::string data;
  int readErrno = 0;
  if (auto err = readWhole(path, data, readErrno)) {
    if (readErrno == ENOENT) {
      // Open fails if the defaults cannot be written.
      if (auto saveErr = store->Save(Default())) return saveErr;
      return store;
    }
    return err;
  }

  Config c{};
  if (auto err = base::json::decode(data, c)) {
    return base::Error::wrap(fmt::format("{}: {}", ErrDamaged, err), ErrDamaged);
  }

  // Which keys the file names (exactly), to tell a missing key from an empty value.
  std::set<std::string, std::less<>> present;
  if (auto v = base::json::parse(data); v.ok() && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) present.insert(it.key());
  }
  // Runs before the defaults are filled in, so it judges the voice the file gave and not
  // DefaultTTSVoice.
  const bool migrated = migrateLegacyTTS(c);
  // Only a missing key gets its default: "ttsStyle":"" stays empty.
  if (!present.contains("ttsStyle")) c.TTSStyle = DefaultTTSStyle;
  if (!present.contains("ttsPreset")) c.TTSPreset = DefaultTTSPreset;
  if (!present.contains("ttsVoice")) c.TTSVoice = DefaultTTSVoice;
  if (!present.contains("segmentGapMs")) c.SegmentGapMs = DefaultSegmentGapMs;

  {
    // The lock must be released before the Save below, which takes it again.
    base::WriterLock lock(store->mu_);
    store->current_ = c;
  }
  // A failed write is not reported: the migrated settings are already in memory, and the next Open
  // migrates the file again.
  if (migrated) (void)store->Save(c);
  return store;
}

Config Store::Get() const {
  base::ReaderLock lock(mu_);
  return current_;
}

// The lock is held across the write, so that concurrent saves reach the file and the memory in the
// same order.
base::Error Store::Save(const Config& c) {
  base::WriterLock lock(mu_);
  if (auto err = base::make_dirs(parentDir(path_), 0755)) return err;
  const std::string text = base::json::marshal_indent(base::json::to_value(c), 2);
  if (auto err = base::write_file_atomic(path_, text)) return err;
  // Reached only after the write succeeded; on an error readers keep the former settings.
  current_ = c;
  return {};
}

}  // namespace config

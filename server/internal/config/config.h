// The server's settings: one record of fourteen keys, kept in memory by a Store and persisted as
// config.json in the application folder. Callers take a fresh copy with Get whenever they need a
// value, so a saved change applies from the next call on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace config {

inline constexpr std::int64_t DefaultSegmentGapMs = 700;
inline constexpr char DefaultLLMBaseURL[] = "https://api.deepseek.com/v1";
inline constexpr char DefaultTTSPreset[] = "hype";
inline constexpr char DefaultTTSVoice[] = "longanhuan";
inline constexpr char DefaultTTSStyle[] =
    "你是抖音电商直播间情绪高涨的带货主播：口语化、有现场感，语速偏快、音调偏高、句尾上扬，"
    "重音落在价格、福利和'点小黄车'上，带着明显的节奏感和紧迫感，像在和直播间的老朋友聊天。";

struct Config {
  std::string LLMBaseURL;  // chat-completions service used without a cloud account
  std::string LLMAPIKey;
  std::string LLMModel;
  std::string TTSProvider;  // speech provider used without a cloud account
  std::string TTSAppID;     // stored and returned, read by nothing
  std::string TTSToken;     // the speech provider's API key
  std::string TTSSecret;    // stored and returned, read by nothing
  std::string TTSStyle;     // custom speaking-style instruction, used with TTSPreset
  std::string TTSPreset;    // default speaking-style preset id
  std::string TTSVoice;     // default voice id
  std::string TTSModel;
  std::string DefaultDeviceID;          // output device at start-up; empty: system default
  std::int64_t QueueLowWatermark = 0;   // queued clips below which the loop makes more
  std::int64_t SegmentGapMs = 0;        // silence after each clip

  friend bool operator==(const Config&, const Config&) = default;

  static constexpr const char* json_name = "Config";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("llmBaseUrl", &Config::LLMBaseURL),
                      field("llmApiKey", &Config::LLMAPIKey),
                      field("llmModel", &Config::LLMModel),
                      field("ttsProvider", &Config::TTSProvider),
                      field("ttsAppId", &Config::TTSAppID),
                      field("ttsToken", &Config::TTSToken),
                      field("ttsSecret", &Config::TTSSecret),
                      field("ttsStyle", &Config::TTSStyle),
                      field("ttsPreset", &Config::TTSPreset),
                      field("ttsVoice", &Config::TTSVoice),
                      field("ttsModel", &Config::TTSModel),
                      field("defaultDeviceId", &Config::DefaultDeviceID),
                      field("queueLowWatermark", &Config::QueueLowWatermark),
                      field("segmentGapMs", &Config::SegmentGapMs)};
  }
};

// The defaults record.
Config Default();

// Replaces a retired default voice and model pair in c; returns whether it changed anything.
// Values are compared with surrounding white space trimmed:
//   - model "qwen-audio-3.0-tts-flash" (any letter case) with voice empty or "Cherry": the model
//     is emptied and the voice becomes "longanhuan";
//   - voice "Cherry" with any other model: the voice becomes "longanhuan", unless the model
//     starts with "qwen-audio" (any letter case).
bool migrateLegacyTTS(Config& c);

// The settings file holds no settings record: empty, not JSON, or a value of the wrong type.
extern const base::Error ErrDamaged;

class Store {
 public:
  // Loads the settings file at path, or creates it with the defaults when it does not exist.
  // Fails, touching nothing, when the file cannot be read or is not a JSON object of settings
  // (then with ErrDamaged in the error).
  // Keys the file lacks stay empty or zero, except ttsStyle, ttsPreset, ttsVoice and
  // segmentGapMs, which take their defaults. A retired voice and model pair is replaced and the
  // file rewritten (a failure of that rewrite is ignored). A failure to create a missing file is
  // returned as the error.
  static base::Result<std::shared_ptr<Store>> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the current settings.
  Config Get() const;

  // Writes c to the file, then makes it current; on error nothing changes, in memory or on disk.
  // The file is replaced whole (a temporary file in the same folder, synced, then renamed over
  // it), so it is never left half written. A new file gets mode 0600, an existing one keeps its
  // mode; missing folders are made with mode 0755. Saves never interleave, and a Get during a
  // save waits for it.
  base::Error Save(const Config& c);

 private:
  explicit Store(std::string path);

  mutable base::SharedMutex mu_;
  const std::string path_;
  Config current_ GUARDED_BY(mu_);
};

// Store::Open.
inline base::Result<std::shared_ptr<Store>> Open(const std::string& path) { return Store::Open(path); }

}  // namespace config

// Speech: the interfaces the rest of the server synthesises through, the client that puts a file
// cache in front of a speech provider, the DashScope provider with its retries, and the
// request-context values by which callers limit attempts and hear about voice substitutions.
//
// Clients hold only their provider and their cache folder and may be used by many tasks at once;
// the cache stays whole because every clip comes into being by a rename inside one folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/result.h"
#include "config/services.h"
#include "tts/speech_cache.h"
#include "types/types.h"

namespace tts {

using VoiceFallback = base::VoiceFallback;

// ---- Interfaces ----

// One line to speak. What is left empty is not asked for: no voice means the default voice, no
// base instruction (unset) the speaking style of the settings, where the synthesizer has one; a
// base that is set but blank asks for none. No style is a plain delivery.
struct SpeechRequest {
  SpeechRequest(std::string text, std::string voice = {}, std::optional<std::string> base = std::nullopt,
                std::string style = {})
      : Text(std::move(text)), Voice(std::move(voice)), Base(std::move(base)), Style(std::move(style)) {}

  std::string Text;
  std::string Voice;
  std::optional<std::string> Base;  // how the host speaks in general (a preset's instruction or the host's own)
  std::string Style;                // how this one line is delivered (a delivery hint)
};

class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  // A synthesizer that cannot follow a base instruction or a style speaks without it.
  virtual base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const SpeechRequest& req) = 0;
};

// ---- Context values ----

base::Context WithMaxAttempts(const base::Context& ctx, int n);
base::Context WithVoiceFallbackHook(const base::Context& ctx, base::VoiceFallbackHook fn);
// Calls the context's voice-fallback hook with fb, on this thread, when there is one.
void ReportVoiceFallback(const base::Context& ctx, const VoiceFallback& fb);

// What a provider call writes when it had to use another voice than the one asked for.
struct synthTrace {
  std::optional<VoiceFallback> fallback;
};
// The trace of the synthesis this context belongs to; null outside a client's provider call.
std::shared_ptr<synthTrace> traceOf(const base::Context& ctx);

// ---- Errors ----

// Errors that can tell whether retrying is pointless derive from this as well as ErrorNode.
class PermanentCapable {
 public:
  virtual ~PermanentCapable() = default;
  virtual bool Permanent() const = 0;
};

// True when err or any error it wraps offers Permanent() and it answers true.
bool IsPermanent(const base::Error& err);

// The DashScope key is needed and blank.
extern const base::Error ErrNoAPIKey;

// Marks a failure that withRetry must not retry; text and cause are those of the inner error.
class stopError : public base::ErrorNode {
 public:
  explicit stopError(base::Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.text(); }
  base::Error unwrap() const override { return err_; }
  const base::Error& inner() const { return err_; }

 private:
  base::Error err_;
};
base::Error stop(base::Error err);

// ---- Retries ----

inline constexpr int kMaxAttempts = 3;
inline constexpr std::chrono::minutes kFallbackCacheTTL{10};
inline constexpr std::chrono::milliseconds kRetryBasePause{200};

// How a retry waits; base::sleep unless a test puts its own.
using PauseFunc = std::function<base::Error(const base::Context&, base::Duration)>;

// Runs fn up to maxAttempts times with 200 ms, then 400 ms between attempts. A stop-marked
// failure returns its inner error at once; an ended context returns the context's error.
base::Error withRetry(const base::Context& ctx, const std::function<base::Error()>& fn,
                      const PauseFunc& pause = {});

// ---- Providers ----

struct ProviderResult {
  std::string audio;
  std::string ext;  // without the dot; may be empty
};

class provider {
 public:
  virtual ~provider() = default;
  // The provider's identity in cache keys.
  virtual std::string name() const = 0;
  virtual base::Result<ProviderResult> synthesize(const base::Context& ctx, const std::string& text,
                                                  const std::string& voice) = 0;
  // The voice this provider's model speaks with by default (named in fallback reports).
  virtual std::string defaultVoice() const = 0;
  // The text spoken in a style (a non-empty instruction). A provider that takes no style speaks
  // it as synthesize does.
  virtual base::Result<ProviderResult> synthesizeStyled(const base::Context& ctx, const std::string& text,
                                                        const std::string& voice, const std::string& /*style*/) {
    return synthesize(ctx, text, voice);
  }
};

class unimplementedProvider : public provider {
 public:
  explicit unimplementedProvider(std::string vendor) : vendor_(std::move(vendor)) {}
  std::string name() const override { return vendor_; }
  base::Result<ProviderResult> synthesize(const base::Context& ctx, const std::string& text,
                                          const std::string& voice) override;
  std::string defaultVoice() const override;

 private:
  std::string vendor_;
};

// DashScope's public API host; a base passed in (config::Services::DashScopeBase) replaces it.
inline constexpr const char* kDashScopeDefaultBase = config::DefaultDashScopeBase;
inline constexpr char kQwenTTSPath[] = "/api/v1/services/aigc/multimodal-generation/generation";
// The most of a DashScope reply that is read (speech and voice enrollment alike).
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

class dashScopeProvider : public provider {
 public:
  std::string apiKey;
  std::string model;
  std::string endpoint;
  std::string format;
  int sampleRate = 0;
  base::http::Client hc;
  PauseFunc pause;  // between retries; base::sleep when empty

  std::string name() const override;
  base::Result<ProviderResult> synthesize(const base::Context& ctx, const std::string& text,
                                          const std::string& voice) override;
  std::string defaultVoice() const override;

  base::Result<std::string> download(const base::Context& ctx, const std::string& url) const;
};

// The DashScope provider of the settings at base (scheme and host): model "qwen-tts", 30 s per
// request.
std::unique_ptr<dashScopeProvider> newDashScope(std::string apiKey, const std::string& base = kDashScopeDefaultBase);
// DashScope (at dashScopeBase) for the empty name, "ali", "qwen", "aliyun" and "dashscope" in any
// letter case; every other name gives a provider that fails every synthesis.
std::unique_ptr<provider> newProvider(const std::string& ttsProvider, const std::string& ttsToken,
                                      const std::string& dashScopeBase = kDashScopeDefaultBase);

// ---- Client ----

// Follows the request's style where its provider takes one; a base instruction is the
// provider's own (NewGatewayClientWithStyle), so the request's is not used.
class client : public Synthesizer {
 public:
  client(std::unique_ptr<provider> p, std::string cacheDir)
      : provider_(std::move(p)), cacheDir_(std::move(cacheDir)) {}
  // Caching in the bounded cache's folder, which hears of every clip written (in
  // defaultCacheDir() without one).
  client(std::unique_ptr<provider> p, std::shared_ptr<SpeechCache> cache);

  // The clip's file in the cache; a fallback clip found there comes with its bytes too.
  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const SpeechRequest& req) override;

  const std::string& cacheDir() const { return cacheDir_; }

 private:
  base::Result<types::AudioRef> synthesizeStyled(const base::Context& ctx, const std::string& text,
                                                 const std::string& voice, const std::string& style);
  std::unique_ptr<provider> provider_;
  std::string cacheDir_;
  std::shared_ptr<SpeechCache> cache_;  // none: a folder without a bound
};

// A client over p in cache's folder, or in defaultCacheDir() without one.
std::unique_ptr<Synthesizer> newCachingClient(std::unique_ptr<provider> p, std::shared_ptr<SpeechCache> cache);

// A client over the settings' provider and key, caching in the bounded cache (in
// defaultCacheDir() without one). Never fails.
std::unique_ptr<Synthesizer> NewClient(const std::string& ttsProvider, const std::string& ttsToken,
                                       const std::string& dashScopeBase = kDashScopeDefaultBase,
                                       std::shared_ptr<SpeechCache> cache = nullptr);
// The same from a settings record (anything with TTSProvider and TTSToken).
template <class Settings>
std::unique_ptr<Synthesizer> NewClient(const Settings& cfg, const std::string& dashScopeBase = kDashScopeDefaultBase,
                                       std::shared_ptr<SpeechCache> cache = nullptr) {
  return NewClient(cfg.TTSProvider, cfg.TTSToken, dashScopeBase, std::move(cache));
}

// The user's cache folder (else $TMPDIR, else /tmp) joined with "Quillon" and "tts".
std::string defaultCacheDir();

// ---- Cache helpers ----

// SHA-256 hex over each part's byte length, ":" and the part, for the three parts in order.
std::string cacheKey(std::string_view providerName, std::string_view voice, std::string_view keyText);
// The file extension of an audio address: after the last "." of the last path element, with
// query and fragment cut off first; empty when there is none.
std::string extFromURL(std::string_view url);

struct CacheHit {
  std::string path;
  bool fallback = false;
};
// The served clip of key in dir, deleting empty files and stale fallback clips on the way. A
// normal clip served counts as used now: its modification time is set to now (a fallback clip's
// is left, its life runs from when it was written).
std::optional<CacheHit> cachedPath(const std::string& dir, const std::string& key);
// The same among names only (the key's candidates, in ascending order), without reading the folder.
std::optional<CacheHit> cachedPath(const std::string& dir, const std::vector<std::string>& names);

}  // namespace tts

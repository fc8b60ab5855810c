// Voice cloning: a short recording of a real person becomes a voice id that speech can use like a
// system voice. Two services sit behind Cloner: DashScope's voice enrollment with the user's own
// key, and the model gateway of the signed-in account, which fetches the sample by address and so
// gets it from the account's cloud drive (uploaded for the job, deleted afterwards). Also the rules
// that recognise a cloned voice id and its model, and the DashScope synthesiser for cloned voices.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/result.h"
#include "cloud/cloud.h"
#include "tts/speech_cache.h"
#include "tts/tts.h"

namespace tts {

// What a cloning service made.
struct CloneResult {
  std::string VoiceID;
  std::string TargetModel;
};

class Cloner {
 public:
  virtual ~Cloner() = default;
  // Clones a voice from the sample (audio bytes of the given MIME type).
  virtual base::Result<CloneResult> CreateVoice(const base::Context& ctx, const std::string& name,
                                                const std::string& audio, const std::string& mime) = 0;
  // Removes the voice at the service.
  virtual base::Error DeleteVoice(const base::Context& ctx, const std::string& voiceID) = 0;
};

// The models cloned voice ids may begin with, longest match first.
inline constexpr std::array<std::string_view, 4> kCloneModels = {"cosyvoice-v3.5-plus", "cosyvoice-v3.5-flash",
                                                                "cosyvoice-v3-plus", "cosyvoice-v3-flash"};

// The voice, trimmed and lower-cased, starts with "cosyvoice-".
bool IsClonedVoice(std::string_view voice);
// The entry of cloneModels the voice id starts with (followed by "-"); "" for none.
std::string CloneModelOf(std::string_view voice);
// At most 10 of the name's lower-case ASCII letters and digits; "quillon" when none.
std::string PreferredName(std::string_view name);

inline constexpr std::size_t kMaxCloneSampleBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kGatewayMaxSampleBytes = 7 * 1024 * 1024;

inline constexpr char kDashScopeClonePath[] = "/api/v1/services/audio/tts/customization";
inline constexpr char kDashScopeVoicePath[] = "/api/v1/services/audio/tts/SpeechSynthesizer";
inline constexpr base::Duration kDashScopeCloneTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kGatewayCloneTimeout = std::chrono::seconds(180);
inline constexpr base::Duration kDropSampleTimeout = std::chrono::seconds(15);

// DashScope's voice enrollment with the user's key. Nothing is retried.
class DashScopeCloner : public Cloner {
 public:
  std::string apiKey;
  std::string endpoint;
  std::string model;
  std::string targetModel;
  base::http::Client hc;

  base::Result<CloneResult> CreateVoice(const base::Context& ctx, const std::string& name, const std::string& audio,
                                        const std::string& mime) override;
  base::Error DeleteVoice(const base::Context& ctx, const std::string& voiceID) override;
};

// Endpoint on DashScope's API host base, model "voice-enrollment", target "cosyvoice-v3-plus",
// 120 s per request.
std::unique_ptr<DashScopeCloner> NewDashScopeCloner(std::string apiKey,
                                                    const std::string& base = kDashScopeDefaultBase);

// Cloning through the model gateway of the signed-in account; the token is the session's at the
// time the cloner is made, for the one request it serves.
class GatewayCloner : public Cloner {
 public:
  std::string jobsURL;
  std::shared_ptr<const cloud::Client> drive;  // may be null: cloning then fails
  std::string token;
  std::string targetModel;
  base::http::Client hc;

  base::Result<CloneResult> CreateVoice(const base::Context& ctx, const std::string& name, const std::string& audio,
                                        const std::string& mime) override;
  // A gateway voice is not removed at the service: succeeds without a request.
  base::Error DeleteVoice(const base::Context& ctx, const std::string& voiceID) override;

 private:
  struct hostedSample {
    std::string id;
    std::string url;
    bool owned = false;
  };
  base::Error checkReady(const base::Context& ctx) const;
  base::Result<hostedSample> hostSample(const base::Context& ctx, const std::string& name,
                                        const std::string& audio) const;
  void dropSample(const base::Context& ctx, const hostedSample& s) const;
};

// targetModel as passed (config::Services::CloneTargetModel in the program); 180 s.
std::unique_ptr<GatewayCloner> NewGatewayCloner(std::string jobsURL, std::shared_ptr<const cloud::Client> drive,
                                                std::string token,
                                                std::string targetModel = config::DefaultCloneTarget);

// The speech client for voices cloned at DashScope (at base): model as passed
// ("cosyvoice-v3-plus" when blank), mp3 at 24000 Hz, 60 s per request; in the bounded cache
// (the default cache folder without one).
std::unique_ptr<Synthesizer> NewDashScopeVoiceClient(std::string apiKey, std::string model,
                                                     const std::string& base = kDashScopeDefaultBase,
                                                     std::shared_ptr<SpeechCache> cache = nullptr);

// SHA-256 hex over name, NUL, target, NUL, sampleURL, NUL and the audio bytes.
std::string cloneIdempotencyKey(std::string_view name, std::string_view target, std::string_view sampleURL,
                                std::string_view audio);
// The user's text for a refused cloning job.
std::string cloneErrorHint(std::string_view code, std::string_view msg);
// jobsURL with its "/jobs" ending replaced by the capabilities query; "" when it has no such end.
std::string capabilitiesURL(std::string_view jobsURL);

}  // namespace tts

// Speech through the maker's model gateway, paid from the signed-in account: model and voice
// resolution against the system voice lists, the process-wide limit of two syntheses in flight,
// retries with jittered back-off and the server's Retry-After, refusals classified into error
// kinds with fixed texts for the user, and one more attempt with the model's default voice when
// the gateway refuses the chosen one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/mutex.h"
#include "base/result.h"
#include "tts/speech_cache.h"
#include "tts/tts.h"

namespace tts {

inline constexpr base::Duration kGatewayTTSTimeout = std::chrono::seconds(20);
inline constexpr int kGatewayMaxConcurrent = 2;
inline constexpr int kGatewayMaxAttempts = 4;
inline constexpr base::Duration kGatewayBackoffBase = std::chrono::seconds(1);
inline constexpr base::Duration kGatewayMaxRetryAfter = std::chrono::seconds(10);

// ---- Errors ----

enum GatewayErrKind : int {
  KindUnknown = 0,
  KindThrottled = 1,
  KindConfig = 2,
  KindBadVoice = 3,
  KindNoLogin = 4,
  KindNoCredit = 5,
  KindForbidden = 6,
  KindNetwork = 7,
};

// A refusal (or no reply) of the gateway. Its text is the fixed user text of its kind; Upstream
// keeps the gateway's own message (redacted), cause the transport failure of KindNetwork.
class GatewayError : public base::ErrorNode, public PermanentCapable {
 public:
  GatewayErrKind Kind = KindUnknown;
  int Status = 0;  // 0 without a reply
  std::string Code;
  std::string Upstream;
  base::Error cause;

  std::string message() const override;
  // False for throttling and network failures; otherwise true below 500 except 408.
  bool Permanent() const override;
  base::Error unwrap() const override { return cause; }
};

// The GatewayError in err's chain, or nullptr.
inline const GatewayError* asGatewayError(const base::Error& err) { return base::as<GatewayError>(err); }

// Classifies a refusal by status, code and message.
GatewayError newGatewayError(std::string_view body, int status);
// The first text that is not blank, trimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// ---- Slots ----

// A counting semaphore whose waiters give up when their context ends.
class gatewaySemaphore {
 public:
  explicit gatewaySemaphore(int slots) : free_(slots) {}

  // Holds one slot until destroyed or released.
  class hold {
   public:
    hold() = default;
    explicit hold(gatewaySemaphore* s) : s_(s) {}
    hold(hold&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    hold& operator=(hold&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~hold() { release(); }
    void release() {
      if (s_) std::exchange(s_, nullptr)->give();
    }

   private:
    gatewaySemaphore* s_ = nullptr;
  };

  // Waits for a free slot; the context's error when it ends first.
  base::Result<hold> acquire(const base::Context& ctx);
  // Callers waiting for a slot right now (tests and diagnostics).
  int waiting() const;

 private:
  void give();

  mutable base::Mutex mu_;
  base::CondVar cv_;
  int free_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;
};

// The one semaphore of the whole process: gatewayMaxConcurrent slots.
const std::shared_ptr<gatewaySemaphore>& gatewaySlots();

// ---- Provider ----

struct ResolvedVoice {
  std::string model;
  std::string voice;
};
// The model and voice a request names: cloned voices keep their model; clone-only models fall
// back to cosyvoice-v3-plus for system voices; a voice the recognised model lacks becomes its
// default voice.
ResolvedVoice resolveGateway(std::string_view model, std::string_view voice);

// "wav" when the content type names wav, otherwise "mp3".
std::string extFromContentType(std::string_view contentType);

class gatewayProvider : public provider {
 public:
  std::string base;  // without trailing "/"
  std::string token;
  std::string model;
  std::string instructions;  // trimmed
  base::http::Client http;
  // Replaceable for tests; the server never sets them.
  std::shared_ptr<gatewaySemaphore> slots;  // null: gatewaySlots()
  base::Duration backoffBase{0};            // 0 or less: gatewayBackoffBase
  PauseFunc sleepFn;                        // empty: a timer bound to the context

  std::string name() const override;
  std::string defaultVoice() const override;
  base::Result<ProviderResult> synthesize(const base::Context& ctx, const std::string& text,
                                          const std::string& voice) override;
  base::Result<ProviderResult> synthesizeStyled(const base::Context& ctx, const std::string& text,
                                                const std::string& voice, const std::string& style) override;

  // The pause after a failed attempt (1-based), at least the capped Retry-After.
  base::Duration backoff(int attempt, base::Duration retryAfter) const;

  struct reply {
    int status = 0;
    std::string contentType;
    std::string body;
    base::Duration retryAfter{0};  // 0: none
  };
  base::Result<reply> post(const base::Context& ctx, const std::string& body) const;
  base::Result<ProviderResult> decodeJSONAudio(const base::Context& ctx, std::string_view body) const;

 private:
  base::Error sleep(const base::Context& ctx, base::Duration d) const;
};

// A provider over the gateway at baseURL (trailing "/" removed) with the account token, the model ("cosyvoice-v3-plus"
// when blank) and the base instruction.
std::unique_ptr<gatewayProvider> newGatewayProvider(std::string baseURL, std::string token, std::string model,
                                                    std::string instructions);
// A speech client (in the bounded cache, the default cache folder without one) over a new
// gateway provider; it follows the requests' styles.
std::unique_ptr<Synthesizer> NewGatewayClientWithStyle(std::string baseURL, std::string token, std::string model,
                                                       std::string instructions,
                                                       std::shared_ptr<SpeechCache> cache = nullptr);

}  // namespace tts

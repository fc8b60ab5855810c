#include "adapters.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "tts/clone.h"
#include "tts/gateway.h"
#include "tts/presets.h"

namespace quillon {

namespace {

constexpr char kDefaultCloneModel[] = "cosyvoice-v3-plus";

bool blank(std::string_view s) { return base::trim_space(s).empty(); }

}  // namespace

const base::Error ErrCloudLoginNeeded = base::sentinel("请先登录云端账号");

std::string gatewayLLMModel(std::string_view llmModel) {
  std::string m = base::trim_space(llmModel);
  if (m.empty() || m == "deepseek-chat") return "deepseek-v4.1-flash";
  return m;
}

// ---- Language model ----

llm::Client liveGenerator::client() const {
  config::Config c = cfg_->Get();
  if (std::optional<std::string> token = home_ ? home_->Token() : std::nullopt) {
    return llm::Client(home_->GatewayBase(), *token, gatewayLLMModel(c.LLMModel), timing_);
  }
  return llm::Client(c.LLMBaseURL, c.LLMAPIKey, c.LLMModel, timing_);
}

base::Result<std::string> liveGenerator::Generate(const base::Context& ctx, const std::string& prompt) const {
  return client().Generate(ctx, prompt);
}

base::Result<std::string> liveGenerator::GenerateWithSystem(const base::Context& ctx, const std::string& system,
                                                            const std::string& user) const {
  return client().GenerateWithSystem(ctx, system, user);
}

base::Result<llm::Completion> liveGenerator::Complete(const base::Context& ctx, const std::string& system,
                                                      const std::string& user, llm::Options opts) const {
  return client().Complete(ctx, system, user, opts);
}

// ---- Speech ----

base::Result<types::AudioRef> liveSynth::Synthesize(const base::Context& ctx, const tts::SpeechRequest& req) {
  const config::Config c = cfg_->Get();
  const std::string& text = req.Text;
  const std::string& style = req.Style;
  const std::string base = req.Base ? *req.Base : tts::BaseInstruction(c.TTSPreset, c.TTSStyle);
  const std::string v = blank(req.Voice) ? c.TTSVoice : req.Voice;
  const std::optional<std::string> token = home_ ? home_->Token() : std::nullopt;

  // A voice cloned earlier speaks through the service that made it.
  std::optional<types::ClonedVoice> stored;
  if (store_) {
    if (auto list = store_->ListVoices()) {
      for (types::ClonedVoice& cv : *list) {
        if (cv.VoiceID == v) {
          stored = std::move(cv);
          break;
        }
      }
    }
  }
  if (stored) {
    const std::string model = stored->TargetModel.empty() ? std::string(kDefaultCloneModel) : stored->TargetModel;
    if (stored->Provider == "cloud") {
      if (!token) return ErrCloudLoginNeeded;
      auto client = tts::NewGatewayClientWithStyle(home_->GatewayBase(), *token, model, base, cache_);
      return client->Synthesize(ctx, {text, v, std::nullopt, style});
    }
    if (blank(c.TTSToken)) return tts::ErrNoAPIKey;
    return tts::NewDashScopeVoiceClient(c.TTSToken, model, dashScopeBase_, cache_)->Synthesize(ctx, {text, v});
  }

  if (!tts::IsClonedVoice(v)) {
    if (token) {
      auto client = tts::NewGatewayClientWithStyle(home_->GatewayBase(), *token, c.TTSModel, base, cache_);
      return client->Synthesize(ctx, {text, v, std::nullopt, style});
    }
    return tts::NewClient(c, dashScopeBase_, cache_)->Synthesize(ctx, {text, v});
  }

  // Looks cloned but is not stored here: only DashScope can know it; never the gateway.
  if (blank(c.TTSToken)) return tts::ErrNoAPIKey;
  std::string model = tts::CloneModelOf(v);
  if (model.empty()) model = kDefaultCloneModel;
  return tts::NewDashScopeVoiceClient(c.TTSToken, model, dashScopeBase_, cache_)->Synthesize(ctx, {text, v});
}

}  // namespace quillon

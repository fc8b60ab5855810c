/*
 * Turns the current settings and session token into one language-model or speech call. The
 * generator's methods each build a fresh client through client(), so no route choice outlives a
 * call. The speech side fills a query instead and hands it to one long-lived router, which keeps
 * the voice index and the cache between calls.
 */
#include "adapters.h"

#include <optional>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "tts/presets.h"

namespace quillon {

namespace {

bool blank(std::string_view s) { return base::trim_space(s).empty(); }

}  // namespace

// Bound by reference, so both names denote one error object.
const base::Error& ErrCloudLoginNeeded = tts::ErrCloudLoginNeeded;

std::string gatewayLLMModel(std::string_view llmModel) {
  std::string m = base::trim_space(llmModel);
  // Compared after trimming but with letter case kept: " deepseek-chat " is mapped, while
  // "DeepSeek-Chat" passes through.
  if (m.empty() || m == "deepseek-chat") return "deepseek-v4.1-flash";
  return m;
}

// ---- Language model ----

llm::Client liveGenerator::client() const {
  config::Config c = cfg_->Get();
  // The token is read once and kept, since testing one read and using another could straddle a
  // sign-out. A null home_ counts as signed out.
  if (std::optional<std::string> token = home_ ? home_->Token() : std::nullopt) {
    return llm::Client(home_->GatewayBase(), *token, gatewayLLMModel(c.LLMModel), timing_);
  }
  // Here the model name goes out exactly as configured, blanks included; only the gateway branch
  // trims and maps it.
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

std::shared_ptr<tts::VoiceIndex> loadVoiceIndex(store::Store* store) {
  auto index = std::make_shared<tts::VoiceIndex>();
  if (!store) return index;
  if (auto list = store->ListVoices()) {
    index->Reset(*list);
  } else {
    base::logf("tts: 读取已克隆的声音失败: {}", list.error());
  }
  return index;
}

liveSynth::liveSynth(std::shared_ptr<config::Store> cfg, std::shared_ptr<home::Manager> home,
                     const std::shared_ptr<store::Store>& store, std::string dashScopeBase,
                     std::shared_ptr<tts::SpeechCache> cache, std::shared_ptr<tts::VoiceIndex> voices)
    : cfg_(std::move(cfg)),
      home_(std::move(home)),
      router_(voices ? std::move(voices) : loadVoiceIndex(store.get()), std::move(dashScopeBase), std::move(cache)) {}

base::Result<types::AudioRef> liveSynth::Synthesize(const base::Context& ctx, const tts::SpeechRequest& req) {
  const config::Config c = cfg_->Get();
  tts::RouteQuery q;
  q.voice = blank(req.Voice) ? c.TTSVoice : req.Voice;
  q.token = home_ ? home_->Token() : std::nullopt;
  // home_ cannot be null here, because the token came from it.
  if (q.token) q.gatewayBase = home_->GatewayBase();
  q.ttsProvider = c.TTSProvider;
  q.ttsToken = c.TTSToken;
  q.ttsModel = c.TTSModel;
  // A present but empty Base still replaces the settings' instruction; only an absent one falls
  // back to the preset.
  q.instructions = req.Base ? *req.Base : tts::BaseInstruction(c.TTSPreset, c.TTSStyle);
  return router_.Synthesize(ctx, q, req.Text, req.Style);
}

}  // namespace quillon

// The server's adapters to the language model and to speech. Both decide call by call which
// outside service does the work, reading the settings and the sign-in state afresh each time: a
// saved setting, a sign-in or a sign-out takes effect with the next call, without a restart.
// They may be called from any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "home/home.h"
#include "llm/llm.h"
#include "store/store.h"
#include "tts/router.h"
#include "tts/speech_cache.h"
#include "tts/tts.h"

namespace quillon {

// A cloud voice is asked for while nobody is signed in: "请先登录云端账号" (tts::ErrCloudLoginNeeded).
extern const base::Error& ErrCloudLoginNeeded;

// The chat model sent to the gateway: the configured one without surrounding blanks, with
// "deepseek-v4.1-flash" for blank or "deepseek-chat".
std::string gatewayLLMModel(std::string_view llmModel);

// The script writer's language model: the account's model gateway (at the Manager's address)
// while signed in, otherwise the chat-completions service of the settings. Results and errors
// are the client's, unchanged.
class liveGenerator final : public llm::Generator, public llm::SystemGenerator, public llm::Completer {
 public:
  liveGenerator(std::shared_ptr<config::Store> cfg, std::shared_ptr<home::Manager> home, llm::Timing timing = {})
      : cfg_(std::move(cfg)), home_(std::move(home)), timing_(std::move(timing)) {}

  base::Result<std::string> Generate(const base::Context& ctx, const std::string& prompt) const override;
  base::Result<std::string> GenerateWithSystem(const base::Context& ctx, const std::string& system,
                                               const std::string& user) const override;
  base::Result<llm::Completion> Complete(const base::Context& ctx, const std::string& system, const std::string& user,
                                         llm::Options opts) const override;
  const llm::SystemGenerator* AsSystemGenerator() const override { return this; }
  const llm::Completer* AsCompleter() const override { return this; }

 private:
  // A client for this one call.
  llm::Client client() const;

  std::shared_ptr<config::Store> cfg_;
  std::shared_ptr<home::Manager> home_;
  llm::Timing timing_;
};

// Speech for the live loop, the pre-live checks and auditions. Every call picks its route from
// the voice, the index of stored cloned voices, the sign-in state and the settings (tts::Router);
// the clients are kept while the sign-in and the settings stay the same, and all of them share
// the one speech cache on disk (bounded by cache, when given). The model gateway is the
// Manager's; DashScope is at dashScopeBase. The index is the one the voice routes refresh; without
// one, a new index is filled from the store once, here.
//
// A request without a base instruction gets that of the settings' speaking-style preset.
class liveSynth final : public tts::Synthesizer {
 public:
  liveSynth(std::shared_ptr<config::Store> cfg, std::shared_ptr<home::Manager> home,
            const std::shared_ptr<store::Store>& store, std::string dashScopeBase = tts::kDashScopeDefaultBase,
            std::shared_ptr<tts::SpeechCache> cache = nullptr, std::shared_ptr<tts::VoiceIndex> voices = nullptr);

  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const tts::SpeechRequest& req) override;

 private:
  std::shared_ptr<config::Store> cfg_;
  std::shared_ptr<home::Manager> home_;
  tts::Router router_;
};

// The cloned voices of store as an index (empty, with the failure logged, when they cannot be read).
std::shared_ptr<tts::VoiceIndex> loadVoiceIndex(store::Store* store);

}  // namespace quillon

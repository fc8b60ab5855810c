/*
 * Forwards language-model and speech calls to a client built for that one call from the
 * configuration store's current contents. Both adapters share ownership of the store and keep no
 * client between calls; the generator also hands its timing to the clients it builds.
 */
#include "settings_adapters.h"

namespace quillon {

base::Result<std::string> settingsGenerator::Generate(const base::Context& ctx, const std::string& prompt) const {
  return llm::NewClient(cfg_->Get(), timing_).Generate(ctx, prompt);
}

base::Result<std::string> settingsGenerator::GenerateWithSystem(const base::Context& ctx, const std::string& system,
                                                                const std::string& user) const {
  return llm::NewClient(cfg_->Get(), timing_).GenerateWithSystem(ctx, system, user);
}

base::Result<llm::Completion> settingsGenerator::Complete(const base::Context& ctx, const std::string& system,
                                                          const std::string& user, llm::Options opts) const {
  return llm::NewClient(cfg_->Get(), timing_).Complete(ctx, system, user, opts);
}

base::Result<types::AudioRef> settingsSynth::Synthesize(const base::Context& ctx, const std::string& text,
                                                        const std::string& voice) {
  return tts::NewClient(cfg_->Get())->Synthesize(ctx, text, voice);
}

base::Result<types::AudioRef> settingsSynth::SynthesizeStyled(const base::Context& ctx, const std::string& text,
                                                              const std::string& voice, const std::string& style) {
  // A client may or may not accept a style, and the cast finds out at run time. One that does not
  // still speaks the text, with the style dropped. The cast pointer only borrows from client, so
  // client has to stay in scope until the call returns.
  auto client = tts::NewClient(cfg_->Get());
  if (auto* styled = dynamic_cast<tts::StyledSynthesizer*>(client.get())) {
    return styled->SynthesizeStyled(ctx, text, voice, style);
  }
  return client->Synthesize(ctx, text, voice);
}

}  // namespace quillon

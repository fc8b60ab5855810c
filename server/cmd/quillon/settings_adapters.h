// The language model and the speech service as the settings name them, read again at every call:
// a change saved in the settings takes effect for the next script round or clip without a restart.
#pragma once

#include <memory>

#include "config/config.h"
#include "llm/llm.h"
#include "tts/tts.h"

namespace quillon {

// The settings' chat-completions service.
class settingsGenerator final : public llm::Generator, public llm::SystemGenerator, public llm::Completer {
 public:
  explicit settingsGenerator(std::shared_ptr<config::Store> cfg, llm::Timing timing = {})
      : cfg_(std::move(cfg)), timing_(std::move(timing)) {}

  base::Result<std::string> Generate(const base::Context& ctx, const std::string& prompt) const override;
  base::Result<std::string> GenerateWithSystem(const base::Context& ctx, const std::string& system,
                                               const std::string& user) const override;
  base::Result<llm::Completion> Complete(const base::Context& ctx, const std::string& system,
                                         const std::string& user, llm::Options opts) const override;

 private:
  std::shared_ptr<config::Store> cfg_;
  llm::Timing timing_;
};

// The settings' speech provider and key.
class settingsSynth final : public tts::StyledSynthesizer {
 public:
  explicit settingsSynth(std::shared_ptr<config::Store> cfg) : cfg_(std::move(cfg)) {}

  base::Result<types::AudioRef> Synthesize(const base::Context& ctx, const std::string& text,
                                           const std::string& voice) override;
  base::Result<types::AudioRef> SynthesizeStyled(const base::Context& ctx, const std::string& text,
                                                 const std::string& voice, const std::string& style) override;

 private:
  std::shared_ptr<config::Store> cfg_;
};

}  // namespace quillon

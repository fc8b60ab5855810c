// Speaking-style presets and the system voices of each speech model, shared by the page, the
// live loop and the speech routes; plus the rules that name a model family and its default voice.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tts {

// A ready-made way of speaking: its instruction is the base instruction of gateway speech.
struct Preset {
  std::string ID;
  std::string Name;
  std::string Desc;
  std::string Instruction;

  friend bool operator==(const Preset&, const Preset&) = default;

  static constexpr const char* json_name = "Preset";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &Preset::ID), field("name", &Preset::Name),
                      field("desc", &Preset::Desc), field("instruction", &Preset::Instruction)};
  }
};

// A system voice of a model: the provider's voice id and the label the page shows.
struct Voice {
  std::string ID;
  std::string Label;

  friend bool operator==(const Voice&, const Voice&) = default;

  static constexpr const char* json_name = "Voice";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::tuple{field("id", &Voice::ID), field("label", &Voice::Label)};
  }
};

// A fresh copy of the six presets; the first ("hype") is the default.
std::vector<Preset> Presets();
// The preset with exactly this id ("" means "hype"); an empty preset and false when unknown.
std::pair<Preset, bool> PresetByID(std::string_view id);
// The named preset's instruction, or custom unchanged when presetID names none.
std::string BaseInstruction(std::string_view presetID, std::string_view custom);

// The shared voice lists; callers must not change them.
const std::vector<Voice>& cosyV3PlusVoices();
const std::vector<Voice>& qwenAudioVoices();

// The model trimmed and lower-cased; blank becomes "cosyvoice-v3-plus".
std::string normModel(std::string_view model);
bool isCosyV35(std::string_view model);
bool isQwenAudio(std::string_view model);
// "Cherry" for the qwen-audio family, otherwise "longanhuan".
std::string defaultVoiceFor(std::string_view model);

struct SystemVoices {
  const std::vector<Voice>* voices;  // never null; an empty list when the model has none
  bool recognised;
};
SystemVoices systemVoices(std::string_view model);
// The model's voices when recognised, otherwise those of cosyvoice-v3-plus.
const std::vector<Voice>& VoicesForModel(std::string_view model);
// False only for a recognised model without system voices (it speaks only cloned voices).
bool HasSystemVoices(std::string_view model);

}  // namespace tts

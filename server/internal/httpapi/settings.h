// The voice lists that several routes share.
#pragma once

#include <vector>

#include "httpapi/server.h"
#include "tts/presets.h"

namespace httpapi {

// Every stored cloned voice as a voice entry, in the store's order: its provider voice id, and
// its name followed by " · 克隆音色". Empty when the voices cannot be listed (or st is null).
std::vector<tts::Voice> clonedVoiceOptions(store::Store* st);

}  // namespace httpapi

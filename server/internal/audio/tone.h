// The test chime the audio-setup page plays to check that the chosen output is heard.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types/types.h"

namespace audio {

// The text the chime's clip carries.
extern const char* const kTestToneText;  // "〔测试音〕"

// A three-note chime (C5, E5, G5; 0.98 s, mono, 48 kHz, 16-bit) as an in-memory WAV clip.
types::AudioRef TestTone();

// A canonical 44-byte-header PCM WAV file of mono signed 16-bit samples at the given rate.
std::string encodeWAV16Mono(const std::vector<std::int16_t>& samples, std::uint32_t rate);

}  // namespace audio

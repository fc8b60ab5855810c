// Our WAV reader: RIFF/WAVE parsing with every size checked against the bytes actually present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace audio::wav {

enum class Encoding { kInt, kFloat };

struct Info {
  Encoding encoding = Encoding::kInt;
  int channels = 0;
  int rate = 0;
  int bits = 0;           // the bit depth the header declares
  int containerBytes = 0;  // bytes per sample in the data
  bool hasData = false;
  size_t dataOffset = 0;
  size_t dataSize = 0;  // clamped to the bytes present, whole frames only
};

// Parses the RIFF header, the fmt chunk and the position of the data chunk. A declared data size
// larger than the bytes present is cut to what is there (as streaming writers leave it).
base::Result<Info> readInfo(std::string_view bytes);

// The sample at index i of the data chunk as an integer of the declared depth (8-bit samples
// unsigned, the others signed; float samples as 32-bit integers).
int32_t sampleAt(std::string_view bytes, const Info& info, size_t i);

}  // namespace audio::wav

/*
 * Locates the audio in a WAV file held in memory and decodes single samples from it. readInfo
 * walks the chunks, keeps the format and the data position, and derives the sample width; sampleAt
 * then relies on that Info to find and convert a sample. Nothing is copied, so both need the same
 * bytes.
 */
#include "audio/wav.h"

#include <cmath>
#include <cstring>

namespace audio::wav {

namespace {

// Sample rates outside this range are refused: they are no speech clip, and a tiny rate would make
// resampling to the device rate blow a small file up into a huge buffer.
constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 768000;

constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

}  // namespace

base::Result<Info> readInfo(std::string_view b) {
  // The length is tested first: substr throws when its start lies past the end, and the loop below
  // needs at least 12 bytes.
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return base::Error::make("not a RIFF/WAVE file");
  }
  Info info;
  bool haveFmt = false;
  uint16_t tag = 0;
  size_t pos = 12;
  // The subtraction cannot wrap, because pos never passes the end. The two chunks may come in
  // either order, and others are skipped.
  while (b.size() - pos >= 8 && !(haveFmt && info.hasData)) {
    std::string_view id = b.substr(pos, 4);
    // Held in 64 bits so that adding the body offset and the padding cannot overflow.
    uint64_t size = u32(b, pos + 4);
    size_t body = pos + 8;
    size_t avail = b.size() - body;
    if (id == "fmt ") {
      if (size < 16) return base::errorf("fmt chunk too short ({} bytes)", size);
      if (avail < 16) return base::Error::make("truncated fmt chunk");
      tag = u16(b, body);
      info.channels = u16(b, body + 2);
      uint32_t rate = u32(b, body + 4);
      // The byte rate and frame size in between are not read; the frame size is worked out below.
      info.bits = u16(b, body + 14);
      if (tag == kTagExtensible) {
        if (size < 40 || avail < 40) return base::Error::make("truncated extensible fmt chunk");
        tag = u16(b, body + 24);  // the first two bytes of the sub-format GUID
      }
      if (info.channels == 0) return base::Error::make("no channels");
      if (rate < kMinRate || rate > kMaxRate) {
        return base::errorf("unsupported sample rate {} Hz", rate);
      }
      info.rate = static_cast<int>(rate);
      haveFmt = true;
    } else if (id == "data") {
      info.hasData = true;
      info.dataOffset = body;
      // Whole frames are cut out after the loop, since the fmt chunk may still be to come.
      info.dataSize = static_cast<size_t>(size < avail ? size : avail);
    }
    // Chunks are padded to an even length: one of 5 bytes takes up 6.
    uint64_t next = static_cast<uint64_t>(body) + size + (size & 1);
    if (next > b.size()) break;
    pos = static_cast<size_t>(next);
  }
  // A missing data chunk is no error: hasData stays false and dataSize 0.
  if (!haveFmt) return base::Error::make("no fmt chunk");
  if (tag == kTagPCM) {
    if (info.bits < 1 || info.bits > 32) {
      return base::errorf("unsupported bit depth {}", info.bits);
    }
    info.encoding = Encoding::kInt;
  } else if (tag == kTagFloat) {
    if (info.bits != 32) return base::errorf("unsupported float bit depth {}", info.bits);
    info.encoding = Encoding::kFloat;
  } else {
    return base::errorf("unsupported format tag {} (not PCM)", tag);
  }
  // Rounds up to whole bytes: 12 bits take 2, 20 bits take 3.
  info.containerBytes = (info.bits + 7) / 8;
  // At least 1, as both factors were checked. With stereo 16-bit samples it is 4, so 1003 data
  // bytes become 1000.
  size_t frame = static_cast<size_t>(info.channels) * static_cast<size_t>(info.containerBytes);
  info.dataSize -= info.dataSize % frame;
  return info;
}

// The index counts samples across channels: frame f, channel c is f * channels + c. There is no
// range check, so i must be below dataSize / containerBytes.
int32_t sampleAt(std::string_view b, const Info& info, size_t i) {
  size_t at = info.dataOffset + i * static_cast<size_t>(info.containerBytes);
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + k])); };
  switch (info.containerBytes) {
    case 1:
      return static_cast<int32_t>(byte(0));
    case 2:
      return static_cast<int16_t>(byte(0) | (byte(1) << 8));
    case 3: {
      uint32_t u = byte(0) | (byte(1) << 8) | (byte(2) << 16);
      // 0xFFFFFE becomes 0xFFFFFE00 and, shifted back, -2.
      return static_cast<int32_t>(u << 8) >> 8;  // sign-extend
    }
    default: {
      uint32_t u = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
      if (info.encoding == Encoding::kInt) return static_cast<int32_t>(u);
      float f;
      std::memcpy(&f, &u, sizeof f);
      if (!(f == f)) return 0;  // NaN
      double d = f > 1.0f ? 1.0 : (f < -1.0f ? -1.0 : static_cast<double>(f));
      // The clamp keeps the product within 32 bits. It is computed in double because a float
      // cannot hold 2147483647 exactly.
      return static_cast<int32_t>(std::lround(d * 2147483647.0));
    }
  }
}

}  // namespace audio::wav

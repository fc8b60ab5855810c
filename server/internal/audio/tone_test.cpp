/*
 * Checks the WAV encoder and the chime by reading the produced bytes back. The local readers u16,
 * u32 and samplesOf decode the file by fixed offsets, without using the encoder's own helpers. The
 * chime is judged by its size, loudness, pitch, fades and silences, not by a stored copy of its
 * samples.
 */
#include "audio/tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/context.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

// Starts at the highest byte and shifts down to the lowest. The cast matters where char is signed:
// a byte of 0x80 or more would otherwise fill the upper bits with ones.
std::uint32_t u32(const std::string& b, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
std::uint16_t u16(const std::string& b, std::size_t off) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off]) |
                                    (static_cast<unsigned char>(b[off + 1]) << 8));
}

// Starts behind the 44-byte header; an odd last byte would be left out.
std::vector<std::int16_t> samplesOf(const std::string& wav) {
  std::vector<std::int16_t> out;
  for (std::size_t off = 44; off + 1 < wav.size(); off += 2) out.push_back(static_cast<std::int16_t>(u16(wav, off)));
  return out;
}

TEST(EncodeWAV, HeaderLayout) {
  const std::string w = encodeWAV16Mono({1, -2, 32767}, 22050);
  ASSERT_EQ(w.size(), 44u + 6u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(w, 4), 36u + 6u);
  EXPECT_EQ(w.substr(8, 4), "WAVE");
  EXPECT_EQ(w.substr(12, 4), "fmt ");
  EXPECT_EQ(u32(w, 16), 16u);
  EXPECT_EQ(u16(w, 20), 1u);
  EXPECT_EQ(u16(w, 22), 1u);
  EXPECT_EQ(u32(w, 24), 22050u);
  EXPECT_EQ(u32(w, 28), 44100u);
  EXPECT_EQ(u16(w, 32), 2u);
  EXPECT_EQ(u16(w, 34), 16u);
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(u32(w, 40), 6u);
  EXPECT_EQ(samplesOf(w), (std::vector<std::int16_t>{1, -2, 32767}));
}

TEST(TestTone, ClipShape) {
  const auto ref = TestTone();
  EXPECT_EQ(ref.Text, "〔测试音〕");
  EXPECT_TRUE(ref.Path.empty());
  // The header's 44 bytes and 47040 samples of two bytes.
  ASSERT_EQ(ref.Bytes.size(), 94124u);
  EXPECT_EQ(u32(ref.Bytes, 24), 48000u);
  EXPECT_EQ(u16(ref.Bytes, 22), 1u);
  const std::uint32_t data = u32(ref.Bytes, 40);
  EXPECT_EQ(data, 94080u);
  EXPECT_EQ(data * 1000u / (48000u * 2u), 980u);  // duration in ms
}

TEST(TestTone, NotesAndSilence) {
  const auto s = samplesOf(TestTone().Bytes);
  ASSERT_EQ(s.size(), 47040u);
  // A note starts where the one before it ends plus 2880 samples of silence: 0 + 10560 + 2880 =
  // 13440.
  struct Note {
    std::size_t start, len;
    double freq;
  } notes[] = {{0, 10560, 523.25}, {13440, 10560, 659.25}, {26880, 17280, 783.99}};
  const int limit = static_cast<int>(0.35 * 32767);
  for (const auto& n : notes) {
    EXPECT_EQ(s[n.start], 0) << n.freq;
    int peak = 0, crossings = 0;
    for (std::size_t i = n.start; i < n.start + n.len; ++i) {
      peak = std::max(peak, std::abs(static_cast<int>(s[i])));
      if (i > n.start && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    EXPECT_LE(peak, limit) << n.freq;
    EXPECT_GE(peak, limit - 20) << n.freq;  // the full amplitude is reached between the fades
    // Two sign changes per period: the pitch is the note's.
    const double expected = 2 * n.freq * static_cast<double>(n.len) / 48000;
    // For the first note this is 2 * 523.25 * 10560 / 48000, about 230. The margin covers the
    // unfinished period at the end and samples that round to zero.
    EXPECT_NEAR(crossings, expected, 3) << n.freq;
    // The fade: the 10th sample is still quiet, and the note ends near silence.
    EXPECT_LT(std::abs(static_cast<int>(s[n.start + 10])), limit / 40) << n.freq;
    // The last sample carries 1/480 of the volume, at most 23, and the bound is 11468 / 400 + 1 =
    // 29.
    EXPECT_LT(std::abs(static_cast<int>(s[n.start + n.len - 1])), limit / 400 + 1) << n.freq;
    for (std::size_t i = n.start + n.len; i < n.start + n.len + 2880; ++i) {
      ASSERT_EQ(s[i], 0) << "silence after note " << n.freq << " at " << i;
    }
  }
}

}  // namespace
}  // namespace audio

/*
 * Computes a short chime and wraps it as a WAV file held in memory. TestTone builds the samples
 * note by note, with fades and gaps, and encodeWAV16Mono puts the header in front of them. Numbers
 * are written byte by byte, lowest first, so the result does not depend on the host's byte order.
 */
#include "audio/tone.h"

#include <cmath>
#include <numbers>

namespace audio {

const char* const kTestToneText = "〔测试音〕";

namespace {

constexpr std::uint32_t kToneRate = 48000;
constexpr int kFadeSamples = 480;      // 10 ms fade in and out
constexpr int kNoteGapSamples = 2880;  // 60 ms of silence after every note
constexpr double kAmplitude = 0.35;

struct Note {
  double freq;
  int samples;
};
constexpr Note kNotes[] = {{523.25, 10560}, {659.25, 10560}, {783.99, 17280}};

void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string encodeWAV16Mono(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  // Counts what follows this field: 36 more header bytes and the data. Three samples give 42.
  putU32(out, 36 + dataSize);
  out += "WAVE";
  out += "fmt ";
  putU32(out, 16);
  putU16(out, 1);  // PCM
  putU16(out, 1);  // mono
  putU32(out, rate);
  // Bytes per second, at two bytes per frame.
  putU32(out, rate * 2);
  putU16(out, 2);   // bytes per frame
  putU16(out, 16);  // bits per sample
  out += "data";
  putU32(out, dataSize);
  for (std::int16_t s : samples) putU16(out, static_cast<std::uint16_t>(s));
  return out;
}

types::AudioRef TestTone() {
  std::vector<std::int16_t> pcm;
  // 10560 + 10560 + 17280 note samples and three gaps of 2880.
  pcm.reserve(47040);
  for (const Note& note : kNotes) {
    const int n = note.samples;
    for (int i = 0; i < n; ++i) {
      double e = 1.0;
      // Sample 240 gets half the volume. Without the ramps the notes would begin and end with a
      // click.
      if (i < kFadeSamples) {
        e = static_cast<double>(i) / kFadeSamples;
      } else if (n - i < kFadeSamples) {
        e = static_cast<double>(n - i) / kFadeSamples;
      }
      // The result stays within 0.35 either way, so the scaled value fits 16 bits.
      const double v = e * kAmplitude * std::sin(2 * std::numbers::pi * note.freq * i / kToneRate);
      pcm.push_back(static_cast<std::int16_t>(32767 * v));  // truncates toward zero
    }
    pcm.insert(pcm.end(), kNoteGapSamples, 0);
  }
  types::AudioRef ref;
  ref.Text = kTestToneText;
  ref.Bytes = encodeWAV16Mono(pcm, kToneRate);
  return ref;
}

}  // namespace audio

// Clip formats: recognising WAV and MP3 clips, checking speech results before they are cached,
// decoding a clip to 16-bit samples, converting it to the device format, measuring its length,
// and the registry of cache folders whose undecodable files may be deleted.
//
// Everything here except the cache-folder registry is pure and safe from any thread. None of it
// belongs on the audio callback: the player decodes and converts ahead of playback.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "types/types.h"

namespace audio {

// Decoded audio: signed 16-bit samples interleaved by channel.
struct PCM {
  std::vector<int16_t> samples;
  int rate = 0;
  int channels = 0;
};

// The format names detectFormat gives; "" means not recognised.
inline constexpr std::string_view kFormatWAV = "wav";
inline constexpr std::string_view kFormatMP3 = "mp3";

// nil when bytes are a WAV file with a valid header or an MP3 stream with a decodable frame;
// content alone decides.
base::Error Validate(std::string_view bytes);

// Playing time of the decoded clip.
base::Result<std::chrono::nanoseconds> Duration(const types::AudioRef& ref);

// Playing time in seconds of WAV or MP3 bytes.
base::Result<double> DurationSeconds(std::string_view bytes);

// Adds a folder to the set of cache folders; an empty name, or one without an absolute form, is
// ignored. Folders are never removed.
void RegisterCacheDir(const std::string& dir);

// True when path lies strictly inside a registered folder (lexically; no links are resolved).
bool IsCachePath(const std::string& path);

// Deletes the file when IsCachePath holds; true only when it was deleted.
bool removeIfCached(const std::string& path);

// "wav", "mp3" or "": by content first (RIFF/WAVE; ID3 tag or MPEG frame sync), then by the
// path's ending, case-insensitively.
std::string detectFormat(std::string_view bytes, std::string_view path);

// The clip's bytes: Bytes when not empty, else the whole file at Path.
base::Result<std::string> audioData(const types::AudioRef& ref);

// audioData, detectFormat with the clip's path, then decodeMP3 or decodeWAV.
base::Result<PCM> decodeToPCM(const types::AudioRef& ref);

// WAV bytes (integer PCM of 8, 16, 24 or 32 bits, or 32-bit float) to 16-bit samples.
base::Result<PCM> decodeWAV(std::string_view bytes);

// MP3 bytes to 16-bit stereo samples at the stream's rate.
base::Result<PCM> decodeMP3(std::string_view bytes);

// One integer WAV sample of the given bit depth as a 16-bit sample.
int16_t scaleToInt16(int32_t v, int bits);

// Channel count, then sample rate, to the target; no samples when the input has none or either
// channel count is not positive. Rates that are equal or not positive leave the rate alone.
std::vector<int16_t> convertPCM(std::span<const int16_t> samples, int srcRate, int srcChannels,
                                int dstRate, int dstChannels);

// 1→2 duplicates, 2→1 averages (truncating toward zero), other pairs copy the common channels
// and leave further target channels 0. A trailing partial frame is dropped.
std::vector<int16_t> remixChannels(std::span<const int16_t> samples, int srcChannels,
                                   int dstChannels);

// Linear interpolation between neighbouring source frames; n source frames become
// n × dstRate ÷ srcRate target frames (at least one).
std::vector<int16_t> resampleLinear(std::span<const int16_t> samples, int channels, int srcRate,
                                    int dstRate);

}  // namespace audio

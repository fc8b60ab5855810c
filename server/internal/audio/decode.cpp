/*
 * Turns a clip held in memory or on disk into interleaved 16-bit samples, measures its length and
 * reshapes samples to another channel count or rate. decodeToPCM loads the bytes, lets
 * detectFormat choose from content and path, and runs one decoder; Duration builds on it, while
 * Validate and DurationSeconds pass an empty path so that content alone decides. Both MP3 routes
 * go through openMP3, so whatever Validate accepts has a first frame that decodeMP3 can find too.
 * The state kept between calls is the mutex-guarded set of cache folders, which must hold a folder
 * before IsCachePath or removeIfCached can answer true for files in it.
 */
#include "audio/decode.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include "audio/wav.h"
#include "base/mutex.h"

namespace audio {

namespace fs = std::filesystem;

namespace {

const char* kUnrecognized = "audio: unrecognized format (not WAV or MP3)";

// --- MP3 through libmpg123, fed from memory -------------------------------------------------

struct Mpg123Deleter {
  void operator()(mpg123_handle* h) const { mpg123_delete(h); }
};
using Mpg123 = std::unique_ptr<mpg123_handle, Mpg123Deleter>;

// Takes a plain code instead of a handle, so it also works when mpg123_new failed and there is no
// handle to ask.
base::Error mpgError(const char* what, int code) {
  return base::errorf("{}: {}", what, mpg123_plain_strerror(code));
}

// A handle that has already been fed its stream, with the rate of the first frame; decodeMP3
// carries on reading from the same handle.
struct OpenMP3 {
  Mpg123 handle;
  int rate = 0;
};

// A decoder over the whole of bytes that has found its first frame; output is always 16-bit
// stereo (mono streams are duplicated).
base::Result<OpenMP3> openMP3(std::string_view bytes) {
  int err = MPG123_OK;
  Mpg123 mh(mpg123_new(nullptr, &err));
  if (!mh) return mpgError("new decoder", err);
  mpg123_param(mh.get(), MPG123_FLAGS, MPG123_FORCE_STEREO | MPG123_QUIET, 0);
  // Clears the accepted output formats, then allows only 16-bit stereo at each rate the library
  // supports. decodeMP3 relies on this when it reads the output as pairs of bytes and reports two
  // channels.
  mpg123_format_none(mh.get());
  const long* rates = nullptr;
  size_t nrates = 0;
  mpg123_rates(&rates, &nrates);
  for (size_t i = 0; i < nrates; ++i) {
    mpg123_format(mh.get(), rates[i], MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  if ((err = mpg123_open_feed(mh.get())) != MPG123_OK) return mpgError("open", err);
  // Empty input is not fed; the format query below then asks for more data and ends in the same
  // error as a stream without a frame.
  if (!bytes.empty()) {
    err = mpg123_feed(mh.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size());
    if (err != MPG123_OK) return mpgError("feed", err);
  }
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  err = mpg123_getformat(mh.get(), &rate, &channels, &encoding);
  // With the whole stream fed, a wish for more data means no valid frame was found in it.
  if (err == MPG123_NEED_MORE) return base::Error::make("no valid MP3 frame found");
  if (err != MPG123_OK) return mpgError("no valid MP3 frame found", err);
  if (rate <= 0) return base::errorf("invalid sample rate {}", rate);
  return OpenMP3{std::move(mh), static_cast<int>(rate)};
}

// --- files ---------------------------------------------------------------------------------

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errorf("open {}: {}", path, std::strerror(errno));
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory. The loop below reads until end of file, so a
  // file that grows, or one that reports size 0, is still read in full.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the code is kept for the message.
      int e = errno;
      ::close(fd);
      return base::errorf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The absolute, cleaned form of p without a trailing separator; empty when there is none.
fs::path absoluteClean(const std::string& p) {
  if (p.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) return {};
  abs = abs.lexically_normal();
  // Normalising keeps a trailing separator, so "/cache/tts/" and "/cache/tts" would otherwise be
  // stored as two folders. The length test keeps the root "/" from becoming empty.
  std::string s = abs.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// mu is held for every read and write of dirs; the entries are cleaned absolute paths from
// absoluteClean.
struct CacheDirs {
  base::Mutex mu;
  std::set<std::string> dirs GUARDED_BY(mu);
};

CacheDirs& cacheDirs() {
  static CacheDirs* c = new CacheDirs();  // never destroyed: callers may run during exit
  return *c;
}

// Folds only the letters of s, so suffix must be given in lower case; ".WaV" then matches ".wav".
bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

int16_t clamp16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

}  // namespace

// --- detection and validation ---------------------------------------------------------------

std::string detectFormat(std::string_view b, std::string_view path) {
  // Bytes 4 to 7 hold the RIFF size and are not looked at, so a wrong size does not hide a WAV
  // file.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") {
    return std::string(kFormatWAV);
  }
  // An MPEG frame starts with eleven set bits: FF FB passes and FF D0 does not. The casts matter
  // because char may be signed, which would make 0xFF compare as -1. This is only a hint; openMP3
  // decides whether a real frame follows.
  if ((b.size() >= 3 && b.substr(0, 3) == "ID3") ||
      (b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) >= 0xE0)) {
    return std::string(kFormatMP3);
  }
  // Reached only when the content settles nothing. Text in a file named "bad.WAV" therefore goes
  // to decodeWAV and gets that decoder's error instead of the general one.
  if (endsWithNoCase(path, ".wav")) return std::string(kFormatWAV);
  if (endsWithNoCase(path, ".mp3")) return std::string(kFormatMP3);
  return "";
}

base::Error Validate(std::string_view bytes) {
  if (bytes.empty()) return base::Error::make("audio: empty audio");
  std::string f = detectFormat(bytes, "");
  if (f == kFormatMP3) {
    // Finding the first frame is enough here; no samples are decoded, so damage further on goes
    // unnoticed.
    auto m = openMP3(bytes);
    if (!m) return base::errorf("audio: invalid mp3: {}", m.error());
    return {};
  }
  if (f == kFormatWAV) {
    auto info = wav::readInfo(bytes);
    if (!info || !info->hasData) return base::Error::make("audio: invalid wav header");
    return {};
  }
  return base::Error::make(kUnrecognized);
}

// --- decoding -------------------------------------------------------------------------------

int16_t scaleToInt16(int32_t v, int bits) {
  // 8-bit WAV samples are unsigned around 128, so 0 becomes -32768 and 255 becomes 127 × 256 =
  // 32512. The wider depths keep their top 16 bits; the shift rounds down, so a 24-bit -1 stays -1
  // while 255 becomes 0. Other depths are not scaled, only clamped.
  switch (bits) {
    case 8:
      return clamp16(static_cast<int64_t>(v - 128) * 256);
    case 16:
      return clamp16(v);
    case 24:
      return clamp16(v >> 8);
    case 32:
      return static_cast<int16_t>(v >> 16);
    default:
      return clamp16(v);
  }
}

base::Result<PCM> decodeWAV(std::string_view bytes) {
  auto info = wav::readInfo(bytes);
  if (!info) return base::errorf("audio: decode wav: {}", info.error());
  if (!info->hasData) return base::Error::make("audio: decode wav: empty buffer");
  // Counts single samples across all channels, not frames; the division drops bytes that do not
  // fill a container.
  size_t count = info->dataSize / static_cast<size_t>(info->containerBytes);
  // Float samples take the 32-bit path, which needs sampleAt to return them on the full 32-bit
  // integer scale: 0.5 has to arrive near 2^30 to end as 16384.
  int bits = info->encoding == wav::Encoding::kFloat ? 32 : info->bits;
  PCM out;
  out.rate = info->rate;
  out.channels = info->channels;
  out.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    out.samples[i] = scaleToInt16(wav::sampleAt(bytes, *info, i), bits);
  }
  return out;
}

base::Result<PCM> decodeMP3(std::string_view bytes) {
  auto m = openMP3(bytes);
  if (!m) return base::errorf("audio: decode mp3: {}", m.error());
  mpg123_handle* mh = m->handle.get();
  std::string raw;
  unsigned char buf[32 * 1024];
  for (;;) {
    size_t done = 0;
    int err = mpg123_read(mh, buf, sizeof buf, &done);
    // Appended before the code is checked, because a call that ends the stream can still deliver
    // bytes in done.
    raw.append(reinterpret_cast<const char*>(buf), done);
    // The library reports the output format once before the samples, so MPG123_NEW_FORMAT is a
    // normal step and reading goes on.
    if (err == MPG123_OK || err == MPG123_NEW_FORMAT) continue;
    if (err == MPG123_NEED_MORE || err == MPG123_DONE) break;  // the fed stream is used up
    return base::errorf("audio: read mp3: {}", mpgError("decode", err));
  }
  PCM out;
  out.rate = m->rate;
  out.channels = 2;
  out.samples.resize(raw.size() / 2);
  for (size_t i = 0; i < out.samples.size(); ++i) {
    // Joins two bytes low byte first, so 34 12 becomes 0x1234; the casts stop a negative char from
    // spreading its sign into the high byte.
    out.samples[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                          (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  }
  return out;
}

base::Result<std::string> audioData(const types::AudioRef& ref) {
  if (!ref.Bytes.empty()) return ref.Bytes;
  if (ref.Path.empty()) return base::Error::make("audio: AudioRef has neither Bytes nor Path");
  return readFile(ref.Path);
}

base::Result<PCM> decodeToPCM(const types::AudioRef& ref) {
  auto data = audioData(ref);
  // Read errors are passed on as they are, without the "audio:" prefix that the decoders add.
  if (!data) return data.error();
  std::string f = detectFormat(*data, ref.Path);
  if (f == kFormatMP3) return decodeMP3(*data);
  if (f == kFormatWAV) return decodeWAV(*data);
  return base::Error::make(kUnrecognized);
}

// --- length ---------------------------------------------------------------------------------

base::Result<std::chrono::nanoseconds> Duration(const types::AudioRef& ref) {
  auto pcm = decodeToPCM(ref);
  if (!pcm) return pcm.error();
  if (pcm->rate <= 0 || pcm->channels <= 0) {
    return base::errorf("audio: cannot compute duration (rate={} ch={})", pcm->rate,
                        pcm->channels);
  }
  int64_t frames = static_cast<int64_t>(pcm->samples.size()) / pcm->channels;
  // Multiplying before dividing keeps fractions of a second: 11025 frames at 22050 Hz give
  // 500,000,000 ns. The product fits in 64 bits up to about 9.2 billion frames, some 53 hours at
  // 48 kHz.
  return std::chrono::nanoseconds(frames * 1'000'000'000 / pcm->rate);
}

base::Result<double> DurationSeconds(std::string_view bytes) {
  std::string f = detectFormat(bytes, "");
  // Starts as the error for unknown formats, so it stands when neither branch below replaces it.
  base::Result<PCM> pcm = base::Error::make(kUnrecognized);
  if (f == kFormatMP3) {
    pcm = decodeMP3(bytes);
  } else if (f == kFormatWAV) {
    pcm = decodeWAV(bytes);
  }
  if (!pcm) return pcm.error();
  if (pcm->rate <= 0 || pcm->channels <= 0) {
    return base::errorf("audio: invalid stream (rate {}, channels {})", pcm->rate, pcm->channels);
  }
  return static_cast<double>(pcm->samples.size()) / static_cast<double>(pcm->channels) /
         static_cast<double>(pcm->rate);
}

// --- conversion -----------------------------------------------------------------------------

std::vector<int16_t> convertPCM(std::span<const int16_t> samples, int srcRate, int srcChannels,
                                int dstRate, int dstChannels) {
  if (samples.empty() || srcChannels <= 0 || dstChannels <= 0) return {};
  // Channels come first, so the resampler already works on dstChannels; the order of the arguments
  // in the last call depends on it.
  std::vector<int16_t> mixed = remixChannels(samples, srcChannels, dstChannels);
  if (srcRate == dstRate || srcRate <= 0 || dstRate <= 0) return mixed;
  return resampleLinear(mixed, dstChannels, srcRate, dstRate);
}

std::vector<int16_t> remixChannels(std::span<const int16_t> samples, int srcChannels,
                                   int dstChannels) {
  // Tested before the frame arithmetic, so equal counts copy every sample, even a trailing partial
  // frame: {1, 2, 3} from 2 to 2 stays {1, 2, 3}.
  if (srcChannels == dstChannels) return {samples.begin(), samples.end()};
  if (srcChannels <= 0 || dstChannels <= 0) return {};
  const size_t sc = static_cast<size_t>(srcChannels);
  const size_t dc = static_cast<size_t>(dstChannels);
  const size_t frames = samples.size() / sc;
  std::vector<int16_t> out(frames * dc, 0);
  if (sc == 1 && dc == 2) {
    for (size_t f = 0; f < frames; ++f) out[2 * f] = out[2 * f + 1] = samples[f];
  } else if (sc == 2 && dc == 1) {
    for (size_t f = 0; f < frames; ++f) {
      int64_t sum = static_cast<int64_t>(samples[2 * f]) + samples[2 * f + 1];
      out[f] = static_cast<int16_t>(sum / 2);  // truncates toward zero
    }
  } else {
    // out starts as zeros, so from 2 to 4 channels the last two stay silent, and from 3 to 2 the
    // third source channel is left out.
    const size_t common = std::min(sc, dc);
    for (size_t f = 0; f < frames; ++f) {
      for (size_t k = 0; k < common; ++k) out[f * dc + k] = samples[f * sc + k];
    }
  }
  return out;
}

std::vector<int16_t> resampleLinear(std::span<const int16_t> samples, int channels, int srcRate,
                                    int dstRate) {
  if (channels <= 0 || srcRate <= 0 || dstRate <= 0) return {};
  const size_t c = static_cast<size_t>(channels);
  const uint64_t n = samples.size() / c;
  if (n == 0) return {};
  // n × dstRate fits in 64 bits for any buffer that fits in memory and any int rate.
  uint64_t m = n * static_cast<uint64_t>(dstRate) / static_cast<uint64_t>(srcRate);
  // One frame from 48000 to 8000 Hz gives 8000 / 48000 = 0, which is raised to a single frame.
  if (m == 0) m = 1;
  const double ratio = static_cast<double>(srcRate) / static_cast<double>(dstRate);
  std::vector<int16_t> out(static_cast<size_t>(m) * c);
  for (uint64_t i = 0; i < m; ++i) {
    // Computed afresh from i instead of adding ratio each time, so rounding errors do not build up
    // over a long clip. From 24000 to 48000 Hz the ratio is 0.5, and target frame 5 sits at 2.5,
    // half way between source frames 2 and 3.
    double pos = static_cast<double>(i) * ratio;
    uint64_t idx = static_cast<uint64_t>(pos);
    if (idx >= n) idx = n - 1;  // guards rounding at the very end
    double frac = pos - static_cast<double>(idx);
    // The last source frame has no right neighbour and is used twice, so positions past it repeat
    // its value.
    uint64_t next = idx + 1 >= n ? n - 1 : idx + 1;
    for (size_t k = 0; k < c; ++k) {
      double a = samples[idx * c + k];
      double b = samples[next * c + k];
      double v = a + (b - a) * frac;
      // v lies between two 16-bit values, so the cast cannot overflow; -1.5 becomes -1.
      out[i * c + k] = static_cast<int16_t>(std::trunc(v));
    }
  }
  return out;
}

// --- cache folders --------------------------------------------------------------------------

void RegisterCacheDir(const std::string& dir) {
  fs::path abs = absoluteClean(dir);
  if (abs.empty()) return;
  CacheDirs& c = cacheDirs();
  base::MutexLock lock(c.mu);
  // A relative folder is fixed against the current directory at the time of this call; the set
  // absorbs repeated registrations.
  c.dirs.insert(abs.string());
}

bool IsCachePath(const std::string& path) {
  fs::path abs = absoluteClean(path);
  if (abs.empty()) return false;
  CacheDirs& c = cacheDirs();
  base::MutexLock lock(c.mu);
  for (const std::string& dir : c.dirs) {
    // Works on whole path components, so "/c/tts-other/x" relative to "/c/tts" is "../tts-other/x"
    // and counts as outside, although the strings share a prefix. The folder itself gives "." and
    // is refused as well.
    fs::path rel = abs.lexically_relative(fs::path(dir));
    if (rel.empty()) continue;
    std::string r = rel.string();
    if (r == "." || r.starts_with("..")) continue;
    return true;
  }
  return false;
}

bool removeIfCached(const std::string& path) {
  if (!IsCachePath(path)) return false;
  std::error_code ec;
  // remove returns false without an error when nothing is there, so deleting the same file twice
  // gives true, then false.
  return fs::remove(fs::path(path), ec) && !ec;
}

}  // namespace audio

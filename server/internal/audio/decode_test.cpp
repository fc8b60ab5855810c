/*
 * Exercises detection, decoding, conversion, length and the cache-folder registry against clips
 * built while the tests run. WavSpec and wavBytes write WAV files byte by byte, so a case can bend
 * one header field at a time; real MP3 data comes from the lame command, and the tests that need
 * it are skipped where it is not installed. Expected samples and error texts are spelled out in
 * tables, so a change of rounding or wording in the decoder shows up here. The cache registry
 * lasts as long as the process, so each cache test registers a folder under its own fresh TempDir.
 */
#include "audio/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace audio {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- fixtures made in the test -------------------------------------------------------------

void putLE(std::string& out, uint64_t v, int bytes) {
  // Writes the low byte first and drops whatever lies above the requested width. A negative number
  // cast to uint64_t therefore keeps its two's complement form: -1 in three bytes is FF FF FF.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The defaults describe a valid 16-bit mono file at 48 kHz, so a test names only what it changes.
// Designated initialisers must follow the order of the fields, so moving a field breaks the calls.
struct WavSpec {
  uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  // Written only when tag is 0xFFFE; other tags ignore it.
  uint16_t subTag = 1;
  int channels = 1;
  uint32_t rate = 48000;
  int bits = 16;
  std::string data = {};                // raw sample bytes
  std::optional<uint32_t> declaredData = {};  // a data size other than the real one
  std::string extraChunk = {};  // whole chunk placed between fmt and data
  bool withData = true;
};

std::string wavBytes(const WavSpec& s) {
  std::string fmt;
  // Rounds up to whole bytes, so 24 bits take 3 bytes and 12 bits would take 2. The byte rate and
  // frame size below are derived from it.
  int container = (s.bits + 7) / 8;
  putLE(fmt, s.tag, 2);
  putLE(fmt, static_cast<uint64_t>(s.channels), 2);
  putLE(fmt, s.rate, 4);
  putLE(fmt, static_cast<uint64_t>(s.rate) * s.channels * container, 4);
  putLE(fmt, static_cast<uint64_t>(s.channels * container), 2);
  putLE(fmt, static_cast<uint64_t>(s.bits), 2);
  // The extensible form adds a size field and 22 bytes: 2 for the valid bits, 4 for the channel
  // mask and 16 for the subformat, which opens with subTag. The fmt chunk grows from 16 to 40
  // bytes.
  if (s.tag == 0xFFFE) {
    putLE(fmt, 22, 2);
    putLE(fmt, static_cast<uint64_t>(s.bits), 2);
    putLE(fmt, 3, 4);
    putLE(fmt, s.subTag, 2);
    // The explicit length is needed because the literal begins with a zero byte, where a plain C
    // string would end.
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  body += "fmt ";
  putLE(body, fmt.size(), 4);
  body += fmt;
  body += s.extraChunk;
  if (s.withData) {
    body += "data";
    // The declared size may differ from the bytes appended next, which lets a test present a
    // header that promises more than the file holds.
    putLE(body, s.declaredData.value_or(static_cast<uint32_t>(s.data.size())), 4);
    body += s.data;
  }
  std::string out = "RIFF";
  // The RIFF size counts everything after itself, which includes the "WAVE" mark already at the
  // front of body.
  putLE(out, body.size(), 4);
  return out + body;
}

// Values are not range-checked, so the same helper packs unsigned 8-bit samples such as 255 and
// signed wider ones.
std::string packInts(const std::vector<int64_t>& values, int bytes) {
  std::string out;
  for (int64_t v : values) putLE(out, static_cast<uint64_t>(v), bytes);
  return out;
}

std::string packFloats(const std::vector<float>& values) {
  std::string out;
  for (float f : values) {
    uint32_t u;
    // Copies the bit pattern of the float; a cast would convert the number instead.
    std::memcpy(&u, &f, sizeof u);
    putLE(out, u, 4);
  }
  return out;
}

// Gives each channel the same 440 Hz tone. The peak of 10000 stays well below the 16-bit limit,
// and the MP3 test compares its decoded peak with it.
std::vector<int16_t> sine(int frames, int channels, int rate) {
  std::vector<int16_t> out;
  for (int i = 0; i < frames; ++i) {
    auto v = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440.0 * i / rate));
    for (int c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

std::string wav16(const std::vector<int16_t>& samples, int channels, uint32_t rate) {
  std::vector<int64_t> v(samples.begin(), samples.end());
  return wavBytes({.channels = channels, .rate = rate, .bits = 16, .data = packInts(v, 2)});
}

// Owns a fresh folder and deletes it with its contents at the end of the scope, even when an
// ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quillon-audio-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so it needs a writable buffer. When it
    // fails, path_ stays empty and the destructor deletes nothing.
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? fs::path(made) : fs::path();
  }
  ~TempDir() {
    // With an error code remove_all reports failure there instead of throwing out of a destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream is flushed and closed on return, so the bytes are on disk before a decoder or lame
// opens the file.
void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// Returns an empty string for a missing file, which makeMP3 passes on as its sign of failure.
std::string readFileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

types::AudioRef clipBytes(std::string bytes) {
  types::AudioRef r;
  r.Bytes = std::move(bytes);
  return r;
}

types::AudioRef clipPath(std::string path) {
  types::AudioRef r;
  r.Path = std::move(path);
  return r;
}

// --- format detection ----------------------------------------------------------------------

TEST(DetectFormat, ContentFirstThenPathEnding) {
  // Twelve bytes is the least that detectFormat takes for WAV; the length is explicit because the
  // size field holds zeros. The rows cut it to 11 bytes to show that the path ending then decides.
  std::string riff = std::string("RIFF\x24\x00\x00\x00WAVE", 12);
  struct Row {
    std::string bytes, path, want;
  } rows[] = {
      {riff, "clip.mp3", "wav"},
      {riff.substr(0, 11), "", ""},
      {riff.substr(0, 11), "clip.MP3", "mp3"},
      {std::string("RIFF\x24\x00\x00\x00WAVX", 12), "", ""},
      {"ID3\x04", "clip.wav", "mp3"},
      {"ID", "", ""},
      {"\xFF\xFB\x90", "clip.wav", "mp3"},
      {"\xFF\xE0", "", "mp3"},
      {"\xFF\xD0", "", ""},
      {"\xFF\xD0", "/cache/A.WaV", "wav"},
      {"", "x.Mp3", "mp3"},
      {"hello", "x.wav.txt", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(detectFormat(r.bytes, r.path), r.want) << "path " << r.path;
  }
}

// --- WAV decoding --------------------------------------------------------------------------

TEST(DecodeWAV, ScalesEachBitDepthTo16Bits) {
  // Each row includes the extremes or the values around a rounding step of its depth. In the
  // 24-bit row, -256 and -1 both give -1 while 255 gives 0 and 256 gives 1, since the shift rounds
  // down. The float row goes past full scale with 2.0 and -2.0, which must saturate instead of
  // wrapping round.
  struct Row {
    const char* name;
    WavSpec spec;
    std::vector<int16_t> want;
  } rows[] = {
      {"8-bit mono 22.05 kHz",
       {.channels = 1, .rate = 22050, .bits = 8, .data = packInts({0, 1, 128, 255}, 1)},
       {-32768, -32512, 0, 32512}},
      {"16-bit stereo 44.1 kHz",
       {.channels = 2, .rate = 44100, .bits = 16, .data = packInts({-32768, -1, 0, 32767}, 2)},
       {-32768, -1, 0, 32767}},
      {"24-bit mono 48 kHz",
       {.channels = 1, .rate = 48000, .bits = 24,
        .data = packInts({-8388608, -256, -1, 255, 256, 8388607}, 3)},
       {-32768, -1, -1, 0, 1, 32767}},
      {"32-bit stereo 48 kHz",
       {.channels = 2, .rate = 48000, .bits = 32,
        .data = packInts({INT32_MIN, -65536, 65535, INT32_MAX}, 4)},
       {-32768, -1, 0, 32767}},
      {"32-bit float mono 22.05 kHz",
       {.tag = 3, .channels = 1, .rate = 22050, .bits = 32,
        .data = packFloats({-1.0f, 0.0f, 0.5f, 2.0f, -2.0f})},
       {-32768, 0, 16384, 32767, -32768}},
      {"extensible 16-bit stereo",
       {.tag = 0xFFFE, .subTag = 1, .channels = 2, .rate = 44100, .bits = 16,
        .data = packInts({100, -100}, 2)},
       {100, -100}},
      {"extensible float mono",
       {.tag = 0xFFFE, .subTag = 3, .channels = 1, .rate = 48000, .bits = 32,
        .data = packFloats({0.25f})},
       {8192}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string bytes = wavBytes(r.spec);
    // Every layout that decodes here must also pass Validate, so the two cannot drift apart over
    // which headers they accept.
    EXPECT_TRUE(Validate(bytes).nil());
    auto pcm = decodeWAV(bytes);
    ASSERT_TRUE(pcm.ok()) << pcm.error().text();
    EXPECT_EQ(pcm->rate, static_cast<int>(r.spec.rate));
    EXPECT_EQ(pcm->channels, r.spec.channels);
    EXPECT_THAT(pcm->samples, ElementsAreArray(r.want));
  }
}

TEST(DecodeWAV, SkipsOtherChunksAndTrustsOnlyBytesPresent) {
  // A LIST chunk of odd size (with its pad byte) before the data.
  std::string list = std::string("LIST\x03\x00\x00\x00" "abc\x00", 12);
  // The reader must step over 4 + 4 + 3 + 1 bytes; without counting the pad byte it would look for
  // the next chunk one byte too early.
  auto pcm = decodeWAV(wavBytes({.data = packInts({7, 8}, 2), .extraChunk = list}));
  ASSERT_TRUE(pcm.ok()) << pcm.error().text();
  EXPECT_THAT(pcm->samples, ElementsAreArray<int16_t>({7, 8}));

  // A data size far beyond the file, and a trailing partial frame: only whole frames present.
  std::string data = packInts({1, 2, 3, 4, 5}, 2) + "\x09";
  // The data holds 11 bytes and a stereo frame takes 4, so two frames remain. The fifth sample
  // goes as well as the odd byte, because half a frame would shift the channels.
  auto lying = decodeWAV(
      wavBytes({.channels = 2, .bits = 16, .data = data, .declaredData = 0xFFFFFFF0u}));
  ASSERT_TRUE(lying.ok()) << lying.error().text();
  EXPECT_THAT(lying->samples, ElementsAreArray<int16_t>({1, 2, 3, 4}));

  // A data chunk with no samples decodes to none.
  auto empty = decodeWAV(wavBytes({.data = ""}));
  // A data chunk of size 0 is a valid, silent clip, unlike a file with no data chunk, which the
  // next test expects to fail.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->samples.empty());
}

TEST(DecodeWAV, BadHeadersGiveClearErrors) {
  std::string good = wavBytes({.data = packInts({1, 2}, 2)});
  std::string shortFmt = good;
  // Offset 16 is the low byte of the fmt size: 12 bytes of RIFF header, then 4 for the chunk name.
  // The chunk then claims 12 bytes where the format fields need 16.
  shortFmt[16] = 12;  // fmt chunk size 12
  // The cut at 24 leaves the chunk header, which ends at byte 20, and 4 of the 16 format bytes.
  // Cutting at 12 leaves no chunk at all, hence the different message.
  struct Row {
    const char* name;
    std::string bytes;
    std::string wantDecode;
  } rows[] = {
      {"cut inside fmt", good.substr(0, 24), "audio: decode wav: truncated fmt chunk"},
      {"only RIFF header", good.substr(0, 12), "audio: decode wav: no fmt chunk"},
      {"fmt too short", shortFmt, "audio: decode wav: fmt chunk too short (12 bytes)"},
      {"no channels", wavBytes({.channels = 0, .data = "xx"}), "audio: decode wav: no channels"},
      {"rate 0", wavBytes({.rate = 0, .data = "xx"}),
       "audio: decode wav: unsupported sample rate 0 Hz"},
      {"rate 1 Hz", wavBytes({.rate = 1, .data = "xx"}),
       "audio: decode wav: unsupported sample rate 1 Hz"},
      {"bit depth 0", wavBytes({.bits = 0, .data = "xx"}),
       "audio: decode wav: unsupported bit depth 0"},
      {"bit depth 64", wavBytes({.bits = 64, .data = "xx"}),
       "audio: decode wav: unsupported bit depth 64"},
      {"float 64", wavBytes({.tag = 3, .bits = 64, .data = "xx"}),
       "audio: decode wav: unsupported float bit depth 64"},
      {"ADPCM", wavBytes({.tag = 2, .data = "xx"}),
       "audio: decode wav: unsupported format tag 2 (not PCM)"},
      {"no data chunk", wavBytes({.withData = false}), "audio: decode wav: empty buffer"},
      {"not RIFF", std::string("RIFX\x00\x00\x00\x00WAVEfmt ", 16),
       "audio: decode wav: not a RIFF/WAVE file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto pcm = decodeWAV(r.bytes);
    ASSERT_FALSE(pcm.ok());
    EXPECT_EQ(pcm.error().text(), r.wantDecode);
    base::Error v = Validate(r.bytes);
    ASSERT_TRUE(v);
    // Only RIFF/WAVE content is taken for WAV by Validate; the rest is not recognised at all.
    if (detectFormat(r.bytes, "") == "wav") {
      // Validate folds the detailed reasons into one text, while decodeWAV keeps them; callers
      // that need the cause must decode.
      EXPECT_EQ(v.text(), "audio: invalid wav header");
    } else {
      EXPECT_EQ(v.text(), "audio: unrecognized format (not WAV or MP3)");
    }
  }
}

TEST(DecodeWAV, EveryTruncationIsAnErrorOrFewerSamples) {
  std::string wav = wavBytes({.tag = 0xFFFE, .subTag = 1, .channels = 2, .bits = 24,
                              .data = packInts({1, 2, 3, 4, 5, 6}, 3)});
  // The file is 86 bytes: 12 of RIFF header, 48 of fmt chunk, 8 of data header and 18 of samples.
  // The cuts run through every header field up to the whole file, which yields all 6 samples; a
  // failed decode is also accepted.
  for (size_t cut = 0; cut <= wav.size(); ++cut) {
    auto pcm = decodeWAV(wav.substr(0, cut));
    if (pcm.ok()) {
      EXPECT_LE(pcm->samples.size(), 6u) << cut;
    }
  }
}

TEST(DecodeWAV, ScaleOfUnusualDepthsPassesValuesThroughClamped) {
  // Depths 12 and 20 have no case of their own in scaleToInt16, so 1234 comes back unchanged and
  // ±5000000 stops at the 16-bit limits.
  EXPECT_EQ(scaleToInt16(1234, 12), 1234);
  EXPECT_EQ(scaleToInt16(-5000000, 20), -32768);
  EXPECT_EQ(scaleToInt16(5000000, 20), 32767);
}

// --- validation ----------------------------------------------------------------------------

TEST(Validate, DecidesByContent) {
  EXPECT_EQ(Validate("").text(), "audio: empty audio");
  EXPECT_TRUE(Validate(wav16({1, 2, 3}, 1, 24000)).nil());
  // A service's JSON error reply must not pass for a clip; it matches no signature, and there is
  // no path ending to fall back on.
  EXPECT_EQ(Validate("{\"error\":\"quota\"}").text(),
            "audio: unrecognized format (not WAV or MP3)");
  // Each string begins like an MP3, with an ID3 tag or a frame sync, so detection says "mp3", but
  // no decodable frame follows. This proves that Validate looks beyond the first bytes.
  for (std::string junk : {std::string("ID3"), std::string("\xFF\xFB", 2) + std::string(64, '\0'),
                           std::string("\xFF\xF1\x12\x34garbage garbage garbage")}) {
    base::Error e = Validate(junk);
    ASSERT_TRUE(e);
    // Only the prefix is compared, since the rest may be wording from libmpg123.
    EXPECT_THAT(e.text(), StartsWith("audio: invalid mp3: "));
    auto d = decodeMP3(junk);
    ASSERT_FALSE(d.ok());
    EXPECT_THAT(d.error().text(), StartsWith("audio: decode mp3: "));
  }
}

// --- MP3 through an encoder made fixture ---------------------------------------------------

bool haveLame() { return std::system("command -v lame >/dev/null 2>&1") == 0; }

// Encodes a one-second 440 Hz WAV of the given layout to MP3 at run time.
std::string makeMP3(const fs::path& dir, int channels, int rate) {
  fs::path in = dir / "in.wav";
  fs::path out = dir / "out.mp3";
  // As many frames as the rate makes exactly one second of sound, the length the tests below
  // measure against.
  writeFile(in, wav16(sine(rate, channels, rate), channels, static_cast<uint32_t>(rate)));
  // Without --resample lame may lower the rate to suit the bit rate.
  std::string khz = fmt::format("{}", rate / 1000.0);
  // lame takes the rate in kHz, so 22050 is passed as 22.05. The quotes keep a temporary path with
  // spaces in one piece.
  std::string cmd = "lame --quiet -b 128 --resample " + khz + " '" + in.string() + "' '" +
                    out.string() + "'";
  // The empty result makes the callers' ASSERT on mp3 fail at once, instead of sending them on to
  // decode nothing.
  if (std::system(cmd.c_str()) != 0) return "";
  return readFileBytes(out);
}

TEST(DecodeMP3, DecodesFilesAndBytesToStereo) {
  if (!haveLame()) GTEST_SKIP() << "lame is not installed";
  struct Row {
    int channels, rate;
  } rows[] = {{1, 22050}, {2, 44100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch " << r.rate << " Hz");
    // Declared inside the loop so that each row encodes into its own folder and cannot pick up the
    // previous row's out.mp3.
    TempDir dir;
    std::string mp3 = makeMP3(dir.path(), r.channels, r.rate);
    ASSERT_FALSE(mp3.empty());
    EXPECT_TRUE(Validate(mp3).nil());

    // A file without the ending is still found by content; bytes need no path.
    fs::path noExt = dir.path() / "clip";
    writeFile(noExt, mp3);
    for (const types::AudioRef& ref :
         {clipPath(noExt.string()), clipBytes(mp3)}) {
      auto pcm = decodeToPCM(ref);
      ASSERT_TRUE(pcm.ok()) << pcm.error().text();
      EXPECT_EQ(pcm->rate, r.rate);
      EXPECT_EQ(pcm->channels, 2);
      // An odd count would mean half a stereo frame; the loop below walks the samples in pairs.
      ASSERT_EQ(pcm->samples.size() % 2, 0u);
      // Encoder padding makes the stream a little longer than the source second.
      double secs = static_cast<double>(pcm->samples.size()) / 2 / r.rate;
      EXPECT_GT(secs, 0.95);
      EXPECT_LT(secs, 1.2);
      int peak = 0;
      bool channelsEqual = true;
      for (size_t i = 0; i + 1 < pcm->samples.size(); i += 2) {
        peak = std::max(peak, std::abs(static_cast<int>(pcm->samples[i])));
        channelsEqual = channelsEqual && pcm->samples[i] == pcm->samples[i + 1];
      }
      EXPECT_GT(peak, 7000);  // the 10000-peak tone survives encoding
      // A mono source must come back with both channels identical, because the decoder is set to
      // force stereo. A stereo source may differ slightly after lossy coding, so it is not
      // checked.
      if (r.channels == 1) {
        EXPECT_TRUE(channelsEqual);
      }
    }
    auto secs = DurationSeconds(mp3);
    ASSERT_TRUE(secs.ok()) << secs.error().text();
    // The margin leaves room for the padding an encoder adds at the start and end.
    EXPECT_NEAR(*secs, 1.0, 0.15);
  }
}

TEST(DecodeMP3, TruncatedStreamDecodesWhatIsThere) {
  if (!haveLame()) GTEST_SKIP() << "lame is not installed";
  TempDir dir;
  std::string mp3 = makeMP3(dir.path(), 1, 22050);
  ASSERT_FALSE(mp3.empty());
  // At a constant bit rate half the bytes hold about half the sound. The cut may fall inside a
  // frame, so the bounds are loose; running out of data must end decoding normally instead of
  // failing it.
  auto half = DurationSeconds(mp3.substr(0, mp3.size() / 2));
  ASSERT_TRUE(half.ok()) << half.error().text();
  EXPECT_GT(*half, 0.3);
  EXPECT_LT(*half, 0.7);
}

TEST(DecodeMP3, DamagedStreamsNeverCrash) {
  if (!haveLame()) GTEST_SKIP() << "lame is not installed";
  TempDir dir;
  std::string mp3 = makeMP3(dir.path(), 1, 22050);
  ASSERT_FALSE(mp3.empty());
  // Steps of 97 bytes place the cuts at many different points within a frame. The first cut is
  // empty input, which openMP3 does not feed.
  for (size_t cut = 0; cut < mp3.size(); cut += 97) {
    auto pcm = decodeMP3(mp3.substr(0, cut));
    if (pcm.ok()) {
      // 2 × 22050 × 2 values are two seconds of stereo, twice the source, so this catches runaway
      // output without fixing an exact length.
      EXPECT_LE(pcm->samples.size(), 2u * 22050 * 2);
    }
  }
  std::string flipped = mp3;
  // Inverts every thirteenth byte from offset 40, which damages frame headers as well as sound
  // data along the whole stream. Either an error or a bounded result is accepted.
  for (size_t i = 40; i < flipped.size(); i += 13) flipped[i] = static_cast<char>(~flipped[i]);
  auto pcm = decodeMP3(flipped);
  if (pcm.ok()) {
    EXPECT_LE(pcm->samples.size(), 2u * 22050 * 2);
  }
}

// --- clips and their length ----------------------------------------------------------------

TEST(Duration, OneSecondOfStereoAt48kHz) {
  // 96000 values in two channels are 48000 frames, one second. Dividing by the rate alone would
  // give two.
  std::string bytes = wav16(std::vector<int16_t>(2 * 48000, 5), 2, 48000);
  auto d = Duration(clipBytes(bytes));
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(*d, std::chrono::seconds(1));
  auto s = DurationSeconds(bytes);
  ASSERT_TRUE(s.ok());
  // Exact comparison works here because 96000 / 2 / 48000 has no rounding in double.
  EXPECT_EQ(*s, 1.0);

  // 22.05 kHz mono, 11025 frames: exactly half a second.
  auto h = Duration(clipBytes(wav16(std::vector<int16_t>(11025, 1), 1, 22050)));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, std::chrono::milliseconds(500));
}

TEST(Duration, ClipSourcesAndTheirErrors) {
  TempDir dir;
  std::string wav = wav16(std::vector<int16_t>(2400, 0), 1, 24000);  // 100 ms
  // The ending says nothing about the format, so this clip can be decoded only through its
  // content.
  fs::path file = dir.path() / "clip.bin";
  writeFile(file, wav);
  // Neither the content nor a signature makes this a WAV; only the upper-case ending does, which
  // leads to the decoder's own error in the table below.
  fs::path garbageWav = dir.path() / "bad.WAV";
  writeFile(garbageWav, "not audio at all");

  auto fromPath = Duration(clipPath(file.string()));
  ASSERT_TRUE(fromPath.ok()) << fromPath.error().text();
  EXPECT_EQ(*fromPath, std::chrono::milliseconds(100));
  // Bytes win over Path, which is then not read.
  types::AudioRef both = clipBytes(wav);
  // The file does not exist, so reading Path would turn the result into an error.
  both.Path = (dir.path() / "missing.wav").string();
  auto bytesWin = Duration(both);
  ASSERT_TRUE(bytesWin.ok());
  EXPECT_EQ(*bytesWin, std::chrono::milliseconds(100));

  // The rows follow the steps of decodeToPCM: no source, a failed open, a failed read, an unknown
  // format and a failed decode. A folder opens for reading without complaint and fails only at the
  // first read, hence "read" and not "open" in its message.
  struct Row {
    const char* name;
    types::AudioRef ref;
    std::string want;
  } rows[] = {
      {"no data", types::AudioRef{}, "audio: AudioRef has neither Bytes nor Path"},
      {"missing file", clipPath((dir.path() / "gone.mp3").string()),
       "open " + (dir.path() / "gone.mp3").string() + ": No such file or directory"},
      {"a folder", clipPath(dir.path().string()), "read " + dir.path().string() + ": Is a directory"},
      {"unknown bytes", clipBytes("hello"), "audio: unrecognized format (not WAV or MP3)"},
      {"WAV by ending only", clipPath(garbageWav.string()),
       "audio: decode wav: not a RIFF/WAVE file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = Duration(r.ref);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), r.want);
  }
  auto s = DurationSeconds("hello");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "audio: unrecognized format (not WAV or MP3)");
}

// --- conversion ----------------------------------------------------------------------------

TEST(Convert, MonoAt24kHzBecomesStereoAt48kHz) {
  std::vector<int16_t> src = {0, 100, 200, 300};
  auto out = convertPCM(src, 24000, 1, 48000, 2);
  // Four frames become eight at half steps: frame 5 sits at 2.5 and gives 250. Frame 7 sits at
  // 3.5, past the last source frame, and repeats 300.
  std::vector<int16_t> wantMono = {0, 50, 100, 150, 200, 250, 300, 300};
  ASSERT_EQ(out.size(), wantMono.size() * 2);
  for (size_t i = 0; i < wantMono.size(); ++i) {
    EXPECT_EQ(out[2 * i], wantMono[i]) << "frame " << i;
    EXPECT_EQ(out[2 * i + 1], wantMono[i]) << "frame " << i;
  }
}

TEST(Convert, EdgeCasesLeaveRateOrGiveNothing) {
  std::vector<int16_t> st = {1, 2, 3, 4};
  EXPECT_TRUE(convertPCM({}, 24000, 1, 48000, 2).empty());
  EXPECT_TRUE(convertPCM(st, 24000, 0, 48000, 2).empty());
  EXPECT_TRUE(convertPCM(st, 24000, 2, 48000, -1).empty());
  EXPECT_THAT(convertPCM(st, 48000, 2, 48000, 2), ElementsAreArray(st));
  // A source rate of 0 skips only the resampling; the channels are still mixed, so (1 + 2) / 2
  // gives 1 and (3 + 4) / 2 gives 3.
  EXPECT_THAT(convertPCM(st, 0, 2, 48000, 1), ElementsAreArray<int16_t>({1, 3}));
}

TEST(Remix, ChannelPairs) {
  // The first row covers both signs and the limits: -3 / 2 gives -1, not -2, and 32767 + 32767
  // needs more than 16 bits before it is halved. The last row keeps its odd third sample, because
  // equal counts are copied without being split into frames.
  struct Row {
    const char* name;
    std::vector<int16_t> in;
    int from, to;
    std::vector<int16_t> want;
  } rows[] = {
      {"stereo to mono truncates toward zero", {-3, 0, 3, 0, -32768, 32767, 32767, 32767}, 2, 1,
       {-1, 1, 0, 32767}},
      {"mono to stereo", {5, -6}, 1, 2, {5, 5, -6, -6}},
      {"three to two keeps the first two", {1, 2, 3, 4, 5, 6}, 3, 2, {1, 2, 4, 5}},
      {"two to four pads with zeros", {1, 2, 3, 4}, 2, 4, {1, 2, 0, 0, 3, 4, 0, 0}},
      {"partial frame dropped", {1, 2, 3, 4, 5}, 2, 1, {1, 3}},
      {"equal counts copy", {1, 2, 3}, 2, 2, {1, 2, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_THAT(remixChannels(r.in, r.from, r.to), ElementsAreArray(r.want));
  }
}

TEST(Resample, LengthIsProportionalToTheRates) {
  // Lengths round down, so 3 frames from 44100 to 48000 Hz give 3.26 and stay 3. One frame down to
  // 8000 Hz would give 0 and is raised to 1.
  struct Row {
    size_t frames;
    int channels, from, to;
    size_t wantFrames;
  } rows[] = {
      {44100, 2, 44100, 48000, 48000}, {22050, 1, 22050, 48000, 48000},
      {48000, 2, 48000, 24000, 24000}, {3, 2, 44100, 48000, 3},
      {1, 2, 48000, 8000, 1},           {10, 1, 16000, 48000, 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.frames << " frames " << r.from << "->" << r.to);
    std::vector<int16_t> in(r.frames * static_cast<size_t>(r.channels), 7);
    auto out = resampleLinear(in, r.channels, r.from, r.to);
    EXPECT_EQ(out.size(), r.wantFrames * static_cast<size_t>(r.channels));
    for (int16_t v : out) ASSERT_EQ(v, 7);  // a constant stays constant
  }
  // One sample in a two-channel layout is not a whole frame, so there is nothing to interpolate
  // and the minimum of one frame does not apply.
  EXPECT_TRUE(resampleLinear(std::vector<int16_t>{1}, 2, 48000, 44100).empty());
}

TEST(Resample, InterpolatesAndTruncatesTowardZero) {
  // Halving the rate reads positions 0 and 2 exactly; the samples between them are skipped, not
  // averaged in.
  EXPECT_THAT(resampleLinear(std::vector<int16_t>{0, 10, 20, 30}, 1, 48000, 24000),
              ElementsAreArray<int16_t>({0, 20}));
  // -1 → -2 at half way is -1.5, which truncates to -1; the last frame repeats the last source.
  EXPECT_THAT(resampleLinear(std::vector<int16_t>{-1, -2}, 1, 1, 2),
              ElementsAreArray<int16_t>({-1, -1, -2, -2}));
  // Channels are interpolated independently.
  EXPECT_THAT(resampleLinear(std::vector<int16_t>{0, 1000, 100, -1000}, 2, 24000, 48000),
              ElementsAreArray<int16_t>({0, 1000, 50, 0, 100, -1000, 100, -1000}));
}

// --- cache folders -------------------------------------------------------------------------

TEST(CacheDirs, OnlyFilesInsideARegisteredFolder) {
  TempDir root;
  fs::path cache = root.path() / "tts";
  fs::create_directories(cache / "sub");
  // Shares the leading letters of "tts", so a plain comparison of string prefixes would wrongly
  // count its files as cached.
  fs::path sibling = root.path() / "tts-other";
  fs::create_directories(sibling);
  RegisterCacheDir(cache.string() + "/");  // a trailing separator is cleaned away
  // Must add nothing; if it registered the current directory, unrelated files there would count as
  // cached.
  RegisterCacheDir("");

  // Covers the folder itself, files at two depths, and ".." both ways: "sub/../c.mp3" stays inside
  // once cleaned, while "../tts-other/x.mp3" leaves. The paths need not exist, since the check
  // works on names alone.
  struct Row {
    std::string path;
    bool want;
  } rows[] = {
      {cache.string(), false},
      {cache.string() + "/", false},
      {(cache / "a.mp3").string(), true},
      {(cache / "sub" / "b.wav").string(), true},
      {(cache / "sub" / ".." / "c.mp3").string(), true},
      {(cache / ".." / "tts-other" / "x.mp3").string(), false},
      {(sibling / "x.mp3").string(), false},
      {root.path().string(), false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsCachePath(r.path), r.want) << r.path;
}

TEST(CacheDirs, RemoveIfCachedDeletesOnlyCacheFiles) {
  TempDir root;
  fs::path cache = root.path() / "cache";
  fs::create_directories(cache);
  RegisterCacheDir(cache.string());
  fs::path inside = cache / "bad.mp3";
  // Sits in the parent of the registered folder, so it must survive the attempt to remove it
  // below.
  fs::path outside = root.path() / "user.mp3";
  writeFile(inside, "junk");
  writeFile(outside, "junk");

  EXPECT_TRUE(removeIfCached(inside.string()));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(removeIfCached(inside.string()));  // already gone
  EXPECT_FALSE(removeIfCached(outside.string()));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(removeIfCached(""));
}

}  // namespace
}  // namespace audio

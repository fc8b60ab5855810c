#include "audio/tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/mic.h"
#include "base/context.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

std::uint32_t u32(const std::string& b, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}
std::uint16_t u16(const std::string& b, std::size_t off) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[off]) |
                                    (static_cast<unsigned char>(b[off + 1]) << 8));
}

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
    EXPECT_NEAR(crossings, expected, 3) << n.freq;
    // The fade: the 10th sample is still quiet, and the note ends near silence.
    EXPECT_LT(std::abs(static_cast<int>(s[n.start + 10])), limit / 40) << n.freq;
    EXPECT_LT(std::abs(static_cast<int>(s[n.start + n.len - 1])), limit / 400 + 1) << n.freq;
    for (std::size_t i = n.start + n.len; i < n.start + n.len + 2880; ++i) {
      ASSERT_EQ(s[i], 0) << "silence after note " << n.freq << " at " << i;
    }
  }
}

// A permission service whose user answers on a system thread of its own.
class ScriptedAuthority : public MicAuthority {
 public:
  explicit ScriptedAuthority(int status, int answer = -1) : status_(status), answer_(answer) {}
  ~ScriptedAuthority() override {
    if (answerer_.joinable()) answerer_.join();
  }
  int status() override { return status_; }
  void request(std::uint64_t handle) override {
    ++requests;
    lastHandle = handle;
    if (answer_ >= 0) answerer_ = std::thread([this, handle] { quillonMicDone(answer_, handle); });
  }
  int requests = 0;
  std::uint64_t lastHandle = 0;

 private:
  int status_;
  int answer_;  // -1: the user never answers
  std::thread answerer_;
};

TEST(Mic, StatusText) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "notDetermined"}, {1, "restricted"}, {2, "denied"},
               {3, "granted"},       {4, "notDetermined"}, {-1, "notDetermined"}};
  for (const auto& c : cases) EXPECT_EQ(micStatusString(c.code), c.text) << c.code;
}

TEST(Mic, KnownStateAnswersWithoutAsking) {
  for (int code : {1, 2, 3}) {
    ScriptedAuthority auth(code, 1);
    auto r = RequestMicPermission(base::Context::background(), auth);
    EXPECT_EQ(r.Status, micStatusString(code));
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(auth.requests, 0);
  }
}

TEST(Mic, UndeterminedAsksTheUser) {
  struct Case {
    int answer;
    const char* want;
  } cases[] = {{1, "granted"}, {0, "denied"}};
  for (const auto& c : cases) {
    const auto before = micPendingRequests();
    ScriptedAuthority auth(0, c.answer);
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 30s);  // only against a hang
    auto r = RequestMicPermission(ctx, auth);
    cancel();
    EXPECT_EQ(r.Status, c.want);
    EXPECT_FALSE(r.Err) << r.Err.text();
    EXPECT_EQ(auth.requests, 1);
    EXPECT_EQ(micPendingRequests(), before);
  }
}

TEST(Mic, ContextEndingFirstGivesCurrentStateAndItsError) {
  const auto before = micPendingRequests();
  ScriptedAuthority auth(0);  // never answers on its own
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto r = RequestMicPermission(ctx, auth);
  canceller.join();
  EXPECT_EQ(r.Status, "notDetermined");
  EXPECT_TRUE(base::is(r.Err, base::Canceled)) << r.Err.text();
  EXPECT_EQ(micPendingRequests(), before + 1);
  quillonMicDone(1, auth.lastHandle);  // the late answer is taken and releases its handle
  EXPECT_EQ(micPendingRequests(), before);
  quillonMicDone(1, auth.lastHandle);  // a second answer for the same handle is ignored
}

TEST(Mic, SystemAuthority) {
#ifdef __APPLE__
  GTEST_SKIP() << "needs the user's answer";
#else
  EXPECT_EQ(MicPermissionStatus(), "granted");
  auto r = RequestMicPermission(base::Context::background());
  EXPECT_EQ(r.Status, "granted");
  EXPECT_FALSE(r.Err);
#endif
}

}  // namespace
}  // namespace audio

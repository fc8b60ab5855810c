// What reaches the output device of the built program, read from SDL's disk driver: the
// silence after every clip is the settings' gap from the first broadcast on, also when no
// default output device is set.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"

namespace output_test {

using e2e::Json;

// The lengths, in frames, of the silent stretches between clips of 16-bit stereo output (a
// frame is silent when both its samples are zero); leading and trailing silence left out.
std::vector<std::size_t> innerSilences(const std::string& raw, std::size_t* clips) {
  std::vector<std::size_t> out;
  const std::size_t frames = raw.size() / 4;
  std::size_t run = 0;
  bool seenSound = false, inSilence = false;
  *clips = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    std::int16_t l = 0, r = 0;
    std::memcpy(&l, raw.data() + 4 * i, 2);
    std::memcpy(&r, raw.data() + 4 * i + 2, 2);
    const bool silent = l == 0 && r == 0;
    if (silent) {
      if (!inSilence) run = 0;
      inSilence = true;
      ++run;
      continue;
    }
    if (!seenSound || inSilence) ++*clips;
    if (seenSound && inSilence) out.push_back(run);
    seenSound = true;
    inSilence = false;
  }
  return out;
}

TEST(Output, GapOfTheSettingsHoldsFromTheFirstBroadcast) {
  e2e::Fakes fakes;
  e2e::Home home;
  constexpr int kGapMs = 120;
  home.writeConfig(e2e::fakeConfig(fakes, {{"segmentGapMs", kGapMs}}));  // no default device
  const std::string out = home.path() + "/output.raw";
  e2e::LaunchOptions disk;
  disk.audioDriver = "disk";
  disk.diskFile = out;
  e2e::Server s(home, fakes, disk);
  ASSERT_TRUE(s.ok()) << s.startupError();
  auto ws = s.ws();
  ASSERT_TRUE(ws.ok()) << ws.error().text();
  e2e::EventLog events(std::move(ws).value());
  const e2e::ShopSetup shop = e2e::makeShop(s, events);
  ASSERT_FALSE(shop.room.empty());

  const std::size_t mark = events.size();
  auto start = s.call("POST", shop.roomPath() + "/start");
  ASSERT_EQ(start.status, 200) << start.body << s.err();
  int started = 0;
  ASSERT_TRUE(e2e::eventually([&] {
    started = 0;
    for (const Json& e : events.since(mark)) started += e["type"] == "speaking.sentence";
    return started >= 6;
  })) << events.dump(mark) << s.err();
  ASSERT_EQ(s.call("POST", shop.roomPath() + "/stop").status, 200);

  std::size_t clips = 0;
  const auto silences = innerSilences(testlib::readFile(out), &clips);
  ASSERT_GE(clips, 4u) << "the clips ran together: no silence between them";
  const std::size_t gapFrames = kGapMs * 48;
  std::size_t exact = 0;
  for (std::size_t i = 0; i < silences.size(); ++i) {
    EXPECT_GE(silences[i], gapFrames) << "silence " << i << " is shorter than the gap";
    exact += silences[i] == gapFrames;
  }
  // The fakes answer at once, so speech keeps up and most silences are the gap to the frame.
  EXPECT_GE(exact * 2, silences.size()) << exact << " of " << silences.size() << " silences are the gap";
  EXPECT_EQ(s.sanitizerReports(), "");
}

}  // namespace output_test

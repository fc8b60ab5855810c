/*
 * Checks PreferenceStore through real files: what Open makes of a missing, damaged or unreadable
 * file, and what Update stores or refuses. Stores are reopened on the same path to show that a
 * value reached the disk and not just memory. Errors are told apart with base::is, since an
 * unreadable file must not count as a damaged one.
 */
#include "config/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testlib/process.h"

namespace config {
namespace preferences_test {

namespace fs = std::filesystem;

TEST(Preferences, NoFileMeansTheDefaultsAndTheFirstChangeWritesIt) {
  testlib::TempDir dir;
  // The folder in this path does not exist yet, so the first Update has to create it.
  const std::string path = dir.path() + "/Quillon/preferences.json";
  auto store = PreferenceStore::Open(path);
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ((*store)->Get().SpeechCacheLimitMB, 1024);
  EXPECT_TRUE((*store)->Get().AutoResume);
  EXPECT_FALSE(fs::exists(path)) << "nothing is written at start";

  auto stored = (*store)->Update(base::json::Value{{"speechCacheLimitMB", 2048}});
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(stored->SpeechCacheLimitMB, 2048);
  // The whole object is written although the change named one key, in the order of
  // kPreferenceKeys.
  EXPECT_EQ(testlib::readFile(path), "{\n  \"speechCacheLimitMB\": 2048,\n  \"autoResume\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second store has nothing but the file to go by, so 2048 here proves it was saved.
  auto again = PreferenceStore::Open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get().SpeechCacheLimitMB, 2048);

  // A change of one key keeps the others.
  auto off = (*again)->Update(base::json::Value{{"autoResume", false}});
  ASSERT_TRUE(off.ok()) << off.error().text();
  EXPECT_EQ(*off, (Preferences{.SpeechCacheLimitMB = 2048, .AutoResume = false}));
  auto third = PreferenceStore::Open(path);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->Get(), (Preferences{.SpeechCacheLimitMB = 2048, .AutoResume = false}));
}

TEST(Preferences, ChangesThatDoNotFitChangeNothing) {
  testlib::TempDir dir;
  const std::string path = dir.path() + "/preferences.json";
  auto store = PreferenceStore::Open(path);
  ASSERT_TRUE(store.ok());
  // 99 and 102401 lie one step outside the range at either end. 18446744073709551615 does not fit
  // a signed 64-bit number and must be refused, not wrapped to -1. The number 0 and null are not
  // accepted as false.
  for (const char* change :
       {R"({"speechCacheLimitMB": 99})", R"({"speechCacheLimitMB": 102401})", R"({"speechCacheLimitMB": 512.5})",
        R"({"speechCacheLimitMB": "512"})", R"({"speechCacheLimitMB": 18446744073709551615})", R"({"autoResume": 0})",
        R"({"autoResume": "false"})", R"({"autoResume": null})", R"({"nothing": 1})", "[]"}) {
    auto v = base::json::parse(change);
    ASSERT_TRUE(v.ok()) << change;
    auto got = (*store)->Update(*v);
    ASSERT_FALSE(got.ok()) << change;
    EXPECT_TRUE(base::is(got.error(), ErrBadPreference)) << change;
  }
  EXPECT_EQ((*store)->Get(), Preferences{});
  // A refused change returns before the folder or the file is touched.
  EXPECT_FALSE(fs::exists(path));
  // A write that fails (a folder in the file's place) leaves the current value.
  fs::create_directories(path);
  // 200 is within the range, so the failure can come only from the write: a file cannot be renamed
  // over a folder.
  EXPECT_FALSE((*store)->Update(base::json::Value{{"speechCacheLimitMB", 200}}).ok());
  EXPECT_EQ((*store)->Get().SpeechCacheLimitMB, 1024);
}

TEST(Preferences, FileContents) {
  struct Case {
    std::string name, content;
    bool damaged;
    std::int64_t limit;  // when not damaged
    // Defaults to true like AutoResume, so rows that are not about resuming can leave it out.
    bool resume = true;
  };
  // Here 5 and 999999999 load as 100 and 102400, whereas Update would refuse both. An unknown key
  // does no harm to the known ones beside it.
  const std::vector<Case> cases = {
      {"empty", "", true, 0},
      {"not JSON", "{nope", true, 0},
      {"an array", "[1]", true, 0},
      {"a key of the wrong type", R"({"speechCacheLimitMB":"big"})", true, 0},
      {"an empty object", "{}", false, 1024},
      {"below the range", R"({"speechCacheLimitMB":5})", false, 100},
      {"above the range", R"({"speechCacheLimitMB":999999999})", false, 102400},
      {"an unknown key", R"({"later":true,"speechCacheLimitMB":300})", false, 300},
      {"resuming off", R"({"autoResume":false})", false, 1024, false},
      {"resuming of the wrong type", R"({"autoResume":"off"})", true, 0},
  };
  for (const Case& c : cases) {
    testlib::TempDir dir;
    const std::string path = dir.path() + "/preferences.json";
    testlib::writeFile(path, c.content);
    auto store = PreferenceStore::Open(path);
    if (c.damaged) {
      ASSERT_FALSE(store.ok()) << c.name;
      EXPECT_TRUE(base::is(store.error(), ErrDamagedPreferences)) << c.name;
      EXPECT_EQ(testlib::readFile(path), c.content) << c.name << ": left as it was";
      // A failed Open yields no store, so the checks on Get below do not apply.
      continue;
    }
    ASSERT_TRUE(store.ok()) << c.name << ": " << store.error().text();
    EXPECT_EQ((*store)->Get(), (Preferences{.SpeechCacheLimitMB = c.limit, .AutoResume = c.resume})) << c.name;
  }
  // A file that cannot be read is no damage.
  testlib::TempDir dir;
  // A folder exists at the path, so the error is not the "no such file" one that would give the
  // defaults, and no text is ever parsed that could count as damaged.
  fs::create_directories(dir.path() + "/preferences.json");
  auto unreadable = PreferenceStore::Open(dir.path() + "/preferences.json");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(base::is(unreadable.error(), ErrDamagedPreferences));
}

}  // namespace preferences_test
}  // namespace config

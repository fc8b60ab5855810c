/*
 * Runs config::Store and migrateLegacyTTS against real files in throwaway folders. put writes a
 * file, Store::Open loads it, and slurp, modeOf and fileText let a test compare what is then on
 * disk with what Get returns. Failures come from the file system itself: a folder in the file's
 * place, a file in a folder's place, and a process-wide file size limit that has to be lifted
 * again before the test goes on. The last test runs saves and reads on several threads at once.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for its lifetime and deletes it with its contents, so a test that leaves
// early through ASSERT still cleans up.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's inside the buffer it is given, so tmpl has to be a writable string,
    // and path_ takes it only after success.
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // An empty path_ means the folder was not made, so there is nothing to delete. With ec,
    // remove_all reports a failure there instead of throwing out of the destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  // A file that cannot be opened reads as an empty string here, not as an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // put returns.
  std::ofstream(path, std::ios::binary) << text;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// The text Save is expected to write for c: indented by two spaces, with no newline at the end.
std::string fileText(const config::Config& c) {
  return base::json::marshal_indent(base::json::to_value(c), 2);
}

// A record with every key empty or zero, then changed by edit.
config::Config emptyWith(const std::function<void(config::Config&)>& edit) {
  config::Config c{};
  edit(c);
  return c;
}

TEST(Config, MissingFileIsCreatedWithTheDefaults) {
  TempDir tmp;
  const std::string path = tmp / "app/nested/config.json";
  // The umask is fixed so the folder modes below do not depend on who runs the test: 022 leaves
  // 0755 as it is, while 077 would turn it into 0700.
  const mode_t oldMask = ::umask(022);
  auto store = config::Store::Open(path);
  ::umask(oldMask);
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ((*store)->Get(), config::Default());
  // size counts UTF-8 bytes, not characters, so editing the Chinese default text changes this
  // number.
  EXPECT_EQ(std::string(config::DefaultTTSStyle).size(), 257u);
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"llmBaseUrl\": \"https://api.deepseek.com/v1\",\n"
            "  \"llmApiKey\": \"\",\n"
            "  \"llmModel\": \"deepseek-chat\",\n"
            "  \"ttsProvider\": \"volc\",\n"
            "  \"ttsAppId\": \"\",\n"
            "  \"ttsToken\": \"\",\n"
            "  \"ttsSecret\": \"\",\n"
            "  \"ttsStyle\": \"" + std::string(config::DefaultTTSStyle) + "\",\n"
            "  \"ttsPreset\": \"hype\",\n"
            "  \"ttsVoice\": \"longanhuan\",\n"
            "  \"ttsModel\": \"\",\n"
            "  \"defaultDeviceId\": \"\",\n"
            "  \"queueLowWatermark\": 3,\n"
            "  \"segmentGapMs\": 700\n"
            "}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp / "app"), 0755u);
  EXPECT_EQ(modeOf(tmp / "app/nested"), 0755u);
}

TEST(Config, OpenReadsTheFile) {
  // The four keys Open fills in when the file lacks them. An expected record starts from these,
  // then states where it differs.
  const auto defaulted = [](config::Config& c) {
    c.TTSStyle = config::DefaultTTSStyle;
    c.TTSPreset = "hype";
    c.TTSVoice = "longanhuan";
    c.SegmentGapMs = 700;
  };
  struct Case {
    std::string name, file;
    config::Config want;
    bool rewritten;
  };
  // In the letter-case row TTSVOICE does set the voice to "x", but ttsVoice still counts as
  // missing, so the default replaces it; llmModel has no such default, so "m" stays. A null does
  // count as present, which is why ttsPreset and ttsStyle end up empty in that row.
  const Case cases[] = {
      {"empty object: only four keys defaulted", "{}", emptyWith(defaulted), false},
      {"null: as an empty object", "null", emptyWith(defaulted), false},
      {"present zero gap and empty voice are kept", R"({"segmentGapMs":0,"ttsVoice":""})",
       emptyWith([&](config::Config& c) {
         defaulted(c);
         c.SegmentGapMs = 0;
         c.TTSVoice = "";
       }),
       false},
      {"null value keeps the empty value", R"({"ttsPreset":null,"ttsStyle":null})",
       emptyWith([&](config::Config& c) {
         defaulted(c);
         c.TTSPreset = "";
         c.TTSStyle = "";
       }),
       false},
      {"a key in other letter case fills the field but does not count as present",
       R"({"TTSVOICE":"x","LLMModel":"m"})", emptyWith([&](config::Config& c) {
         defaulted(c);
         c.LLMModel = "m";
       }),
       false},
      {"legacy model in capitals with Cherry", R"({"ttsModel":"QWEN-AUDIO-3.0-TTS-FLASH","ttsVoice":"Cherry"})",
       emptyWith(defaulted), true},
      {"legacy model without a voice key loses its model", R"({"ttsModel":"qwen-audio-3.0-tts-flash"})",
       emptyWith(defaulted), true},
      {"Cherry with another qwen-audio model stays", R"({"ttsModel":"qwen-audio-turbo","ttsVoice":"Cherry"})",
       emptyWith([&](config::Config& c) {
         defaulted(c);
         c.TTSModel = "qwen-audio-turbo";
         c.TTSVoice = "Cherry";
       }),
       false},
      {"Cherry with cosyvoice changes voice only", R"({"ttsModel":"cosyvoice-v3-plus","ttsVoice":"Cherry"})",
       emptyWith([&](config::Config& c) {
         defaulted(c);
         c.TTSModel = "cosyvoice-v3-plus";
       }),
       true},
      {"full record", fileText(config::Default()), config::Default(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "config.json";
    put(path, c.file);
    auto store = config::Store::Open(path);
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ(fileText((*store)->Get()), fileText(c.want));
    // Filling in defaults happens in memory alone. The file is expected to change just when the
    // voice and model pair was replaced, and otherwise to keep its text byte for byte.
    EXPECT_EQ(slurp(path), c.rewritten ? fileText(c.want) : c.file);
  }
}

TEST(Config, MigrateLegacyTTS) {
  struct Case {
    std::string model, voice, wantModel, wantVoice;
    bool changed;
  };
  // The model is matched in any letter case but the voice exactly: " Cherry\t" is trimmed and
  // matches, "cherry" does not. Rows that change nothing also check that the surrounding text is
  // handed back as it was.
  const Case cases[] = {
      {"qwen-audio-3.0-tts-flash", "", "", "longanhuan", true},
      {" Qwen-Audio-3.0-TTS-Flash ", " Cherry\t", "", "longanhuan", true},
      {"qwen-audio-3.0-tts-flash", "other", "qwen-audio-3.0-tts-flash", "other", false},
      {"qwen-audio-3.0-tts-flash", "cherry", "qwen-audio-3.0-tts-flash", "cherry", false},
      {"QWEN-AUDIO-turbo", "Cherry", "QWEN-AUDIO-turbo", "Cherry", false},
      {"cosyvoice-v3-plus", "Cherry", "cosyvoice-v3-plus", "longanhuan", true},
      {"", "Cherry", "", "longanhuan", true},
      {"cosyvoice-v3-plus", "cherry", "cosyvoice-v3-plus", "cherry", false},
      {"", "", "", "", false},
  };
  for (const auto& c : cases) {
    config::Config cfg{};
    cfg.TTSModel = c.model;
    cfg.TTSVoice = c.voice;
    EXPECT_EQ(config::migrateLegacyTTS(cfg), c.changed) << c.model << "/" << c.voice;
    EXPECT_EQ(cfg.TTSModel, c.wantModel) << c.model << "/" << c.voice;
    EXPECT_EQ(cfg.TTSVoice, c.wantVoice) << c.model << "/" << c.voice;
  }
}

TEST(Config, OpenFailsOnUnreadableOrInvalidFiles) {
  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"llmModel\":", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into value of type Config"},
      {R"({"segmentGapMs":"700"})", "json: cannot unmarshal string into field Config.segmentGapMs of type int64"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = tmp / "config.json";
    put(path, c.file);
    auto store = config::Store::Open(path);
    ASSERT_FALSE(store.ok()) << c.file;
    // The parser's own message follows the fixed prefix, while base::is finds the sentinel without
    // looking at the text, so callers can tell damage from other failures.
    EXPECT_EQ(store.error().text(), "damaged settings file: " + c.want);
    EXPECT_TRUE(base::is(store.error(), config::ErrDamaged));
    // A damaged file is left for the user to repair; Open must not replace it with the defaults.
    EXPECT_EQ(slurp(path), c.file);
  }

  // A file that cannot be read is not a damaged one.
  TempDir tmp;
  fs::create_directory(tmp / "config.json");  // a folder: reading fails
  auto folder = config::Store::Open(tmp / "config.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(base::is(folder.error(), config::ErrDamaged)) << folder.error().text();
  // A regular file stands where the path needs a folder, so the system answers "not a directory"
  // and not "no such file or directory".
  put(tmp / "file", "x");  // a missing file that cannot be created
  auto underFile = config::Store::Open(tmp / "file/sub/config.json");
  ASSERT_FALSE(underFile.ok());
  EXPECT_NE(underFile.error().text().find("not a directory"), std::string::npos) << underFile.error().text();
}

TEST(Config, SaveReplacesFileAndKeepsItsMode) {
  TempDir tmp;
  const std::string path = tmp / "config.json";
  auto store = config::Store::Open(path);
  ASSERT_TRUE(store.ok());
  // 0640 differs from the 0600 a new file gets, so the check below can tell a kept mode from a
  // fresh one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  config::Config c = config::Default();
  // The quotes must be escaped in the JSON and come back unchanged when the file is opened again.
  c.LLMAPIKey = "sk-\"<key>\"";
  c.SegmentGapMs = -5;  // nothing is validated here
  ASSERT_TRUE((*store)->Save(c).nil());
  EXPECT_EQ((*store)->Get(), c);
  EXPECT_EQ(slurp(path), fileText(c));
  EXPECT_EQ(modeOf(path), 0640u);
  // One entry in the folder means the temporary file of the save is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  auto again = config::Store::Open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get(), c);
}

TEST(Config, FailedSaveChangesNothing) {
  TempDir tmp;
  const std::string dir = tmp / "app";
  const std::string path = dir + "/config.json";
  auto opened = config::Store::Open(path);
  ASSERT_TRUE(opened.ok());
  auto& store = *opened;
  config::Config changed = config::Default();
  changed.LLMModel = "other";
  const std::string before = slurp(path);

  // The folder turned into a file: the folder cannot be made.
  fs::rename(dir, tmp / "moved");
  put(dir, "x");
  // The store still holds its path, but "app" is now a regular file, so making the folder fails
  // before a temporary file can be written.
  base::Error err = store->Save(changed);
  EXPECT_FALSE(err.nil());
  EXPECT_EQ(store->Get(), config::Default());
  // Puts the real folder back, with the settings file from before, for the second half.
  fs::remove(dir);
  fs::rename(tmp / "moved", dir);

  // The write itself fails part way (file size limit): the old file stays whole, no temporary
  // file is left behind.
  changed.TTSStyle = std::string(4096, 'x');
  // By default this signal ends the process when a write passes the size limit. Ignored, it lets
  // the write fail with an error that Save can return.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Lowers the soft limit alone; with the hard limit untouched, an unprivileged process may raise
  // it again afterwards. The style text of 4096 bytes is sure to pass 100.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  err = store->Save(changed);
  // Lifted before err is checked: the limit covers the whole process, and a failed ASSERT would
  // return with it still in force.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(err.nil());
  // Shows that the save got as far as writing, so this is not the folder failure from above again.
  EXPECT_NE(err.text().find("write "), std::string::npos) << err.text();
  EXPECT_EQ(store->Get(), config::Default());
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(Config, ConcurrentGetAndSave) {
  TempDir tmp;
  const std::string path = tmp / "config.json";
  auto opened = config::Store::Open(path);
  ASSERT_TRUE(opened.ok());
  auto& store = *opened;
  // Every saved record ties its model name to its watermark, so a torn copy would show.
  auto record = [](int n) {
    config::Config c = config::Default();
    // For n = 204 the record holds watermark 204 and model "model-204".
    c.QueueLowWatermark = n;
    c.TTSModel = "model-" + std::to_string(n);
    return c;
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < 3; ++w) {
    // w is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below. The three writers save 100 to 114, 200 to 214
    // and 300 to 314.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        if (store->Save(record(100 * (w + 1) + i))) ++failures;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        config::Config c = store->Get();
        // Watermark 3 is the default record, seen before the first save; no writer uses that
        // number, and its model name is empty.
        if (c.QueueLowWatermark != 3 && c.TTSModel != "model-" + std::to_string(c.QueueLowWatermark)) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Holds whichever save came last, because the file and the record in memory change under the
  // same lock. Were they updated separately, two saves could finish in a different order in each.
  EXPECT_EQ(slurp(path), fileText(store->Get()));
}

}  // namespace

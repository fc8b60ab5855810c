/*
 * Exercises joining, folder lookup, directory creation and file times, using temporary directories
 * and the real process environment. Tests that change variables hold an EnvGuard for each, so
 * later tests see the old values. The XDG test is left out on macOS, where those variables are not
 * read.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "testlib/process.h"

namespace base {
namespace {

// Remembers one variable and puts it back on destruction, removing it if it was unset before. Only
// the pointer to the name is kept, so the name must outlive the guard, as string literals do.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, JoinDropsDoubledSeparators) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"/a", "b", "/a/b"}, {"/a/", "/b", "/a/b"}, {"", "b", "b"}, {"a", "", "a"}, {"/", "x", "/x"},
      {".", "Quillon", "./Quillon"},
  };
  for (auto& c : cases) EXPECT_EQ(join_path(c.a, c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(join_path("/r", "accounts", "_guest", "quillon.db"), "/r/accounts/_guest/quillon.db");
}

#ifndef __APPLE__
TEST(Paths, XdgFoldersWinOverHome) {
  EnvGuard h("HOME"), c("XDG_CONFIG_HOME"), k("XDG_CACHE_HOME");
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(*user_config_dir(), "/home/u/.config");
  EXPECT_EQ(*user_cache_dir(), "/home/u/.cache");
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(*user_config_dir(), "/x/cfg");
  EXPECT_EQ(*user_cache_dir(), "/x/cache");
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  // HOME is still set here, so this shows that a relative value does not fall back to it.
  EXPECT_FALSE(user_config_dir().ok());
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(user_config_dir().ok());
}
#endif

TEST(Paths, MakeDirsCreatesParentsAndRefusesFiles) {
  testlib::TempDir tmp;
  std::string deep = tmp.path() + "/a/b/c";
  // An Error is true on failure, so EXPECT_FALSE expects success.
  EXPECT_FALSE(make_dirs(deep));
  EXPECT_FALSE(make_dirs(deep));  // again: fine
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  testlib::writeFile(tmp.path() + "/file", "x");
  // The refusal comes from the recursive call on "/file", which exists but is no directory.
  EXPECT_TRUE(make_dirs(tmp.path() + "/file/sub"));
}

TEST(Paths, MtimeOfReadsTheFileTimeToTheNanosecond) {
  testlib::TempDir tmp;
  const std::string file = tmp.path() + "/file";
  testlib::writeFile(file, "x");
  const struct timespec times[2] = {{.tv_sec = 1700000000, .tv_nsec = 123456789},
                                    {.tv_sec = 1700000000, .tv_nsec = 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(mtime_of(st).time_since_epoch(), std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
}

}  // namespace
}  // namespace base

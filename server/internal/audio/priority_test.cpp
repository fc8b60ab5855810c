#include "audio/priority.h"

#include <gtest/gtest.h>

#include <thread>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace audio {
namespace {

#if defined(__linux__)
int niceOf(pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }
pid_t ownTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Raised, or refused with an error and left as it was, whatever this process may do; only the
// calling thread moves.
TEST(StagingPriority, RaisesTheCallingThreadOnlyOrSaysWhyNot) {
  const pid_t caller = ownTid();
  const int callerBefore = niceOf(caller);
  int before = 0, after = 0;
  base::Error err;
  std::thread t([&] {
    const pid_t me = ownTid();
    before = niceOf(me);
    err = raiseStagingPriority();
    after = niceOf(me);
  });
  t.join();
  ASSERT_GT(before, kStagingNice);
  if (err) {
    EXPECT_EQ(after, before) << err.text();
    EXPECT_NE(err.text().find("setpriority"), std::string::npos) << err.text();
  } else {
    EXPECT_LT(after, before);
    EXPECT_GE(after, kStagingNice);
  }
  EXPECT_EQ(niceOf(caller), callerBefore);
}
#endif

}  // namespace
}  // namespace audio

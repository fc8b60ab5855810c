/*
 * Drives the permission request against a scripted authority that reports a fixed status code and
 * may answer from a thread of its own. The answer travels back through quillonMicDone under the
 * handle that the request was given, which is how a waiting RequestMicPermission learns of it. The
 * count of pending requests outlives a single test, so tests compare it with a value read
 * beforehand and not with zero.
 */
#include "audio/mic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/context.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

// A permission service whose user answers on a system thread of its own.
class ScriptedAuthority : public MicAuthority {
 public:
  explicit ScriptedAuthority(int status, int answer = -1) : status_(status), answer_(answer) {}
  ~ScriptedAuthority() override {
    // The answering thread still reads answer_, so it must end before the members go; destroying a
    // joinable std::thread would also terminate the process.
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
    // The scripted answer is 1, so a wrongly sent request for code 1 or 2 would show as "granted"
    // as well as in the counter.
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
  // The thread keeps its own copy of cancel.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto r = RequestMicPermission(ctx, auth);
  canceller.join();
  EXPECT_EQ(r.Status, "notDetermined");
  EXPECT_TRUE(base::is(r.Err, base::ErrCanceled)) << r.Err.text();
  // The context's end does not withdraw the request: its handle stays registered until the system
  // answers.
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

#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

const Error ErrSentinel = sentinel("not found");

struct StatusError : ErrorNode {
  int status;
  explicit StatusError(int s) : status(s) {}
  std::string message() const override { return "status " + std::to_string(status); }
};

TEST(Error, NoErrorPrintsAsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "<nil>");
  EXPECT_TRUE(is(e, Error()));
  EXPECT_FALSE(is(e, ErrSentinel));
}

TEST(Error, WrapKeepsIdentityThroughTheChain) {
  Error inner = errorf("read {}: {}", "x", ErrSentinel);
  Error outer = errorf("store: {}", inner);
  EXPECT_EQ(outer.text(), "store: read x: not found");
  EXPECT_TRUE(is(outer, ErrSentinel));
  EXPECT_TRUE(is(outer, inner));
  // Same text, different error: identity, not text, decides.
  EXPECT_FALSE(is(outer, sentinel("not found")));
  EXPECT_FALSE(is(ErrSentinel, outer));
}

TEST(Error, ErrorfWithoutErrorArgumentsWrapsNothing) {
  Error e = errorf("bad value {}", 3);
  EXPECT_EQ(e.text(), "bad value 3");
  EXPECT_FALSE(e.cause());
  // A nil error argument is printed, not wrapped.
  Error n = errorf("x: {}", Error());
  EXPECT_EQ(n.text(), "x: <nil>");
  EXPECT_FALSE(n.cause());
}

TEST(Error, TypedNodesAreFoundThroughWrapping) {
  Error typed = Error::of(std::make_shared<StatusError>(429));
  Error wrapped = errorf("tts: {}", typed);
  ASSERT_NE(as<StatusError>(wrapped), nullptr);
  EXPECT_EQ(as<StatusError>(wrapped)->status, 429);
  EXPECT_EQ(wrapped.text(), "tts: status 429");
  EXPECT_EQ(as<StatusError>(errorf("plain")), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = ErrSentinel;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(is(bad.error(), ErrSentinel));
  EXPECT_EQ(bad.value_or(7), 7);
  // A nil error never makes a successful-looking result.
  Result<int> nil = Error();
  EXPECT_FALSE(nil.ok());
}

// Reading the value of a failed result stops the program with the error's text, in every build
// (not only where assertions are on): never an empty value read as if it were there.
TEST(Result, ValueOfAFailedResultStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<std::string> bad = errorf("store: open: {}", ErrSentinel);
  const char* expected = "base: value of a failed Result: store: open: not found";
  EXPECT_DEATH((void)bad.value(), expected);
  EXPECT_DEATH((void)bad->size(), expected);
  EXPECT_DEATH((void)Result<std::string>(bad).value().size(), expected);
}

}  // namespace
}  // namespace base

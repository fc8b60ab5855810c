/*
 * Checks that the source hands out an open, empty channel and that cancelling the context closes
 * it.
 */
#include "scrape/scrape.h"

#include <gtest/gtest.h>

#include <chrono>

namespace scrape {
namespace {

using namespace std::chrono_literals;

TEST(ScrapeNoop, NeverDeliversAndClosesWithTheContext) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  NoopSource src;
  auto ch = src.Events(ctx);
  ASSERT_TRUE(ch.ok());
  EXPECT_FALSE((*ch)->try_recv().has_value());
  EXPECT_FALSE((*ch)->closed());
  cancel();
  // The bound keeps a channel left open from hanging the test.
  auto got = (*ch)->recv(10s);
  EXPECT_EQ(got.status, base::RecvStatus::Closed);
}

}  // namespace
}  // namespace scrape

#include "internal/httpx/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quinda::httpx {
namespace {

// Numeric hosts resolve without the network, to themselves once each; a
// context that has ended resolves nothing.
TEST(ResolveHost, GivesTheAddressesUnlessTheContextEnded) {
  const Context ctx = Context::Background();
  for (const char* host : {"127.0.0.1", "::1", "203.0.113.7"}) {
    auto addresses = ResolveHost(ctx, host);
    ASSERT_TRUE(addresses) << host;
    EXPECT_EQ(*addresses, std::vector<std::string>{host});
  }
  const Context ended = ctx.WithCancel();
  ended.Cancel();
  auto refused = ResolveHost(ended, "127.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Canceled()));
  const Context late = ctx.WithTimeout(std::chrono::seconds(-1));
  auto expired = ResolveHost(late, "127.0.0.1");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(DeadlineExceeded()));
}

}  // namespace
}  // namespace quinda::httpx

/*
 * Checks the challenge against known values, the nonce check at its edges, and that generated
 * nonces pass that check.
 */
#include "internal/oauthwire/pkce.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quinda::oauthwire {
namespace {

TEST(Challenge, RFC7636Example) {
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(Challenge("").size(), 43u);
  // An empty verifier is hashed like any other text; Challenge does not validate its input.
  EXPECT_EQ(Challenge(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(ValidNonce, Table) {
  const std::string good = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  ASSERT_EQ(good.size(), 43u);
  EXPECT_TRUE(ValidNonce(good));
  // 43 times "A" decodes to 32 zero bytes: the form is checked, not the randomness.
  EXPECT_TRUE(ValidNonce(std::string(42, 'A') + "A"));
  EXPECT_FALSE(ValidNonce(good.substr(0, 42)));
  EXPECT_FALSE(ValidNonce(good + "A"));
  EXPECT_FALSE(ValidNonce(good + "="));
  // "+" and "/" belong to the standard base64 alphabet; the URL-safe one has "-" and "_" instead.
  EXPECT_FALSE(ValidNonce(good.substr(0, 42) + "+"));
  EXPECT_FALSE(ValidNonce("+" + good.substr(1)));
  EXPECT_FALSE(ValidNonce("/" + good.substr(1)));
  // The length is still 43 here, so the refusal must come from decoding.
  EXPECT_FALSE(ValidNonce(good.substr(0, 42) + "="));
  EXPECT_FALSE(ValidNonce(" " + good.substr(1)));
  // 43 characters carry 258 bits; the last character's low two bits are unused
  // and must be zero ("k" = 36 uses none of them, "l" = 37 does).
  EXPECT_FALSE(ValidNonce(good.substr(0, 42) + "l"));
  EXPECT_FALSE(ValidNonce(""));
}

TEST(NewNonce, IsValidAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto n = NewNonce();
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_TRUE(ValidNonce(*n)) << *n;
    seen.insert(*n);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace quinda::oauthwire

/*
 * Checks the origin canonicaliser, the host-name rule and the callback query reader against exact
 * results and exact error messages. Because each stage has its own message, a refusal also shows
 * which check caught the input, so reordering the checks can break a case even when the input is
 * still refused. Accepted origins are fed back in to show that the canonical form is stable. The
 * query tests share one allowed set and mostly require only state.
 */
#include "internal/oauthprotocol/origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quinda::oauthprotocol {
namespace {

// These four messages follow the order of the checks: raw text, URL shape, host, then port. A case
// with several faults gets the earliest one.
constexpr const char* kInvalid = "invalid broker origin";
constexpr const char* kShape =
    "broker origin must be an HTTPS origin without path, query, fragment, or userinfo";
constexpr const char* kDNS = "broker origin host must be an ASCII DNS name";
constexpr const char* kPort = "broker origin has an invalid port";

struct OriginCase {
  std::string raw;
  std::string want;  // the canonical origin, or the error message
  bool ok;
};

TEST(CanonicalOrigin, Table) {
  // Sits on either side of the 63-byte label limit; the longer one must fail with the host
  // message.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  const std::vector<OriginCase> cases = {
      {"HTTPS://Broker.Example.COM:443/", "https://broker.example.com", true},
      {"https://broker.example.com", "https://broker.example.com", true},
      {"https://broker.example.com:8443", "https://broker.example.com:8443", true},
      {"https://broker.example.com:0443", "https://broker.example.com:0443", true},
      {"https://broker.example.com:", "https://broker.example.com", true},
      {"https://broker.example.com/?", "https://broker.example.com", true},
      {"https://broker.example.com#", "https://broker.example.com", true},
      {"https://localhost", "https://localhost", true},
      {"https://a-b.c0.example", "https://a-b.c0.example", true},
      {"https://" + label63 + ".example", "https://" + label63 + ".example", true},
      {"https://broker.example.com:0", kPort, false},
      {"https://broker.example.com:65536", kPort, false},
      {"https://broker.example.com:99999999999999999999", kPort, false},
      {"https://broker.example.com:44a", kShape, false},
      {"https://127.0.0.1", kDNS, false},
      {"https://8.8.8.8:443", kDNS, false},
      {"https://[::1]", kDNS, false},
      {"https://[2001:db8::1]:8443", kDNS, false},
      {"https://127.0.0.01", kDNS, false},  // read as 127.0.0.1 by resolvers
      {"https://0x7f.0.0.1", kDNS, false},  // likewise
      {"https://2130706433", kDNS, false},  // likewise
      {"https://bro_ker.example.com", kDNS, false},
      {"https://" + label64 + ".example", kDNS, false},
      {"https://-broker.example.com", kDNS, false},
      {"https://broker-.example.com", kDNS, false},
      {"https://br\xc3\xb6ker.example.com", kDNS, false},
      {"https://broker.example.com.", kDNS, false},
      {"https://broker..example.com", kDNS, false},
      {"https://", kDNS, false},
      {"https://user:pw@broker.example.com", kShape, false},
      {"https://user@broker.example.com", kShape, false},
      {"https://broker.example.com/oauth", kShape, false},
      {"https://broker.example.com//", kShape, false},
      {"https://broker.example.com?x=1", kShape, false},
      {"https://broker.example.com#top", kShape, false},
      {"http://broker.example.com", kShape, false},
      {"ftp://broker.example.com", kShape, false},
      {"broker.example.com", kShape, false},
      {"https://broker.example.com/%zz", kShape, false},
      {"", kInvalid, false},
      {"https://broker.example.com\t", kInvalid, false},
      {"https://broker.example.com\n", kInvalid, false},
      {"https://broker.example.com\\", kInvalid, false},
      {"https://broker.example.com\xc2\x85", kInvalid, false},
      {"https://broker.example.com\xef\xbf\xbd", kInvalid, false},
      {"https://broker.example.com\xff", kInvalid, false},
  };
  for (const auto& c : cases) {
    // Names the input in each failure, since all rows share the same assertions.
    SCOPED_TRACE(c.raw);
    auto got = CanonicalOrigin(c.raw);
    if (c.ok) {
      // ASSERT and not EXPECT: reading the value of a failed result below would be invalid.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      // The canonical form is a fixed point, as the configuration store demands.
      auto again = CanonicalOrigin(*got);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *got);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(ValidDNSName, Limits) {
  std::string long_name;
  while (long_name.size() < 253) long_name += "a.";
  // The loop stops at 254 bytes, 127 copies of "a.", and the cut removes the final dot. What is
  // left is 253 bytes of one-letter labels ending in "a".
  long_name.resize(253);
  if (long_name.back() == '.') long_name.back() = 'b';
  EXPECT_TRUE(validDNSName(long_name));
  // Appending "c" only lengthens the last label to "ac", which is valid, so the 254-byte total is
  // the sole reason for refusal.
  EXPECT_FALSE(validDNSName(long_name + "c"));
  EXPECT_TRUE(validDNSName("localhost"));
  // Valid as a name, though CanonicalOrigin would refuse it as a numeric address.
  EXPECT_TRUE(validDNSName("0"));
  EXPECT_FALSE(validDNSName(""));
  // Shows that the rule doesn't fold case itself.
  EXPECT_FALSE(validDNSName("Upper.example"));
  EXPECT_FALSE(validDNSName("a..b"));
  EXPECT_FALSE(validDNSName(".a"));
}

// error and error_description are allowed but not required, so their absence is no failure.
const FieldSet kAllowed = {"code", "state", "error", "error_description"};
const FieldSet kState = {"state"};

TEST(ParseExactQuery, ReadsListedFields) {
  // Covers three decodings at once: %2F becomes a slash, "+" a space and %3D an equals sign. The
  // raw second "=" in a=b belongs to the value, because only the first one separates.
  auto got = ParseExactQuery("code=abc%2Fdef&state=s+t%3D&error_description=a=b", kAllowed, kState);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("code"), "abc/def");
  EXPECT_EQ(got->at("state"), "s t=");
  EXPECT_EQ(got->at("error_description"), "a=b");

  // With nothing required, an empty query succeeds with an empty map; the same text fails in
  // Refusals, where state is required.
  auto empty = ParseExactQuery("", kAllowed, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ParseExactQuery, SizeLimit) {
  // "state=" takes 6 bytes, so 8186 more reach exactly 8192, the largest size accepted; one extra
  // byte must fail.
  std::string exact = "state=" + std::string(8192 - 6, 'x');
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_TRUE(ParseExactQuery(exact, kAllowed, kState).has_value());
  auto over = ParseExactQuery(exact + "x", kAllowed, kState);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "query is unsafe or exceeds 8 KiB");
}

TEST(ParseExactQuery, Refusals) {
  struct Case {
    std::string raw;
    std::string message;
  };
  const std::string unsafe = "query is unsafe or exceeds 8 KiB";
  // The same bad content appears raw and escaped on purpose. A raw newline fails the whole query,
  // while %0A passes that check and is caught in the decoded value, or in the name for st%0Ate.
  // Empty parts are refused at the start, middle and end alike. The st%61te row shows that
  // duplicates are found after decoding, and the final empty query shows that the required check
  // still runs when there are no fields.
  const std::vector<Case> cases = {
      {"state=a\nb", unsafe},
      {"state=a\\b", unsafe},
      {"state=a\xff", unsafe},
      {"state=a\xef\xbf\xbd", unsafe},
      {"state=a&&code=b", "query contains an empty field"},
      {"&state=a", "query contains an empty field"},
      {"state=a&", "query contains an empty field"},
      {"state", "query field is missing a name or value separator"},
      {"=a", "query field is missing a name or value separator"},
      {"other=a&state=b", "query contains an invalid or unlisted field"},
      {"sta%zzte=a", "query contains an invalid or unlisted field"},
      {"st%0Ate=a", "query contains an invalid or unlisted field"},
      {"state=", "query field \"state\" has an invalid value"},
      {"state=%zz", "query field \"state\" has an invalid value"},
      {"state=%", "query field \"state\" has an invalid value"},
      {"state=a%0Ab", "query field \"state\" has an invalid value"},
      {"state=a%5Cb", "query field \"state\" has an invalid value"},
      {"state=a%C2%85", "query field \"state\" has an invalid value"},
      {"state=a%FF", "query field \"state\" has an invalid value"},
      {"state=a&state=b", "query field \"state\" is duplicated"},
      {"st%61te=a&state=b", "query field \"state\" is duplicated"},
      {"code=a", "required query field \"state\" is missing"},
      {"", "required query field \"state\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = ParseExactQuery(c.raw, kAllowed, kState);
    // Stops here on an unexpected success, because error() below needs a failed result.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace quinda::oauthprotocol

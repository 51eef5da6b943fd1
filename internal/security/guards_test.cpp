/*
 * Pins down what the URL, header and address guards accept and refuse, in several places down to
 * the exact error text. Most tests run a table of inputs through one guard and put the input in
 * the failure message, so that a bad row can be found. The path and origin guards give back either
 * the split parts or an error, so the tests check which one is there before reading it. The
 * destination check takes its resolver as an argument, so it can be handed fixed answers or a
 * failing lookup; the last test uses the system resolver.
 */
#include "internal/security/guards.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/httpx/resolve.hpp"

namespace quinda::security {
namespace {

// The table compares messages whole, so a new wording in the guard needs the same change here.
// This one answers input that is empty, lacks the leading slash or begins with two; /3.0/x begins
// properly and gets kRoute instead.
constexpr const char* kStart = "API path must be an absolute-origin path beginning with /2.0/";
constexpr const char* kForbiddenChar = "API path contains a forbidden character";
// A malformed escape is refused even in the fragment, although the fragment is not sent.
constexpr const char* kInvalid = "invalid same-origin API path";
// For characters that show up only once escapes are decoded: %5C gives a backslash and %C2%9F
// gives U+009F, a C1 control. The same kinds of character written raw get kForbiddenChar.
constexpr const char* kDecoded = "decoded API path contains a forbidden character";
// The version must be a whole segment: /2.0 and /2.0/ pass, /2.0x does not.
constexpr const char* kRoute =
    "only /2.0 routes are supported; use --allow-removed-v1 for the unsupported escape hatch";
// Only a whole segment of one or two dots counts, plain or escaped, so "..hidden" and "..." pass.
constexpr const char* kDots = "API path must not contain dot segments";
// Decoding would split repo%2Fother into two segments and so name another route.
constexpr const char* kSlash = "API path must not contain an escaped slash";

struct PathCase {
  // A C string, so a row cannot hold a NUL byte: the text would end there.
  const char* path;
  // Opens the /1.0 routes and relaxes nothing else: /1.0x and /1.0/../2.0/user are still refused.
  bool allow_v1;
  const char* error;  // nullptr: accepted
};

TEST(ValidateAPIPath, Table) {
  const std::vector<PathCase> cases = {
      {"/2.0/repositories?role=member", false, nullptr},
      {"/2.0", false, nullptr},
      {"/2.0/", false, nullptr},
      {"/2.0/repositories/ws/repo/src/main/a%20b.txt", false, nullptr},
      {"/2.0/user?", false, nullptr},
      {"/2.0x", false, kRoute},
      {"/3.0/x", false, kRoute},
      {"/1.0/user", false, kRoute},
      {"/1.0/user", true, nullptr},
      {"/1.0", true, nullptr},
      {"/1.0x", true, kRoute},
      {"/%32.0/user", false, kRoute},  // the prefix is compared escaped
      {"", false, kStart},
      {"//api.bitbucket.org/2.0/user", false, kStart},
      {"2.0/user", false, kStart},
      {"https://api.bitbucket.org/2.0/user", false, kStart},
      {"/2.0/user\\x", false, kForbiddenChar},
      {"/2.0/user\n", false, kForbiddenChar},
      {"/2.0/user\x7f", false, kForbiddenChar},
      {"/2.0/user\xc2\x85", false, kForbiddenChar},  // U+0085, a C1 control
      {"/2.0/ user", false, kForbiddenChar},         // not sendable in a request line
      {"/2.0/repositories?q=a b", false, nullptr},   // the query is encoded again
      {"/2.0/user%zz", false, kInvalid},
      {"/2.0/user%4", false, kInvalid},
      {"/2.0/user#%zz", false, kInvalid},
      {"/2.0/a%5Cb", false, kDecoded},
      {"/2.0/a%0Ab", false, kDecoded},
      {"/2.0/a%C2%9Fb", false, kDecoded},
      // A hop that removes dot segments would turn these into other routes.
      {"/2.0/repositories/ws/repo/commits/..", false, kDots},
      {"/2.0/repositories/ws/repo/commits/%2e%2E", false, kDots},
      {"/2.0/repositories/ws/./repo", false, kDots},
      {"/2.0/repositories/ws/%2E/repo", false, kDots},
      {"/2.0/..", false, kDots},
      {"/1.0/../2.0/user", true, kDots},
      {"/2.0/repositories/ws/repo/src/main/..hidden", false, nullptr},
      {"/2.0/repositories/ws/repo/src/main/...", false, nullptr},
      {"/2.0/repositories/ws/repo%2Fother", false, kSlash},
      {"/2.0/repositories/ws/repo%2fother", false, kSlash},
      {"/2.0/repositories/ws/repo%2F", false, kSlash},  // the last place one fits
      {"/2.0/repositories/ws/repo%2f", false, kSlash},
      {"/2.0/repositories?q=a%2Fb", false, nullptr},  // the query is not a path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ValidateAPIPath(c.path, c.allow_v1);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, which is when there is
      // an error to read.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      // An accepted path has no error to read, so a failure here leaves the whole test and the
      // rows after it do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The path and query keep their escapes; only decoded_path is unescaped, so %20 is a space there.
// RequestURI joins the escaped parts again.
TEST(ValidateAPIPath, KeepsPathAndQueryAsGiven) {
  auto got = ValidateAPIPath("/2.0/repositories/ws/repo/src/main/a%20b?format=meta&x=%2F", false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, "/2.0/repositories/ws/repo/src/main/a%20b");
  EXPECT_EQ(got->decoded_path, "/2.0/repositories/ws/repo/src/main/a b");
  EXPECT_EQ(got->raw_query, "format=meta&x=%2F");
  EXPECT_EQ(got->RequestURI(), "/2.0/repositories/ws/repo/src/main/a%20b?format=meta&x=%2F");

  // A well-formed fragment is accepted but dropped from the request URI.
  auto fragment = ValidateAPIPath("/2.0/user#section", false);
  ASSERT_TRUE(fragment.has_value());
  EXPECT_EQ(fragment->RequestURI(), "/2.0/user");
}

TEST(ValidateExactOrigin, AcceptsOnlyTheAPIOrigin) {
  auto ok = ValidateExactOrigin("https://api.bitbucket.org/2.0/repositories?page=2");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->raw_path, "/2.0/repositories");
  EXPECT_EQ(ok->raw_query, "page=2");

  const std::string pinned = "authenticated requests are pinned to https://api.bitbucket.org";
  // The origin is compared strictly as written: the default port 443, an empty user part before
  // "@" and capitals in the host are all refused. The host that merely begins with the right name
  // would get past a prefix comparison.
  for (const char* url : {
           "https://api.bitbucket.org:443/2.0/user",
           "https://api.bitbucket.org:8443/2.0/user",
           "https://user@api.bitbucket.org/2.0/user",
           "https://user:pw@api.bitbucket.org/2.0/user",
           "https://@api.bitbucket.org/2.0/user",
           "http://api.bitbucket.org/2.0/user",
           "https://bitbucket.org/2.0/user",
           "https://api.bitbucket.org.evil.example/2.0/user",
           "https://104.192.141.1/2.0/user",
           "https://API.bitbucket.org/2.0/user",
           "https://api.bitbucket.org/2.0/user\\x",
           "https://api.bitbucket.org/2.0/user\xc2\x85",
           "/2.0/user",
       }) {
    SCOPED_TRACE(url);
    auto got = ValidateExactOrigin(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), pinned);
  }
}

// A URL that does not parse keeps its own message. A newline ends up here, while U+0085 in the
// table above gets the pinned message.
TEST(ValidateExactOrigin, ReturnsParseErrorsAsTheyAre) {
  auto got = ValidateExactOrigin("https://api.bitbucket.org/2.0/%zz");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), testing::HasSubstr("invalid URL escape"));
  auto ctl = ValidateExactOrigin("https://api.bitbucket.org/\n");
  ASSERT_FALSE(ctl.has_value());
  EXPECT_THAT(ctl.error().Message(), testing::HasSubstr("invalid control character"));
}

// The first letter and each letter after a hyphen become capitals and the rest small. A name with
// a space is no valid header name and comes back unchanged.
TEST(Header, CanonicalKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-REQUEST-ID"), "X-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(ForbiddenHeader, CanonicalisesBeforeComparing) {
  for (const char* name :
       {"authorization", " Authorization ", "AUTHORIZATION", "host", "te", "x-forwarded-for",
        "proxy-authorization", "Keep-alive", "transfer-encoding", "Cookie", "forwarded", "upgrade",
        "trailer", "connection", "x-forwarded-host", "X-FORWARDED-PROTO", "proxy-authenticate"}) {
    EXPECT_TRUE(ForbiddenHeader(name)) << name;
  }
  // Near misses: sharing a beginning with a forbidden name, or extending one, is not enough to be
  // refused.
  for (const char* name :
       {"X-Custom", "Accept", "Content-Type", "If-Match", "X-Forwarded", "Authorizations"}) {
    EXPECT_FALSE(ForbiddenHeader(name)) << name;
  }
}

TEST(ValidHeader, Table) {
  struct Case {
    // Strings rather than C strings, because one value holds a NUL byte and needs its explicit
    // length of 3.
    std::string name, value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"X-Custom", "value", true},
      {"X-Custom", "", true},
      {"X-Custom", "tab\there", true},
      {"X-Custom", "caf\xc3\xa9", true},
      {"A!#$%&'*+-.^_`|~9", "v", true},
      {"", "v", false},
      {" X-Custom", "v", false},
      {"X-Custom ", "v", false},
      {"X Custom", "v", false},
      {"X:Custom", "v", false},
      {"X-Caf\xc3\xa9", "v", false},
      {"X-Custom", "a\nb", false},
      {"X-Custom", "a\rb", false},
      {"X-Custom", "a\x7f", false},
      {"X-Custom", std::string("a\0b", 3), false},
      {"X-Custom", "a\x1b[31m", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHeader(c.name, c.value), c.valid) << c.name << " / " << c.value;
  }
}

// Text that is no plain address, the empty string included, counts as blocked. An IPv4-mapped IPv6
// address is judged by the IPv4 address inside it.
TEST(BlockedIP, Table) {
  for (const char* a : {"127.0.0.1",
                        "127.255.0.9",
                        "::1",
                        "10.1.2.3",
                        "172.16.0.1",
                        "172.31.255.255",
                        "192.168.1.1",
                        "fc00::1",
                        "fdff::1",
                        "0.0.0.0",
                        "::",
                        "169.254.1.1",
                        "169.254.169.254",
                        "fe80::1",
                        "febf::1",
                        "224.0.0.1",
                        "239.1.2.3",
                        "ff02::1",
                        "ff05::2",
                        "100.100.100.200",
                        "::ffff:10.0.0.1",
                        "::ffff:127.0.0.1",
                        "::ffff:100.100.100.200",
                        "not-an-address",
                        "",
                        "fe80::1%eth0"}) {
    EXPECT_TRUE(BlockedIP(a)) << a;
  }
  for (const char* a :
       {"100.64.0.1", "100.100.100.201", "8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1",
        "2606:4700::1111", "::ffff:8.8.8.8", "fec0::1", "240.0.0.1"}) {
    EXPECT_FALSE(BlockedIP(a)) << a;
  }
}

TEST(PublicDestination, ChecksEveryAddress) {
  // Builds a resolver that ignores the host. The inner lambda holds its own copy of the list,
  // since the parameter is gone once this returns.
  auto fixed = [](std::vector<std::string> addresses) {
    return
        [addresses](const std::string&) -> Result<std::vector<std::string>> { return addresses; };
  };
  const std::string blocked = "download redirect resolved to a blocked address";
  for (const char* a : {"10.1.2.3", "169.254.169.254", "100.100.100.200"}) {
    // The public address comes first, so a check of the first answer alone would let the host
    // through.
    auto st = PublicDestination("cdn.example", fixed({"203.0.113.5", a}));
    ASSERT_FALSE(st.has_value()) << a;
    EXPECT_EQ(st.error().Message(), blocked);
  }
  EXPECT_TRUE(PublicDestination("cdn.example", fixed({"100.64.0.1"})).has_value());
  EXPECT_TRUE(PublicDestination("cdn.example", fixed({"203.0.113.5", "2001:db8::1"})).has_value());

  auto failing = [](const std::string&) -> Result<std::vector<std::string>> {
    return Fail("lookup cdn.example: no such host");
  };
  // A failed lookup refuses the host, and the resolver's message is passed on unchanged.
  auto st = PublicDestination("cdn.example", failing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "lookup cdn.example: no such host");
}

TEST(PublicDestination, SystemResolverJudgesLiterals) {
  const Context ctx = Context::Background();
  auto system = [&ctx](const std::string& host) { return httpx::ResolveHost(ctx, host); };
  // Numeric hosts resolve without the network.
  EXPECT_FALSE(PublicDestination("127.0.0.1", system).has_value());
  // An IPv6 host is given in brackets, as a URL writes it.
  EXPECT_FALSE(PublicDestination("[::1]", system).has_value());
  EXPECT_TRUE(PublicDestination("203.0.113.7", system).has_value());
}

}  // namespace
}  // namespace quinda::security

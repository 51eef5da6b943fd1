/*
 * Table-driven checks of the three proxy functions, from the loopback test through list matching
 * to the full choice of proxy. Each table pairs inputs with the expected answer, and a failure
 * prints the row's host, list or name. The environment comes from a fixed map, so proxy variables
 * set on the machine running the tests have no effect.
 */
#include "internal/httpx/proxy.hpp"

#include <gtest/gtest.h>

namespace quinda::httpx {
namespace {

TEST(IsLoopbackHostTest, KnowsLoopbackNamesAndAddresses) {
  struct Case {
    const char* host;
    bool loopback;
  };
  for (const Case& c :
       {Case{"localhost", true}, Case{"LOCALHOST", true}, Case{"localhost.", true},
        Case{"127.0.0.1", true}, Case{"127.255.0.9", true}, Case{"::1", true}, Case{"[::1]", true},
        Case{"[0:0::1]", true}, Case{"128.0.0.1", false}, Case{"10.0.0.1", false},
        Case{"::2", false}, Case{"localhost.example.com", false}, Case{"api.bitbucket.org", false},
        Case{"127.0.0.1.nip.io", false}, Case{"", false}}) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST(NoProxyMatchesTest, FollowsTheUsualListForm) {
  struct Case {
    const char* list;
    const char* host;
    int port;
    bool match;
  };
  for (const Case& c : {
           Case{"*", "api.bitbucket.org", 443, true},
           Case{"bitbucket.org", "bitbucket.org", 443, true},
           Case{"bitbucket.org", "api.bitbucket.org", 443, true},
           Case{".bitbucket.org", "api.bitbucket.org", 443, true},
           Case{".bitbucket.org", "bitbucket.org", 443, true},
           Case{"bitbucket.org", "notbitbucket.org", 443, false},
           Case{"BitBucket.ORG", "api.bitbucket.org", 443, true},
           Case{"example.com, bitbucket.org", "api.bitbucket.org", 443, true},
           Case{"example.com bitbucket.org", "api.bitbucket.org", 443, true},
           Case{"example.com", "api.bitbucket.org", 443, false},
           Case{"bitbucket.org:8443", "api.bitbucket.org", 443, false},
           Case{"bitbucket.org:443", "api.bitbucket.org", 443, true},
           Case{"10.0.0.0/8", "10.1.2.3", 443, true},
           Case{"10.0.0.0/8", "11.1.2.3", 443, false},
           Case{"10.1.2.3", "10.1.2.3", 443, true},
           Case{"fd00::/8", "[fd12::1]", 443, true},
           Case{"[fd12::1]:443", "fd12::1", 443, true},
           Case{"fd12::1", "fd12::2", 443, false},
           Case{"10.0.0.0/40", "10.1.2.3", 443, false},
           Case{"", "api.bitbucket.org", 443, false},
           Case{",,", "api.bitbucket.org", 443, false},
           Case{".", "api.bitbucket.org", 443, false},
       }) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.match) << c.list << " / " << c.host;
  }
}

// Each row sets only the variables it is about. Together they fix the order of precedence: the
// scheme's own variable before ALL_PROXY, upper case before lower case where both are read, and
// the no-proxy list, direct mode or a loopback host overriding whatever was found.
TEST(ProxyForTest, ChoosesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    ProxyMode mode;
    const char* scheme;
    const char* host;
    std::string want;
  };
  // Two different URLs, so that a row with both variables set shows which one won.
  const std::string p = "http://proxy:3128";
  const std::string q = "http://other:8080";
  std::vector<Case> cases = {
      {"none set", {}, ProxyMode::kEnvironment, "https", "api.bitbucket.org", ""},
      {"upper case",
       {{"HTTPS_PROXY", p}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       p},
      {"lower case",
       {{"https_proxy", p}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       p},
      {"upper case first",
       {{"HTTPS_PROXY", p}, {"https_proxy", q}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       p},
      {"empty counts as unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", q}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       q},
      {"ALL_PROXY as fallback",
       {{"ALL_PROXY", q}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       q},
      {"scheme-specific first",
       {{"ALL_PROXY", q}, {"HTTPS_PROXY", p}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       p},
      {"all_proxy", {{"all_proxy", q}}, ProxyMode::kEnvironment, "https", "api.bitbucket.org", q},
      {"http uses http_proxy",
       {{"http_proxy", p}, {"HTTPS_PROXY", q}},
       ProxyMode::kEnvironment,
       "http",
       "example.com",
       p},
      {"HTTP_PROXY is ignored",
       {{"HTTP_PROXY", p}},
       ProxyMode::kEnvironment,
       "http",
       "example.com",
       ""},
      {"https ignores http_proxy",
       {{"http_proxy", p}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       ""},
      {"NO_PROXY",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "bitbucket.org"}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       ""},
      {"no_proxy",
       {{"HTTPS_PROXY", p}, {"no_proxy", ".bitbucket.org"}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       ""},
      {"NO_PROXY elsewhere",
       {{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}},
       ProxyMode::kEnvironment,
       "https",
       "api.bitbucket.org",
       p},
      {"direct mode",
       {{"HTTPS_PROXY", p}, {"ALL_PROXY", p}},
       ProxyMode::kDirect,
       "https",
       "api.bitbucket.org",
       ""},
      {"loopback address", {{"HTTPS_PROXY", p}}, ProxyMode::kEnvironment, "https", "127.0.0.1", ""},
      {"loopback v6", {{"HTTPS_PROXY", p}}, ProxyMode::kEnvironment, "https", "::1", ""},
      {"localhost", {{"ALL_PROXY", p}}, ProxyMode::kEnvironment, "http", "localhost", ""},
  };
  for (const auto& c : cases) {
    // Port 443 is passed even for http rows; it has no influence there, since no list in this
    // table names a port.
    EXPECT_EQ(ProxyFor(c.mode, c.scheme, c.host, 443, FixedEnvironment(c.env)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quinda::httpx

/*
 * Runs Origin over accepted and refused spellings, then passes accepted loopback origins to the
 * proxy selection to show that the two agree. Both the returned origin and the error text are
 * compared exactly, so rewording either message breaks the table.
 */
#include "internal/oauthwire/origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/httpx/proxy.hpp"
#include "internal/security/urlref.hpp"

namespace quinda::oauthwire {
namespace {

TEST(Origin, Table) {
  // Tells which check refused a row. Shape is tested before the scheme, so an ftp URL of the right
  // shape gets the other message.
  const std::string shape =
      "OAuth origin must be an HTTPS origin without a path, credentials, query or fragment";
  const std::string https = "OAuth origin requires HTTPS; HTTP is allowed only on literal loopback";
  struct Case {
    // want holds the origin when ok is true and the error message when it is false.
    std::string raw, want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://Broker.Example.com:443", "https://Broker.Example.com:443", true},
      {"HTTPS://broker.example.com/", "https://broker.example.com", true},
      {"https://broker.example.com#", "https://broker.example.com", true},
      {"http://127.0.0.1:53682", "http://127.0.0.1:53682", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"HTTP://[::1]/", "http://[::1]", true},
      {"http://localhost:8080", https, false},
      {"http://127.0.0.2", https, false},
      {"http://[::ffff:127.0.0.1]", https, false},
      {"http://broker.example.com", https, false},
      {"ftp://broker.example.com", https, false},
      {"https://broker.example.com?", shape, false},
      {"https://broker.example.com?x=1", shape, false},
      {"https://broker.example.com#frag", shape, false},
      {"https://broker.example.com//", shape, false},
      {"https://broker.example.com/path", shape, false},
      {"https://user@broker.example.com", shape, false},
      {"https://user:pw@broker.example.com", shape, false},
      {"https:broker.example.com", shape, false},
      {"https://", shape, false},
      {"https:///x", shape, false},
      {"/relative", shape, false},
      {"", shape, false},
      {"https://broker.example.com ", shape, false},
      {"https://broker.example.com\t", shape, false},
      {"https://broker.example.com\\", shape, false},
      {"https://broker.example.com\r\n", shape, false},
      {"https://broker.example.com:abc", shape, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = Origin(c.raw);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(Origin, PlainHTTPOriginsAreNeverProxied) {
  // Tokens to a loopback broker travel unencrypted; a proxy from the
  // environment would see them, so the transport must connect directly.
  auto env = httpx::FixedEnvironment({{"http_proxy", "http://proxy.example:3128"},
                                      {"HTTPS_PROXY", "http://proxy.example:3128"},
                                      {"ALL_PROXY", "http://proxy.example:3128"}});
  // Covers both literal hosts, and ends with an origin that has no port to exercise the default
  // below.
  for (const char* raw : {"http://127.0.0.1:53682", "http://[::1]:8080", "http://127.0.0.1"}) {
    auto origin = Origin(raw);
    ASSERT_TRUE(origin.has_value()) << raw;
    auto u = security::ParseURL(*origin);
    ASSERT_TRUE(u.has_value());
    // std::stoi throws on empty text, so a missing port is replaced by 80, the HTTP default.
    int port = u->Port().empty() ? 80 : std::stoi(u->Port());
    // The empty answer means no proxy, although the environment above names one for plain http.
    EXPECT_EQ(httpx::ProxyFor(httpx::ProxyMode::kEnvironment, "http", u->Hostname(), port, env), "")
        << raw;
  }
}

}  // namespace
}  // namespace quinda::oauthwire

// Shared helpers of the client's tests: a token credential, a sleeper that
// records its waits, and a fixture that runs the client against the fake
// Bitbucket through the CONNECT proxy. The fixture checks, after every test,
// that each request the fake saw on the API host is an operation of the pinned
// catalogue.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/clierr/error.hpp"
#include "internal/httpx/client.hpp"
#include "internal/security/guards.hpp"
#include "internal/spec/catalogue.hpp"
#include "tests/support/error_record.hpp"
#include "tests/support/sleeper.hpp"
#include "tests/testbed/connect_proxy.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::bitbucket::testing {

using namespace std::chrono_literals;

// Signs like the credential store's record: basic authentication for API
// tokens, a bearer token otherwise.
class TokenCredential final : public Credential {
 public:
  TokenCredential(std::string type, std::string token, std::string username = "")
      : type_(std::move(type)), token_(std::move(token)), username_(std::move(username)) {}

  std::string Type() const override { return type_; }
  Status Apply(httpx::Request& request) const override {
    if (type_ == kCredentialAPIToken) {
      if (username_.empty() || token_.empty()) return Fail("incomplete API token credential");
      request.headers.Set("Authorization", "Basic " + base64::StdEncode(username_ + ":" + token_));
      return {};
    }
    if (type_ == kCredentialOAuth || type_ == kCredentialAccessToken) {
      if (token_.empty()) return Fail("missing bearer token");
      request.headers.Set("Authorization", "Bearer " + token_);
      return {};
    }
    return Fail("unsupported credential type \"" + type_ + "\"");
  }
  const std::string& Token() const { return token_; }

 private:
  std::string type_, token_, username_;
};

inline CredentialPtr Bearer(std::string token, std::string type = kCredentialOAuth) {
  return std::make_shared<TokenCredential>(std::move(type), std::move(token));
}

// A copy of the first error record of a failure, or a test failure.
inline clierr::Error RecordOf(const quinda::Error& e) {
  return testsupport::MustRecord(e);
}

template <class T>
clierr::Error RecordOf(const Result<T>& r) {
  if (r) {
    ADD_FAILURE() << "expected a failure";
    return clierr::Error("none", "no error record", 0);
  }
  return RecordOf(r.error());
}

// A JSON reply with the given status and body.
inline testbed::Reply JsonReply(int status, std::string body) {
  testbed::Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

inline testbed::Route Answer(std::string method, std::string path, testbed::Reply reply,
                             int times = -1) {
  testbed::Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.host = testbed::kApiHost;
  r.times = times;
  r.reply = std::move(reply);
  return r;
}

inline testbed::Reply Reset() {
  testbed::Reply r;
  r.drop = testbed::Drop::kResetAfterRequest;
  return r;
}

// A 200 answer whose body breaks off after its first bytes.
inline testbed::Reply CutMidBody() {
  testbed::Reply r = JsonReply(200, std::string(200, ' ') + "{}");
  r.drop = testbed::Drop::kCloseMidBody;
  r.partial_bytes = 10;
  return r;
}

class FakeAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testbed::FakeBitbucket::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    auto proxy = testbed::ConnectProxy::Start(fake_->Port());
    ASSERT_TRUE(proxy) << proxy.error().Message();
    proxy_ = std::move(*proxy);
    storage_http_ = std::make_shared<httpx::Client>(
        httpx::ClientOptions{httpx::FixedEnvironment({{"SSL_CERT_FILE", fake_->CaFile()}})});
  }

  void TearDown() override {
    if (!fake_) return;
    for (const auto& req : fake_->Requests()) {
      if (req.Host() != testbed::kApiHost) continue;
      // The catalogue lists no HEAD operations; a HEAD reads the resource of its GET.
      const std::string method = req.method == "HEAD" ? "GET" : req.method;
      EXPECT_TRUE(spec::Match(method, req.target).has_value())
          << "request outside the pinned catalogue: " << req.method << " " << req.target;
    }
  }

  // The environment a client in these tests sees: the proxy and the test CA.
  httpx::Environment Env() const {
    return httpx::FixedEnvironment(
        {{"HTTPS_PROXY", proxy_->Url()}, {"SSL_CERT_FILE", fake_->CaFile()}});
  }

  // Loopback stands in for a public host: the named hosts resolve to the fake's
  // address, which the address policy treats as public, and the exchange goes to
  // the fake's port (the product only ever connects to port 443).
  DownloadOptions StorageStandIn() {
    DownloadOptions o;
    o.env = Env();  // the proxy is named, and must not be used
    o.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      std::lock_guard lock(resolve_mu_);
      auto it = dns_.find(host);
      if (it == dns_.end()) return Fail("lookup " + host + ": no such host");
      return it->second;
    };
    o.blocked = [](std::string_view a) { return a != "127.0.0.1" && security::BlockedIP(a); };
    o.send = [this](const Context& ctx, const httpx::Request& r) {
      httpx::Request copy = r;
      copy.url = WithFakePort(r.url);
      return storage_http_->Do(ctx, copy);
    };
    return o;
  }

  std::string WithFakePort(const std::string& url) const {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto start = scheme + 3;
    auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    std::string host = authority.substr(0, authority.find(':'));
    return url.substr(0, start) + host + ":" + std::to_string(fake_->Port()) +
           (end == std::string::npos ? "" : url.substr(end));
  }

  std::shared_ptr<Client> MakeClient(CredentialPtr credential = Bearer("token-0")) {
    ClientOptions options;
    options.env = Env();
    options.sleeper = &sleeper_;
    options.download = StorageStandIn();
    return Client::New("1.2.3", std::move(credential), std::move(options));
  }

  // The requests the fake saw on the API host, in order.
  std::vector<testbed::RecordedRequest> APIRequests() const {
    std::vector<testbed::RecordedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.Host() == testbed::kApiHost) out.push_back(r);
    }
    return out;
  }
  std::vector<testbed::RecordedRequest> StorageRequests() const {
    std::vector<testbed::RecordedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.Host() != testbed::kApiHost) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<testbed::FakeBitbucket> fake_;
  std::unique_ptr<testbed::ConnectProxy> proxy_;
  std::shared_ptr<httpx::Client> storage_http_;
  testsupport::RecordingSleeper sleeper_;
  std::mutex resolve_mu_;
  std::map<std::string, std::vector<std::string>> dns_{{testbed::kStorageHost, {"127.0.0.1"}},
                                                       {testbed::kWebHost, {"127.0.0.1"}}};
};

}  // namespace quinda::bitbucket::testing

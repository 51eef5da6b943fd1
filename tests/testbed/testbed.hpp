// The black-box test bed: a fake Bitbucket, a CONNECT proxy in front of it, a
// temporary home with its XDG folders, and a way to run a program against them.
//
// The program under test is unchanged: it reaches "api.bitbucket.org" through
// HTTPS_PROXY (the proxy tunnels every host to the fake) and trusts the fake's
// test CA through SSL_CERT_FILE.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/testbed/connect_proxy.hpp"
#include "tests/testbed/fake_bitbucket.hpp"
#include "tests/testbed/runner.hpp"

namespace quinda::testbed {

class TestBed {
 public:
  static Result<std::unique_ptr<TestBed>> Start();
  ~TestBed();

  FakeBitbucket& Fake() { return *fake_; }
  ConnectProxy& Proxy() { return *proxy_; }
  const std::string& Home() const { return home_; }
  const std::string& ConfigHome() const { return config_home_; }
  const std::string& CacheHome() const { return cache_home_; }

  // The environment a run starts from and nothing else: HOME, XDG_CONFIG_HOME,
  // XDG_CACHE_HOME, HTTPS_PROXY, SSL_CERT_FILE and PATH=/usr/bin:/bin.
  std::map<std::string, std::string> BaseEnvironment() const;

  // Runs program with args; env entries replace base ones, and an entry without
  // a value removes the variable.
  RunResult Run(const std::string& program, std::vector<std::string> args,
                const std::map<std::string, std::optional<std::string>>& env = {},
                std::string stdin_data = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  TestBed() = default;
  std::unique_ptr<FakeBitbucket> fake_;
  std::unique_ptr<ConnectProxy> proxy_;
  testsupport::TempDir dir_{"quinda-home"};
  std::string home_, config_home_, cache_home_;
};

}  // namespace quinda::testbed

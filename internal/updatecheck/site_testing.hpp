// Test support: a fake release site over TLS, started once per test suite,
// whose feed a test publishes, and the release check service of a Mac that
// reaches it (directly, never through a proxy).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "internal/updatecheck/service.hpp"
#include "internal/updatecheck/testing.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::updatecheck::testing {

class ReleaseSiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = testbed::FakeBitbucket::Start().value().release(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // The feed of MacFeed(version), answered after delay; replaces every route.
  static void Publish(const std::string& version = "1.4.0", std::chrono::milliseconds delay = {}) {
    site_->ClearRoutes();
    testbed::Route r;
    r.method = "GET";
    r.path = "/updates/v1.json";
    r.reply.body = MacFeed(version);
    r.reply.delay = delay;
    site_->AddRoute(r);
  }
  // The MachineOptions service over this test's folder and clock.
  std::shared_ptr<const Service> MacService(
      std::map<std::string, std::string, std::less<>> env = {}) {
    return std::make_shared<const Service>(Service::New(MachineOptions(
        dir_.Path(), &clock_, site_->LoopbackOrigin(), site_->CaFile(), std::move(env))));
  }
  static std::size_t Fetches() { return site_->Requests().size(); }

  inline static testbed::FakeBitbucket* site_ = nullptr;
  testsupport::TempDir dir_;
  testsupport::FixedClock clock_;
};

}  // namespace quinda::updatecheck::testing

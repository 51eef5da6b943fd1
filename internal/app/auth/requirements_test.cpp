/*
 * Runs auth requirements through the whole command tree and checks its JSON report and its
 * refusals. The fixture builds the production dependencies but swaps the configuration loader for
 * one that records a failure, so a command that reads the configuration fails its test even when
 * its output is right.
 */
#include <gtest/gtest.h>

#include "internal/app/auth/commands.hpp"
#include "internal/app/command_testing.hpp"

namespace quinda::app {
namespace {

using json::Value;
using testing::FailureOf;

std::vector<std::string> strings(const Value& v) {
  std::vector<std::string> out;
  for (const Value& i : v.Items()) out.emplace_back(i.Str());
  return out;
}

struct RequirementsFixture : ::testing::Test {
  testing::CommandApp t;
  RequirementsFixture() {
    // Nothing may be read: no configuration, no keychain.
    t.app->runtimeLoader = []() -> Result<config::RuntimeConfig> {
      // The loader still has to return a value, so the failure is recorded and an empty
      // configuration handed back.
      ADD_FAILURE() << "configuration read";
      return config::RuntimeConfig{};
    };
    t.Add(authCommand(*t.app, productionAuthDependencies(*t.app)));
  }
};

TEST_F(RequirementsFixture, DefaultsToReadOnly) {
  ASSERT_TRUE(t.Exec({"auth", "requirements", "-o", "json"}));
  Value v = t.OutJSON();
  EXPECT_EQ(v.Find("command")->Str(), "auth.requirements");
  EXPECT_TRUE(v.Find("warnings")->Items().empty());
  const Value& d = *v.Find("data");
  EXPECT_EQ(d.Find("schema_version")->Str(), "quinda.auth-requirements.v2");
  EXPECT_EQ(d.Find("policy")->Str(), "read-only");
  EXPECT_EQ(strings(*d.Find("local_risk_classes")), (std::vector<std::string>{"read"}));
}

TEST_F(RequirementsFixture, AutomationContinuations) {
  ASSERT_TRUE(t.Exec({"auth", "requirements", "--policy", "automation", "-o", "json"}));
  Value v = t.OutJSON();
  const Value& modes = *v.Find("data")->Find("modes");
  ASSERT_EQ(modes.Items().size(), 5u);
  for (const Value& m : modes.Items()) {
    std::vector<std::string> argv = strings(*m.Find("continuation_argv"));
    // Guards the size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[argv.size() - 2], "--policy");
    EXPECT_EQ(argv.back(), "automation");
  }
}

TEST_F(RequirementsFixture, RefusesUnknownPoliciesExactly) {
  // Policies match exactly: case is not folded for Admin, and the leading space of the second name
  // is not trimmed.
  for (const char* policy : {"Admin", " admin", "owner"}) {
    Status s = t.Exec({"auth", "requirements", "--policy", policy});
    EXPECT_EQ(
        FailureOf(s),
        (testing::Failure{"invalid_policy",
                          std::string("policy: invalid profile policy \"") + policy + "\"", 2}))
        << policy;
  }
  EXPECT_FALSE(t.Exec({"auth", "requirements", "extra"}));
  // Covers all four refused runs above, since they share one output stream.
  EXPECT_EQ(t.out->str(), "");
}

}  // namespace
}  // namespace quinda::app

// The auth group over an empty dependency record: every command that reaches
// outside itself fails with the missing member, before any configuration,
// keychain or network is touched.
#include <gtest/gtest.h>

#include "internal/app/auth/commands.hpp"
#include "internal/app/command_testing.hpp"

namespace quinda::app {
namespace {

TEST(AuthGroup, AMissingMemberFailsTheCommandThatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string member;
  };
  const std::vector<Case> cases = {
      {{"status"}, "the configuration loader"},
      {{"list"}, "the configuration loader"},
      {{"switch", "work"}, "the configuration loader"},
      {{"logout"}, "the configuration loader"},
      {{"doctor"}, "the session opener"},
      {{"migrate", "--dry-run"}, "the configuration loader"},
      {{"login", "--type", "api-token"}, "the configuration loader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    testing::CommandApp t;
    // Anything that reaches the App's own sources fails the test.
    t.app->runtimeLoader = []() -> Result<config::RuntimeConfig> {
      ADD_FAILURE() << "configuration read";
      return config::RuntimeConfig{};
    };
    t.app->credentialResolver = [](const std::string&, const config::Profile&,
                                   const config::ProfileV2*) {
      ADD_FAILURE() << "credential resolved";
      return credentialLookup{};
    };
    t.Add(authCommand(*t.app, authDependencies{}));
    std::vector<std::string> args = {"auth"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--output", "json"});
    Status s = t.Exec(args);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "internal error: " + c.member + " is not wired into this command");
    EXPECT_EQ(t.out->str(), "");
  }
}

TEST(AuthGroup, RequirementsNeedNothing) {
  testing::CommandApp t;
  t.Add(authCommand(*t.app, authDependencies{}));
  ASSERT_TRUE(t.Exec({"auth", "requirements", "--output", "json"}));
  EXPECT_EQ(t.OutJSON().Find("command")->Str(), "auth.requirements");
}

}  // namespace
}  // namespace quinda::app

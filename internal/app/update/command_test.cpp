#include <gtest/gtest.h>

#include "internal/app/command_testing.hpp"
#include "internal/app/update/group.hpp"
#include "internal/updatecheck/testing.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::app {
namespace {

using testing::CommandApp;
using testing::Failure;
using testing::FailureOf;

// The command against a fake release site over TLS, reached the way the
// release check reaches its own: directly, never through a proxy.
class UpdateCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = testbed::FakeBitbucket::Start().value().release(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    site_->ClearRoutes();
    testbed::Route r;
    r.method = "GET";
    r.path = "/updates/v1.json";
    r.reply.body = updatecheck::testing::MacFeed("1.4.0");
    site_->AddRoute(r);
  }

  updateDependencies deps() {
    // A proxy in the environment must not matter: the release site is reached directly.
    updatecheck::Options o = updatecheck::testing::MachineOptions(
        dir_.Path(), &clock_, site_->LoopbackOrigin(), site_->CaFile(),
        {{"HTTPS_PROXY", "http://127.0.0.1:9"}});
    auto service = std::make_shared<const updatecheck::Service>(updatecheck::Service::New(o));
    return {[service] { return service; }};
  }
  std::size_t fetches() const { return site_->Requests().size(); }

  static testbed::FakeBitbucket* site_;
  testsupport::TempDir dir_;
  testsupport::FixedClock clock_;
};

testbed::FakeBitbucket* UpdateCommand::site_ = nullptr;

TEST_F(UpdateCommand, CheckReportsTheStatusRecord) {
  CommandApp t;
  t.Add(updateCommandWith(*t.app, deps()));
  const auto before = fetches();
  ASSERT_TRUE(t.Exec({"update", "--check", "--output", "json"})) << t.err->str();
  EXPECT_EQ(fetches(), before + 1);
  json::Value out = t.OutJSON();
  ASSERT_TRUE(out.IsObject()) << t.out->str();
  EXPECT_EQ(out.Find("command")->Str(), "update");
  EXPECT_EQ(json::Write(*out.Find("data")),
            updatecheck::testing::AvailableStatusJSON(site_->LoopbackOrigin()));

  // --status reads what the check left, without the network.
  CommandApp status;
  status.Add(updateCommandWith(*status.app, deps()));
  ASSERT_TRUE(status.Exec({"update", "--status", "--output", "text"}));
  EXPECT_EQ(fetches(), before + 1);
  EXPECT_EQ(status.out->str(),
            "Running Quinda 1.3.0. Published release: 1.4.0. Use the official installer if you "
            "want to update.\nLast successful check: 2026-01-01T00:00:00Z\nNothing was "
            "installed.\n");
}

TEST_F(UpdateCommand, FlagAndCheckFailures) {
  struct Case {
    std::vector<std::string> args;
    Failure want;
  };
  for (const auto& c : std::vector<Case>{
           {{"update", "--check", "--status"},
            {"invalid_update", "update: choose --check or --status, not both", 2}},
           {{"update", "--reconcile"},
            {"invalid_reconcile",
             "reconcile: use --status --reconcile to inspect an unresolved operation", 2}},
       }) {
    CommandApp t;
    t.Add(updateCommandWith(*t.app, deps()));
    EXPECT_EQ(FailureOf(t.Exec(c.args)), c.want);
  }
  // A release site that does not answer with a feed.
  site_->ClearRoutes();
  CommandApp t;
  t.Add(updateCommandWith(*t.app, deps()));
  EXPECT_EQ(FailureOf(t.Exec({"update", "--check", "--output", "json"})),
            (Failure{"update_check_unavailable",
                     "Release information could not be checked. Nothing was installed. Try "
                     "quinda update --check later.",
                     7}));
  EXPECT_EQ(t.OutJSON().Find("data")->Find("reason")->Str(), "check_failed");
}

TEST_F(UpdateCommand, Settings) {
  struct Case {
    std::vector<std::string> args;
    Failure want;
    std::string out;  // text mode output on success
  };
  const std::vector<Case> cases = {
      {{"update", "settings", "--checks", "manual"},
       {},
       "Automatic release checks are off. Run quinda update --check whenever you want.\n"},
      {{"update", "settings", "--agent-updates", "on"},
       {},
       "Your Quinda agent connections may now request official updates. macOS still asks you to "
       "approve installation. Bitbucket permissions are unchanged.\n"},
      {{"update", "settings"},
       {"invalid_settings", "settings: choose --checks auto|manual or --agent-updates on|off", 2}},
      {{"update", "settings", "--checks", "auto", "--agent-updates", "on"},
       {"invalid_settings", "settings: choose --checks auto|manual or --agent-updates on|off", 2}},
      {{"update", "settings", "--agent-updates", "ON"},
       {"invalid_agent-updates", "agent-updates: choose on or off", 2}},
      {{"update", "settings", "--checks", ""},
       {"invalid_checks", "checks: choose auto or manual", 2}},
  };
  auto d = deps();
  for (const auto& c : cases) {
    CommandApp t;
    t.Add(updateCommandWith(*t.app, d));
    auto args = c.args;
    args.insert(args.end(), {"--output", "text"});
    EXPECT_EQ(FailureOf(t.Exec(args)), c.want) << c.args.back();
    EXPECT_EQ(t.out->str(), c.out) << c.args.back();
  }
  // Both changes were kept, each leaving the other as it was.
  CommandApp t;
  t.Add(updateCommandWith(*t.app, d));
  ASSERT_TRUE(t.Exec({"update", "settings", "--agent-updates", "off", "--output", "json"}));
  EXPECT_EQ(json::Write(*t.OutJSON().Find("data")),
            R"({"schema_version":"quinda.update-settings.v1","checks":"manual"})");
}

}  // namespace
}  // namespace quinda::app

/*
 * Tests context show through a command tree whose session opener and label reader are answered by
 * the fixture. The opener checks the options it is called with, records the requested selection
 * and returns either the prepared session or the prepared error. A test therefore changes the
 * fixture first, executes the command next and then reads the output. One test calls
 * contextShowData directly to look at the members alone.
 */
#include <gtest/gtest.h>

#include "internal/app/command_testing.hpp"
#include "internal/app/context/group.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/testing.hpp"

namespace quinda::app {
namespace {

using json::Value;
using testing::FailureOf;

// The constructor prepares a workspace token login called ci, and tests replace the parts they
// need.
struct ShowFixture : ::testing::Test {
  testing::CommandApp t;
  Session session;
  Error fail;
  // The selections passed to the opener, one for each time it was called.
  std::vector<contextx::Options> asked;
  config::AccountLabels labels;

  ShowFixture() {
    session.Context.profile = "ci";
    session.Context.repository = "acme/widgets";
    session.Context.repository_uuid = config::testing::kRepoUUID;
    session.Context.sources = {{"profile", "active_profile"}};
    session.Profile.AuthType = "access-token";
    session.Profile.Policy = "review-write";
    session.ProfileV2 = config::testing::WorkspaceTokenProfile();
    session.CredentialSource = "credential_vault";
    sessionOpener sessions = [this](const Context&, const contextx::Options& o,
                                    bool require_repository, bool write,
                                    const sessionOptions& options) -> Result<Session> {
      asked.push_back(o);
      // These expectations run on each opening, so every test that reaches the opener also checks
      // that show asks for a repository, read access and refresh, and nothing stricter.
      EXPECT_TRUE(require_repository);
      EXPECT_FALSE(write);
      EXPECT_TRUE(options.refreshOAuth);
      EXPECT_TRUE(options.recoverTransitions);
      EXPECT_FALSE(options.profileOnly || options.requireStored || options.forceOAuthRefresh);
      // An unset Error counts as false, so the session is returned unless a test has filled fail.
      if (fail) return quinda::unexpected<Error>(fail);
      return session;
    };
    auto group = std::make_unique<cli::Command>("context");
    contextShowDeps deps;
    deps.sessions = std::move(sessions);
    deps.labels = [this] { return Result<config::AccountLabels>(labels); };
    group->AddCommand(contextShowCommand(*t.app, std::move(deps)));
    t.Add(std::move(group));
  }
};

TEST_F(ShowFixture, DataOfAResourceLogin) {
  ASSERT_TRUE(
      t.Exec({"context", "show", "--repo", "acme/widgets", "--profile", "ci", "-o", "json"}));
  // One command must open one session; a second would mean repeated verification.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Repository, "acme/widgets");
  EXPECT_EQ(asked[0].Profile, "ci");
  Value v = t.OutJSON();
  EXPECT_EQ(v.Find("command")->Str(), "context.show");
  const Value& d = *v.Find("data");
  EXPECT_EQ(d.Find("credential_source")->Str(), "credential_vault");
  EXPECT_EQ(d.Find("policy")->Str(), "review-write");
  EXPECT_EQ(d.Find("auth_type")->Str(), "access-token");
  // The state is written even when empty, unlike oauth_mode and project_uuid below, which are left
  // out.
  EXPECT_EQ(d.Find("state")->Str(), "");
  EXPECT_EQ(d.Find("resource_kind")->Str(), "workspace");
  EXPECT_NE(d.Find("workspace_uuid"), nullptr);
  EXPECT_EQ(d.Find("project_uuid"), nullptr);
  EXPECT_EQ(d.Find("oauth_mode"), nullptr);
  ASSERT_NE(d.Find("selection"), nullptr);
}

TEST_F(ShowFixture, TextNamesTheAccountRecordedInTheStore) {
  // Changing the session after construction works because the opener reads the fixture when it is
  // called.
  session.Profile.AuthType = "api-token";
  session.ProfileV2 = config::testing::APITokenProfile();
  const std::string uuid = session.ProfileV2->AccountUUID;
  // Labels are keyed by account UUID, so the key must equal the one in the profile for Alice to be
  // found.
  labels = {{uuid, {"Alice", "2025-01-02T03:04:05Z"}}};
  ASSERT_TRUE(t.Exec({"context", "show", "--repo", "acme/widgets", "-o", "text"}));
  EXPECT_NE(t.out->str().find("Recorded account: Alice (" + uuid + ")\n"), std::string::npos)
      << t.out->str();
}

TEST_F(ShowFixture, VersionOneLoginHasNoVersionTwoMembers) {
  session.ProfileV2.reset();
  auto data = contextShowData(session);
  EXPECT_EQ(data.count("state"), 0u);
  EXPECT_EQ(data.count("resource_kind"), 0u);
  // The three that remain are credential_source, policy and auth_type.
  EXPECT_EQ(data.size(), 3u);
}

TEST_F(ShowFixture, SessionErrorsPassThrough) {
  fail = clierr::ToError(clierr::New("repository_required", "repository is required", 2));
  EXPECT_EQ(FailureOf(t.Exec({"context", "show"})),
            (testing::Failure{"repository_required", "repository is required", 2}));
  // A failed session must leave standard output empty, so no partial result precedes the error.
  EXPECT_EQ(t.out->str(), "");
  // The command takes no positional arguments.
  EXPECT_FALSE(t.Exec({"context", "show", "extra"}));
}

}  // namespace
}  // namespace quinda::app

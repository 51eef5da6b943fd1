/*
 * Pins the login record for an access token, an API token and OAuth: which members appear, in
 * which order, and which are null or empty instead of absent. Each test fills the input from a
 * ready-made profile and passes a fixed time, so the label's timestamp can be compared as text.
 */
#include "internal/app/auth/login_result.hpp"

#include <gtest/gtest.h>

#include "internal/config/testing.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using json::Value;

// Keeps the order of the members, so comparing the result checks their order as well as their
// presence.
std::vector<std::string> resultKeys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.Members()) out.push_back(k);
  return out;
}

// 1735787045 seconds after the epoch is 2025-01-02T03:04:05Z, the verified_at expected below.
const auto kResultNow = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045));

TEST(AuthLoginResultData, AccessTokenLogin) {
  config::ProfileV2 p = config::testing::WorkspaceTokenProfile();
  // The input only points at the profile, so p must live until the record is built.
  authLoginResultInput in{"ci", "access-token", "automation", "quinda.config.v2", &p, "", "", {}};
  Value v = authLoginResultData(in, kResultNow);
  EXPECT_EQ(resultKeys(v),
            (std::vector<std::string>{"schema_version", "profile", "auth_type", "account_label",
                                      "policy", "state", "credential_source", "config_schema",
                                      "repository", "repository_uuid", "resource_kind",
                                      "resource_uuid", "workspace_uuid"}));
  // The label is present but null, since an access token proves no account; account_uuid is absent
  // from the keys above.
  EXPECT_TRUE(v.Find("account_label")->IsNull());
  EXPECT_EQ(v.Find("repository")->Str(), "");

  // A repository token names its project, which the workspace token above must leave out.
  config::ProfileV2 repo = config::testing::RepositoryTokenProfile();
  in.committed = &repo;
  EXPECT_EQ(authLoginResultData(in, kResultNow).Find("project_uuid")->Str(), repo.ProjectUUID);
}

TEST(AuthLoginResultData, APITokenLogin) {
  config::ProfileV2 p = config::testing::APITokenProfile();
  verifiedIdentity id{config::testing::kAccountUUID, "Alice", std::nullopt, std::nullopt,
                      std::nullopt};
  authLoginResultInput in{"work",
                          "api-token",
                          "read-only",
                          "quinda.config.v2",
                          &p,
                          "acme/widgets",
                          config::testing::kRepoUUID,
                          id};
  Value v = authLoginResultData(in, kResultNow);
  EXPECT_EQ(v.Find("account_uuid")->Str(), config::testing::kAccountUUID);
  EXPECT_EQ(json::Write(*v.Find("account_label")),
            R"({"label":"Alice","account_uuid":"{11111111-2222-3333-4444-555555555555}",)"
            R"("source":"verified_now","verified_at":"2025-01-02T03:04:05Z"})");
  // Find gives a null pointer for an absent member; one that holds JSON null is found and answers
  // IsNull.
  EXPECT_EQ(v.Find("oauth_mode"), nullptr);
  EXPECT_EQ(v.Find("effective_scopes"), nullptr);
  EXPECT_EQ(v.Find("resource_kind"), nullptr);
}

TEST(AuthLoginResultData, OAuthModes) {
  config::ProfileV2 org = config::testing::BrokerOAuthProfile();
  verifiedIdentity id{config::testing::kAccountUUID, std::nullopt,
                      std::vector<std::string>{"account", "pullrequest:write"},
                      std::vector<std::string>{"account"}, std::vector<std::string>{}};
  authLoginResultInput in{"o", "oauth", "admin", "quinda.config.v2", &org, "", "", id};
  Value v = authLoginResultData(in, kResultNow);
  EXPECT_EQ(v.Find("oauth_mode")->Str(), "organization");
  EXPECT_EQ(v.Find("effective_scopes")->Items().size(), 2u);
  EXPECT_EQ(v.Find("required_scopes")->Items().size(), 1u);
  // The identity holds an empty list of missing scopes, and the record still does not mention
  // them.
  EXPECT_EQ(v.Find("missing_scopes"), nullptr);

  // The version 1 path stores only direct OAuth and has no committed record.
  in.committed = nullptr;
  in.configSchema = "quinda.config.v1";
  // A list that was never learnt must show up as null, not disappear.
  in.identity.RequiredScopes.reset();
  v = authLoginResultData(in, kResultNow);
  EXPECT_EQ(v.Find("oauth_mode")->Str(), "direct");
  EXPECT_EQ(v.Find("config_schema")->Str(), "quinda.config.v1");
  EXPECT_EQ(v.Find("expires_at"), nullptr);
  EXPECT_TRUE(v.Find("required_scopes")->IsNull());
}

}  // namespace
}  // namespace quinda::app

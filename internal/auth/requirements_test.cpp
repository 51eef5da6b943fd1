/*
 * Pins the report as a contract for its readers, covering both the values returned by Requirements
 * and the JSON text written from them. One table runs the four accepted policies through the same
 * checks, and further tests fix the warning wording, the JSON member order and the refusal of bad
 * names. Much of the text is compared literally, so a change of wording or order in the report
 * needs a matching change here.
 */
#include "internal/auth/requirements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/endpoints.hpp"
#include "internal/json/bind.hpp"

namespace quinda::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Vectors are compared whole, so order counts as well as content. The two write levels show up as
// pairs: review-write has the pipeline scope and pipeline_read, while automation has
// pipeline:write and pipeline_read_run_stop. Admin shares automation's scopes but reports its
// authority as consumer_defined.
TEST(Requirements, PolicyTables) {
  struct Case {
    std::string policy;
    std::vector<std::string> classes;
    std::vector<std::string> scopes;
    std::vector<std::string> authority;
  };
  std::vector<Case> cases = {
      {"read-only",
       {"read"},
       {"account", "pipeline", "pullrequest", "repository"},
       {"account_data", "repository_read", "pull_request_read_and_collaboration", "pipeline_read"}},
      {"review-write",
       {"read", "collaborative-write"},
       {"account", "pipeline", "pullrequest:write"},
       {"account_data", "repository_write_implied", "pull_request_create_review_merge",
        "pipeline_read"}},
      {"automation",
       {"read", "collaborative-write", "operational"},
       {"account", "pipeline:write", "pullrequest:write"},
       {"account_data", "repository_write_implied", "pull_request_create_review_merge",
        "pipeline_read_run_stop"}},
      {"admin",
       {"read", "collaborative-write", "operational", "destructive", "credential-admin"},
       {"account", "pipeline:write", "pullrequest:write"},
       {"consumer_defined"}},
  };
  for (const auto& tc : cases) {
    // Adds the policy name to failure output, since the four cases share the same assertion lines.
    SCOPED_TRACE(tc.policy);
    auto r = Requirements(tc.policy);
    // Has to be an ASSERT, because the lines below dereference r.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->schema_version, "quinda.auth-requirements.v2");
    EXPECT_EQ(r->policy, tc.policy);
    EXPECT_TRUE(r->interaction_required);
    EXPECT_EQ(r->local_risk_classes, tc.classes);
    EXPECT_EQ(r->oauth_minimum_scopes, tc.scopes);
    EXPECT_EQ(r->oauth_effective_authority, tc.authority);
    ASSERT_EQ(r->modes.size(), 5u);
    std::vector<std::string> names;
    for (const auto& m : r->modes) {
      names.push_back(m.mode);
      // Guards the index below: size() is unsigned, so with one argument size() - 2 would wrap to
      // a huge value instead of going negative.
      ASSERT_GE(m.continuation_argv.size(), 2u);
      EXPECT_EQ(m.continuation_argv[m.continuation_argv.size() - 2], "--policy");
      EXPECT_EQ(m.continuation_argv.back(), tc.policy);
    }
    // Fixes the order of the modes too, not just their presence.
    EXPECT_THAT(names, ElementsAre("api-token", "access-token", "oauth-official",
                                   "oauth-organization", "oauth-direct"));
    ASSERT_EQ(r->warnings.size(), 1u);
    ASSERT_EQ(r->human_steps.size(), 3u);
  }
}

// Compares the full text from both warning branches: read-only stands for the policies whose name
// is inserted, and admin has a fixed sentence of its own.
TEST(Requirements, WarningsNameThePolicyExceptAdmin) {
  auto ro = Requirements("read-only");
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->warnings[0],
            "Bitbucket OAuth scopes can grant more remote authority than Quinda's local read-only "
            "policy; a stolen token can exercise that vendor authority outside Quinda.");
  auto admin = Requirements("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->warnings[0],
            "Quinda has no official admin OAuth consumer; direct or organization OAuth has the "
            "scopes configured by its owner, while Quinda still enforces its local admin policy.");
}

TEST(Requirements, WrittenJSONKeepsMemberOrderAndEmptyArrays) {
  auto r = Requirements("automation");
  ASSERT_TRUE(r);
  const std::string text = json::EncodeText(*r);
  // rfind with start position 0 can match only at index 0, so this is a prefix test. It proves
  // that schema_version is the first member and that the next three follow in declared order.
  EXPECT_EQ(
      text.rfind(
          R"({"schema_version":"quinda.auth-requirements.v2","policy":"automation","interaction_required":true,"local_risk_classes":["read","collaborative-write","operational"],)",
          0),
      0u)
      << text;
  // Matches one mode object from brace to brace, which shows that an empty secret_sources is
  // written as [] and not left out.
  EXPECT_THAT(
      text,
      HasSubstr(
          R"({"mode":"oauth-official","status":"available","safe_summary":"Browser sign-in through Quinda's hosted pilot; no consumer secret required. Service availability is not guaranteed; API tokens and organization OAuth remain alternatives.","secret_sources":[],"prerequisites":["browser_authorization","credential_vault"],"continuation_argv":["quinda","auth","login","--type","oauth","--oauth-mode","official","--policy","automation"]})"));
  EXPECT_THAT(text,
              HasSubstr(R"("secret_sources":[],"prerequisites":["organization_broker_origin",)"));
  EXPECT_THAT(
      text,
      HasSubstr(
          R"("continuation_argv":["quinda","auth","login","--type","oauth","--oauth-mode","direct","--oauth-private-consumer","--policy","automation"])"));
  // The origin is taken from the constant, so a new address does not break the test. The closing
  // brace straight after capacity_status shows that nothing follows it in the object.
  EXPECT_THAT(text, HasSubstr(std::string(R"("official_broker":{"configured":true,"origin":")") +
                              std::string(config::kOfficialBrokerOrigin) +
                              R"(","capacity_status":"unknown"},"human_steps":[)"));
  // An empty reset_at must vanish completely, unlike the empty arrays above, because its field is
  // marked kOmitEmpty.
  EXPECT_EQ(text.find("reset_at"), std::string::npos);
  EXPECT_THAT(
      text,
      HasSubstr(
          R"("human_steps":["Choose an authentication mode whose remote authority and operational ownership fit your environment.","Supply secrets only through a no-echo prompt, stdin, or an explicitly supported vault reference; never put secrets in argv.","Verify the returned immutable account or resource UUID before enabling mutations."],"warnings":[)"));
}

TEST(Requirements, UnknownOrMiscasedPolicyIsRefused) {
  // Two names are wrong only in letter case, one is unknown and one is empty; none is normalised
  // or given a default.
  for (std::string p : {"Read-Only", "writer", "", "ADMIN"}) {
    auto r = Requirements(p);
    ASSERT_FALSE(r) << p;
    // Matches a fragment, leaving the rest of the message free to change.
    EXPECT_THAT(r.error().Message(), HasSubstr("invalid profile policy"));
  }
}

}  // namespace
}  // namespace quinda::auth

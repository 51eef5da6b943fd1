/*
 * Checks what runCapabilities writes and when it fails, using hand-made dependencies in place of
 * real configuration and credentials. A test builds a capabilitiesDeps, usually with fixedDeps,
 * and runWith runs the command against string sinks and parses the JSON it wrote. Members of the
 * parsed envelope are then turned back into text by compact and compared whole. The interrupt test
 * calls the command directly because it expects a failure, and the last test goes through the
 * application's own command line.
 */
#include "internal/app/shell/capabilities.hpp"

#include <gtest/gtest.h>

#include "internal/app/app_testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

struct capRun {
  json::Value envelope;
  std::string text;
};

// Only for runs that must succeed. The checks are EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value. Output that does not parse gives a default Value, so
// the caller's comparisons still run without reading an empty result.
capRun runWith(const capabilitiesDeps& deps) {
  auto out = std::make_shared<output::StringSink>();
  output::Writer w{out, std::make_shared<output::StringSink>(), "json", false};
  EXPECT_TRUE(runCapabilities(w, deps));
  auto v = json::Parse(out->str());
  EXPECT_TRUE(v) << out->str();
  return {v ? *v : json::Value(), out->str()};
}

// A missing member becomes "<absent>", which is not valid JSON and so cannot equal a written
// value. The failure message then shows the gap instead of the test dereferencing null.
std::string compact(const json::Value* v) {
  return v == nullptr ? "<absent>" : json::Write(*v);
}

// The whole "data" member when no login is active. It is compared as text, so member order and
// spacing count: the keys stand in alphabetical order with no spaces. The adjacent raw strings
// join into one line.
const char* kFixed =
    R"({"admin_api":false,"api_operations":331,"bitbucket_cloud":true,)"
    R"("credential_types":["api-token","access-token","oauth"],"data_center":false,)"
    R"("mcp_transport":["stdio"],"oauth_modes":{"direct":"available",)"
    R"("official":"release_metadata_unconfigured","organization":"available"},)"
    R"("profile_policies":["read-only","review-write","automation","admin"],)"
    R"("risk_policy_entries":331,"telemetry":false})";

// Both functions capture their values by copy, so the returned record does not depend on the
// arguments staying alive. The resolver ignores what it is given; ResolverSeesTheActiveLogin
// covers the arguments.
capabilitiesDeps fixedDeps(Result<config::RuntimeConfig> rc, credentialLookup found = {}) {
  capabilitiesDeps d;
  d.load = [rc] { return rc; };
  d.resolve = [found](const std::string&, const config::Profile&, const config::ProfileV2*) {
    return found;
  };
  return d;
}

// With no ActiveProfile set, the record has no "authentication" member and there is no warning.
TEST(Capabilities, NoLoginGivesTheFixedRecordOnly) {
  config::RuntimeConfig empty;
  empty.SchemaVersion = "quinda.config.v2";
  capRun r = runWith(fixedDeps(empty));
  EXPECT_EQ(compact(r.envelope.Find("data")), kFixed);
  EXPECT_EQ(compact(r.envelope.Find("warnings")), "[]");
  EXPECT_EQ(compact(r.envelope.Find("command")), "\"capabilities\"");
  EXPECT_EQ(compact(r.envelope.Find("context")), R"({"sources":{}})");
}

// A failed load does not fail the command: the fixed data is still written. The warning is a
// general sentence, and the loader's own text, "config.json: invalid character", does not appear
// in it.
TEST(Capabilities, UnloadableConfigurationIsAWarning) {
  capRun r = runWith(fixedDeps(Fail("config.json: invalid character")));
  EXPECT_EQ(compact(r.envelope.Find("data")), kFixed);
  EXPECT_EQ(compact(r.envelope.Find("warnings")),
            R"(["authentication configuration could not be loaded"])");
}

// An interrupt that ended the credential lookup ends the command as
// interrupted, instead of a record that calls the credential unavailable.
TEST(Capabilities, AnInterruptedLookupIsAnInterrupt) {
  config::Profile v1;
  v1.AuthType = "api-token";
  config::RuntimeConfig rc;
  rc.SchemaVersion = "quinda.config.v1";
  rc.ActiveProfile = "work";
  rc.Profiles["work"] = v1;
  auto out = std::make_shared<output::StringSink>();
  output::Writer w{out, std::make_shared<output::StringSink>(), "json", false};
  // The cancellation is wrapped in another error, so the command has to look through the chain
  // with Is instead of comparing the outermost error.
  Status s = runCapabilities(w, fixedDeps(rc, {"", Error::Wrap("keyring lookup", Canceled())}));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(Canceled()));
  // The failure comes before any output, so a reader never gets half a record or one that
  // contradicts the exit status.
  EXPECT_EQ(out->str(), "");
}

TEST(Capabilities, ActiveLogins) {
  config::Profile v1;
  v1.AuthType = "api-token";
  v1.Policy = "read-only";
  config::RuntimeConfig legacy;
  legacy.SchemaVersion = "quinda.config.v1";
  legacy.ActiveProfile = "work";
  legacy.Profiles["work"] = v1;

  config::ProfileV2 v2;
  v2.AuthType = "oauth";
  v2.Policy = "admin";
  v2.OAuthMode = "direct";
  v2.State = "reauthorization_required";
  config::RuntimeConfig modern;
  modern.SchemaVersion = "quinda.config.v2";
  modern.ActiveProfile = "bot";
  // A v2 login is stored twice under one name: its legacy view in Profiles and the full record in
  // ProfilesV2.
  modern.Profiles["bot"] = config::legacyProfileView(v2);
  modern.ProfilesV2 = std::map<std::string, config::ProfileV2>{{"bot", v2}};

  config::ProfileV2 token;
  token.AuthType = "access-token";
  token.Policy = "automation";
  token.ResourceKind = "repository";
  // Starts from modern, so "bot" is still saved beside "ci". The expected record therefore also
  // shows that ActiveProfile selects the login.
  config::RuntimeConfig bound = modern;
  bound.ActiveProfile = "ci";
  bound.Profiles["ci"] = config::legacyProfileView(token);
  (*bound.ProfilesV2)["ci"] = token;

  // The active name has no saved entry. The record still carries the name, with empty auth_type
  // and policy.
  config::RuntimeConfig dangling = legacy;
  dangling.ActiveProfile = "gone";

  struct Case {
    const char* name;
    config::RuntimeConfig rc;
    // What the resolver returns: a source with an empty error, or an empty source with an error.
    // An error shows as source "unavailable", credential_available false and the repair warning.
    credentialLookup found;
    // Exact text of "authentication". The v2 rows have "state" even when it is empty, while the v1
    // rows lack it; oauth_mode and resource_kind appear only in the row that sets them.
    std::string auth;
    std::string warnings;
  };
  const Case cases[] = {
      {"v1, keychain entry missing",
       legacy,
       {"", Error::Msg("credential_vault_unavailable")},
       R"({"auth_type":"api-token","config_schema":"quinda.config.v1",)"
       R"("credential_available":false,"credential_source":"unavailable",)"
       R"("policy":"read-only","profile":"work"})",
       R"(["the active authentication profile requires repair"])"},
      {"v1 from the environment",
       legacy,
       {"environment", Error()},
       R"({"auth_type":"api-token","config_schema":"quinda.config.v1",)"
       R"("credential_available":true,"credential_source":"environment",)"
       R"("policy":"read-only","profile":"work"})",
       "[]"},
      {"v2 needing repair",
       modern,
       {"", Error::Msg("profile is not active and requires authentication repair")},
       R"({"auth_type":"oauth","config_schema":"quinda.config.v2",)"
       R"("credential_available":false,"credential_source":"unavailable","oauth_mode":"direct",)"
       R"("policy":"admin","profile":"bot","state":"reauthorization_required"})",
       R"(["the active authentication profile requires repair"])"},
      {"v2 access token",
       bound,
       {"credential_vault", Error()},
       R"({"auth_type":"access-token","config_schema":"quinda.config.v2",)"
       R"("credential_available":true,"credential_source":"credential_vault",)"
       R"("policy":"automation","profile":"ci","resource_kind":"repository","state":""})",
       "[]"},
      {"active login not saved",
       dangling,
       {"", Error::Msg("missing")},
       R"({"auth_type":"","config_schema":"quinda.config.v1",)"
       R"("credential_available":false,"credential_source":"unavailable",)"
       R"("policy":"","profile":"gone"})",
       R"(["the active authentication profile requires repair"])"},
  };
  for (const Case& c : cases) {
    capRun r = runWith(fixedDeps(c.rc, c.found));
    const json::Value* data = r.envelope.Find("data");
    // Must stop the test here, since data is dereferenced below.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(compact(data->Find("authentication")), c.auth) << c.name;
    EXPECT_EQ(compact(r.envelope.Find("warnings")), c.warnings) << c.name;
    EXPECT_EQ(compact(data->Find("oauth_modes")),
              R"({"direct":"available","official":"release_metadata_unconfigured",)"
              R"("organization":"available"})");
  }
}

TEST(Capabilities, ResolverSeesTheActiveLogin) {
  config::ProfileV2 v2;
  v2.AuthType = "oauth";
  v2.Policy = "admin";
  config::RuntimeConfig rc;
  rc.SchemaVersion = "quinda.config.v2";
  rc.ActiveProfile = "bot";
  rc.Profiles["bot"] = config::legacyProfileView(v2);
  rc.ProfilesV2 = std::map<std::string, config::ProfileV2>{{"bot", v2}};
  capabilitiesDeps d;
  d.load = [rc] { return Result<config::RuntimeConfig>(rc); };
  // Records the resolver's arguments as name/policy/type. "bot/admin/oauth" needs the policy from
  // the legacy view and a non-null v2 pointer; a null one would give "none" at the end.
  std::string seen;
  d.resolve = [&](const std::string& name, const config::Profile& v1, const config::ProfileV2* p) {
    seen = name + "/" + v1.Policy + "/" + (p ? p->AuthType : "none");
    return credentialLookup{"credential_vault", Error()};
  };
  runWith(d);
  EXPECT_EQ(seen, "bot/admin/oauth");
}

TEST(Capabilities, CommandThroughTheApp) {
  testing::TestApp t;
  testsupport::TempDir dir;
  t.app->usageDirectory = dir / "quinda";
  t.app->runtimeLoader = [] { return Result<config::RuntimeConfig>(Fail("broken")); };
  // The run succeeds although the loader fails, and the warning reaches the jsonl output.
  ASSERT_TRUE(t.Run({"capabilities", "-o", "jsonl"}));
  EXPECT_NE(t.out->str().find(R"("warnings":["authentication configuration could not be loaded"])"),
            std::string::npos)
      << t.out->str();
}

}  // namespace
}  // namespace quinda::app

/*
 * Checks the wording of the history sentence, the reading of a report through a replaceable
 * source, and the enrichment of a doctor error. The sources are lambdas with fixed answers, so the
 * reports do not come from a keychain. The enrichment tests cover a login taken from a session and
 * one resolved from configuration, and compare error nodes to show when nothing was changed.
 */
#include "internal/app/auth/oauth_diagnostics.hpp"

#include <gtest/gtest.h>

#include "internal/app/session/context_testing.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {
namespace {

using testsupport::V2Config;
namespace ct = config::testing;

// Time, stage and outcome are fixed, so the expected sentences differ only through the arguments.
// Zero statuses and an empty correlation are the values the message leaves out.
auth::OAuthFailureReport Available(std::string category, int64_t http = 0, int64_t upstream = 0,
                                   std::string correlation = "") {
  auth::OAuthFailureRecord r;
  r.SchemaVersion = std::string(auth::kOAuthFailureSchema);
  r.RecordedAt = "2025-01-02T03:04:05Z";
  r.Stage = "exchange";
  r.Category = std::move(category);
  r.Outcome = "confirmed_rejected";
  r.HTTPStatus = http;
  r.UpstreamStatus = upstream;
  r.CorrelationID = std::move(correlation);
  return {"available", r};
}

TEST(OAuthDiagnosticMessage, Sentences) {
  struct Case {
    auth::OAuthFailureReport report;
    std::string want;
  };
  // The third and fourth cases are malformed reports: a status without its record, and an unknown
  // status. Both must give the short text. The server_error case sets 502 and 503 to show that the
  // two statuses are not mixed up.
  std::vector<Case> cases = {
      {{"none", std::nullopt}, "OAuth refresh history: no recorded failure."},
      {{"unavailable", std::nullopt},
       "OAuth refresh history: unavailable; the credential vault could not provide valid "
       "evidence."},
      {{"available", std::nullopt}, "OAuth refresh history: unavailable."},
      {{"strange", std::nullopt}, "OAuth refresh history: unavailable."},
      {Available("invalid_client", 401),
       "Last recorded OAuth refresh failure (historical): 2025-01-02T03:04:05Z; exchange; invalid "
       "client; confirmed_rejected. HTTP status: 401. For that recorded failure, contact the "
       "OAuth service operator. Current recovery instructions still apply."},
      {Available("invalid_grant"),
       "Last recorded OAuth refresh failure (historical): 2025-01-02T03:04:05Z; exchange; invalid "
       "grant; confirmed_rejected."},
      {Available("server_error", 502, 503, "req-12345678"),
       "Last recorded OAuth refresh failure (historical): 2025-01-02T03:04:05Z; exchange; server "
       "error; confirmed_rejected. HTTP status: 502. Provider status: 503. Correlation ID: "
       "req-12345678."},
  };
  for (const Case& c : cases) EXPECT_EQ(oauthDiagnosticMessage(c.report), c.want);
}

TEST(ReadOAuthDiagnostic, ReplacementSourceWins) {
  std::string asked;
  auto report = readOAuthDiagnostic(
      [&asked](const std::string& name) {
        asked = name;
        return auth::OAuthFailureReport{"none", std::nullopt};
      },
      "work");
  ASSERT_TRUE(report);
  EXPECT_EQ(asked, "work");
  EXPECT_EQ(report->RecordStatus, "none");
}

TEST(ReadOAuthDiagnostic, NoSourceIsAWiringFault) {
  // The braces make an empty std::function, the form a source takes when nobody has set it.
  auto report = readOAuthDiagnostic({}, "work");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().Message(),
            "internal error: the OAuth refresh history reader is not wired into this command");
}

// Holds one OAuth login, which is the default, and one token login. The source has a failure to
// report for whatever login is asked, so an unchanged error means enrichment was skipped and not
// that there was no history.
struct Doctor : ::testing::Test {
  testing::TestApp t;
  testing::FakeBitbucket fake;
  config::RuntimeConfig rc =
      V2Config({{"oauth", ct::DirectOAuthProfile()}, {"token", ct::APITokenProfile()}}, "oauth");
  oauthDiagnosticSource source = [](const std::string&) {
    return Available("invalid_client", 401);
  };
  void SetUp() override {
    // Reads the fixture's configuration at call time, through this.
    t.app->runtimeLoader = [this]() -> Result<config::RuntimeConfig> { return rc; };
  }
};

TEST_F(Doctor, OAuthSessionFailureGainsTheReportAndKeepsItsRecord) {
  // The record is kept in a variable so that the test can look at it again after the call.
  auto rec = clierr::New("upstream_http_401", "Bitbucket returned HTTP 401", 3);
  rec->Upstream = json::Value::String("denied");
  rec->Reconciliation = {"quinda auth doctor"};
  Error in = clierr::ToError(rec);
  auto session = testing::SessionFor(fake, rc, "oauth");
  Error out = doctorErrorWithOAuthHistory(*t.app, in, &session, source);
  const clierr::Error* got = clierr::Find(out);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, "upstream_http_401");
  EXPECT_EQ(clierr::Exit(out), 3);
  ASSERT_TRUE(got->Upstream);
  EXPECT_EQ(json::Write(*got->Upstream->Find("current_error")), "\"denied\"");
  EXPECT_EQ(json::Write(*got->Upstream->Find("oauth_refresh_diagnostic")->Find("record_status")),
            "\"available\"");
  // The history sentence is appended, so existing advice keeps its place in front.
  ASSERT_EQ(got->Reconciliation.size(), 2u);
  EXPECT_EQ(got->Reconciliation[0], "quinda auth doctor");
  EXPECT_EQ(got->Reconciliation[1].rfind("Last recorded OAuth refresh failure", 0), 0u);
  // The record that came in is not changed.
  EXPECT_EQ(rec->Reconciliation.size(), 1u);
  // Holds because the incoming error was set as the cause of the new one.
  EXPECT_TRUE(out.Is(in));
}

TEST_F(Doctor, NonOAuthLoginsAreUnchanged) {
  Error in = clierr::ToError(clierr::New("x", "y", 4));
  auto session = testing::SessionFor(fake, rc, "token");
  // Comparing nodes proves that the same error came back, where comparing texts would also accept
  // a copy.
  EXPECT_EQ(doctorErrorWithOAuthHistory(*t.app, in, &session, source).Node(), in.Node());
  // With no session, the profile flag decides the login, and here it overrides the OAuth default.
  t.app->Profile = "token";
  EXPECT_EQ(doctorErrorWithOAuthHistory(*t.app, in, nullptr, source).Node(), in.Node());
  EXPECT_FALSE(doctorErrorWithOAuthHistory(*t.app, Error(), nullptr, source));
}

TEST_F(Doctor, WithoutASessionTheResolvedLoginIsUsedAndPlainErrorsBecomeInternal) {
  // This error carries no structured record, so a general one with exit 2 is made for it. No
  // profile flag is set, which leaves the configuration's default, the OAuth login.
  Error in = Error::Msg("keychain exploded");
  Error out = doctorErrorWithOAuthHistory(*t.app, in, nullptr, source);
  const clierr::Error* got = clierr::Find(out);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Code, "internal_error");
  EXPECT_EQ(got->Message, "unexpected internal error");
  EXPECT_EQ(clierr::Exit(out), 2);
  // The incoming error had no upstream data, so that key must be absent and not merely empty.
  EXPECT_EQ(got->Upstream->Find("current_error"), nullptr);
  EXPECT_NE(got->Upstream->Find("oauth_refresh_diagnostic"), nullptr);
}

TEST_F(Doctor, UnreadableConfigurationLeavesTheErrorAlone) {
  // Replaces the loader from SetUp. A failure to load must not hide the error the user already
  // has.
  t.app->runtimeLoader = [] { return Result<config::RuntimeConfig>(Fail("broken")); };
  Error in = clierr::ToError(clierr::New("x", "y", 4));
  EXPECT_EQ(doctorErrorWithOAuthHistory(*t.app, in, nullptr, source).Node(), in.Node());
}

}  // namespace
}  // namespace quinda::app

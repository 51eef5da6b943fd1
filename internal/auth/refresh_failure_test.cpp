/*
 * Tests the refresh failure record from reduction to storage. The first group builds error chains
 * by hand and checks which parts end up in the record, with a fixed clock so that the time is
 * known. The second uses an in-memory vault that can be told to fail, and covers saving, reading
 * back, refusing malformed items and annotating the error when saving is impossible. Stored text
 * is compared literally in places, so a change to field names or order shows up here.
 */
#include "internal/auth/refresh_failure.hpp"

#include <gtest/gtest.h>

#include "internal/auth/layout.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/auth/refresh_testing.hpp"
#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::auth {
namespace {

using testing::FixedClock;

// 2026-12-13T22:13:40Z and a little more.
const FixedClock kClock(1797200020);

// Message and exit code are fillers, as the reduction does not read them. The result is a shared
// record that a test can still change before turning it into an Error.
clierr::Record rec(std::string code, std::string outcome = "") {
  auto r = clierr::New(std::move(code), "m", 3);
  r->Outcome = std::move(outcome);
  return r;
}

// The shape that the reduction looks for: an object with the service's code as text under "error".
json::Value upstreamError(const std::string& code) {
  json::Value v = json::Value::MakeObject();
  v.Set("error", json::Value::String(code));
  return v;
}

// With no record in the chain, nothing replaces the starting values, and the result must still be
// a valid record that can be saved.
TEST(OAuthFailureFromError, ErrorWithoutRecordIsExchangeUnknown) {
  auto r = oauthFailureFromError(Error::Msg("plain"), kClock);
  EXPECT_EQ(r.SchemaVersion, "quinda.oauth-refresh-failure.v1");
  EXPECT_EQ(r.RecordedAt, "2026-12-13T22:13:40Z");
  EXPECT_EQ(r.Stage, "exchange");
  EXPECT_EQ(r.Category, "exchange_unknown");
  EXPECT_EQ(r.Outcome, "outcome_unknown");
  EXPECT_EQ(r.HTTPStatus, 0);
  EXPECT_EQ(r.UpstreamStatus, 0);
  EXPECT_EQ(r.CorrelationID, "");
  EXPECT_TRUE(validOAuthFailure(r));
}

// Several codes match more than one rule and so fix the order of the rules:
// "credential_scope_missing" must be a scope mismatch although it starts with "credential_".
// "oauth_refresh_journal_unavailable" is a persistence failure, since the connection rule compares
// the whole code and not a part of it. The last row matches no rule and keeps the default.
TEST(OAuthFailureFromError, FirstRecordCodeDecidesStageAndCategory) {
  struct Case {
    std::string code, stage, category;
  } cases[] = {
      {"oauth_refresh_account_mismatch", "verification", "account_mismatch"},
      {"oauth_token_scope_mismatch", "verification", "scope_mismatch"},
      {"credential_scope_missing", "verification", "scope_mismatch"},
      {"oauth_identity_probe_failed", "verification", "identity_verification_failed"},
      {"oauth_post_refresh_verification_unknown", "verification", "identity_verification_failed"},
      {"credential_transition_conflict", "persistence", "persistence_failed"},
      {"oauth_refresh_journal_unavailable", "persistence", "persistence_failed"},
      {"oauth_refresh_config_activation_unknown", "persistence", "persistence_failed"},
      {"oauth_refresh_unavailable", "exchange", "connection_unavailable"},
      {"oauth_refresh_canceled", "exchange", "canceled"},
      {"oauth_exchange_response_too_large", "exchange", "response_invalid"},
      {"oauth_exchange_outcome_unknown", "exchange", "exchange_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The wrapper shows that the code is taken from the first record in the chain, even when the
    // outermost error is none.
    auto r = oauthFailureFromError(Error::Wrap("ctx", clierr::ToError(rec(c.code))), kClock);
    EXPECT_EQ(r.Stage, c.stage);
    EXPECT_EQ(r.Category, c.category);
  }
}

// "confirmed" is close to an accepted word but not one of them, so it is recorded as unknown, just
// as an empty outcome is.
TEST(OAuthFailureFromError, OutcomeIsCopiedOnlyWhenItIsKnown) {
  struct Case {
    std::string given, recorded;
  } cases[] = {{"not_sent", "not_sent"},
               {"confirmed_rejected", "confirmed_rejected"},
               {"confirmed", "outcome_unknown"},
               {"", "outcome_unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(oauthFailureFromError(clierr::ToError(rec("x", c.given)), kClock).Outcome,
              c.recorded);
  }
}

// Three parts: an exchange category is replaced by the upstream code, a verification category is
// not, and then each upstream code is tried by itself.
TEST(OAuthFailureFromError, UpstreamCodesRefineOnlyTheExchangeStage) {
  auto unavailable = rec("oauth_refresh_unavailable", "not_sent");
  // The record's code alone would give "connection_unavailable"; the upstream code is more exact
  // and replaces it.
  unavailable->Upstream = upstreamError("invalid_grant");
  EXPECT_EQ(oauthFailureFromError(clierr::ToError(unavailable), kClock).Category, "invalid_grant");

  // The scope code puts the record in the verification stage, where upstream codes no longer
  // count.
  auto scope = rec("oauth_token_scope_mismatch");
  scope->Upstream = upstreamError("invalid_grant");
  EXPECT_EQ(oauthFailureFromError(clierr::ToError(scope), kClock).Category, "scope_mismatch");

  struct Case {
    std::string upstream, category;
  } cases[] = {{"rate_limited", "rate_limited"},
               {"invalid_scope", "invalid_scope"},
               {"invalid_client", "invalid_client"},
               {"connection_unavailable", "connection_unavailable"},
               {"request_canceled", "canceled"},
               {"response_unreadable", "response_invalid"},
               {"response_invalid", "response_invalid"},
               {"something_else", "exchange_unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    // This code matches none of the classification rules, so the category starts as
    // "exchange_unknown" and any other result comes from the upstream code. "something_else" is
    // not recognised and leaves it there.
    auto r = rec("oauth_broker_refresh_failed");
    r->Upstream = upstreamError(c.upstream);
    EXPECT_EQ(oauthFailureFromError(clierr::ToError(r), kClock).Category, c.category);
  }
}

// Outer records are visited first, and each recognised upstream code overwrites the one before.
// The inner "rate_limited" is therefore the one that stays.
TEST(OAuthFailureFromError, LaterRecordsInTheChainOverrideUpstreamCodes) {
  auto inner = rec("inner");
  inner->Upstream = upstreamError("rate_limited");
  auto outer = clierr::Wrap("oauth_exchange_outcome_unknown", "m", 10, clierr::ToError(inner));
  outer->Upstream = upstreamError("invalid_grant");
  EXPECT_EQ(oauthFailureFromError(clierr::ToError(outer), kClock).Category, "rate_limited");
}

// The rows sit on the limits. Statuses 99 and 600 are just outside the range, 100 and 599 just
// inside. Traces of 7 and 129 characters are refused, those of 8 and 128 are kept, and the one
// with a space is refused though its length is right.
TEST(OAuthFailureFromError, StatusesAndTraceAreTakenOnlyInRange) {
  struct Case {
    int status;
    std::string trace;
    int64_t want_status;
    std::string want_trace;
  } cases[] = {
      {99, "abcdefg", 0, ""},
      {600, std::string(129, 'a'), 0, ""},
      {100, "abc defgh", 100, ""},
      {599, "abcdefgh", 599, "abcdefgh"},
      {503, std::string(128, 'Z'), 503, std::string(128, 'Z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = rec("x");
    r->HTTPStatus = c.status;
    r->TraceID = c.trace;
    auto got = oauthFailureFromError(clierr::ToError(r), kClock);
    EXPECT_EQ(got.HTTPStatus, c.want_status);
    EXPECT_EQ(got.CorrelationID, c.want_trace);
    // An unusable status or trace is left out, so it never makes the whole record invalid.
    EXPECT_TRUE(validOAuthFailure(got));
  }
}

// The outer trace contains a space and is passed over, which leaves the field free for the inner
// record's. The status likewise comes from the inner record, since none was set on the outer one.
TEST(OAuthFailureFromError, BadTraceLeavesRoomForALaterOne) {
  auto inner = rec("inner");
  inner->TraceID = "good-trace-1";
  inner->HTTPStatus = 502;
  auto outer = clierr::Wrap("outer", "m", 3, clierr::ToError(inner));
  outer->TraceID = "bad trace";
  auto got = oauthFailureFromError(clierr::ToError(outer), kClock);
  EXPECT_EQ(got.CorrelationID, "good-trace-1");
  EXPECT_EQ(got.HTTPStatus, 502);
}

// The status is accepted only as a JSON number: 400 is copied, while the text "400" counts as
// absent and gives 0.
TEST(OAuthFailureFromError, UpstreamStatusComesFromTheTextToAnyForm) {
  auto r = rec("oauth_exchange_rejected", "confirmed_rejected");
  json::Value up = upstreamError("invalid_grant");
  up.Set("http_status", json::Value::Int(400));
  r->Upstream = up;
  EXPECT_EQ(oauthFailureFromError(clierr::ToError(r), kClock).UpstreamStatus, 400);

  auto text = rec("oauth_exchange_rejected");
  json::Value as_text = upstreamError("invalid_grant");
  as_text.Set("http_status", json::Value::String("400"));
  text->Upstream = as_text;
  EXPECT_EQ(oauthFailureFromError(clierr::ToError(text), kClock).UpstreamStatus, 0);
}

TEST(OAuthFailureFromError, OnlySixteenErrorsAreExaminedButTheFirstRecordIsFoundAtAnyDepth) {
  auto deep = rec("oauth_refresh_account_mismatch", "not_sent");
  deep->HTTPStatus = 503;
  deep->TraceID = "deep-trace-id";
  Error e = clierr::ToError(deep);
  // 19 wrappers make the record the 20th error in the chain. The walk ends after 16, so its status
  // and trace are not seen, but category and outcome come from a separate search without that
  // limit.
  for (int i = 0; i < 19; ++i) e = Error::Wrap("layer", e);
  auto got = oauthFailureFromError(e, kClock);
  EXPECT_EQ(got.Category, "account_mismatch");
  EXPECT_EQ(got.Outcome, "not_sent");
  EXPECT_EQ(got.HTTPStatus, 0);
  EXPECT_EQ(got.CorrelationID, "");

  Error shallow = clierr::ToError(deep);
  // With 15 wrappers the record is the 16th error, the last one that the walk examines.
  for (int i = 0; i < 15; ++i) shallow = Error::Wrap("layer", shallow);
  EXPECT_EQ(oauthFailureFromError(shallow, kClock).HTTPStatus, 503);
}

// Each test starts with an empty vault and works on the profile "work".
class FailureRecordTest : public ::testing::Test {
 protected:
  std::string Account() const { return oauthRefreshFailureAccount("work"); }
  // Puts raw text under the failure account without the writer's checks, so that the reader can be
  // shown items the writer would not produce.
  void Store(const std::string& text) { vault_.Put(Account(), text); }
  MemoryVault vault_;
};

TEST_F(FailureRecordTest, SavedRecordIsCompactAndReadsBack) {
  auto r = rec("oauth_exchange_rejected", "confirmed_rejected");
  r->HTTPStatus = 400;
  r->TraceID = "trace-0123";
  ASSERT_TRUE(recordOAuthFailureWithVault(&vault_, "work", clierr::ToError(r), kClock));
  auto stored = vault_.Get(kVaultService, Account());
  ASSERT_TRUE(stored);
  // The exact text fixes the field order and the absence of spaces. There is no "upstream_status"
  // because it is zero, and zero or empty optional fields are left out.
  EXPECT_EQ(
      *stored,
      R"({"schema_version":"quinda.oauth-refresh-failure.v1","recorded_at":"2026-12-13T22:13:40Z",)"
      R"("stage":"exchange","category":"exchange_unknown","outcome":"confirmed_rejected",)"
      R"("http_status":400,"correlation_id":"trace-0123"})");
  auto report = oauthRefreshDiagnosticWithVault(&vault_, "work");
  EXPECT_EQ(report.RecordStatus, "available");
  ASSERT_TRUE(report.LastFailure);
  EXPECT_EQ(report.LastFailure->HTTPStatus, 400);
  // rfind with position 0 matches at the start only, so this checks how the report's JSON begins
  // without repeating the record.
  EXPECT_EQ(json::EncodeText(report).rfind(R"({"record_status":"available","last_failure":{)", 0),
            0u);
}

// A null vault, a profile name that fails validation and an unset error are all turned down before
// the vault is used, as the empty item list at the end confirms.
TEST_F(FailureRecordTest, BadInputWritesNothing) {
  const Error e = clierr::ToError(rec("x"));
  EXPECT_EQ(recordOAuthFailureWithVault(nullptr, "work", e).error().Message(),
            "invalid diagnostic input");
  EXPECT_EQ(recordOAuthFailureWithVault(&vault_, "../x", e).error().Message(),
            "invalid diagnostic input");
  EXPECT_EQ(recordOAuthFailureWithVault(&vault_, "work", Error()).error().Message(),
            "invalid diagnostic input");
  EXPECT_TRUE(vault_.Items().empty());
}

// "none" is kept for an item that is not there. A null vault, a bad name, a malformed item and a
// failing vault must all give "unavailable", without a record.
TEST_F(FailureRecordTest, ReaderReportsEveryProblemAsUnavailable) {
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(&vault_, "work").RecordStatus, "none");
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(nullptr, "work").RecordStatus, "unavailable");
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(&vault_, "..").RecordStatus, "unavailable");

  const std::string good =
      R"({"schema_version":"quinda.oauth-refresh-failure.v1","recorded_at":"2026-12-13T22:13:40Z","stage":"exchange","category":"canceled","outcome":"not_sent"})";
  // Shows that the base text is accepted, so each refusal below is due to the one change made to
  // it.
  Store(good);
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(&vault_, "work").RecordStatus, "available");

  // Changes the first match in a copy of the good text; the searched part must occur in it.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // In order: one byte over the size limit, an unknown field, a repeated field, a fraction of a
  // second, an offset in place of "Z", another schema version, a status out of range, a category
  // outside the vocabulary, and text after the object. The offset row names the same instant as
  // the good text and is still refused, because only one spelling of a time is accepted.
  const std::string cases[] = {
      good + std::string(2049 - good.size(), ' '),
      replace(R"("outcome":"not_sent")", R"("outcome":"not_sent","extra":1)"),
      replace(R"("stage":"exchange")", R"("stage":"exchange","stage":"exchange")"),
      replace("22:13:40Z", "22:13:40.5Z"),
      replace("22:13:40Z", "23:13:40+01:00"),
      replace("refresh-failure.v1", "refresh-failure.v2"),
      replace(R"("outcome":"not_sent")", R"("outcome":"not_sent","http_status":600)"),
      replace(R"("category":"canceled")", R"("category":"other")"),
      good + "x",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Store(text);
    auto report = oauthRefreshDiagnosticWithVault(&vault_, "work");
    EXPECT_EQ(report.RecordStatus, "unavailable");
    EXPECT_FALSE(report.LastFailure);
  }
  // Every vault call now fails with an error other than "not found", which must not be reported as
  // "none".
  vault_.FailWhen([](const MemoryVault::Call&) { return true; });
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(&vault_, "work").RecordStatus, "unavailable");
}

TEST_F(FailureRecordTest, ReaderAcceptsTheLargestValidValue) {
  std::string text =
      R"({"schema_version":"quinda.oauth-refresh-failure.v1","recorded_at":"2026-12-13T22:13:40Z","stage":"exchange","category":"canceled","outcome":"not_sent"})";
  // Spaces after a JSON value are allowed, so they fill the text to exactly 2048 bytes without
  // changing its meaning. One more byte is the first refused case in the test above.
  text += std::string(2048 - text.size(), ' ');
  Store(text);
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(&vault_, "work").RecordStatus, "available");
}

TEST_F(FailureRecordTest, RetentionLeavesTheErrorAloneWhenSaved) {
  Error e = clierr::ToError(rec("oauth_exchange_rejected", "confirmed_rejected"));
  const Error before = e;
  retainOAuthFailure(&vault_, "work", e, kClock);
  // Comparing the nodes shows that the error is the very same object, and not an equal copy with
  // notes added.
  EXPECT_EQ(e.Node(), before.Node());
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(&vault_, "work").RecordStatus, "available");
}

TEST_F(FailureRecordTest, WriteReportedFailedButLandedCountsAsSaved) {
  // The first vault call is the write. It stores the text and then reports failure, so only the
  // read-back can tell that the record is there.
  vault_.FailNth(1, MemoryVault::Fault::FailAfterWrite);
  Error e = clierr::ToError(rec("oauth_refresh_unavailable", "not_sent"));
  const Error before = e;
  retainOAuthFailure(&vault_, "work", e, kClock);
  EXPECT_EQ(e.Node(), before.Node());
  EXPECT_EQ(oauthRefreshDiagnosticWithVault(&vault_, "work").LastFailure->Category,
            "connection_unavailable");
}

TEST_F(FailureRecordTest, RetentionAnnotatesACopyWhenTheKeychainRefuses) {
  // Only writes fail. The read-back still works but finds no item, so the record counts as not
  // saved.
  vault_.FailWhen([](const MemoryVault::Call& c) { return c.op == MemoryVault::Op::Set; });
  auto r = rec("oauth_exchange_rejected", "confirmed_rejected");
  r->Message = "OAuth token exchange was rejected; sign in again";
  r->ExitCode = 3;
  r->HTTPStatus = 400;
  r->Reconciliation = {"step"};
  r->Upstream = upstreamError("invalid_grant");
  // The wrapper makes the whole error differ from its first record, which the cause check below
  // depends on.
  Error e = Error::Wrap("outer", clierr::ToError(r));
  const Error before = e;
  retainOAuthFailure(&vault_, "work", e, kClock);

  const clierr::Error* got = clierr::Find(e);
  ASSERT_NE(got, nullptr);
  // The caller's record must not be changed in place, so a different object is expected.
  EXPECT_NE(got, r.get());
  EXPECT_EQ(got->Code, "oauth_exchange_rejected");
  EXPECT_EQ(got->Message, r->Message);
  EXPECT_EQ(got->ExitCode, 3);
  EXPECT_EQ(got->Outcome, "confirmed_rejected");
  EXPECT_EQ(got->HTTPStatus, 400);
  EXPECT_EQ(got->Reconciliation, r->Reconciliation);
  // The cause is the error as it was passed in, with its "outer" wrapper, and not just the record
  // inside it.
  EXPECT_EQ(got->Cause().Node(), before.Node());
  ASSERT_TRUE(got->Upstream);
  // The earlier details move under "refresh_error" and are not merged with the new flag.
  EXPECT_EQ(json::Write(*got->Upstream),
            R"({"diagnostic_recorded":false,"refresh_error":{"error":"invalid_grant"}})");

  // Without a record there is nothing to copy and annotate, so the error stays as it is even
  // though saving failed.
  Error plain = Error::Msg("no record");
  const Error plain_before = plain;
  retainOAuthFailure(&vault_, "work", plain, kClock);
  EXPECT_EQ(plain.Node(), plain_before.Node());
}

// Both failures go to the same account of the profile, so a login keeps its latest failure and no
// history.
TEST_F(FailureRecordTest, NewRecordReplacesTheOld) {
  ASSERT_TRUE(recordOAuthFailureWithVault(&vault_, "work",
                                          clierr::ToError(rec("oauth_refresh_canceled")), kClock));
  ASSERT_TRUE(recordOAuthFailureWithVault(
      &vault_, "work", clierr::ToError(rec("oauth_refresh_account_mismatch")), kClock));
  auto report = oauthRefreshDiagnosticWithVault(&vault_, "work");
  ASSERT_TRUE(report.LastFailure);
  EXPECT_EQ(report.LastFailure->Category, "account_mismatch");
}

}  // namespace
}  // namespace quinda::auth

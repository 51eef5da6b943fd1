/*
 * Checks the OAuth identity rules first as plain functions and then as a real exchange over a test
 * bed. The function tests feed literal JSON bodies, scope headers and token scope texts to the
 * verifier and its helpers, and compare results, error codes, exit codes and exact messages. The
 * probe tests share a fixture that starts a fake API behind a proxy and a client bound to it; a
 * test adds a route before it probes, then looks at the outcome and at what the fake received.
 * Messages, codes and exit codes are compared literally, so a change of wording in the
 * implementation must be repeated here.
 */
#include "internal/auth/oauth_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auth/oauth_testing.hpp"
#include "internal/clierr/error.hpp"
#include "tests/support/error_record.hpp"
#include "tests/testbed/net.hpp"

namespace quinda::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The braces belong to the value: the same digits without them are refused in the failure table
// below.
constexpr const char* kUUID = "{0a1b2c3d-0000-4000-8000-00000000abcd}";

// Splices extra in just before the closing brace, so a non-empty extra has to begin with a comma:
// `,"display_name":"Ada"` gives an object with two members.
std::string userBody(std::string extra = "") {
  return std::string(R"({"uuid":")") + kUUID + "\"" + extra + "}";
}

// Builds exactly one scope header; cases that need none or two write out their Headers themselves.
httpx::Headers scopeHeader(std::string value) {
  return httpx::Headers{{"X-OAuth-Scopes", value}};
}

using testsupport::MustRecord;

// Runs the whole verifier, so a row covers header parsing, legacy names, one-level implication and
// the policy comparison together. A row with an empty missing list must succeed; the others must
// fail and still name the account.
TEST(VerifyOAuthIdentity, ScopesAgainstPolicies) {
  struct Case {
    const char* name;
    std::string header;
    std::string policy;
    // Compared as a list, so the order matters: it has to follow the policy's order, not that of
    // the header.
    std::vector<std::string> missing;
  };
  // The read-only rows show how implication works. pullrequest:write yields both pullrequest and
  // repository, so account, pipeline and pullrequest:write are enough. project:write yields
  // project but stops there: the repository that project would imply is not added, and pullrequest
  // and repository are both missing. Where project:write stands beside pullrequest, the row passes
  // because pullrequest supplies repository.
  std::vector<Case> cases = {
      {"review-write exact", "account, pipeline, pullrequest:write", "review-write", {}},
      {"review-write lacks pipeline", "account,pullrequest:write", "review-write", {"pipeline"}},
      {"pipeline:write implies pipeline",
       "account,pipeline:write,pullrequest:write",
       "review-write",
       {}},
      {"read-only through pullrequest:write",
       "account,pipeline,pullrequest:write",
       "read-only",
       {}},
      {"project implies repository only", "account,pipeline,project", "read-only", {"pullrequest"}},
      {"project:write implies project, not repository",
       "account,pipeline,pullrequest,project:write",
       "read-only",
       {}},
      {"implication is one level",
       "account,pipeline,project:write",
       "read-only",
       {"pullrequest", "repository"}},
      {"legacy read and write",
       "read:repository:bitbucket-legacy,account,pipeline,"
       "write:pullrequest:bitbucket-legacy",
       "read-only",
       {}},
      {"legacy of four parts stays",
       "account,pipeline,read:pullrequest:bitbucket-legacy:x",
       "read-only",
       {"pullrequest", "repository"}},
      {"legacy with digit name stays",
       "account,pipeline,pullrequest,read:1repo:bitbucket-legacy",
       "read-only",
       {}},
      {"offline_access satisfies nothing",
       "offline_access",
       "automation",
       {"account", "pipeline:write", "pullrequest:write"}},
      {"account:write implies account",
       "account:write,pipeline:write,pullrequest:write",
       "admin",
       {}},
      {"write does not satisfy write of another",
       "account,pipeline,pullrequest:write",
       "automation",
       {"pipeline:write"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The body has a display name in both kinds of row, so the label check on success and its
    // absence on failure depend on the verdict alone.
    auto got = VerifyOAuthIdentity(userBody(R"(,"display_name":"Ada")"), scopeHeader(tc.header),
                                   tc.policy);
    EXPECT_EQ(got.identity.MissingScopes, tc.missing);
    // The policy's list and the UUID are checked ahead of the branch because a missing-scope
    // failure must fill them in too.
    EXPECT_EQ(got.identity.RequiredScopes, requiredOAuthScopes(tc.policy));
    EXPECT_EQ(got.identity.AccountUUID, kUUID);
    if (tc.missing.empty()) {
      EXPECT_TRUE(got.ok()) << got.error.Message();
      EXPECT_EQ(got.identity.AccountLabel, "Ada");
    } else {
      ASSERT_FALSE(got.ok());
      const clierr::Error& e = MustRecord(got.error);
      EXPECT_EQ(e.Code, "credential_scope_missing");
      // Missing scopes exit with 4, unlike the 3 used when the answer itself is malformed, so
      // callers can tell a working token with too few rights from an unusable reply.
      EXPECT_EQ(e.ExitCode, 4);
      EXPECT_EQ(e.Outcome, "confirmed_rejected");
      std::string list;
      // Rebuilds the list as the message prints it: for the one-level row, "pullrequest,
      // repository".
      for (const auto& m : tc.missing) list += (list.empty() ? "" : ", ") + m;
      EXPECT_EQ(e.Message, "OAuth consumer is missing required Bitbucket scopes: " + list);
      // A name was in the body, yet a failure for missing scopes leaves the label empty.
      EXPECT_FALSE(got.identity.AccountLabel);
    }
  }
}

// Scopes holds what the header said, not what it implies: blanks around commas are trimmed and the
// list is sorted, but offline_access stays although it satisfies nothing, and the repository
// implied by pullrequest:write is not added.
TEST(VerifyOAuthIdentity, ScopesAreSortedAsReported) {
  auto got = VerifyOAuthIdentity(userBody(),
                                 scopeHeader(" pullrequest:write ,offline_access,account,pipeline"),
                                 "review-write");
  ASSERT_TRUE(got.ok()) << got.error.Message();
  EXPECT_THAT(got.identity.Scopes,
              ElementsAre("account", "offline_access", "pipeline", "pullrequest:write"));
  EXPECT_THAT(got.identity.MissingScopes, IsEmpty());
}

// Fixes which fault is reported when several are present: policy, then document, then UUID, then
// the number of scope headers, then their content. The row with a bad policy also has a body that
// is not JSON, and the row without a UUID has no scope header either; in both the earlier check
// must win.
TEST(VerifyOAuthIdentity, FailuresInTheirOrder) {
  struct Case {
    const char* name;
    std::string body;
    httpx::Headers headers;
    std::string policy;
    std::string code;
    int exit;
    std::string message;
  };
  // Satisfies read-only in full, so a row using it fails because of its policy or body and not
  // because of scopes.
  const httpx::Headers good = scopeHeader("account,pipeline,pullrequest,repository");
  const std::string invalidDoc = "Bitbucket returned an invalid OAuth identity document";
  const std::string noUUID = "Bitbucket OAuth identity omitted a valid account UUID";
  const std::string badHeader = "Bitbucket returned an invalid OAuth scope header";
  const std::string one = "Bitbucket did not report exactly one OAuth scope header";
  // Some rows sit right at a limit. The misplaced dash keeps the UUID at its normal length, so a
  // length check alone would let it through. The two scope headers differ in letter case but count
  // as the same name, which makes two. The long scope is one letter plus 64 more, 65 in all, one
  // above the limit.
  std::vector<Case> cases = {
      {"policy first", "not json", good, "Read-Only", "oauth_policy_invalid", 2,
       "invalid profile policy \"Read-Only\""},
      {"repeated key", R"({"uuid":"x","uuid":"y"})", good, "read-only", "oauth_identity_invalid", 3,
       invalidDoc},
      {"array", "[1]", good, "read-only", "oauth_identity_invalid", 3, invalidDoc},
      {"trailing text", userBody() + " x", good, "read-only", "oauth_identity_invalid", 3,
       invalidDoc},
      {"invalid UTF-8", std::string(R"({"uuid":")") + kUUID + R"(","n":"\xff"})", good, "read-only",
       "oauth_identity_invalid", 3, invalidDoc},
      {"no uuid, before scopes",
       R"({"name":"x"})",
       {},
       "read-only",
       "oauth_identity_invalid",
       3,
       noUUID},
      {"uuid number", R"({"uuid":5})", good, "read-only", "oauth_identity_invalid", 3, noUUID},
      {"uuid without braces", R"({"uuid":"0a1b2c3d-0000-4000-8000-00000000abcd"})", good,
       "read-only", "oauth_identity_invalid", 3, noUUID},
      {"uuid dash misplaced", R"({"uuid":"{0a1b2c3d0-000-4000-8000-00000000abcd}"})", good,
       "read-only", "oauth_identity_invalid", 3, noUUID},
      {"no scope header", userBody(), {}, "read-only", "oauth_scopes_missing", 3, one},
      {"two scope headers", userBody(),
       httpx::Headers{{"X-OAuth-Scopes", "account"}, {"x-oauth-scopes", "pipeline"}}, "read-only",
       "oauth_scopes_missing", 3, one},
      {"spaces between scopes", userBody(), scopeHeader("account pipeline"), "read-only",
       "oauth_scopes_invalid", 3, badHeader},
      {"empty item", userBody(), scopeHeader("account,,pipeline"), "read-only",
       "oauth_scopes_invalid", 3, badHeader},
      {"empty value", userBody(), scopeHeader(""), "read-only", "oauth_scopes_invalid", 3,
       badHeader},
      {"upper case", userBody(), scopeHeader("Account"), "read-only", "oauth_scopes_invalid", 3,
       badHeader},
      {"65 characters", userBody(), scopeHeader("a" + std::string(64, 'b')), "read-only",
       "oauth_scopes_invalid", 3, badHeader},
      {"duplicate", userBody(), scopeHeader("account, account"), "read-only",
       "oauth_scopes_invalid", 3, "Bitbucket returned duplicate OAuth scopes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = VerifyOAuthIdentity(tc.body, tc.headers, tc.policy);
    ASSERT_FALSE(got.ok());
    const clierr::Error& e = MustRecord(got.error);
    EXPECT_EQ(e.Code, tc.code);
    EXPECT_EQ(e.ExitCode, tc.exit);
    EXPECT_EQ(e.Message, tc.message);
    // Even when the UUID was already found good, as in the scope header rows, nothing of it may be
    // left in the result.
    EXPECT_EQ(got.identity, OAuthIdentity{});
  }
}

// The accepted side of two limits: hexadecimal digits may be upper case and come back unchanged,
// and a scope of one letter plus 63 more, 64 in all, is still valid. Being unknown to the policy
// does not make a scope an error.
TEST(VerifyOAuthIdentity, UpperCaseUUIDAndLongestScopeAreAccepted) {
  const std::string upper = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
  auto got = VerifyOAuthIdentity(
      R"({"uuid":")" + upper + "\"}",
      scopeHeader("account,pipeline:write,pullrequest:write,a" + std::string(63, 'z')),
      "automation");
  ASSERT_TRUE(got.ok()) << got.error.Message();
  EXPECT_EQ(got.identity.AccountUUID, upper);
  EXPECT_FALSE(got.identity.AccountLabel);
}

// A display name that is unusable for whatever reason listed here falls through to the nickname
// instead of failing or being repaired; a name of 257 bytes is skipped, not shortened to 256.
TEST(AccountLabel, DisplayNameThenNickname) {
  struct Case {
    const char* name;
    std::string members;
    std::optional<std::string> label;
  };
  // The surrogate rows depend on how the JSON escapes are read. A high half without a low one
  // after it, or a low half alone, disqualifies the name, while a proper pair becomes one
  // four-byte UTF-8 character. In the row with two backslashes the first escapes the second, so
  // "ud800" is ordinary text and the name is kept.
  std::vector<Case> cases = {
      {"spaces reduced", R"(,"display_name":"  Ada   Lovelace  ","nickname":"ada")",
       "Ada Lovelace"},
      {"empty display name", R"(,"display_name":"","nickname":"ada")", "ada"},
      {"only white space", R"(,"display_name":" \u00a0 ","nickname":"ada")", "ada"},
      {"null", R"(,"display_name":null,"nickname":"ada")", "ada"},
      {"number", R"(,"display_name":7,"nickname":"ada")", "ada"},
      {"lone high surrogate", R"(,"display_name":"A\ud83d","nickname":"ada")", "ada"},
      {"lone low surrogate", R"(,"display_name":"A\ude00x","nickname":"ada")", "ada"},
      {"high then not low", R"(,"display_name":"\ud83d\u0041","nickname":"ada")", "ada"},
      {"surrogate pair", R"(,"display_name":"Ada \ud83d\ude00","nickname":"ada")",
       "Ada \xf0\x9f\x98\x80"},
      {"escaped backslash before u", R"(,"display_name":"a\\ud800","nickname":"ada")", "a\\ud800"},
      {"over 256 bytes", R"(,"display_name":")" + std::string(257, 'a') + R"(","nickname":"ada")",
       "ada"},
      {"exactly 256 bytes", R"(,"display_name":")" + std::string(256, 'a') + "\"",
       std::string(256, 'a')},
      {"neither", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto raw = rawJSONMembers(userBody(tc.members));
    // Stops here when the body does not parse, since the next check dereferences the result.
    ASSERT_TRUE(raw);
    EXPECT_EQ(AccountLabelFromIdentity(*raw), tc.label);
  }
}

// The JSON escape decodes to a real ESC byte, which could drive the terminal when the label is
// printed. The name is not refused for it: the byte must be gone, but the label still exists and
// starts with A.
TEST(AccountLabel, TerminalEscapesAreMadeVisible) {
  auto raw = rawJSONMembers(userBody(R"(,"display_name":"A\u001b[31mB")"));
  ASSERT_TRUE(raw);
  auto label = AccountLabelFromIdentity(*raw);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->find('\x1b'), std::string::npos);
  EXPECT_EQ(label->front(), 'A');
}

TEST(RawJSONMembers, KeepsEachTopLevelValueAsWritten) {
  auto raw = rawJSONMembers(R"( {"a" : [1, {"b":"}"}] ,"c":"x\u0041","d":{"e":[]},"f":-1.5e3} )");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->at("a"), R"([1, {"b":"}"}])");
  EXPECT_EQ(raw->at("c"), R"("x\u0041")");
  EXPECT_EQ(raw->at("d"), R"({"e":[]})");
  EXPECT_EQ(raw->at("f"), "-1.5e3");
  EXPECT_FALSE(rawJSONMembers("[1]"));
}

// Advisory texts are compared by what they imply, not word for word: pullrequest:write alone
// agrees with a header listing pullrequest:write and repository. It must be equality, though:
// repository against a verified repository:write fails, even though the advisory text claims less.
TEST(AdvisoryScopes, MustAgreeWithTheVerifiedHeader) {
  struct Case {
    const char* name;
    std::string scope;
    std::string scopes;
    std::vector<std::string> verified;
    std::string error;  // empty: passes
  };
  // An absent text and one without content differ: two empty fields pass whatever was verified,
  // but ", ," is an error because it is present and names no scope. In the last row the first
  // field already disagrees with the header, yet the malformed second field is what gets reported,
  // so both are parsed before either is compared.
  std::vector<Case> cases = {
      {"space separated", "account pullrequest:write", "", {"account", "pullrequest:write"}, ""},
      {"commas, tabs and runs",
       " account,\t,pullrequest:write ",
       "",
       {"account", "pullrequest:write"},
       ""},
      {"implications compared", "pullrequest:write", "", {"pullrequest:write", "repository"}, ""},
      {"narrower advisory",
       "repository",
       "",
       {"repository:write"},
       "token response scope metadata does not match the verified scope header"},
      {"only separators", ", ,", "", {"account"}, "token response contains empty scope metadata"},
      {"invalid item",
       "Account",
       "",
       {"account"},
       "token response contains invalid scope metadata"},
      {"duplicate item",
       "account account",
       "",
       {"account"},
       "token response contains duplicate scope metadata"},
      {"both empty pass", "", "", {"anything"}, ""},
      {"scopes field too",
       "account",
       "pipeline",
       {"account"},
       "token response scope metadata does not match the verified scope header"},
      {"parse errors before comparisons",
       "pipeline",
       "Bad",
       {"account"},
       "token response contains invalid scope metadata"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tokenResponse t;
    t.scope = tc.scope;
    t.scopes = tc.scopes;
    Status s = validateAdvisoryTokenScopes(t, tc.verified);
    if (tc.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), tc.error);
    }
  }
}

// A legacy scope has the form action:name:bitbucket-legacy. Reading becomes the bare name, while
// write, admin and delete move behind it as a suffix. An unknown action or a name with capitals
// leaves the text untouched rather than dropping it; offline_access alone yields nothing.
TEST(CanonicalScope, LegacyFormsAndOfflineAccess) {
  EXPECT_EQ(canonicalOAuthScope("read:repository:bitbucket-legacy"), "repository");
  EXPECT_EQ(canonicalOAuthScope("write:pullrequest:bitbucket-legacy"), "pullrequest:write");
  EXPECT_EQ(canonicalOAuthScope("admin:project:bitbucket-legacy"), "project:admin");
  EXPECT_EQ(canonicalOAuthScope("delete:repository:bitbucket-legacy"), "repository:delete");
  EXPECT_EQ(canonicalOAuthScope("other:repository:bitbucket-legacy"),
            "other:repository:bitbucket-legacy");
  EXPECT_EQ(canonicalOAuthScope("read:Repo:bitbucket-legacy"), "read:Repo:bitbucket-legacy");
  EXPECT_EQ(canonicalOAuthScope("offline_access"), std::nullopt);
  EXPECT_EQ(canonicalOAuthScope("pipeline"), "pipeline");
}

// Gives each test a fresh bed and client, so routes and recorded requests do not carry over
// between tests.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_ = testing::OAuthBed::Start();
    // A fatal failure here returns before the null bed is dereferenced, and GoogleTest then skips
    // the test body.
    ASSERT_TRUE(bed_);
    // The client takes its environment from the bed, which is what sends a request for the real
    // API host name through the bed's proxy.
    client_ = std::make_unique<httpx::Client>(httpx::ClientOptions{bed_->Env()});
  }
  IdentityOutcome Probe(std::string token = "at-1", std::string policy = "read-only") {
    return probeOAuthIdentityWithClient(Context::Background(), client_.get(), token, policy);
  }
  // Declared before the client so that it is destroyed after it: members go in reverse order, and
  // the client was built from this bed's environment.
  std::unique_ptr<testing::OAuthBed> bed_;
  std::unique_ptr<httpx::Client> client_;
};

// Looks at both ends of the exchange: the verified identity on this side, and on the other the
// single request with its method, bearer token and Accept header. The proxy's target list shows
// that the request went by way of the proxy.
TEST_F(ProbeTest, SendsOneBearerGetAndVerifiesTheAnswer) {
  bed_->fake->AddRoute(testing::UserRoute("account,pipeline,pullrequest,repository"));
  auto got = Probe();
  ASSERT_TRUE(got.ok()) << got.error.Message();
  EXPECT_EQ(got.identity.AccountUUID, "{0a1b2c3d-0000-4000-8000-00000000abcd}");
  EXPECT_EQ(got.identity.AccountLabel, "Ada Lovelace");
  auto reqs = bed_->RequestsTo(testbed::kApiHost, "/2.0/user");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer at-1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_THAT(bed_->proxy->Targets(), ElementsAre("api.bitbucket.org:443"));
}

// The status decides before the body is looked at: "{}" has no UUID, yet the error is a rejection
// with status and trace rather than an invalid identity.
TEST_F(ProbeTest, RejectedStatusesCarryStatusAndTrace) {
  for (int status : {302, 401, 500}) {
    SCOPED_TRACE(status);
    // The bed lasts for the whole loop, so the previous status's route has to go before the next
    // one is added for the same path.
    bed_->fake->ClearRoutes();
    auto route = testing::UserRoute("account", "{}", status);
    route.reply.headers.emplace_back("Atl-Traceid", "trace-abc-123");
    if (status == 302)
      route.reply.headers.emplace_back("Location", "https://api.bitbucket.org/2.0/user2");
    bed_->fake->AddRoute(route);
    // Recorded requests pile up over the loop, hence a difference and not a total. One more per
    // pass proves that the 302 is not followed to its Location and that the 500 is not retried.
    auto before = bed_->fake->Requests().size();
    auto got = Probe();
    ASSERT_FALSE(got.ok());
    const clierr::Error& e = MustRecord(got.error);
    EXPECT_EQ(e.Code, "oauth_identity_probe_rejected");
    EXPECT_EQ(e.Message, "Bitbucket rejected OAuth identity verification");
    EXPECT_EQ(e.ExitCode, 3);
    EXPECT_EQ(e.HTTPStatus, status);
    EXPECT_EQ(e.TraceID, "trace-abc-123");
    EXPECT_EQ(e.Outcome, "");
    EXPECT_EQ(bed_->fake->Requests().size(), before + 1);
  }
}

// White space after a JSON document is legal, so padding changes the size and nothing else: what
// separates the two halves is one blank.
TEST_F(ProbeTest, BodyCapIs64KiB) {
  std::string exact = userBody();
  // The bare body is 49 bytes, so 65487 blanks bring it to exactly 65536, the largest size
  // accepted.
  exact.append(kMaxIdentityBytes - exact.size(), ' ');
  bed_->fake->AddRoute(testing::UserRoute("account,pipeline,pullrequest,repository", exact));
  auto ok = Probe();
  EXPECT_TRUE(ok.ok()) << ok.error.Message();

  bed_->fake->ClearRoutes();
  bed_->fake->AddRoute(testing::UserRoute("account,pipeline,pullrequest,repository", exact + " "));
  auto over = Probe();
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(MustRecord(over.error).Code, "oauth_identity_probe_invalid");
  EXPECT_EQ(MustRecord(over.error).Message, "Bitbucket OAuth identity response exceeded 64 KiB");
  EXPECT_EQ(MustRecord(over.error).ExitCode, 3);
}

// Takes the two preconditions one at a time: first a good client with an empty token, then a null
// client with a token. Both are the caller's mistake, so they exit with 2 and are marked as not
// sent.
TEST_F(ProbeTest, NothingIsSentWithoutClientOrToken) {
  for (bool with_client : {true, false}) {
    auto got =
        probeOAuthIdentityWithClient(Context::Background(), with_client ? client_.get() : nullptr,
                                     with_client ? "" : "at", "read-only");
    ASSERT_FALSE(got.ok());
    const clierr::Error& e = MustRecord(got.error);
    EXPECT_EQ(e.Code, "oauth_identity_probe_invalid");
    EXPECT_EQ(e.Message, "OAuth identity probe requires an HTTP client and access token");
    EXPECT_EQ(e.ExitCode, 2);
    EXPECT_EQ(e.Outcome, "not_sent");
  }
  // Checked after the loop, so it covers both passes.
  EXPECT_THAT(bed_->fake->Requests(), IsEmpty());
}

// The line break in the token would end the Authorization header and start another one, so the
// request must fail while it is being built.
TEST_F(ProbeTest, TokenThatCannotBeAHeaderIsNotSent) {
  auto got = Probe("at\r\nX-Injected: 1");
  ASSERT_FALSE(got.ok());
  const clierr::Error& e = MustRecord(got.error);
  EXPECT_EQ(e.Code, "oauth_identity_probe_invalid");
  EXPECT_EQ(e.Message, "OAuth identity probe could not be constructed");
  EXPECT_EQ(e.ExitCode, 2);
  EXPECT_EQ(e.Outcome, "not_sent");
  // The message must not repeat any of the token, which is a credential.
  EXPECT_EQ(got.error.Message().find("X-Injected"), std::string::npos);
  EXPECT_THAT(bed_->fake->Requests(), IsEmpty());
}

// The status line and headers arrive whole and the connection closes partway through the body.
// With 200 the body is needed, so the cut is a failed probe; with 401 the head already settles the
// matter, and the rejection keeps its status and trace.
TEST_F(ProbeTest, BodyCutOffAfterTheHead) {
  for (int status : {200, 401}) {
    SCOPED_TRACE(status);
    bed_->fake->ClearRoutes();
    testbed::Route r =
        testing::UserRoute("account,pipeline,pullrequest,repository",
                           R"({"uuid":"{0a1b2c3d-0000-4000-8000-00000000abcd}"})", status);
    r.reply.headers.emplace_back("Atl-Traceid", "trace-0123");
    r.reply.drop = testbed::Drop::kCloseMidBody;
    r.reply.partial_bytes = 5;
    bed_->fake->AddRoute(r);
    auto got = Probe();
    ASSERT_FALSE(got.ok());
    const clierr::Error& e = MustRecord(got.error);
    if (status == 200) {
      EXPECT_EQ(e.Code, "oauth_identity_probe_failed");
      EXPECT_EQ(e.Message,
                "Bitbucket OAuth identity verification was interrupted while reading the response");
      // The transport error has to stay reachable inside the reported one, so callers can still
      // find the cause.
      EXPECT_NE(httpx::AsTransportError(got.error), nullptr);
    } else {
      EXPECT_EQ(e.Code, "oauth_identity_probe_rejected");
      EXPECT_EQ(e.HTTPStatus, status);
      EXPECT_EQ(e.TraceID, "trace-0123");
    }
    EXPECT_EQ(e.ExitCode, 3);
  }
}

// Brackets the limit of 32768 bytes for a response head. A pad of 30720 leaves 2048 bytes for the
// other headers and passes; one of 40960 is over by itself and counts as a transport failure, not
// as a bad answer.
TEST_F(ProbeTest, ResponseHeadsOver32KiBAreNotAccepted) {
  for (std::size_t pad : {std::size_t{30 * 1024}, std::size_t{40 * 1024}}) {
    SCOPED_TRACE(pad);
    bed_->fake->ClearRoutes();
    testbed::Route r = testing::UserRoute("account,pipeline,pullrequest,repository");
    r.reply.headers.emplace_back("X-Pad", std::string(pad, 'p'));
    bed_->fake->AddRoute(r);
    auto got = Probe();
    if (pad < 32768) {
      EXPECT_TRUE(got.ok()) << got.error.Message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(MustRecord(got.error).Code, "oauth_identity_probe_failed");
    EXPECT_NE(httpx::AsTransportError(got.error), nullptr);
  }
}

TEST_F(ProbeTest, TransportFailureAndCancellation) {
  // Serves as the proxy address below, so the connection is refused before anything can reach the
  // API host.
  testbed::RefusingPort refusing;
  httpx::Client dead(httpx::ClientOptions{httpx::FixedEnvironment(
      {{"HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", refusing.Port())}})});
  auto got = probeOAuthIdentityWithClient(Context::Background(), &dead, "at", "read-only");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(MustRecord(got.error).Code, "oauth_identity_probe_failed");
  EXPECT_EQ(MustRecord(got.error).Message, "Bitbucket OAuth identity verification failed");

  Context ctx = Context::Background().WithCancel();
  // Cancelled before the call, so the result does not depend on timing.
  ctx.Cancel();
  auto canceled = probeOAuthIdentityWithClient(ctx, client_.get(), "at", "read-only");
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(MustRecord(canceled.error).Code, "oauth_identity_probe_failed");
  // Cancellation shares its code with other transport failures; the exit code of 130 is what tells
  // them apart.
  EXPECT_EQ(clierr::Exit(canceled.error), 130);
}

}  // namespace
}  // namespace quinda::auth

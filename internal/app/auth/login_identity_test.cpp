/*
 * Checks, against a fake Bitbucket, how a login learns whose account a credential acts for and
 * where a repository sits, and then checks the boundary decision on plain values. A network test
 * installs its answer, calls the function through a client that carries a bearer token, and looks
 * at the result and often at the requests sent since its own start. The boundary tests send
 * nothing: they hold one ancestry fixed and vary the declaration. Expected failures are written as
 * code, message and exit code, so a change of wording can fail a test as well.
 */
#include "internal/app/auth/login_identity.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/app_testing.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/credential.hpp"
#include "internal/auth/oauth_testing.hpp"
#include "internal/clierr/error.hpp"
#include "tests/support/ids.hpp"
#include "tests/testbed/fake_bitbucket.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

using testsupport::kProjectUUID;
using testsupport::kRepoUUID;
using testsupport::kWorkspaceUUID;

// The hex letters are lower case so that the ExpectedOtherCase case can differ from this value in
// letter case alone.
constexpr const char* kIdentityAccount = "{0a1b2c3d-0000-4000-8000-00000000abcd}";
// Well formed on purpose: a case that uses it gets past the shape check and must fail on the
// comparison itself.
constexpr const char* kOther = "{bbbbbbbb-0000-0000-0000-000000000009}";

// The token value matters: tests look for it again as "Bearer resource-token" in the recorded
// Authorization header.
auth::Credential accessToken() {
  auth::Credential c;
  c.Type = "access-token";
  c.AccessToken = "resource-token";
  return c;
}

// One fake Bitbucket behind the proxy for the whole suite; each test sets
// its own routes.
class IdentityBed : public ::testing::Test {
 protected:
  // The static pointer owns the bed until TearDownTestSuite deletes it. A start that gave nothing
  // leaves it null, which SetUp reports before anything uses it.
  static void SetUpTestSuite() { bed_ = auth::testing::OAuthBed::Start().release(); }
  static void TearDownTestSuite() {
    delete bed_;
    // IdentityBed and IdentityAnswers are separate suites that share this pointer and each run
    // this pair, so no stale address may stay behind between them.
    bed_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may use bed_
    // without checking it.
    ASSERT_NE(bed_, nullptr);
    // Without this, an answer installed by an earlier test would still be served, and the 404 in
    // AncestryPassesTheCallsErrorOn depends on no route being left.
    bed_->fake->ClearRoutes();
    // The bed outlives each test, so the count of requests already recorded is kept and Sent
    // starts there: with 3 recorded before, it returns those from index 3 on.
    before_ = bed_->fake->Requests().size();
  }

  bitbucket::ClientOptions Options() const {
    bitbucket::ClientOptions o;
    o.env = bed_->Env();
    return o;
  }
  std::shared_ptr<const bitbucket::Client> ClientFor(const auth::Credential& c) const {
    return bitbucket::Client::New("test", makeSessionCredential(c), Options());
  }
  std::shared_ptr<const bitbucket::Client> Client() const { return ClientFor(accessToken()); }

  // Installs a GET answer for the API host. Call it before the function under test.
  void Answer(const std::string& path, int status, const std::string& body) {
    testbed::Route r = testbed::JsonRoute("GET", path, status, body);
    r.host = testbed::kApiHost;
    bed_->fake->AddRoute(r);
  }
  // The path is fixed, so a test that uses this must ask for "acme/widgets".
  void Repository(const std::string& body) { Answer("/2.0/repositories/acme/widgets", 200, body); }
  std::vector<testbed::RecordedRequest> Sent() const {
    // One copy of the log is taken so that both iterators below belong to the same container.
    auto all = bed_->fake->Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before_), all.end()};
  }

  static auth::testing::OAuthBed* bed_;
  std::size_t before_ = 0;
};
auth::testing::OAuthBed* IdentityBed::bed_ = nullptr;

// --- identity ---------------------------------------------------------------

struct identityCase {
  const char* name;
  std::string body;
  std::string expected;  // --expected-account-uuid
  Failure failure;       // empty code: success
  // Left out in the failure cases, where it is not compared; on success nullopt means the identity
  // must have no label.
  std::optional<std::string> label;
};

// Deriving from IdentityBed gives this suite the same start, stop and route clearing for every
// parameter.
class IdentityAnswers : public IdentityBed, public ::testing::WithParamInterface<identityCase> {};

// Sends one body through the identity check and compares either the proven account or the exact
// failure. The request checks at the end run for both outcomes, so a refusal must also come from
// one single GET, without a second try.
TEST_P(IdentityAnswers, ProvesTheAccountOrRefuses) {
  const identityCase& c = GetParam();
  Answer("/2.0/user", 200, c.body);
  auto got = verifyHumanIdentityWithClient(Context::Background(), Client(), c.expected);
  if (c.failure.code.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->AccountUUID, kIdentityAccount);
    EXPECT_EQ(got->Label, c.label);
    // Absent differs from an empty list here: an empty list would say that the scopes are known
    // and that there are none.
    EXPECT_FALSE(got->EffectiveScopes.has_value());
    EXPECT_FALSE(got->MissingScopes.has_value());
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(FailureOf(got.error()), c.failure);
  }
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/2.0/user");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer resource-token");
}

// For an answer of the right shape whose uuid is null, empty, absent or lacks its braces. A wrong
// JSON type, such as the number 7, is kInvalid instead.
const Failure kMissing{"account_uuid_missing", "Bitbucket did not return a valid account UUID", 7};
const Failure kInvalid{"invalid_upstream_json", "Bitbucket returned an invalid account identity",
                       7};
// Exit 6 sets a wrong account apart from the unusable answers above, which exit with 7.
const Failure kMismatch{"account_uuid_mismatch",
                        "Bitbucket account UUID does not match --expected-account-uuid", 6};
// The two spaces in the display name are deliberate: the expected label has one, so runs of spaces
// must be folded. The nickname is there too, which shows that the display name wins.
const std::string kAda = std::string(R"({"uuid":")") + kIdentityAccount +
                         R"(","display_name":"Ada  Lovelace","nickname":"ada"})";

// The first four cases succeed and cover where the label comes from; then come two mismatches,
// four unusable UUIDs and three answers of the wrong shape. An empty third member means that no
// particular account is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityAnswers,
    ::testing::Values(
        identityCase{"DisplayName", kAda, "", {}, "Ada Lovelace"},
        identityCase{"ExpectedEqual", kAda, kIdentityAccount, {}, "Ada Lovelace"},
        identityCase{"NicknameOnly",
                     std::string(R"({"uuid":")") + kIdentityAccount + R"(","nickname":"ada"})",
                     "",
                     {},
                     "ada"},
        identityCase{"NoName",
                     std::string(R"({"uuid":")") + kIdentityAccount + R"("})",
                     "",
                     {},
                     std::nullopt},
        identityCase{"ExpectedOtherCase", kAda, "{0A1B2C3D-0000-4000-8000-00000000ABCD}",
                     kMismatch},
        identityCase{"ExpectedOther", kAda, kOther, kMismatch},
        identityCase{"UUIDNull", R"({"uuid":null,"display_name":"x"})", "", kMissing},
        identityCase{"UUIDEmpty", R"({"uuid":""})", "", kMissing},
        identityCase{"UUIDAbsent", R"({"display_name":"x"})", "", kMissing},
        identityCase{"UUIDWithoutBraces", R"({"uuid":"0a1b2c3d-0000-4000-8000-00000000abcd"})", "",
                     kMissing},
        identityCase{"UUIDNumber", R"({"uuid":7})", "", kInvalid},
        identityCase{"Array", R"([{"uuid":"x"}])", "", kInvalid},
        identityCase{"NotJSON", "<html>", "", kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// The client's failure must come through with its HTTP status and exit code 3, not be turned into
// one of the identity errors.
TEST_F(IdentityBed, IdentityPassesTheClientsErrorOn) {
  Answer("/2.0/user", 401, R"({"error":{"message":"denied"}})");
  auto got = verifyHumanIdentityWithClient(Context::Background(), Client(), "");
  ASSERT_FALSE(got);
  const clierr::Error* r = clierr::Find(got.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->HTTPStatus, 401);
  EXPECT_EQ(clierr::Exit(got.error()), 3);
}

TEST_F(IdentityBed, IdentityRefusesAnAnswerOverItsCap) {
  // The padding alone is 65536 bytes, so the UUID and the punctuation around it push the body over
  // the cap. The JSON and the UUID are otherwise valid, which leaves the size as the reason to
  // refuse.
  std::string body = std::string(R"({"uuid":")") + kIdentityAccount + R"(","pad":")" +
                     std::string(kMaxAccountIdentityBytes, 'x') + R"("})";
  Answer("/2.0/user", 200, body);
  auto got = verifyHumanIdentityWithClient(Context::Background(), Client(), "");
  ASSERT_FALSE(got);
  EXPECT_NE(clierr::Find(got.error()), nullptr);
}

// --- ancestry ---------------------------------------------------------------

std::string repositoryBody(const std::string& uuid, const std::string& workspace,
                           const std::string& project) {
  // The arguments go in as raw JSON, so a caller can pass null or {} as well as a string; a string
  // must arrive already quoted.
  return R"({"uuid":)" + uuid + R"(,"workspace":)" + workspace + R"(,"project":)" + project +
         R"(,"full_name":"acme/widgets"})";
}
// Adds quotes but escapes nothing, which suffices for the UUID texts used here.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}
std::string uuidObject(const std::string& s) {
  return R"({"uuid":")" + s + "\"}";
}

// All three UUIDs must come out of a single request for the repository, with no further reads of
// the workspace or project.
TEST_F(IdentityBed, AncestryGivesTheThreeUUIDs) {
  Repository(
      repositoryBody(quoted(kRepoUUID), uuidObject(kWorkspaceUUID), uuidObject(kProjectUUID)));
  auto got = verifyRepositoryAncestryWithClient(Context::Background(), Client(), "acme/widgets");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->RepositoryUUID, kRepoUUID);
  EXPECT_EQ(got->WorkspaceUUID, kWorkspaceUUID);
  EXPECT_EQ(got->ProjectUUID, kProjectUUID);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/2.0/repositories/acme/widgets");
}

TEST_F(IdentityBed, AncestryWithCredentialBuildsItsOwnClient) {
  Repository(
      repositoryBody(quoted(kRepoUUID), uuidObject(kWorkspaceUUID), uuidObject(kProjectUUID)));
  auto got =
      verifyRepositoryAncestry(Context::Background(), "acme/widgets", accessToken(), Options());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->RepositoryUUID, kRepoUUID);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer resource-token");
  // The clients made by ClientFor are given the version "test"; the program's own version in this
  // header shows that the function built its client itself.
  EXPECT_EQ(sent[0].Header("User-Agent"), "quinda/" + buildVersion);
}

TEST_F(IdentityBed, AncestryRefusesIncompleteAnswers) {
  const Failure incomplete{"resource_boundary_incomplete",
                           "Bitbucket did not return complete immutable repository ancestry", 7};
  // Each case damages one of the three UUIDs and keeps the other two valid, so no part of the
  // ancestry can be skipped unnoticed.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"project null", repositoryBody(quoted(kRepoUUID), uuidObject(kWorkspaceUUID), "null")},
      {"project without uuid", repositoryBody(quoted(kRepoUUID), uuidObject(kWorkspaceUUID), "{}")},
      {"workspace null", repositoryBody(quoted(kRepoUUID), "null", uuidObject(kProjectUUID))},
      {"repository uuid empty",
       repositoryBody(quoted(""), uuidObject(kWorkspaceUUID), uuidObject(kProjectUUID))},
      {"repository uuid malformed",
       repositoryBody(quoted("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"), uuidObject(kWorkspaceUUID),
                      uuidObject(kProjectUUID))},
      {"project uuid malformed",
       repositoryBody(quoted(kRepoUUID), uuidObject(kWorkspaceUUID), uuidObject("{project}"))},
  };
  for (const auto& [name, body] : cases) {
    // The loop runs inside one test, so SetUp does not clear the routes between cases; the
    // previous body must go before the next is installed.
    bed_->fake->ClearRoutes();
    Repository(body);
    auto got = verifyRepositoryAncestryWithClient(Context::Background(), Client(), "acme/widgets");
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(FailureOf(got.error()), incomplete) << name;
  }
}

// Covers two failures of the call itself: no route at all, then a uuid of the wrong JSON type. The
// second must stay "invalid_upstream_json" and not become "resource_boundary_incomplete", which is
// for readable answers that lack a valid UUID.
TEST_F(IdentityBed, AncestryPassesTheCallsErrorOn) {
  auto got = verifyRepositoryAncestryWithClient(Context::Background(), Client(), "acme/widgets");
  ASSERT_FALSE(got);
  EXPECT_EQ(clierr::Exit(got.error()), 5);  // the fake answers 404

  bed_->fake->ClearRoutes();
  Repository(R"({"uuid":7})");
  got = verifyRepositoryAncestryWithClient(Context::Background(), Client(), "acme/widgets");
  ASSERT_FALSE(got);
  EXPECT_EQ(FailureOf(got.error()).code, "invalid_upstream_json");
}

// "acme/.." has two parts like a proper name, but its last part would step out of
// /2.0/repositories/acme. The empty request list shows that it is refused before anything is sent.
TEST_F(IdentityBed, AncestryRefusesARepositoryNameThatLeavesItsPath) {
  auto got = verifyRepositoryAncestryWithClient(Context::Background(), Client(), "acme/..");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Sent().empty());
}

// --- resource boundary ------------------------------------------------------

struct boundaryCase {
  const char* name;
  std::string kind, resource, workspace, project;
  Failure failure;  // empty code: inside the boundary
};

class ResourceBoundary : public ::testing::TestWithParam<boundaryCase> {};

// The ancestry stays the same for every case, so the declaration alone decides. An accepted
// boundary compares equal to an empty Failure.
TEST_P(ResourceBoundary, Decides) {
  const boundaryCase& c = GetParam();
  const repositoryAncestry ancestry{kRepoUUID, kWorkspaceUUID, kProjectUUID};
  Status s = validateResourceBoundary(c.kind, c.resource, c.workspace, c.project, ancestry);
  EXPECT_EQ(FailureOf(s), c.failure);
}

// Builds the failure of a flag: field("resource-kind", "x") has the code "invalid_resource-kind",
// the message "resource-kind: x" and exit code 2.
Failure field(const std::string& name, const std::string& detail) {
  return {"invalid_" + name, name + ": " + detail, 2};
}
const Failure kBadUUID = field("resource-uuid", "expected a Bitbucket UUID in braces");
const Failure kBadWorkspace = field("workspace-uuid", "expected a Bitbucket UUID in braces");
const Failure kBadProject = field("project-uuid", "expected a Bitbucket UUID in braces");
const Failure kBadKind = field("resource-kind", "expected repository, project, or workspace");
// The level is the declared kind, not the part that differs: a repository token with the wrong
// workspace still reports "repository ancestry".
Failure outside(const std::string& level) {
  return {"outside_credential_boundary",
          level + " ancestry does not match the explicit resource-token boundary", 6};
}
// Well formed in upper case, so it must be refused as outside the boundary and not as malformed.
const std::string kWorkspaceUpper = "{AAAAAAAA-0000-0000-0000-000000000001}";

// A repository declaration must match all three UUIDs. For a project, the resource and the project
// must both be the ancestry's project, inside the right workspace. For a workspace, the resource
// and the workspace must both be the ancestry's workspace, and a project is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceBoundary,
    ::testing::Values(
        boundaryCase{"RepositoryInside", "repository", kRepoUUID, kWorkspaceUUID, kProjectUUID, {}},
        boundaryCase{"RepositoryOther", "repository", kOther, kWorkspaceUUID, kProjectUUID,
                     outside("repository")},
        boundaryCase{"RepositoryOtherWorkspace", "repository", kRepoUUID, kOther, kProjectUUID,
                     outside("repository")},
        boundaryCase{"RepositoryOtherProject", "repository", kRepoUUID, kWorkspaceUUID, kOther,
                     outside("repository")},
        boundaryCase{"RepositoryWithoutProject", "repository", kRepoUUID, kWorkspaceUUID, "",
                     kBadProject},
        boundaryCase{"ProjectInside", "project", kProjectUUID, kWorkspaceUUID, kProjectUUID, {}},
        boundaryCase{"ProjectWithoutProject", "project", kProjectUUID, kWorkspaceUUID, "",
                     kBadProject},
        boundaryCase{"ProjectResourceNotTheProject", "project", kOther, kWorkspaceUUID,
                     kProjectUUID, outside("project")},
        boundaryCase{"ProjectOtherProject", "project", kOther, kWorkspaceUUID, kOther,
                     outside("project")},
        boundaryCase{"ProjectInAnotherWorkspace", "project", kProjectUUID, kOther, kProjectUUID,
                     outside("project")},
        boundaryCase{"WorkspaceInside", "workspace", kWorkspaceUUID, kWorkspaceUUID, "", {}},
        boundaryCase{"WorkspaceWithProject", "workspace", kWorkspaceUUID, kWorkspaceUUID,
                     kProjectUUID, field("project-uuid", "must be omitted for a workspace token")},
        boundaryCase{"WorkspaceOther", "workspace", kOther, kOther, "", outside("workspace")},
        boundaryCase{"WorkspaceResourceNotTheWorkspace", "workspace", kOther, kWorkspaceUUID, "",
                     outside("workspace")},
        boundaryCase{"WorkspaceOtherLetterCase", "workspace", kWorkspaceUpper, kWorkspaceUpper, "",
                     outside("workspace")},
        boundaryCase{"MalformedResource", "repository", "repo", kWorkspaceUUID, kProjectUUID,
                     kBadUUID},
        boundaryCase{"MalformedWorkspace", "repository", kRepoUUID, "", kProjectUUID,
                     kBadWorkspace},
        boundaryCase{"MalformedProject", "project", kProjectUUID, kWorkspaceUUID, "{x}",
                     kBadProject},
        boundaryCase{"KindUpperCase", "Repository", kRepoUUID, kWorkspaceUUID, kProjectUUID,
                     kBadKind},
        boundaryCase{"KindEmpty", "", kRepoUUID, kWorkspaceUUID, kProjectUUID, kBadKind},
        // A malformed UUID is reported before the kind is looked at.
        boundaryCase{"MalformedBeforeKind", "team", "x", kWorkspaceUUID, "", kBadUUID}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quinda::app

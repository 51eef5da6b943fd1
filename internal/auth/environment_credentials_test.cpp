/*
 * Checks which environments yield a credential, which yield none and which are refused, and then
 * whether a credential fits a login's configuration. The first two tests feed fixed maps through
 * lookupIn to fromEnvironment, so the real process environment plays no part. The last test skips
 * that step and gives hand-built credentials straight to validateEnvironmentCredentialContext.
 * Failures are compared as the full text that Describe makes of them, so changing the wording of a
 * message means changing the rows here too.
 */
#include "internal/auth/environment_credentials.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/auth/credential_testing.hpp"
#include "internal/config/testing.hpp"
#include "tests/support/ids.hpp"

namespace quinda::auth {
namespace {

using testing::Describe;
using EnvVars = std::map<std::string, std::string>;

// Turns a map into the lookup that the code under test calls. The map is captured by copy because
// callers pass temporaries: the returned function may be called after the argument is gone, and a
// captured reference would then dangle.
EnvironmentLookup lookupIn(const EnvVars& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    // The map has the default ordering on std::string, which cannot search by string_view, so a
    // string is built for the search.
    auto it = env.find(std::string(name));
    // A missing key reports unset, while a key with an empty value is passed on as an empty
    // string. Treating the two alike is thus left to fromEnvironment, which the row with empty
    // values relies on.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The braces are part of a valid UUID: the same digits without them are refused as an invalid
// resource UUID in the matrix.
constexpr const char* kRepo = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
// Written with capital letters on purpose: the workspace rows show that capitals are accepted as
// valid, even though comparisons between UUIDs keep letter case.
constexpr const char* kWorkspace = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr const char* kProject = testsupport::kProjectUUID;
constexpr const char* kAccount = testsupport::kAccountUUID;

// Runs every environment through both entry points. Several rows are wrong in more than one way,
// so they also fix which refusal wins; reordering the checks in fromEnvironment can break them
// even if each check still works.
TEST(EnvironmentCredentials, Matrix) {
  // The expected text is the code, the number 3 and the message, parted by spaces. With this
  // prefix a row adds only its message, giving for example "partial_environment_credentials 3
  // QUINDA_EMAIL requires QUINDA_API_TOKEN".
  const std::string partial = "partial_environment_credentials 3 ";
  // Used where the variables are complete but a value holds something that must not be sent. The
  // expected messages name the variable and the kind of problem, and never quote the value.
  const std::string invalid = "invalid_environment_credentials 3 ";
  struct Case {
    const char* name;
    // The whole environment of the row: a variable not listed here is unset, whatever the machine
    // running the test has set.
    EnvVars env;
    std::string want;  // "none", "type" of the credential, or the failure
  };
  // Order shown by the rows: a refresh token is refused even beside a complete API token, and two
  // types are ambiguous even when the email is also missing. For access tokens, a bad resource
  // UUID is reported before the missing project, and a bad workspace UUID before the kind
  // "nonsense". A repository token needs a project UUID but not a matching one, while a project
  // token's resource and project must be equal, letter case included.
  const Case cases[] = {
      {"nothing", {}, "none"},
      {"empty values are unset", {{"QUINDA_API_TOKEN", ""}, {"QUINDA_EMAIL", ""}}, "none"},
      {"client id is not read", {{"QUINDA_OAUTH_CLIENT_ID", "x"}}, "none"},
      {"api token", {{"QUINDA_API_TOKEN", "t"}, {"QUINDA_EMAIL", "a@b"}}, "api-token"},
      {"refresh token alone",
       {{"QUINDA_OAUTH_REFRESH_TOKEN", "r"}},
       "environment_oauth_refresh_rejected 3 environment OAuth is access-token-only; refresh "
       "tokens and client secrets must stay in the credential vault"},
      {"refresh token beside an api token",
       {{"QUINDA_API_TOKEN", "t"}, {"QUINDA_EMAIL", "a@b"}, {"QUINDA_OAUTH_REFRESH_TOKEN", "r"}},
       "environment_oauth_refresh_rejected 3 environment OAuth is access-token-only; refresh "
       "tokens and client secrets must stay in the credential vault"},
      {"client secret",
       {{"QUINDA_OAUTH_CLIENT_SECRET", "s"}},
       "environment_oauth_refresh_rejected 3 environment OAuth is access-token-only; refresh "
       "tokens and client secrets must stay in the credential vault"},
      {"email alone",
       {{"QUINDA_EMAIL", "a@b"}},
       partial + "QUINDA_EMAIL requires QUINDA_API_TOKEN"},
      {"api token alone",
       {{"QUINDA_API_TOKEN", "t"}},
       partial + "QUINDA_API_TOKEN requires QUINDA_EMAIL"},
      {"boundary without token",
       {{"QUINDA_ACCESS_TOKEN_PROJECT_UUID", kProject}},
       partial + "resource-token boundary metadata requires QUINDA_ACCESS_TOKEN"},
      {"account without token",
       {{"QUINDA_OAUTH_ACCOUNT_UUID", kAccount}},
       partial + "QUINDA_OAUTH_ACCOUNT_UUID requires QUINDA_OAUTH_ACCESS_TOKEN"},
      {"two types even without email",
       {{"QUINDA_API_TOKEN", "t"}, {"QUINDA_ACCESS_TOKEN", "a"}},
       "ambiguous_environment_credentials 3 set exactly one environment credential type"},
      {"api and oauth",
       {{"QUINDA_API_TOKEN", "t"},
        {"QUINDA_EMAIL", "e"},
        {"QUINDA_OAUTH_ACCESS_TOKEN", "o"},
        {"QUINDA_OAUTH_ACCOUNT_UUID", kAccount}},
       "ambiguous_environment_credentials 3 set exactly one environment credential type"},
      {"access token without boundary",
       {{"QUINDA_ACCESS_TOKEN", "a"}},
       partial + "QUINDA_ACCESS_TOKEN requires kind, resource UUID, and workspace UUID"},
      {"workspace token",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "workspace"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace}},
       "access-token"},
      {"workspace token with a project",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "workspace"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_PROJECT_UUID", kProject}},
       partial +
           "workspace access tokens require matching resource/workspace UUIDs and no project UUID"},
      {"workspace token for another resource",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "workspace"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kRepo},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace}},
       partial +
           "workspace access tokens require matching resource/workspace UUIDs and no project UUID"},
      {"kind in capitals",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "Workspace"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace}},
       partial + "QUINDA_ACCESS_TOKEN_KIND must be repository, project, or workspace"},
      {"project token",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "project"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kProject},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_PROJECT_UUID", kProject}},
       "access-token"},
      {"project token differing in letter case",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "project"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kProject},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_PROJECT_UUID", "{AAAAAAAA-0000-0000-0000-000000000002}"}},
       partial + "project access tokens require matching resource and project UUIDs"},
      {"repository token with unrelated uuids",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "repository"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kRepo},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_PROJECT_UUID", kAccount}},
       "access-token"},
      {"repository token without project",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "repository"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kRepo},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace}},
       partial + "repository access tokens require QUINDA_ACCESS_TOKEN_PROJECT_UUID"},
      {"bad resource uuid",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "repository"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace}},
       partial + "QUINDA_ACCESS_TOKEN_RESOURCE_UUID is invalid"},
      {"bad workspace uuid",
       {{"QUINDA_ACCESS_TOKEN", "a"},
        {"QUINDA_ACCESS_TOKEN_KIND", "nonsense"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kRepo},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", "{x}"}},
       partial + "QUINDA_ACCESS_TOKEN_WORKSPACE_UUID is invalid"},
      {"oauth",
       {{"QUINDA_OAUTH_ACCESS_TOKEN", "o"}, {"QUINDA_OAUTH_ACCOUNT_UUID", kAccount}},
       "oauth"},
      {"oauth without braces",
       {{"QUINDA_OAUTH_ACCESS_TOKEN", "o"},
        {"QUINDA_OAUTH_ACCOUNT_UUID", "11111111-2222-3333-4444-555555555555"}},
       partial + "QUINDA_OAUTH_ACCESS_TOKEN requires a valid QUINDA_OAUTH_ACCOUNT_UUID"},
      {"oauth without account",
       {{"QUINDA_OAUTH_ACCESS_TOKEN", "o"}},
       partial + "QUINDA_OAUTH_ACCESS_TOKEN requires a valid QUINDA_OAUTH_ACCOUNT_UUID"},
      // A control character would go out in the header: refused, and the
      // record names the variable alone.
      {"api token with a control character",
       {{"QUINDA_API_TOKEN", "tok\001\177defgh"}, {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a control character"},
      {"email with a line feed",
       {{"QUINDA_API_TOKEN", "t"}, {"QUINDA_EMAIL", "a@b\r\nX-Injected: 1"}},
       invalid + "QUINDA_EMAIL contains a control character"},
      {"access token with a delete",
       {{"QUINDA_ACCESS_TOKEN", "a\x7f"},
        {"QUINDA_ACCESS_TOKEN_KIND", "workspace"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace}},
       invalid + "QUINDA_ACCESS_TOKEN contains a control character"},
      {"oauth token with a C1 control",
       {{"QUINDA_OAUTH_ACCESS_TOKEN", "o\xc2\x85"}, {"QUINDA_OAUTH_ACCOUNT_UUID", kAccount}},
       invalid + "QUINDA_OAUTH_ACCESS_TOKEN contains a control character"},
      // Bytes and characters that cannot be seen where the value was pasted
      // from: refused by kind, the value never shown.
      {"api token with a raw C1 byte",
       {{"QUINDA_API_TOKEN",
         "tok\x85"
         "defgh"},
        {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a byte that is not UTF-8 text"},
      {"api token with 0xFF",
       {{"QUINDA_API_TOKEN", "tokdefgh\xff"}, {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a byte that is not UTF-8 text"},
      {"api token with a cut sequence",
       {{"QUINDA_API_TOKEN", "tokdefgh\xe2\x80"}, {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a byte that is not UTF-8 text"},
      {"api token with an overlong slash",
       {{"QUINDA_API_TOKEN",
         "tok\xc0\xaf"
         "defgh"},
        {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a byte that is not UTF-8 text"},
      {"api token with a line separator",
       {{"QUINDA_API_TOKEN",
         "tok\xe2\x80\xa8"
         "defgh"},
        {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a character outside printable ASCII (U+2028)"},
      {"api token with a paragraph separator",
       {{"QUINDA_API_TOKEN",
         "tok\xe2\x80\xa9"
         "defgh"},
        {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a character outside printable ASCII (U+2029)"},
      {"api token with a right-to-left override",
       {{"QUINDA_API_TOKEN",
         "\xe2\x80\xae"
         "tokdefgh"},
        {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a character outside printable ASCII (U+202E)"},
      {"api token with a no-break space",
       {{"QUINDA_API_TOKEN", "tokdefgh\xc2\xa0"}, {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a character outside printable ASCII (U+00A0)"},
      {"api token with a zero-width space",
       {{"QUINDA_API_TOKEN",
         "tok\xe2\x80\x8b"
         "defgh"},
        {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a character outside printable ASCII (U+200B)"},
      {"api token with a byte order mark",
       {{"QUINDA_API_TOKEN",
         "\xef\xbb\xbf"
         "tokdefgh"},
        {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a character outside printable ASCII (U+FEFF)"},
      {"email with a no-break space",
       {{"QUINDA_API_TOKEN", "t"}, {"QUINDA_EMAIL", "a@b\xc2\xa0"}},
       invalid + "QUINDA_EMAIL contains a character outside printable ASCII (U+00A0)"},
      {"access token with invalid UTF-8",
       {{"QUINDA_ACCESS_TOKEN", "a\xfe"},
        {"QUINDA_ACCESS_TOKEN_KIND", "workspace"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace}},
       invalid + "QUINDA_ACCESS_TOKEN contains a byte that is not UTF-8 text"},
      {"oauth token with an ideographic space",
       {{"QUINDA_OAUTH_ACCESS_TOKEN", "o\xe3\x80\x80"}, {"QUINDA_OAUTH_ACCOUNT_UUID", kAccount}},
       invalid + "QUINDA_OAUTH_ACCESS_TOKEN contains a character outside printable ASCII (U+3000)"},
      // Characters outside ASCII that show as little or nothing (an Arabic
      // number sign, a musical format character, a variation selector, a
      // Hangul filler, a combining grapheme joiner) or look like others.
      {"api token with an arabic number sign",
       {{"QUINDA_API_TOKEN", "tok\xd8\x80"}, {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a character outside printable ASCII (U+0600)"},
      {"api token with a musical symbol beam",
       {{"QUINDA_API_TOKEN", "tok\xf0\x9d\x85\xb3"}, {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a character outside printable ASCII (U+1D173)"},
      {"api token with a variation selector",
       {{"QUINDA_API_TOKEN", "tok\xef\xb8\x8f"}, {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a character outside printable ASCII (U+FE0F)"},
      {"access token with a hangul filler",
       {{"QUINDA_ACCESS_TOKEN", "a\xe3\x85\xa4"},
        {"QUINDA_ACCESS_TOKEN_KIND", "workspace"},
        {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kWorkspace},
        {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace}},
       invalid + "QUINDA_ACCESS_TOKEN contains a character outside printable ASCII (U+3164)"},
      {"oauth token with a combining grapheme joiner",
       {{"QUINDA_OAUTH_ACCESS_TOKEN", "o\xcd\x8f"}, {"QUINDA_OAUTH_ACCOUNT_UUID", kAccount}},
       invalid + "QUINDA_OAUTH_ACCESS_TOKEN contains a character outside printable ASCII (U+034F)"},
      {"oauth token with a letter outside ASCII",
       {{"QUINDA_OAUTH_ACCESS_TOKEN", "o\xc3\xa9 x"}, {"QUINDA_OAUTH_ACCOUNT_UUID", kAccount}},
       invalid + "QUINDA_OAUTH_ACCESS_TOKEN contains a character outside printable ASCII (U+00E9)"},
      // A space pasted along at either end; one between characters is kept.
      {"api token with a leading space",
       {{"QUINDA_API_TOKEN", " tok"}, {"QUINDA_EMAIL", "a@b"}},
       invalid + "QUINDA_API_TOKEN contains a space at its start or end"},
      {"email with a trailing space",
       {{"QUINDA_API_TOKEN", "tok"}, {"QUINDA_EMAIL", "a@b "}},
       invalid + "QUINDA_EMAIL contains a space at its start or end"},
      {"oauth token with a space inside",
       {{"QUINDA_OAUTH_ACCESS_TOKEN", "o x"}, {"QUINDA_OAUTH_ACCOUNT_UUID", kAccount}},
       "oauth"},
  };
  // Rows are independent: each builds its own lookup from its own map, so the order of rows does
  // not matter.
  for (const auto& tc : cases) {
    // All rows share the expectations below, so the row's name is attached to their failure
    // output; without it a failure would not tell which environment caused it.
    SCOPED_TRACE(tc.name);
    auto r = fromEnvironment(lookupIn(tc.env));
    // Asked separately with the same variables, so that the yes-or-no answer cannot drift from
    // what fromEnvironment reports.
    auto has = HasEnvironmentCredential(lookupIn(tc.env));
    if (!r) {
      // A row that wanted a credential or "none" but was refused fails here, as the failure text
      // matches neither.
      EXPECT_EQ(Describe(r.error()), tc.want);
      // These refusals come from looking at the values, not from another failed operation, so the
      // record must wrap no cause.
      EXPECT_FALSE(clierr::Find(r.error())->Cause());
      // An environment that is refused must give an error here too, not a plain false: a caller
      // could otherwise take a broken setup for an empty one. Being an ASSERT, a failure ends the
      // whole test and later rows do not run.
      ASSERT_FALSE(has.has_value());
      continue;
    }
    // The type is read only when a credential is present; success without one counts as "none". A
    // row that wanted a refusal but succeeded fails here, since neither a type nor "none" equals
    // its failure text.
    EXPECT_EQ(r->present ? r->credential.Type : "none", tc.want);
    // Must hold before the value is read on the next line, hence ASSERT and not EXPECT.
    ASSERT_TRUE(has.has_value());
    EXPECT_EQ(*has, r->present);
  }
}

// The matrix looks only at the type; this test compares whole records, one for each credential
// type, so a value put in the wrong field shows up.
TEST(EnvironmentCredentials, BuildsTheRecordFromTheVariablesAsSet) {
  // The token has a space between its characters, which is allowed and must survive; only a space
  // at the start or end is refused.
  auto api = fromEnvironment(lookupIn({{"QUINDA_API_TOKEN", "t ok"}, {"QUINDA_EMAIL", "a@b"}}));
  ASSERT_TRUE(api.has_value());
  Credential want;
  want.Type = "api-token";
  want.Username = "a@b";
  want.AccessToken = "t ok";  // never changed
  EXPECT_EQ(api->credential, want);

  // The resource and workspace variables carry the same UUID because a workspace token is refused
  // unless they match.
  auto ws = fromEnvironment(lookupIn({{"QUINDA_ACCESS_TOKEN", "a"},
                                      {"QUINDA_ACCESS_TOKEN_KIND", "workspace"},
                                      {"QUINDA_ACCESS_TOKEN_RESOURCE_UUID", kWorkspace},
                                      {"QUINDA_ACCESS_TOKEN_WORKSPACE_UUID", kWorkspace}}));
  ASSERT_TRUE(ws.has_value());
  // Starts again from an empty record; otherwise the username expected for the API token would
  // stay in and the comparison would fail.
  want = {};
  want.Type = "access-token";
  want.AccessToken = "a";
  want.ResourceKind = "workspace";
  // The project UUID is left at its default, since a workspace token may not have one. The UUIDs
  // are expected in the capitals they were set with, not in a normalized form.
  want.ResourceUUID = kWorkspace;
  want.WorkspaceUUID = kWorkspace;
  EXPECT_EQ(ws->credential, want);

  auto oauth = fromEnvironment(
      lookupIn({{"QUINDA_OAUTH_ACCESS_TOKEN", "o"}, {"QUINDA_OAUTH_ACCOUNT_UUID", kAccount}}));
  ASSERT_TRUE(oauth.has_value());
  // Clears the resource kind and UUIDs of the access token, which an OAuth record must not carry.
  want = {};
  want.Type = "oauth";
  want.AccessToken = "o";
  want.AccountUUID = kAccount;
  EXPECT_EQ(oauth->credential, want);
}

// Checks the agreement rules for each type. No credential here has a token, yet several must pass,
// so agreement rests on the identity fields alone.
TEST(EnvironmentCredentials, MustAgreeWithTheLogin) {
  namespace ct = config::testing;
  Credential oauth;
  oauth.Type = "oauth";
  oauth.AccountUUID = ct::kAccountUUID;
  Credential api;
  api.Type = "api-token";
  api.Username = "alice@example.com";
  // The baseline for the boundary rows: its kind and all three UUIDs are filled in, and it agrees
  // with the repository login. The variants below each change one field of such a baseline, so a
  // refusal can be traced to that field.
  Credential repo;
  repo.Type = "access-token";
  repo.ResourceKind = "repository";
  repo.ResourceUUID = ct::kRepoUUID;
  repo.WorkspaceUUID = ct::kWorkspaceUUID;
  repo.ProjectUUID = ct::kProjectUUID;

  // The version 1 view that agrees with the API token's user. Rows of other types carry it too,
  // because the call takes both views.
  config::Profile v1;
  v1.Username = "alice@example.com";
  struct Case {
    const char* name;
    Credential c;
    config::ProfileV2 v2;
    config::Profile v1;
    std::string want;  // empty: agrees
  };
  Credential otherAccount = oauth;
  otherAccount.AccountUUID = "{11111111-2222-3333-4444-555555555556}";
  Credential otherUser = api;
  otherUser.Username = "bob@example.com";
  // fromEnvironment would already refuse a repository token without a project; this checks that
  // the comparison with the login refuses it by itself as well.
  Credential noProject = repo;
  noProject.ProjectUUID.clear();
  // Expected to be refused: UUIDs are compared as text, so other letter case counts as another
  // resource.
  Credential caseDiffers = repo;
  caseDiffers.ResourceUUID = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  // Paired with the unchanged API token, which agrees with the same login under v1. The refusal
  // then shows that the version 1 username is compared too.
  config::Profile v1Other;
  v1Other.Username = "carol@example.com";
  // A type with no rule of its own passes, even next to the version 1 view that makes an API token
  // fail. The username check therefore depends on the type.
  Credential unknown;
  unknown.Type = "other";
  // One message covers a missing project, different letter case and a login of another kind; it
  // does not say which field disagreed.
  const std::string boundary =
      "outside_credential_boundary 3 environment resource-token boundary disagrees with config v2";
  const Case cases[] = {
      {"oauth", oauth, ct::DirectOAuthProfile(), v1, ""},
      {"oauth other account", otherAccount, ct::DirectOAuthProfile(), v1,
       "credential_profile_mismatch 3 environment OAuth account UUID disagrees with config v2"},
      {"api token", api, ct::APITokenProfile(), v1, ""},
      {"api token other user", otherUser, ct::APITokenProfile(), v1,
       "credential_profile_mismatch 3 environment API-token username does not match config v2"},
      {"api token with a version 1 view that disagrees", api, ct::APITokenProfile(), v1Other,
       "credential_profile_mismatch 3 environment API-token username does not match config v2"},
      {"repository token", repo, ct::RepositoryTokenProfile(), v1, ""},
      {"repository token without project", noProject, ct::RepositoryTokenProfile(), v1, boundary},
      {"uuid letter case", caseDiffers, ct::RepositoryTokenProfile(), v1, boundary},
      {"repository token for a workspace login", repo, ct::WorkspaceTokenProfile(), v1, boundary},
      {"other type", unknown, ct::APITokenProfile(), v1Other, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The call takes the version 1 view before the version 2 one, the reverse of their order in
    // Case.
    Status s = validateEnvironmentCredentialContext(tc.c, tc.v1, tc.v2);
    // A Status is true on success and only then has no error to describe, so success becomes the
    // empty string that agreeing rows want.
    EXPECT_EQ(s ? std::string() : Describe(s.error()), tc.want);
  }
}

}  // namespace
}  // namespace quinda::auth

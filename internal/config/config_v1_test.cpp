/*
 * Runs a table of edits against a document that starts out valid, so a failure can be put down to
 * the edit alone. Each row gets a fresh document from Valid(), changes it, passes it to validate
 * and compares the exact message, or expects success where the row gives none. The rows thus pin
 * down the wording of the errors and, in places, the order of the checks.
 */
#include "internal/config/config_v1.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quinda::config {
namespace {

// One profile for each authentication type, with what that type requires: a username for the API
// token and a client ID for OAuth. The access token needs neither and carries the repository
// binding. Both OAuth URLs stay empty, so a row can set one at a time. Rows reach the profiles by
// these map keys; operator[] with a name not listed here would silently add an empty profile.
Config Valid() {
  Config c = Default();
  Profile api;
  api.AuthType = "api-token";
  api.Username = "alice";
  api.Policy = "read-only";
  Profile oauth;
  oauth.AuthType = "oauth";
  oauth.Policy = "admin";
  oauth.OAuthClientID = "key";
  Profile access;
  access.AuthType = "access-token";
  access.Policy = "automation";
  access.DefaultRepo = "acme/widgets";
  access.RepositoryUUID = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
  c.Profiles = {{"api", api}, {"oauth", oauth}, {"access", access}};
  c.ActiveProfile = "api";
  return c;
}

TEST(ValidateV1, Table) {
  struct Case {
    const char* name;
    std::function<void(Config&)> mutate;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"valid", [](Config&) {}, nullptr},
      {"empty document", [](Config& c) { c = Default(); }, nullptr},
      {"wrong schema", [](Config& c) { c.SchemaVersion = "quinda.config.v2"; },
       "unsupported config schema version \"quinda.config.v2\""},
      {"active profile missing", [](Config& c) { c.ActiveProfile = "ghost"; },
       "active profile \"ghost\" does not exist"},
      {"active profile bad name", [](Config& c) { c.ActiveProfile = "a b"; },
       "profile name may contain only letters, numbers, dot, dash, and underscore"},
      {"no profiles but active",
       [](Config& c) {
         c.Profiles.clear();
         c.ActiveProfile = "x";
       },
       "active profile \"x\" does not exist"},
      {"bad profile name",
       [](Config& c) {
         // The active name must be cleared too, because "api" no longer exists afterwards and
         // validate would report that before it looked at the profile names. The old entry is
         // copied into the new list before the assignment replaces the map.
         c.ActiveProfile.clear();
         c.Profiles = {{"a/b", c.Profiles["api"]}};
       },
       "profile \"a/b\": profile name may contain only letters, numbers, dot, dash, and "
       "underscore"},
      {"capitalised policy", [](Config& c) { c.Profiles["api"].Policy = "Admin"; },
       "profile \"api\": invalid profile policy \"Admin\""},
      {"oauth without client", [](Config& c) { c.Profiles["oauth"].OAuthClientID.clear(); },
       "profile \"oauth\": OAuth client ID is required"},
      {"oauth endpoint upper case with 443",
       [](Config& c) {
         c.Profiles["oauth"].OAuthAuthorize = "https://BITBUCKET.ORG:443/site/oauth2/authorize";
       },
       nullptr},
      {"oauth endpoint on port 8443",
       [](Config& c) {
         c.Profiles["oauth"].OAuthAuthorize = "https://bitbucket.org:8443/site/oauth2/authorize";
       },
       "profile \"oauth\": OAuth endpoints must use HTTPS on bitbucket.org"},
      {"oauth token endpoint insecure",
       [](Config& c) { c.Profiles["oauth"].OAuthToken = "http://bitbucket.org/x"; },
       "profile \"oauth\": OAuth endpoints must use HTTPS on bitbucket.org"},
      {"oauth endpoint with user info",
       [](Config& c) { c.Profiles["oauth"].OAuthToken = "https://u@bitbucket.org/x"; },
       "profile \"oauth\": OAuth endpoints must use HTTPS on bitbucket.org"},
      {"oauth endpoint elsewhere",
       [](Config& c) { c.Profiles["oauth"].OAuthToken = "https://example.com/x"; },
       "profile \"oauth\": OAuth endpoints must use HTTPS on bitbucket.org"},
      {"api token without user", [](Config& c) { c.Profiles["api"].Username.clear(); },
       "profile \"api\": API token username is required"},
      {"unknown auth type", [](Config& c) { c.Profiles["api"].AuthType = "password"; },
       "profile \"api\": unsupported auth type \"password\""},
      {"binding without uuid", [](Config& c) { c.Profiles["access"].RepositoryUUID.clear(); },
       "profile \"access\": repository binding requires both repository and UUID"},
      {"uuid without binding", [](Config& c) { c.Profiles["access"].DefaultRepo.clear(); },
       "profile \"access\": repository binding requires both repository and UUID"},
      {"binding forms unchecked",
       [](Config& c) {
         // Only the presence of both halves matters to validate, so a repository without a slash
         // and a malformed UUID still pass.
         c.Profiles["access"].DefaultRepo = "not a repo";
         c.Profiles["access"].RepositoryUUID = "x";
       },
       nullptr},
      {"access token without binding",
       [](Config& c) {
         c.Profiles["access"].DefaultRepo.clear();
         c.Profiles["access"].RepositoryUUID.clear();
       },
       nullptr},
  };
  for (const auto& c : cases) {
    Config cfg = Valid();
    c.mutate(cfg);
    auto s = validate(cfg);
    if (c.want == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      // Ends the whole test if an invalid document passes, so that error() is not read from a
      // success; the rows after it then do not run.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace quinda::config

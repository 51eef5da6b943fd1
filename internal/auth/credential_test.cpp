/*
 * Tests what a credential does: sign a request, turn into JSON and drop its secrets. Signing runs
 * from a table in which a row expects either a header or an error. The JSON and wipe tests compare
 * whole values, so a surplus member fails them just as a wrong one does.
 */
#include "internal/auth/credential.hpp"

#include <gtest/gtest.h>

#include "internal/json/bind.hpp"

namespace quinda::auth {
namespace {

// One row of the signing table. Either want_header or want_error is set and the other is null,
// which decides the branch the loop takes.
struct ApplyCase {
  const char* name;
  Credential credential;
  const char* want_header;  // nullptr: must fail
  const char* want_error;
};

TEST(CredentialApply, SignsByTypeOrFailsLeavingTheRequestAlone) {
  auto make = [](std::string type, std::string user, std::string token) {
    Credential c;
    c.Type = std::move(type);
    c.Username = std::move(user);
    c.AccessToken = std::move(token);
    return c;
  };
  const ApplyCase cases[] = {
      // base64("alice@example.com:tok:en") in the standard padded alphabet.
      {"api token", make("api-token", "alice@example.com", "tok:en"),
       "Basic YWxpY2VAZXhhbXBsZS5jb206dG9rOmVu", nullptr},
      {"api token needs padding", make("api-token", "ab", "c"), "Basic YWI6Yw==", nullptr},
      {"api token without user", make("api-token", "", "t"), nullptr,
       "incomplete API token credential"},
      {"api token without token", make("api-token", "u", ""), nullptr,
       "incomplete API token credential"},
      {"access token", make("access-token", "", "abc"), "Bearer abc", nullptr},
      {"oauth", make("oauth", "ignored", "xyz"), "Bearer xyz", nullptr},
      {"oauth without token", make("oauth", "", ""), nullptr, "missing bearer token"},
      {"unknown type", make("app-password", "u", "p"), nullptr,
       "unsupported credential type \"app-password\""},
      {"type escaped in message", make("x\ny", "u", "p"), nullptr,
       "unsupported credential type \"x\\ny\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httpx::Request req;
    // The old value goes in under a lower-case name, so a successful signing has to replace it
    // regardless of case, and a failed one has to leave it there.
    req.headers.Add("authorization", "Bearer old");
    req.headers.Add("Accept", "application/json");
    Status s = tc.credential.Apply(req);
    if (tc.want_header != nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      // Compares the full list of values, so an old header left beside the new one would fail.
      EXPECT_EQ(req.headers.Values("Authorization"), std::vector<std::string>{tc.want_header});
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), tc.want_error);
      EXPECT_EQ(req.headers.Values("Authorization"), std::vector<std::string>{"Bearer old"});
    }
    EXPECT_EQ(req.headers.Get("Accept"), "application/json");
  }
}

TEST(CredentialJSON, SerialisesOnlyTheSingleItemMembers) {
  Credential c;
  c.Type = "oauth";
  c.AccessToken = "a";
  c.Generation = 2;
  // Mode, ProfileHash and AccountUUID are filled in but must not show up in the text. The
  // serialised members left empty drop out because of kOmitEmpty.
  c.Mode = "oauth-direct";
  c.ProfileHash = "h";
  c.AccountUUID = "{x}";
  c.GrantTicket = "g";
  EXPECT_EQ(json::EncodeText(c),
            R"({"type":"oauth","access_token":"a","generation":2,"grant_ticket":"g"})");
}

TEST(CredentialWipe, ClearsEverySecretAndKeepsMetadata) {
  Credential c;
  c.Type = "oauth";
  c.Username = "u";
  c.Generation = 3;
  for (std::string* s :
       {&c.AccessToken, &c.RefreshToken, &c.ClientSecret, &c.ProfileProofPrivateKey,
        &c.HPKERecoveryPrivateKey, &c.AdmissionTicket, &c.AdmissionCredential, &c.GrantTicket}) {
    *s = "secret";
  }
  WipeSecrets(c);
  // Built from nothing but the metadata. The defaulted operator== covers every member, so a single
  // secret left behind breaks the equality.
  Credential want;
  want.Type = "oauth";
  want.Username = "u";
  want.Generation = 3;
  EXPECT_EQ(c, want);
}

}  // namespace
}  // namespace quinda::auth

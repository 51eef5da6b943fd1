/*
 * Checks how a credential is chosen and accepted for a saved login, using an in-memory vault and a
 * made-up environment in place of the real ones. A typical test builds a version 2 profile, stores
 * a credential that agrees with it, derives the version 1 view with v1For and passes all three to
 * resolveProfileWithVault. Failures are compared as the text from Describe, which reads as error
 * code, exit code and message. The look-up counter of CountingEnv and the operation count of the
 * vault show which source was consulted, and in what order the checks come.
 */
#include "internal/auth/resolve.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/auth/credential_testing.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/store.hpp"
#include "internal/config/testing.hpp"

namespace quinda::auth {
namespace {

using testing::Describe;
namespace ct = config::testing;
using Env = std::map<std::string, std::string>;

// An environment that counts its look-ups, to prove when it is not read.
struct CountingEnv {
  Env vars;
  // Shared rather than a plain int, so that the returned look-up and its copies raise the same
  // count that the test reads afterwards.
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  EnvironmentLookup lookup() const {
    // Both members are captured by value. Several tests call lookup() on a temporary CountingEnv,
    // so a look-up that referred back to the struct would dangle.
    return [vars = vars, reads = reads](std::string_view n) -> std::optional<std::string> {
      ++*reads;
      auto it = vars.find(std::string(n));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The version 1 view follows the profile it is given. A test that edits the profile must derive
// the view again, or the two would disagree on more than the edited field.
config::Profile v1For(const config::ProfileV2& p) {
  config::Profile v1;
  v1.AuthType = p.AuthType;
  v1.Username = p.Username;
  v1.Policy = p.Policy;
  return v1;
}

// Stores the credential bound to the profile, as a version 2 sign-in would.
Credential storeBound(MemoryVault& v, const std::string& name, const config::ProfileV2& p,
                      Credential c) {
  // These three fields are what the version 2 checks compare with the profile. The hash is taken
  // from the profile and not from the credential, so the order of the assignments does not matter.
  c.Generation = p.CredentialGeneration;
  c.Mode = expectedCredentialMode(p);
  c.ProfileHash = *config::CredentialProfileV2Hash(p);
  auto s = StoreWithVault(v, name, c);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return c;
}

// The token comes with an account UUID because a bearer token alone does not say whose it is; the
// tests below expect that UUID to be compared with the login's.
const Env kEnvOAuth = {{"QUINDA_OAUTH_ACCESS_TOKEN", "env-oauth"},
                       {"QUINDA_OAUTH_ACCOUNT_UUID", ct::kAccountUUID}};
const Env kEnvAPI = {{"QUINDA_API_TOKEN", "env-api"}, {"QUINDA_EMAIL", "alice@example.com"}};

TEST(ResolveProfile, StoredCredentialOfAVersion2Login) {
  MemoryVault v;
  config::ProfileV2 p = ct::DirectOAuthProfile();
  Credential stored = storeBound(v, "work", p, testing::DirectOAuth());
  CountingEnv env;
  auto r = resolveProfileWithVault(v, "work", &p, false, v1For(p), env.lookup());
  ASSERT_TRUE(r.has_value()) << Describe(r.error());
  EXPECT_EQ(r->source, "credential_vault");
  EXPECT_EQ(r->credential.AccessToken, stored.AccessToken);
  // 1893553445 is 2030-01-02T03:04:05Z in Unix seconds.
  EXPECT_EQ(r->credential.ExpiresAt, 1893553445);

  // No recorded state counts as active.
  p.State = "";
  // The credential is not stored again after the state is cleared, so its binding has to hold
  // across that edit.
  EXPECT_TRUE(resolveProfileWithVault(v, "work", &p, false, v1For(p), env.lookup()).has_value());
}

// One stored credential is made to disagree with its profile in one respect per case, and the
// message must name that respect.
TEST(ResolveProfile, MismatchesWithTheVersion2Profile) {
  struct Case {
    const char* name;
    std::function<void(config::ProfileV2& profile, Credential& stored)> change;
    std::string want;
  };
  const std::string mismatch = "credential_profile_mismatch 3 ";
  // A cleared hash does not stay empty: storing fills in a default made from the login name and
  // the credential, which is well formed but is not the version 2 profile's hash. In the last case
  // the expected mode changes along with the type, so its message also shows that the type is
  // compared before the mode.
  const Case cases[] = {
      {"generation", [](config::ProfileV2&, Credential& c) { c.Generation = 4; },
       mismatch + "active credential generation does not match config v2"},
      {"mode", [](config::ProfileV2& p, Credential&) { p.OAuthMode = "official"; },
       mismatch + "active credential mode does not match config v2"},
      {"hash: the name, type and user default",
       [](config::ProfileV2&, Credential& c) { c.ProfileHash.clear(); },
       mismatch + "active credential is not bound to the current config v2 profile"},
      {"hash: profile changed after storing",
       [](config::ProfileV2& p, Credential&) { p.Policy = p.OAuthPolicy = "admin"; },
       mismatch + "active credential is not bound to the current config v2 profile"},
      {"expiry differs", [](config::ProfileV2&, Credential& c) { c.ExpiresAt += 1; },
       mismatch + "credential expiry does not match config v2"},
      {"no stored expiry", [](config::ProfileV2&, Credential& c) { c.ExpiresAt = 0; },
       mismatch + "credential expiry does not match config v2"},
      {"recorded expiry unreadable",
       [](config::ProfileV2& p, Credential&) { p.ExpiresAt = "soon"; },
       mismatch + "credential expiry does not match config v2"},
      {"stored type differs from the version 1 view",
       [](config::ProfileV2& p, Credential&) { p.AuthType = "api-token"; },
       mismatch + "stored credential type does not match profile"},
  };
  // The metadata is filled in from the unedited profile first, so that a case can then alter
  // either side and leave the other as it was.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::ProfileV2 p = ct::DirectOAuthProfile();
    Credential c = testing::DirectOAuth();
    c.Generation = p.CredentialGeneration;
    c.Mode = expectedCredentialMode(p);
    c.ProfileHash = *config::CredentialProfileV2Hash(p);
    config::ProfileV2 changed = p;
    tc.change(changed, c);
    // The credential is bound to the profile it was stored for: the changed
    // one, except where the binding itself is under test.
    if (!std::string(tc.name).starts_with("hash:")) {
      // Without this, an edit to the profile could be reported as a broken binding and hide the
      // mismatch the case is about.
      c.ProfileHash = *config::CredentialProfileV2Hash(changed);
    }
    MemoryVault v;
    // Storing must succeed although the credential disagrees with the profile: the vault side
    // checks a credential in itself, and the comparison belongs to resolving.
    ASSERT_TRUE(StoreWithVault(v, "work", c).has_value());
    // The environment is empty here, so the answer has to come from the vault.
    auto r =
        resolveProfileWithVault(v, "work", &changed, false, v1For(changed), CountingEnv{}.lookup());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Describe(r.error()), tc.want);
  }
}

// Uses a login whose profile records no expiry, then the same login with a credential of the wrong
// OAuth mode.
TEST(ResolveProfile, BindingHashIgnoresThePendingGenerationAndExpiryMayBeAbsent) {
  MemoryVault v;
  config::ProfileV2 p = ct::SimpleOAuthProfile();
  storeBound(v, "work", p, testing::BrokerOAuth());
  ASSERT_TRUE(p.ExpiresAt.empty());  // any stored expiry is accepted
  auto r = resolveProfileWithVault(v, "work", &p, false, v1For(p), CountingEnv{}.lookup());
  ASSERT_TRUE(r.has_value()) << Describe(r.error());

  // A direct credential stored for an official login is refused on its mode.
  MemoryVault w;
  // Generation and hash are made to agree with the profile while the mode is left alone, so that
  // the mode is what the refusal has to rest on.
  Credential direct = testing::DirectOAuth();
  direct.Generation = p.CredentialGeneration;
  direct.ProfileHash = *config::CredentialProfileV2Hash(p);
  ASSERT_TRUE(StoreWithVault(w, "work", direct).has_value());
  auto m = resolveProfileWithVault(w, "work", &p, false, v1For(p), CountingEnv{}.lookup());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(Describe(m.error()),
            "credential_profile_mismatch 3 active credential mode does not match config v2");
}

// A login that is not active, or is midway through a change of credential, must be refused from
// its profile alone.
TEST(ResolveProfile, StateChecksComeBeforeAnyRead) {
  struct Case {
    const char* name;
    std::function<void(config::ProfileV2&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"quarantined", [](config::ProfileV2& p) { p.State = "quarantined"; },
       "credential_reauthorization_required 3 profile is not active and requires authentication "
       "repair"},
      {"reauthorization required",
       [](config::ProfileV2& p) { p.State = "reauthorization_required"; },
       "credential_reauthorization_required 3 profile is not active and requires authentication "
       "repair"},
      {"pending generation", [](config::ProfileV2& p) { p.PendingCredentialGeneration = 4; },
       "credential_transition_incomplete 3 profile has an unfinished credential transition; run "
       "auth doctor"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::ProfileV2 p = ct::DirectOAuthProfile();
    tc.change(p);
    MemoryVault v;
    // The environment offers a complete OAuth credential, so a state check placed after the
    // environment look-up would show up in the read count.
    CountingEnv env{kEnvOAuth};
    auto r = resolveProfileWithVault(v, "work", &p, false, v1For(p), env.lookup());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Describe(r.error()), tc.want);
    EXPECT_EQ(*env.reads, 0);
    EXPECT_EQ(v.OperationCount(), 0);
  }
}

// The stored credential is present throughout, so each refusal below also shows that a bad
// environment credential does not fall back to the vault.
TEST(ResolveProfile, EnvironmentFirstAndCheckedAgainstTheLogin) {
  MemoryVault v;
  config::ProfileV2 p = ct::DirectOAuthProfile();
  storeBound(v, "work", p, testing::DirectOAuth());

  CountingEnv env{kEnvOAuth};
  auto r = resolveProfileWithVault(v, "work", &p, false, v1For(p), env.lookup());
  ASSERT_TRUE(r.has_value()) << Describe(r.error());
  EXPECT_EQ(r->source, "environment");
  EXPECT_EQ(r->credential.AccessToken, "env-oauth");

  // Stored-only never reads the environment.
  auto stored = resolveProfileWithVault(v, "work", &p, true, v1For(p), env.lookup());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->source, "credential_vault");
  EXPECT_EQ(stored->credential.AccessToken, "oauth-access-secret");

  // The UUID is well formed but belongs to another account than the login's. The three opening
  // braces are for the struct, its map and the first pair.
  CountingEnv other{{{"QUINDA_OAUTH_ACCESS_TOKEN", "env-oauth"},
                     {"QUINDA_OAUTH_ACCOUNT_UUID", "{11111111-2222-3333-4444-555555555556}"}}};
  auto wrong = resolveProfileWithVault(v, "work", &p, false, v1For(p), other.lookup());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(clierr::Find(wrong.error())->Code, "credential_profile_mismatch");

  // An environment error stops the command although a stored credential exists.
  CountingEnv broken{{{"QUINDA_EMAIL", "x"}}};
  // An email without a token is half a credential, which is an error rather than the same as no
  // credential.
  auto stop = resolveProfileWithVault(v, "work", &p, false, v1For(p), broken.lookup());
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(clierr::Find(stop.error())->Code, "partial_environment_credentials");

  // This environment credential is complete, so it is refused for its type and not for a missing
  // part.
  CountingEnv api{kEnvAPI};
  auto type = resolveProfileWithVault(v, "work", &p, false, v1For(p), api.lookup());
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(Describe(type.error()),
            "credential_profile_mismatch 3 environment credential type does not match profile");
}

// A null version 2 profile marks the login as version 1. Such a login can take an API token from
// the environment but no bearer token, since it has no recorded account to hold the token against.
TEST(ResolveProfile, Version1Logins) {
  MemoryVault v;
  config::Profile api;
  api.AuthType = "api-token";
  api.Username = "alice@example.com";
  auto r = resolveProfileWithVault(v, "old", nullptr, false, api, CountingEnv{kEnvAPI}.lookup());
  ASSERT_TRUE(r.has_value()) << Describe(r.error());
  EXPECT_EQ(r->source, "environment");

  config::Profile oauth;
  oauth.AuthType = "oauth";
  auto bearer =
      resolveProfileWithVault(v, "old", nullptr, false, oauth, CountingEnv{kEnvOAuth}.lookup());
  ASSERT_FALSE(bearer.has_value());
  EXPECT_EQ(Describe(bearer.error()),
            "config_migration_required 3 environment bearer credentials require a config-v2 "
            "account or resource binding");

  // A stored credential of a version 1 login needs no binding; any layout reads.
  v.Put("profile:old:active", R"({"generation":2})");
  // The pointer above names generation 2, and this is that item: one JSON object with the secrets
  // inline, without a schema version or separate chunks.
  v.Put("profile:old:generation:2", R"({"type":"oauth","access_token":"a","refresh_token":"r"})");
  auto stored = resolveProfileWithVault(v, "old", nullptr, false, oauth, CountingEnv{}.lookup());
  ASSERT_TRUE(stored.has_value()) << Describe(stored.error());
  EXPECT_EQ(stored->source, "credential_vault");
  EXPECT_EQ(stored->credential.RefreshToken, "r");

  // An empty auth type is not a wildcard: the OAuth credential stored above is refused for it.
  config::Profile untyped;
  auto empty = ResolveWithVault(v, "old", untyped, CountingEnv{}.lookup());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(Describe(empty.error()),
            "credential_profile_mismatch 3 stored credential type does not match profile");
}

// Follows the read from the pointer to the generation it names and breaks it at successive points.
TEST(ResolveProfile, KeychainFailures) {
  config::Profile v1;
  v1.AuthType = "api-token";
  MemoryVault v;
  struct Case {
    const char* name;
    std::function<void(MemoryVault&)> setup;
    std::string want;
  };
  // An absent pointer and one that cannot be read give the same message, while a pointer that
  // reads but names no generation counts as corrupt. In the last case the pointer is good and the
  // item for generation 3 does not exist.
  const Case cases[] = {
      {"no pointer", [](MemoryVault&) {},
       "credential_vault_unavailable 3 credential vault is missing, locked, or unavailable"},
      {"pointer unreadable", [](MemoryVault& m) { m.FailNth(1); },
       "credential_vault_unavailable 3 credential vault is missing, locked, or unavailable"},
      {"pointer corrupt", [](MemoryVault& m) { m.Put("profile:work:active", "{}"); },
       "credential_vault_corrupt 3 credential vault active generation is invalid"},
      {"generation missing",
       [](MemoryVault& m) { m.Put("profile:work:active", R"({"generation":3})"); },
       "credential_vault_unavailable 3 active credential generation cannot be read"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemoryVault m;
    tc.setup(m);
    auto r = ResolveWithVault(m, "work", v1, CountingEnv{}.lookup());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Describe(r.error()), tc.want);
  }
  // The environment holds a complete API token, yet the name is refused, so a bad name is not
  // excused by a credential that needs no keychain. It exits with 2, the others here with 3.
  auto bad = ResolveWithVault(v, "a/b", v1, CountingEnv{kEnvAPI}.lookup());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(clierr::Find(bad.error())->Code, "invalid_profile_name");
  EXPECT_EQ(clierr::Find(bad.error())->ExitCode, 2);
}

// A name starts with a lower-case letter and has at most 64 characters: "a" plus 63 more passes,
// "a" plus 64 does not. The trailing newline case makes sure that the whole text has to match, not
// just the part before a line end.
TEST(OAuthScopePattern, ShapeOfAScopeName) {
  EXPECT_TRUE(validOAuthScopeName("pullrequest:write"));
  EXPECT_TRUE(validOAuthScopeName("a"));
  EXPECT_TRUE(validOAuthScopeName("a" + std::string(63, '-')));
  EXPECT_FALSE(validOAuthScopeName("a" + std::string(64, 'b')));
  EXPECT_FALSE(validOAuthScopeName("Account"));
  EXPECT_FALSE(validOAuthScopeName("1repo"));
  EXPECT_FALSE(validOAuthScopeName("repo write"));
  EXPECT_FALSE(validOAuthScopeName(""));
  EXPECT_FALSE(validOAuthScopeName("repo\n"));
}

}  // namespace
}  // namespace quinda::auth

/*
 * Checks that secret references are looked up by their exact text in the named source, and that a
 * vault failure keeps its cause without showing the secret.
 */
#include "internal/auth/secret_refs.hpp"

#include <gtest/gtest.h>

#include "internal/auth/credential_testing.hpp"

namespace quinda::auth {
namespace {

using testing::Describe;

TEST(SecretReferences, ResolveByExactSourceAndReference) {
  MemoryVault v;
  v.Put("secret:deploy", "vault-value");
  v.Put("secret: spaced ", "spaced-value");
  v.Put("secret:empty", "");
  // The name with a leading blank has a value of its own, so trimming the reference would return
  // the wrong secret rather than just fail.
  EnvironmentLookup env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "DEPLOY_KEY") return std::string("env-value");
    if (name == " DEPLOY_KEY") return std::string("blank-led");
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };
  struct Case {
    const char* source;
    const char* reference;
    std::string want;  // "=value" or the failure
  };
  // Empty values differ by source: an empty variable is an error, an empty vault item is a result.
  // Source names are case-sensitive, and an empty reference is reported before an unknown source.
  const Case cases[] = {
      {"environment", "DEPLOY_KEY", "=env-value"},
      {"environment", " DEPLOY_KEY", "=blank-led"},
      {"environment", "EMPTY",
       "secret_reference_missing 3 referenced environment variable is missing"},
      {"environment", "UNSET",
       "secret_reference_missing 3 referenced environment variable is missing"},
      {"credential_vault", "deploy", "=vault-value"},
      {"credential_vault", " spaced ", "=spaced-value"},
      {"credential_vault", "empty", "="},
      {"credential_vault", "absent",
       "secret_reference_missing 3 referenced credential-vault secret is unavailable"},
      {"Environment", "DEPLOY_KEY",
       "invalid_secret_source 2 secret_source: expected environment or credential_vault"},
      {"keychain", "", "secret_reference_required 2 secret reference cannot be empty"},
      {"environment", "", "secret_reference_required 2 secret reference cannot be empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.source) + "/" + tc.reference);
    auto r = ResolveSecretReferenceWithVault(v, tc.source, tc.reference, env);
    // The "=" keeps a resolved value, even an empty one, apart from an error text.
    EXPECT_EQ(r ? "=" + *r : Describe(r.error()), tc.want);
  }
}

TEST(SecretReferences, VaultFailureKeepsItsCauseButNoValue) {
  MemoryVault v;
  v.Put("secret:deploy", "vault-value");
  // The secret exists, so the failure can come from the injected error alone.
  v.FailNth(1);
  auto r = ResolveSecretReferenceWithVault(v, "credential_vault", "deploy");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(MemoryVault::ErrInjected()));
  EXPECT_EQ(r.error().Message().find("vault-value"), std::string::npos);
}

}  // namespace
}  // namespace quinda::auth

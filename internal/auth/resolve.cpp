/*
 * Decides which credential a profile uses and whether it may be used at all. With a version 2
 * profile, state checks come before any credential is loaded and binding checks after. In between,
 * the environment is consulted first and the vault only if the environment holds no credential,
 * unless the caller asks for stored credentials alone. A loaded credential that fails a check in
 * this code has its secrets wiped before the error is returned.
 */
#include "internal/auth/resolve.hpp"

#include "internal/auth/fail_record.hpp"
#include "internal/auth/layout.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/config/rfc3339.hpp"

namespace quinda::auth {

namespace {

// Gives the binding failures one shared code, leaving the message to tell them apart. The
// unexpected type converts to both Status and Result, so either kind of function can return it
// directly.
quinda::unexpected<Error> mismatch(std::string message) {
  return failRecord("credential_profile_mismatch", std::move(message), 3);
}

// Called before the name is used to build a vault account. The validator's error is kept as the
// cause.
Status checkName(std::string_view name) {
  if (Status s = config::ValidateProfileName(name); !s) {
    return failRecord("invalid_profile_name", s.error().Message(), 2, s.error());
  }
  return {};
}

// Checks a stored credential against the version 2 profile it must serve.
Status checkStoredAgainstV2(const Credential& c, const config::ProfileV2& p) {
  // A profile at generation 4 refuses a credential of generation 3, even if its type and mode
  // still fit.
  if (p.CredentialGeneration != c.Generation) {
    return mismatch("active credential generation does not match config v2");
  }
  if (expectedCredentialMode(p) != c.Mode) {
    return mismatch("active credential mode does not match config v2");
  }
  // The hash is recomputed from the profile as it is now, so changing a field it covers breaks the
  // binding. Failure to compute it counts as a mismatch too.
  auto hash = config::CredentialProfileV2Hash(p);
  if (!hash || !constantTimeEqual(*hash, c.ProfileHash)) {
    return mismatch("active credential is not bound to the current config v2 profile");
  }
  // Compares the two records with each other, not with the clock. Fraction digits are accepted but
  // only whole seconds are compared; unreadable text is a mismatch, and an empty expiry skips the
  // step.
  if (!p.ExpiresAt.empty()) {
    auto t = config::readRFC3339(p.ExpiresAt, config::FractionDigits::kAny);
    if (!t || t->instant.seconds != c.ExpiresAt) {
      return mismatch("credential expiry does not match config v2");
    }
  }
  return {};
}

}  // namespace

// Compiled once, on first use, then shared by reference. It allows 1 to 64 characters starting
// with a lowercase letter: pullrequest:write fits, Account does not.
const std::regex& oauthScopePattern() {
  static const std::regex pattern("^[a-z][a-z0-9:_-]{0,63}$", std::regex::ECMAScript);
  return pattern;
}

bool validOAuthScopeName(std::string_view scope) {
  return std::regex_match(scope.begin(), scope.end(), oauthScopePattern());
}

// OAuth credentials carry their mode in the name, so an OAuthMode of direct gives oauth-direct;
// other types are used unchanged.
std::string expectedCredentialMode(const config::ProfileV2& p) {
  if (p.AuthType == kTypeOAuth) return "oauth-" + p.OAuthMode;
  return p.AuthType;
}

// Reads the vault in two steps: the pointer entry names the active generation, then that
// generation's record is loaded.
Result<Credential> resolveStoredWithVault(Vault& vault, std::string_view name,
                                          const config::Profile& v1) {
  if (Status s = checkName(name); !s) return Fail(s.error());
  auto pointer = vault.Get(kVaultService, credentialPointerAccount(name));
  if (!pointer) {
    return failRecord("credential_vault_unavailable",
                      "credential vault is missing, locked, or unavailable", 3, pointer.error());
  }
  auto generation = parseCredentialPointer(*pointer);
  if (!generation) return Fail(corruptPointerError(name, generation.error()));
  auto c = readCredentialGeneration(vault, name, *generation);
  if (!c) return Fail(c.error());
  // An empty profile type is refused here, whereas ResolveWithVault accepts an environment
  // credential of any type in that case.
  if (v1.AuthType.empty() || c->Type != v1.AuthType) {
    WipeSecrets(*c);
    return mismatch("stored credential type does not match profile");
  }
  return c;
}

Result<ResolvedCredential> ResolveWithVault(Vault& vault, std::string_view name,
                                            const config::Profile& v1,
                                            const EnvironmentLookup& env) {
  if (Status s = checkName(name); !s) return Fail(s.error());
  auto fromEnv = fromEnvironment(env);
  // A failed environment read ends the lookup; it does not fall back to the vault.
  if (!fromEnv) return Fail(fromEnv.error());
  if (fromEnv->present) {
    if (!v1.AuthType.empty() && v1.AuthType != fromEnv->credential.Type) {
      WipeSecrets(fromEnv->credential);
      return mismatch("environment credential type does not match profile");
    }
    return ResolvedCredential{std::move(fromEnv->credential), std::string(kSourceEnvironment)};
  }
  auto stored = resolveStoredWithVault(vault, name, v1);
  if (!stored) return Fail(stored.error());
  return ResolvedCredential{std::move(*stored), std::string(kSourceCredentialVault)};
}

Result<ResolvedCredential> resolveProfileWithVault(Vault& vault, std::string_view name,
                                                   const config::ProfileV2* v2, bool stored_only,
                                                   const config::Profile& v1,
                                                   const EnvironmentLookup& env) {
  if (v2 != nullptr) {
    // An empty state counts as active.
    if (!v2->State.empty() && v2->State != "active") {
      return failRecord("credential_reauthorization_required",
                        "profile is not active and requires authentication repair", 3);
    }
    // Nonzero means a credential change was started and not finished, so neither source is read.
    if (v2->PendingCredentialGeneration != 0) {
      return failRecord("credential_transition_incomplete",
                        "profile has an unfinished credential transition; run auth doctor", 3);
    }
  }
  ResolvedCredential out;
  if (stored_only) {
    auto stored = resolveStoredWithVault(vault, name, v1);
    if (!stored) return Fail(stored.error());
    out = {std::move(*stored), std::string(kSourceCredentialVault)};
  } else {
    auto any = ResolveWithVault(vault, name, v1, env);
    if (!any) return Fail(any.error());
    out = std::move(*any);
  }
  const bool from_env = out.source == kSourceEnvironment;
  if (v2 == nullptr) {
    // Without a version 2 profile there is no account or resource to tie these bearer types to.
    // Stored credentials pass with the type check alone.
    if (from_env &&
        (out.credential.Type == kTypeAccessToken || out.credential.Type == kTypeOAuth)) {
      WipeSecrets(out.credential);
      return failRecord("config_migration_required",
                        "environment bearer credentials require a config-v2 account or resource "
                        "binding",
                        3);
    }
    return out;
  }
  // Generation and hash are compared for vault credentials only; those from the environment go to
  // their own validator, which also needs v1.
  Status checked = from_env ? validateEnvironmentCredentialContext(out.credential, v1, *v2)
                            : checkStoredAgainstV2(out.credential, *v2);
  if (!checked) {
    WipeSecrets(out.credential);
    return Fail(checked.error());
  }
  return out;
}

Result<ResolvedCredential> ResolveProfile(std::string_view name, const config::ProfileV2* v2,
                                          const config::Profile& v1) {
  KeyringVault vault;
  return resolveProfileWithVault(vault, name, v2, false, v1, ProcessEnvironment());
}

// With stored_only set, the environment argument is passed but not consulted, so the source is
// known and only the credential is returned.
Result<Credential> ResolveStoredProfile(std::string_view name, const config::ProfileV2* v2,
                                        const config::Profile& v1) {
  KeyringVault vault;
  auto r = resolveProfileWithVault(vault, name, v2, true, v1, ProcessEnvironment());
  if (!r) return Fail(r.error());
  // The explicit move is needed because a member of a local is not moved implicitly; without it
  // the secrets would be copied.
  return std::move(r->credential);
}

}  // namespace quinda::auth

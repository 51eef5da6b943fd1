/*
 * Validates version 2 configurations and computes hashes of single profiles. ValidateV2 checks the
 * envelope and the active name, then hands each record to validateProfileV2, which runs the checks
 * common to all states before it branches on the state and then on the authentication type.
 * Helpers that look for filled fields let a record be refused for data of another type as well as
 * for gaps. The first failure ends the check and is returned; nothing is repaired along the way.
 */
#include "internal/config/config_v2.hpp"

#include <fmt/format.h>

#include "internal/base/ascii.hpp"
#include "internal/base/sha256.hpp"
#include "internal/config/encoding.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/config/names.hpp"
#include "internal/config/oauth_rules.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/json/quote.hpp"
#include "internal/json/write.hpp"

namespace quinda::config {

// ValidateV2 refuses a document whose Profiles is absent, so an empty map is put in place to make
// the default valid.
ConfigV2 DefaultV2() {
  ConfigV2 c;
  c.SchemaVersion = std::string(kSchemaV2);
  c.Profiles.emplace();
  return c;
}

namespace {

bool IsLowerAlpha(char c) {
  return c >= 'a' && c <= 'z';
}

// ^[a-z][a-z0-9:_-]{0,63}$
bool validScope(std::string_view s) {
  // The emptiness test must come before s[0] is read. The limit of 64 is the first letter plus up
  // to 63 more characters: "a" passes, while "1a" and "A" fail on their first character.
  if (s.empty() || s.size() > 64 || !IsLowerAlpha(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsLowerAlpha(c) && !ascii::IsDigit(c) && c != ':' && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[A-Za-z0-9_-]{16,128}$
bool validBrokerIdentifier(std::string_view s) {
  if (s.size() < 16 || s.size() > 128) return false;
  for (char c : s) {
    bool ok =
        IsLowerAlpha(c) || (c >= 'A' && c <= 'Z') || ascii::IsDigit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Compares both URLs byte for byte with the built-in Bitbucket ones, so an empty URL or another
// spelling of the same address fails. A filled broker field fails it too, which keeps the two
// kinds of OAuth record apart.
bool directFieldsExact(const ProfileV2& p) {
  return !p.OAuthClientID.empty() && p.OAuthClientID.size() <= 256 &&
         p.OAuthAuthorizeURL == kBitbucketOAuthAuthorizeURL &&
         p.OAuthTokenURL == kBitbucketOAuthTokenURL && !hasBrokerOAuthFields(p);
}

}  // namespace

bool hasResourceFields(const ProfileV2& p) {
  return !p.ResourceKind.empty() || !p.ResourceUUID.empty() || !p.WorkspaceUUID.empty() ||
         !p.ProjectUUID.empty();
}

bool hasDirectOAuthFields(const ProfileV2& p) {
  return !p.OAuthClientID.empty() || !p.OAuthAuthorizeURL.empty() || !p.OAuthTokenURL.empty();
}

// An absent list reads as an empty one. The static vector keeps the returned reference valid in
// that case; otherwise the reference points into p and must not outlive it.
const std::vector<std::string>& ExpectedScopes(const ProfileV2& p) {
  static const std::vector<std::string> none;
  return p.OAuthExpectedScopes ? *p.OAuthExpectedScopes : none;
}

// Numbers count as present when they differ from zero, so a negative value is noticed as a stray
// field and does not pass for unset.
bool hasBrokerOAuthFields(const ProfileV2& p) {
  return !p.OAuthIssuerOrigin.empty() || !p.OAuthIssuerID.empty() || p.OAuthGrantVersion != 0 ||
         !p.OAuthConsumerGenerationID.empty() || !ExpectedScopes(p).empty() ||
         !p.OAuthIssuerRootJWKThumbprint.empty() || p.OAuthKeysetGeneration != 0 ||
         p.OAuthStoreEpoch != 0;
}

bool hasOAuthFields(const ProfileV2& p) {
  return !p.OAuthMode.empty() || !p.OAuthProtocolVersion.empty() || !p.OAuthPolicy.empty() ||
         hasDirectOAuthFields(p) || hasBrokerOAuthFields(p);
}

// The mode names are shared with the broker form, so the protocol version is what tells the two
// apart.
bool IsSimpleOAuth(const ProfileV2& p) {
  return p.AuthType == "oauth" && p.OAuthProtocolVersion == kOAuthProtocolSimple &&
         (p.OAuthMode == "official" || p.OAuthMode == "organization");
}

bool validRFC3339(std::string_view s) {
  return readRFC3339(s, FractionDigits::kAny).has_value();
}

Status validateRepositoryBinding(const ProfileV2& p) {
  if (p.DefaultRepository.empty() != p.RepositoryUUID.empty()) {
    return Fail("repository binding is incomplete");
  }
  if (!p.DefaultRepository.empty() &&
      (!validUUID(p.RepositoryUUID) || !validRepositoryName(p.DefaultRepository))) {
    return Fail("repository binding is invalid");
  }
  return {};
}

Status validateBoundary(const ProfileV2& p) {
  if (!validUUID(p.ResourceUUID) || !validUUID(p.WorkspaceUUID)) {
    return Fail("resource boundary is incomplete");
  }
  if (p.ResourceKind == "project") {
    // ResourceUUID has passed the check above, so equality also proves that ProjectUUID is a valid
    // UUID.
    if (p.ProjectUUID != p.ResourceUUID) return Fail("project resource boundary is inconsistent");
  } else if (p.ResourceKind == "workspace") {
    if (p.ResourceUUID != p.WorkspaceUUID || !p.ProjectUUID.empty()) {
      return Fail("workspace resource boundary is inconsistent");
    }
  } else if (p.ResourceKind == "repository") {
    // A repository binding is optional here, but when there is one it must name the same
    // repository as the boundary.
    if (!validUUID(p.ProjectUUID) ||
        (!p.RepositoryUUID.empty() && p.RepositoryUUID != p.ResourceUUID)) {
      return Fail("repository resource boundary is inconsistent");
    }
  } else {
    return Fail("invalid resource kind");
  }
  return {};
}

Status validateBrokerOAuth(const ProfileV2& p) {
  // The stored origin must equal its own canonical form, so another spelling of it is refused and
  // not rewritten.
  auto origin = brokerCanonicalOrigin(p.OAuthIssuerOrigin);
  if (!origin || *origin != p.OAuthIssuerOrigin) {
    return Fail("broker OAuth origin is not canonical");
  }
  if (!validBrokerIdentifier(p.OAuthIssuerID) ||
      !validBrokerIdentifier(p.OAuthConsumerGenerationID)) {
    return Fail("broker issuer or consumer generation identifier is invalid");
  }
  if (p.OAuthGrantVersion <= 0 || p.OAuthKeysetGeneration <= 0 || p.OAuthStoreEpoch <= 0) {
    return Fail("broker generation and epoch values must be positive");
  }
  auto thumb = base64URLDecodeStrict(p.OAuthIssuerRootJWKThumbprint);
  if (!thumb || thumb->size() != 32) return Fail("broker issuer root thumbprint is invalid");
  const auto& scopes = ExpectedScopes(p);
  if (scopes.empty() || scopes.size() > 64) {
    return Fail("broker expected scopes are missing or exceed the limit");
  }
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (!validScope(scopes[i])) {
      return Fail(fmt::format("invalid expected OAuth scope {}", json::Quote(scopes[i])));
    }
    // Earlier entries are searched before the order is tested, so {"a", "b", "a"} is reported as a
    // duplicate at its third entry although it is also out of order, while {"b", "a"} gets the
    // sorting error. The limit of 64 scopes keeps the nested loop small.
    for (std::size_t k = 0; k < i; ++k) {
      if (scopes[k] == scopes[i]) {
        return Fail(fmt::format("duplicate expected OAuth scope {}", json::Quote(scopes[i])));
      }
    }
    if (i > 0 && !(scopes[i - 1] < scopes[i])) {
      return Fail("expected OAuth scopes must be sorted and unique");
    }
  }
  return {};
}

Status validateSimpleOAuth(const ProfileV2& p) {
  auto origin = simpleBrokerOrigin(p.OAuthIssuerOrigin);
  // The first term guards the second, which reads *origin. Official mode also demands an origin
  // that IsOfficialBrokerOrigin accepts; organization mode skips that test.
  bool ok = origin && *origin == p.OAuthIssuerOrigin && p.OAuthIssuerOrigin.size() <= 512 &&
            p.OAuthPolicy == p.Policy &&
            (p.OAuthMode != "official" || IsOfficialBrokerOrigin(p.OAuthIssuerOrigin)) &&
            !ExpectedScopes(p).empty() && ExpectedScopes(p).size() <= 64;
  if (!ok) return Fail("simple OAuth origin, policy or scopes are invalid");
  // The fields are listed one by one because hasBrokerOAuthFields also counts the issuer origin
  // and the scopes, which this form requires.
  if (hasDirectOAuthFields(p) || !p.OAuthIssuerID.empty() || p.OAuthGrantVersion != 0 ||
      !p.OAuthConsumerGenerationID.empty() || !p.OAuthIssuerRootJWKThumbprint.empty() ||
      p.OAuthKeysetGeneration != 0 || p.OAuthStoreEpoch != 0) {
    return Fail("simple OAuth profile contains unsupported consumer or enrollment fields");
  }
  const auto& scopes = ExpectedScopes(p);
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    // The strict comparison covers order and duplicates at once: {"a", "a"} fails because "a" <
    // "a" is false.
    if (!validScope(scopes[i]) || (i > 0 && !(scopes[i - 1] < scopes[i]))) {
      return Fail("simple OAuth scopes must be valid, sorted and unique");
    }
  }
  return {};
}

// Relies on validateProfileV2Fields having limited AuthType to three values, since whatever is
// neither OAuth nor API token is treated as an access token. A quarantined OAuth or API-token
// record may lack the account UUID that an active one needs, but fields of another type are still
// refused.
Status validateQuarantinedProfile(const ProfileV2& p) {
  if (p.AuthType == "oauth") {
    if (!p.Username.empty() || hasResourceFields(p)) {
      return Fail("quarantined OAuth profile contains fields from another authentication mode");
    }
    if (IsSimpleOAuth(p)) return validateSimpleOAuth(p);
    if (p.OAuthMode.empty()) {
      if (hasOAuthFields(p)) {
        return Fail("unclassified quarantined OAuth profile contains partial OAuth fields");
      }
      return {};
    }
    if (p.OAuthProtocolVersion != kOAuthProtocolV1 || p.OAuthPolicy != p.Policy) {
      return Fail("quarantined OAuth protocol version or policy binding is inconsistent");
    }
    if (p.OAuthMode == "direct") {
      if (!directFieldsExact(p)) return Fail("quarantined direct OAuth profile is incomplete");
      return {};
    }
    if (p.OAuthMode == "official" || p.OAuthMode == "organization") {
      if (hasDirectOAuthFields(p)) {
        return Fail("quarantined broker OAuth profile contains direct-consumer fields");
      }
      return validateBrokerOAuth(p);
    }
    return Fail("invalid quarantined OAuth mode");
  }
  if (p.AuthType == "api-token") {
    if (p.Username.empty() || hasResourceFields(p) || hasOAuthFields(p)) {
      return Fail("quarantined API-token profile is structurally inconsistent");
    }
    return {};
  }
  // access-token
  if (!p.AccountUUID.empty() || !p.Username.empty() || hasOAuthFields(p)) {
    return Fail("quarantined resource-token profile contains human or OAuth fields");
  }
  // The boundary may be missing altogether, but a single resource field makes the whole of it
  // required.
  if (hasResourceFields(p)) return validateBoundary(p);
  return {};
}

namespace {

// The checks of a record's own fields that hold in every state.
Status validateProfileV2Fields(const ProfileV2& p) {
  if (auto s = ValidatePolicy(p.Policy); !s) return s;
  if (p.AuthType != "api-token" && p.AuthType != "access-token" && p.AuthType != "oauth") {
    return Fail("unsupported auth type");
  }
  if (!p.State.empty() && p.State != "active" && p.State != "reauthorization_required" &&
      p.State != "quarantined") {
    return Fail("invalid profile state");
  }
  if (auto s = validateRepositoryBinding(p); !s) return s;
  if (!p.ExpiresAt.empty() && !validRFC3339(p.ExpiresAt)) {
    return Fail("expires_at must be RFC3339");
  }
  if (!p.Username.empty() && (p.Username.size() < 3 || p.Username.size() > 320)) {
    return Fail("username length is invalid");
  }
  if (!p.AccountUUID.empty() && !validUUID(p.AccountUUID)) return Fail("account UUID is invalid");
  if (p.CredentialGeneration < 0 || p.PendingCredentialGeneration < 0) {
    return Fail("credential generations cannot be negative");
  }
  // A pending value of zero means that nothing is pending, so 0 and 0 pass. With an active
  // generation of 3, a pending 3 fails while 2 or 4 passes: equality is refused, order is not
  // checked.
  if (p.PendingCredentialGeneration > 0 &&
      p.PendingCredentialGeneration == p.CredentialGeneration) {
    return Fail("pending credential generation must differ from the active generation");
  }
  return {};
}

Status validateActiveOAuthProfile(const ProfileV2& p) {
  if (!validUUID(p.AccountUUID) || !p.Username.empty() || hasResourceFields(p)) {
    return Fail("OAuth profile requires a verified account UUID and no resource-token fields");
  }
  if (IsSimpleOAuth(p)) return validateSimpleOAuth(p);
  if (p.OAuthProtocolVersion != kOAuthProtocolV1 || p.OAuthPolicy != p.Policy) {
    return Fail("OAuth protocol version or local policy binding is inconsistent");
  }
  if (p.OAuthMode == "direct") {
    if (!directFieldsExact(p)) {
      return Fail("direct OAuth profile is incomplete or contains broker fields");
    }
    return {};
  }
  if (p.OAuthMode == "official" || p.OAuthMode == "organization") {
    if (hasDirectOAuthFields(p))
      return Fail("broker OAuth profile contains direct-consumer fields");
    return validateBrokerOAuth(p);
  }
  return Fail("invalid OAuth mode");
}

// An active record: a credential generation and exactly the fields of its
// authentication type.
Status validateActiveProfileV2(const ProfileV2& p) {
  if (p.CredentialGeneration <= 0) return Fail("active profile requires a credential generation");
  if (p.AuthType == "oauth") return validateActiveOAuthProfile(p);
  if (p.AuthType == "api-token") {
    if (!validUUID(p.AccountUUID) || p.Username.empty()) {
      return Fail("API-token profile requires a verified account UUID and username");
    }
    if (hasResourceFields(p) || hasOAuthFields(p)) {
      return Fail("API-token profile contains fields from another authentication mode");
    }
    return {};
  }
  if (!p.AccountUUID.empty() || !p.Username.empty() || hasOAuthFields(p)) {
    return Fail("resource-token profile contains human or OAuth identity fields");
  }
  return validateBoundary(p);
}

}  // namespace

// An empty State passes the field checks and ends in the active branch, so it must meet the same
// rules as "active", a positive credential generation included. The field checks have to run first
// because the later branches count on a known authentication type.
Status validateProfileV2(const ProfileV2& p) {
  if (auto s = validateProfileV2Fields(p); !s) return s;
  if (p.State == "reauthorization_required") {
    if (p.AuthType != "oauth" || !p.Username.empty() || hasResourceFields(p) || hasOAuthFields(p)) {
      return Fail("reauthorization-required profile must be OAuth without a classified OAuth mode");
    }
    return {};
  }
  if (p.State == "quarantined") {
    if (p.CredentialGeneration != 0) {
      return Fail("quarantined profile cannot have an active credential generation");
    }
    return validateQuarantinedProfile(p);
  }
  return validateActiveProfileV2(p);
}

Status ValidateV2(const ConfigV2& cfg) {
  // Presence is tested before the size is read, and the code below dereferences Profiles without
  // asking again. Exactly kMaxProfiles entries are still accepted.
  if (cfg.SchemaVersion != kSchemaV2 || !cfg.Profiles || cfg.Profiles->size() > kMaxProfiles) {
    return Fail("invalid v2 config envelope");
  }
  if (!cfg.ActiveProfile.empty()) {
    if (auto s = ValidateProfileName(cfg.ActiveProfile); !s) return s;
    if (!cfg.Profiles->contains(cfg.ActiveProfile)) {
      return Fail(fmt::format("active profile {} does not exist", json::Quote(cfg.ActiveProfile)));
    }
  }
  for (const auto& [name, p] : *cfg.Profiles) {
    Status s = ValidateProfileName(name);
    if (s) s = validateProfileV2(p);
    if (!s) return Fail(Error::Wrap(fmt::format("profile {}", json::Quote(name)), s.error()));
  }
  return {};
}

Result<std::string> ProfileV2Hash(const ProfileV2& p) {
  // The digest is taken over the canonical form of the JSON, so a change to the encoded fields or
  // to the canonical rules can alter the hash of a record whose values stayed the same.
  auto canonical = canonicalJSON(json::Write(json::Encode(p)));
  if (!canonical) return Fail(canonical.error());
  return base64URLEncode(sha256::Digest(*canonical));
}

Result<std::string> CredentialProfileV2Hash(const ProfileV2& p) {
  // Zeroing the pending generation leaves it out of the hash: two records that differ only in a
  // pending 0 and a pending 5 hash alike, while CredentialGeneration still counts. The work is
  // done on a copy, so the caller's record keeps its value.
  ProfileV2 copy = p;
  copy.PendingCredentialGeneration = 0;
  return ProfileV2Hash(copy);
}

}  // namespace quinda::config

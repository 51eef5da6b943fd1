// The version 2 configuration document ("quinda.config.v2"): every saved
// login also records who it is, how it signs in with OAuth, which keychain
// credential generation is active or pending, and its state. The document
// never holds a secret. ValidateV2 is the one validator every version 2
// document passes, and ProfileV2Hash the fingerprint of one login.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::config {

inline constexpr std::string_view kSchemaV2 = "quinda.config.v2";
inline constexpr std::string_view kOAuthProtocolV1 = "quinda.oauth.v1";
inline constexpr std::string_view kOAuthProtocolSimple = "quinda.oauth.simple.v1";
inline constexpr std::size_t kMaxProfiles = 128;

// One saved login. Identity fields (auth type, account, resource boundary and
// the OAuth identity fields) also form the remembered-login identity.
struct ProfileV2 {
  std::string AuthType;           // "api-token", "access-token" or "oauth"
  std::string Policy;             // local permission policy
  std::string AccountUUID;        // account of an API-token or OAuth login
  std::string DefaultRepository;  // bound repository, workspace/repository
  std::string RepositoryUUID;     // UUID of the bound repository
  std::string Username;           // user name of an API token
  std::string ExpiresAt;          // RFC 3339 expiry of the active credential
  std::string ResourceKind;       // access tokens: "repository", "project", "workspace"
  std::string ResourceUUID;
  std::string WorkspaceUUID;
  std::string ProjectUUID;
  std::string OAuthMode;  // "direct", "official" or "organization"
  std::string OAuthIssuerOrigin;
  std::string OAuthIssuerID;
  std::string OAuthProtocolVersion;  // "quinda.oauth.v1" or "quinda.oauth.simple.v1"
  std::string OAuthPolicy;           // must equal Policy
  int64_t OAuthGrantVersion = 0;
  std::string OAuthConsumerGenerationID;
  // Sorted, without repeats. An absent list is not an empty one: the security
  // comparisons of a login tell them apart.
  std::optional<std::vector<std::string>> OAuthExpectedScopes;
  std::string OAuthIssuerRootJWKThumbprint;
  int64_t OAuthKeysetGeneration = 0;
  int64_t OAuthStoreEpoch = 0;
  std::string OAuthClientID;  // direct OAuth consumer key
  std::string OAuthAuthorizeURL;
  std::string OAuthTokenURL;
  int64_t CredentialGeneration = 0;         // keychain generation in use; 0: none
  int64_t PendingCredentialGeneration = 0;  // generation being prepared; 0: none
  std::string State;  // "active" (also empty), "reauthorization_required", "quarantined"

  friend bool operator==(const ProfileV2&, const ProfileV2&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    constexpr unsigned o = json::kOmitEmpty;
    using P = ProfileV2;
    return json::Fields(
        Field("auth_type", &P::AuthType), Field("policy", &P::Policy),
        Field("account_uuid", &P::AccountUUID, o),
        Field("default_repository", &P::DefaultRepository, o),
        Field("repository_uuid", &P::RepositoryUUID, o), Field("username", &P::Username, o),
        Field("expires_at", &P::ExpiresAt, o), Field("resource_kind", &P::ResourceKind, o),
        Field("resource_uuid", &P::ResourceUUID, o), Field("workspace_uuid", &P::WorkspaceUUID, o),
        Field("project_uuid", &P::ProjectUUID, o), Field("oauth_mode", &P::OAuthMode, o),
        Field("oauth_issuer_origin", &P::OAuthIssuerOrigin, o),
        Field("oauth_issuer_id", &P::OAuthIssuerID, o),
        Field("oauth_protocol_version", &P::OAuthProtocolVersion, o),
        Field("oauth_policy", &P::OAuthPolicy, o),
        Field("oauth_grant_version", &P::OAuthGrantVersion, o),
        Field("oauth_consumer_generation_id", &P::OAuthConsumerGenerationID, o),
        Field("oauth_expected_scopes", &P::OAuthExpectedScopes, json::kOmitNoItems),
        Field("oauth_issuer_root_jwk_thumbprint", &P::OAuthIssuerRootJWKThumbprint, o),
        Field("oauth_keyset_generation", &P::OAuthKeysetGeneration, o),
        Field("oauth_store_epoch", &P::OAuthStoreEpoch, o),
        Field("oauth_client_id", &P::OAuthClientID, o),
        Field("oauth_authorize_url", &P::OAuthAuthorizeURL, o),
        Field("oauth_token_url", &P::OAuthTokenURL, o),
        Field("credential_generation", &P::CredentialGeneration, o),
        Field("pending_credential_generation", &P::PendingCredentialGeneration, o),
        Field("state", &P::State, o));
  }
};

// The version 2 document. Profiles is absent (nullopt) when the member was
// missing or null, which the envelope rule refuses; DefaultV2 holds an empty
// map. Profiles are kept and written in byte order of their names.
struct ConfigV2 {
  std::string SchemaVersion;
  std::string ActiveProfile;  // empty: none
  std::optional<std::map<std::string, ProfileV2>> Profiles;

  friend bool operator==(const ConfigV2&, const ConfigV2&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    return json::Fields(Field("schema_version", &ConfigV2::SchemaVersion),
                        Field("active_profile", &ConfigV2::ActiveProfile, json::kOmitEmpty),
                        Field("profiles", &ConfigV2::Profiles));
  }
};

// The expected scopes of a login; none when the list is absent.
const std::vector<std::string>& ExpectedScopes(const ProfileV2& p);

// The empty version 2 document: the schema, no active profile, no profiles.
ConfigV2 DefaultV2();

// The whole-document rules: envelope, active profile, each profile.
Status ValidateV2(const ConfigV2& cfg);

// The rules of one profile, and the parts they are made of.
Status validateProfileV2(const ProfileV2& p);
Status validateQuarantinedProfile(const ProfileV2& p);
Status validateRepositoryBinding(const ProfileV2& p);
Status validateBoundary(const ProfileV2& p);
Status validateBrokerOAuth(const ProfileV2& p);
Status validateSimpleOAuth(const ProfileV2& p);

// Auth type "oauth", protocol "quinda.oauth.simple.v1", mode "official" or
// "organization": a login through the simple broker protocol.
bool IsSimpleOAuth(const ProfileV2& p);

// Field groups the rules speak of.
bool hasResourceFields(const ProfileV2& p);
bool hasDirectOAuthFields(const ProfileV2& p);
bool hasBrokerOAuthFields(const ProfileV2& p);
bool hasOAuthFields(const ProfileV2& p);

// An RFC 3339 time: date, "T", time with a fraction of any length or none,
// "Z" or an offset (readRFC3339 with FractionDigits::kAny).
bool validRFC3339(std::string_view s);

// SHA-256 of the profile's canonical JSON, as 43 characters of unpadded
// URL-safe base64. Fails when the canonical form cannot be made.
Result<std::string> ProfileV2Hash(const ProfileV2& p);
// ProfileV2Hash of a copy whose PendingCredentialGeneration is 0, so a
// credential transition does not change the fingerprint.
Result<std::string> CredentialProfileV2Hash(const ProfileV2& p);

}  // namespace quinda::config

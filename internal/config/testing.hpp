// Valid version 2 profiles of every kind, for tests of this package and of
// the packages built on it (migration, context resolution, credentials).
#pragma once

#include <string>
#include <utility>

#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/endpoints.hpp"
#include "tests/support/ids.hpp"

namespace quinda::config::testing {

using testsupport::kAccountUUID;
using testsupport::kRepoUUID;
// Written with upper-case hex digits, unlike kProjectUUID. Both access-token builders use it, so
// their profiles belong to the same workspace.
inline constexpr const char* kWorkspaceUUID = "{AAAAAAAA-0000-0000-0000-000000000001}";
inline constexpr const char* kProjectUUID = "{aaaaaaaa-0000-0000-0000-000000000002}";
// 32 zero bytes, unpadded URL-safe base64.
inline constexpr const char* kThumbprint = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// A version 1 API-token login of the read-only policy.
inline Profile V1APITokenProfile(std::string username = "alice") {
  Profile p;
  p.AuthType = "api-token";
  p.Username = std::move(username);
  p.Policy = "read-only";
  return p;
}

// A login tied to an account by AccountUUID, with no repository or resource fields set. State
// keeps its default here and in the other version 2 builders, so a test that needs a usable login
// sets it to "active" itself.
inline ProfileV2 APITokenProfile() {
  ProfileV2 p;
  p.AuthType = "api-token";
  p.Policy = "read-only";
  p.AccountUUID = kAccountUUID;
  p.Username = "alice@example.com";
  p.CredentialGeneration = 1;
  return p;
}

// A repository access token bound to its own repository.
inline ProfileV2 RepositoryTokenProfile() {
  ProfileV2 p;
  p.AuthType = "access-token";
  p.Policy = "review-write";
  // Resolution accepts this name for an explicit write only because a repository UUID is stored
  // with it.
  p.DefaultRepository = "acme/widgets";
  p.RepositoryUUID = kRepoUUID;
  p.ResourceKind = "repository";
  p.ResourceUUID = kRepoUUID;
  p.WorkspaceUUID = kWorkspaceUUID;
  p.ProjectUUID = kProjectUUID;
  p.CredentialGeneration = 2;
  return p;
}

// The resource is the workspace itself, so both UUIDs are the same value. No repository or project
// is set, which leaves the login without a default repository.
inline ProfileV2 WorkspaceTokenProfile() {
  ProfileV2 p;
  p.AuthType = "access-token";
  p.Policy = "automation";
  p.ResourceKind = "workspace";
  p.ResourceUUID = kWorkspaceUUID;
  p.WorkspaceUUID = kWorkspaceUUID;
  p.CredentialGeneration = 1;
  return p;
}

// Talks to Bitbucket's own authorize and token URLs, so it has a client ID and an expiry but no
// issuer, keyset or expected scopes. Policy and OAuthPolicy hold the same value, as in the other
// OAuth builders.
inline ProfileV2 DirectOAuthProfile() {
  ProfileV2 p;
  p.AuthType = "oauth";
  p.Policy = "automation";
  p.AccountUUID = kAccountUUID;
  p.OAuthMode = "direct";
  p.OAuthProtocolVersion = std::string(kOAuthProtocolV1);
  p.OAuthPolicy = "automation";
  p.OAuthClientID = "consumer-key";
  p.OAuthAuthorizeURL = std::string(kBitbucketOAuthAuthorizeURL);
  p.OAuthTokenURL = std::string(kBitbucketOAuthTokenURL);
  p.ExpiresAt = "2030-01-02T03:04:05Z";
  p.CredentialGeneration = 3;
  return p;
}

// An organisation broker speaking "quinda.oauth.v1".
inline ProfileV2 BrokerOAuthProfile() {
  ProfileV2 p;
  p.AuthType = "oauth";
  p.Policy = "admin";
  p.AccountUUID = kAccountUUID;
  p.OAuthMode = "organization";
  p.OAuthIssuerOrigin = "https://broker.example.com";
  p.OAuthIssuerID = "issuer_0123456789ab";
  p.OAuthProtocolVersion = std::string(kOAuthProtocolV1);
  p.OAuthPolicy = "admin";
  // The numbers 4, 5, 6 and 7 in this profile all differ, so a value copied into the wrong field
  // shows up in a comparison.
  p.OAuthGrantVersion = 4;
  p.OAuthConsumerGenerationID = "consumer-gen-0123456789";
  p.OAuthExpectedScopes = std::vector<std::string>{"account", "pullrequest:write", "repository"};
  p.OAuthIssuerRootJWKThumbprint = kThumbprint;
  p.OAuthKeysetGeneration = 5;
  p.OAuthStoreEpoch = 6;
  p.CredentialGeneration = 7;
  return p;
}

// The official broker through the simple protocol.
inline ProfileV2 SimpleOAuthProfile() {
  ProfileV2 p;
  p.AuthType = "oauth";
  p.Policy = "review-write";
  p.AccountUUID = kAccountUUID;
  p.OAuthMode = "official";
  p.OAuthIssuerOrigin = std::string(kOfficialBrokerOrigin);
  // Under this protocol the issuer ID, grant version, consumer generation, thumbprint, keyset
  // generation and store epoch that BrokerOAuthProfile fills in stay at their defaults.
  p.OAuthProtocolVersion = std::string(kOAuthProtocolSimple);
  p.OAuthPolicy = "review-write";
  p.OAuthExpectedScopes = std::vector<std::string>{"account", "pullrequest", "repository"};
  p.CredentialGeneration = 1;
  return p;
}

// Starts from DefaultV2, so settings other than the profiles and the active name keep their
// defaults. The active name is not checked against ps, which lets a test name a login that is
// absent.
inline ConfigV2 DocumentWith(std::initializer_list<std::pair<const std::string, ProfileV2>> ps,
                             std::string active = "") {
  ConfigV2 c = DefaultV2();
  c.ActiveProfile = std::move(active);
  // Assigning by key means that a name given twice keeps its last profile.
  for (const auto& [name, p] : ps) (*c.Profiles)[name] = p;
  return c;
}

}  // namespace quinda::config::testing

// The one record that carries a login's secret through the program, and the
// signing of an outgoing request with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/httpx/request.hpp"
#include "internal/json/bind.hpp"

namespace quinda::auth {

// Where a resolved credential came from.
inline constexpr std::string_view kSourceEnvironment = "environment";
inline constexpr std::string_view kSourceCredentialVault = "credential_vault";

// Credential types and the modes a stored credential carries.
inline constexpr std::string_view kTypeAPIToken = "api-token";
inline constexpr std::string_view kTypeAccessToken = "access-token";
inline constexpr std::string_view kTypeOAuth = "oauth";
inline constexpr std::string_view kModeAPIToken = "api-token";
inline constexpr std::string_view kModeAccessToken = "access-token";
inline constexpr std::string_view kModeOAuthDirect = "oauth-direct";
inline constexpr std::string_view kModeOAuthOfficial = "oauth-official";
inline constexpr std::string_view kModeOAuthOrganization = "oauth-organization";

// A plain value; callers copy it. Secret members are marked. The JSON form
// (old single-item keychain records) holds only the serialised members.
struct Credential {
  std::string Type;                    // "api-token", "access-token" or "oauth"
  std::string Username;                // the API token's e-mail, or a recorded user name
  std::string AccessToken;             // secret
  std::string RefreshToken;            // secret: OAuth refresh token
  std::string ClientSecret;            // secret: direct OAuth consumer secret
  int64_t ExpiresAt = 0;               // Unix seconds; 0: none recorded
  int64_t Generation = 0;              // keychain generation read from
  std::string Mode;                    // not serialised: login mode of a stored credential
  std::string ProfileHash;             // not serialised: profile binding of a stored credential
  std::string ProfileProofPrivateKey;  // secret, reserved
  std::string HPKERecoveryPrivateKey;  // secret, reserved
  std::string AdmissionTicket;         // secret, reserved
  std::string AdmissionCredential;     // secret, reserved
  std::string GrantTicket;             // secret, reserved
  std::string AccountUUID;             // not serialised: account of an environment OAuth token
  std::string ResourceKind;            // not serialised: boundary of an environment access token
  std::string ResourceUUID;            // not serialised
  std::string WorkspaceUUID;           // not serialised
  std::string ProjectUUID;             // not serialised

  friend bool operator==(const Credential&, const Credential&) = default;

  // Sets the request's "Authorization" header (replacing any earlier value):
  // Basic for an API token, Bearer for access tokens and OAuth. Fails with a
  // plain error, leaving the request unchanged, when the credential cannot sign.
  Status Apply(httpx::Request& request) const;

  static constexpr auto json_fields() {
    using json::Field;
    constexpr unsigned o = json::kOmitEmpty;
    using C = Credential;
    return json::Fields(
        Field("type", &C::Type), Field("username", &C::Username, o),
        Field("access_token", &C::AccessToken, o), Field("refresh_token", &C::RefreshToken, o),
        Field("client_secret", &C::ClientSecret, o), Field("expires_at", &C::ExpiresAt, o),
        Field("generation", &C::Generation, o),
        Field("profile_proof_private_key", &C::ProfileProofPrivateKey, o),
        Field("hpke_recovery_private_key", &C::HPKERecoveryPrivateKey, o),
        Field("admission_ticket", &C::AdmissionTicket, o),
        Field("admission_credential", &C::AdmissionCredential, o),
        Field("grant_ticket", &C::GrantTicket, o));
  }
};

// Overwrites the secret members before the value goes (best effort: copies
// made earlier are the holder's to wipe).
void WipeSecrets(Credential& c);

}  // namespace quinda::auth

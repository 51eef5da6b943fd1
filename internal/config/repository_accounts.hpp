// Remembered repository logins: which saved login serves which repository,
// kept in "repository-accounts.json" beside the configuration document. Each
// choice carries the repository's immutable UUID and the identity the login
// had when the choice was verified, so a later command notices when the
// login now stands for someone else. A change is a compare-and-swap against
// the document the caller read, under the configuration lock and then the
// accounts lock, within 5 seconds. Failures are error records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/store.hpp"
#include "internal/json/bind.hpp"

namespace quinda::config {

inline constexpr std::string_view kRepositoryAccountsSchema = "quinda.repository-accounts.v1";
inline constexpr std::string_view kRepositoryAccountsFileName = "repository-accounts.json";
inline constexpr std::size_t kMaxRepositoryAccounts = 1000;
// What the reader takes from disk, and what the strict decoder then accepts.
inline constexpr std::size_t kMaxRepositoryAccountsFileBytes = 1048576;
inline constexpr std::size_t kMaxRepositoryAccountsDecodeBytes = 65536;

// Who a version 2 login is: its auth type and the account, resource-boundary
// and OAuth identity fields of the profile keys of the same names. Two
// identities are equal when all fifteen fields are.
struct AccountIdentity {
  std::string AuthType;
  std::string AccountUUID;
  std::string ResourceKind;
  std::string ResourceUUID;
  std::string WorkspaceUUID;
  std::string ProjectUUID;
  std::string OAuthMode;
  std::string OAuthClientID;
  std::string OAuthAuthorizeURL;
  std::string OAuthTokenURL;
  std::string OAuthIssuerOrigin;
  std::string OAuthIssuerID;
  std::string OAuthIssuerRootJWKThumbprint;
  std::string OAuthProtocolVersion;
  std::string OAuthConsumerGenerationID;

  friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    constexpr unsigned o = json::kOmitEmpty;
    using A = AccountIdentity;
    return json::Fields(
        Field("auth_type", &A::AuthType), Field("account_uuid", &A::AccountUUID, o),
        Field("resource_kind", &A::ResourceKind, o), Field("resource_uuid", &A::ResourceUUID, o),
        Field("workspace_uuid", &A::WorkspaceUUID, o), Field("project_uuid", &A::ProjectUUID, o),
        Field("oauth_mode", &A::OAuthMode, o), Field("oauth_client_id", &A::OAuthClientID, o),
        Field("oauth_authorize_url", &A::OAuthAuthorizeURL, o),
        Field("oauth_token_url", &A::OAuthTokenURL, o),
        Field("oauth_issuer_origin", &A::OAuthIssuerOrigin, o),
        Field("oauth_issuer_id", &A::OAuthIssuerID, o),
        Field("oauth_issuer_root_jwk_thumbprint", &A::OAuthIssuerRootJWKThumbprint, o),
        Field("oauth_protocol_version", &A::OAuthProtocolVersion, o),
        Field("oauth_consumer_generation_id", &A::OAuthConsumerGenerationID, o));
  }
};

// One remembered login; all five keys are always written.
struct RepositoryAccount {
  std::string Repository;      // workspace/repository, compared exactly
  std::string RepositoryUUID;  // braced UUID
  std::string Profile;         // saved login's name
  AccountIdentity Identity;    // who the login was when the choice was verified
  std::string VerifiedAt;      // RFC 3339

  friend bool operator==(const RepositoryAccount&, const RepositoryAccount&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    using R = RepositoryAccount;
    return json::Fields(Field("repository", &R::Repository),
                        Field("repository_uuid", &R::RepositoryUUID), Field("profile", &R::Profile),
                        Field("identity", &R::Identity), Field("verified_at", &R::VerifiedAt));
  }
};

// The document. Repositories is absent only when a file held null for it,
// which validation refuses; loaded documents keep it sorted by repository.
struct RepositoryAccounts {
  std::string SchemaVersion;
  std::optional<std::vector<RepositoryAccount>> Repositories;

  friend bool operator==(const RepositoryAccounts&, const RepositoryAccounts&) = default;

  // A copy of the first entry whose repository equals name byte for byte.
  std::optional<RepositoryAccount> Find(std::string_view name) const;
  // SHA-256 (64 lower-case hex digits) of the compact encoding, entries in
  // their present order: a change guard for list cursors.
  std::string Digest() const;

  static constexpr auto json_fields() {
    using json::Field;
    return json::Fields(Field("schema_version", &RepositoryAccounts::SchemaVersion),
                        Field("repositories", &RepositoryAccounts::Repositories));
  }
};

// The empty document: the schema and an empty (not null) list.
RepositoryAccounts EmptyRepositoryAccounts();

// The read error: "repository_accounts_invalid", exit 2, outcome "not_sent".
Error RepositoryAccountsInvalid();

// The identity of a version 2 login, field for field.
AccountIdentity ProfileIdentity(const ProfileV2& p);

// Checks an identity by the version 2 login rules: a login under name made of
// the identity and passing values for everything else must pass ValidateV2.
Status ValidateIdentityProfile(const std::string& name, const AccountIdentity& id);

// The folder of Path() joined with "repository-accounts.json".
Result<std::string> RepositoryAccountsPath();

// True when name is "workspace/repository" in the remembered-login form.
bool CanonicalRepositoryName(std::string_view name);

// A loaded document beside its error; on an error the document is the empty one.
struct RepositoryAccountsLoad {
  RepositoryAccounts document;
  Error error;
};
RepositoryAccountsLoad LoadRepositoryAccounts();
RepositoryAccountsLoad loadRepositoryAccountsAt(const std::string& path);

Status validateRepositoryAccounts(const RepositoryAccounts& doc);

// Whether the file was replaced, beside the error; both can be set when the
// replacement happened but the folder sync failed.
struct RepositoryAccountChange {
  bool changed = false;
  Error error;
};

// Remembers entry for repository (adding or replacing), or forgets the
// repository's entry when entry is nullopt, provided the repository's entry
// in the file still equals the one in expected.
RepositoryAccountChange ChangeRepositoryAccount(const Context& ctx,
                                                const RepositoryAccounts& expected,
                                                const std::string& repository,
                                                const std::optional<RepositoryAccount>& entry);

// The final rename of a change.
using ReplaceStep = std::function<Status(const std::string& from, const std::string& to)>;

RepositoryAccountChange changeRepositoryAccountAt(
    const Context& ctx, const std::string& config_path, const RepositoryAccounts& expected,
    const std::string& repository, const std::optional<RepositoryAccount>& entry,
    const ReplaceStep& replace, const StoreEnv& env = {});

}  // namespace quinda::config

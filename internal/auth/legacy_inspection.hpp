// Read-only looks at what the keychain holds for a login: the metadata of a
// version 1 login's stored credential for the configuration migration (no
// secret leaves), the checked metadata of the active chunked record, and the
// decision that settles a profile left with a pending generation but no
// transition journal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/auth/vault.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/migration.hpp"

namespace quinda::auth {

// The migration planner's view of the keychain.
class CredentialMetadataInspector final : public config::LegacyCredentialInspector {
 public:
  explicit CredentialMetadataInspector(Vault* vault) : vault_(vault) {}
  // Type, user name, generation, which secrets are present and the expiry of
  // the credential the active pointer names. Secrets are wiped before return.
  Result<config::LegacyCredentialInfo> InspectLegacyCredential(const std::string& profile) override;

 private:
  Vault* vault_;
};

// The checked metadata of a login's active chunked-v2 record.
struct ActiveCredentialMetadata {
  int64_t Generation = 0;
  std::string Mode;
  std::string Phase;  // "active", "may_have_been_sent" or "quarantined"
  std::string AuthType;
  int64_t ExpiresAt = 0;
  std::string ProfileHash;

  friend bool operator==(const ActiveCredentialMetadata&,
                         const ActiveCredentialMetadata&) = default;
};

// Plain errors of its own; errors of the pointer reader and the vault pass
// through unchanged.
Result<ActiveCredentialMetadata> InspectActiveCredentialMetadataWithVault(Vault& vault,
                                                                          std::string_view profile);

inline constexpr std::string_view kRecoveryRollbackUnsent = "rollback_unsent";
inline constexpr std::string_view kRecoveryFinalizeActivated = "finalize_activated";
inline constexpr std::string_view kRecoveryQuarantineUnknown = "quarantine_unknown";

struct ProfileTransitionRecovery {
  std::string Action;
  config::ProfileV2 Profile;  // the profile to publish
};

// Decides from the pending profile and the active record's metadata how an
// interrupted change without a transition journal ends. Reads and writes
// nothing.
Result<ProfileTransitionRecovery> RecoverProfileTransition(const config::ProfileV2& pending,
                                                           const ActiveCredentialMetadata& active);

}  // namespace quinda::auth

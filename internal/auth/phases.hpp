// Phases of a stored generation, the send guard that marks an OAuth
// generation before a refresh request may leave, and the checks every reader
// and writer applies to manifests and assembled credentials.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/auth/credential.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/error.hpp"

namespace quinda::auth {

// Whether a mode belongs to a credential type.
bool credentialModeMatchesType(std::string_view mode, std::string_view type);

// The whole manifest check for an expected phase: identity, timestamp,
// expiry, chunk and checksum metadata. Plain errors; callers give their own.
Status validateCredentialRecordPhase(std::string_view profile, int64_t generation,
                                     std::string_view expected_phase,
                                     const credentialRecord& manifest);

// Records in the active OAuth generation's manifest that a refresh request
// may be sent, and proves it by reading the record back. Any failure means
// the refresh must not be sent.
Status markCredentialMayHaveBeenSent(Vault& vault, std::string_view profile, int64_t generation);

// The completeness rules of a credential for its mode (error records).
Status validateStoredCredentialForMode(std::string_view mode, const Credential& credential);

// Type, user name, expiry, generation and the eight secret fields equal (the
// secrets compared in constant time). Mode, hash and identity are ignored.
bool sameCredentialSecrets(const Credential& a, const Credential& b);

}  // namespace quinda::auth

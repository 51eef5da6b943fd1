// Storing, activating and deleting credential generations.
//
// A credential is never overwritten in place: it is staged as a new
// generation beside the active one, read back and compared, and only then
// activated by rewriting the pointer; the superseded generation is removed
// afterwards. A failure either leaves the keychain as it was (the staged items
// are removed again) or says that the pointer may have moved (exit 10, nothing
// removed). Callers serialise writers of one login (the per-login lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/credential.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda::auth {

// Prepares, stages and activates the credential as generation
// credential.Generation (at least 1), then removes the previous active one.
// The clock stamps the manifest's created_at.
Status StoreWithVault(Vault& vault, std::string_view profile, const Credential& credential,
                      const WallClock& clock = SystemWallClock());

// StoreWithVault as the active generation + 1 (or the given one, at least 1,
// when the login has no pointer).
Status StoreRotatedWithVault(Vault& vault, std::string_view profile, const Credential& credential,
                             const WallClock& clock = SystemWallClock());

// Disables the login's stored credential (the pointer goes first), then
// removes the active generation and the OAuth refresh-failure record.
Status DeleteWithVault(Vault& vault, std::string_view profile);

// Validation and normalisation before any write: generation at least 1, mode
// from the type, profile hash from the name, type and user name when empty.
Result<Credential> prepareStoredCredential(std::string_view profile, const Credential& credential);

// Writes and verifies one generation without touching the pointer; returns
// the accounts written (chunks in field and index order, then the manifest).
// retain off: a failure removes what was written. retain on: written items
// stay for the caller, and a manifest write that reports failure is settled
// by reading the generation back.
Result<std::vector<std::string>> stageCredentialGenerationRetained(
    Vault& vault, std::string_view profile, const Credential& prepared, bool retain,
    const WallClock& clock = SystemWallClock());

// Removes one generation's chunks, then its manifest. Missing items count as
// removed; every other failure is collected and the walk goes on.
Status deleteCredentialGeneration(Vault& vault, std::string_view profile, int64_t generation);

}  // namespace quinda::auth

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
#include "internal/auth/layout.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda::auth {

// How an activation numbers the new generation and what it does with the one
// it supersedes.
struct ActivationOptions {
  // Number the new generation after the active one (1 when the login has
  // none) instead of credential.Generation; the active generation is then
  // read before the credential is prepared.
  bool after_active = false;
  // Keep the superseded generation in the keychain, so that the caller can
  // put it back (RestorePreviousGeneration) if what it saves beside the
  // credential fails, or remove it (RemoveSupersededGeneration) once that
  // is saved.
  bool keep_previous = false;
};

// What an activation moved the pointer from and to.
struct ActivatedGeneration {
  ActiveGeneration previous;
  int64_t generation = 0;
};

// Prepares, stages and activates the credential by rewriting the pointer,
// then (unless options.keep_previous) removes the previous active
// generation. A pointer write that failed and left the pointer where it was
// removes the staged items (exit 3); one that may have moved it, or a
// pointer that does not read back as the new generation, is outcome unknown
// (exit 10, nothing removed). The clock stamps the manifest's created_at.
Result<ActivatedGeneration> ActivateWithVault(Vault& vault, std::string_view profile,
                                              const Credential& credential,
                                              ActivationOptions options = {},
                                              const WallClock& clock = SystemWallClock());

// Puts the pointer back on the generation an activation kept (or removes it
// for a login that had none), then removes the new generation. Only a
// pointer that could not be put back is an error.
Status RestorePreviousGeneration(Vault& vault, std::string_view profile,
                                 const ActivatedGeneration& activated);

// Removes the generation an activation kept; a leftover is invisible to
// readers and not worth failing for.
void RemoveSupersededGeneration(Vault& vault, std::string_view profile,
                                const ActivatedGeneration& activated);

// ActivateWithVault of generation credential.Generation (at least 1),
// removing the previous active one.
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

// Writes the login's active pointer record naming generation: the one
// writer of the pointer, which moves a login from one generation to another.
Status writeCredentialPointer(Vault& vault, std::string_view profile, int64_t generation);

// Removes one generation's chunks, then its manifest. Missing items count as
// removed; every other failure is collected and the walk goes on.
Status deleteCredentialGeneration(Vault& vault, std::string_view profile, int64_t generation);

}  // namespace quinda::auth

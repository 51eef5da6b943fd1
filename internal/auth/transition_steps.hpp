// The steps that move a saved login to a new credential generation under the
// transition journal: Prepare stages the new generation and writes the
// journal, Mark verified records that the new credential was confirmed,
// Activate switches the active pointer, Complete removes what the move left
// behind, Rollback abandons a move that was never verified, and Recover
// decides how an interrupted move ends.
//
// The configuration document is the caller's: it publishes the pending
// profile after Prepare and the final profile after Activate. No step locks
// anything; callers hold the login's transaction for the whole sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/credential.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::auth {

inline constexpr std::string_view kTransitionFinalizeActivated = "finalize_activated";
inline constexpr std::string_view kTransitionRollbackUnverified = "rollback_unverified";
inline constexpr std::string_view kTransitionFinalizeVerified = "finalize_verified";
inline constexpr std::string_view kTransitionVerifyRefreshCandidate = "verify_refresh_candidate";

// The answer of Recover.
struct CredentialTransitionRecovery {
  std::string Action;
  // The profile the configuration must end with: the final profile to
  // finalize, the previous one to roll back (absent for a new login).
  std::optional<config::ProfileV2> Destination;
  CredentialTransition Transition;
};

// Stages credential as the generation after the active one and writes a
// "prepared" journal. previous is the login's stored profile (absent for a
// new login), destination the profile it is to have afterwards.
Result<CredentialTransition> PrepareCredentialTransitionWithVault(
    Vault& vault, std::string_view profile, const std::optional<config::ProfileV2>& previous,
    const config::ProfileV2& destination, const Credential& credential,
    const WallClock& clock = SystemWallClock());
Result<CredentialTransition> PrepareCredentialTransition(
    std::string_view profile, const std::optional<config::ProfileV2>& previous,
    const config::ProfileV2& destination, const Credential& credential);

// "prepared" to "verified"; again after success it writes nothing.
Status MarkCredentialTransitionVerifiedWithVault(Vault& vault, std::string_view profile,
                                                 const CredentialTransition& transition);
Status MarkCredentialTransitionVerified(std::string_view profile,
                                        const CredentialTransition& transition);

// Points the login at the new generation, then records "activated". A switch
// that cannot be confirmed is outcome unknown (exit 10).
Status ActivateCredentialTransitionWithVault(Vault& vault, std::string_view profile,
                                             const CredentialTransition& transition);
Status ActivateCredentialTransition(std::string_view profile,
                                    const CredentialTransition& transition);

// Removes the old generation and the journal once the new one is active;
// resumes a cleanup that an earlier run left.
Status CompleteCredentialTransitionWithVault(Vault& vault, std::string_view profile,
                                             const CredentialTransition& transition);
Status CompleteCredentialTransition(std::string_view profile,
                                    const CredentialTransition& transition);

// Removes the staged generation and the journal of a move still "prepared".
Status RollbackCredentialTransitionWithVault(Vault& vault, std::string_view profile,
                                             const CredentialTransition& transition);
Status RollbackCredentialTransition(std::string_view profile,
                                    const CredentialTransition& transition);

// Decides how the stored journal ends for the profile the configuration now
// holds; with act set, rolls back or activates first. Completion and the
// publication of Destination are the caller's.
Result<CredentialTransitionRecovery> RecoverCredentialTransitionWithVault(
    Vault& vault, std::string_view profile, bool act, const config::ProfileV2& current);

}  // namespace quinda::auth

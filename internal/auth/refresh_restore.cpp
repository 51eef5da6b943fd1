/*
 * Takes a login back to its state before a refresh was armed, in a fixed order: the vault record
 * of the current generation returns to the active phase, then the earlier profile is saved. The
 * record step reports its own refusals with exit 3; the combined step turns a failure of either
 * half into exit 10 with an unknown outcome and joins the refresh's own error to it. A profile
 * save remembers what it last stored, so successive saves through it each expect the result of the
 * one before.
 */
#include "internal/auth/refresh_restore.hpp"

#include "internal/auth/layout.hpp"
#include "internal/auth/oauth_exchange.hpp"
#include "internal/auth/phases.hpp"
#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/store.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::auth {

namespace {

quinda::unexpected<Error> recoveryFailed(std::string message, Error cause = {}) {
  return clierr::Fail(
      clierr::Wrap("credential_recovery_failed", std::move(message), 3, std::move(cause)));
}

Error recoveryUnknown(std::string message, Error cause) {
  auto r = clierr::Wrap("credential_recovery_failed", std::move(message), 10, std::move(cause));
  r->Outcome = std::string(clierr::OutcomeUnknown);
  r->Reconciliation = {std::string(kOAuthReconciliation)};
  return clierr::ToError(std::move(r));
}

}  // namespace

ProfileSave compareAndSwapProfileSave(ProfileCompareAndSwap compare_and_swap,
                                      config::ProfileV2 loaded) {
  // Shared because std::function can be copied: copies of the save then agree on which profile was
  // stored last.
  auto last = std::make_shared<config::ProfileV2>(std::move(loaded));
  return [cas = std::move(compare_and_swap), last](const config::ProfileV2& profile) -> Status {
    if (!cas) return Fail("profile save is not configured");
    // A refused swap leaves last as it was. Loaded with a, a successful save of b makes the next
    // call expect b; if that call fails, the one after it still expects b.
    if (Status s = cas(*last, profile); !s) return s;
    *last = profile;
    return {};
  };
}

Status restoreUnsentCredential(Vault& vault, std::string_view profile, const Credential& stored) {
  auto active = activeCredentialGeneration(vault, profile);
  // With stored at generation 3 and the pointer at 4, record 3 is no longer the login's credential
  // and must not be rewritten.
  if (!active || !active->found || active->generation != stored.Generation) {
    return recoveryFailed("Active credential changed during refresh recovery");
  }
  const std::string account = credentialGenerationAccount(profile, stored.Generation);
  auto value = vault.Get(kVaultService, account);
  if (!value) return Fail(value.error());

  credentialRecord record;
  // The generation number alone is not enough: mode and profile hash must also match what the
  // caller loaded, before any write.
  if (!oauthprotocol::StrictDecode(*value, record) || record.AuthType != kTypeOAuth ||
      record.Mode != stored.Mode || !constantTimeEqual(record.ProfileHash, stored.ProfileHash)) {
    return recoveryFailed("Credential metadata does not match the unsent refresh");
  }
  // Active is accepted too, so restoring twice succeeds. The record is validated under the phase
  // it was read with, before that phase is replaced.
  if ((record.Phase != kPhaseActive && record.Phase != kPhaseMayHaveBeenSent) ||
      !validateCredentialRecordPhase(profile, stored.Generation, record.Phase, record)) {
    return recoveryFailed("Credential phase cannot be restored");
  }
  record.Phase = std::string(kPhaseActive);
  const std::string encoded = json::EncodeText(record);

  // The read-back decides, whatever the write reported.
  Status written = vault.Set(kVaultService, account, encoded);
  auto back = vault.Get(kVaultService, account);
  // The whole text must match, so a reported success that reads back differently is still a
  // failure.
  if (back && *back == encoded) return {};
  return recoveryFailed(
      "Credential phase restoration could not be verified",
      Error::Join({written ? Error() : written.error(), back ? Error() : back.error()}));
}

Error restoreUnsentProfile(Vault& vault, const ProfileSave& save, std::string_view profile,
                           const Credential& stored, const config::ProfileV2& given,
                           const Error& cause) {
  // When this step fails the profile is not saved at all and keeps its pending generation.
  if (Status s = restoreUnsentCredential(vault, profile, stored); !s) {
    return recoveryUnknown(
        "Refresh was not sent but the saved credential could not be restored; run auth doctor",
        Error::Join({cause, s.error()}));
  }
  // An empty save is found only here, after the record is already active.
  Status saved = save ? save(given) : Status(Fail("profile save is not configured"));
  if (!saved) {
    return recoveryUnknown(
        "Refresh was not sent but its pending profile could not be restored; run auth doctor",
        Error::Join({cause, saved.error()}));
  }
  // Even full success returns an error, because the refresh itself still failed.
  return cause;
}

}  // namespace quinda::auth

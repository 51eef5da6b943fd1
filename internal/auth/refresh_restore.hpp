// Undoing the arming of a refresh whose request provably never left the
// machine. A refresh token may be used once: before a refresh is sent the
// current generation's record is set to "may_have_been_sent" (and a version 2
// login's profile records a pending generation); only a failure whose first
// error record says "not_sent" may put the login back as it was.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/credential.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::auth {

// Stores a profile for the login by compare-and-swap: it replaces the stored
// profile only while the document still holds the profile this operation last
// stored (before its first success, the one the caller loaded).
using ProfileSave = std::function<Status(const config::ProfileV2& profile)>;

// A save over a compare-and-swap of one login's profile, starting from loaded.
ProfileSave compareAndSwapProfileSave(ProfileCompareAndSwap compare_and_swap,
                                      config::ProfileV2 loaded);

// Puts the stored credential's generation record back into phase "active"
// ("credential_recovery_failed", exit 3, when it cannot be proved).
Status restoreUnsentCredential(Vault& vault, std::string_view profile, const Credential& stored);

// Restores the record, then saves given (the profile before the pending
// generation) again. Gives cause unchanged when both succeed, else
// "credential_recovery_failed" (exit 10, outcome unknown) joined with cause.
Error restoreUnsentProfile(Vault& vault, const ProfileSave& save, std::string_view profile,
                           const Credential& stored, const config::ProfileV2& given,
                           const Error& cause);

}  // namespace quinda::auth

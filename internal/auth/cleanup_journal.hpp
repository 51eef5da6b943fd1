// The credential cleanup journal: before the first of many deletions of one
// login's keychain items, one item records exactly what goes (generations
// with their chunk counts, the transition payload chunks), which profile the
// login had before and has after, and which generation was active. Any later
// command that finds it finishes the same work before anything else, and the
// journal is deleted last. Every step is idempotent: an item already gone
// counts as deleted, so a resume may repeat what an earlier run did.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/transition_journal.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/json/bind.hpp"

namespace quinda::auth {

inline constexpr std::string_view kCredentialCleanupSchema = "quinda.credential-cleanup.v1";
inline constexpr std::size_t kMaxCleanupBytes = 4096;

inline constexpr std::string_view kCleanupComplete = "complete";
inline constexpr std::string_view kCleanupRollbackPrepared = "rollback_prepared";
inline constexpr std::string_view kCleanupAbandon = "abandon";
inline constexpr std::string_view kCleanupLogout = "logout";

std::string credentialCleanupAccount(std::string_view profile);

struct cleanupGeneration {
  int64_t Generation = 0;
  std::map<std::string, int64_t> Fields;  // credential field name -> chunk count

  friend bool operator==(const cleanupGeneration&, const cleanupGeneration&) = default;

  static constexpr auto json_fields() {
    return json::Fields(json::Field("generation", &cleanupGeneration::Generation),
                        json::Field("fields", &cleanupGeneration::Fields));
  }
};

struct credentialCleanup {
  std::string SchemaVersion;
  std::string Profile;
  std::string Purpose;
  std::string ExpectedProfileHash;
  std::string DestinationProfileHash;
  int64_t ActiveGeneration = 0;
  std::string ActiveProfileHash;
  std::vector<cleanupGeneration> Generations;
  int64_t JournalGeneration = 0;
  int64_t JournalChunks = 0;

  friend bool operator==(const credentialCleanup&, const credentialCleanup&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    using C = credentialCleanup;
    return json::Fields(
        Field("schema_version", &C::SchemaVersion), Field("profile", &C::Profile),
        Field("purpose", &C::Purpose), Field("expected_profile_hash", &C::ExpectedProfileHash),
        Field("destination_profile_hash", &C::DestinationProfileHash),
        Field("active_generation", &C::ActiveGeneration),
        Field("active_profile_hash", &C::ActiveProfileHash, json::kOmitEmpty),
        Field("generations", &C::Generations), Field("journal_generation", &C::JournalGeneration),
        Field("journal_chunks", &C::JournalChunks));
  }
};

// The login's entry in the configuration document, as the caller sees it.
// Reload gives the stored profile; the compare-and-swap replaces it only
// while it still equals expected (a replacement of nullopt removes the
// login). Either may be empty; a journal that must publish then fails.
using ProfileReload = std::function<Result<config::ProfileV2>()>;
using ProfileCompareAndSwap = std::function<Status(
    const config::ProfileV2& expected, const std::optional<config::ProfileV2>& replacement)>;

// "credential_cleanup_incomplete" (exit 3, outcome unknown) with this cause.
Error cleanupIncomplete(Error cause = {});
Error cleanupIncomplete(std::string cause);

// "credential_vault_corrupt" for a cleanup journal item that does not decode
// as a valid journal: it names the item and `quinda auth logout` of the
// login, which removes the login's items by name. Retrying the command that
// met it would only meet it again.
Error damagedCleanupError(std::string_view profile);
bool isDamagedCleanup(const Error& err);

// A copy with no expiry, no generations and state "quarantined".
config::ProfileV2 quarantinedProfile(const config::ProfileV2& profile);

struct StoredCleanup {
  credentialCleanup journal;
  bool exists = false;
};
Result<StoredCleanup> readCleanup(Vault& vault, std::string_view profile);
bool validCleanup(std::string_view profile, const credentialCleanup& journal);
// Stores the journal, or accepts an identical one already stored.
Status writeCleanup(Vault& vault, std::string_view profile, const credentialCleanup& journal);
// The chunk counts of one generation from its manifest, or every field at 128
// when the manifest is absent or unusable.
cleanupGeneration generationCleanup(Vault& vault, std::string_view profile, int64_t generation);
// A journal from the live keychain state (not stored).
Result<credentialCleanup> newCleanup(Vault& vault, std::string_view profile,
                                     std::string_view purpose,
                                     const std::vector<int64_t>& generations,
                                     const config::ProfileV2& expected,
                                     const config::ProfileV2& destination,
                                     int64_t journal_generation, int64_t journal_chunks);
// Deletes one item; an absent item counts as deleted.
Status deleteVerified(Vault& vault, std::string_view account);

// The answer of a resume: the profile now current and the finished journal's
// purpose ("" without a journal), on failure as well as on success. A
// destination that was published (renamed into place) but whose save the
// disk did not confirm is no failure: the resume goes on, and that save's
// error is kept in unconfirmed for the caller to report.
struct CleanupResume {
  config::ProfileV2 profile;
  std::string purpose;
  Error error;
  Error unconfirmed;
  bool ok() const { return !error; }
};

// Finishes a stored journal; without one, returns current unchanged.
CleanupResume ResumeCredentialCleanupWithVault(const Context& ctx, Vault& vault,
                                               std::string_view profile,
                                               const ProfileReload& reload,
                                               const ProfileCompareAndSwap& compare_and_swap,
                                               const config::ProfileV2& current);

// The resume for a login the configuration does not hold (a new login whose
// pending profile was never published): only a rollback's journal, which
// publishes nothing, is finished; any other fails as a changed profile.
CleanupResume resumeCredentialCleanupUnpublished(const Context& ctx, Vault& vault,
                                                 std::string_view profile);

// Leftovers of an interrupted Prepare that never wrote its journal manifest:
// the staged generation's items and the journal's payload chunks of that
// generation. Nothing refers to them, and while they exist the no-clobber
// checks refuse the generation number. The probe is cheap (every write
// starts at a manifest or at a field's first chunk); the sweep deletes every
// item that could exist, absent ones counting as deleted. Callers make sure
// the generation is neither active, pending nor journaled.
bool mayHoldUnjournaledItems(Vault& vault, std::string_view profile, int64_t generation);
Status sweepUnjournaledGeneration(Vault& vault, std::string_view profile, int64_t generation);

// Writes the journal of a transition's completion ("complete") or rollback
// ("rollback_prepared") and runs it at once.
Status beginTransitionCleanup(Vault& vault, std::string_view profile, std::string_view purpose,
                              const credentialTransitionManifest& manifest,
                              const credentialTransitionPayload& payload);

}  // namespace quinda::auth

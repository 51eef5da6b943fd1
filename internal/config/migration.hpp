// The version 1 to version 2 migration: a plan that classifies each saved
// login by the metadata of its stored credential, the version 2 document
// built from the plan and what was verified with Bitbucket, and the commit
// that activates it under the configuration lock, beside a verified,
// never-overwritten copy of the version 1 file. The commit can be repeated:
// after a failure halfway it completes, after a success it confirms.
// Failures are plain errors.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/store.hpp"

namespace quinda::config {

inline constexpr std::string_view kMigrationReceiptSchema = "quinda.config-migration-receipt.v1";
inline constexpr std::string_view kV1BackupSuffix = ".v1.backup.json";
inline constexpr std::string_view kQuarantineSecretlessOAuth = "legacy_secretless_oauth";

// The metadata of a login's active stored credential; no secret passes.
struct LegacyCredentialInfo {
  std::string AuthType;
  std::string Username;    // API tokens only
  int64_t Generation = 0;  // above 0 when a complete generation exists
  bool HasAccessToken = false;
  bool HasRefreshToken = false;
  bool HasClientSecret = false;
  int64_t ExpiresAt = 0;  // Unix seconds; 0: none
};

// Reads credential metadata for the plan; the credentials subsystem
// implements it over the keychain.
class LegacyCredentialInspector {
 public:
  virtual ~LegacyCredentialInspector() = default;
  virtual Result<LegacyCredentialInfo> InspectLegacyCredential(const std::string& profile) = 0;
};

struct ProfileMigrationPlan {
  std::string Name;
  Profile Legacy;
  LegacyCredentialInfo Credential;
  std::string TargetOAuthMode;  // "direct" or empty
  bool NeedsAccountVerification = false;
  bool NeedsResourceVerification = false;
  std::string QuarantineReason;  // "legacy_secretless_oauth" or empty
};

struct V1MigrationPlan {
  std::string ActiveProfile;
  std::map<std::string, ProfileMigrationPlan> Profiles;
};

// What was verified with Bitbucket for one login; empty means not given.
struct VerifiedMigrationInput {
  std::string AccountUUID;
  std::string ResourceKind;
  std::string ResourceUUID;
  std::string WorkspaceUUID;
  std::string ProjectUUID;
};

// Kept in memory only.
struct V1MigrationReceipt {
  std::string SchemaVersion;
  std::string ConfigPath;
  std::string BackupPath;
  bool Resumed = false;  // the backup existed and was verified
};

Result<V1MigrationPlan> PlanV1Migration(const Config& cfg, LegacyCredentialInspector* inspector);

Result<ConfigV2> FinalizeV1Migration(const V1MigrationPlan& plan,
                                     const std::map<std::string, VerifiedMigrationInput>& verified);

// Sets the access token's resource boundary on the profile being built.
Status applyVerifiedBoundary(ProfileV2& profile, const ProfileMigrationPlan& plan,
                             const VerifiedMigrationInput& input);

Result<V1MigrationReceipt> CommitV1Migration(const Context& ctx, const Config& expected,
                                             const ConfigV2& destination);
Result<V1MigrationReceipt> commitV1MigrationAt(const Context& ctx, const std::string& path,
                                               const Config& expected, const ConfigV2& destination,
                                               const StoreEnv& env = {});

std::string v1BackupPath(const std::string& config_path);

// Creates the backup with the current bytes when there is none (never over
// an existing file), or verifies the one there; true when it existed.
Result<bool> createOrVerifyBackup(const std::string& backup_path, std::string_view current_bytes,
                                  const Config& expected, const StoreEnv& env = {});
// The backup's bytes when it decodes to expected and is private to its owner.
Result<std::string> verifiedExistingBackup(const std::string& backup_path, const Config& expected);

}  // namespace quinda::config

// The runtime configuration: the loaded document in a version-neutral view.
// Every saved login has its version 1 view in Profiles; a version 2 document
// also gives the full version 2 profiles in ProfilesV2. The record shares
// nothing with the file or with callers: every version 2 profile that leaves
// it is a deep copy. It has no lock; share it between threads read-only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/store.hpp"

namespace quinda::config {

struct RuntimeConfig {
  std::string SchemaVersion;  // "quinda.config.v1" or "quinda.config.v2"
  std::string ActiveProfile;  // empty: none
  std::map<std::string, Profile> Profiles;
  std::optional<std::map<std::string, ProfileV2>> ProfilesV2;  // absent for version 1

  // SchemaVersion is exactly "quinda.config.v2".
  bool IsV2() const;
  // A deep copy of the named version 2 profile; nothing on a version 1 record.
  std::optional<ProfileV2> V2Profile(const std::string& name) const;
  // The whole version 2 document, validated; fails on a version 1 record.
  Result<ConfigV2> SnapshotV2() const;
  // Makes name the active profile when it is a saved login.
  Status SetActiveProfile(const std::string& name);
  // Forgets the login in both views; clears the active profile when it was it.
  void DeleteProfile(const std::string& name);
  // Binds a version 1 login; on version 2 only the unchanged binding passes.
  Status SetRepositoryBinding(const std::string& name, const std::string& repository,
                              const std::string& repository_uuid);
};

// The document at Path(); no file gives the empty version 2 configuration
// (nothing is created).
Result<RuntimeConfig> LoadRuntime();
Result<RuntimeConfig> loadRuntimeAt(const std::string& path);

RuntimeConfig runtimeFromV1(const Config& cfg);
RuntimeConfig runtimeFromV2(const ConfigV2& cfg);

// Writes the record in its own version through the store.
Status SaveRuntime(const Context& ctx, const RuntimeConfig& rc);
Status saveRuntimeAt(const Context& ctx, const std::string& path, const RuntimeConfig& rc,
                     const StoreEnv& env = {});

// A copy that shares nothing with p (its scope list included).
ProfileV2 cloneProfileV2(const ProfileV2& p);
// The version 1 view of a version 2 login.
Profile legacyProfileView(const ProfileV2& p);

}  // namespace quinda::config

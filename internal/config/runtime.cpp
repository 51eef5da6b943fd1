/*
 * Turns a decoded configuration document of either version into one in-memory record, edits that
 * record and hands it back to the store for writing. Loading fills the version 1 view for both
 * versions, while a version 2 save reads only the version 2 map, so an edit to a version 2 record
 * has to keep the two in step. Edits stay in memory until the record is saved.
 */
#include "internal/config/runtime.hpp"

#include "internal/config/decode.hpp"
#include "internal/config/path.hpp"
#include "internal/sys/error.hpp"

namespace quinda::config {

ProfileV2 cloneProfileV2(const ProfileV2& p) {
  return p;  // every member is a value, the scope list included
}

// Fields that only version 2 has, such as the expected OAuth scopes, are dropped, so a view cannot
// be turned back into the full profile.
Profile legacyProfileView(const ProfileV2& p) {
  Profile v;
  v.AuthType = p.AuthType;
  v.Username = p.Username;
  v.Policy = p.Policy;
  v.DefaultRepo = p.DefaultRepository;
  v.RepositoryUUID = p.RepositoryUUID;
  v.OAuthClientID = p.OAuthClientID;
  v.OAuthAuthorize = p.OAuthAuthorizeURL;
  v.OAuthToken = p.OAuthTokenURL;
  return v;
}

RuntimeConfig runtimeFromV1(const Config& cfg) {
  RuntimeConfig rc;
  rc.SchemaVersion = cfg.SchemaVersion;
  rc.ActiveProfile = cfg.ActiveProfile;
  rc.Profiles = cfg.Profiles;
  return rc;
}

RuntimeConfig runtimeFromV2(const ConfigV2& cfg) {
  RuntimeConfig rc;
  rc.SchemaVersion = cfg.SchemaVersion;
  rc.ActiveProfile = cfg.ActiveProfile;
  // Created even when the document lists no profiles: a present but empty map means version 2, an
  // absent one version 1.
  rc.ProfilesV2.emplace();
  if (cfg.Profiles) {
    for (const auto& [name, p] : *cfg.Profiles) {
      ProfileV2 copy = cloneProfileV2(p);
      // The view must be taken before copy is moved into the map on the next step.
      rc.Profiles[name] = legacyProfileView(copy);
      rc.ProfilesV2->emplace(name, std::move(copy));
    }
  }
  return rc;
}

bool RuntimeConfig::IsV2() const {
  return SchemaVersion == kSchemaV2;
}

std::optional<ProfileV2> RuntimeConfig::V2Profile(const std::string& name) const {
  if (!ProfilesV2) return std::nullopt;
  auto it = ProfilesV2->find(name);
  if (it == ProfilesV2->end()) return std::nullopt;
  return cloneProfileV2(it->second);
}

namespace {

ConfigV2 buildV2(const RuntimeConfig& rc) {
  ConfigV2 cfg;
  cfg.SchemaVersion = std::string(kSchemaV2);
  cfg.ActiveProfile = rc.ActiveProfile;
  cfg.Profiles.emplace();
  // Only ProfilesV2 is read; a change made to the Profiles view alone does not reach the document.
  if (rc.ProfilesV2) {
    for (const auto& [name, p] : *rc.ProfilesV2) cfg.Profiles->emplace(name, cloneProfileV2(p));
  }
  return cfg;
}

}  // namespace

Result<ConfigV2> RuntimeConfig::SnapshotV2() const {
  if (!IsV2()) return Fail("runtime configuration is not v2");
  ConfigV2 cfg = buildV2(*this);
  if (auto s = ValidateV2(cfg); !s) return Fail(s.error());
  return cfg;
}

Status RuntimeConfig::SetActiveProfile(const std::string& name) {
  if (!Profiles.contains(name)) return Fail("profile does not exist");
  ActiveProfile = name;
  return {};
}

void RuntimeConfig::DeleteProfile(const std::string& name) {
  Profiles.erase(name);
  if (ProfilesV2) ProfilesV2->erase(name);
  if (ActiveProfile == name) ActiveProfile.clear();
}

Status RuntimeConfig::SetRepositoryBinding(const std::string& name, const std::string& repository,
                                           const std::string& repository_uuid) {
  auto it = Profiles.find(name);
  if (it == Profiles.end()) return Fail("profile does not exist");
  if (IsV2()) {
    if (!ProfilesV2 || !ProfilesV2->contains(name)) return Fail("v2 profile metadata is missing");
    const ProfileV2& p = ProfilesV2->at(name);
    // Asking for the binding already stored succeeds without a write; another repository or
    // another UUID is refused.
    if (p.DefaultRepository == repository && p.RepositoryUUID == repository_uuid) return {};
    return Fail("v2 repository binding changes require a recoverable credential transition");
  }
  // A binding with one half empty is accepted here; the validation in saveV1At refuses it.
  it->second.DefaultRepo = repository;
  it->second.RepositoryUUID = repository_uuid;
  return {};
}

Result<RuntimeConfig> loadRuntimeAt(const std::string& path) {
  auto doc = ReadDocumentAt(path);
  if (!doc) {
    // Only a missing file gives the defaults. Other failures are returned, so a damaged document
    // is not mistaken for an empty one.
    if (sys::IsNotExist(doc.error())) return runtimeFromV2(DefaultV2());
    return Fail(doc.error());
  }
  if (doc->v2) return runtimeFromV2(*doc->v2);
  return runtimeFromV1(*doc->v1);
}

Result<RuntimeConfig> LoadRuntime() {
  auto path = Path();
  if (!path) return Fail(path.error());
  return loadRuntimeAt(*path);
}

Status saveRuntimeAt(const Context& ctx, const std::string& path, const RuntimeConfig& rc,
                     const StoreEnv& env) {
  // No validation is needed before this call, since saveV2At validates before it takes the lock.
  if (rc.IsV2()) return saveV2At(ctx, path, buildV2(rc), env);
  if (rc.SchemaVersion == kSchemaV1) {
    Config cfg;
    cfg.SchemaVersion = std::string(kSchemaV1);
    cfg.ActiveProfile = rc.ActiveProfile;
    cfg.Profiles = rc.Profiles;
    return saveV1At(ctx, path, cfg, env);
  }
  return Fail("unsupported runtime config schema");
}

Status SaveRuntime(const Context& ctx, const RuntimeConfig& rc) {
  auto path = Path();
  if (!path) return Fail(path.error());
  return saveRuntimeAt(ctx, path.value(), rc);
}

}  // namespace quinda::config

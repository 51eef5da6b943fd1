/*
 * Moves a version 1 configuration to version 2 in three stages. Planning pairs each profile with
 * what the inspector reports about its stored credential and notes what must still be verified.
 * Finalizing joins that plan with the identities the caller verified into a validated version 2
 * document, still in memory. Committing takes the configuration lock, checks that the file still
 * holds the expected version 1 document, stages the new file, secures a backup and then replaces
 * the original. A repeated commit works out from the files it finds how far an earlier run came.
 */
#include "internal/config/migration.hpp"

#include <fmt/format.h>

#include "internal/config/decode.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/config/names.hpp"
#include "internal/config/path.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/json/quote.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/staged_file_guard.hpp"

namespace quinda::config {
namespace {

std::string q(std::string_view s) {
  return json::Quote(s);
}

Error wrapped(std::string text, Error cause) {
  return Error::Wrap(std::move(text), std::move(cause));
}

// One filled field is enough: profiles tied to a human account must not receive even part of a
// resource boundary.
bool hasVerifiedResourceInput(const VerifiedMigrationInput& in) {
  return !in.ResourceKind.empty() || !in.ResourceUUID.empty() || !in.WorkspaceUUID.empty() ||
         !in.ProjectUUID.empty();
}

std::string endpointOrDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Checks one profile against its stored credential and records what finalizing will need. A
// failure can come after out has been filled, so out counts only on success.
Status planProfile(const std::string& name, const Profile& legacy,
                   LegacyCredentialInspector& inspector, ProfileMigrationPlan& out) {
  auto info = inspector.InspectLegacyCredential(name);
  if (!info)
    return Fail(wrapped(fmt::format("profile {} vault inspection", q(name)), info.error()));
  const LegacyCredentialInfo& c = *info;
  // A generation of zero or less, or a missing access token, leaves nothing to carry over.
  if (c.Generation <= 0 || !c.HasAccessToken) {
    return Fail(fmt::format("profile {} has no complete legacy credential generation", q(name)));
  }
  if (c.AuthType != legacy.AuthType) {
    return Fail(fmt::format("profile {} credential type does not match its config", q(name)));
  }
  // The username is part of an API-token credential, so it must agree on both sides. For the other
  // two types a username in the stored credential is itself refused below.
  if (legacy.AuthType == "api-token" && legacy.Username != c.Username) {
    return Fail(
        fmt::format("profile {} API-token username does not match its vault credential", q(name)));
  }
  out = ProfileMigrationPlan{};
  out.Name = name;
  out.Legacy = legacy;
  out.Credential = c;
  if (legacy.AuthType == "oauth") {
    if (!c.Username.empty()) {
      return Fail(
          fmt::format("profile {} OAuth credential contains an API-token username", q(name)));
    }
    // Direct OAuth needs the client ID, refresh token and client secret together. If one is
    // missing, planning still succeeds but records a quarantine reason, which finalizing turns
    // into a profile that has to sign in again.
    if (!legacy.OAuthClientID.empty() && c.HasRefreshToken && c.HasClientSecret) {
      out.TargetOAuthMode = "direct";
      out.NeedsAccountVerification = true;
    } else {
      out.QuarantineReason = std::string(kQuarantineSecretlessOAuth);
    }
  } else if (legacy.AuthType == "api-token") {
    if (c.HasRefreshToken || c.HasClientSecret) {
      return Fail(
          fmt::format("profile {} API-token credential contains OAuth-only fields", q(name)));
    }
    out.NeedsAccountVerification = true;
  } else if (legacy.AuthType == "access-token") {
    if (!c.Username.empty() || c.HasRefreshToken || c.HasClientSecret) {
      return Fail(fmt::format(
          "profile {} resource-token credential contains human or OAuth-only fields", q(name)));
    }
    // This credential belongs to a resource and not to a person, so the caller has to verify a
    // boundary instead of an account.
    out.NeedsResourceVerification = true;
  }
  return {};
}

// An OAuth login: a direct consumer bound to its verified account, or, when
// planning found no usable secret, a record waiting for a new sign-in.
Status finalizeMigratedOAuthProfile(const ProfileMigrationPlan& plan,
                                    const VerifiedMigrationInput& in, ProfileV2& p) {
  const Profile& legacy = plan.Legacy;
  const std::string& name = plan.Name;
  if (hasVerifiedResourceInput(in)) {
    return Fail(
        fmt::format("profile {} received resource-boundary input for a human credential", q(name)));
  }
  if (!plan.QuarantineReason.empty()) {
    // The stored credential is not carried over: generation 0 and an empty expiry undo what
    // finalizeProfile took from it.
    p.State = "reauthorization_required";
    p.CredentialGeneration = 0;
    p.ExpiresAt.clear();
    // The account is optional while a new sign-in is pending, but a UUID that is given must be
    // valid.
    if (!in.AccountUUID.empty()) {
      if (!validUUID(in.AccountUUID)) {
        return Fail(fmt::format("profile {} received an invalid verified account UUID", q(name)));
      }
      p.AccountUUID = in.AccountUUID;
    }
    return {};
  }
  // planProfile sets direct only when both secrets are present, so this stops a plan that was
  // built or changed elsewhere.
  if (plan.TargetOAuthMode != "direct" || !plan.Credential.HasClientSecret ||
      !plan.Credential.HasRefreshToken) {
    return Fail(fmt::format("profile {} cannot be classified as direct OAuth", q(name)));
  }
  if (!validUUID(in.AccountUUID)) {
    return Fail(fmt::format("profile {} requires a verified account UUID", q(name)));
  }
  p.AccountUUID = in.AccountUUID;
  p.OAuthMode = "direct";
  p.OAuthProtocolVersion = std::string(kOAuthProtocolV1);
  // The same policy is already in p.Policy, set by finalizeProfile; an OAuth profile carries it in
  // both fields.
  p.OAuthPolicy = legacy.Policy;
  p.OAuthClientID = legacy.OAuthClientID;
  // Version 1 may leave the endpoints empty; version 2 gets the built-in URLs written out.
  p.OAuthAuthorizeURL = endpointOrDefault(legacy.OAuthAuthorize, kBitbucketOAuthAuthorizeURL);
  p.OAuthTokenURL = endpointOrDefault(legacy.OAuthToken, kBitbucketOAuthTokenURL);
  return {};
}

// Copies what the auth types share, then lets the branch for the type add its verified identity. p
// is reset first and may be half filled on failure, so it must be used only on success.
Status finalizeProfile(const ProfileMigrationPlan& plan, const VerifiedMigrationInput& in,
                       ProfileV2& p) {
  const Profile& legacy = plan.Legacy;
  const std::string& name = plan.Name;
  p = ProfileV2{};
  p.AuthType = legacy.AuthType;
  p.Policy = legacy.Policy;
  p.DefaultRepository = legacy.DefaultRepo;
  p.RepositoryUUID = legacy.RepositoryUUID;
  p.Username = legacy.Username;
  p.State = "active";
  p.CredentialGeneration = plan.Credential.Generation;
  // An expiry of zero or less is left out, so ExpiresAt stays empty.
  if (plan.Credential.ExpiresAt > 0) p.ExpiresAt = formatRFC3339Seconds(plan.Credential.ExpiresAt);

  if (legacy.AuthType == "oauth") return finalizeMigratedOAuthProfile(plan, in, p);
  if (legacy.AuthType == "api-token") {
    if (hasVerifiedResourceInput(in)) {
      return Fail(fmt::format("profile {} received resource-boundary input for a human credential",
                              q(name)));
    }
    if (!validUUID(in.AccountUUID)) {
      return Fail(fmt::format("profile {} requires a verified account UUID", q(name)));
    }
    p.AccountUUID = in.AccountUUID;
    return {};
  }
  if (legacy.AuthType == "access-token") {
    // Refused and not ignored, since an account given for a resource token means the input does
    // not fit the profile.
    if (!in.AccountUUID.empty()) {
      return Fail(fmt::format("profile {} received a human account UUID for a resource credential",
                              q(name)));
    }
    if (auto s = applyVerifiedBoundary(p, plan, in); !s) {
      return Fail(wrapped(fmt::format("profile {}", q(name)), s.error()));
    }
  }
  return {};
}

// Decodes bytes as a version 1 document equal to expected.
Status sameV1Document(std::string_view bytes, const Config& expected) {
  auto doc = DecodeVersioned(bytes);
  if (!doc) return Fail(wrapped("invalid v1 migration backup", doc.error()));
  // A version 2 document leaves v1 empty, so that test has to come before the dereference.
  if (!doc->v1 || !(*doc->v1 == expected)) {
    return Fail(wrapped("invalid v1 migration backup",
                        Error::Msg("backup does not match the expected v1 document")));
  }
  return {};
}

}  // namespace

// The first profile that fails abandons the whole plan, so a returned plan covers the full
// configuration. Nothing is written at this stage.
Result<V1MigrationPlan> PlanV1Migration(const Config& cfg, LegacyCredentialInspector* inspector) {
  if (inspector == nullptr) return Fail("legacy credential inspector is required");
  if (auto s = validate(cfg); !s) return Fail(s.error());
  V1MigrationPlan plan;
  plan.ActiveProfile = cfg.ActiveProfile;
  for (const auto& [name, legacy] : cfg.Profiles) {
    ProfileMigrationPlan p;
    if (auto s = planProfile(name, legacy, *inspector, p); !s) return Fail(s.error());
    plan.Profiles.emplace(name, std::move(p));
  }
  return plan;
}

// Settles which resource an access token is bound to. A profile that already names a repository
// keeps that binding, and the input may only confirm it; otherwise the caller must state a kind. p
// is written after the checks have passed, so a refusal leaves it unchanged.
Status applyVerifiedBoundary(ProfileV2& p, const ProfileMigrationPlan& plan,
                             const VerifiedMigrationInput& in) {
  const Profile& legacy = plan.Legacy;
  std::string kind = in.ResourceKind;
  std::string resource = in.ResourceUUID;
  // Both halves are needed. A repository UUID without a default repository does not count as
  // bound, but the repository branch below still compares against it.
  bool bound = !legacy.DefaultRepo.empty() && !legacy.RepositoryUUID.empty();
  if (bound) {
    if (!kind.empty() && kind != "repository") {
      return Fail("a repository-bound legacy token cannot be broadened during migration");
    }
    if (!resource.empty() && resource != legacy.RepositoryUUID) {
      return Fail("verified repository UUID does not match the legacy binding");
    }
    // The legacy binding fills both values even when the input left them empty, so a bound token
    // needs only its workspace and project UUIDs from the caller.
    kind = "repository";
    resource = legacy.RepositoryUUID;
  } else if (kind.empty()) {
    return Fail("unbound legacy access token requires an explicit verified resource boundary");
  }
  if (!validUUID(resource) || !validUUID(in.WorkspaceUUID)) {
    return Fail("resource and workspace UUIDs must be verified");
  }
  // The project is itself the resource, so both UUIDs must be the same text; a difference in
  // letter case is a mismatch.
  if (kind == "project") {
    if (!validUUID(in.ProjectUUID) || in.ProjectUUID != resource) {
      return Fail("project boundary requires matching resource and project UUIDs");
    }
  } else if (kind == "workspace") {
    // A workspace token spans projects, so naming one would contradict the boundary.
    if (resource != in.WorkspaceUUID || !in.ProjectUUID.empty()) {
      return Fail(
          "workspace boundary requires matching resource/workspace UUIDs and no project UUID");
    }
  } else if (kind == "repository") {
    if (!legacy.RepositoryUUID.empty() && legacy.RepositoryUUID != resource) {
      return Fail("verified repository UUID does not match the legacy binding");
    }
    if (!validUUID(in.ProjectUUID))
      return Fail("repository boundary requires its verified project UUID");
  } else {
    return Fail("resource kind must be repository, project, or workspace");
  }
  p.ResourceKind = kind;
  p.ResourceUUID = resource;
  p.WorkspaceUUID = in.WorkspaceUUID;
  p.ProjectUUID = in.ProjectUUID;
  return {};
}

// Input in verified for a name that the plan lacks is ignored; a planned profile without input is
// finalized with empty fields.
Result<ConfigV2> FinalizeV1Migration(
    const V1MigrationPlan& plan, const std::map<std::string, VerifiedMigrationInput>& verified) {
  ConfigV2 out;
  out.SchemaVersion = std::string(kSchemaV2);
  out.ActiveProfile = plan.ActiveProfile;
  out.Profiles.emplace();
  for (const auto& [key, entry] : plan.Profiles) {
    // The entry's own name is used for the lookup and for storing, so a mismatch with the key
    // would silently rename the profile.
    if (key != entry.Name) {
      return Fail(fmt::format("migration plan key {} does not match profile name {}", q(key),
                              q(entry.Name)));
    }
    VerifiedMigrationInput in;
    // Empty input is enough for a quarantined OAuth profile; the other kinds need at least one
    // verified UUID from it.
    if (auto it = verified.find(entry.Name); it != verified.end()) in = it->second;
    ProfileV2 p;
    if (auto s = finalizeProfile(entry, in, p); !s) return Fail(s.error());
    (*out.Profiles)[entry.Name] = std::move(p);
  }
  // The steps above check profiles one at a time; this judges the finished document as a whole.
  if (auto s = ValidateV2(out); !s) return Fail(s.error());
  return out;
}

std::string v1BackupPath(const std::string& config_path) {
  return config_path + std::string(kV1BackupSuffix);
}

// Compares the decoded document and not the bytes, because after a finished migration the version
// 1 source is gone and only expected is left to compare with.
Result<std::string> verifiedExistingBackup(const std::string& backup_path, const Config& expected) {
  auto bytes = readConfigFile(backup_path);
  if (!bytes) return Fail(wrapped("read v1 migration backup", bytes.error()));
  if (auto s = sameV1Document(*bytes, expected); !s) return Fail(s.error());
  auto info = sys::Stat(backup_path);
  if (!info) return Fail(info.error());
  // The mask keeps the group and other bits: 0600 leaves 0 and passes, while 0640 leaves 040 and
  // is refused.
  if ((info->Perm() & 077) != 0)
    return Fail("v1 migration backup permissions are broader than 0600");
  return bytes;
}

// Gives true when a matching backup was already there and false when this call made it. A backup
// found in place is neither overwritten nor removed, even when it does not match, as it may be the
// last copy of an older configuration.
Result<bool> createOrVerifyBackup(const std::string& backup_path, std::string_view current_bytes,
                                  const Config& expected, const StoreEnv& env) {
  auto existing = readConfigFile(backup_path);
  if (existing) {
    if (*existing != current_bytes) {
      return Fail("existing v1 migration backup does not match the current source config");
    }
    auto verified = verifiedExistingBackup(backup_path, expected);
    if (!verified) return Fail(verified.error());
    return true;
  }
  // Only a missing file leads to creation; a backup that exists but cannot be read stops the
  // commit.
  if (!sys::IsNotExist(existing.error())) return Fail(existing.error());

  // Exclusive creation also covers a file that appears after the read above: it makes this call
  // fail instead of being overwritten.
  auto fd = env.ops->CreateExclusive(backup_path, 0600);
  if (!fd) return Fail(wrapped("create no-clobber v1 backup", fd.error()));
  // From here a backup this call made and could not complete is removed, so
  // a later run starts again from a missing backup.
  auto discard = [&](Error e) -> Result<bool> {
    // The descriptor is given up before the name is removed. The result of the removal is dropped
    // so that the caller sees the failure that led here.
    fd->Reset();
    (void)env.ops->Unlink(backup_path);
    return Fail(std::move(e));
  };
  if (auto s = env.ops->WriteAll(fd->Get(), current_bytes, backup_path); !s) {
    return discard(wrapped("write v1 backup", s.error()));
  }
  // The order matters: backup contents, then its directory entry, then the replacement of the
  // configuration. Otherwise a crash could leave version 2 in place without a complete backup.
  if (auto s = env.ops->Sync(fd->Get(), backup_path); !s) {
    return discard(wrapped("sync v1 backup", s.error()));
  }
  if (auto s = env.ops->Close(*fd, backup_path); !s) {
    return discard(wrapped("close v1 backup", s.error()));
  }
  // Reads the new file back, so wrong contents or a wider mode are noticed while the original is
  // still in place.
  if (auto verified = verifiedExistingBackup(backup_path, expected); !verified) {
    return discard(verified.error());
  }
  // Syncing the file does not make its name durable; that takes a sync of the directory.
  if (auto s = syncDirectory(DirName(backup_path), env); !s) {
    return discard(wrapped("sync config directory after backup", s.error()));
  }
  return false;
}

namespace {

// Puts the version 2 document in the configuration's place beside the backup
// of current_bytes; gives whether the backup already was there.
Result<bool> activateMigratedConfig(const std::string& path, std::string_view current_bytes,
                                    const Config& expected, const ConfigV2& destination,
                                    const std::string& backup_path, const StoreEnv& env) {
  // Encoding and staging come before the backup, so a destination that fails there leaves no
  // backup behind.
  auto encoded = encodeConfigV2(destination);
  if (!encoded) return Fail(encoded.error());
  auto staged = stageVerifiedConfig(path, *encoded, kSchemaV2, env);
  if (!staged) return Fail(staged.error());
  // Set up before the backup step, so that a failure there or in the replacement does not leave
  // the staged file lying about.
  sys::StagedFileGuard remove_staged(*staged, *env.ops);

  auto resumed = createOrVerifyBackup(backup_path, current_bytes, expected, env);
  if (!resumed) return Fail(resumed.error());
  // The first step that touches the live configuration; readers see version 1 until it succeeds.
  if (auto s = replaceFile(*staged, path, env); !s) {
    return Fail(wrapped("activate v2 config", s.error()));
  }
  // The staged name is gone after the rename, so the guard has nothing left to remove.
  remove_staged.Release();
  if (auto s = syncDirectory(DirName(path), env); !s) {
    // The rename stands and readers see version 2; a repeated commit
    // confirms it.
    return Fail(wrapped("sync config directory after activation", DurabilityUnknown(s.error())));
  }
  return *resumed;
}

// The configuration read back is the destination.
Status verifyActivatedConfig(const std::string& path, const ConfigV2& destination) {
  auto activated = readConfigFile(path);
  if (!activated) return Fail(wrapped("read activated v2 config", activated.error()));
  auto decoded = DecodeVersioned(*activated);
  if (!decoded) return Fail(wrapped("verify activated v2 config", decoded.error()));
  if (!decoded->v2 || !(*decoded->v2 == destination)) {
    return Fail(
        wrapped("verify activated v2 config",
                Error::Msg("activated v2 document does not match the migration destination")));
  }
  return {};
}

}  // namespace

// Both documents are validated before the lock, so bad arguments neither wait nor touch a file.
// The file then decides: the destination already in place means an earlier run made the switch,
// the expected version 1 document means it is still to do, and other content is refused.
Result<V1MigrationReceipt> commitV1MigrationAt(const Context& ctx, const std::string& path,
                                               const Config& expected, const ConfigV2& destination,
                                               const StoreEnv& env) {
  if (auto s = validate(expected); !s)
    return Fail(wrapped("expected v1 config is invalid", s.error()));
  if (auto s = ValidateV2(destination); !s) {
    return Fail(wrapped("destination v2 config is invalid", s.error()));
  }
  // Held until return, so the comparison, the replacement and the read-back happen under one lock.
  auto lock = lockConfigMutation(ctx, path, env);
  if (!lock) return Fail(lock.error());

  auto bytes = readConfigFile(path);
  if (!bytes) return Fail(wrapped("read current config", bytes.error()));
  auto current = DecodeVersioned(*bytes);
  if (!current) return Fail(wrapped("current config is invalid", current.error()));

  V1MigrationReceipt receipt;
  receipt.SchemaVersion = std::string(kMigrationReceiptSchema);
  receipt.ConfigPath = path;
  receipt.BackupPath = v1BackupPath(path);

  if (current->v2) {
    if (!(*current->v2 == destination)) {
      return Fail("config is already v2 and does not match this migration destination");
    }
    // A switch that was already made is confirmed only with a matching backup beside it; nothing
    // is rewritten.
    if (auto b = verifiedExistingBackup(receipt.BackupPath, expected); !b) return Fail(b.error());
    receipt.Resumed = true;
    return receipt;
  }
  // With v2 empty, the decoder has filled v1. Documents are compared and not bytes, so a change in
  // white space since planning passes, and the backup keeps the bytes just read.
  if (!(*current->v1 == expected)) {
    return Fail("config changed after migration planning; no files were replaced");
  }

  auto resumed =
      activateMigratedConfig(path, *bytes, expected, destination, receipt.BackupPath, env);
  if (!resumed) return Fail(resumed.error());
  if (auto s = verifyActivatedConfig(path, destination); !s) return Fail(s.error());
  // True here means that an earlier run left its backup but had not replaced the configuration.
  receipt.Resumed = *resumed;
  return receipt;
}

Result<V1MigrationReceipt> CommitV1Migration(const Context& ctx, const Config& expected,
                                             const ConfigV2& destination) {
  auto path = Path();
  if (!path) return Fail(path.error());
  return commitV1MigrationAt(ctx, *path, expected, destination);
}

}  // namespace quinda::config

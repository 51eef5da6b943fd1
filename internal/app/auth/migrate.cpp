// `auth migrate`: the order of writes is fixed. Nothing is written before the
// confirmation and the verification of every login; then the keychain, one
// login at a time in name order; then the configuration document with its
// backup, in one commit. Until that commit the version 1 document stays in
// force, so an interrupted run is simply run again.
#include "internal/app/auth/migrate.hpp"

#include <vector>

#include "internal/app/auth/commands.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/auth/legacy_inspection.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

using json::Value;

constexpr const char* kCommand = "auth.migrate";
constexpr const char* kConfirmAction = "migrate all Quinda credential profiles to config v2";

model::Context resultContext(const std::string& profile) {
  model::Context c;
  c.profile = profile;
  c.sources = {{"profile", "active_profile"}};
  return c;
}

Value planObject(const config::ProfileMigrationPlan& p) {
  Value::Object o;
  o.emplace_back("auth_type", Value::String(p.Legacy.AuthType));
  o.emplace_back("target_oauth_mode", Value::String(p.TargetOAuthMode));
  o.emplace_back("needs_account_verification", Value::Bool(p.NeedsAccountVerification));
  o.emplace_back("needs_resource_verification", Value::Bool(p.NeedsResourceVerification));
  o.emplace_back("quarantine_reason", Value::String(p.QuarantineReason));
  return Value::MakeObject(std::move(o));
}

// Per-login locks, released in the reverse order of taking.
struct heldLocks {
  std::vector<std::unique_ptr<auth::ProfileTransaction>> held;
  ~heldLocks() {
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->Close();
  }
};

// Secrets read during verification are wiped on every way out.
struct wipedCredentials {
  std::map<std::string, auth::Credential>& credentials;
  ~wipedCredentials() {
    for (auto& [name, c] : credentials) auth::WipeSecrets(c);
  }
};

// The answer when the configuration already is version 2.
Status writeAlreadyMigrated(App& app, const config::ConfigV2& doc) {
  Value::Object data;
  data.emplace_back("schema_version", Value::String(std::string(config::kSchemaV2)));
  data.emplace_back("already_migrated", Value::Bool(true));
  return app.writer().Result(kCommand, resultContext(doc.ActiveProfile),
                             Value::MakeObject(std::move(data)));
}

// Every legacy login classified from its stored credential's metadata.
Result<config::V1MigrationPlan> planLegacyMigration(const config::Config& v1, auth::Vault* vault) {
  auth::CredentialMetadataInspector inspector(vault);
  auto plan = config::PlanV1Migration(v1, &inspector);
  if (!plan) {
    return clierr::Fail(clierr::Wrap("auth_migration_plan_failed",
                                     "legacy profiles could not be safely classified", 3,
                                     plan.error()));
  }
  return plan;
}

// --dry-run: the classification, nothing verified or written.
Status writeMigrationDryRun(App& app, const config::Config& v1,
                            const config::V1MigrationPlan& plan) {
  Value::Object profiles;
  for (const auto& [name, p] : plan.Profiles) profiles.emplace_back(name, planObject(p));
  Value::Object data;
  data.emplace_back("schema_version", Value::String(std::string(config::kSchemaV2)));
  data.emplace_back("dry_run", Value::Bool(true));
  data.emplace_back("active_profile", Value::String(plan.ActiveProfile));
  data.emplace_back("profiles", Value::MakeObject(std::move(profiles)));
  return app.writer().Result(kCommand, resultContext(v1.ActiveProfile),
                             Value::MakeObject(std::move(data)));
}

// Every login stays locked from its verification to the commit, so a
// concurrent refresh cannot rotate a token between the read and the
// rebinding write and have its new token overwritten by the old one.
Status lockMigratingLogins(const Context& ctx, const authMigrateDeps& deps,
                           const config::V1MigrationPlan& plan, heldLocks& locks) {
  for (const auto& [name, p] : plan.Profiles) {
    auto lock = deps.acquire(ctx, name);
    if (!lock) return Fail(lock.error());
    locks.held.push_back(std::move(*lock));
  }
  return {};
}

// One login's credential written again as the generation its version 2
// profile names.
Status rebindMigratedCredential(auth::Vault& vault, const std::string& name,
                                const config::ProfileV2& profile,
                                const auth::Credential& credential,
                                const config::Profile& legacy) {
  auth::Credential next = credential;
  next.Generation = profile.CredentialGeneration;
  next.Mode = auth::expectedCredentialMode(profile);
  auto hash = config::ProfileV2Hash(profile);
  if (!hash) {
    auth::WipeSecrets(next);
    return Fail(hash.error());
  }
  next.ProfileHash = *hash;
  Status stored = auth::StoreWithVault(vault, name, next);
  auth::WipeSecrets(next);
  if (stored) return {};
  // The write may have landed although it reported failure: what counts is
  // what the keychain now holds.
  auto reread = auth::resolveStoredWithVault(vault, name, legacy);
  bool written = reread && credentialMatchesV2Profile(*reread, profile);
  if (reread) auth::WipeSecrets(*reread);
  if (written) return {};
  return clierr::Fail(clierr::Wrap(
      "auth_migration_credential_unknown",
      "credential rebinding could not be confirmed; config remains v1", 10, stored.error()));
}

// The answer after the commit: each login's state and where the backup is.
Status writeMigrationResult(App& app, const config::ConfigV2& doc,
                            const config::V1MigrationReceipt& receipt) {
  Value::Object profiles;
  if (doc.Profiles) {
    for (const auto& [name, p] : *doc.Profiles) {
      profiles.emplace_back(name, Value::String(p.State.empty() ? "active" : p.State));
    }
  }
  Value::Object data;
  data.emplace_back("schema_version", Value::String(std::string(config::kSchemaV2)));
  data.emplace_back("backup_path", Value::String(receipt.BackupPath));
  data.emplace_back("resumed", Value::Bool(receipt.Resumed));
  data.emplace_back("profiles", Value::MakeObject(std::move(profiles)));
  return app.writer().Result(kCommand, resultContext(doc.ActiveProfile),
                             Value::MakeObject(std::move(data)));
}

}  // namespace

Status runAuthMigrate(App& app, const Context& ctx, const authMigrateOptions& options,
                      const authMigrateDeps& deps) {
  if (!deps.load) return Fail(missingDependency("the configuration loader"));
  auto loaded = deps.load();
  if (!loaded) return Fail(configInvalid(loaded.error()));
  if (loaded->v2) return writeAlreadyMigrated(app, *loaded->v2);
  const config::Config v1 = loaded->v1 ? *loaded->v1 : config::Config{};

  if (!deps.in) return Fail(missingDependency("the input"));
  auto input = readAuthMigrationInput(ctx, deps.in(), options.input);
  if (!input) return Fail(input.error());

  if (!deps.vault) return Fail(missingDependency("the credential vault"));
  auth::Vault& vault = *deps.vault;
  auto plan = planLegacyMigration(v1, &vault);
  if (!plan) return Fail(plan.error());
  if (options.dryRun) return writeMigrationDryRun(app, v1, *plan);

  if (!deps.confirm) return Fail(missingDependency("the confirmation prompt"));
  if (!deps.acquire) return Fail(missingDependency("the per-login lock"));
  if (!deps.commit) return Fail(missingDependency("the configuration commit"));
  if (Status s = deps.confirm(kConfirmAction, options.yes); !s) return s;

  heldLocks locks;
  if (Status s = lockMigratingLogins(ctx, deps, *plan, locks); !s) return s;

  auto verification = verifyAuthMigration(ctx, vault, deps.client, v1, *plan, *input);
  if (!verification) return Fail(verification.error());
  wipedCredentials wipe{verification->credentials};

  auto destination =
      prepareAuthMigrationDestination(*plan, verification->verified, verification->credentials);
  if (!destination) return Fail(destination.error());
  const config::ConfigV2& doc = destination->document;

  for (const std::string& name : destination->write) {
    Status s = rebindMigratedCredential(vault, name, doc.Profiles->at(name),
                                        verification->credentials.at(name),
                                        plan->Profiles.at(name).Legacy);
    if (!s) return s;
  }

  auto receipt = deps.commit(ctx, v1, doc);
  if (!receipt) {
    return clierr::Fail(
        clierr::Wrap("auth_migration_commit_failed",
                     "credential copies remain compatible but config-v2 activation failed", 10,
                     receipt.error()));
  }
  return writeMigrationResult(app, doc, *receipt);
}

std::unique_ptr<cli::Command> authMigrateCommand(App& app, authMigrateDeps deps) {
  auto cmd = std::make_unique<cli::Command>("migrate");
  auto options = std::make_shared<authMigrateOptions>();
  cmd->SetShort("Move legacy login settings to the current format.")
      .SetExample("  quinda auth migrate --dry-run")
      .SetArgs(cli::NoArgs());
  cmd->Flags().String("input", '\0', "", "checked migration input JSON path or - for stdin",
                      &options->input);
  cmd->Flags().Bool("dry-run", '\0', false,
                    "inspect vault metadata and classification without network or writes",
                    &options->dryRun);
  cmd->Flags().Bool("yes", '\0', false, "confirm forward config migration", &options->yes);
  cmd->SetRun(
      [&app, options, deps = std::move(deps)](cli::Command& c, const std::vector<std::string>&) {
        return runAuthMigrate(app, c.Ctx(), *options, deps);
      });
  return cmd;
}

}  // namespace quinda::app

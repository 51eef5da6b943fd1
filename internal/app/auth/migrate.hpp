// `auth migrate`: the one explicit, forward-only move of a version 1
// configuration to version 2. Every legacy login is classified from its
// stored credential's metadata, proved against Bitbucket with its own
// credential and held against what the user expects of it (the migration
// input); only then is each credential written as a new keychain generation
// bound to its version 2 profile, and last the configuration document is
// replaced beside a backup of the version 1 file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/auth/credential.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/cli/command.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/migration.hpp"
#include "internal/json/bind.hpp"
#include "internal/output/writer.hpp"

namespace quinda::app {

// --- the migration input ------------------------------------------------------

inline constexpr std::string_view kAuthMigrationInputSchema = "quinda.auth-migration-input.v1";
inline constexpr size_t kMaxAuthMigrationInputBytes = 65536;

// What the user expects of one legacy login; an empty text is "not given".
struct authMigrationProfileInput {
  std::string expected_account_uuid;
  std::string repository;
  std::string repository_uuid;
  std::string resource_kind;
  std::string resource_uuid;
  std::string workspace_uuid;
  std::string project_uuid;

  // Any member of the resource boundary (repository to project_uuid) given.
  bool hasBoundary() const;

  static constexpr auto json_fields() {
    using json::Field;
    using P = authMigrationProfileInput;
    return json::Fields(
        Field("expected_account_uuid", &P::expected_account_uuid),
        Field("repository", &P::repository), Field("repository_uuid", &P::repository_uuid),
        Field("resource_kind", &P::resource_kind), Field("resource_uuid", &P::resource_uuid),
        Field("workspace_uuid", &P::workspace_uuid), Field("project_uuid", &P::project_uuid));
  }
};

struct authMigrationInput {
  std::string schema_version = std::string(kAuthMigrationInputSchema);
  std::map<std::string, authMigrationProfileInput> profiles;  // by saved-login name
};

// The bytes of a migration input, checked by themselves: size, the strict
// decoder, the schema, the names and validateAuthMigrationInput.
Result<authMigrationInput> decodeAuthMigrationInput(std::string_view bytes);
// The value of --input: empty gives the empty input, "-" reads in (left
// open), anything else is a path opened read-only without waiting in open;
// either read ends when the context does (a pipe whose writer is silent). An
// open or read failure is the plain system error.
Result<authMigrationInput> readAuthMigrationInput(const Context& ctx, InputStream& in,
                                                  const std::string& value);
// The entries' own checks; the first failure found.
Status validateAuthMigrationInput(const authMigrationInput& input);

// --- verification and destination ---------------------------------------------

// What verification proved and read, by profile name.
struct authMigrationVerification {
  std::map<std::string, config::VerifiedMigrationInput> verified;
  std::map<std::string, auth::Credential> credentials;  // secrets: the caller wipes them
};

// Every profile of the plan in name order: its stored credential read, its
// account or resource boundary proved with Bitbucket and held against the
// input; then every input name must be a planned profile.
Result<authMigrationVerification> verifyAuthMigration(const Context& ctx, auth::Vault& vault,
                                                      const bitbucket::ClientOptions& client,
                                                      const config::Config& v1,
                                                      const config::V1MigrationPlan& plan,
                                                      const authMigrationInput& input);

// The account UUID GET /2.0/user reports for a human credential (an OAuth
// credential's answer is also checked for the scopes the policy needs).
Result<std::string> verifyMigrationHumanCredential(const Context& ctx,
                                                   const bitbucket::ClientOptions& client,
                                                   const std::string& policy,
                                                   const auth::Credential& credential);

// True when the stored credential already is the one the profile names.
bool credentialMatchesV2Profile(const auth::Credential& credential,
                                const config::ProfileV2& profile);

struct authMigrationDestination {
  config::ConfigV2 document;
  std::set<std::string> write;  // profiles whose credential must be written anew
};

// The version 2 document; a profile whose stored credential does not match
// gets the next generation (changed in plan) and joins the write set.
Result<authMigrationDestination> prepareAuthMigrationDestination(
    config::V1MigrationPlan& plan,
    const std::map<std::string, config::VerifiedMigrationInput>& verified,
    const std::map<std::string, auth::Credential>& credentials);

// --- the command --------------------------------------------------------------

struct authMigrateOptions {
  std::string input;
  bool dryRun = false;
  bool yes = false;
};

// What the command reaches the outside world through (productionAuthDependencies
// fills it); a member a run needs and lacks fails the run.
struct authMigrateDeps {
  std::function<Result<config::Versioned>()> load;  // config::LoadVersioned
  std::shared_ptr<auth::Vault> vault;               // the keyring
  bitbucket::ClientOptions client;                  // the verification clients' transport
  std::function<InputStream&()> in;                 // what --input - reads: the App's input
  std::function<Status(const std::string& action, bool yes)> confirm;  // App::confirm
  // The per-login lock: auth::AcquireProfileTransaction.
  std::function<Result<std::unique_ptr<auth::ProfileTransaction>>(const Context&,
                                                                  std::string_view name)>
      acquire;
  std::function<Result<config::V1MigrationReceipt>(const Context&, const config::Config&,
                                                   const config::ConfigV2&)>
      commit;  // config::CommitV1Migration
};

Status runAuthMigrate(App& app, const Context& ctx, const authMigrateOptions& options,
                      const authMigrateDeps& deps);

std::unique_ptr<cli::Command> authMigrateCommand(App& app, authMigrateDeps deps);

}  // namespace quinda::app

// Sessions: everything one Bitbucket-facing operation needs — the saved login
// it acts as, the repository it targets, the credential and where it came
// from, and a ready Bitbucket client.
//
// A session is built in three steps: choose the login and repository, load
// the credential under the login's own lock (re-reading and comparing the
// login, repairing unfinished credential changes, refreshing an OAuth token
// that is due), then build the client and verify the repository. Every
// operation that reaches the configuration, the keychain, the lock or the
// token service is injected through sessionAuthDependencies, so the login
// commit and sign-out can bring their own and tests can use fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/credential.hpp"
#include "internal/auth/environment_credentials.hpp"
#include "internal/auth/refresh_restore.hpp"
#include "internal/auth/refresh_v2.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/credential.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/config/runtime.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

class App;

// Where a session's credential came from.
inline constexpr std::string_view kCredentialSourceRefreshed = "credential_vault_refreshed";
// The profile source of an agent connection's fixed login.
inline constexpr const char* kSourceMCPConnection = "mcp_connection";
// The repository UUID source once Bitbucket confirmed it.
inline constexpr const char* kSourceBitbucketVerified = "bitbucket_verified";
// A token that expires within this many seconds is refreshed before use.
inline constexpr int64_t kOAuthRefreshLeadSeconds = 60;

// How a session is loaded. The defaults are what a command acts with: a due
// OAuth token is refreshed and unfinished credential changes are repaired;
// the rest is off or absent.
struct sessionOptions {
  bool refreshOAuth = true;
  bool forceOAuthRefresh = false;
  bool recoverTransitions = true;
  bool profileOnly = false;
  bool requireStored = false;
  // The command puts the selection warnings into its own result, so the
  // opener does not write them to standard error as well.
  bool warningsInResult = false;
  // Run on the saved version 2 record after it was re-read under the lock,
  // after recovery and after a refresh; its error is returned as it is.
  std::function<Status(const config::ProfileV2&)> checkProfile;
  std::optional<config::ProfileV2> expectedProfile;
  std::optional<config::Profile> expectedLegacy;
  // The credential Bitbucket just refused; set only by the refresher.
  std::optional<auth::Credential> failedCredential;
};

// The operations the loader reaches the outside world through.
struct sessionAuthDependencies {
  using ResumeFunc = std::function<Result<auth::CredentialTransitionRecovery>(
      const Context&, auth::Vault&, std::string_view name, const config::ProfileV2& current,
      bool recover)>;
  using LoadFunc = std::function<Result<config::RuntimeConfig>()>;
  using AcquireFunc = std::function<Result<std::unique_ptr<auth::ProfileTransaction>>(
      const Context&, std::string_view name)>;
  using SwapFunc = std::function<Status(const Context&, std::string_view name,
                                        const std::optional<config::ProfileV2>& expected,
                                        const std::optional<config::ProfileV2>& next)>;
  using RefreshV2Func = std::function<auth::RefreshedProfile(
      const Context&, const auth::ProfileTransaction*, std::string_view name,
      const config::Profile& v1, const config::ProfileV2& v2, const auth::Credential& credential,
      const auth::ProfileSave& save)>;
  using RefreshLegacyFunc = std::function<Result<auth::Credential>(
      const Context&, const auth::ProfileTransaction*, std::string_view name,
      const config::Profile& v1, const auth::Credential& credential)>;

  std::shared_ptr<auth::Vault> vault;
  ResumeFunc resume;
  LoadFunc load;
  AcquireFunc acquire;
  SwapFunc swap;
  RefreshV2Func refreshV2;
  RefreshLegacyFunc refreshLegacy;

  // Beside the operations above, what the loader reads. A member the load
  // needs and lacks fails it (missingDependency).
  std::function<config::RepositoryAccountsLoad()> repositoryAccounts;  // remembered logins
  const auth::EnvironmentLookup* environment = nullptr;                // credential variables
  std::function<int64_t()> now;                                        // Unix seconds
  bitbucket::ClientOptions client;  // the session client's transport
};

// The production wiring: the keyring, LoadRuntime, AcquireProfileTransaction,
// CompareAndSwapV2ProfileOptional, the transaction's refresh and resumption
// entry points, LoadRepositoryAccounts, the process environment and the
// system clock.
sessionAuthDependencies storedSessionAuthDependencies();

// The choice of login and repository (context resolution's record).
using Resolution = contextx::Resolution;

// What the loader gives.
struct sessionAuth {
  Resolution resolution;
  std::optional<config::ProfileV2> profileV2;
  auth::Credential credential;
  std::string source;  // "environment", "credential_vault" or "credential_vault_refreshed"
};

// One opened session: the chosen login and repository with their sources,
// the login as both configuration versions show it, where the credential
// came from, and a ready Bitbucket client.
struct Session {
  model::Context Context;   // profile, repository, repository UUID, sources
  config::Profile Profile;  // version 1 view of the login (its Policy is checked)
  std::optional<config::ProfileV2> ProfileV2;  // absent for a version 1 configuration
  std::shared_ptr<bitbucket::Client> Client;
  std::string
      CredentialSource;  // "environment", "credential_vault" or "credential_vault_refreshed"
  std::string requestRepository;  // an agent tool call may pin a repository here
  // Set by the agent server for one tool call; never set here. Its record
  // type belongs to the agent server, so it is held opaquely.
  std::shared_ptr<const void> mcpCallConfig;
  std::optional<config::RepositoryAccount> repositoryPreference;
  std::vector<std::string> selectionWarnings;

  // The repository request paths are built for.
  const std::string& repositoryPath() const {
    return requestRepository.empty() ? Context.repository : requestRepository;
  }
};

// How every command asks for a session: the selection (profile, repository,
// remote) to resolve, whether a repository is required (then it is verified
// with Bitbucket while the session is built), whether the command writes, and
// how the session is loaded. Commands take one of these, so that they run
// against the production opener or a test's.
using sessionOpener = std::function<Result<Session>(
    const Context& ctx, const contextx::Options& selection, bool repositoryRequired, bool write,
    const sessionOptions& options)>;

// --- selection ---------------------------------------------------------------

inline constexpr std::string_view kRepositoryAccountsUnreadableWarning =
    "Remembered repository choices could not be read; using the explicit profile and repository "
    "without a remembered UUID guard.";

Result<Resolution> resolveSessionSelection(const config::RuntimeConfig& rc,
                                           const contextx::Options& opts, bool repositoryRequired,
                                           bool write, bool profileOnly);
// Only profileOnly of the options is read. accounts reads the remembered
// logins; a selection that needs them and has no reader fails.
Result<Resolution> resolveSessionConfig(
    const config::RuntimeConfig& rc, const contextx::Options& opts, bool repositoryRequired,
    bool write, const sessionOptions& options,
    const std::function<config::RepositoryAccountsLoad()>& accounts = {});

// --- loading ------------------------------------------------------------------

Result<sessionAuth> loadSessionAuth(const Context& ctx, const contextx::Options& opts,
                                    bool repositoryRequired, bool write,
                                    const sessionOptions& options,
                                    const sessionAuthDependencies& deps);

// --- recovery -----------------------------------------------------------------

// The configuration reload and compare-and-swap a cleanup resumption runs on,
// bound to one login, for every place that reads or replaces the login's
// profile around a credential change. It keeps copies of what it uses of ctx
// and deps; a loader or swap deps lack fails when called, saying so.
struct sessionCleanupStore {
  auth::ProfileReload load;
  auth::ProfileCompareAndSwap swap;
};
sessionCleanupStore makeSessionCleanupStore(const Context& ctx, const sessionAuthDependencies& deps,
                                            std::string name);

// Finishes or undoes unfinished credential changes of a version 2 login
// (recover on), or refuses naming the repair (recover off). On an error the
// record reached so far is returned beside it.
struct sessionRecovery {
  config::ProfileV2 profile;
  Error error;
  bool ok() const { return !error; }
};
sessionRecovery recoverSessionProfile(const Context& ctx, std::string_view name,
                                      const config::ProfileV2& profile,
                                      const sessionAuthDependencies& deps, bool recover);

// --- refresh ------------------------------------------------------------------

bool oauthRefreshDue(const sessionOptions& options, const auth::Credential& credential,
                     int64_t now);

// The client's refresher for a stored OAuth login: re-runs the loader for the
// login alone with a forced refresh and the refused credential.
bitbucket::OAuthRefresher sessionOAuthRefresher(std::string name, const sessionOptions& options,
                                                const std::optional<config::ProfileV2>& v2,
                                                const config::Profile& v1,
                                                sessionAuthDependencies deps);

// The client's view of a credential. The refresher recovers the credential
// record from the refused pointer, so every client credential a session makes
// is one of these.
class sessionCredential final : public bitbucket::Credential {
 public:
  // Its secrets are remembered for the writers of results and error records:
  // Bitbucket may echo them, in an error body above all.
  explicit sessionCredential(auth::Credential credential);
  ~sessionCredential() override;
  std::string Type() const override { return credential_.Type; }
  Status Apply(httpx::Request& request) const override { return credential_.Apply(request); }
  const auth::Credential& credential() const { return credential_; }

 private:
  auth::Credential credential_;
};
bitbucket::CredentialPtr makeSessionCredential(auth::Credential credential);

// Makes the secrets of the credential that the environment holds, if any,
// known to the writers as a session's are: a command that answers before it
// opens a session (an agent server's handshake and pings) masks them from its
// first byte. A credential the environment does not hold well is left to the
// session, which reports it.
void rememberEnvironmentSecrets(const auth::EnvironmentLookup& env);

// --- sessions -----------------------------------------------------------------

// Selection, load, client, refresher and repository check. Never prints; the
// opener decides what to do with the selection warnings.
Result<Session> sessionForSelectionWith(const Context& ctx, const contextx::Options& opts,
                                        bool repositoryRequired, bool write,
                                        const sessionOptions& options,
                                        const sessionAuthDependencies& deps);

// The production opener: sessionForSelectionWith over the stored-login wiring
// with the App's configuration loader. Once a session exists, each selection
// warning is written to the App's error stream as "Warning: <text>", except
// for a profile-only selection (the login check of `context use`), which
// stays quiet.
sessionOpener makeSessionOpener(App& app);
// The same over the given wiring.
sessionOpener makeSessionOpenerWith(App& app, sessionAuthDependencies deps);
// How the opener writes selection warnings (a test's opener writes them alike).
void writeSelectionWarnings(App& app, const std::vector<std::string>& warnings);

}  // namespace quinda::app

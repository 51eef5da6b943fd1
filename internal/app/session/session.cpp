/*
 * Opens an authenticated Bitbucket session: picks a saved login, loads and if needed repairs or
 * refreshes its credential, then builds a client around it. An opener fills a
 * sessionAuthDependencies, and sessionForSelectionWith passes it to loadSessionAuth, which reads
 * the configuration once to learn the login's name and again under that login's lock. The
 * resulting sessionAuth carries record, credential and source to the client. When the client later
 * asks for an OAuth refresh, the same loading path runs again with stricter options. Credentials
 * are registered as secrets when wrapped for the client, and working copies are wiped.
 */
#include "internal/app/session/session.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "internal/app/app.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/auth/environment_credentials.hpp"
#include "internal/auth/refresh_entry.hpp"
#include "internal/auth/refresh_restore.hpp"
#include "internal/auth/refresh_resume.hpp"
#include "internal/auth/resolve.hpp"
#include "internal/base/base64.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/store.hpp"
#include "internal/security/sanitize.hpp"
#include "internal/security/secret_values.hpp"

namespace quinda::app {

namespace {

// Returned in profile-only selection both when no name was given and when the name is not in the
// configuration, so the caller sees one message for either case.
Error connectionProfileMissing() {
  return clierr::ToError(clierr::New(
      "connection_profile_unavailable",
      "The saved connection login is missing. Run quinda auth list, then MCP setup.", 3));
}

// Raised under the lock when a profile-only session finds a login that has just a version 1
// record.
Error connectionNeedsV2() {
  return clierr::ToError(clierr::New("connection_profile_unavailable",
                                     "This connection needs a saved current-format login. Run "
                                     "quinda auth doctor, then MCP setup again.",
                                     3));
}

// Returns a reference, so an absent key needs the static empty string to point at. A found value
// lives inside c and must not be used after c is gone.
const std::string& sourceOf(const model::Context& c, const std::string& key) {
  static const std::string empty;
  auto it = c.sources.find(key);
  return it == c.sources.end() ? empty : it->second;
}

// The record check of a version 2 login, run after the re-read, after
// recovery and after a refresh.
Status checkRecord(const config::ProfileV2& earlier, const config::ProfileV2& current,
                   const sessionOptions& options) {
  if (!auth::SameProfileSecurity(earlier, current)) return Fail(auth::ProfileChangedError());
  // A caller that already holds a record is stricter than the two readings: the login must also
  // match what that caller saw, which may be much older than the first reading.
  if (options.expectedProfile && !auth::SameProfileSecurity(*options.expectedProfile, current)) {
    return Fail(auth::ProfileChangedError());
  }
  // The caller's own check runs last and sees just those records that passed both comparisons. It
  // can run several times in one load, so it should tolerate repetition.
  if (options.checkProfile) return options.checkProfile(current);
  return {};
}

// The recovery actions of Bitbucket's refusal of the session's credential
// (HTTP 401). For a token saved with the login: the sign-in that replaces it
// under the same name, type, e-mail and permissions, with the binding the
// sign-in would not find by itself (an access token's resource, a version 1
// login's repository). None for OAuth, whose refresh and reauthorization
// have records of their own, nor for a token from the environment, which no
// saved login holds.
std::vector<model::RecoveryAction> refusalActions(const sessionAuth& auth) {
  const std::string& type = auth.credential.Type;
  if (auth.source == auth::kSourceEnvironment) return {};
  if (type != auth::kTypeAPIToken && type != auth::kTypeAccessToken) return {};
  const config::Profile& v1 = auth.resolution.Profile;
  const std::optional<config::ProfileV2>& v2 = auth.profileV2;
  std::vector<std::string> argv = {
      "quinda", "auth", "login", "--name", auth.resolution.Context.profile, "--type", type};
  // The name in the version 1 profile wins; the one stored with the credential fills in when the
  // profile has none. If both are empty the flag is left out.
  const std::string& username = !v1.Username.empty() ? v1.Username : auth.credential.Username;
  if (type == auth::kTypeAPIToken && !username.empty()) {
    argv.insert(argv.end(), {"--username", username});
  }
  argv.insert(argv.end(), {"--policy", v1.Policy});
  // A version 2 API token matches neither branch and gets no binding flags. An access token with a
  // version 2 record gets its resource, and any version 1 login with a default repository gets
  // that repository.
  if (type == auth::kTypeAccessToken && v2) {
    argv.insert(argv.end(),
                {"--bind-repo", v2->DefaultRepository, "--resource-kind", v2->ResourceKind,
                 "--resource-uuid", v2->ResourceUUID, "--workspace-uuid", v2->WorkspaceUUID});
    if (!v2->ProjectUUID.empty()) argv.insert(argv.end(), {"--project-uuid", v2->ProjectUUID});
  } else if (!v2 && !v1.DefaultRepo.empty()) {
    argv.insert(argv.end(), {"--bind-repo", v1.DefaultRepo});
    // The expected UUID is nested here because it qualifies the repository named by --bind-repo
    // and would mean nothing without it.
    if (!v1.RepositoryUUID.empty()) {
      argv.insert(argv.end(), {"--expected-repo-uuid", v1.RepositoryUUID});
    }
  }
  // One action, with the command kept as separate arguments, so values need no shell quoting at
  // this point.
  return {{model::kReplaceTokenAction, std::move(argv)}};
}

}  // namespace

namespace {

// Gathers the secret fields of a credential and hands them to the security module. Both the
// session's credential and the environment's go through here, so a new secret field on
// auth::Credential has to be added to this list.
void rememberSecretsOf(const auth::Credential& c) {
  std::vector<std::string> secrets{c.AccessToken,
                                   c.RefreshToken,
                                   c.ClientSecret,
                                   c.ProfileProofPrivateKey,
                                   c.HPKERecoveryPrivateKey,
                                   c.AdmissionTicket,
                                   c.AdmissionCredential,
                                   c.GrantTicket};
  // What an API token signs with: an echoed Authorization value gives the token away.
  if (c.Type == auth::kTypeAPIToken && !c.AccessToken.empty()) {
    // The encoded form does not contain the token as readable text, so it must be remembered
    // separately. User "u" with token "t" gives "u:t", which encodes to "dTp0".
    secrets.push_back(base64::StdEncode(c.Username + ":" + c.AccessToken));
  }
  security::RememberCredentialSecrets(secrets);
}

}  // namespace

// Registers from the member, not the parameter, because the parameter has already been moved from
// when the body runs.
sessionCredential::sessionCredential(auth::Credential credential)
    : credential_(std::move(credential)) {
  rememberSecretsOf(credential_);
}

// Registers the environment's credential without opening a session. A failed lookup and an absent
// credential both end quietly, and the copy read here is wiped once registered.
void rememberEnvironmentSecrets(const auth::EnvironmentLookup& env) {
  auto found = auth::fromEnvironment(env);
  if (!found || !found->present) return;
  rememberSecretsOf(found->credential);
  auth::WipeSecrets(found->credential);
}

// Runs when the last shared pointer to this credential is released, so a client and any request
// still holding it keep a usable credential until then.
sessionCredential::~sessionCredential() {
  auth::WipeSecrets(credential_);
}

bitbucket::CredentialPtr makeSessionCredential(auth::Credential credential) {
  return std::make_shared<const sessionCredential>(std::move(credential));
}

// Wires the loading steps to the system keychain, the configuration store, the process environment
// and the wall clock. Each operation is a replaceable function, which lets makeSessionOpener swap
// the loader and makeSessionOpenerWith supply a whole different set.
sessionAuthDependencies storedSessionAuthDependencies() {
  sessionAuthDependencies d;
  d.vault = std::make_shared<auth::KeyringVault>();
  d.load = [] { return config::LoadRuntime(); };
  d.acquire = [](const Context& ctx, std::string_view name) {
    return auth::AcquireProfileTransaction(ctx, name);
  };
  d.swap = [](const Context& ctx, std::string_view name,
              const std::optional<config::ProfileV2>& expected,
              const std::optional<config::ProfileV2>& next) {
    return config::CompareAndSwapV2ProfileOptional(ctx, std::string(name), expected, next);
  };
  d.refreshV2 = [](const Context& ctx, const auth::ProfileTransaction* tx, std::string_view name,
                   const config::Profile& v1, const config::ProfileV2& v2,
                   const auth::Credential& credential, const auth::ProfileSave& save) {
    return auth::RefreshOAuthV2(tx, ctx, name, save, v1, v2, credential);
  };
  d.refreshLegacy = [](const Context& ctx, const auth::ProfileTransaction* tx,
                       std::string_view name, const config::Profile& v1,
                       const auth::Credential& credential) {
    return auth::RefreshOAuth(tx, ctx, name, v1, credential);
  };
  d.resume = [](const Context& ctx, auth::Vault& vault, std::string_view name,
                const config::ProfileV2& current, bool recover) {
    return auth::ResumeCredentialTransitionWithVault(ctx, vault, name, current, recover);
  };
  d.repositoryAccounts = [] { return config::LoadRepositoryAccounts(); };
  d.environment = &auth::ProcessEnvironment();
  // Seconds of the system clock, because the result is compared with a stored expiry time. A
  // monotonic clock has no fixed relation to such a time.
  d.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return d;
}

// --- selection ---------------------------------------------------------------

Result<Resolution> resolveSessionSelection(const config::RuntimeConfig& rc,
                                           const contextx::Options& opts, bool repositoryRequired,
                                           bool write, bool profileOnly) {
  // Ordinary selection is left to contextx. The profile-only path below looks at nothing but the
  // given name, so no default or repository can steer it to another login.
  if (!profileOnly) return contextx::ResolveRuntime(rc, opts, repositoryRequired, write);
  if (opts.Profile.empty()) return Fail(connectionProfileMissing());
  auto it = rc.Profiles.find(opts.Profile);
  if (it == rc.Profiles.end()) return Fail(connectionProfileMissing());
  // The resolution carries a profile name, its source and its record, but no repository, so it
  // suits callers that work with the login alone.
  Resolution r;
  r.Context.profile = opts.Profile;
  r.Context.sources["profile"] = kSourceMCPConnection;
  r.Profile = it->second;
  return r;
}

// Adds the remembered choice of login per repository to the selection. It is called for both
// readings with the same arguments, so that their results can be compared.
Result<Resolution> resolveSessionConfig(
    const config::RuntimeConfig& rc, const contextx::Options& opts, bool repositoryRequired,
    bool write, const sessionOptions& options,
    const std::function<config::RepositoryAccountsLoad()>& accounts) {
  // Remembered choices are keyed to a repository, so without one, or with a login fixed by name,
  // they are not read at all.
  if (!repositoryRequired || options.profileOnly) {
    return resolveSessionSelection(rc, opts, repositoryRequired, write, options.profileOnly);
  }
  if (!accounts) return Fail(missingDependency("the remembered-login reader"));
  config::RepositoryAccountsLoad loaded = accounts();
  if (loaded.error) {
    // An unreadable file of remembered choices is fatal unless the caller named both login and
    // repository. With both given, the file could not change the outcome, so it becomes a warning;
    // with just one given, the choice might have depended on it.
    if (opts.Profile.empty() || opts.Repository.empty()) return Fail(loaded.error);
    auto r = resolveSessionSelection(rc, opts, true, write, false);
    if (!r) return r;
    r->Warnings.emplace_back(kRepositoryAccountsUnreadableWarning);
    return r;
  }
  return contextx::ResolveWithAccounts(rc, opts, loaded.document, write);
}

// --- loading ------------------------------------------------------------------

namespace {

// The refresh of step 12: decides whether a refresh is due and runs it.
Status refreshWhenDue(const Context& ctx, const auth::ProfileTransaction* tx,
                      const std::string& name, const sessionOptions& options,
                      const sessionAuthDependencies& deps, int64_t expected_generation,
                      const std::optional<config::ProfileV2>& earlier, sessionAuth& out) {
  // An alias of out.credential, not a copy. It must be read before out.credential is wiped or
  // replaced further down, which is why each refresh finishes first.
  const auth::Credential& stored = out.credential;
  // A higher generation than the refused one means another process has already refreshed. With
  // generation 4 refused and 5 stored, the force flag is dropped so that the fresh token is used
  // and not refreshed again.
  const bool newer = expected_generation > 0 && stored.Generation > expected_generation;
  sessionOptions rule = options;
  if (newer) rule.forceOAuthRefresh = false;
  if (!deps.now) return Fail(missingDependency("the clock"));
  const int64_t now = deps.now();
  bool due = oauthRefreshDue(rule, stored, now);
  // A newer credential is also spared the early refresh: it counts as due only once it has really
  // expired, not when it merely falls within the lead time.
  if (newer && (stored.ExpiresAt == 0 || stored.ExpiresAt > now)) due = false;
  // The store still holds the very credential that was refused, for example 4 refused and 4
  // stored. It is refreshed whatever its expiry says, since the server has already turned it down.
  const bool refused_still_stored =
      options.failedCredential.has_value() && stored.Generation == expected_generation;
  if (!refused_still_stored && !due) return {};

  if (out.profileV2) {
    if (!deps.refreshV2) return Fail("session has no OAuth refresh operation");
    // The refresh saves the record through this callback, which writes only over the record it
    // expects. The lambda refers to ctx and deps, so the save object must not outlive this call.
    auth::ProfileSave save = auth::compareAndSwapProfileSave(
        [&ctx, &deps, name](const config::ProfileV2& expected,
                            const std::optional<config::ProfileV2>& next) {
          return deps.swap(ctx, name, expected, next);
        },
        config::cloneProfileV2(*out.profileV2));
    auth::RefreshedProfile refreshed =
        deps.refreshV2(ctx, tx, name, out.resolution.Profile, *out.profileV2, stored, save);
    if (refreshed.error) return Fail(refreshed.error);
    // The refreshed record must still describe the same login before it is adopted. Without an
    // earlier record it is compared with itself, leaving just the caller's own checks to decide.
    auto checked = checkRecord(earlier ? *earlier : refreshed.profile, refreshed.profile, options);
    if (!checked) return checked;
    out.profileV2 = std::move(refreshed.profile);
    // Moving over the old credential would not clear its memory, so it is wiped first. The new one
    // is already held in refreshed.
    auth::WipeSecrets(out.credential);
    out.credential = std::move(refreshed.credential);
  } else {
    // A version 1 login has no version 2 record to save or recheck, so this branch replaces the
    // credential alone.
    if (!deps.refreshLegacy) return Fail("session has no OAuth refresh operation");
    auto refreshed = deps.refreshLegacy(ctx, tx, name, out.resolution.Profile, stored);
    if (!refreshed) return Fail(refreshed.error());
    auth::WipeSecrets(out.credential);
    out.credential = std::move(*refreshed);
  }
  out.source = std::string(kCredentialSourceRefreshed);
  return {};
}

// Whether the login changed between the readings, or against the caller's
// view: the second reading chose the same name, and its record is the one
// the first reading (and the caller) saw.
Status checkLoginUnchangedBetweenReads(const std::string& name, const sessionOptions& options,
                                       const Resolution& first, const Resolution& second,
                                       const std::optional<config::ProfileV2>& earlier,
                                       const std::optional<config::ProfileV2>& current) {
  // Guards the lock: it was taken for the first name, so a second reading that picks another login
  // would work on a record that is not locked.
  if (second.Context.profile != name) return Fail(auth::ProfileChangedError());
  // A version 2 record that appeared or vanished between the readings counts as a change. Passing
  // this line also guarantees that both records are present whenever one is, which later
  // dereferences rely on.
  if (earlier.has_value() != current.has_value()) return Fail(auth::ProfileChangedError());
  if (earlier && !auth::SameProfileSecurity(*earlier, *current)) {
    return Fail(auth::ProfileChangedError());
  }
  // Version 1 profiles are compared in full, with plain equality, where version 2 records are
  // compared by their security fields.
  if (!earlier && !(first.Profile == second.Profile)) return Fail(auth::ProfileChangedError());
  // The caller knew a version 1 login and now finds version 2. A caller that also supplied a
  // version 2 record, as the OAuth refresher does, is exempt here and is checked by checkRecord
  // instead.
  if (current && options.expectedLegacy && !options.expectedProfile) {
    return Fail(auth::ProfileChangedError());
  }
  if (!current && options.expectedLegacy && !(*options.expectedLegacy == second.Profile)) {
    return Fail(auth::ProfileChangedError());
  }
  return {};
}

// A version 2 record checked, its unfinished credential changes repaired
// (unless environment credentials stand in for it), and checked again.
Status settleLockedRecord(const Context& ctx, const std::string& name,
                          const sessionOptions& options, const sessionAuthDependencies& deps,
                          const auth::EnvironmentLookup& env, const config::ProfileV2& earlier,
                          config::ProfileV2& current) {
  auto checked = checkRecord(earlier, current, options);
  if (!checked) return checked;
  bool environment_set = false;
  // The environment is consulted only for a settled record. With another state or a pending
  // generation, environment_set stays false and recovery runs even if environment credentials
  // exist.
  if ((current.State.empty() || current.State == "active") &&
      current.PendingCredentialGeneration == 0) {
    auto probe = auth::HasEnvironmentCredential(env);
    if (!probe) return Fail(probe.error());
    environment_set = *probe;
  }
  if (!environment_set) {
    sessionRecovery recovered =
        recoverSessionProfile(ctx, name, current, deps, options.recoverTransitions);
    if (recovered.error) return Fail(recovered.error);
    // Replaces the caller's record in place, so everything after this call works with the
    // recovered one.
    current = std::move(recovered.profile);
  }
  // Recovery may have replaced the record, so the earlier check no longer vouches for it.
  return checkRecord(earlier, current, options);
}

// Environment credentials may not stand in for a login the repository's
// remembered choice picked, nor where the caller needs the stored one.
Status checkEnvironmentCredentialUse(const sessionAuth& out, const sessionOptions& options) {
  if (sourceOf(out.resolution.Context, "profile") == contextx::kSourceRepositoryPreference) {
    auto r = clierr::New("repository_account_environment_override",
                         "Environment credentials would override this repository's saved login. "
                         "Unset them or select --profile explicitly.",
                         3);
    r->Outcome = clierr::OutcomeNotSent;
    return clierr::Fail(std::move(r));
  }
  if (options.profileOnly || options.requireStored) {
    return clierr::Fail(clierr::New(
        "connection_environment_credentials",
        "This connection uses its saved login. Remove environment credentials before starting it.",
        3));
  }
  return {};
}

// The generation the stored credential must have at least: the refused one's,
// or else the one the caller's record named; 0 when neither is known.
int64_t expectedCredentialGeneration(const sessionOptions& options,
                                     const std::optional<config::ProfileV2>& earlier) {
  // The refused credential takes precedence over the record. If the refused one was generation 6
  // and the record names 7, the minimum is 6, and a stored 7 then counts as newer.
  if (options.failedCredential) return options.failedCredential->Generation;
  if (earlier) return earlier->CredentialGeneration;
  return 0;
}

// Repeats the selection while the login is locked, rejects any change since the first reading,
// settles the record, resolves the credential and finally refreshes it. The order matters: nothing
// is refreshed until the record, the credential's source and its generation have been accepted.
// The transaction is passed on to the refresh and stays owned by the caller.
Result<sessionAuth> loadLocked(const Context& ctx, const auth::ProfileTransaction* tx,
                               const std::string& name, const contextx::Options& opts,
                               bool repositoryRequired, bool write, const sessionOptions& options,
                               const sessionAuthDependencies& deps, const Resolution& first,
                               const std::optional<config::ProfileV2>& earlier) {
  // Second reading, under the lock.
  auto rc = deps.load();
  if (!rc) return Fail(rc.error());
  auto second =
      resolveSessionConfig(*rc, opts, repositoryRequired, write, options, deps.repositoryAccounts);
  if (!second) return Fail(second.error());
  std::optional<config::ProfileV2> current = rc->V2Profile(name);
  if (Status s = checkLoginUnchangedBetweenReads(name, options, first, *second, earlier, current);
      !s) {
    return Fail(s.error());
  }

  if (deps.environment == nullptr) return Fail(missingDependency("the credential environment"));
  const auth::EnvironmentLookup& env = *deps.environment;
  if (current) {
    // Dereferencing earlier is sound here because the check above fails when only one of the two
    // readings has a version 2 record.
    Status s = settleLockedRecord(ctx, name, options, deps, env, *earlier, *current);
    if (!s) return Fail(s.error());
  }

  if (options.profileOnly && !current) return Fail(connectionNeedsV2());

  // A null record tells the resolver that this is a version 1 login. The pointer refers to
  // current, which is moved into the result only after this call.
  auto resolved = auth::resolveProfileWithVault(*deps.vault, name, current ? &*current : nullptr,
                                                false, second->Profile, env);
  if (!resolved) return Fail(resolved.error());

  sessionAuth out;
  out.resolution = std::move(*second);
  out.profileV2 = std::move(current);
  out.credential = std::move(resolved->credential);
  out.source = std::move(resolved->source);

  const bool from_environment = out.source == auth::kSourceEnvironment;
  if (from_environment) {
    // The choice of credential is known only after resolving, so an environment credential that
    // may not be used is rejected here and not at selection.
    if (Status s = checkEnvironmentCredentialUse(out, options); !s) return Fail(s.error());
  }

  // A stored credential older than the one the caller already held means the
  // keychain moved backwards under us.
  const int64_t expected_generation = expectedCredentialGeneration(options, earlier);
  // With generation 7 expected, a stored 6 is refused, 7 passes and 8 passes as newer. An expected
  // 0 skips the test, as does an environment credential, whose generation is not tracked by the
  // saved login.
  if (!from_environment && expected_generation > 0 &&
      out.credential.Generation < expected_generation) {
    return Fail(auth::ProfileChangedError());
  }

  // Environment credentials are used as they are, even when expired, because there is no stored
  // login to write a refreshed one to.
  if (!from_environment) {
    auto refreshed =
        refreshWhenDue(ctx, tx, name, options, deps, expected_generation, earlier, out);
    if (!refreshed) return Fail(refreshed.error());
  }
  return out;
}

}  // namespace

// The lock is per login name, yet the name comes out of the configuration, so a first reading
// without the lock is unavoidable. Its results serve as the baseline for loadLocked and are not
// used to build the session directly.
Result<sessionAuth> loadSessionAuth(const Context& ctx, const contextx::Options& opts,
                                    bool repositoryRequired, bool write,
                                    const sessionOptions& options,
                                    const sessionAuthDependencies& deps) {
  // Only the operations needed on the way in are tested here. The clock, environment, account
  // reader and refresh operations are tested where they are needed, so a session that needs no
  // refresh can do without the latter.
  if (!deps.load || !deps.acquire || !deps.swap || !deps.vault) {
    return Fail("session dependencies are incomplete");
  }
  auto rc = deps.load();
  if (!rc) {
    return Fail(config::LoadFailed(rc.error()));
  }
  auto first =
      resolveSessionConfig(*rc, opts, repositoryRequired, write, options, deps.repositoryAccounts);
  if (!first) return Fail(first.error());
  const std::string name = first->Context.profile;
  std::optional<config::ProfileV2> earlier = rc->V2Profile(name);

  auto tx = deps.acquire(ctx, name);
  if (!tx) return Fail(tx.error());
  // The result is kept in a variable so that the transaction is closed on success and on failure
  // alike. A failed close does not change the result.
  auto result = loadLocked(ctx, tx->get(), name, opts, repositoryRequired, write, options, deps,
                           *first, earlier);
  (void)auth::CloseTransaction(tx->get());
  return result;
}

// --- refresh ------------------------------------------------------------------

bool oauthRefreshDue(const sessionOptions& options, const auth::Credential& credential,
                     int64_t now) {
  // These conditions come before the force flag, so force cannot make a token of another type, or
  // an OAuth token without a known expiry, due for refresh.
  if (!options.refreshOAuth || credential.Type != auth::kTypeOAuth || credential.ExpiresAt <= 0) {
    return false;
  }
  if (options.forceOAuthRefresh) return true;
  // The boundary is inclusive: with now at 1000 and a lead of L seconds, a token expiring at 1000
  // + L is due and one expiring at 1001 + L is not.
  return credential.ExpiresAt <= now + kOAuthRefreshLeadSeconds;
}

// Builds the callback the client uses when its OAuth credential is refused. It reruns
// loadSessionAuth with options that pin the login to the one this session opened with, so a
// refresh cannot switch to another login or to environment credentials.
bitbucket::OAuthRefresher sessionOAuthRefresher(std::string name, const sessionOptions& options,
                                                const std::optional<config::ProfileV2>& v2,
                                                const config::Profile& v1,
                                                sessionAuthDependencies deps) {
  sessionOptions derived = options;
  derived.refreshOAuth = true;
  derived.forceOAuthRefresh = true;
  derived.recoverTransitions = true;
  derived.requireStored = true;
  // Only version 2 logins may use profileOnly, since loadLocked rejects version 1 records in that
  // mode. A version 1 login is pinned through expectedLegacy instead.
  if (v2) {
    derived.profileOnly = true;
    derived.expectedProfile = config::cloneProfileV2(*v2);
  }
  derived.expectedLegacy = v1;
  derived.failedCredential.reset();
  // Captures are by value because the callback outlives this call. The dependencies may still hold
  // references of their own, such as the app used by the loader, and those must live as long as
  // the client.
  return [name = std::move(name), derived = std::move(derived), deps = std::move(deps)](
             const Context& ctx,
             const bitbucket::CredentialPtr& refused) -> Result<bitbucket::CredentialPtr> {
    // Only credentials made by makeSessionCredential carry the generation needed here. A null
    // pointer or one of another type makes the cast yield null and ends the refresh.
    auto held = std::dynamic_pointer_cast<const sessionCredential>(refused);
    if (!held) return Fail("refused credential was not issued by this session");
    // Each call works on its own copy of the options, so the refused credential it adds does not
    // linger in the callback.
    sessionOptions call = derived;
    call.failedCredential = held->credential();
    contextx::Options only;
    only.Profile = name;
    auto loaded = loadSessionAuth(ctx, only, false, false, call, deps);
    // The copy of the refused credential is wiped before the result is examined, so the failure
    // path clears it too.
    if (call.failedCredential) auth::WipeSecrets(*call.failedCredential);
    if (!loaded) return Fail(loaded.error());
    return makeSessionCredential(std::move(loaded->credential));
  };
}

// --- sessions -----------------------------------------------------------------

Result<Session> sessionForSelectionWith(const Context& ctx, const contextx::Options& opts,
                                        bool repositoryRequired, bool write,
                                        const sessionOptions& options,
                                        const sessionAuthDependencies& deps) {
  auto loaded = loadSessionAuth(ctx, opts, repositoryRequired, write, options, deps);
  if (!loaded) return Fail(loaded.error());
  sessionAuth& auth = *loaded;

  // Read while the credential is still whole, as it is wiped a few lines below.
  const bool oauth = auth.credential.Type == auth::kTypeOAuth;
  const bool from_environment = auth.source == auth::kSourceEnvironment;
  auto client =
      bitbucket::Client::New(buildVersion, makeSessionCredential(auth.credential), deps.client);
  client->SetRefusalActions(refusalActions(auth));
  // The client holds its own copy by now, and refusalActions has read the type and user name it
  // needs. Wiping any earlier would hand both an emptied credential.
  auth::WipeSecrets(auth.credential);
  client->SetRecoveryProfile(auth.resolution.Context.profile);
  // An environment credential gets no refresher, as the refresher insists on the stored login and
  // would refuse it.
  if (options.refreshOAuth && oauth && !from_environment) {
    client->SetOAuthRefresher(sessionOAuthRefresher(auth.resolution.Context.profile, options,
                                                    auth.profileV2, auth.resolution.Profile, deps));
  }

  model::Context context = auth.resolution.Context;
  if (repositoryRequired) {
    // Stays empty when the repository came from somewhere other than the login or a remembered
    // choice, in which case there is no saved UUID to hold it to.
    std::string expected;
    const std::string& repo_source = sourceOf(context, "repository");
    if (repo_source == contextx::kSourceProfileBinding ||
        repo_source == contextx::kSourceProfileDefault) {
      expected = auth.resolution.Profile.RepositoryUUID;
    } else if (auth.resolution.RepositoryPreference) {
      expected = auth.resolution.RepositoryPreference->RepositoryUUID;
    }
    // The first request made with the new client, placed after the refusal actions and refresher
    // are set so that a refused credential can already be handled here.
    auto uuid = client->VerifyRepository(ctx, context.repository, expected);
    if (!uuid) return Fail(uuid.error());
    // The session reports the UUID that the verification returned, not the saved one, and marks
    // its source accordingly.
    context.repository_uuid = *uuid;
    context.sources["repository_uuid"] = kSourceBitbucketVerified;
  }

  Session s;
  s.Context = std::move(context);
  s.Profile = auth.resolution.Profile;
  s.ProfileV2 = std::move(auth.profileV2);
  s.Client = std::move(client);
  s.CredentialSource = auth.source;
  s.repositoryPreference = auth.resolution.RepositoryPreference;
  s.selectionWarnings = auth.resolution.Warnings;
  return s;
}

namespace {

// Shared last step of both openers: opens the session, then connects it to the app. The observer
// refers to app, so app must outlive the client.
Result<Session> openAndWarn(App& app, const Context& ctx, const contextx::Options& selection,
                            bool repositoryRequired, bool write, const sessionOptions& options,
                            const sessionAuthDependencies& deps) {
  auto s = sessionForSelectionWith(ctx, selection, repositoryRequired, write, options, deps);
  if (!s) return s;
  s->Client->SetChangeObserver(
      [&app](std::vector<std::string> readCommands) { app.noteChange(std::move(readCommands)); });
  // Profile-only sessions print no warnings, and callers that set warningsInResult take them from
  // selectionWarnings instead, which avoids reporting them twice.
  if (!options.profileOnly && !options.warningsInResult) {
    writeSelectionWarnings(app, s->selectionWarnings);
  }
  return s;
}

}  // namespace

// Does nothing without an error stream. Warnings are sanitized because they may carry text that a
// terminal would interpret, and a failed write is ignored so that it cannot fail the command.
void writeSelectionWarnings(App& app, const std::vector<std::string>& warnings) {
  if (!app.Err) return;
  for (const std::string& w : warnings) {
    (void)writeAll(*app.Err, "Warning: " + security::SanitizeTerminal(w) + "\n");
  }
}

sessionOpener makeSessionOpener(App& app) {
  return [&app](const Context& ctx, const contextx::Options& selection, bool repositoryRequired,
                bool write, const sessionOptions& options) -> Result<Session> {
    // Wired per call, so that building the command tree touches no keychain.
    sessionAuthDependencies deps = storedSessionAuthDependencies();
    // Replaces the default loader so that both readings go through the app. The returned opener
    // refers to app and must not outlive it.
    deps.load = [&app] { return app.loadRuntime(); };
    return openAndWarn(app, ctx, selection, repositoryRequired, write, options, deps);
  };
}

// Unlike makeSessionOpener, the dependencies are fixed once and shared by every call of the
// opener, including any state behind their pointers.
sessionOpener makeSessionOpenerWith(App& app, sessionAuthDependencies deps) {
  return [&app, deps = std::move(deps)](const Context& ctx, const contextx::Options& selection,
                                        bool repositoryRequired, bool write,
                                        const sessionOptions& options) -> Result<Session> {
    return openAndWarn(app, ctx, selection, repositoryRequired, write, options, deps);
  };
}

}  // namespace quinda::app

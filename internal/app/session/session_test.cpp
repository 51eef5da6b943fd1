/*
 * Exercises session opening end to end: selection, locked loading, recovery, token refresh and the
 * client it yields. The tests save a login and its credential first, then open a session over
 * injected dependencies and check the session or the error, and often what was left in the
 * configuration and the vault. Races and failures are staged by replacing one injected operation,
 * such as the lock or the swap, with a wrapper or a stub. Because the loader works from `deps`, a
 * replacement has to be in place before the session is opened. Tests that start over with a new
 * vault rebuild `deps` as well, since it holds its own pointer to the vault.
 */
#include "internal/app/session/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/app.hpp"
#include "internal/app/session/testing.hpp"
#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/auth/transition_journal.hpp"
#include "internal/config/store.hpp"
#include "internal/output/sink.hpp"

namespace quinda::app {
namespace {

using testing::Code;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kLogin;
using testing::kNow;
using testing::kRepo;

// Adds two option presets and two shortcuts to the shared fixture. Tests change `deps`, `env` and
// `now` between calls to `Open`, so one test can open the same login under several conditions.
class SessionTest : public testing::SessionFixture {
 protected:
  // Spells out the two switches that change stored state, with the values sessionOptions already
  // starts with, so the tests stay explicit about what they rely on.
  static sessionOptions Default() {
    sessionOptions o;
    o.refreshOAuth = true;
    o.recoverTransitions = true;
    return o;
  }
  // Neither refresh nor repair.
  static sessionOptions Off() {
    // With both switches off, loading only inspects: an unfinished credential change is reported
    // instead of repaired, and the client gets no refresher for a 401.
    sessionOptions o;
    o.refreshOAuth = false;
    o.recoverTransitions = false;
    return o;
  }
  // Runs the whole path, from selection to repository check, for a read (write is false). `deps`
  // is read at the moment of the call, so whatever a test has replaced by then takes effect, while
  // a session opened earlier keeps the client it was built with.
  Result<Session> Open(contextx::Options opts = {}, bool repo = false,
                       sessionOptions options = Default()) {
    return sessionForSelectionWith(Context::Background(), opts, repo, false, options, deps);
  }
  // Saves an API token login through a complete credential change. The login ends up at credential
  // generation 1 with nothing pending, which is the starting point for most recovery tests here.
  void CommitToken() { Commit(TokenProfile(), auth::testing::APIToken()); }
};

// --- selection ---------------------------------------------------------------

TEST_F(SessionTest, ProfileOnlyTakesTheNamedLoginAndNothingElse) {
  // Two logins are saved, so finding kLogin in the result shows that the name in the selection
  // decided, not that there was only one candidate.
  SaveV2(
      {{kLogin, config::testing::APITokenProfile()}, {"other", config::testing::APITokenProfile()}},
      "other");
  config::RuntimeConfig rc = Load();
  sessionOptions o;
  o.profileOnly = true;
  // Passes a repository, requires one and asks for write, yet expects a blank repository and the
  // profile as the sole source. A profile-only selection drops the repository and the demand for
  // it.
  auto r = resolveSessionConfig(rc, {kLogin, kRepo, ""}, true, true, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Context.profile, kLogin);
  EXPECT_EQ(r->Context.repository, "");
  EXPECT_EQ(r->Context.sources,
            (std::map<std::string, std::string>{{"profile", "mcp_connection"}}));

  // An empty name and an unknown name must fail alike. Falling back to another login on an empty
  // name would let a connection act as an account it was not set up for.
  for (const char* name : {"", "gone"}) {
    auto missing = resolveSessionConfig(rc, {name, "", ""}, false, false, o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(auth::testing::Describe(missing.error()),
              "connection_profile_unavailable 3 The saved connection login is missing. Run quinda "
              "auth list, then MCP setup.");
  }
}

// The reader of remembered logins is called only when a selection needs it, and damage to that
// file is tolerated only when both the login and the repository are named on the call itself.
TEST_F(SessionTest, RememberedLoginsAreReadOnlyWhenARepositoryIsNeeded) {
  SaveV2({{kLogin, config::testing::APITokenProfile()}});
  config::RuntimeConfig rc = Load();
  int reads = 0;
  auto damaged = [&reads] {
    ++reads;
    // The load carries its error beside the document instead of replacing it, which lets the
    // selection decide whether the failure matters.
    config::RepositoryAccountsLoad l;
    l.error = config::RepositoryAccountsInvalid();
    return l;
  };
  // No repository is required, so the damaged file must not even be opened: the counter stays at
  // 0.
  auto plain = resolveSessionConfig(rc, {}, false, false, {}, damaged);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(reads, 0);

  // Both named explicitly: used without the guard, with one warning.
  auto pair = resolveSessionConfig(rc, {kLogin, kRepo, ""}, true, false, {}, damaged);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_THAT(pair->Warnings, ElementsAre(std::string(kRepositoryAccountsUnreadableWarning)));

  // Only the repository named, or the login only from QUINDA_PROFILE: the read error.
  auto repo_only = resolveSessionConfig(rc, {"", kRepo, ""}, true, false, {}, damaged);
  ASSERT_FALSE(repo_only);
  EXPECT_EQ(Code(repo_only.error()), "repository_accounts_invalid");
  ::setenv("QUINDA_PROFILE", kLogin, 1);
  // The variable is unset again before the ASSERT below. ASSERT returns from the test on failure,
  // so unsetting it afterwards could leave QUINDA_PROFILE set for later tests in the process.
  auto env_profile = resolveSessionConfig(rc, {"", kRepo, ""}, true, false, {}, damaged);
  ::unsetenv("QUINDA_PROFILE");
  ASSERT_FALSE(env_profile);
  EXPECT_EQ(Code(env_profile.error()), "repository_accounts_invalid");
}

// --- loading -----------------------------------------------------------------

TEST_F(SessionTest, StoredCredentialWithoutRepositorySendsNothing) {
  // The selection names no login and requires no repository. The saved login is still found, but
  // there is nothing to verify, so no UUID, no UUID source and no HTTP request may appear.
  CommitToken();
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->CredentialSource, "credential_vault");
  EXPECT_EQ(s->Context.profile, kLogin);
  EXPECT_EQ(s->Context.repository_uuid, "");
  EXPECT_EQ(s->Context.sources.count("repository_uuid"), 0u);
  ASSERT_TRUE(s->ProfileV2);
  // The first completed commit produces generation 1; later tests count up from it, for example to
  // 2 after one refresh.
  EXPECT_EQ(s->ProfileV2->CredentialGeneration, 1);
  EXPECT_EQ(Sent(), 0);
  ASSERT_TRUE(s->Client);
}

TEST_F(SessionTest, RepositoryIsVerifiedAndItsUUIDRecorded) {
  CommitToken();
  auto s = Open({"", kRepo, ""}, true);
  ASSERT_TRUE(s) << s.error().Message();
  // Verification costs exactly one request, and it goes out while the session is being opened,
  // before the caller uses the client.
  EXPECT_EQ(Sent(), 1);
  EXPECT_THAT(LastSent().url, HasSubstr("/2.0/repositories/acme/widgets"));
  EXPECT_THAT(LastSent().headers.Get("Authorization").value_or(""), HasSubstr("Basic "));
  EXPECT_EQ(s->Context.repository_uuid, config::testing::kRepoUUID);
  EXPECT_EQ(s->Context.sources.at("repository_uuid"), "bitbucket_verified");
  // requestRepository is empty in a freshly opened session, so the path falls back to the
  // repository in Context.
  EXPECT_EQ(s->repositoryPath(), kRepo);
}

TEST_F(SessionTest, BoundRepositoryWithAnotherUUIDFails) {
  config::ProfileV2 bound = config::testing::RepositoryTokenProfile();
  // Cleared before the commit, so the profile does not claim a stored generation that this empty
  // vault does not have.
  bound.CredentialGeneration = 0;
  Commit(bound, auth::testing::AccessToken());
  RepositoryAnswer("{bbbbbbbb-bbbb-cccc-dddd-eeeeeeeeeeee}");
  // The selection is empty although a repository is required: it comes from the login's own
  // binding, and the UUID of that binding is what the answer contradicts.
  auto s = Open({}, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(Sent(), 1);
  // A repository that answers with another UUID must not be mistaken for a login edited by another
  // process, as that error tells the user to simply run the command again.
  EXPECT_NE(Code(s.error()), "credential_profile_changed");
}

TEST_F(SessionTest, EnvironmentCredentialOfAnIdleLoginSkipsTheKeychain) {
  CommitToken();
  env["QUINDA_API_TOKEN"] = "env-token";
  env["QUINDA_EMAIL"] = "alice@example.com";
  // Counted after the commit, which uses the vault itself. The count must not move during Open, so
  // not even a journal lookup is allowed for a settled login whose credential comes from the
  // environment.
  const int before = vault->OperationCount();
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->CredentialSource, "environment");
  EXPECT_EQ(vault->OperationCount(), before);
}

TEST_F(SessionTest, EnvironmentRulesForConnectionsAndRememberedLogins) {
  CommitToken();
  env["QUINDA_API_TOKEN"] = "env-token";
  env["QUINDA_EMAIL"] = "alice@example.com";

  // The combination used for a connection's fixed login: the login alone, and its stored
  // credential only. An environment credential is then an error instead of an override.
  sessionOptions connection = Default();
  connection.profileOnly = true;
  connection.requireStored = true;
  auto c = Open({kLogin, "", ""}, false, connection);
  ASSERT_FALSE(c);
  EXPECT_EQ(auth::testing::Describe(c.error()),
            "connection_environment_credentials 3 This connection uses its saved login. Remove "
            "environment credentials before starting it.");

  config::RepositoryAccount remembered;
  remembered.Repository = kRepo;
  remembered.RepositoryUUID = config::testing::kRepoUUID;
  remembered.Profile = kLogin;
  // The identity is computed from the record just committed, so the remembered choice matches the
  // login and the refusal below comes from the environment credential, not from a stale identity.
  remembered.Identity = config::ProfileIdentity(*Saved());
  remembered.VerifiedAt = "2026-01-01T00:00:00Z";
  // Captures the record by value, so the reader can be called again for later opens without
  // depending on the local variable.
  deps.repositoryAccounts = [remembered] {
    config::RepositoryAccountsLoad l;
    l.document = config::EmptyRepositoryAccounts();
    l.document.Repositories->push_back(remembered);
    return l;
  };
  SaveV2({{kLogin, *Saved()}, {"other", config::testing::APITokenProfile()}}, "other");
  // Only the repository is named, so the login is picked through the remembered choice. Using the
  // environment token here would silently act as a different account than the one remembered for
  // this repository.
  auto r = Open({"", kRepo, ""}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(auth::testing::Describe(r.error()),
            "repository_account_environment_override 3 Environment credentials would override "
            "this repository's saved login. Unset them or select --profile explicitly.");
  // The error states that nothing was sent, and the request count confirms it: the refusal comes
  // before the repository check.
  EXPECT_EQ(clierr::Find(r.error())->Outcome, "not_sent");
  EXPECT_EQ(Sent(), 0);

  // Naming the login explicitly accepts the environment credential.
  auto named = Open({kLogin, kRepo, ""}, true);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->CredentialSource, "environment");
}

// A version 1 login has no version 2 record to compare against, so a profile-only load refuses it,
// while the next test shows an ordinary command still accepting the same kind of login.
TEST_F(SessionTest, ProfileOnlyRefusesALegacyLogin) {
  SaveV1({{kLogin, LegacyToken()}});
  sessionOptions o = Default();
  o.profileOnly = true;
  auto s = Open({kLogin, "", ""}, false, o);
  ASSERT_FALSE(s);
  EXPECT_EQ(auth::testing::Describe(s.error()),
            "connection_profile_unavailable 3 This connection needs a saved current-format login. "
            "Run quinda auth doctor, then MCP setup again.");
}

TEST_F(SessionTest, LegacyLoginIsLockedReadAndUsed) {
  SaveV1({{kLogin, LegacyToken()}});
  // The credential is written straight into the vault, without a credential change around it, so
  // there is no journal and no generation for the loader to settle.
  ASSERT_TRUE(auth::StoreWithVault(*vault, kLogin, auth::testing::APIToken()));
  int locks = 0;
  // The original function is copied out before deps.acquire is replaced. Calling deps.acquire from
  // inside the wrapper would call the wrapper itself without end.
  auto acquire = deps.acquire;
  deps.acquire = [&](const Context& ctx, std::string_view name) {
    ++locks;
    return acquire(ctx, name);
  };
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  // One load takes the lock once, for a version 1 login too. ProfileV2 stays absent, which is how
  // callers tell the two formats apart.
  EXPECT_EQ(locks, 1);
  EXPECT_FALSE(s->ProfileV2);
  EXPECT_EQ(s->CredentialSource, "credential_vault");
}

TEST_F(SessionTest, FirstLoadFailureIsConfigInvalid) {
  deps.load = []() -> Result<config::RuntimeConfig> { return Fail("disk on fire"); };
  auto s = Open();
  ASSERT_FALSE(s);
  // The outer message is fixed, and the loader's own text is kept as the cause. Both are checked
  // so that wrapping does not lose the detail needed for diagnosis.
  EXPECT_EQ(auth::testing::Describe(s.error()), "config_invalid 2 could not load configuration");
  EXPECT_THAT(s.error().Cause().Message(), HasSubstr("disk on fire"));
}

// Another process changes the login between the first reading and the lock.
TEST_F(SessionTest, LoginChangedByAnotherProcessWhileLoading) {
  // `change` is applied to the saved record in the window under test, and `changed` tells whether
  // the load must then refuse it.
  struct Case {
    const char* name;
    std::function<void(config::ProfileV2&)> change;
    bool changed;
  };
  // Policy and account decide what a command may do and as whom, so a difference in either stops
  // it. Going from "read-only" to "admin", for instance, is refused although the account is the
  // same. Setting State alone must not interrupt the command.
  const std::vector<Case> cases = {
      {"policy", [](config::ProfileV2& p) { p.Policy = "admin"; }, true},
      {"account",
       [](config::ProfileV2& p) { p.AccountUUID = "{11111111-2222-3333-4444-000000000000}"; },
       true},
      {"state only", [](config::ProfileV2& p) { p.State = "active"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a fresh vault and an empty configuration. `deps` is rebuilt after
    // that, which points it at the new vault and also removes the wrapper installed by the
    // previous case.
    vault = std::make_shared<auth::MemoryVault>();
    SaveV2({});
    deps = Deps();
    CommitToken();
    auto acquire = deps.acquire;
    // The edit happens inside the call that takes the lock, just before the real lock. The loader
    // has already read the old record by then and meets the new one when it reads again under the
    // lock, which makes the race deterministic.
    deps.acquire = [&, acquire](const Context& ctx, std::string_view name) {
      config::ProfileV2 before = *Saved();
      config::ProfileV2 after = before;
      c.change(after);
      EXPECT_TRUE(config::CompareAndSwapV2ProfileOptional(ctx, kLogin, before, after));
      return acquire(ctx, name);
    };
    auto s = Open();
    if (c.changed) {
      ASSERT_FALSE(s);
      EXPECT_EQ(auth::testing::Describe(s.error()),
                "credential_profile_changed 6 This saved login changed while the command was "
                "running. Run the command again to use its current account and permissions.");
    } else {
      EXPECT_TRUE(s) << s.error().Message();
    }
  }
}

TEST_F(SessionTest, LoginRemovedOrExpectationMissedIsAChange) {
  CommitToken();
  auto acquire = deps.acquire;
  // Uses the same window as the previous test, but swaps the record for nothing, so the login is
  // gone by the time it is read again.
  deps.acquire = [&, acquire](const Context& ctx, std::string_view name) {
    EXPECT_TRUE(config::CompareAndSwapV2ProfileOptional(ctx, kLogin, Saved(), std::nullopt));
    return acquire(ctx, name);
  };
  // The second selection no longer finds the named login; its error stands.
  auto removed = Open({kLogin, "", ""});
  ASSERT_FALSE(removed);
  EXPECT_EQ(Code(removed.error()), "profile_not_found");

  // Starting over is needed because the login was deleted and the wrapper still in deps.acquire
  // would delete it a second time.
  vault = std::make_shared<auth::MemoryVault>();
  deps = Deps();
  CommitToken();
  sessionOptions o = Default();
  // Copies the saved record and alters one field, so Policy alone is responsible for the mismatch.
  o.expectedProfile = *Saved();
  o.expectedProfile->Policy = "admin";
  auto expected = Open({}, false, o);
  ASSERT_FALSE(expected);
  EXPECT_EQ(Code(expected.error()), "credential_profile_changed");

  // A version 1 expectation for a login that is now version 2.
  sessionOptions legacy = Default();
  // Load also offers a version 1 view of this login, so the expectation holds matching data. It
  // must fail all the same, because a caller that started from a version 1 login is now facing a
  // converted one.
  legacy.expectedLegacy = Load().Profiles.at(kLogin);
  auto converted = Open({}, false, legacy);
  ASSERT_FALSE(converted);
  EXPECT_EQ(Code(converted.error()), "credential_profile_changed");
}

TEST_F(SessionTest, CheckProfileRunsOnTheRereadRecord) {
  CommitToken();
  int calls = 0;
  sessionOptions o = Default();
  // The check tests the policy it is handed: a wrong record would produce a plain error without
  // the expected code. The code arriving unchanged shows that the loader does not wrap the
  // callback's error.
  o.checkProfile = [&calls](const config::ProfileV2& p) -> Status {
    ++calls;
    if (p.Policy != "read-only") return Fail("unexpected");
    return clierr::Fail(clierr::New("connection_identity_mismatch", "nope", 3));
  };
  auto s = Open({}, false, o);
  ASSERT_FALSE(s);
  EXPECT_EQ(Code(s.error()), "connection_identity_mismatch");
  // The first refusal ends the load, so the callback is not asked again at a later stage.
  EXPECT_EQ(calls, 1);
}

TEST_F(SessionTest, LockIsReleasedOnEveryWayOut) {
  CommitToken();
  sessionOptions o = Default();
  // The check runs while the login's lock is held, so refusing here leaves the loader by an early
  // return from inside the locked section.
  o.checkProfile = [](const config::ProfileV2&) -> Status { return Fail("refused"); };
  ASSERT_FALSE(Open({}, false, o));
  // Taking the lock again at once must succeed.
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  // The 50 ms limit makes a leaked lock show up as a failed acquisition instead of a test that
  // waits for it.
  auto tx = auth::AcquireProfileTransaction(ctx, kLogin);
  ASSERT_TRUE(tx) << tx.error().Message();
}

TEST_F(SessionTest, SelectionWarningIsPrintedOnceThroughTheApp) {
  CommitToken();
  deps.repositoryAccounts = [] {
    config::RepositoryAccountsLoad l;
    l.error = config::RepositoryAccountsInvalid();
    return l;
  };
  auto err = std::make_shared<output::StringSink>();
  App app;
  app.Err = err;
  app.Profile = kLogin;
  app.Repo = kRepo;
  // The opener takes `deps` by value but the App by reference. The stubbed reader therefore has to
  // be set before this call, while the error stream is the App's own.
  sessionOpener open = makeSessionOpenerWith(app, deps);
  auto s = open(Context::Background(), {app.Profile, app.Repo, app.Remote}, true, false, {});
  ASSERT_TRUE(s) << s.error().Message();
  // Compares the whole stream, so a second copy of the warning or any other output would fail too.
  EXPECT_EQ(err->str(), "Warning: " + std::string(kRepositoryAccountsUnreadableWarning) + "\n");

  // A failed session prints nothing.
  err->clear();
  RepositoryAnswer("");
  // Registers an answer with an empty UUID for the second repository, with which the session for
  // acme/other must not come about.
  RepositoryAnswer("", "acme/other");
  app.Repo = "acme/other";
  EXPECT_FALSE(open(Context::Background(), {app.Profile, app.Repo, app.Remote}, true, false, {}));
  // This selection meets the same unreadable file and would earn the same warning. It stays
  // unprinted because warnings are written only once a session exists.
  EXPECT_EQ(err->str(), "");
}

TEST_F(SessionTest, APIOpenerGivesTheSessionRecord) {
  CommitToken();
  App app;
  sessionOpener open = makeSessionOpenerWith(app, deps);
  // Neither login is named here, and the result still has to carry the login, the verified UUID
  // and the version 1 view of its policy.
  auto r = open(Context::Background(), {"", kRepo, ""}, true, false, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Context.profile, kLogin);
  EXPECT_EQ(r->Context.repository_uuid, config::testing::kRepoUUID);
  EXPECT_EQ(r->Profile.Policy, "read-only");
  ASSERT_TRUE(r->Client);
}

TEST_F(SessionTest, ContextSelectorPassesOptionsAndPrintsWarnings) {
  CommitToken();
  deps.repositoryAccounts = [] {
    config::RepositoryAccountsLoad l;
    l.error = config::RepositoryAccountsInvalid();
    return l;
  };
  auto err = std::make_shared<output::StringSink>();
  App app;
  app.Err = err;
  sessionOpener select = makeSessionOpenerWith(app, deps);
  auto c = select(Context::Background(), {kLogin, kRepo, ""}, true, false, {});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Context.sources.at("repository_uuid"), "bitbucket_verified");
  EXPECT_EQ(c->CredentialSource, "credential_vault");
  EXPECT_EQ(err->str(), "Warning: " + std::string(kRepositoryAccountsUnreadableWarning) + "\n");

  sessionOptions only;
  only.profileOnly = true;
  // The error code proves that the opener hands its options on: an ordinary selection of a missing
  // login gives profile_not_found, as seen in an earlier test, while a profile-only one gives
  // connection_profile_unavailable.
  auto missing = select(Context::Background(), {"gone", "", ""}, false, false, only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "connection_profile_unavailable");
}

// --- refresh -----------------------------------------------------------------

TEST(OAuthRefreshDue, Boundaries) {
  struct Case {
    const char* name;
    bool refresh, force;
    std::string type;
    int64_t expires_at;
    bool due;
  };
  // The lead of 60 seconds is inclusive: an expiry at kNow + 60 leaves 60 seconds and is due, kNow
  // + 61 leaves 61 and is not. Forcing skips this comparison but nothing else: a token without an
  // expiry, a credential that is not OAuth and a load with refresh off are still not due.
  const std::vector<Case> cases = {
      {"60 s ahead", true, false, "oauth", kNow + 60, true},
      {"61 s ahead", true, false, "oauth", kNow + 61, false},
      {"expired", true, false, "oauth", kNow - 1, true},
      {"no expiry, forced", true, true, "oauth", 0, false},
      {"forced", true, true, "oauth", kNow + 3600, true},
      {"refresh off", false, true, "oauth", kNow, false},
      {"not oauth", true, true, "api-token", kNow, false},
  };
  for (const Case& c : cases) {
    sessionOptions o;
    o.refreshOAuth = c.refresh;
    o.forceOAuthRefresh = c.force;
    auth::Credential cred;
    cred.Type = c.type;
    cred.ExpiresAt = c.expires_at;
    EXPECT_EQ(oauthRefreshDue(o, cred, kNow), c.due) << c.name;
  }
}

TEST_F(SessionTest, DueTokenIsRefreshedBeforeUseAndSaved) {
  // 30 seconds are left, which is inside the 60-second lead, so the token is renewed although it
  // has not expired yet.
  Commit(OAuthProfile(), OAuthCredential(kNow + 30));
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(s->CredentialSource, "credential_vault_refreshed");
  ASSERT_TRUE(s->ProfileV2);
  // The refresh moves the login from generation 1 to 2. The session and the saved configuration
  // must agree on it, or the next load would look for a credential under the wrong generation.
  EXPECT_EQ(s->ProfileV2->CredentialGeneration, 2);
  EXPECT_EQ(Saved()->CredentialGeneration, 2);

  // A token with time left is used as it is.
  auto again = Open();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(again->CredentialSource, "credential_vault");
}

TEST_F(SessionTest, TokenWithoutExpiryIsNotRefreshedBeforeUse) {
  // An expiry of 0 stands for none recorded. Read as a time it would look long expired and cause a
  // refresh on each load, so it is excluded even when a refresh is forced.
  Commit(OAuthProfile(), OAuthCredential(0));
  sessionOptions o = Default();
  o.forceOAuthRefresh = true;
  auto s = Open({}, false, o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(refreshes, 0);
}

TEST_F(SessionTest, RefresherRenewsOnceAndASecondCallerReusesTheToken) {
  Commit(OAuthProfile(), OAuthCredential(kNow + 3600));
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  // Rebuilds the credential the client would have been holding: generation 1 with the stored
  // expiry. The generation is what lets the refresher tell whether the vault has moved on since.
  auto refused = makeSessionCredential([&] {
    auto c = auth::testing::DirectOAuth();
    c.Generation = 1;
    c.ExpiresAt = kNow + 3600;
    c.Type = "oauth";
    return c;
  }());
  // The session's two views of the login go in as the expectation, so a later refresh is tied to
  // the login the session was opened with.
  bitbucket::OAuthRefresher refresher =
      sessionOAuthRefresher(kLogin, Default(), s->ProfileV2, s->Profile, deps);

  auto first = refresher(Context::Background(), refused);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(refreshes, 1);
  // The client sees only its own credential type; the cast gets back to the stored record, which
  // is how the refresher itself reads the refused credential.
  auto first_token = std::dynamic_pointer_cast<const sessionCredential>(*first);
  ASSERT_TRUE(first_token);
  EXPECT_EQ(first_token->credential().AccessToken, "renewed-2");

  // Refused with the same old token: the newer stored one is used as it is.
  auto second = refresher(Context::Background(), refused);
  ASSERT_TRUE(second) << second.error().Message();
  // The stored generation is now 2 and the refused one is 1, so another caller has already renewed
  // the token. Renewing again would spend the refresh token for nothing, even though the refresher
  // forces a refresh.
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(std::dynamic_pointer_cast<const sessionCredential>(*second)->credential().AccessToken,
            "renewed-2");

  // A newer stored token that has already expired is renewed again.
  now = kNow + 7200;
  // The refused credential is still the same one of generation 1. Moving the clock 7200 seconds on
  // is the sole difference that turns reuse into a renewal.
  auto third = refresher(Context::Background(), refused);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(refreshes, 2);
}

TEST_F(SessionTest, RefresherSeesAChangedOrRemovedLogin) {
  Commit(OAuthProfile(), OAuthCredential(kNow + 3600));
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  auto refresher = sessionOAuthRefresher(kLogin, Default(), s->ProfileV2, s->Profile, deps);
  auto held = auth::testing::DirectOAuth();
  held.Generation = 1;
  auto refused = makeSessionCredential(held);

  // The account changes after the session was opened and its refresher created, so the expectation
  // held by the refresher is now out of date.
  config::ProfileV2 changed = *Saved();
  changed.AccountUUID = "{11111111-2222-3333-4444-000000000000}";
  auto swapped =
      config::CompareAndSwapV2ProfileOptional(Context::Background(), kLogin, Saved(), changed);
  ASSERT_TRUE(swapped) << swapped.error().Message();
  auto r = refresher(Context::Background(), refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "credential_profile_changed");

  ASSERT_TRUE(config::CompareAndSwapV2ProfileOptional(Context::Background(), kLogin, changed,
                                                      std::nullopt));
  // The error is the profile-only one, because the refresher loads the login alone, without
  // looking for a repository or another login.
  auto gone = refresher(Context::Background(), refused);
  ASSERT_FALSE(gone);
  EXPECT_EQ(auth::testing::Describe(gone.error()),
            "connection_profile_unavailable 3 The saved connection login is missing. Run quinda "
            "auth list, then MCP setup.");
  // Neither refusal may reach the token service: a token must not be renewed for a login that is
  // no longer the one the session was opened for.
  EXPECT_EQ(refreshes, 0);
}

TEST_F(SessionTest, RefresherRefusesAnOlderStoredGeneration) {
  Commit(OAuthProfile(), OAuthCredential(kNow + 3600));
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  auto refresher = sessionOAuthRefresher(kLogin, Default(), s->ProfileV2, s->Profile, deps);
  auto held = auth::testing::DirectOAuth();
  held.Generation = 5;  // newer than anything stored
  // The vault holds generation 1 while the refused credential claims 5. Going back to an older
  // credential would undo a newer sign-in, so this counts as a changed login rather than as a
  // token to reuse or renew.
  auto r = refresher(Context::Background(), makeSessionCredential(held));
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "credential_profile_changed");
}

TEST_F(SessionTest, OnlyStoredOAuthGetsARefresher) {
  // Exercised through the client: a 401 reaches the refresher only when one
  // was installed.
  Commit(OAuthProfile(), OAuthCredential(kNow + 3600));
  int unauthorized = 0;
  // Answers 401 to whatever is sent. It is installed before Open because the client receives its
  // transport while the session is being built.
  deps.client.send = [&](const Context&, const httpx::Request&) -> Result<httpx::Response> {
    ++unauthorized;
    httpx::Response out;
    out.status = 401;
    out.body = "{}";
    return out;
  };
  // No repository is required, since verification during opening would already meet the 401; the
  // request is made explicitly afterwards.
  auto stored = Open();
  ASSERT_TRUE(stored) << stored.error().Message();
  (void)stored->Client->VerifyRepository(Context::Background(), kRepo, "");
  EXPECT_EQ(refreshes, 1);  // the refused token was still stored: renewed once

  // Only refreshOAuth remains off compared with the defaults, so the missing refresher can be put
  // down to that one switch.
  sessionOptions off = Off();
  off.recoverTransitions = true;
  auto plain = Open({}, false, off);
  ASSERT_TRUE(plain) << plain.error().Message();
  (void)plain->Client->VerifyRepository(Context::Background(), kRepo, "");
  EXPECT_EQ(refreshes, 1);
}

// Every read of a session's client that Bitbucket refuses with 401 carries
// the way on: for a saved token, the sign-in that replaces it under the same
// login; nothing for OAuth (refreshed, then reauthorized on records of its
// own) or for a token from the environment, which no saved login holds.
TEST_F(SessionTest, ARefusedSavedTokenNamesTheSignInThatReplacesIt) {
  config::Profile boundLegacy = LegacyToken();
  boundLegacy.DefaultRepo = kRepo;
  boundLegacy.RepositoryUUID = config::testing::kRepoUUID;
  const std::vector<std::string> login = {"quinda", "auth", "login", "--name", kLogin, "--type"};
  // Builds the expected action list: a single action whose command is the common sign-in prefix
  // followed by the arguments special to the case. The comparison is exact, so argument order
  // matters as well.
  auto with = [&login](std::vector<std::string> rest) {
    std::vector<std::string> argv = login;
    argv.insert(argv.end(), rest.begin(), rest.end());
    return std::vector<model::RecoveryAction>{{model::kReplaceTokenAction, argv}};
  };
  struct refusal {
    const char* name;
    std::function<void()> save;
    std::vector<model::RecoveryAction> actions;
  };
  // The sign-in command has to reproduce the login it replaces. A bound access token therefore
  // repeats its resource, workspace and project UUIDs, and a bound version 1 token its repository
  // and expected UUID; leaving these out would widen the login.
  const std::vector<refusal> cases = {
      {"api token", [&] { CommitToken(); },
       with({"api-token", "--username", "alice@example.com", "--policy", "read-only"})},
      {"repository access token",
       [&] {
         config::ProfileV2 p = config::testing::RepositoryTokenProfile();
         p.CredentialGeneration = 0;
         Commit(p, auth::testing::AccessToken());
       },
       with({"access-token", "--policy", "review-write", "--bind-repo", kRepo, "--resource-kind",
             "repository", "--resource-uuid", config::testing::kRepoUUID, "--workspace-uuid",
             config::testing::kWorkspaceUUID, "--project-uuid", config::testing::kProjectUUID})},
      {"token from the environment",
       [&] {
         CommitToken();
         env["QUINDA_API_TOKEN"] = "env-token";
         env["QUINDA_EMAIL"] = "alice@example.com";
       },
       {}},
      {"oauth", [&] { Commit(OAuthProfile(), OAuthCredential(kNow + 3600)); }, {}},
      {"version 1 token bound to a repository",
       [&] {
         SaveV1({{kLogin, boundLegacy}});
         ASSERT_TRUE(auth::StoreWithVault(*vault, kLogin, auth::testing::APIToken()));
       },
       with({"api-token", "--username", "alice@example.com", "--policy", "read-only", "--bind-repo",
             kRepo, "--expected-repo-uuid", config::testing::kRepoUUID})},
  };
  bitbucket::Request user;
  user.Method = "GET";
  user.Path = "/2.0/user";
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    vault = std::make_shared<auth::MemoryVault>();
    deps = Deps();
    SaveV2({});
    // One case sets environment credentials. Without clearing them, the OAuth and version 1 cases
    // after it would run on the environment token.
    env.clear();
    c.save();
    deps.client.send = [](const Context&, const httpx::Request&) -> Result<httpx::Response> {
      httpx::Response out;
      out.status = 401;
      return out;
    };
    // Refresh is off so that the OAuth case reports the 401 itself instead of having it answered
    // by a renewal.
    auto s = Open({}, false, Off());
    ASSERT_TRUE(s) << s.error().Message();
    auto read = s->Client->Do(Context::Background(), user);
    ASSERT_FALSE(read);
    const clierr::Error* rec = clierr::Find(read.error());
    ASSERT_NE(rec, nullptr) << read.error().Message();
    EXPECT_EQ(rec->Code, "upstream_http_401");
    EXPECT_EQ(rec->Message, "Bitbucket returned HTTP 401");
    EXPECT_EQ(rec->ExitCode, 3);
    // An empty list is a real expectation here: the environment and OAuth cases must not suggest a
    // sign-in that would not cure the refusal.
    EXPECT_EQ(rec->Actions, c.actions);
    // Another refusal is no refusal of the credential.
    deps.client.send = [](const Context&, const httpx::Request&) -> Result<httpx::Response> {
      httpx::Response out;
      out.status = 403;
      return out;
    };
    // The replaced transport lives in `deps`, so a second session is opened to get a client that
    // uses it.
    auto other = Open({}, false, Off());
    ASSERT_TRUE(other) << other.error().Message();
    auto denied = other->Client->Do(Context::Background(), user);
    ASSERT_FALSE(denied);
    ASSERT_NE(clierr::Find(denied.error()), nullptr);
    EXPECT_TRUE(clierr::Find(denied.error())->Actions.empty());
  }
}

TEST_F(SessionTest, ALoadWithoutASourceItNeedsFailsWithTheMissingMember) {
  struct Case {
    const char* member;
    std::function<void(sessionAuthDependencies&)> drop;
    bool repository;
  };
  // The last column says whether the case must ask for a repository. The reader of remembered
  // logins is needed only then, so without a repository its absence would go unnoticed.
  const std::vector<Case> cases = {
      {"the credential environment", [](auto& d) { d.environment = nullptr; }, false},
      {"the clock", [](auto& d) { d.now = {}; }, false},
      {"the remembered-login reader", [](auto& d) { d.repositoryAccounts = {}; }, true},
  };
  CommitToken();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // Wires everything again before dropping one member, so the error can name only the member of
    // this case.
    deps = Deps();
    c.drop(deps);
    auto s = Open({"", c.repository ? kRepo : "", ""}, c.repository);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "internal error: " + std::string(c.member) + " is not wired into this command");
  }
  EXPECT_EQ(Sent(), 0);
}

TEST_F(SessionTest, ARepairWithoutTheResumptionFailsWithTheMissingMember) {
  // Stops the change after activation, which leaves a pending generation in the saved record and
  // so forces the load to look for the resumption function.
  Commit(TokenProfile(), auth::testing::APIToken(), Stop::Activated);
  const config::ProfileV2 pending = *Saved();
  deps.resume = {};
  auto s = Open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "internal error: the credential transition resumption is not wired into this command");
  // Failing for want of the function must leave the pending record untouched, so that a properly
  // wired command can still finish it.
  EXPECT_EQ(*Saved(), pending);
}

// --- recovery ----------------------------------------------------------------

TEST_F(SessionTest, UnverifiedNewLoginIsRolledBack) {
  // Stops a brand-new login before its credential was verified. There is no earlier credential to
  // return to, so undoing the change means removing the login altogether.
  Commit(TokenProfile(), auth::testing::APIToken(), Stop::Prepared);
  auto s = Open({kLogin, "", ""});
  ASSERT_FALSE(s);
  EXPECT_EQ(auth::testing::Describe(s.error()),
            "credential_transition_rolled_back 3 an unverified new-profile credential transition "
            "was rolled back; run the command again");
  EXPECT_FALSE(Saved());
  // The rollback has to clear the vault as well as the configuration; otherwise an unverified
  // secret would stay behind with no login pointing at it.
  EXPECT_EQ(ItemsOf(), 0);
  auto again = Open({kLogin, "", ""});
  ASSERT_FALSE(again);
  // The second run finds nothing left to undo, so the rollback is reported once and the user then
  // sees the ordinary error for a login that does not exist.
  EXPECT_NE(Code(again.error()), "credential_transition_rolled_back");
}

TEST_F(SessionTest, ActivatedTransitionIsFinishedOrReported) {
  Commit(TokenProfile(), auth::testing::APIToken(), Stop::Activated);
  const config::ProfileV2 pending = *Saved();
  ASSERT_NE(pending.PendingCredentialGeneration, 0);

  // Opens the same login twice on purpose: first with repair off, which may only name the step
  // that is due, then with the defaults, which carry it out.
  sessionOptions inspect = Off();
  auto reported = Open({}, false, inspect);
  ASSERT_FALSE(reported);
  EXPECT_EQ(auth::testing::Describe(reported.error()),
            "credential_recovery_required 3 pending credential transition is recoverable as "
            "finalize_activated; run a normal Quinda command to recover it before diagnostics");
  EXPECT_EQ(*Saved(), pending);  // inspecting changes nothing

  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->CredentialSource, "credential_vault");
  EXPECT_EQ(Saved()->PendingCredentialGeneration, 0);
  EXPECT_EQ(Saved()->State, "active");
  // Clearing the pending generation is half of the work. The journal must be gone too, or the next
  // load would take the change for unfinished.
  auto journal = auth::HasCredentialTransitionWithVault(*vault, kLogin);
  ASSERT_TRUE(journal);
  EXPECT_FALSE(*journal);
}

TEST_F(SessionTest, PublishedTransitionJournalIsFinishedOrReported) {
  // Here just the journal is left over, unlike the activated case where the record is still
  // pending, so inspecting gives a different message that points to the repair command.
  Commit(TokenProfile(), auth::testing::APIToken(), Stop::Published);
  auto reported = Open({}, false, Off());
  ASSERT_FALSE(reported);
  EXPECT_EQ(auth::testing::Describe(reported.error()),
            "credential_recovery_required 3 Saved login cleanup is pending; run quinda auth "
            "doctor --refresh --profile work");

  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  auto journal = auth::HasCredentialTransitionWithVault(*vault, kLogin);
  ASSERT_TRUE(journal);
  EXPECT_FALSE(*journal);
}

// The configuration functions a cleanup resumes on, over the user's
// config.json: the login as stored (a login the document lacks is an error)
// and the compare-and-swap of that one login.
TEST_F(SessionTest, CleanupStoreReloadsAndSwapsTheStoredProfile) {
  const Context ctx = Context::Background();
  const config::ProfileV2 p = config::testing::APITokenProfile();
  // Bound to one login by name; load and swap take no name afterwards and cannot reach another
  // login by mistake.
  sessionCleanupStore store = makeSessionCleanupStore(ctx, deps, kLogin);
  EXPECT_EQ(store.load().error().Message(), auth::ProfileChangedError().Message());
  // An absent expected value means the login must not exist yet, so this swap creates it. Further
  // down, an absent next value removes it.
  ASSERT_TRUE(config::CompareAndSwapV2ProfileOptional(ctx, kLogin, std::nullopt, p));
  auto back = store.load();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);
  const config::ProfileV2 q = auth::quarantinedProfile(p);
  ASSERT_TRUE(store.swap(p, q));
  EXPECT_EQ(*store.load(), q);
  // The stored record is q by now, so expecting p fails even though the swap would only write p
  // back: the comparison is with what is stored, not with what is wanted.
  EXPECT_FALSE(store.swap(p, p));  // no longer the expected profile
  ASSERT_TRUE(store.swap(q, std::nullopt));
  EXPECT_FALSE(store.load());
}

TEST_F(SessionTest, LeftoverCleanupJournalIsResumedOrReported) {
  CommitToken();
  const config::ProfileV2 saved = *Saved();
  // Describes a sign-out by hand: the generation to delete, the record before it and the
  // quarantined record after it. Writing it without carrying it out imitates a process that
  // stopped right after recording its plan.
  auto journal =
      auth::newCleanup(*vault, kLogin, auth::kCleanupLogout, {saved.CredentialGeneration}, saved,
                       auth::quarantinedProfile(saved), 0, 0);
  ASSERT_TRUE(journal) << journal.error().Message();
  ASSERT_TRUE(auth::writeCleanup(*vault, kLogin, *journal));

  auto reported = Open({}, false, Off());
  ASSERT_FALSE(reported);
  EXPECT_EQ(auth::testing::Describe(reported.error()),
            "credential_recovery_required 3 Saved login cleanup is pending. Run the recovery "
            "command, then retry the original operation.");
  // The command is given separately from the message, so a caller can offer it without taking it
  // out of the text.
  EXPECT_THAT(clierr::Find(reported.error())->Reconciliation,
              ElementsAre("quinda auth doctor --refresh --profile work"));

  // Resumed: the interrupted sign-out finishes, so the login is quarantined.
  auto s = Open();
  ASSERT_FALSE(s);
  // Resuming succeeds, yet opening still fails, because the finished sign-out leaves no credential
  // to use. The code asks for a new sign-in rather than for another recovery.
  EXPECT_EQ(Code(s.error()), "credential_reauthorization_required");
  EXPECT_EQ(Saved()->State, "quarantined");
  auto left = auth::readCleanup(*vault, kLogin);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->exists);
}

TEST_F(SessionTest, QuarantinedLoginInspectedOnlyPassesThroughUnchanged) {
  CommitToken();
  config::ProfileV2 q = *Saved();
  q.State = "quarantined";
  // A quarantined login refers to no stored credential, hence generation 0 along with the state.
  q.CredentialGeneration = 0;
  auto swapped = config::CompareAndSwapV2ProfileOptional(Context::Background(), kLogin, Saved(), q);
  ASSERT_TRUE(swapped) << swapped.error().Message();
  // Recovery has nothing to settle and returns the record as it is, without an error. The refusal
  // seen from Open below therefore comes from a step outside recovery.
  sessionRecovery r = recoverSessionProfile(Context::Background(), kLogin, q, deps, false);
  ASSERT_TRUE(r.ok()) << r.error.Message();
  EXPECT_EQ(r.profile, q);
  auto s = Open({}, false, Off());
  ASSERT_FALSE(s);
  EXPECT_EQ(Code(s.error()), "credential_reauthorization_required");
}

TEST_F(SessionTest, PendingGenerationWithoutJournalIsSettled) {
  CommitToken();
  config::ProfileV2 pending = *Saved();
  // With generation 1 saved, this marks 2 as pending, although the vault has neither a journal nor
  // a credential for it. Recovery has to decide from the record and the vault alone.
  pending.PendingCredentialGeneration = pending.CredentialGeneration + 1;
  ASSERT_TRUE(
      config::CompareAndSwapV2ProfileOptional(Context::Background(), kLogin, Saved(), pending));

  auto reported = Open({}, false, Off());
  ASSERT_FALSE(reported);
  EXPECT_EQ(Code(reported.error()), "credential_recovery_required");
  EXPECT_THAT(clierr::Find(reported.error())->Message,
              HasSubstr("pending credential transition is recoverable as "));
  EXPECT_EQ(*Saved(), pending);

  (void)Open();
  // The result of Open is deliberately dropped: the test fixes only that the pending mark is gone
  // after a repairing load.
  EXPECT_EQ(Saved()->PendingCredentialGeneration, 0);
}

TEST_F(SessionTest, RecoveryFailuresAreWrapped) {
  CommitToken();
  config::ProfileV2 pending = *Saved();
  pending.PendingCredentialGeneration = pending.CredentialGeneration + 1;
  ASSERT_TRUE(
      config::CompareAndSwapV2ProfileOptional(Context::Background(), kLogin, Saved(), pending));
  // Fails only reads of accounts with "transition" in their name, so the vault works otherwise and
  // the error can be traced to the journal lookup.
  vault->FailWhen([](const auth::MemoryVault::Call& c) {
    return c.op == auth::MemoryVault::Op::Get && c.account.find("transition") != std::string::npos;
  });
  sessionRecovery r = recoverSessionProfile(Context::Background(), kLogin, pending, deps, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(auth::testing::Describe(r.error),
            "credential_recovery_failed 3 could not inspect the credential transition journal");
  // Has to come before the second half, which would otherwise stop at the same read and never
  // reach the failing swap.
  vault->ClearFaults();

  // The recovered record cannot be saved.
  deps.swap = [](const Context&, std::string_view, const std::optional<config::ProfileV2>&,
                 const std::optional<config::ProfileV2>&) -> Status { return Fail("cas refused"); };
  // Now the journal can be read and the failure moves to saving the settled record, which has its
  // own message under the same code.
  sessionRecovery s = recoverSessionProfile(Context::Background(), kLogin, pending, deps, true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(auth::testing::Describe(s.error),
            "credential_recovery_failed 3 could not persist the recovered credential profile");
}

TEST_F(SessionTest, EnvironmentDoesNotSkipRecoveryOfAnUnsettledLogin) {
  // The counterpart of the idle login above, where an environment credential kept the vault
  // untouched. An unfinished change must be completed first, even though the stored credential is
  // not what the session will use.
  Commit(TokenProfile(), auth::testing::APIToken(), Stop::Activated);
  env["QUINDA_API_TOKEN"] = "env-token";
  env["QUINDA_EMAIL"] = "alice@example.com";
  auto s = Open();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->CredentialSource, "environment");
  // Read from the saved configuration, which shows that the repair was stored and not merely
  // applied to the session's copy.
  EXPECT_EQ(Saved()->PendingCredentialGeneration, 0);
}

}  // namespace
}  // namespace quinda::app

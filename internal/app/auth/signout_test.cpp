/*
 * Exercises logoutSavedProfile on version 1 and version 2 documents. A typical test commits a
 * login, loads the configuration as the caller's starting view, signs out, then checks both the
 * saved document and the number of keychain items, because the two have to agree afterwards.
 * Faults come from replacing a member of deps or from failing vault operations, and are withdrawn
 * before a retry. The last test also drives the sign-in commit, stopping it at each keychain
 * operation to see what the next sign-in or sign-out makes of the remains.
 */
#include "internal/app/auth/signout.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/app/auth/login_commit.hpp"
#include "internal/app/session/testing.hpp"
#include "internal/auth/cleanup_journal.hpp"
#include "internal/auth/store.hpp"
#include "internal/auth/transition_steps.hpp"
#include "internal/auth/transition_testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/store.hpp"
#include "internal/sys/error.hpp"

namespace quinda::app {
namespace {

using testing::Code;
using testing::kLogin;

class SignOutTest : public testing::SessionFixture {
 protected:
  // The starting view is a parameter so that a test can pass one that no longer matches the saved
  // document, which is how a change by another process is played.
  Status SignOut(const config::RuntimeConfig& starting, bool remove,
                 const std::string& name = kLogin) {
    return logoutSavedProfile(Context::Background(), starting, remove, name, deps);
  }
  void CommitToken() { Commit(TokenProfile(), auth::testing::APIToken()); }
};

TEST_F(SignOutTest, VersionTwoLoginIsQuarantinedAndEmptied) {
  CommitToken();
  ASSERT_GT(ItemsOf(), 0);
  ASSERT_TRUE(SignOut(Load(), false));
  auto saved = Saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->State, "quarantined");
  EXPECT_EQ(saved->ExpiresAt, "");
  // Both generations return to 0, so the quarantined login no longer names a credential that has
  // been deleted.
  EXPECT_EQ(saved->CredentialGeneration, 0);
  EXPECT_EQ(saved->PendingCredentialGeneration, 0);
  EXPECT_EQ(ItemsOf(), 0);
  // Without removal the login stays the default; only its credential goes.
  EXPECT_EQ(Load().ActiveProfile, kLogin);

  // Again: nothing left to delete, still a success.
  ASSERT_TRUE(SignOut(Load(), false));
}

TEST_F(SignOutTest, LoginWithADamagedPointerOrCleanupJournalIsSignedOut) {
  for (const char* account : {":active", ":credential-cleanup"}) {
    SCOPED_TRACE(account);
    // Each round starts from an empty document, as both use the same login name.
    SaveV2({});
    CommitToken();
    // The record is overwritten after the commit, so the real credential items are still there.
    // They have to go even though the text that should lead to them cannot be parsed.
    vault->Put(std::string("profile:") + kLogin + account, "[not a record");
    ASSERT_TRUE(SignOut(Load(), true));
    EXPECT_EQ(ItemsOf(), 0);
    EXPECT_FALSE(Saved());
  }
}

TEST_F(SignOutTest, RemoveFlagDeletesTheDefaultLogin) {
  CommitToken();
  Commit(TokenProfile(), auth::testing::APIToken("other-secret"),
         testing::SessionFixture::Stop::Complete, "other");
  config::RuntimeConfig start = Load();
  // Two logins were committed, so the default is set explicitly to the one about to be removed.
  ASSERT_TRUE(config::SaveRuntime(Context::Background(), [&] {
    config::RuntimeConfig rc = start;
    EXPECT_TRUE(rc.SetActiveProfile(kLogin));
    return rc;
  }()));
  ASSERT_TRUE(SignOut(Load(), true));
  config::RuntimeConfig after = Load();
  EXPECT_EQ(after.Profiles.count(kLogin), 0u);
  // The default is cleared and does not pass to the remaining login.
  EXPECT_EQ(after.ActiveProfile, "");
  EXPECT_EQ(after.Profiles.count("other"), 1u);
  EXPECT_EQ(ItemsOf(), 0);
  EXPECT_GT(ItemsOf("other"), 0);
}

// The saves of a sign-out follow the rule of every local save: one that
// failed before its rename changed nothing of the document, one renamed into
// place whose folder sync failed is saved but unconfirmed; either way the
// record says that the credential was already removed, and names the read
// command that shows how the login is left. Never a success, and never
// "nothing was changed".
TEST_F(SignOutTest, ASaveAfterTheCredentialWentSaysItWent) {
  struct Case {
    const char* name;
    bool remove;
    bool publication;  // the quarantined form's save fails, not the removal's
    bool renamed;      // the save was renamed into place before it failed
    const char* code;
    int exit;
    const char* message;
    const char* outcome;
  };
  // A save that was renamed into place exits with 10 and an empty outcome; one that never landed
  // exits with 2 and a partial outcome, because the credential is gone while the document kept the
  // login.
  const Case cases[] = {
      {"removal unconfirmed", true, false, true, "config_save_durability_unknown", 10,
       "Saved the removal of the saved login work, but the disk did not confirm it: "
       "fsync: I/O error. Its credential was removed from the keyring. The change is in place, "
       "but may not survive a crash; check the disk.",
       ""},
      {"removal not saved", true, false, false, "config_write_failed", 2,
       "Could not save the removal of the saved login work in /c/q: no space is left on the "
       "device. Its credential was removed from the keyring. The login stays saved, signed out. "
       "Nothing else was changed. Free some disk space, then run the command again.",
       "partial"},
      {"sign-out unconfirmed", false, true, true, "config_save_durability_unknown", 10,
       "Saved the sign-out of work, but the disk did not confirm it: fsync: I/O error. Its "
       "credential was removed from the keyring. The change is in place, but may not survive a "
       "crash; check the disk.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveV2({});
    CommitToken();
    // The wrapper below calls this copy. Calling deps.swap from inside it would call the wrapper
    // again.
    auto swap = deps.swap;
    deps.swap = [swap, c](const Context& ctx, std::string_view name,
                          const std::optional<config::ProfileV2>& expected,
                          const std::optional<config::ProfileV2>& next) -> Status {
      // A swap with a next profile saves the quarantined form, one without removes the login. In
      // the removal cases publication is false: the quarantine save gives false == true and passes
      // through, then the removal gives false == false and is the one that fails.
      const bool target = c.publication == next.has_value();
      if (!target) return swap(ctx, name, expected, next);
      // Fails before the real swap runs, so the document keeps the quarantined login that the
      // earlier save put there.
      if (!c.renamed) return Fail(sys::ErrnoError("create", "/c/q/.config-v2-12", ENOSPC));
      if (Status s = swap(ctx, name, expected, next); !s) return s;
      // The real swap has already succeeded here, so the document is changed although the caller
      // receives an error.
      return Fail(config::DurabilityUnknown(Error::Msg("fsync: I/O error")));
    };
    Status s = SignOut(Load(), c.remove);
    // Restored before any assertion can leave the test, and so that the next case wraps the real
    // swap and not this wrapper.
    deps.swap = swap;
    ASSERT_FALSE(s);
    const clierr::Error* rec = clierr::Find(s.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, c.code);
    EXPECT_EQ(rec->ExitCode, c.exit);
    EXPECT_EQ(rec->Message, c.message);
    EXPECT_EQ(rec->Outcome, c.outcome);
    EXPECT_EQ(rec->Reconciliation, std::vector<std::string>{"quinda auth status --profile work"});
    EXPECT_EQ(ItemsOf(), 0);
    auto saved = Saved();
    // Only a removal that reached the document leaves no login. The unsaved removal and the plain
    // sign-out both leave it quarantined.
    if (c.remove && c.renamed) {
      EXPECT_FALSE(saved);
    } else {
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->State, "quarantined");
    }
  }
}

TEST_F(SignOutTest, ChangedLoginIsRefusedAndNothingDeleted) {
  CommitToken();
  const config::RuntimeConfig start = Load();
  config::ProfileV2 changed = *Saved();
  changed.Policy = "admin";
  // The document changes after start was loaded, as if another process had edited the policy in
  // between.
  ASSERT_TRUE(
      config::CompareAndSwapV2ProfileOptional(Context::Background(), kLogin, Saved(), changed));
  // Counted after the change and before the sign-out, so an equal count afterwards shows that the
  // refusal came before any deletion.
  const int items = ItemsOf();
  auto st = SignOut(start, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(auth::testing::Describe(st.error()),
            "credential_profile_changed 6 This saved login changed while the command was running. "
            "Run the command again to use its current account and permissions.");
  EXPECT_EQ(clierr::Find(st.error())->Outcome, "not_sent");
  EXPECT_EQ(ItemsOf(), items);
  EXPECT_EQ(*Saved(), changed);
}

TEST_F(SignOutTest, RefreshByAnotherProcessDoesNotBlockSignOut) {
  CommitToken();
  config::RuntimeConfig start = Load();
  // What the caller saw was the login before a renewal.
  auto& seen = (*start.ProfilesV2)[kLogin];
  // Generation and expiry move with a renewal and are no part of the security comparison. A view
  // that differs only in these must not be refused, or a refresh running alongside would block the
  // sign-out.
  seen.CredentialGeneration = 7;
  seen.ExpiresAt = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(SignOut(start, false));
  EXPECT_EQ(Saved()->State, "quarantined");
}

TEST_F(SignOutTest, AppearedRemovedOrMigratedLoginIsAChange) {
  CommitToken();
  config::RuntimeConfig without = Load();
  // Only the copy in memory loses the login. The document still has it, so to the sign-out it
  // seems to have appeared since the caller looked.
  without.DeleteProfile(kLogin);
  auto appeared = SignOut(without, false);
  ASSERT_FALSE(appeared);
  EXPECT_EQ(Code(appeared.error()), "credential_profile_changed");

  config::Config v1;
  v1.SchemaVersion = "quinda.config.v1";
  v1.Profiles[kLogin] = LegacyToken();
  // The name exists on both sides here, so it is the differing document version that causes the
  // refusal.
  auto migrated = SignOut(config::runtimeFromV1(v1), false);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(Code(migrated.error()), "credential_profile_changed");
  // Neither refusal may have touched the keychain.
  EXPECT_GT(ItemsOf(), 0);
}

TEST_F(SignOutTest, UnknownNameSucceedsOnEitherVersion) {
  SaveV2({});
  // A name absent both before and now is no change. The version 2 path settles any staged
  // credential and then deletes whatever items the name has, which may be none.
  ASSERT_TRUE(SignOut(Load(), true, "nobody"));
  SaveV1({}, "");
  // On version 1 there are no two profiles to compare, so the sign-out goes straight to deleting
  // items and writing the document back.
  ASSERT_TRUE(SignOut(Load(), true, "nobody"));
}

TEST_F(SignOutTest, VersionTwoRecordMissingDeletesStoredItems) {
  // A version 2 document whose login was never published still has its
  // keychain items deleted.
  SaveV2({});
  // Puts items in the vault without touching the document, so the configuration knows nothing of
  // this name.
  ASSERT_TRUE(auth::StoreWithVault(*vault, "stray", auth::testing::APIToken()));
  ASSERT_GT(ItemsOf("stray"), 0);
  ASSERT_TRUE(SignOut(Load(), true, "stray"));
  EXPECT_EQ(ItemsOf("stray"), 0);
}

TEST_F(SignOutTest, LegacyDefaultLoginIsRemovedAndWrittenAsVersionOne) {
  SaveV1({{kLogin, LegacyToken()}, {"other", LegacyToken()}});
  ASSERT_TRUE(auth::StoreWithVault(*vault, kLogin, auth::testing::APIToken()));
  ASSERT_TRUE(SignOut(Load(), true));
  config::RuntimeConfig after = Load();
  // Signing out writes the document back in the version it had; it does not migrate it.
  EXPECT_EQ(after.SchemaVersion, "quinda.config.v1");
  EXPECT_EQ(after.Profiles.count(kLogin), 0u);
  EXPECT_EQ(after.Profiles.count("other"), 1u);
  EXPECT_EQ(after.ActiveProfile, "");
  EXPECT_EQ(ItemsOf(), 0);
}

TEST_F(SignOutTest, LegacyLoginChangedIsRefused) {
  SaveV1({{kLogin, LegacyToken()}});
  ASSERT_TRUE(auth::StoreWithVault(*vault, kLogin, auth::testing::APIToken()));
  config::RuntimeConfig start = Load();
  // The difference is put into the caller's view and not into the document. Version 1 profiles are
  // compared as a whole with ==, so it does not matter which side changed.
  start.Profiles[kLogin].Policy = "admin";
  auto st = SignOut(start, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "credential_profile_changed");
  EXPECT_GT(ItemsOf(), 0);
}

TEST_F(SignOutTest, InterruptedSignOutIsFinishedByTheNextAttempt) {
  CommitToken();
  const config::RuntimeConfig start = Load();
  // Let the journal and the quarantined profile land, then stop.
  int ops = 0;
  // Only deletions are counted, since && skips the increment for other operations. The first one
  // gives 1 > 1 and succeeds; the second gives 2 > 1 and fails, as does each one after it.
  vault->FailWhen([&ops](const auth::MemoryVault::Call& c) {
    return c.op == auth::MemoryVault::Op::Delete && ++ops > 1;
  });
  auto first = SignOut(start, false);
  ASSERT_FALSE(first);
  EXPECT_EQ(Code(first.error()), "credential_cleanup_incomplete");
  vault->ClearFaults();
  auto left = auth::readCleanup(*vault, kLogin);
  ASSERT_TRUE(left);
  // The journal has to survive the failure, as it records the cleanup still to be done.
  EXPECT_TRUE(left->exists);

  // The retry starts from a fresh load, because the first attempt already saved the login as
  // quarantined and the old view would no longer match it.
  ASSERT_TRUE(SignOut(Load(), false)) << "retry";
  EXPECT_EQ(ItemsOf(), 0);
  EXPECT_EQ(Saved()->State, "quarantined");
}

TEST_F(SignOutTest, LockIsHeldAndReleased) {
  CommitToken();
  int acquired = 0;
  auto acquire = deps.acquire;
  deps.acquire = [&](const Context& ctx, std::string_view name) {
    ++acquired;
    return acquire(ctx, name);
  };
  // deps.load is called under the lock, so this failure tests the release on an early error path.
  // Load() in the next line does not go through deps.load and still works.
  deps.load = []() -> Result<config::RuntimeConfig> { return Fail("unreadable"); };
  auto st = SignOut(Load(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unreadable");
  EXPECT_EQ(acquired, 1);
  // The short timeout turns a lock that was never released into a failed assertion instead of a
  // hang.
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  EXPECT_TRUE(auth::AcquireProfileTransaction(ctx, kLogin));
}

// A first sign-in of a name, stopped at each of its keychain operations in
// turn (that operation lost or landed) as a kill would stop it: every later
// keychain operation and document write fails. Stopped before its first
// document write, the configuration holds nothing of the name while the
// keychain holds the staged credential and its journal. From every point the
// next sign-in of the name succeeds and leaves its own credential only, and a
// sign-out instead leaves no item of the name.
TEST_F(SignOutTest, FirstSignInStoppedAnywhereIsLeftByTheNextSignInOrSignOut) {
  // Runs the sign-in commit with its keychain steps bound to the fixture's vault. down is asked at
  // each document write and says whether the process counts as stopped by then.
  auto commit = [&](const std::string& name, const std::string& secret,
                    const std::function<bool()>& down) {
    v2LoginDependencies d = productionV2LoginDependencies();
    d.securityOnly = true;
    d.prepareFresh = freshLoginPreparationStep([this] { return deps; });
    d.prepare = [this](const std::string& n, const std::optional<config::ProfileV2>& previous,
                       const config::ProfileV2& next, const auth::Credential& c) {
      return auth::PrepareCredentialTransitionWithVault(*vault, n, previous, next, c);
    };
    d.rollback = [this](const std::string& n, const auth::CredentialTransition& t) {
      return auth::RollbackCredentialTransitionWithVault(*vault, n, t);
    };
    d.verify = [this](const std::string& n, const auth::CredentialTransition& t) {
      return auth::MarkCredentialTransitionVerifiedWithVault(*vault, n, t);
    };
    d.activate = [this](const std::string& n, const auth::CredentialTransition& t) {
      return auth::ActivateCredentialTransitionWithVault(*vault, n, t);
    };
    d.complete = [this](const std::string& n, const auth::CredentialTransition& t) {
      return auth::CompleteCredentialTransitionWithVault(*vault, n, t);
    };
    d.swap = [down](const Context& ctx, const config::ConfigV2& expected,
                    const config::ConfigV2& next, config::DefaultChange) -> Status {
      // Vault faults do not reach document writes, so a stopped process has to be imitated here as
      // well; otherwise the commit could still publish the login after its stop.
      if (down()) return Fail("stopped");
      return config::CompareAndSwapV2(ctx, expected, next);
    };
    return commitV2LoginWithDependencies(Context::Background(), Load(), name, TokenProfile(),
                                         auth::testing::APIToken(secret), d);
  };
  const auto never = [] { return false; };

  int start = vault->OperationCount();
  // One undisturbed sign-in measures how many keychain operations there are to stop at. Its login
  // also stays as the yardstick for the item count further down.
  ASSERT_TRUE(commit("whole", "whole-secret", never).ok());
  const int total = vault->OperationCount() - start;
  ASSERT_GT(total, 0);

  int stranded = 0;
  for (int k = 1; k <= total; ++k) {
    // Each stop is played four times: with the operation lost or landed, followed by a sign-in or
    // a sign-out.
    for (bool landed : {false, true}) {
      for (bool sign_in : {true, false}) {
        // Each run gets a name of its own, so remains of one cannot affect another. For k = 3,
        // landed, then sign-out, it is first3lfalse.
        const std::string name = fmt::format("first{}{}{}", k, landed ? "l" : "x", sign_in);
        const std::string where =
            fmt::format("stopped at operation {} of {} ({}), then {}", k, total,
                        landed ? "landed" : "lost", sign_in ? "sign-in" : "sign-out");
        // The vault's counter runs on across all rounds, so each one measures from its own start.
        // With start 40 and k = 3, document writes fail once the counter reaches 43.
        start = vault->OperationCount();
        auth::testing::CrashAt(*vault, k, landed);
        (void)commit(name, "stopped-secret", [&] { return vault->OperationCount() - start >= k; });
        vault->ClearFaults();
        // Counts the stops that left items in the keychain under a name the document does not
        // hold. This must be read before the recovery below clears them.
        if (!Load().V2Profile(name) && ItemsOf(name) > 0) ++stranded;

        if (sign_in) {
          v2LoginCommit again = commit(name, "next-secret", never);
          ASSERT_TRUE(again.ok()) << where << ": " << again.error.Message();
          // Reads the credential by way of the active pointer, which shows that the pointer leads
          // to the new secret and not to the stopped one.
          auto active = auth::activeCredentialGeneration(*vault, name);
          ASSERT_TRUE(active && active->found) << where;
          auto token = auth::readCredentialGeneration(*vault, name, active->generation);
          ASSERT_TRUE(token) << where;
          EXPECT_EQ(token->AccessToken, "next-secret") << where;
          // As many items as the undisturbed sign-in left means that nothing of the stopped
          // attempt remains beside the new credential.
          EXPECT_EQ(ItemsOf(name), ItemsOf("whole")) << where << ": more than one credential";
        } else {
          // Load() gives the state after the stop, so the login may be absent or already saved;
          // both have to end with no items and no login.
          ASSERT_TRUE(SignOut(Load(), true, name)) << where;
          EXPECT_EQ(ItemsOf(name), 0) << where << ": the sign-out left items";
          EXPECT_FALSE(Load().V2Profile(name)) << where;
        }
      }
    }
  }
  // Without this, the loops could pass while never meeting the stranded state they are meant to
  // cover.
  EXPECT_GT(stranded, 0) << "some stop must leave items under a name the document lacks";
}

}  // namespace
}  // namespace quinda::app

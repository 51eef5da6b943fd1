/*
 * Exercises the cleanup journal against an in-memory vault that can inject faults and a fake
 * configuration that counts its swaps. The first tests take validation, storage, planning and
 * single deletions one at a time. The later ones start from the Login fixture, store a journal
 * made by newCleanup or adapted from one, and resume it, then look at the remaining items, the
 * published profile and the cause of the error. Causes are compared by their text, so rewording a
 * message in the implementation breaks these tests.
 */
#include "internal/auth/cleanup_journal.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/auth/store.hpp"
#include "internal/auth/transition_testing.hpp"
#include "internal/config/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::auth {
namespace {

using config::ProfileV2;
using namespace testing;

// validCleanup looks only at the form of a hash, so one well-formed value can serve as the
// expected, destination and active hash alike.
const std::string kHash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Builds a journal directly, without a vault, so that tests can also make invalid ones. Each
// listed generation gets a single access_token chunk.
credentialCleanup Journal(std::string purpose, int64_t active, std::vector<int64_t> generations,
                          int64_t journal_generation = 0, int64_t journal_chunks = 0) {
  credentialCleanup j;
  j.SchemaVersion = std::string(kCredentialCleanupSchema);
  j.Profile = kLogin;
  j.Purpose = std::move(purpose);
  j.ExpectedProfileHash = kHash;
  j.DestinationProfileHash = kHash;
  j.ActiveGeneration = active;
  // Follows the rule that an active hash exists only beside an active generation. Without this
  // condition the journals with active 0 would be refused for the wrong reason.
  if (active > 0) j.ActiveProfileHash = kHash;
  for (int64_t g : generations) j.Generations.push_back({g, {{"access_token", 1}}});
  j.JournalGeneration = journal_generation;
  j.JournalChunks = journal_chunks;
  return j;
}

TEST(CleanupJournal, Validation) {
  struct Case {
    const char* name;
    credentialCleanup journal;
    bool valid;
  };
  // Takes the journal by value and returns the edited copy, which lets a table row change one
  // field inside its initialiser.
  auto with = [](credentialCleanup j, auto edit) {
    edit(j);
    return j;
  };
  // The refused rows each break one rule, so a failing row points at the check concerned. Most use
  // 2 as the active generation, which makes 1 and 3 its neighbours and 4 too far. The counts 128
  // and 129 stand on either side of the payload limit.
  const Case cases[] = {
      {"complete", Journal("complete", 2, {1}, 2, 1), true},
      {"rollback", Journal("rollback_prepared", 1, {2}, 2, 1), true},
      {"logout of the active one", Journal("logout", 2, {2, 3}, 3, 128), true},
      {"active one outside logout", Journal("complete", 2, {2}), false},
      {"not adjacent", Journal("abandon", 2, {4}), false},
      {"three generations", Journal("logout", 2, {1, 2, 3}), false},
      {"repeated generation", Journal("logout", 2, {3, 3}), false},
      {"chunks without generation", Journal("complete", 2, {1}, 0, 3), false},
      {"129 chunks", Journal("complete", 2, {1}, 2, 129), false},
      {"journal generation far", Journal("complete", 2, {1}, 4, 1), false},
      {"unknown purpose", Journal("purge", 2, {1}), false},
      {"hash without active",
       with(Journal("logout", 0, {}), [](auto& j) { j.ActiveProfileHash = kHash; }), false},
      {"unknown field",
       with(Journal("complete", 2, {1}),
            [](auto& j) {
              j.Generations[0].Fields = {{"password", 1}};
            }),
       false},
      {"field count 0",
       with(Journal("complete", 2, {1}),
            [](auto& j) {
              j.Generations[0].Fields = {{"access_token", 0}};
            }),
       false},
      {"another login", with(Journal("complete", 2, {1}), [](auto& j) { j.Profile = "other"; }),
       false},
      {"bad hash", with(Journal("complete", 2, {1}), [](auto& j) { j.ExpectedProfileHash = "x"; }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(validCleanup(kLogin, c.journal), c.valid) << c.name;
}

TEST(CleanupJournal, WriteIsIdempotentAndExclusive) {
  MemoryVault v;
  // With no generation active, 1 is the only number allowed both for the listed generation and for
  // the payload, and 128 is the largest payload count.
  const credentialCleanup j = Journal("logout", 0, {1}, 1, 128);
  ASSERT_TRUE(writeCleanup(v, kLogin, j));
  // Empty lists and maps are written, never left out.
  EXPECT_NE(v.Peek(credentialCleanupAccount(kLogin))->find(R"("generations":[{)"),
            std::string::npos);
  // The count marks where the second write begins. Only reads may follow, since an identical
  // stored journal is accepted by comparison and never written again.
  const int before = v.OperationCount();
  ASSERT_TRUE(writeCleanup(v, kLogin, j));
  for (const auto& c : CallsSince(v, before)) {
    EXPECT_EQ(c.op, MemoryVault::Op::Get);
  }
  // This journal is valid in itself, so the refusal can only come from the different one already
  // stored.
  Status other = writeCleanup(v, kLogin, Journal("logout", 0, {}));
  ASSERT_FALSE(other);
  EXPECT_EQ(Chain(other.error()),
            "credential_cleanup_incomplete: Saved login cleanup is incomplete. Retry this command "
            "to resume safely. <- another cleanup intent exists");
  EXPECT_EQ(clierr::Find(other.error())->Outcome, "outcome_unknown");
  EXPECT_EQ(clierr::Exit(other.error()), 3);

  // The cause is the invalid intent and not the other stored journal, because validation comes
  // before the keychain is read.
  Status invalid = writeCleanup(v, kLogin, Journal("complete", 2, {2}));
  EXPECT_EQ(invalid.error().Cause().Message(), "invalid cleanup intent");
}

// Set fails in both blocks, and only the read-back tells them apart: the first finds the journal
// and succeeds, the second finds nothing.
TEST(CleanupJournal, WriteConfirmedByReadBack) {
  {  // reported failure, but stored
    MemoryVault v;
    v.FailWhen([](const auto& c) { return c.op == MemoryVault::Op::Set; },
               MemoryVault::Fault::FailAfterWrite);
    EXPECT_TRUE(writeCleanup(v, kLogin, Journal("logout", 0, {})));
  }
  {  // not stored: the store error is the cause
    MemoryVault v;
    v.FailWhen([](const auto& c) { return c.op == MemoryVault::Op::Set; });
    Status s = writeCleanup(v, kLogin, Journal("logout", 0, {}));
    ASSERT_FALSE(s);
    // The injected error must still be found through both the joined error and the incomplete
    // wrapper.
    EXPECT_TRUE(s.error().Is(MemoryVault::ErrInjected()));
  }
}

TEST(CleanupJournal, ReadRefusesDamage) {
  MemoryVault v;
  // Puts raw text into the vault past writeCleanup, which would never store a damaged journal.
  auto readBack = [&](const std::string& text) {
    v.Put(credentialCleanupAccount(kLogin), text);
    return readCleanup(v, kLogin);
  };
  const std::string good = json::EncodeText(Journal("logout", 0, {}));
  ASSERT_TRUE(readBack(good));
  // Four kinds of damage: data after the document, an unknown member, an array in place of an
  // object, and a well-formed journal that breaks a rule by naming the active generation in a
  // completion. The last shows that decoding alone is not enough.
  for (const std::string& bad :
       {good + " {}", good.substr(0, good.size() - 1) + R"(,"extra":1})", std::string("[]"),
        json::EncodeText(Journal("complete", 2, {2}))}) {
    auto r = readBack(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Cause().Message(), "invalid cleanup receipt");
    // Retrying never mends it: the error names the item and the way out.
    const clierr::Error* rec = clierr::Find(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, "credential_vault_corrupt");
    EXPECT_NE(rec->Message.find("profile:work:credential-cleanup"), std::string::npos);
    EXPECT_EQ(rec->Reconciliation, std::vector<std::string>{"quinda auth logout --profile work"});
  }
}

// Generation 1 has a manifest, so its plan lists just the three stored fields. Generation 2 was
// never written, so its plan falls back to all eight fields with 128 chunks each.
TEST(CleanupJournal, GenerationPlan) {
  MemoryVault v;
  ASSERT_TRUE(StoreWithVault(v, kLogin, DirectOAuth(), FixedClock()));
  cleanupGeneration known = generationCleanup(v, kLogin, 1);
  EXPECT_EQ(known.Fields, (std::map<std::string, int64_t>{
                              {"access_token", 1}, {"client_secret", 1}, {"refresh_token", 1}}));
  cleanupGeneration unknown = generationCleanup(v, kLogin, 2);
  ASSERT_EQ(unknown.Fields.size(), 8u);
  for (const auto& [field, count] : unknown.Fields) EXPECT_EQ(count, 128) << field;
}

TEST(CleanupJournal, DeleteVerified) {
  MemoryVault v;
  EXPECT_TRUE(deleteVerified(v, "profile:work:x"));  // absent counts as deleted
  v.Put("profile:work:x", "1");
  // The delete fails but the item is gone: done.
  v.FailNth(1, MemoryVault::Fault::FailAfterWrite);
  EXPECT_TRUE(deleteVerified(v, "profile:work:x"));
  v.Put("profile:work:x", "1");
  // Here the delete fails and leaves the item alone. The Get that follows finds it, so the failure
  // must be reported.
  v.FailNth(1);
  Status s = deleteVerified(v, "profile:work:x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(v.Peek("profile:work:x"));
}

// A settled direct OAuth login at generation 1 whose profile is in the
// configuration.
struct Login {
  MemoryVault vault;
  FakeConfig cfg;
  // The constructor uses EXPECT_TRUE because the fatal ASSERT macros return from the function and
  // cannot be used in a constructor. A failed setup is therefore recorded, but the test goes on.
  Login() {
    ProfileV2 destination = config::testing::DirectOAuthProfile();
    EXPECT_TRUE(CommitLogin(vault, cfg, destination, DirectOAuth(), {}, FixedClock()));
  }
  // Passes the stored profile as the current one, so the fixture needs a configuration that still
  // holds the login.
  CleanupResume Resume() {
    return ResumeCredentialCleanupWithVault(Context::Background(), vault, kLogin, cfg.Reload(),
                                            cfg.CompareAndSwap(), *cfg.stored);
  }
};

TEST(CleanupResume, WithoutJournalReadsOnlyTheJournal) {
  Login l;
  const int before = l.vault.OperationCount();
  CleanupResume r = l.Resume();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.purpose, "");
  EXPECT_EQ(r.profile, *l.cfg.stored);
  // One read is the whole price of checking for a pending cleanup when there is none.
  ASSERT_EQ(l.vault.OperationCount(), before + 1);
  EXPECT_EQ(l.vault.Calls().back().account, "profile:work:credential-cleanup");
}

TEST(CleanupResume, LogoutPublishesAndDeletesEverything) {
  Login l;
  // Added so that the final check for an empty vault also covers the refresh failure record, which
  // a sign-out has to remove.
  l.vault.Put("profile:work:oauth-refresh-failure", "{}");
  const ProfileV2 p = *l.cfg.stored;
  // The two zeros say that no transition payload belongs to this sign-out. The listed generation 1
  // is the active one, which only this purpose allows.
  auto j = newCleanup(l.vault, kLogin, kCleanupLogout, {1}, p, quarantinedProfile(p), 0, 0);
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->ActiveGeneration, 1);
  ASSERT_TRUE(writeCleanup(l.vault, kLogin, *j));
  CleanupResume r = l.Resume();
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  EXPECT_EQ(r.purpose, "logout");
  EXPECT_EQ(r.profile, quarantinedProfile(p));
  EXPECT_EQ(l.cfg.stored, quarantinedProfile(p));
  EXPECT_TRUE(LoginItems(l.vault).empty());
}

// Covers when a sign-out publishes, when a failed swap still counts, and what stops it before any
// deletion.
TEST(CleanupResume, PublicationRules) {
  {  // already at the destination: no compare-and-swap
    Login l;
    const ProfileV2 q = quarantinedProfile(*l.cfg.stored);
    auto j = newCleanup(l.vault, kLogin, kCleanupLogout, {1}, *l.cfg.stored, q, 0, 0);
    ASSERT_TRUE(writeCleanup(l.vault, kLogin, *j));
    // Publishes the destination by hand, leaving the state of a run that stopped just after its
    // swap. The swap count must then stay the same during the resume.
    ASSERT_TRUE(l.cfg.Swap(l.cfg.stored, q));
    const int swaps = l.cfg.swaps;
    CleanupResume r = l.Resume();
    ASSERT_TRUE(r.ok()) << Chain(r.error);
    EXPECT_EQ(l.cfg.swaps, swaps);
  }
  {  // the swap fails but a reload shows the destination: success
    Login l;
    const ProfileV2 p = *l.cfg.stored;
    auto j = newCleanup(l.vault, kLogin, kCleanupLogout, {1}, p, quarantinedProfile(p), 0, 0);
    ASSERT_TRUE(writeCleanup(l.vault, kLogin, *j));
    CleanupResume r = ResumeCredentialCleanupWithVault(
        Context::Background(), l.vault, kLogin,
        [&]() -> Result<ProfileV2> { return quarantinedProfile(p); },
        [](const ProfileV2&, const std::optional<ProfileV2>&) -> Status {
          // The swap fails every time, as if another writer had got there first. The reload above
          // returns the quarantined profile, so the run takes it as published and goes on.
          return Fail("config-v2 profile changed before the guarded update");
        },
        p);
    ASSERT_TRUE(r.ok()) << Chain(r.error);
    EXPECT_EQ(r.profile, quarantinedProfile(p));
  }
  {  // no publishing functions: the journal stays for a caller that has them
    Login l;
    const ProfileV2 p = *l.cfg.stored;
    auto j = newCleanup(l.vault, kLogin, kCleanupLogout, {1}, p, quarantinedProfile(p), 0, 0);
    ASSERT_TRUE(writeCleanup(l.vault, kLogin, *j));
    CleanupResume r =
        ResumeCredentialCleanupWithVault(Context::Background(), l.vault, kLogin, {}, {}, p);
    EXPECT_EQ(r.error.Cause().Message(), "cleanup destination does not match");
    EXPECT_TRUE(LoginItems(l.vault).count(credentialCleanupAccount(kLogin)));
  }
  {  // a profile that is neither side
    Login l;
    const ProfileV2 p = *l.cfg.stored;
    auto j = newCleanup(l.vault, kLogin, kCleanupLogout, {1}, p, quarantinedProfile(p), 0, 0);
    ASSERT_TRUE(writeCleanup(l.vault, kLogin, *j));
    ProfileV2 changed = p;
    // The altered policies give the profile a hash that is neither the expected nor the
    // destination one. The resume must refuse and hand back the caller's profile untouched.
    changed.Policy = "read-only";
    changed.OAuthPolicy = "read-only";
    CleanupResume r = ResumeCredentialCleanupWithVault(
        Context::Background(), l.vault, kLogin, l.cfg.Reload(), l.cfg.CompareAndSwap(), changed);
    EXPECT_EQ(r.error.Cause().Message(), "profile changed during cleanup");
    EXPECT_EQ(r.profile, changed);
  }
}

TEST(CleanupResume, ActivePointerChecks) {
  Login l;
  const ProfileV2 p = *l.cfg.stored;
  // A "complete" journal recorded generation 1 as active.
  credentialCleanup complete = *newCleanup(l.vault, kLogin, kCleanupComplete, {}, p, p, 1, 1);
  // This journal lists no generations, and its payload generation 1 equals the active one, as
  // after a completed first login.
  ASSERT_TRUE(writeCleanup(l.vault, kLogin, complete));
  ASSERT_TRUE(l.vault.Delete(kVaultService, "profile:work:active"));
  EXPECT_EQ(l.Resume().error.Cause().Message(), "active credential disappeared during cleanup");
  // The same state is normal for a sign-out.
  ASSERT_TRUE(l.vault.Delete(kVaultService, credentialCleanupAccount(kLogin)));
  credentialCleanup logout = complete;
  logout.Purpose = std::string(kCleanupLogout);
  // A sign-out publishes the quarantined profile, so the copied journal needs that profile's hash.
  // The recorded active generation stays 1 although the pointer is gone, which is the state under
  // test.
  logout.DestinationProfileHash = *config::ProfileV2Hash(quarantinedProfile(p));
  ASSERT_TRUE(writeCleanup(l.vault, kLogin, logout));
  CleanupResume r = l.Resume();
  EXPECT_TRUE(r.ok()) << Chain(r.error);
}

// Puts the pointer back as soon as the transition manifest is deleted, as
// a writer outside the login's lock could.
class PointerRestorer final : public Vault {
 public:
  PointerRestorer(MemoryVault& inner, std::string pointer) : inner_(inner), pointer_(pointer) {}
  Status Delete(std::string_view service, std::string_view account) override {
    Status s = inner_.Delete(service, account);
    // A sign-out deletes the pointer, then this manifest, then the generations. Restoring the
    // pointer at this moment puts it back after checkActiveBinding has passed and before
    // deleteGeneration looks again. It happens even when the manifest was absent.
    if (account == "profile:work:credential-transition")
      inner_.Put("profile:work:active", pointer_);
    return s;
  }
  Result<std::string> Get(std::string_view service, std::string_view account) override {
    return inner_.Get(service, account);
  }
  bool IsNotFound(const Error& err) const override { return inner_.IsNotFound(err); }
  Status Set(std::string_view service, std::string_view account, std::string_view value) override {
    return inner_.Set(service, account, value);
  }

 private:
  MemoryVault& inner_;
  std::string pointer_;
};

TEST(CleanupResume, RefusesToDeleteTheActiveGeneration) {
  Login l;
  const ProfileV2 p = *l.cfg.stored;
  const ProfileV2 q = quarantinedProfile(p);
  ASSERT_TRUE(
      writeCleanup(l.vault, kLogin, *newCleanup(l.vault, kLogin, kCleanupLogout, {1}, p, q, 0, 0)));
  // The pointer's value is copied now, before the resume deletes it.
  PointerRestorer meddling(l.vault, *l.vault.Peek("profile:work:active"));
  CleanupResume r = ResumeCredentialCleanupWithVault(Context::Background(), meddling, kLogin,
                                                     l.cfg.Reload(), l.cfg.CompareAndSwap(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.Cause().Message(), "refusing active credential deletion");
  EXPECT_EQ(r.profile, q);  // published before the refusal
  // The refusal comes before the first chunk is touched, so generation 1 is still complete, and
  // the journal below remains for a later resume.
  EXPECT_TRUE(readCredentialGeneration(l.vault, kLogin, 1));
  EXPECT_TRUE(l.vault.Peek(credentialCleanupAccount(kLogin)));
}

TEST(CleanupResume, ContextEndedBeforeStart) {
  Login l;
  const ProfileV2 p = *l.cfg.stored;
  ASSERT_TRUE(writeCleanup(
      l.vault, kLogin,
      *newCleanup(l.vault, kLogin, kCleanupLogout, {1}, p, quarantinedProfile(p), 0, 0)));
  // Cancelled before the resume is called, because the run looks at its context only once, at the
  // start.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  CleanupResume r = ResumeCredentialCleanupWithVault(ctx, l.vault, kLogin, l.cfg.Reload(),
                                                     l.cfg.CompareAndSwap(), p);
  // The cancellation keeps its own exit code, 130, although the error is wrapped as an incomplete
  // cleanup, which otherwise exits with 3.
  EXPECT_EQ(clierr::Exit(r.error), 130);
  EXPECT_EQ(LoginItems(l.vault).size(), 6u);  // pointer, manifest, three chunks, journal
}

TEST(CleanupResume, WorstCasePlanDeletesAbsentItemsQuietly) {
  Login l;
  const ProfileV2 p = *l.cfg.stored;
  ProfileV2 pending = p;
  // Generation 2 is announced in the profile but has no items in the vault, so its plan must
  // assume the most there can be.
  pending.PendingCredentialGeneration = 2;
  // The configuration must hold the pending profile, since the resume swaps from exactly that one
  // to the quarantined profile.
  ASSERT_TRUE(l.cfg.Swap(p, pending));
  auto j = newCleanup(l.vault, kLogin, kCleanupAbandon, {2}, pending, quarantinedProfile(pending),
                      2, 128);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->Generations[0].Fields.size(), 8u);
  ASSERT_TRUE(writeCleanup(l.vault, kLogin, *j));
  const int before = l.vault.OperationCount();
  CleanupResume r = ResumeCredentialCleanupWithVault(
      Context::Background(), l.vault, kLogin, l.cfg.Reload(), l.cfg.CompareAndSwap(), pending);
  ASSERT_TRUE(r.ok()) << Chain(r.error);
  int deletes = 0;
  for (const auto& c : CallsSince(l.vault, before)) {
    // Adds 1 for a delete and 0 for any other operation. The expected total is 1155, with no
    // delete for the active pointer or the refresh failure record, as an abandonment leaves both.
    deletes += c.op == MemoryVault::Op::Delete;
  }
  // transition manifest, 128 payload chunks, 8 x 128 chunks, the manifest, the journal
  EXPECT_EQ(deletes, 1 + 128 + 1024 + 1 + 1);
  // The old generation and its pointer are untouched.
  EXPECT_TRUE(readCredentialGeneration(l.vault, kLogin, 1));
}

}  // namespace
}  // namespace quinda::auth

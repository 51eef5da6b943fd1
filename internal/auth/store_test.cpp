/*
 * Drives the storing, rotating, restoring and deleting of credential generations and checks both
 * the reported error and the exact items left in the vault. Most tests use an in-memory vault that
 * can refuse an operation, or carry it out and still report failure; one uses the system keyring.
 * The fault tables first record what a clean run writes, then replay it with a single injected
 * fault and compare the remains item by item. Two later tests move that fault through the
 * operations of a rotation or a delete and then resume. Errors are compared as text in the form
 * "code exit message".
 */
#include "internal/auth/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "internal/auth/credential_testing.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/phases.hpp"

namespace quinda::auth {
namespace {

using testing::Accounts;
using testing::Describe;
using testing::FixedClock;
using Items = std::map<std::string, std::string>;

// Runs the rejections first, starting from a valid API token that the row then spoils, and
// afterwards the two accepted shapes. The exact message is compared, so a row also pins which
// check answers first when a credential breaks more than one rule.
TEST(PrepareStoredCredential, ValidatesThenNormalises) {
  struct Case {
    const char* name;
    std::string profile;
    std::function<void(Credential&)> change;
    std::string want;  // empty: prepared
  };
  // Shared by three rows: the exact type, a differently capitalised one, and a type that merely
  // contains the letters "app".
  const std::string apps =
      "app_password_rejected 4 Bitbucket app passwords are not accepted; use an API token, access "
      "token, or OAuth";
  const Case cases[] = {
      {"bad name", "a:b", [](Credential&) {},
       "invalid_profile_name 2 profile name may contain only letters, numbers, dot, dash, and "
       "underscore"},
      {"app password", "work", [](Credential& c) { c.Type = "app-password"; }, apps},
      {"app password in capitals", "work", [](Credential& c) { c.Type = "App-Password"; }, apps},
      {"app anywhere, before completeness", "work",
       [](Credential& c) {
         // The match ignores case and position, so "WhatsApp" counts as an app password. The token
         // is emptied as well: the answer must still be the app-password rejection, which shows
         // that the type is looked at before completeness.
         c.Type = "WhatsApp";
         c.AccessToken.clear();
       },
       apps},
      {"oauth incomplete", "work",
       [](Credential& c) {
         // The refresh token is the missing half here; an access token alone does not make OAuth
         // credentials complete.
         c.Type = "oauth";
         c.RefreshToken.clear();
       },
       "credential_incomplete 3 OAuth credentials require access and refresh tokens"},
      {"api token incomplete", "work", [](Credential& c) { c.Username.clear(); },
       "credential_incomplete 3 API token credentials require username and token"},
      {"access token empty", "work",
       [](Credential& c) {
         // This type has its own message for an empty token, distinct from the one that asks for
         // both username and token.
         c.Type = "access-token";
         c.AccessToken.clear();
       },
       "credential_incomplete 3 access-token credential is empty"},
      {"unknown type", "work", [](Credential& c) { c.Type = "password"; },
       "credential_type_invalid 3 credential type must be api-token, access-token, or oauth"},
      {"mode of another type", "work", [](Credential& c) { c.Mode = "access-token"; },
       "credential_metadata_invalid 3 credential mode or profile hash is invalid"},
      {"bad hash", "work", [](Credential& c) { c.ProfileHash = "not-a-hash"; },
       "credential_metadata_invalid 3 credential mode or profile hash is invalid"},
      {"mode rules", "work",
       [](Credential& c) {
         // The refresh token is filled in so that the completeness check passes and the mode rule
         // is the one that answers. A consumer secret is refused in this mode, whereas the direct
         // mode of the next row demands one.
         c.Type = "oauth";
         c.RefreshToken = "r";
         c.Mode = "oauth-official";
         c.ClientSecret = "s";
       },
       "credential_metadata_invalid 3 broker OAuth credentials must not contain a consumer secret"},
      {"direct oauth needs its secret", "work",
       [](Credential& c) {
         // Both tokens are present but no secret is, and no mode is set by the row. The credential
         // is treated as direct OAuth and fails for the missing consumer secret.
         c.Type = "oauth";
         c.RefreshToken = "r";
       },
       "credential_incomplete 3 direct OAuth credential requires a private consumer secret"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new base for each row, so that one row's change cannot leak into the next.
    Credential c = testing::APIToken();
    tc.change(c);
    auto r = prepareStoredCredential(tc.profile, c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Describe(r.error()), tc.want);
  }

  // The unchanged base passes under the name "work", which shows that the rejections above come
  // from the row's own change or name and not from the base.
  auto api = prepareStoredCredential("work", testing::APIToken());
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->Generation, 1);
  EXPECT_EQ(api->Mode, "api-token");
  // With no hash given, the result carries the one computed from the profile name and the
  // credential, so the caller need not fill it in.
  EXPECT_EQ(api->ProfileHash, credentialProfileHash("work", testing::APIToken()));

  Credential given = testing::DirectOAuth();
  // Values that are already set and valid survive: generation 9 is not reset to 1, and the hash is
  // not recomputed even though it differs from the one the name and credential would give.
  given.Generation = 9;
  // A checksum of unrelated text serves as a well-formed hash. It passes the format check that
  // "not-a-hash" fails, so the test can tell a kept hash from a computed one.
  given.ProfileHash = credentialChunkChecksum("v2 binding");
  auto oauth = prepareStoredCredential("work", given);
  ASSERT_TRUE(oauth.has_value());
  EXPECT_EQ(oauth->Generation, 9);
  EXPECT_EQ(oauth->Mode, "oauth-direct");
  EXPECT_EQ(oauth->ProfileHash, given.ProfileHash);
}

// Gives each test a new vault and a fixed clock, with every helper working on the login "work".
// The helpers read through the same functions a reader would use, except accountsOf, which lists
// raw items and therefore also sees leftovers that no pointer names.
class Store : public ::testing::Test {
 protected:
  // Sets the generation on a copy, so callers can reuse one credential under several numbers.
  // Passing 0 is allowed and ends up as generation 1.
  Status store(const Credential& c, int64_t generation) {
    Credential g = c;
    g.Generation = generation;
    return StoreWithVault(vault_, "work", g, clock_);
  }
  // Passes the credential's own generation through untouched; it matters only when the login has
  // no pointer.
  Status rotate(const Credential& c) { return StoreRotatedWithVault(vault_, "work", c, clock_); }
  // Returns 0 both for a missing pointer and for one that cannot be read. Stored generations start
  // at 1, so 0 cannot be mistaken for a real one, but a test that must tell the two cases apart
  // has to ask activeCredentialGeneration itself.
  int64_t active() {
    auto a = activeCredentialGeneration(vault_, "work");
    return a && a->found ? a->generation : 0;
  }
  // The credential the pointer names, as a reader sees it; "" when unreadable.
  std::string activeToken() {
    int64_t g = active();
    if (g == 0) return "";
    auto c = readCredentialGeneration(vault_, "work", g);
    return c ? c->AccessToken : "";
  }
  // Lists the manifest, whose account is the prefix itself, and the chunks, whose accounts
  // continue it with a colon. The colon matters: a bare prefix test for generation 1 would also
  // pick up "profile:work:generation:10".
  std::vector<std::string> accountsOf(int64_t generation) {
    std::vector<std::string> out;
    const std::string prefix = credentialGenerationAccount("work", generation);
    for (const auto& [a, v] : Accounts(vault_)) {
      if (a == prefix || a.starts_with(prefix + ":")) out.push_back(a);
    }
    return out;
  }

  MemoryVault vault_;
  FixedClock clock_;
};

TEST_F(Store, ActivatesThroughThePointer) {
  // Generation 0 stands for "not numbered" and is stored as 1, as the pointer and the account
  // names below show.
  ASSERT_TRUE(store(testing::APIToken("first"), 0).has_value());
  // Compared as literal text, so a change in field order, spacing or schema name fails here even
  // if the reading code would accept it.
  EXPECT_EQ(vault_.Peek("profile:work:active"),
            R"({"schema_version":"quinda.credential-pointer.v2","generation":1})");
  EXPECT_EQ(activeToken(), "first");
  EXPECT_EQ(accountsOf(1), (std::vector<std::string>{"profile:work:generation:1",
                                                     "profile:work:generation:1:access_token:0"}));
}

// The activation that keeps the previous generation: numbered after the
// active one, the pointer moved, the previous generation left for the caller,
// who then either puts it back or removes it.
TEST_F(Store, RotationMovesToTheNextGenerationAndRemovesThePrevious) {
  // Starting at 7 separates the possible sources of the new number: 8 can come only from the
  // active generation plus one, not from the credential's 2 and not from a fresh start at 1.
  ASSERT_TRUE(store(testing::DirectOAuth(), 7).has_value());
  Credential next = testing::DirectOAuth();
  next.AccessToken = "rotated";
  next.Generation = 2;  // ignored: the active generation decides
  ASSERT_TRUE(rotate(next).has_value());
  EXPECT_EQ(active(), 8);
  EXPECT_EQ(activeToken(), "rotated");
  // Neither the manifest nor a chunk of the superseded generation may remain, since accountsOf
  // looks at raw items.
  EXPECT_TRUE(accountsOf(7).empty());
}

// Without a pointer there is nothing to count from, so the credential's own number is used: 3
// stays 3, and 0 is raised to 1.
TEST_F(Store, RotationWithoutPointerKeepsAPositiveGeneration) {
  Credential c = testing::APIToken();
  c.Generation = 3;
  ASSERT_TRUE(rotate(c).has_value());
  EXPECT_EQ(active(), 3);
  // Takes the pointer away again, so that the second rotation is once more a first store; with the
  // pointer still on 3 it would have produced 4.
  ASSERT_TRUE(DeleteWithVault(vault_, "work").has_value());
  c.Generation = 0;
  ASSERT_TRUE(rotate(c).has_value());
  EXPECT_EQ(active(), 1);
}

// A number is taken as soon as one of its items exists, whether or not a pointer or manifest
// refers to it. The refusal must come before anything is written, hence the comparison of the
// whole vault.
TEST_F(Store, NeverOverwritesAnExistingGeneration) {
  ASSERT_TRUE(store(testing::APIToken("four"), 4).has_value());
  // The active generation itself, a superseded one, or a lone leftover chunk.
  struct Case {
    const char* name;
    std::function<void(MemoryVault&)> setup;
  };
  // The rows share one vault and depend on their order: the first finds generation 4 active, the
  // second deletes it and leaves a single chunk under the same number.
  const Case cases[] = {
      {"active", [](MemoryVault&) {}},
      {"leftover chunk",
       [](MemoryVault& v) {
         (void)DeleteWithVault(v, "work");
         // No manifest exists at this point, so the conflict can be noticed only by looking up the
         // chunk accounts themselves.
         v.Put("profile:work:generation:4:access_token:0", "orphan");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setup(vault_);
    // Taken after the row's setup, so that the comparison covers just the refused store.
    const Items before = Accounts(vault_);
    Status s = store(testing::APIToken("again"), 4);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(Describe(s.error()),
              "credential_generation_conflict 6 credential generation already exists and will not "
              "be overwritten");
    EXPECT_EQ(Accounts(vault_), before);
  }
}

// An unreadable pointer is treated as damage and not as "no pointer": storing over it is refused,
// even under an unused number. Deleting the login clears the way, at the price of generation items
// that stay behind.
TEST_F(Store, ACorruptPointerBlocksStoringUntilDeleted) {
  ASSERT_TRUE(store(testing::APIToken(), 2).has_value());
  vault_.Put("profile:work:active", "not json");
  const Items before = Accounts(vault_);
  Status s = store(testing::APIToken(), 3);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(Describe(s.error()),
            "credential_vault_corrupt 3 credential vault active generation is invalid");
  EXPECT_EQ(Accounts(vault_), before);

  // The delete removes the pointer and still reports failure. The pointer text was the one record
  // of which generation was active, so the items cannot be found from it.
  Status d = DeleteWithVault(vault_, "work");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(Describe(d.error()),
            "credential_vault_cleanup_incomplete 3 credential was disabled, but the corrupt active "
            "pointer did not identify generations to remove");
  EXPECT_FALSE(vault_.Peek("profile:work:active"));
  EXPECT_EQ(accountsOf(2).size(), 2u);  // generation items stay in place
  // Number 3 is free, while 2 is still occupied by the items left above and would be refused as a
  // conflict.
  EXPECT_TRUE(store(testing::APIToken(), 3).has_value());
}

// A secret too large for the vault must fail before activation and leave nothing staged, with the
// old generation 1 untouched.
TEST_F(Store, OversizedSecretNeverBecomesActive) {
  ASSERT_TRUE(store(testing::APIToken("old"), 1).has_value());
  const Items before = Accounts(vault_);
  // Two sizes one byte apart are tried, and both must fail. The vault is the same for both, so the
  // second run also depends on the first having cleaned up after itself.
  for (std::size_t size : {std::size_t(196609), std::size_t(196608)}) {
    SCOPED_TRACE(size);
    Status s = store(testing::APIToken(std::string(size, 'z')), 2);
    ASSERT_FALSE(s.has_value());
    const std::string d = Describe(s.error());
    // The two sizes may fail at different stages, either when the manifest is written or when the
    // generation is read back. Both answers are accepted because the rollback asked for below is
    // the same.
    EXPECT_TRUE(d == "credential_vault_unavailable 3 could not write credential vault manifest" ||
                d.starts_with("credential_vault_verification_failed 3"))
        << d;
    EXPECT_EQ(Accounts(vault_), before);
  }
}

// Stages generations 1 to 4 directly, without activating them. The first takes the cleaning mode;
// the other three retain what was written and meet a manifest write that landed, a chunk write
// that failed and a manifest write that failed.
TEST_F(Store, StagedListAndRetainedStaging) {
  Credential c = testing::DirectOAuth();
  // Long enough to be split in two, so the list below shows index order within a field as well as
  // the order of the fields.
  c.AccessToken = std::string(1600, 'a');
  auto prepared = prepareStoredCredential("work", c);
  ASSERT_TRUE(prepared.has_value());
  auto staged = stageCredentialGenerationRetained(vault_, "work", *prepared, false, clock_);
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  // The manifest comes last. Until it exists no reader can assemble the generation, so an
  // interruption between chunks leaves fragments and not a credential that looks complete.
  EXPECT_EQ(*staged, (std::vector<std::string>{"profile:work:generation:1:access_token:0",
                                               "profile:work:generation:1:access_token:1",
                                               "profile:work:generation:1:refresh_token:0",
                                               "profile:work:generation:1:client_secret:0",
                                               "profile:work:generation:1"}));
  EXPECT_FALSE(vault_.Peek("profile:work:active"));  // staging leaves the pointer alone

  // Retained: a manifest write that reports failure but landed counts as done.
  prepared->Generation = 2;
  // The item is stored although the call reports an error. In retained mode the generation is read
  // back to decide, and it turns out to be whole.
  vault_.FailWhen(
      [](const MemoryVault::Call& call) {
        return call.op == MemoryVault::Op::Set && call.account == "profile:work:generation:2";
      },
      MemoryVault::Fault::FailAfterWrite);
  auto landed = stageCredentialGenerationRetained(vault_, "work", *prepared, true, clock_);
  ASSERT_TRUE(landed.has_value()) << landed.error().Message();
  // The settled manifest must still appear in the returned list, because the caller uses that list
  // to know what it may have to remove.
  EXPECT_EQ(landed->back(), "profile:work:generation:2");

  // Retained: a failed chunk write leaves what was written for the caller.
  prepared->Generation = 3;
  // client_secret is the last chunk of this credential, so by the time it fails the two
  // access_token chunks and the refresh_token chunk have been written.
  vault_.FailWhen([](const MemoryVault::Call& call) {
    return call.op == MemoryVault::Op::Set &&
           call.account == "profile:work:generation:3:client_secret:0";
  });
  auto kept = stageCredentialGenerationRetained(vault_, "work", *prepared, true, clock_);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(Describe(kept.error()),
            "credential_vault_unavailable 3 could not write credential vault field client_secret");
  // Two access_token chunks and one refresh_token chunk; neither the failed chunk nor a manifest
  // is there.
  EXPECT_EQ(accountsOf(3).size(), 3u);

  // Retained: a manifest that truly failed is not mistaken for written.
  prepared->Generation = 4;
  // The same call fails as for generation 2, but this time nothing is stored, so the read-back
  // finds no manifest and the error stands.
  vault_.FailWhen([](const MemoryVault::Call& call) {
    return call.op == MemoryVault::Op::Set && call.account == "profile:work:generation:4";
  });
  auto failed = stageCredentialGenerationRetained(vault_, "work", *prepared, true, clock_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(Describe(failed.error()),
            "credential_vault_unavailable 3 could not write credential vault manifest");
  // The four chunks without their manifest: two of access_token, one of refresh_token and one of
  // client_secret.
  EXPECT_EQ(accountsOf(4).size(), 4u);
}

// The store, rotate and delete fault table: one fault per row, then the code,
// exit and exact items the keychain holds afterwards.
enum class Run { Rotate, Delete };

// One scenario of the table: which operation runs, which vault call goes wrong and how, and what
// must be left. Matching calls are counted from 1, so an occurrence of 0 is never reached; the
// clean rows use that, with an account nobody touches, to run without a fault.
struct FaultRow {
  const char* name;
  Run run;
  MemoryVault::Op op;
  const char* account;  // the faulted account
  int occurrence;       // which matching call (1 = the first)
  MemoryVault::Fault fault;
  const char* want;  // "ok" or "code exit message"
  // Items afterwards, described from the two generations: "1" and "2" are a
  // generation's manifest and chunks, "p1"/"p2" the pointer, "f" the refresh
  // failure record (added by the test unless a delete removed it); a leading
  // "-" names one item missing from its set.
  std::vector<std::string> after;
};

class FaultTable : public ::testing::TestWithParam<FaultRow> {};

// Builds the expected vault from a row's short notation. It goes over the list twice: generations
// are added first, and pointers, the failure record and the removals follow. A "-" entry therefore
// works wherever it stands in the list, even ahead of the generation it takes an item from.
Items expected(const std::vector<std::string>& spec, const Items& gen1, const Items& gen2) {
  Items out;
  for (const auto& s : spec) {
    if (s == "1") out.insert(gen1.begin(), gen1.end());
    if (s == "2") out.insert(gen2.begin(), gen2.end());
  }
  for (const auto& s : spec) {
    if (s == "p1")
      out["profile:work:active"] =
          R"({"schema_version":"quinda.credential-pointer.v2","generation":1})";
    if (s == "p2")
      out["profile:work:active"] =
          R"({"schema_version":"quinda.credential-pointer.v2","generation":2})";
    if (s == "f") out["profile:work:oauth-refresh-failure"] = "{}";
    // Drops the leading "-" and erases the exact account, for example
    // "-profile:work:generation:1:refresh_token:0" removes that one chunk from the set added for
    // "1".
    if (s.starts_with("-")) out.erase(s.substr(1));
  }
  return out;
}

// Records the items of both generations from a clean run, then performs the row's operation on a
// second vault with the fault armed. The message, the exit code and the full contents of the vault
// are compared afterwards.
TEST_P(FaultTable, LeavesTheKeychainInTheStatedState) {
  const FaultRow& row = GetParam();
  // The manifest carries a creation time. With the same fixed clock in both vaults the manifests
  // come out identical and can be compared as text.
  FixedClock clock;
  Credential oldc = testing::DirectOAuth();
  oldc.Generation = 1;
  Credential newc = testing::DirectOAuth();
  newc.AccessToken = "new-access";
  newc.RefreshToken = "new-refresh";

  // The items of each generation as a clean run writes them.
  Items gen1, gen2;
  {
    MemoryVault v;
    ASSERT_TRUE(StoreWithVault(v, "work", oldc, clock).has_value());
    gen1 = Accounts(v);
    // The pointer is taken out because the rows name it separately as "p1" or "p2", and some
    // outcomes combine generation 1 with a pointer to 2.
    gen1.erase("profile:work:active");
    // The clean rotation stores generation 2 and removes generation 1, so what is left after
    // dropping the pointer is exactly the second set.
    ASSERT_TRUE(StoreRotatedWithVault(v, "work", newc, clock).has_value());
    gen2 = Accounts(v);
    gen2.erase("profile:work:active");
  }

  MemoryVault vault;
  ASSERT_TRUE(StoreWithVault(vault, "work", oldc, clock).has_value());
  // Put in place before every run: a rotation must leave this record alone, and a delete must
  // remove it as its last step.
  vault.Put("profile:work:oauth-refresh-failure", "{}");
  // Counts matching calls across the run; it is checked afterwards to prove that the fault was
  // reached.
  int seen = 0;
  vault.FailWhen(
      [&](const MemoryVault::Call& c) {
        // The order of the conditions matters: the counter moves only after operation and account
        // have matched. Occurrence 3 of a pointer read therefore means the third read of that
        // account, whatever other calls lie between.
        return c.op == row.op && c.account == row.account && ++seen == row.occurrence;
      },
      row.fault);
  Status s = row.run == Run::Rotate ? StoreRotatedWithVault(vault, "work", newc, clock)
                                    : DeleteWithVault(vault, "work");
  vault.ClearFaults();
  // Without this, a row whose account is misspelt or whose call no longer happens would run
  // cleanly and could pass for the wrong reason, above all where "ok" is expected.
  EXPECT_GE(seen, row.occurrence) << "the fault never fired";
  EXPECT_EQ(s ? std::string("ok") : Describe(s.error()), row.want);
  if (!s) {
    // The exit code derived from the error must agree with the one stored in it, also when the
    // error wraps further causes.
    EXPECT_EQ(clierr::Exit(s.error()), clierr::Find(s.error())->ExitCode);
  }
  // The refresh-failure record goes only with a delete that runs to its end.
  std::vector<std::string> after = row.after;
  // A delete that stops early or finishes with remnants keeps the record, and so does every
  // rotation. Rows therefore do not list "f" themselves.
  if (!(row.run == Run::Delete && std::string(row.want) == "ok")) after.push_back("f");
  EXPECT_EQ(Accounts(vault), expected(after, gen1, gen2));
}

// Follows one activation to both of its endings, with the old and the new generation side by side
// in between. The last part covers a login that had nothing to go back to.
TEST(ActivateWithVault, KeepingThePreviousGenerationLetsTheCallerPutItBackOrRemoveIt) {
  const ActivationOptions keep{.after_active = true, .keep_previous = true};
  FixedClock clock;
  // Reads as a client would, through the pointer and then the generation, so it shows which
  // credential is in effect and not merely which items exist.
  auto tokenOf = [](MemoryVault& v) -> std::string {
    auto a = activeCredentialGeneration(v, "work");
    if (!a || !a->found) return "";
    auto c = readCredentialGeneration(v, "work", a->generation);
    return c ? c->AccessToken : "";
  };
  // Looks for the manifest account alone; chunks without a manifest would not be noticed here.
  auto has = [](const MemoryVault& v, int64_t generation) {
    return Accounts(v).count(credentialGenerationAccount("work", generation)) == 1;
  };
  for (bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "put back" : "removed");
    MemoryVault vault;
    Credential first = testing::APIToken("first");
    // Starting at 4 makes the expected number 5, which neither the ignored 9 nor a fresh start at
    // 1 could produce.
    first.Generation = 4;
    ASSERT_TRUE(StoreWithVault(vault, "work", first, clock).has_value());
    Credential next = testing::APIToken("second");
    next.Generation = 9;  // ignored: numbered after the active generation
    auto activated = ActivateWithVault(vault, "work", next, keep, clock);
    ASSERT_TRUE(activated.has_value()) << activated.error().Message();
    EXPECT_TRUE(activated->previous.found);
    EXPECT_EQ(activated->previous.generation, 4);
    EXPECT_EQ(activated->generation, 5);
    EXPECT_EQ(tokenOf(vault), "second");
    // Still present although the pointer has moved on; this is what makes going back possible
    // without writing the old secret again.
    EXPECT_TRUE(has(vault, 4));
    if (restore) {
      // The pointer returns to 4 and generation 5 is removed. The caller passes on the value the
      // activation returned, since it holds both numbers.
      ASSERT_TRUE(RestorePreviousGeneration(vault, "work", *activated).has_value());
      EXPECT_EQ(tokenOf(vault), "first");
      EXPECT_FALSE(has(vault, 5));
    } else {
      // Returns nothing, so its effect can be checked only in the vault: the token in use stays
      // "second" and the manifest of 4 is gone.
      RemoveSupersededGeneration(vault, "work", *activated);
      EXPECT_EQ(tokenOf(vault), "second");
      EXPECT_FALSE(has(vault, 4));
    }
  }

  // A login without a pointer starts at 1, and putting it back removes the pointer.
  MemoryVault vault;
  auto only = ActivateWithVault(vault, "work", testing::APIToken("only"), keep, clock);
  ASSERT_TRUE(only.has_value());
  // This flag, and not a generation number, tells the restore below to remove the pointer instead
  // of rewriting it.
  EXPECT_FALSE(only->previous.found);
  EXPECT_EQ(only->generation, 1);
  ASSERT_TRUE(RestorePreviousGeneration(vault, "work", *only).has_value());
  // Neither a pointer nor any item of generation 1 may remain: the login is back to never having
  // been stored.
  EXPECT_TRUE(Accounts(vault).empty());
}

using Op = MemoryVault::Op;
using Fault = MemoryVault::Fault;
// The accounts are written out instead of being built with the layout functions. A change in how
// accounts are named then shows up in the tables, because the faults no longer match.
constexpr const char* kPointer = "profile:work:active";
constexpr const char* kGen1 = "profile:work:generation:1";
constexpr const char* kGen2 = "profile:work:generation:2";
constexpr const char* kGen1Access = "profile:work:generation:1:access_token:0";
constexpr const char* kGen2Access = "profile:work:generation:2:access_token:0";
// The last chunk written for a direct OAuth credential. A write fault here leaves the earlier
// chunks in place, so the rollback has something to remove.
constexpr const char* kGen2Secret = "profile:work:generation:2:client_secret:0";
const std::string kUnavailable = "credential_vault_unavailable 3 ";

// Occurrences pick the stage. Pointer read 1 finds the number to count from, read 2 takes the
// previous generation, and read 3 confirms the move. For generation 2, the first read is the
// no-clobber check and the second the read-back. Exit 3 rows end as they began, with "1" and "p1";
// exit 10 rows keep both generations with the pointer on 2. Once the move is confirmed, a failed
// removal of generation 1 still counts as "ok" and merely leaves its remains.
INSTANTIATE_TEST_SUITE_P(
    Rotate, FaultTable,
    ::testing::Values(
        FaultRow{"clean", Run::Rotate, Op::Get, "none", 0, Fault::Fail, "ok", {"2", "p2"}},
        FaultRow{"active pointer unreadable",
                 Run::Rotate,
                 Op::Get,
                 kPointer,
                 1,
                 Fault::Fail,
                 "credential_vault_unavailable 3 credential vault active pointer could not be read",
                 {"1", "p1"}},
        FaultRow{"no-clobber check fails",
                 Run::Rotate,
                 Op::Get,
                 kGen2Secret,
                 1,
                 Fault::Fail,
                 "credential_vault_unavailable 3 credential vault could not verify a no-clobber "
                 "generation",
                 {"1", "p1"}},
        FaultRow{"chunk write fails",
                 Run::Rotate,
                 Op::Set,
                 kGen2Secret,
                 1,
                 Fault::Fail,
                 "credential_vault_unavailable 3 could not write credential vault field "
                 "client_secret",
                 {"1", "p1"}},
        FaultRow{"chunk write lands but reports failure",
                 Run::Rotate,
                 Op::Set,
                 kGen2Secret,
                 1,
                 Fault::FailAfterWrite,
                 "credential_vault_unavailable 3 could not write credential vault field "
                 "client_secret",
                 {"1", "p1"}},
        FaultRow{"manifest write fails",
                 Run::Rotate,
                 Op::Set,
                 kGen2,
                 1,
                 Fault::Fail,
                 "credential_vault_unavailable 3 could not write credential vault manifest",
                 {"1", "p1"}},
        FaultRow{"manifest write lands but reports failure",
                 Run::Rotate,
                 Op::Set,
                 kGen2,
                 1,
                 Fault::FailAfterWrite,
                 "credential_vault_unavailable 3 could not write credential vault manifest",
                 {"1", "p1"}},
        FaultRow{"read-back fails",
                 Run::Rotate,
                 Op::Get,
                 kGen2,
                 2,
                 Fault::Fail,
                 "credential_vault_verification_failed 3 credential generation could not be "
                 "verified after staging",
                 {"1", "p1"}},
        FaultRow{"read-back of a chunk fails",
                 Run::Rotate,
                 Op::Get,
                 kGen2Access,
                 2,
                 Fault::Fail,
                 "credential_vault_verification_failed 3 credential generation could not be "
                 "verified after staging",
                 {"1", "p1"}},
        FaultRow{"pointer write fails",
                 Run::Rotate,
                 Op::Set,
                 kPointer,
                 1,
                 Fault::Fail,
                 "credential_vault_unavailable 3 could not activate credential generation",
                 {"1", "p1"}},
        FaultRow{"pointer write lands but reports failure",
                 Run::Rotate,
                 Op::Set,
                 kPointer,
                 1,
                 Fault::FailAfterWrite,
                 "credential_vault_activation_unknown 10 credential-vault activation outcome is "
                 "unknown; run auth doctor before retrying",
                 {"1", "2", "p2"}},
        FaultRow{"previous pointer unreadable",
                 Run::Rotate,
                 Op::Get,
                 kPointer,
                 2,
                 Fault::Fail,
                 "credential_vault_unavailable 3 credential vault active pointer could not be read",
                 {"1", "p1"}},
        FaultRow{"pointer confirmation fails",
                 Run::Rotate,
                 Op::Get,
                 kPointer,
                 3,
                 Fault::Fail,
                 "credential_vault_activation_unknown 10 credential-vault activation could not be "
                 "verified; run auth doctor before retrying",
                 {"1", "2", "p2"}},
        FaultRow{"old chunk removal fails",
                 Run::Rotate,
                 Op::Delete,
                 kGen1Access,
                 1,
                 Fault::Fail,
                 "ok",
                 {"2", "p2", "1", "-profile:work:generation:1:refresh_token:0",
                  "-profile:work:generation:1:client_secret:0"}},
        FaultRow{"old manifest removal fails",
                 Run::Rotate,
                 Op::Delete,
                 kGen1,
                 1,
                 Fault::Fail,
                 "ok",
                 {"2", "p2", "1", "-profile:work:generation:1:access_token:0",
                  "-profile:work:generation:1:refresh_token:0",
                  "-profile:work:generation:1:client_secret:0"}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so
      // "no-clobber check fails" becomes "no_clobber_check_fails". Names must stay distinct within
      // a suite after this replacement.
      std::string n = info.param.name;
      for (char& c : n) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char may hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// The error code shows how far the delete came. Up to and including the pointer it is
// credential_vault_unavailable; past that point the login is disabled and leftovers are reported
// as credential_vault_cleanup_incomplete. When a chunk cannot be removed the walk goes on to the
// others but keeps the manifest, which still lists the chunk. When the manifest cannot be read,
// the whole generation stays.
INSTANTIATE_TEST_SUITE_P(
    Delete, FaultTable,
    ::testing::Values(
        FaultRow{"clean", Run::Delete, Op::Get, "none", 0, Fault::Fail, "ok", {}},
        FaultRow{"pointer unreadable",
                 Run::Delete,
                 Op::Get,
                 kPointer,
                 1,
                 Fault::Fail,
                 "credential_vault_unavailable 3 credential vault active pointer could not be read",
                 {"1", "p1"}},
        FaultRow{"pointer delete fails",
                 Run::Delete,
                 Op::Delete,
                 kPointer,
                 1,
                 Fault::Fail,
                 "credential_vault_unavailable 3 credential vault active pointer could not be "
                 "disabled",
                 {"1", "p1"}},
        FaultRow{"pointer delete lands but reports failure",
                 Run::Delete,
                 Op::Delete,
                 kPointer,
                 1,
                 Fault::FailAfterWrite,
                 "credential_vault_unavailable 3 credential vault active pointer could not be "
                 "disabled",
                 {"1"}},
        FaultRow{
            "chunk delete fails",
            Run::Delete,
            Op::Delete,
            kGen1Access,
            1,
            Fault::Fail,
            "credential_vault_cleanup_incomplete 3 credential was disabled, but vault remnants "
            "could not be completely removed",
            {"1", "-profile:work:generation:1:refresh_token:0",
             "-profile:work:generation:1:client_secret:0"}},
        FaultRow{
            "manifest unreadable",
            Run::Delete,
            Op::Get,
            kGen1,
            1,
            Fault::Fail,
            "credential_vault_cleanup_incomplete 3 credential was disabled, but vault remnants "
            "could not be completely removed",
            {"1"}},
        FaultRow{
            "manifest delete fails",
            Run::Delete,
            Op::Delete,
            kGen1,
            1,
            Fault::Fail,
            "credential_vault_cleanup_incomplete 3 credential was disabled, but vault remnants "
            "could not be completely removed",
            {"1", "-profile:work:generation:1:access_token:0",
             "-profile:work:generation:1:refresh_token:0",
             "-profile:work:generation:1:client_secret:0"}},
        FaultRow{"failure history delete fails",
                 Run::Delete,
                 Op::Delete,
                 "profile:work:oauth-refresh-failure",
                 1,
                 Fault::Fail,
                 "credential_vault_cleanup_incomplete 3 Credential was disabled, but its OAuth "
                 "failure history could not be removed",
                 {}}),
    [](const auto& info) {
      // Same conversion as in the suite above: "pointer delete fails" becomes
      // "pointer_delete_fails".
      std::string n = info.param.name;
      for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// Two faults at once: the pointer write fails and so does the re-read, or a
// rollback cannot remove what it wrote.
TEST(StoreFaults, CompoundFailures) {
  FixedClock clock;
  MemoryVault v;
  ASSERT_TRUE(StoreWithVault(v, "work", testing::APIToken("old"), clock).has_value());
  // Counts pointer reads up to the third, which after a failed pointer write is the re-read meant
  // to find out whether the pointer moved.
  int pointerGets = 0;
  v.FailWhen([&](const MemoryVault::Call& c) {
    if (c.account != kPointer) return false;
    // The write fails without landing, so the pointer still names generation 1. With the re-read
    // failing too, the rotation cannot know that and must answer "unknown" instead of rolling
    // back.
    return c.op == Op::Set || (c.op == Op::Get && ++pointerGets == 3);
  });
  Status s = StoreRotatedWithVault(v, "work", testing::APIToken("new"), clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(Describe(s.error()),
            "credential_vault_activation_unknown 10 credential-vault activation outcome is "
            "unknown; run auth doctor before retrying");
  // The injected cause stays reachable inside the reported error, so callers can test for it even
  // though the message speaks of the activation.
  EXPECT_TRUE(s.error().Is(MemoryVault::ErrInjected()));
  v.ClearFaults();
  EXPECT_TRUE(v.Peek("profile:work:generation:2"));  // the staged generation is kept

  // A pointer that vanished during a failed write is not "unchanged": the
  // outcome is unknown and nothing is rolled back.
  struct VanishingPointer final : Vault {
    // Calls go to this vault; only the rewriting of an existing pointer is changed.
    MemoryVault inner;
    Status Delete(std::string_view sv, std::string_view a) override { return inner.Delete(sv, a); }
    Result<std::string> Get(std::string_view sv, std::string_view a) override {
      return inner.Get(sv, a);
    }
    // Errors from Get come from the inner vault, so it has to be the one to classify them.
    // Otherwise an absent item would look like a failed read during the no-clobber check.
    bool IsNotFound(const Error& e) const override { return inner.IsNotFound(e); }
    Status Set(std::string_view sv, std::string_view a, std::string_view value) override {
      // The first pointer write of a login passes, since there is nothing to lose yet. A later one
      // removes the old pointer and then reports failure.
      if (a == kPointer && inner.Peek(kPointer)) {
        (void)inner.Delete(sv, a);
        return Fail("pointer write failed");
      }
      return inner.Set(sv, a, value);
    }
  } vanishing;
  // Goes to the inner vault directly, so the old login is stored without involving the altered
  // Set.
  ASSERT_TRUE(StoreWithVault(vanishing.inner, "work", testing::APIToken("old"), clock));
  s = StoreRotatedWithVault(vanishing, "work", testing::APIToken("new"), clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(clierr::Find(s.error())->Code, "credential_vault_activation_unknown");
  // Rolling back would be wrong here: with the pointer gone, it is not established that the old
  // generation is still the active one.
  EXPECT_TRUE(vanishing.inner.Peek("profile:work:generation:2"));

  MemoryVault r;
  ASSERT_TRUE(StoreWithVault(r, "work", testing::APIToken("old"), clock).has_value());
  // The manifest write fails first, and the rollback then cannot delete the access_token chunk.
  // One leftover chunk of generation 2 remains.
  r.FailWhen([](const MemoryVault::Call& c) {
    return (c.op == Op::Set && c.account == "profile:work:generation:2") ||
           (c.op == Op::Delete && c.account == "profile:work:generation:2:access_token:0");
  });
  s = StoreRotatedWithVault(r, "work", testing::APIToken("new"), clock);
  ASSERT_FALSE(s.has_value());
  // The error names the write that started the trouble and not the rollback that failed after it.
  EXPECT_EQ(Describe(s.error()),
            "credential_vault_unavailable 3 could not write credential vault manifest");
  r.ClearFaults();
  // The leftover chunk is invisible to readers but holds its number until removed.
  EXPECT_EQ(readCredentialGeneration(r, "work", 1)->AccessToken, "old");
  // The pointer still names 1, so the rotation picks 2 again and runs into the leftover chunk.
  s = StoreRotatedWithVault(r, "work", testing::APIToken("new"), clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(clierr::Find(s.error())->Code, "credential_generation_conflict");
  // Succeeds without removing anything: chunks are found through the manifest, and this generation
  // never got one.
  ASSERT_TRUE(deleteCredentialGeneration(r, "work", 2).has_value());
  EXPECT_TRUE(r.Peek("profile:work:generation:2:access_token:0"));  // no manifest names it
  // The chunk has to be deleted by its own account name. Only then is number 2 free for the
  // rotation that follows.
  ASSERT_TRUE(r.Delete(kVaultService, "profile:work:generation:2:access_token:0").has_value());
  EXPECT_TRUE(StoreRotatedWithVault(r, "work", testing::APIToken("new"), clock).has_value());
}

// A login without a pointer counts as already deleted, so repeating a delete is harmless. The
// profile name is still checked first: ".." is refused although it consists of permitted
// characters.
TEST(StoreFaults, DeletingNothingOrTwiceSucceeds) {
  MemoryVault v;
  EXPECT_TRUE(DeleteWithVault(v, "work").has_value());
  ASSERT_TRUE(StoreWithVault(v, "work", testing::APIToken()).has_value());
  EXPECT_TRUE(DeleteWithVault(v, "work").has_value());
  EXPECT_TRUE(DeleteWithVault(v, "work").has_value());
  EXPECT_TRUE(Accounts(v).empty());
  auto bad = DeleteWithVault(v, "..");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(clierr::Find(bad.error())->Code, "invalid_profile_name");
}

// The manifest is the only index of a generation's chunks. Without it the removal reports success
// and leaves the chunk, so success does not prove that the number is free again.
TEST(StoreFaults, RemovingAGenerationWhoseManifestIsGone) {
  MemoryVault v;
  v.Put("profile:work:generation:3:access_token:0", "orphan");
  EXPECT_TRUE(deleteCredentialGeneration(v, "work", 3).has_value());
  EXPECT_EQ(v.Peek("profile:work:generation:3:access_token:0"), "orphan");
}

// Uses a hand-written manifest of the older chunked-v1 format to show that removal follows the
// counts in it, carries on after a failure and can be repeated.
TEST(StoreFaults, RemovalWalksTheOlderLayoutsAndJoinsFailures) {
  MemoryVault v;
  const std::string gen = "profile:work:generation:3";
  // The counts give the indexes to remove: access_token 2 means chunks 0 and 1, client_secret 1
  // means chunk 0.
  v.Put(gen, R"({"format":"chunked-v1","generation":3,)"
             R"("field_chunks":{"access_token":2,"client_secret":1,"grant_ticket":1}})");
  for (const char* a :
       {":access_token:0", ":access_token:1", ":client_secret:0", ":grant_ticket:0"}) {
    v.Put(gen + a, "x");
  }
  v.FailWhen([&](const MemoryVault::Call& c) {
    // Matches both access_token chunks and nothing else, so two deletions fail while the
    // client_secret chunk can go.
    return c.op == MemoryVault::Op::Delete && c.account.find(":access_token:") != std::string::npos;
  });
  Status s = deleteCredentialGeneration(v, "work", 3);
  ASSERT_FALSE(s.has_value());
  // Two failures appear as two lines, which shows that the walk did not stop at the first and that
  // neither was dropped.
  EXPECT_EQ(s.error().Message(), "injected vault failure\ninjected vault failure");
  EXPECT_TRUE(s.error().Is(MemoryVault::ErrInjected()));
  // The manifest stays as the index of what is left; a retry finishes.
  EXPECT_TRUE(v.Peek(gen));
  v.ClearFaults();
  EXPECT_TRUE(deleteCredentialGeneration(v, "work", 3).has_value());
  // Version 1 named only three fields: a grant ticket chunk was never its own.
  EXPECT_EQ(Accounts(v), (Items{{gen + ":grant_ticket:0", "x"}}));
}

// Stops a rotation at every vault operation in turn (failing it, or letting it
// land while reporting failure), then resumes as a later command would. Readers
// always see one whole generation, and the resumed run ends with the new one.
TEST(StoreFaults, RotationInterruptedAtEveryStepResumes) {
  FixedClock clock;
  Credential oldc = testing::DirectOAuth();
  Credential newc = testing::DirectOAuth();
  newc.AccessToken = "new-access";
  // The number of vault operations in an undisturbed rotation, measured rather than written down,
  // so the loop below follows when steps are added or removed.
  int total = 0;
  {
    MemoryVault v;
    ASSERT_TRUE(StoreWithVault(v, "work", oldc, clock).has_value());
    // Read after the first store, so that only the rotation's own operations are counted.
    const int before = v.OperationCount();
    ASSERT_TRUE(StoreRotatedWithVault(v, "work", newc, clock).has_value());
    total = v.OperationCount() - before;
  }
  // Guards the loop: if counting broke and gave 0, the loop would not run and the test would pass
  // without checking anything.
  ASSERT_GT(total, 10);
  for (Fault fault : {Fault::Fail, Fault::FailAfterWrite}) {
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE(::testing::Message() << "step " << k << " fault " << static_cast<int>(fault));
      MemoryVault v;
      ASSERT_TRUE(StoreWithVault(v, "work", oldc, clock).has_value());
      v.FailNth(k, fault);
      Status s = StoreRotatedWithVault(v, "work", newc, clock);
      v.ClearFaults();
      auto active = activeCredentialGeneration(v, "work");
      // Holds for every exit code, the unknown outcome included: the pointer is readable and names
      // a generation that can be read whole.
      ASSERT_TRUE(active.has_value());
      ASSERT_TRUE(active->found);
      auto seen = readCredentialGeneration(v, "work", active->generation);
      ASSERT_TRUE(seen.has_value()) << seen.error().Message();
      // Three outcomes are possible: 0 with the new login in use, 3 with the old one, and 10 where
      // either may be.
      const int exit = s ? 0 : clierr::Exit(s.error());
      if (exit == 0) {
        // Also covers faults during the removal of the old generation, which do not turn a
        // finished rotation into a failure.
        EXPECT_EQ(active->generation, 2);
        EXPECT_EQ(seen->AccessToken, "new-access");
      } else if (exit == 3) {
        EXPECT_EQ(active->generation, 1);  // a failed write leaves the old login in use
        EXPECT_EQ(seen->AccessToken, oldc.AccessToken);
      } else {
        ASSERT_EQ(exit, 10) << Describe(s.error());
        // Unknown outcome: nothing was removed, both generations read whole.
        EXPECT_TRUE(readCredentialGeneration(v, "work", 1).has_value());
        EXPECT_TRUE(readCredentialGeneration(v, "work", 2).has_value());
      }
      // Resume: a leftover of an unconfirmed generation is removed (as the
      // doctor would) before the rotation runs again.
      if (exit != 0) {
        // With the pointer on 1, the next rotation wants number 2 again, and a leftover there
        // would be a conflict. With the pointer on 2 the next number is 3, so nothing has to be
        // cleared.
        if (active->generation == 1) (void)deleteCredentialGeneration(v, "work", 2);
        Status again = StoreRotatedWithVault(v, "work", newc, clock);
        ASSERT_TRUE(again.has_value()) << Describe(again.error());
        auto now = activeCredentialGeneration(v, "work");
        // The number is taken from the pointer because it depends on where the run stopped: 2
        // after a rollback, 3 when the pointer had already moved.
        auto read = readCredentialGeneration(v, "work", now->generation);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->AccessToken, "new-access");
      }
    }
  }
}

// Stops the delete at every vault operation in turn and then deletes again without faults.
// Wherever the first attempt stopped, the second must succeed and leave no active generation.
TEST(StoreFaults, DeleteInterruptedAtEveryStepResumes) {
  Credential c = testing::DirectOAuth();
  int total = 0;
  {
    MemoryVault v;
    ASSERT_TRUE(StoreWithVault(v, "work", c).has_value());
    // Present in the measured run as well as in the faulty ones, so that the steps dealing with
    // this record are part of the count.
    v.Put("profile:work:oauth-refresh-failure", "{}");
    const int before = v.OperationCount();
    ASSERT_TRUE(DeleteWithVault(v, "work").has_value());
    total = v.OperationCount() - before;
  }
  for (Fault fault : {Fault::Fail, Fault::FailAfterWrite}) {
    for (int k = 1; k <= total; ++k) {
      SCOPED_TRACE(::testing::Message() << "step " << k << " fault " << static_cast<int>(fault));
      MemoryVault v;
      ASSERT_TRUE(StoreWithVault(v, "work", c).has_value());
      v.Put("profile:work:oauth-refresh-failure", "{}");
      v.FailNth(k, fault);
      Status s = DeleteWithVault(v, "work");
      v.ClearFaults();
      if (!s) {
        const auto* r = clierr::Find(s.error());
        ASSERT_NE(r, nullptr);
        // Unlike an activation, a delete has no unknown outcome; running it again is always
        // possible, so its failures share exit 3.
        EXPECT_EQ(r->ExitCode, 3);
        // Either nothing was disabled, or the pointer is gone and the failure says so.
        if (v.Peek("profile:work:active")) {
          EXPECT_EQ(r->Code, "credential_vault_unavailable");
        } else {
          // The message is compared for one special case: the pointer's deletion took effect but
          // was reported as failed. The code is then credential_vault_unavailable although the
          // pointer is gone.
          EXPECT_TRUE(r->Code == "credential_vault_cleanup_incomplete" ||
                      r->Message == "credential vault active pointer could not be disabled")
              << Describe(s.error());
        }
      }
      // Once the pointer is gone no reader finds a credential, whatever remains.
      EXPECT_TRUE(DeleteWithVault(v, "work").has_value());
      EXPECT_FALSE(activeCredentialGeneration(v, "work")->found);
    }
  }
}

// Runs store, rotate and delete against the real keyring, to show that the account names, chunk
// sizes and "not found" answers hold outside the in-memory vault.
TEST(StoreKeyring, StoresRotatesAndDeletesInTheSecretService) {
  // Skipped unless the variable is set, so an ordinary test run does not write into the user's own
  // keyring.
  if (std::getenv("QUINDA_IN_SECRET_SERVICE") == nullptr) {
    GTEST_SKIP() << "needs a private Secret Service session";
  }
  KeyringVault v;
  // The process id keeps runs that share a keyring from working on the same login.
  const std::string name = "keyring-test-" + std::to_string(getpid());
  Credential c = testing::DirectOAuth();
  c.GrantTicket = std::string(3100, 't');  // three chunks
  ASSERT_TRUE(StoreWithVault(v, name, c).has_value());
  Credential next = c;
  // A line feed and a three-byte UTF-8 character check that the keyring returns the token byte for
  // byte.
  next.AccessToken = "rotated\n\xe2\x82\xac";
  ASSERT_TRUE(StoreRotatedWithVault(v, name, next).has_value());
  auto active = activeCredentialGeneration(v, name);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->generation, 2);
  auto read = readCredentialGeneration(v, name, 2);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->AccessToken, next.AccessToken);
  EXPECT_EQ(read->GrantTicket, c.GrantTicket);
  auto gone = v.Get(kVaultService, credentialGenerationAccount(name, 1));
  ASSERT_FALSE(gone.has_value());
  // A failed read alone would not prove removal, since an unreachable keyring fails as well; the
  // error has to say that the item is absent.
  EXPECT_TRUE(v.IsNotFound(gone.error()));
  ASSERT_TRUE(markCredentialMayHaveBeenSent(v, name, 2).has_value());
  ASSERT_TRUE(DeleteWithVault(v, name).has_value());
  EXPECT_FALSE(activeCredentialGeneration(v, name)->found);
  // Index 2 is the third and last chunk of the grant ticket, so its absence shows that the removal
  // went through the whole field and did not stop at the first chunk.
  auto chunk = v.Get(kVaultService, credentialChunkAccount(credentialGenerationAccount(name, 2),
                                                           "grant_ticket", 2));
  ASSERT_FALSE(chunk.has_value());
  EXPECT_TRUE(v.IsNotFound(chunk.error()));
}

}  // namespace
}  // namespace quinda::auth

/*
 * Exercises the journal's write, read, phase update, existence check and metadata rules against an
 * in-memory vault that logs its calls and can be told to fail chosen ones. Most tests start from
 * one valid journal, a login moving from generation 1 to 2, store it, then damage one part or
 * inject one fault and compare the error's code, exit status and text. Valid journals go in
 * through the real write function. Journals that are well formed but inconsistent are stored piece
 * by piece with fresh checksums, so that the reader gets past its integrity checks to the rule
 * under test. Assertions on the call log and on the accounts left behind pin down write order and
 * clean-up.
 */
#include "internal/auth/transition_journal.hpp"

#include <gtest/gtest.h>

#include "internal/auth/layout.hpp"
#include "internal/auth/transition_testing.hpp"
#include "internal/oauthprotocol/canonical.hpp"

namespace quinda::auth {
namespace {

using config::ProfileV2;
using namespace testing;

// The hash is kept beside the payload and is not derived on use. A test that edits FinalProfile
// must recompute it, unless the mismatch is what it wants to test.
struct TransitionJournal {
  credentialTransitionPayload payload;
  std::string hash;
};

// A changed login moving from generation 1 to 2.
TransitionJournal ChangedLogin() {
  // The starting profile has to carry generation 1, because Write names 1 and 2 as the old and new
  // generations. The pending profile keeps generation 1 and only announces 2, while the final one
  // carries 2 as its own.
  TransitionJournal j;
  ProfileV2 previous = config::testing::APITokenProfile();
  j.payload.PreviousProfile = previous;
  j.payload.PendingProfile = previous;
  j.payload.PendingProfile.PendingCredentialGeneration = 2;
  j.payload.FinalProfile = previous;
  j.payload.FinalProfile.CredentialGeneration = 2;
  // Taken last, from the finished final profile, since the reader compares the stored destination
  // hash with that profile.
  j.hash = *config::CredentialProfileV2Hash(j.payload.FinalProfile);
  return j;
}

// The generations are fixed at 1 and 2, so a payload that tells another story is at odds with its
// own manifest.
Status Write(MemoryVault& v, const TransitionJournal& j,
             std::string_view phase = kTransitionPrepared) {
  // The fixed clock makes CreatedAt predictable; the tests expect 2026-01-01T00:00:00Z.
  static FixedClock clock;
  return writeCredentialTransitionPhase(v, kLogin, 1, 2, j.hash, j.payload, phase, clock);
}

// Stores a journal whose payload text is given as is, with matching checksums.
void PutRaw(MemoryVault& v, credentialTransitionManifest m, const std::string& text) {
  // The manifest arrives by value, so filling in the chunk fields leaves the caller's copy alone.
  // Count, checksums and whole-text hash are all rebuilt from the given text, which means that a
  // rejection cannot come from the integrity check.
  auto pieces = chunkTransitionPayload(text);
  m.PayloadChunks = static_cast<int64_t>(pieces.size());
  m.PayloadChecksums.clear();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    v.Put(credentialTransitionChunkAccount(kLogin, m.NewGeneration, static_cast<int64_t>(i)),
          pieces[i]);
    m.PayloadChecksums.push_back(credentialChunkChecksum(pieces[i]));
  }
  m.PayloadHash = credentialChunkChecksum(text);
  v.Put(credentialTransitionAccount(kLogin), json::EncodeText(m));
}

// Peek's result is dereferenced unchecked, so this may only be called while the vault holds a
// manifest.
credentialTransitionManifest ManifestOf(MemoryVault& v) {
  credentialTransitionManifest m;
  EXPECT_TRUE(json::DecodeText(*v.Peek(credentialTransitionAccount(kLogin)), m));
  return m;
}

TEST(TransitionJournal, WritesChunksThenManifestAndReadsBack) {
  MemoryVault v;
  TransitionJournal j = ChangedLogin();
  ASSERT_TRUE(Write(v, j));
  auto back = readCredentialTransition(v, kLogin);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->payload, j.payload);
  EXPECT_EQ(back->manifest.Phase, "prepared");
  EXPECT_EQ(back->manifest.CreatedAt, "2026-01-01T00:00:00Z");
  // The three profiles together fit into 1536 bytes, so the only chunk has index 0.
  EXPECT_EQ(back->manifest.PayloadChunks, 1);
  // The manifest goes last: the commit point.
  auto calls = v.Calls();
  std::vector<std::string> sets;
  for (const auto& c : calls) {
    // Only writes are kept, because the call also reads the vault, before writing and again
    // afterwards to check the result.
    if (c.op == MemoryVault::Op::Set) sets.push_back(c.account);
  }
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], "profile:work:credential-transition:2:payload:0");
  EXPECT_EQ(sets[1], "profile:work:credential-transition");
  // Every member is written, in record order.
  EXPECT_EQ(v.Peek(credentialTransitionAccount(kLogin))
                ->rfind(R"({"schema_version":"quinda.credential-transition.v1","profile":"work",)"
                        R"("old_generation":1,"new_generation":2,"destination_profile_hash":")",
                        0),
            0u);
}

// The limits are exact: 1536 bytes fill one piece, and one byte more opens a second piece of
// length 1. The largest payload, 65536 bytes, makes 42 full pieces (64512 bytes) and a last one of
// 1024, hence 43, well below the cap of 128.
TEST(TransitionJournal, ChunksByBytes) {
  EXPECT_EQ(chunkTransitionPayload(std::string(1536, 'a')).size(), 1u);
  auto two = chunkTransitionPayload(std::string(1537, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].size(), 1u);
  EXPECT_EQ(chunkTransitionPayload(std::string(65536, 'a')).size(), 43u);
}

TEST(TransitionJournal, LargePayloadSpansChunks) {
  MemoryVault v;
  TransitionJournal j = ChangedLogin();
  // The refresh_received phase demands refresh metadata, so the member has to be present before
  // the scopes are added.
  j.payload.Refresh = refreshCandidateMetadata{};
  // Each name takes 11 bytes in the JSON with its quotes and comma, so 100 of them add about 1100
  // bytes and push the payload over one chunk. The count stays under the limit of 128 entries per
  // list.
  for (int i = 0; i < 100; ++i) j.payload.Refresh->Scope.push_back(fmt::format("scope{:03}", i));
  ASSERT_TRUE(Write(v, j, kTransitionRefreshReceived));
  auto back = readCredentialTransition(v, kLogin);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_GT(back->manifest.PayloadChunks, 1);
  EXPECT_EQ(back->payload, j.payload);
}

TEST(TransitionJournal, OversizedPayloadWritesNothing) {
  MemoryVault v;
  TransitionJournal j = ChangedLogin();
  // 70000 bytes in one field already exceed the payload limit of 65536. The refusal has to come
  // before the first chunk is stored, or the vault would not be empty below.
  j.payload.FinalProfile.DefaultRepository = std::string(70000, 'a');
  EXPECT_FALSE(Write(v, j));
  EXPECT_TRUE(v.Items().empty());
}

TEST(TransitionJournal, LeftoverChunkIsAConflictBeforeAnyWrite) {
  MemoryVault v;
  // A chunk without a manifest is no journal, yet it still blocks the write, as its account is one
  // the new journal would use.
  v.Put("profile:work:credential-transition:2:payload:0", "left over");
  Status s = Write(v, ChangedLogin());
  ASSERT_FALSE(s);
  EXPECT_EQ(Describe(s.error()),
            "credential_transition_conflict 6 credential transition journal already exists");
  // The one remaining account is the leftover itself: it was neither replaced nor removed, and no
  // new item was added.
  EXPECT_EQ(Accounts(v).size(), 1u);
}

// After a failed manifest write the outcome is settled by looking at the vault, not by the
// reported error. The three blocks cover the possible findings: the manifest is there, it is
// absent, or it cannot be read.
TEST(TransitionJournal, ManifestWriteFailures) {
  const std::string manifest = "profile:work:credential-transition";
  auto onManifestSet = [&](const MemoryVault::Call& c) {
    return c.op == MemoryVault::Op::Set && c.account == manifest;
  };
  {  // reported failure although it landed: same journal, success
    MemoryVault v;
    v.FailWhen(onManifestSet, MemoryVault::Fault::FailAfterWrite);
    EXPECT_TRUE(Write(v, ChangedLogin()));
    EXPECT_TRUE(readCredentialTransition(v, kLogin));
  }
  {  // failed and absent: the chunks go, nothing is left
    MemoryVault v;
    // The default fault fails without storing anything. Removing the chunk matters because a
    // leftover would make the next attempt end in a conflict.
    v.FailWhen(onManifestSet);
    Status s = Write(v, ChangedLogin());
    EXPECT_EQ(Describe(s.error()),
              "credential_vault_unavailable 3 could not write credential transition manifest");
    EXPECT_TRUE(v.Items().empty());
  }
  {  // failed, and the manifest cannot be looked at: outcome unknown, nothing deleted
    MemoryVault v;
    // Deletes are let through on purpose, so that an attempted clean-up would succeed and show in
    // the call log. Both the write of the manifest and the look at it afterwards fail.
    v.FailWhen([&](const MemoryVault::Call& c) {
      return c.account == manifest && c.op != MemoryVault::Op::Delete;
    });
    Status s = Write(v, ChangedLogin());
    EXPECT_EQ(clierr::Exit(s.error()), 10);
    EXPECT_EQ(Describe(s.error()),
              "credential_transition_write_unknown 10 credential transition journal write outcome "
              "is unknown; run auth doctor before retrying");
    // The account left is the payload chunk. It must stay, because the manifest may have landed
    // and would then refer to it.
    EXPECT_EQ(Accounts(v).size(), 1u);
    for (const auto& c : v.Calls()) EXPECT_NE(c.op, MemoryVault::Op::Delete);
  }
}

// The same fault is run for both starting phases: a prepared journal that cannot be read back is
// removed, while a refresh_received one stays in the vault.
TEST(TransitionJournal, FailedReadBackRemovesAllButARefreshJournal) {
  for (auto phase : {kTransitionPrepared, kTransitionRefreshReceived}) {
    MemoryVault v;
    TransitionJournal j = ChangedLogin();
    j.payload.Refresh = refreshCandidateMetadata{};
    // The read-back of the payload chunk fails once the manifest is written.
    bool manifest_written = false;
    // The predicate keeps state: it notes the manifest write as it passes and fails chunk reads
    // only from then on. Without the flag the check for existing chunks, which comes before the
    // writes, would already fail and the read-back would never be reached.
    v.FailWhen([&](const MemoryVault::Call& c) {
      if (c.op == MemoryVault::Op::Set && c.account == credentialTransitionAccount(kLogin)) {
        manifest_written = true;
      }
      return manifest_written && c.op == MemoryVault::Op::Get &&
             c.account.find(":payload:") != std::string::npos;
    });
    Status s = Write(v, j, phase);
    ASSERT_FALSE(s);
    EXPECT_EQ(clierr::Find(s.error())->Code, "credential_vault_verification_failed");
    EXPECT_EQ(Accounts(v).empty(), phase == kTransitionPrepared) << phase;
  }
}

// Every case changes one aspect of a manifest that was valid and expects the same error, so the
// message does not tell which rule was broken.
TEST(TransitionJournal, InvalidManifests) {
  struct Case {
    const char* name;
    std::function<void(credentialTransitionManifest&)> edit;
  };
  // Most edits sit just outside a rule. The generation gap turns 1 to 2 into 0 to 2, although the
  // new generation must be the old one plus one, and 129 chunks is one above the maximum.
  const Case cases[] = {
      {"another login", [](auto& m) { m.Profile = "other"; }},
      {"generation gap", [](auto& m) { m.OldGeneration = 0; }},
      {"unknown phase", [](auto& m) { m.Phase = "done"; }},
      {"bad time", [](auto& m) { m.CreatedAt = "yesterday"; }},
      {"no chunks", [](auto& m) { m.PayloadChunks = 0; }},
      {"too many chunks", [](auto& m) { m.PayloadChunks = 129; }},
      {"checksum count", [](auto& m) { m.PayloadChecksums.push_back(m.PayloadChecksums[0]); }},
      {"bad checksum", [](auto& m) { m.PayloadChecksums[0] = "short"; }},
      {"bad destination hash", [](auto& m) { m.DestinationProfileHash = "x"; }},
      {"schema", [](auto& m) { m.SchemaVersion = "quinda.credential-transition.v2"; }},
  };
  for (const auto& c : cases) {
    MemoryVault v;
    // A fresh journal for each case keeps one edit from hiding behind another.
    ASSERT_TRUE(Write(v, ChangedLogin()));
    credentialTransitionManifest m = ManifestOf(v);
    c.edit(m);
    v.Put(credentialTransitionAccount(kLogin), json::EncodeText(m));
    auto back = readCredentialTransition(v, kLogin);
    ASSERT_FALSE(back) << c.name;
    EXPECT_EQ(Describe(back.error()),
              "credential_transition_corrupt 3 credential transition manifest is invalid")
        << c.name;
  }
  MemoryVault v;
  ASSERT_TRUE(Write(v, ChangedLogin()));
  // Here the manifest itself is valid but a second JSON object follows it. The decoder must not
  // stop after the first value and accept the item.
  v.Put(credentialTransitionAccount(kLogin),
        *v.Peek(credentialTransitionAccount(kLogin)) + R"({"trailing":1})");
  EXPECT_FALSE(readCredentialTransition(v, kLogin));
}

TEST(TransitionJournal, DamagedPayloads) {
  {
    MemoryVault v;
    ASSERT_TRUE(Write(v, ChangedLogin()));
    const std::string chunk = "profile:work:credential-transition:2:payload:0";
    std::string text = *v.Peek(chunk);
    // Flipping the lowest bit of one byte keeps the length unchanged, so only the checksum can
    // reveal it.
    text[10] ^= 1;
    v.Put(chunk, text);
    EXPECT_EQ(Describe(readCredentialTransition(v, kLogin).error()),
              "credential_transition_corrupt 3 credential transition payload failed its integrity "
              "check");
  }
  struct Case {
    const char* name;
    std::function<void(TransitionJournal&)> edit;
    std::string_view phase = kTransitionPrepared;
  };
  // These payloads pass their checksums and are refused for what they say. The shortened hash with
  // an added "A" keeps its length, so it still looks like a hash but belongs to no profile here.
  // Dropping the previous profile is wrong because the manifest's old generation is 1, not 0.
  const Case cases[] = {
      {"refresh without previous",
       [](TransitionJournal& j) {
         j.payload.Refresh = refreshCandidateMetadata{};
         j.payload.PreviousProfile.reset();
       }},
      {"refresh phase without metadata", [](TransitionJournal&) {}, kTransitionRefreshReceived},
      {"refresh that changes the login",
       [](TransitionJournal& j) {
         j.payload.Refresh = refreshCandidateMetadata{};
         j.payload.FinalProfile.Policy = "admin";
         // Recomputing the hash leaves the changed policy as the only fault: a refresh may not
         // alter the login's profile.
         j.hash = *config::CredentialProfileV2Hash(j.payload.FinalProfile);
       }},
      {"final generation",
       [](TransitionJournal& j) { j.payload.FinalProfile.CredentialGeneration = 3; }},
      {"destination hash", [](TransitionJournal& j) { j.hash = j.hash.substr(1) + "A"; }},
      {"new login with old generation",
       [](TransitionJournal& j) { j.payload.PreviousProfile.reset(); }},
      {"previous generation",
       [](TransitionJournal& j) { j.payload.PreviousProfile->CredentialGeneration = 4; }},
  };
  for (const auto& c : cases) {
    TransitionJournal j = ChangedLogin();
    c.edit(j);
    credentialTransitionManifest m;
    m.SchemaVersion = std::string(kCredentialTransitionSchema);
    m.Profile = kLogin;
    m.OldGeneration = 1;
    m.NewGeneration = 2;
    m.DestinationProfileHash = j.hash;
    m.Phase = std::string(c.phase);
    m.CreatedAt = "2026-01-01T00:00:00Z";
    MemoryVault v;
    PutRaw(v, m, *oauthprotocol::Canonicalize(j.payload));
    auto back = readCredentialTransition(v, kLogin);
    ASSERT_FALSE(back) << c.name;
    EXPECT_EQ(Describe(back.error()),
              "credential_transition_corrupt 3 credential transition payload does not match its "
              "manifest")
        << c.name;
  }
}

TEST(TransitionJournal, PhaseUpdate) {
  MemoryVault v;
  TransitionJournal j = ChangedLogin();
  ASSERT_TRUE(Write(v, j));
  // The handle is filled by position: no profile name, old generation 1, new generation 2.
  CredentialTransition t{"", 1, 2, j.payload.PendingProfile, j.payload.FinalProfile};
  // An empty Profile names any login; only generations are compared.
  ASSERT_TRUE(
      updateCredentialTransitionPhase(v, kLogin, t, kTransitionPrepared, kTransitionVerified));
  const std::string created = ManifestOf(v).CreatedAt;
  EXPECT_EQ(ManifestOf(v).Phase, "verified");
  // Already there: success without a write, whatever the expected phase.
  const int before = v.OperationCount();
  ASSERT_TRUE(
      updateCredentialTransitionPhase(v, kLogin, t, kTransitionActivated, kTransitionVerified));
  for (const auto& c : CallsSince(v, before)) {
    EXPECT_NE(c.op, MemoryVault::Op::Set);
  }
  // The journal is at verified by now, so an update that expects prepared is stale.
  EXPECT_EQ(Describe(updateCredentialTransitionPhase(v, kLogin, t, kTransitionPrepared,
                                                     kTransitionRefreshReceived)
                         .error()),
            "credential_transition_stale 6 credential transition phase changed unexpectedly");
  t.NewGeneration = 3;
  EXPECT_EQ(Describe(updateCredentialTransitionPhase(v, kLogin, t, kTransitionVerified,
                                                     kTransitionActivated)
                         .error()),
            "credential_transition_stale 6 credential transition does not match the active "
            "journal");
  t.NewGeneration = 2;
  // A name, once given, has to match; only the empty one is a wildcard.
  t.Profile = "other";
  EXPECT_FALSE(
      updateCredentialTransitionPhase(v, kLogin, t, kTransitionVerified, kTransitionActivated));
  t.Profile = kLogin;
  // A write that fails without landing, then one that lands but reports failure.
  v.FailWhen([](const MemoryVault::Call& c) { return c.op == MemoryVault::Op::Set; });
  EXPECT_EQ(Describe(updateCredentialTransitionPhase(v, kLogin, t, kTransitionVerified,
                                                     kTransitionActivated)
                         .error()),
            "credential_vault_unavailable 3 credential transition phase update failed");
  v.FailWhen([](const MemoryVault::Call& c) { return c.op == MemoryVault::Op::Set; },
             MemoryVault::Fault::FailAfterWrite);
  EXPECT_TRUE(
      updateCredentialTransitionPhase(v, kLogin, t, kTransitionVerified, kTransitionActivated));
  v.ClearFaults();
  // Both the phase and the untouched creation time show that the update rewrote the manifest
  // without starting a new journal.
  EXPECT_EQ(ManifestOf(v).Phase, "activated");
  EXPECT_EQ(ManifestOf(v).CreatedAt, created);
}

TEST(TransitionJournal, HasAndMissing) {
  MemoryVault v;
  auto none = HasCredentialTransitionWithVault(v, kLogin);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(Describe(readCredentialTransition(v, kLogin).error()),
            "credential_vault_unavailable 3 credential transition journal is unavailable");
  // An undecodable manifest still counts as present, so a damaged journal is not mistaken for no
  // journal.
  v.Put(credentialTransitionAccount(kLogin), "not even json");
  auto some = HasCredentialTransitionWithVault(v, kLogin);
  ASSERT_TRUE(some);
  EXPECT_TRUE(*some);
  // A failed look-up has to be an error and not "false", or a caller would take a vault fault for
  // a free login.
  v.FailNth(1);
  EXPECT_EQ(Describe(HasCredentialTransitionWithVault(v, kLogin).error()),
            "credential_vault_unavailable 3 credential transition journal could not be inspected");
}

TEST(TransitionJournal, CandidateMetadata) {
  auto meta = [](std::vector<std::string> scope, std::vector<std::string> scopes = {}) {
    return std::optional<refreshCandidateMetadata>(refreshCandidateMetadata{scope, scopes});
  };
  std::vector<std::string> many;
  // The 129 names are distinct and well formed, so only the limit of 128 entries can reject the
  // list.
  for (int i = 0; i < 129; ++i) many.push_back(fmt::format("s{}", i));
  // Absent metadata is invalid, whereas metadata with two empty lists is valid.
  EXPECT_FALSE(validCandidateMetadata(std::nullopt));
  EXPECT_TRUE(validCandidateMetadata(meta({})));
  // "account" may stand in both lists, as repeats are counted within one list only.
  EXPECT_TRUE(validCandidateMetadata(meta({"repository", "account"}, {"account"})));
  EXPECT_FALSE(validCandidateMetadata(meta({"account", "account"})));
  EXPECT_FALSE(validCandidateMetadata(meta({"Account"})));
  EXPECT_FALSE(validCandidateMetadata(meta({"1account"})));
  // This name has 65 characters and is refused for its length; its characters are all allowed.
  EXPECT_FALSE(validCandidateMetadata(meta({"a" + std::string(64, 'b')})));
  EXPECT_TRUE(validCandidateMetadata(meta({"pullrequest:write", "a_b-c"})));
  EXPECT_FALSE(validCandidateMetadata(meta({}, many)));
}

}  // namespace
}  // namespace quinda::auth

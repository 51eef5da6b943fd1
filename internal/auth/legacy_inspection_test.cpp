/*
 * Checks how credential metadata is read from a vault and how an interrupted profile change is
 * resolved. The vault tests fill a MemoryVault, through StoreWithVault or by putting raw JSON
 * items, and then inspect it under kLogin. The recovery tests use no vault: they pair a pending
 * profile with metadata built in memory and check the action and profile that
 * RecoverProfileTransition returns. What ties the two halves of a recovery together is the profile
 * hash, so changing a bound value usually means computing the hash again.
 */
#include "internal/auth/legacy_inspection.hpp"

#include <gtest/gtest.h>

#include "internal/auth/store.hpp"
#include "internal/auth/transition_testing.hpp"
#include "internal/config/rfc3339.hpp"

namespace quinda::auth {
namespace {

using config::ProfileV2;
using namespace testing;

TEST(LegacyInspection, ReportsMetadataWithoutSecrets) {
  MemoryVault v;
  ASSERT_TRUE(StoreWithVault(v, kLogin, APIToken("the-secret"), FixedClock()));
  CredentialMetadataInspector inspector(&v);
  auto info = inspector.InspectLegacyCredential(kLogin);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->AuthType, "api-token");
  EXPECT_EQ(info->Username, "alice@example.com");
  // The first store into an empty vault gives generation 1.
  EXPECT_EQ(info->Generation, 1);
  // Secrets show up only as presence flags; an API token sets the access flag alone and has no
  // expiry, which reads as 0.
  EXPECT_TRUE(info->HasAccessToken);
  EXPECT_FALSE(info->HasRefreshToken);
  EXPECT_FALSE(info->HasClientSecret);
  EXPECT_EQ(info->ExpiresAt, 0);
}

TEST(LegacyInspection, SingleItemGenerations) {
  // The oldest layout: the whole credential in the generation's item.
  auto single = [](int64_t generation) {
    // The vault lives for one call, so each case starts empty and the result is read after the
    // vault is gone.
    MemoryVault v;
    v.Put("profile:work:active", R"({"generation":1})");
    // The argument only selects a literal: 0 gives an item with no generation field, anything else
    // gives one that says 5 while the pointer says 1.
    v.Put("profile:work:generation:1",
          generation == 0
              ? R"({"type":"oauth","access_token":"a","refresh_token":"r","expires_at":99})"
              : R"({"type":"oauth","access_token":"a","refresh_token":"r","generation":5})");
    return CredentialMetadataInspector(&v).InspectLegacyCredential(kLogin);
  };
  auto unnumbered = single(0);
  ASSERT_TRUE(unnumbered) << unnumbered.error().Message();
  // The item carries no number of its own, so the 1 comes from the pointer.
  EXPECT_EQ(unnumbered->Generation, 1);
  EXPECT_TRUE(unnumbered->HasRefreshToken);
  EXPECT_EQ(unnumbered->ExpiresAt, 99);
  // With 5 in the item and 1 in the pointer, the inspector must refuse instead of choosing one.
  auto other = single(5);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "credential generation does not match its active pointer");
}

TEST(LegacyInspection, MissingPointerOrVault) {
  MemoryVault v;
  EXPECT_EQ(CredentialMetadataInspector(&v).InspectLegacyCredential(kLogin).error().Message(),
            "active credential generation is missing");
  // A null vault is accepted by the constructor and reported as an error only when the inspection
  // runs.
  EXPECT_EQ(CredentialMetadataInspector(nullptr).InspectLegacyCredential(kLogin).error().Message(),
            "credential vault is required");
}

TEST(ActiveMetadata, ReadsTheChunkedRecord) {
  MemoryVault v;
  ASSERT_TRUE(StoreWithVault(v, kLogin, DirectOAuth(), FixedClock()));
  auto m = InspectActiveCredentialMetadataWithVault(v, kLogin);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Generation, 1);
  EXPECT_EQ(m->Mode, "oauth-direct");
  EXPECT_EQ(m->Phase, "active");
  EXPECT_EQ(m->AuthType, "oauth");
  // This is 2030-01-02T03:04:05Z in Unix seconds, the same expiry the direct OAuth profile shows
  // in the recovery rows.
  EXPECT_EQ(m->ExpiresAt, 1893553445);
  EXPECT_TRUE(validCredentialProfileHash(m->ProfileHash));

  // The edits build on each other in the same stored item, so their order matters to the cases
  // that follow.
  EditItem(v, "profile:work:generation:1", "phase", json::Value::String("retired"));
  EXPECT_EQ(InspectActiveCredentialMetadataWithVault(v, kLogin).error().Message(),
            "active credential metadata is invalid or not recoverable");
  // The phase is still "retired" here, yet the version error is expected, so the version has to be
  // checked before the phase.
  EditItem(v, "profile:work:generation:1", "schema_version", json::Value::String("chunked-v1"));
  EXPECT_EQ(InspectActiveCredentialMetadataWithVault(v, kLogin).error().Message(),
            "active credential is not a chunked-v2 record");
  // Replaces the whole item with one that has no schema_version at all, which must give the same
  // error as a wrong version.
  v.Put("profile:work:generation:1", R"({"format":"chunked-v1","type":"oauth"})");
  EXPECT_EQ(InspectActiveCredentialMetadataWithVault(v, kLogin).error().Message(),
            "active credential is not a chunked-v2 record");
  (void)v.Delete(kVaultService, "profile:work:generation:1");
  // Only the generation's item was deleted; the active pointer remains and now leads to nothing.
  auto gone = InspectActiveCredentialMetadataWithVault(v, kLogin);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(v.IsNotFound(gone.error()));  // the vault's own error, unchanged
}

// A direct OAuth profile at generation 3 moving to 4, and the metadata of
// the record the pointer names.
struct Recovery {
  ProfileV2 pending;
  ActiveCredentialMetadata active;
};

Recovery PendingDirect() {
  Recovery r;
  r.pending = config::testing::DirectOAuthProfile();
  r.pending.PendingCredentialGeneration = 4;
  ProfileV2 previous = r.pending;
  // The hash is taken with the pending number cleared, so it binds the active record to the
  // profile as it was before the move began.
  previous.PendingCredentialGeneration = 0;
  r.active = {3, "oauth-direct", "active", "oauth", 0, *config::ProfileV2Hash(previous)};
  return r;
}

// Hashes the profile as it would look once the move is complete, which is what a newly activated
// record must be bound to.
std::string FinalHash(const ProfileV2& pending, int64_t generation, int64_t expires) {
  ProfileV2 f = pending;
  f.CredentialGeneration = generation;
  f.PendingCredentialGeneration = 0;
  f.State = "active";
  // With expires at 0 the pending profile's own expiry stays and is hashed as it is.
  if (expires > 0) f.ExpiresAt = config::formatRFC3339Seconds(expires);
  return *config::ProfileV2Hash(f);
}

TEST(ProfileTransitionRecovery, Rows) {
  {  // row 1: the old generation is still active and unmarked
    // Active generation 3 is the profile's current one and the hash matches the previous profile,
    // so dropping the pending 4 is enough.
    Recovery r = PendingDirect();
    auto d = RecoverProfileTransition(r.pending, r.active);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Action, "rollback_unsent");
    EXPECT_EQ(d->Profile.PendingCredentialGeneration, 0);
    EXPECT_EQ(d->Profile.CredentialGeneration, 3);
  }
  {  // row 2: the new generation is active; the profile catches up
    Recovery r = PendingDirect();
    r.active.Generation = 4;
    r.active.ExpiresAt = 1900000000;
    // The hash covers generation and expiry, so it is computed from the same 4 and 1900000000 set
    // above.
    r.active.ProfileHash = FinalHash(r.pending, 4, 1900000000);
    auto d = RecoverProfileTransition(r.pending, r.active);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Action, "finalize_activated");
    EXPECT_EQ(d->Profile.CredentialGeneration, 4);
    EXPECT_EQ(d->Profile.State, "active");
    EXPECT_EQ(d->Profile.ExpiresAt, "2030-03-17T17:46:40Z");
    // Without an expiry in the record the profile's stays.
    r.active.ExpiresAt = 0;
    r.active.ProfileHash = FinalHash(r.pending, 4, 0);
    d = RecoverProfileTransition(r.pending, r.active);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Profile.ExpiresAt, "2030-01-02T03:04:05Z");
    // The record says generation 4 but its hash was made for 5, so finalizing is refused.
    r.active.ProfileHash = FinalHash(r.pending, 5, 0);
    EXPECT_EQ(RecoverProfileTransition(r.pending, r.active).error().Message(),
              "new active credential is not bound to the pending profile destination");
  }
  for (const char* phase : {"may_have_been_sent", "quarantined"}) {  // row 3
    Recovery r = PendingDirect();
    // Everything but the phase equals row 1, so the phase alone turns a rollback into a
    // quarantine.
    r.active.Phase = phase;
    auto d = RecoverProfileTransition(r.pending, r.active);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Action, "quarantine_unknown");
    EXPECT_EQ(d->Profile.State, "quarantined");
    // A quarantined profile names no generation and no expiry.
    EXPECT_EQ(d->Profile.CredentialGeneration, 0);
    EXPECT_EQ(d->Profile.ExpiresAt, "");
  }
  {  // row 4: a generation on neither side
    Recovery r = PendingDirect();
    // The profile knows 3 and 4; 9 matches neither.
    r.active.Generation = 9;
    EXPECT_EQ(RecoverProfileTransition(r.pending, r.active).error().Message(),
              "pending profile and active credential do not form a known recovery state");
  }
}

TEST(ProfileTransitionRecovery, Refusals) {
  Recovery r = PendingDirect();
  ProfileV2 settled = r.pending;
  settled.PendingCredentialGeneration = 0;
  EXPECT_EQ(RecoverProfileTransition(settled, r.active).error().Message(),
            "profile has no pending credential transition");
  ProfileV2 official = config::testing::SimpleOAuthProfile();
  official.PendingCredentialGeneration = 2;
  // The hash belongs to the direct profile, but the expected error is about type or mode, so that
  // mismatch is what gets reported.
  ActiveCredentialMetadata organization{1, "oauth-organization", "active", "oauth",
                                        0, r.active.ProfileHash};
  EXPECT_EQ(RecoverProfileTransition(official, organization).error().Message(),
            "active credential type or mode does not match the pending profile");
}

TEST(ProfileTransitionRecovery, BothGenerationsNamedByThePointer) {
  // Current and pending generation both equal the active one: the previous
  // profile's binding decides between the first two rows.
  Recovery r = PendingDirect();
  // The active hash was made with the pending number cleared, so changing that number to 3 leaves
  // it matching the previous profile.
  r.pending.PendingCredentialGeneration = 3;
  auto d = RecoverProfileTransition(r.pending, r.active);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Action, "rollback_unsent");
  // Generation 3 and the expiry stay as they were, so only State, set to "active" by FinalHash,
  // can set this hash apart from the previous one.
  r.active.ProfileHash = FinalHash(r.pending, 3, 0);
  auto other = RecoverProfileTransition(r.pending, r.active);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->Action, "finalize_activated");
}

}  // namespace
}  // namespace quinda::auth

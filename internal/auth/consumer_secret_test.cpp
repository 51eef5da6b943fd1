/*
 * Tests the secret recovery against an in-memory vault that can be told to fail. Each test starts
 * from a direct-OAuth credential stored as generation 3 of "work", then changes the phase, the
 * profile or single vault items and compares the outcome as one string. Manifests are edited as
 * JSON, which lets a test set up a state without a store call for it.
 */
#include "internal/auth/consumer_secret.hpp"

#include <gtest/gtest.h>

#include "internal/auth/credential_testing.hpp"
#include "internal/auth/layout.hpp"
#include "internal/auth/phases.hpp"
#include "internal/auth/store.hpp"
#include "internal/config/testing.hpp"

namespace quinda::auth {
namespace {

using testing::Describe;
namespace ct = config::testing;

config::ProfileV2 quarantinedDirect() {
  config::ProfileV2 p = ct::DirectOAuthProfile();
  p.State = "quarantined";
  p.CredentialGeneration = 0;  // a quarantined login names no usable generation
  return p;
}

class ConsumerSecretRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    Credential c = testing::DirectOAuth();
    c.Generation = 3;
    ASSERT_TRUE(StoreWithVault(vault_, "work", c).has_value());
  }
  // Folds both outcomes into one string: a secret becomes "=" plus its text, an error its
  // description. One comparison then covers success, code, exit status and message.
  std::string repair(const config::ProfileV2& p) {
    auto r = DirectOAuthRepairClientSecretWithVault(&vault_, "work", p);
    return r ? "=" + *r : Describe(r.error());
  }
  // The name and the generation are both part of the account, so this must change along with
  // SetUp.
  static constexpr const char* kManifest = "profile:work:generation:3";
  MemoryVault vault_;
};

TEST_F(ConsumerSecretRepair, ReusesTheSecretOfAQuarantinedGeneration) {
  const std::string mismatch =
      "credential_repair_mismatch 3 quarantined OAuth credential evidence is invalid";
  EXPECT_EQ(repair(quarantinedDirect()), mismatch);  // still "active": no evidence
  ASSERT_TRUE(markCredentialMayHaveBeenSent(vault_, "work", 3).has_value());
  // Taken after the phase change, so a later difference can only come from the repair itself.
  const auto before = testing::Accounts(vault_);
  // The pointer alone names the evidence (generation 3); the profile names none.
  EXPECT_EQ(repair(quarantinedDirect()), "=consumer-secret");
  EXPECT_EQ(testing::Accounts(vault_), before);  // reads only
  testing::EditItem(vault_, kManifest, "phase", json::Value::String("quarantined"));
  EXPECT_EQ(repair(quarantinedDirect()), "=consumer-secret");
}

TEST_F(ConsumerSecretRepair, RefusesOtherProfilesBeforeTouchingTheVault) {
  const std::string only =
      "oauth_repair_profile_invalid 3 only a quarantined direct-OAuth profile can reuse its "
      "consumer secret";
  config::ProfileV2 active = ct::DirectOAuthProfile();
  config::ProfileV2 broker = ct::BrokerOAuthProfile();
  broker.State = "quarantined";
  config::ProfileV2 api = ct::APITokenProfile();
  api.State = "quarantined";
  // SetUp has already used the vault, so the refusals are measured against this count and not
  // against zero.
  const int ops = vault_.OperationCount();
  EXPECT_EQ(repair(active), only);
  EXPECT_EQ(repair(broker), only);
  EXPECT_EQ(repair(api), only);
  config::ProfileV2 broken = quarantinedDirect();
  // Passes the state, type and mode checks and fails only in ValidateV2, hence the same code with
  // another message.
  broken.OAuthClientID.clear();
  EXPECT_EQ(repair(broken),
            "oauth_repair_profile_invalid 3 quarantined direct-OAuth profile is invalid");
  EXPECT_EQ(vault_.OperationCount(), ops);

  auto none = DirectOAuthRepairClientSecretWithVault(nullptr, "work", quarantinedDirect());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(Describe(none.error()), "plain: credential vault is required");
}

TEST_F(ConsumerSecretRepair, EvidenceFailures) {
  // Moves the generation out of "active", so the errors below come from the injected faults and
  // not from the phase check.
  ASSERT_TRUE(markCredentialMayHaveBeenSent(vault_, "work", 3).has_value());
  const std::string unavailable =
      "credential_vault_unavailable 3 quarantined OAuth credential evidence is unavailable";
  vault_.FailNth(1);
  EXPECT_EQ(repair(quarantinedDirect()), unavailable);
  // A fault limited to the manifest's account ends in the same error.
  vault_.FailWhen([](const MemoryVault::Call& c) { return c.account == kManifest; });
  EXPECT_EQ(repair(quarantinedDirect()), unavailable);
  vault_.ClearFaults();

  // The manifest keeps its old checksum, so the changed text no longer matches it. The reader's
  // own error comes through unaltered.
  vault_.Put("profile:work:generation:3:client_secret:0", "tampered");
  EXPECT_EQ(repair(quarantinedDirect()),
            "credential_vault_corrupt 3 stored credential field client_secret failed its integrity "
            "check");

  // Drops the field from both the chunks and the checksums, so the manifest stays consistent and
  // simply has no client secret. The tampered item is still in the vault but no longer listed,
  // which is why the integrity error does not return.
  auto doc = json::Parse(*vault_.Peek(kManifest));
  auto& chunks = doc->Find("field_chunks")->MemberList();
  std::erase_if(chunks, [](const auto& kv) { return kv.first == "client_secret"; });
  auto& sums = doc->Find("field_checksums")->MemberList();
  std::erase_if(sums, [](const auto& kv) { return kv.first == "client_secret"; });
  vault_.Put(kManifest, json::Write(*doc));
  EXPECT_EQ(repair(quarantinedDirect()),
            "oauth_private_consumer_required 3 quarantined OAuth credential has no reusable "
            "consumer secret");

  // The mode is checked before the secret is read, so this error hides the missing secret from the
  // step above.
  testing::EditItem(vault_, kManifest, "mode", json::Value::String("oauth-official"));
  EXPECT_EQ(repair(quarantinedDirect()),
            "credential_repair_mismatch 3 quarantined OAuth credential evidence is invalid");

  // Without the pointer the generation cannot be found, although its manifest is still stored.
  ASSERT_TRUE(vault_.Delete(kVaultService, "profile:work:active").has_value());
  EXPECT_EQ(repair(quarantinedDirect()), unavailable);
}

}  // namespace
}  // namespace quinda::auth

/*
 * Runs one set of contract tests against both the in-memory vault and the keyring, then tests
 * pieces that belong to one of them. The fixture picks the backend from the test parameter and
 * hands each body a Vault pointer and an account prefix, so the parameterised tests use only the
 * interface. The other tests cover a keyring whose library cannot be loaded, the encoding of
 * stored values, and the fault injection that the crash helper for credential transitions builds
 * on.
 */
#include "internal/auth/vault.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "internal/auth/layout.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/base/dynamic_library.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::auth {
namespace {

// Every vault must pass the same contract; the keyring runs only inside a
// private Secret Service session (see scripts/with-secret-service).
class VaultContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "Keyring") {
      // A skip in SetUp also keeps the test body from running, so the still null vault_ is never
      // dereferenced.
      if (std::getenv("QUINDA_IN_SECRET_SERVICE") == nullptr) {
        GTEST_SKIP() << "needs a private Secret Service session";
      }
      vault_ = std::make_unique<KeyringVault>();
    } else {
      vault_ = std::make_unique<MemoryVault>();
    }
    // The process id and test name keep runs and tests apart in a shared keyring: in process 4711,
    // "item" becomes "test:4711:StoresReplacesAndDeletes/Keyring:item".
    prefix_ = "test:" + std::to_string(getpid()) + ":" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
  }
  std::string account(const char* name) const { return prefix_ + name; }

  std::unique_ptr<Vault> vault_;
  std::string prefix_;
};

TEST_P(VaultContract, StoresReplacesAndDeletes) {
  auto acct = account("item");
  ASSERT_TRUE(vault_->Set(kVaultService, acct, "one").has_value());
  ASSERT_TRUE(vault_->Set(kVaultService, acct, "two").has_value());
  auto got = vault_->Get(kVaultService, acct);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "two");
  ASSERT_TRUE(vault_->Delete(kVaultService, acct).has_value());

  auto missing = vault_->Get(kVaultService, acct);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(vault_->IsNotFound(missing.error()));
  // A second delete must report not-found, not success.
  auto again = vault_->Delete(kVaultService, acct);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(vault_->IsNotFound(again.error()));
  // Only the error itself counts, never one that wraps it.
  EXPECT_FALSE(vault_->IsNotFound(Error::Wrap("context", again.error())));
  EXPECT_FALSE(vault_->IsNotFound(Error()));
}

TEST_P(VaultContract, ValuesComeBackByteForByte) {
  // Unmarked text is trimmed on reading, so the padded value returns intact only if the keyring
  // recognises its own marker. All four values share one account, so each also replaces the one
  // before.
  for (std::string value :
       {std::string(""), std::string("line one\nline two\n"), std::string("  padded  "),
        std::string("caf\xc3\xa9 \xf0\x9f\x94\x91")}) {
    auto acct = account("bytes");
    ASSERT_TRUE(vault_->Set(kVaultService, acct, value).has_value());
    auto got = vault_->Get(kVaultService, acct);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, value);
  }
}

TEST_P(VaultContract, OversizedValueIsRefusedAndOldValueStays) {
  auto acct = account("big");
  ASSERT_TRUE(vault_->Set(kVaultService, acct, "small").has_value());
  // 3000 bytes become 4000 base64 characters; with the 18-byte marker that leaves at most 78 of
  // the 4096 bytes for the rest of the store command.
  auto refused = vault_->Set(kVaultService, acct, std::string(3000, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrKeyringTooLarge()));
  EXPECT_EQ(*vault_->Get(kVaultService, acct), "small");
  // A chunk of 1536 bytes, as the credential layout writes, fits.
  EXPECT_TRUE(vault_->Set(kVaultService, acct, std::string(1536, 'y')).has_value());
}

// Without libsecret the keychain is unavailable, never empty: a missing item
// would let a caller start over where it must stop.
TEST(KeyringVaultLibrary, AMissingKeyringLibraryIsUnavailableNotNotFound) {
  dynlib::testing::Substitute("libsecret-1.so.0", "libquinda-absent.so.0");
  KeyringVault v;
  auto got = v.Get(kVaultService, "work");
  auto set = v.Set(kVaultService, "work", "value");
  auto removed = v.Delete(kVaultService, "work");
  auto active = activeCredentialGeneration(v, "work");
  // Cleared before the first assertion, so an early return from a failed ASSERT cannot leave the
  // substitute in place for later tests.
  dynlib::testing::ClearSubstitutes();
  for (const Error& e : {got.error(), set.error(), removed.error()}) {
    EXPECT_FALSE(v.IsNotFound(e)) << e.Message();
    EXPECT_NE(e.Message().find("keyring library could not be loaded: "), std::string::npos)
        << e.Message();
    EXPECT_NE(e.Message().find("libquinda-absent.so.0"), std::string::npos) << e.Message();
  }
  // The layout code must pass the failure on as an error; a result with found unset would read as
  // a login without credentials.
  ASSERT_FALSE(active);
  const clierr::Error* record = clierr::Find(active.error());
  ASSERT_NE(record, nullptr) << active.error().Message();
  EXPECT_EQ(record->Code, "credential_vault_unavailable");
}

// The parameter is both the test name suffix and the text SetUp compares; any name but "Keyring"
// gets the memory vault.
INSTANTIATE_TEST_SUITE_P(Backends, VaultContract, ::testing::Values("Memory", "Keyring"),
                         [](const auto& info) { return std::string(info.param); });

TEST(KeyringValue, ForeignItemsAreTrimmedAndMarkedOnesDecoded) {
  EXPECT_EQ(*DecodeKeyringValue("  token-from-elsewhere\n"), "token-from-elsewhere");
  EXPECT_EQ(*DecodeKeyringValue(EncodeKeyringValue(" a\nb ")), " a\nb ");
  // Marked text that does not decode is an error and does not fall back to trimming.
  EXPECT_FALSE(DecodeKeyringValue(std::string(kKeyringMarker) + "!!").has_value());
  EXPECT_EQ(kKeyringMarker.size(), 18u);
}

TEST(MemoryVaultFaults, InjectedFailuresHitTheRightCall) {
  MemoryVault v;
  v.FailNth(2);
  EXPECT_TRUE(v.Set(kVaultService, "a", "1").has_value());
  auto second = v.Set(kVaultService, "b", "2");
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(v.IsNotFound(second.error()));
  EXPECT_FALSE(v.Peek("b").has_value());  // a plain failure changes nothing

  v.FailWhen([](const MemoryVault::Call& c) { return c.account == "c"; },
             MemoryVault::Fault::FailAfterWrite);
  EXPECT_FALSE(v.Set(kVaultService, "c", "3").has_value());
  EXPECT_EQ(v.Peek("c"), "3");  // stored although the write reported failure
  v.ClearFaults();
  // The three Sets count, failed ones included; Peek does not.
  EXPECT_EQ(v.OperationCount(), 3);
}

}  // namespace
}  // namespace quinda::auth

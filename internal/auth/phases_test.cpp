/*
 * Exercises the manifest check, the credential rules and the send guard against an in-memory
 * vault. The table tests change one sound value per case and compare the exact error text, which
 * also fixes the order of the checks. The guard tests store a credential as generation 5, mark it,
 * and look at both the answer and what the vault holds afterwards. Failures of the write and the
 * read-back come from injected faults, and wrong content comes from a wrapper that alters what is
 * written.
 */
#include "internal/auth/phases.hpp"

#include <gtest/gtest.h>

#include "internal/auth/credential_testing.hpp"
#include "internal/auth/store.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::auth {
namespace {

using testing::Describe;
using testing::EditItem;
using testing::FixedClock;

// Agrees with the arguments the test passes: profile work, generation 2, phase active. The binding
// hash is made with the chunk checksum function because the validator applies one form check to
// both. The refresh token has two chunks, so a case can drop one checksum and still leave a list
// that is not empty.
credentialRecord soundManifest() {
  credentialRecord m;
  m.SchemaVersion = "quinda.credential-record.chunked-v2";
  m.Profile = "work";
  m.ProfileHash = credentialChunkChecksum("binding");
  m.Generation = 2;
  m.Mode = "oauth-direct";
  m.Phase = "active";
  m.AuthType = "oauth";
  m.CreatedAt = "2026-01-01T00:00:00Z";
  m.FieldChunks = {{"access_token", 1}, {"refresh_token", 2}};
  m.FieldChecksums = {
      {"access_token", {credentialChunkChecksum("a")}},
      {"refresh_token", {credentialChunkChecksum("b"), credentialChunkChecksum("c")}}};
  return m;
}

// The validator returns at its first failure, so each expected text shows which check ran first as
// well as that the manifest was refused.
TEST(CredentialRecordPhase, ChecksInOrder) {
  const std::string identity = "credential manifest identity is invalid";
  const std::string chunks = "credential manifest chunk metadata is invalid";
  const std::string sums = "credential manifest checksum metadata is invalid";
  struct Case {
    const char* name;
    std::function<void(credentialRecord&)> change;
    std::string want;  // empty: sound
  };
  // Changes that break only one rule, except where a case is about order. A count of 0 or 129
  // fails the range test before the checksum list is measured. Dropping one of the two refresh
  // token checksums gives 1 against 2 and is caught from the chunk side, hence the chunk message
  // and not the checksum one.
  const Case cases[] = {
      {"sound", [](credentialRecord&) {}, ""},
      {"schema", [](credentialRecord& m) { m.SchemaVersion = "chunked-v1"; }, identity},
      {"generation", [](credentialRecord& m) { m.Generation = 3; }, identity},
      {"profile", [](credentialRecord& m) { m.Profile = "Work"; }, identity},
      {"phase", [](credentialRecord& m) { m.Phase = "quarantined"; }, identity},
      {"hash", [](credentialRecord& m) { m.ProfileHash += "A"; }, identity},
      {"mode of another type", [](credentialRecord& m) { m.Mode = "access-token"; }, identity},
      {"unknown mode", [](credentialRecord& m) { m.Mode = "oauth-other"; }, identity},
      {"identity before time",
       [](credentialRecord& m) {
         // Two faults at once: the empty timestamp would fail as well, but the identity check
         // comes earlier and its message must win.
         m.Profile = "x";
         m.CreatedAt = "";
       },
       identity},
      {"other zone", [](credentialRecord& m) { m.CreatedAt = "2026-01-01T01:00:00+01:00"; },
       "credential manifest timestamp is invalid"},
      {"lower-case z", [](credentialRecord& m) { m.CreatedAt = "2026-01-01T00:00:00z"; },
       "credential manifest timestamp is invalid"},
      {"negative expiry", [](credentialRecord& m) { m.ExpiresAt = -5; },
       "credential manifest expiry is invalid"},
      {"count zero", [](credentialRecord& m) { m.FieldChunks["access_token"] = 0; }, chunks},
      {"count 129", [](credentialRecord& m) { m.FieldChunks["access_token"] = 129; }, chunks},
      {"field unknown though matched",
       [](credentialRecord& m) {
         // Chunk count and checksum list agree here, so the unknown field name is the only thing
         // left to refuse.
         m.FieldChunks["password"] = 1;
         m.FieldChecksums["password"] = {credentialChunkChecksum("p")};
       },
       chunks},
      {"listed without checksums",
       [](credentialRecord& m) { m.FieldChecksums.erase("refresh_token"); }, chunks},
      {"too few checksums",
       [](credentialRecord& m) { m.FieldChecksums["refresh_token"].pop_back(); }, chunks},
      {"checksums without chunks",
       [](credentialRecord& m) {
         // A known field with one checksum and no chunk entry passes the first loop unseen. The
         // second loop compares 1 with 0 and refuses it; the next case, with an empty list,
         // compares 0 with 0 and passes.
         m.FieldChecksums["grant_ticket"] = {credentialChunkChecksum("g")};
       },
       sums},
      {"empty list without chunks",
       [](credentialRecord& m) { m.FieldChecksums["grant_ticket"] = {}; }, ""},
      {"checksums for an unknown field",
       [](credentialRecord& m) { m.FieldChecksums["password"] = {}; }, sums},
      {"checksum form", [](credentialRecord& m) { m.FieldChecksums["refresh_token"][1] = "short"; },
       "credential manifest checksum is invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh manifest for each case, so changes do not add up.
    credentialRecord m = soundManifest();
    tc.change(m);
    Status s = validateCredentialRecordPhase("work", 2, "active", m);
    if (tc.want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), tc.want);
    }
  }
}

// Covers which secrets each mode needs or forbids, and what a mode of another type leads to.
TEST(CredentialMode, CompletenessRules) {
  struct Case {
    const char* name;
    const char* mode;
    Credential c;
    std::string want;  // empty: passes
  };
  Credential direct = testing::DirectOAuth();
  // Serves two ways: without the consumer secret the credential is incomplete for direct mode but
  // right for the official broker mode.
  Credential noSecret = direct;
  noSecret.ClientSecret.clear();
  Credential noRefresh = direct;
  noRefresh.RefreshToken.clear();
  Credential api = testing::APIToken();
  Credential apiNoUser = api;
  apiNoUser.Username.clear();
  // Has an access token, so the refusal can only come from the unknown type.
  Credential other;
  other.Type = "password";
  other.AccessToken = "x";
  // The types treat a foreign mode differently. An API token or access token in another mode is
  // reported as incomplete, while an OAuth credential under api-token passes, because only the
  // direct and broker modes carry rules about the secret.
  const Case cases[] = {
      {"direct", "oauth-direct", direct, ""},
      {"direct without secret", "oauth-direct", noSecret,
       "credential_incomplete 3 direct OAuth credential requires a private consumer secret"},
      {"oauth without refresh", "oauth-official", noRefresh,
       "credential_incomplete 3 OAuth credential is incomplete"},
      {"official with secret", "oauth-official", direct,
       "credential_metadata_invalid 3 broker OAuth credentials must not contain a consumer secret"},
      {"organization with secret", "oauth-organization", direct,
       "credential_metadata_invalid 3 broker OAuth credentials must not contain a consumer secret"},
      {"official", "oauth-official", noSecret, ""},
      {"oauth in a mode of another type", "api-token", direct, ""},
      {"api token", "api-token", api, ""},
      {"api token without user", "api-token", apiNoUser,
       "credential_incomplete 3 API token credential is incomplete"},
      {"api token in another mode", "access-token", api,
       "credential_incomplete 3 API token credential is incomplete"},
      {"access token", "access-token", testing::AccessToken(), ""},
      {"access token empty", "access-token", testing::AccessToken(""),
       "credential_incomplete 3 access-token credential is incomplete"},
      {"access token in another mode", "api-token", testing::AccessToken(),
       "credential_incomplete 3 access-token credential is incomplete"},
      {"other type", "api-token", other, "credential_type_invalid 3 credential type is invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Status s = validateStoredCredentialForMode(tc.mode, tc.c);
    // A success becomes the empty string, so one comparison covers both outcomes; a failure reads
    // as code, number and message.
    EXPECT_EQ(s ? std::string() : Describe(s.error()), tc.want);
  }
}

TEST(CredentialSecrets, SameSecretsIgnoresModeHashAndIdentity) {
  Credential a = testing::DirectOAuth();
  // The ticket must not be empty, because one change below overwrites its last byte.
  a.GrantTicket = "ticket-1";
  Credential b = a;
  // These four fields differ on purpose between a and b, and the two must still count as the same.
  b.Mode = "oauth-official";
  b.ProfileHash = "other";
  b.AccountUUID = "{x}";
  b.ResourceKind = "workspace";
  EXPECT_TRUE(sameCredentialSecrets(a, b));
  struct Change {
    const char* name;
    std::function<void(Credential&)> f;
  };
  // Each entry alters one compared field. The first turns ticket-1 into ticket-2, equal in length
  // and different only at the end, so a comparison that stopped early or looked only at sizes
  // would miss it.
  const Change changes[] = {
      {"grant ticket last byte", [](Credential& c) { c.GrantTicket.back() = '2'; }},
      {"grant ticket length", [](Credential& c) { c.GrantTicket += "x"; }},
      {"type", [](Credential& c) { c.Type = "api-token"; }},
      {"username", [](Credential& c) { c.Username = "u"; }},
      {"expiry", [](Credential& c) { c.ExpiresAt++; }},
      {"generation", [](Credential& c) { c.Generation++; }},
      {"refresh token", [](Credential& c) { c.RefreshToken.clear(); }},
      {"proof key", [](Credential& c) { c.ProfileProofPrivateKey = "k"; }},
      {"hpke key", [](Credential& c) { c.HPKERecoveryPrivateKey = "k"; }},
      {"admission ticket", [](Credential& c) { c.AdmissionTicket = "k"; }},
      {"admission credential", [](Credential& c) { c.AdmissionCredential = "k"; }},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    Credential c = a;
    ch.f(c);
    EXPECT_FALSE(sameCredentialSecrets(a, c));
  }
}

// The send guard over a stored generation 5 of login "work".
class SendGuard : public ::testing::Test {
 protected:
  // Sets the generation to 5 whatever the caller passed, to agree with kManifest and the default
  // of mark(). The snapshot is taken after the store, so before_ is the state a refused mark must
  // leave behind.
  void store(Credential c) {
    c.Generation = 5;
    auto s = StoreWithVault(vault_, "work", c, clock_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    before_ = testing::Accounts(vault_);
  }
  // Reads the item through Peek and decodes it strictly. It dereferences the result, so the
  // manifest has to exist when this is called.
  credentialRecord manifest() {
    credentialRecord m;
    EXPECT_TRUE(oauthprotocol::StrictDecode(*vault_.Peek(kManifest), m).has_value());
    return m;
  }
  std::string mark(int64_t generation = 5) {
    Status s = markCredentialMayHaveBeenSent(vault_, "work", generation);
    return s ? "ok" : Describe(s.error());
  }
  static constexpr const char* kManifest = "profile:work:generation:5";
  MemoryVault vault_;
  FixedClock clock_;
  std::map<std::string, std::string> before_;
};

TEST_F(SendGuard, MarksOnlyTheManifestAndReadersThenRefuseIt) {
  store(testing::DirectOAuth());
  // Taken before the mark. Changing only its phase and comparing whole records then shows that no
  // other manifest field moved.
  credentialRecord want = manifest();
  EXPECT_EQ(mark(), "ok");
  want.Phase = "may_have_been_sent";
  EXPECT_EQ(manifest(), want);
  auto after = testing::Accounts(vault_);
  // The manifest is the one item allowed to differ, so it is removed from both snapshots before
  // the rest is compared.
  after.erase(kManifest);
  before_.erase(kManifest);
  EXPECT_EQ(after, before_);  // pointer and chunks untouched
  auto read = readCredentialGeneration(vault_, "work", 5);
  ASSERT_FALSE(read.has_value());
  // A marked generation can't be read as a usable credential any more; the reader asks for a new
  // sign-in instead.
  EXPECT_EQ(clierr::Find(read.error())->Code, "oauth_reauthorization_required");
  // Marking again (an interrupted refresh) is refused and writes nothing.
  const auto marked = testing::Accounts(vault_);
  // The phase is now may_have_been_sent, so the guard's check for an active manifest fails before
  // its write.
  EXPECT_EQ(mark(),
            "oauth_refresh_credential_invalid 3 direct OAuth credential is not in a refreshable "
            "active state");
  EXPECT_EQ(testing::Accounts(vault_), marked);
}

TEST_F(SendGuard, RefusesOtherTypesAndStaleGenerations) {
  // This manifest is active and valid for its own type, so the refusal comes from the guard's
  // OAuth test.
  store(testing::APIToken());
  EXPECT_EQ(mark(),
            "oauth_refresh_credential_invalid 3 direct OAuth credential is not in a refreshable "
            "active state");
  EXPECT_EQ(testing::Accounts(vault_), before_);

  const int ops = vault_.OperationCount();
  // Generation 5 is active, so 4 is stale.
  EXPECT_EQ(mark(4),
            "oauth_refresh_stale_generation 6 OAuth credential changed before refresh "
            "could begin");
  EXPECT_EQ(vault_.OperationCount() - ops, 1);  // the pointer alone; no manifest read

  (void)vault_.Delete(kVaultService, "profile:work:active");
  // The number is right this time, but with the pointer gone there is no active generation, and
  // the answer is the same as for a stale one.
  EXPECT_EQ(mark(),
            "oauth_refresh_stale_generation 6 OAuth credential changed before refresh "
            "could begin");
}

// Covers the four combinations of failing calls around the write, with the phase the vault holds
// afterwards. A refusal can leave the manifest marked, as when the write landed but could not be
// verified.
TEST_F(SendGuard, ReadBackDecides) {
  // Matches one kind of call on the manifest account alone, so the pointer lookup still works and
  // the guard gets as far as the manifest.
  auto isManifest = [](MemoryVault::Op op) {
    return [op](const MemoryVault::Call& c) { return c.op == op && c.account == kManifest; };
  };
  struct Case {
    const char* name;
    std::function<void(MemoryVault&)> arm;
    std::string want;
    const char* phase_after;
  };
  const Case cases[] = {
      {"write reports failure but landed",
       [&](MemoryVault& v) {
         v.FailWhen(isManifest(MemoryVault::Op::Set), MemoryVault::Fault::FailAfterWrite);
       },
       "ok", "may_have_been_sent"},
      {"write failed", [&](MemoryVault& v) { v.FailWhen(isManifest(MemoryVault::Op::Set)); },
       "credential_vault_unavailable 3 OAuth refresh was not sent because its safety journal "
       "could not be written",
       "active"},
      {"read-back failed",
       [&](MemoryVault& v) {
         // The guard gets the manifest twice, first to check it and then to read it back. Counting
         // to 2 lets the first through and fails the second, after the write has landed. The
         // lambda is mutable because it keeps the count in its own copy.
         int gets = 0;
         v.FailWhen([gets](const MemoryVault::Call& c) mutable {
           return c.op == MemoryVault::Op::Get && c.account == kManifest && ++gets == 2;
         });
       },
       "credential_vault_unavailable 3 OAuth refresh was not sent because its safety journal "
       "could not be verified",
       "may_have_been_sent"},
      {"manifest unreadable before",
       [&](MemoryVault& v) { v.FailWhen(isManifest(MemoryVault::Op::Get)); },
       "credential_vault_unavailable 3 OAuth credential manifest could not be read before refresh",
       "active"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Faults of the previous case must go first, or they could hit the delete and the store. The
    // delete clears the profile so that each case starts from an active manifest; its result is
    // ignored, as the first pass has nothing to delete.
    vault_.ClearFaults();
    (void)DeleteWithVault(vault_, "work");
    store(testing::DirectOAuth());
    tc.arm(vault_);
    EXPECT_EQ(mark(), tc.want);
    vault_.ClearFaults();
    EXPECT_EQ(manifest().Phase, tc.phase_after);
  }
}

// A vault whose manifest writes land as something else, to reach the
// read-back's decode and comparison failures.
class RewritingVault final : public Vault {
 public:
  // Holds the inner vault by reference, so that vault must outlive this one.
  explicit RewritingVault(MemoryVault& inner, std::function<std::string(std::string)> rewrite)
      : inner_(inner), rewrite_(std::move(rewrite)) {}
  Status Delete(std::string_view s, std::string_view a) override { return inner_.Delete(s, a); }
  // Reads are passed on unchanged: the guard's first read sees the genuine manifest, and its
  // read-back sees the altered one.
  Result<std::string> Get(std::string_view s, std::string_view a) override {
    return inner_.Get(s, a);
  }
  bool IsNotFound(const Error& e) const override { return inner_.IsNotFound(e); }
  Status Set(std::string_view s, std::string_view a, std::string_view v) override {
    // Rewrites each value whatever its account. That is enough here because the guard writes
    // nothing but the manifest.
    return inner_.Set(s, a, rewrite_(std::string(v)));
  }

 private:
  MemoryVault& inner_;
  std::function<std::string(std::string)> rewrite_;
};

TEST(SendGuardReadBack, MustBeAValidMarkedManifestOfTheSameMode) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> rewrite;
    std::string want;
  };
  // Builds a rewrite that replaces one text field of the encoded manifest and keeps it well
  // formed, so the case gets past decoding and fails in the comparison.
  auto with = [](const char* key, const char* value) {
    return [key, value](std::string v) {
      auto doc = json::Parse(v);
      doc->Set(key, json::Value::String(value));
      return json::Write(*doc);
    };
  };
  // The other mode still belongs to the OAuth type, so the manifest check accepts it and only the
  // comparison with the earlier mode refuses it. The unchanged phase fails in the manifest check
  // itself. Both writes report success, which shows that this alone is not enough.
  const Case cases[] = {
      {"garbled", [](std::string) { return std::string("{\"phase\":"); },
       "credential_vault_corrupt 3 OAuth refresh was not sent because its safety journal is "
       "invalid"},
      {"other mode", with("mode", "oauth-official"),
       "credential_vault_verification_failed 3 OAuth refresh was not sent because its safety "
       "journal did not match the active credential"},
      {"phase unchanged", with("phase", "active"),
       "credential_vault_verification_failed 3 OAuth refresh was not sent because its safety "
       "journal did not match the active credential"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemoryVault inner;
    Credential c = testing::DirectOAuth();
    c.Generation = 5;
    // Stored through the inner vault, so the setup is not rewritten and the guard starts from a
    // sound manifest.
    ASSERT_TRUE(StoreWithVault(inner, "work", c).has_value());
    RewritingVault v(inner, tc.rewrite);
    Status s = markCredentialMayHaveBeenSent(v, "work", 5);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(Describe(s.error()), tc.want);
  }
}

}  // namespace
}  // namespace quinda::auth

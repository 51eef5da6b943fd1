/*
 * Pins the stored form of a credential and what its readers answer, down to the exact account
 * names, manifest text and error messages. The first tests call the helpers for names, chunks,
 * hashes and pointers directly. The StoredGeneration tests write through StoreWithVault into a
 * MemoryVault, change items by account name and read back through readCredentialGeneration, so the
 * writer and the reader are held to the same layout. The two older layouts are put into the vault
 * by hand as literal JSON. A failed expectation on a name or a manifest means that items already
 * stored would no longer be found or accepted.
 */
#include "internal/auth/layout.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "internal/auth/credential_testing.hpp"
#include "internal/auth/store.hpp"
#include "internal/base/base64.hpp"

namespace quinda::auth {
namespace {

using testing::Describe;
using testing::EditItem;
using testing::FixedClock;

// Computes the digest straight from OpenSSL, so the profile hash expectations below do not rest on
// the code under test. The 32 digest bytes are 256 bits, which take 43 base64url characters
// without padding.
std::string sha256URL(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return base64::UrlEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Account names are the only link between a login and its stored items. A changed separator or
// word would leave existing credentials unreachable, so the names are compared as whole literals.
TEST(CredentialLayout, AccountNames) {
  EXPECT_EQ(credentialPointerAccount("work"), "profile:work:active");
  EXPECT_EQ(credentialGenerationAccount("work", 12), "profile:work:generation:12");
  // A chunk account extends the full generation account with the field and an index that starts at
  // 0.
  EXPECT_EQ(credentialChunkAccount("profile:work:generation:12", "access_token", 0),
            "profile:work:generation:12:access_token:0");
  EXPECT_EQ(oauthRefreshFailureAccount("work"), "profile:work:oauth-refresh-failure");
  std::vector<std::string_view> names;
  for (const auto& f : credentialSecretFields()) names.push_back(f.name);
  // The vector comparison checks the order as well as the set of names, because writes, reads and
  // deletes walk the fields in this order.
  EXPECT_EQ(names, (std::vector<std::string_view>{"access_token", "refresh_token", "client_secret",
                                                  "profile_proof_private_key",
                                                  "hpke_recovery_private_key", "admission_ticket",
                                                  "admission_credential", "grant_ticket"}));
}

// Covers both sides of each chunk boundary: a value of exactly 1536 bytes stays one piece, and one
// byte more opens a second piece.
TEST(CredentialLayout, ChunksByBytesAt1536) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> sizes;
  };
  // The empty value gives no pieces at all, not one empty piece, and an exact multiple such as
  // 3072 gives no empty tail. 3073 is 1536 + 1536 + 1.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {1536, {1536}},
      {1537, {1536, 1}},
      {3072, {1536, 1536}},
      {3073, {1536, 1536, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.length);
    std::string value(tc.length, 'x');
    // The letters repeat every 26 bytes and 1536 % 26 is 2, so the second chunk begins with 'c'
    // where the first begins with 'a'. Pieces joined in the wrong order would therefore not equal
    // the value.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    auto pieces = chunkCredentialValue(value);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (auto p : pieces) {
      sizes.push_back(p.size());
      joined.append(p);
    }
    EXPECT_EQ(sizes, tc.sizes);
    EXPECT_EQ(joined, value);
  }
  // A multi-byte character split across chunks is cut by bytes and joined back whole.
  std::string utf8 = std::string(1535, 'a') + "\xc3\xa9";
  // The two-byte character sits at offsets 1535 and 1536: its first byte ends the first chunk and
  // its second byte is the whole second chunk. A single chunk need not be valid UTF-8, only the
  // joined value.
  auto pieces = chunkCredentialValue(utf8);
  // Must be an ASSERT, since pieces[1] is read next and would be out of range with fewer than two
  // pieces.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], "\xa9");
}

TEST(CredentialLayout, ChecksumsAndProfileHashes) {
  // The known SHA-256 of empty input. Its standard base64 form contains '+' and '/' and ends in
  // '=', so this literal also pins the URL alphabet and the missing padding.
  EXPECT_EQ(credentialChunkChecksum(""), "47RZShq0AUHe-_QVuF-5JHggMiErx4AWiIRZM6nAtSU");
  EXPECT_TRUE(credentialChunkChecksumEqual("abc", credentialChunkChecksum("abc")));
  EXPECT_FALSE(credentialChunkChecksumEqual("abd", credentialChunkChecksum("abc")));
  // The right checksum with one character added must fail, so a matching prefix is not enough.
  EXPECT_FALSE(credentialChunkChecksumEqual("abc", credentialChunkChecksum("abc") + "A"));

  Credential oauth;
  oauth.Type = "oauth";
  const std::string label = "quinda.credential-record.chunked-v2 profile";
  // Checks the literal label by its length, so that a slip in typing it shows up here and not as
  // an unexplained hash mismatch.
  ASSERT_EQ(label.size(), 43u);
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes; as a plain C string the literal would end at the
  // first one and add nothing. Each part is preceded by a zero byte, so an empty user name still
  // leaves the last separator in the hashed text.
  EXPECT_EQ(credentialProfileHash("work", oauth), sha256URL(label + "\0work\0oauth\0"s));
  Credential named = oauth;
  named.Username = "bob";
  EXPECT_EQ(credentialProfileHash("work", named), sha256URL(label + "\0work\0oauth\0bob"s));
  // The user name and the type both take part in the hash, so a change of either gives another
  // binding for the same profile name.
  EXPECT_NE(credentialProfileHash("work", named), credentialProfileHash("work", oauth));
  Credential api = named;
  api.Type = "api-token";
  EXPECT_NE(credentialProfileHash("work", api), credentialProfileHash("work", named));
  EXPECT_EQ(credentialProfileHash("work", oauth).size(), 43u);
}

// Only the one canonical text of 32 bytes is accepted, so that equal digests have equal texts and
// can be compared as strings.
TEST(CredentialLayout, ProfileHashForm) {
  const std::string good = credentialChunkChecksum("x");
  struct Case {
    std::string text;
    bool valid;
  };
  // 43 characters carry 258 bits for 256 bits of data, so the last two bits must be zero: 'A'
  // stands for 0 and passes, 'B' stands for 1 and fails. 31 bytes encode to 42 characters and 33
  // bytes to 44, so both miss the required length.
  const Case cases[] = {
      {good, true},
      {std::string(43, 'A'), true},
      {std::string(42, 'A') + "B", false},  // data-free low bits set
      {good + "=", false},                  // padding
      {good.substr(0, 42), false},          // 31 bytes and a half
      {std::string(42, 'A') + "+", false},  // standard alphabet
      {base64::UrlEncode(std::string(31, 'x')), false},
      {base64::UrlEncode(std::string(33, 'x')), false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(validCredentialProfileHash(tc.text), tc.valid);
  }
}

// Pointers go through the lenient decoder: key case, unknown keys and repeated keys are tolerated,
// but a wrong value type or trailing text is not.
TEST(CredentialPointer, ParsesLeniently) {
  struct Case {
    const char* value;
    int64_t generation;  // 0: must fail
    const char* error;
  };
  // An absent or empty schema version is accepted, while any other unknown one is refused. The
  // generation is checked before the version: the v9 pointer with generation 0 reports the
  // generation, and only with generation 2 does it report the version.
  const Case cases[] = {
      {R"({"generation":3})", 3, nullptr},
      {R"({"schema_version":"quinda.credential-pointer.v2","generation":3})", 3, nullptr},
      {R"({"schema_version":"","generation":3})", 3, nullptr},
      {R"({"GENERATION":4,"extra":[1,{"a":2}]})", 4, nullptr},
      {R"({"generation":1,"generation":5})", 5, nullptr},
      {" {\"generation\":6}\n", 6, nullptr},
      {R"({"generation":0})", 0, "generation must be positive"},
      {R"({"generation":-2})", 0, "generation must be positive"},
      {R"({})", 0, "generation must be positive"},
      {R"({"schema_version":"quinda.credential-pointer.v9","generation":0})", 0,
       "generation must be positive"},
      {R"({"schema_version":"quinda.credential-pointer.v9","generation":2})", 0,
       "unsupported credential pointer version"},
      {R"({"generation":2} x)", 0, nullptr},
      {R"({"generation":"2"})", 0, nullptr},
      {"not json", 0, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto g = parseCredentialPointer(tc.value);
    if (tc.generation != 0) {
      ASSERT_TRUE(g.has_value()) << g.error().Message();
      EXPECT_EQ(*g, tc.generation);
    } else {
      ASSERT_FALSE(g.has_value());
      // Rows without an error text only require a failure, because the wording of JSON decoding
      // errors is not pinned here.
      if (tc.error != nullptr) {
        EXPECT_EQ(g.error().Message(), tc.error);
      }
    }
  }
}

TEST(CredentialPointer, ActiveGeneration) {
  MemoryVault v;
  // A login without a pointer item is a successful answer with found false, which callers must
  // tell apart from a vault that could not be read.
  auto none = activeCredentialGeneration(v, "work");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->found);

  v.Put("profile:work:active", R"({"generation":7})");
  auto found = activeCredentialGeneration(v, "work");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->generation, 7);

  // Both the version and the generation are wrong here; the cause checked below shows that the
  // generation is reported first.
  v.Put("profile:work:active", R"({"schema_version":"other","generation":0})");
  auto corrupt = activeCredentialGeneration(v, "work");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(Describe(corrupt.error()),
            "credential_vault_corrupt 3 credential vault active generation is invalid");
  // The public message stays general, so the parser's reason has to be looked up in the cause.
  EXPECT_EQ(corrupt.error().Cause().Message(), "generation must be positive");

  // Makes the next vault operation fail, counted from this call and not from the vault's first
  // use. A failed read must come back as unavailable, neither as corrupt nor as a missing pointer.
  v.FailNth(1);
  auto failed = activeCredentialGeneration(v, "work");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(Describe(failed.error()),
            "credential_vault_unavailable 3 credential vault active pointer could not be read");
  // The injected error must remain recognizable through the wrapping, since Is looks for it in the
  // returned error.
  EXPECT_TRUE(failed.error().Is(MemoryVault::ErrInjected()));
}

// A stored generation 4 of login "work" to read back and damage.
class StoredGeneration : public ::testing::Test {
 protected:
  // Writes the credential as generation 4 and keeps the copy handed to the writer in stored_. A
  // failing ASSERT leaves only this helper, not the calling test, which then goes on to its own
  // checks.
  void store(Credential c) {
    c.Generation = 4;
    stored_ = c;
    auto s = StoreWithVault(*vault_, "work", c, clock_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  // Names the generation directly and does not look at the pointer, so the manifest and chunks are
  // tested on their own.
  Result<Credential> read(int64_t generation = 4) {
    return readCredentialGeneration(*vault_, "work", generation);
  }
  // Success becomes the text "ok", so a damaged item that is wrongly accepted shows up as a plain
  // string mismatch.
  std::string failure(int64_t generation = 4) {
    auto r = read(generation);
    if (r) return "ok";
    return Describe(r.error());
  }
  // Must agree with the login "work" and the generation 4 that store() uses.
  static constexpr const char* kManifest = "profile:work:generation:4";

  // Held by pointer so that a table test can put a new, empty vault in place for each row.
  std::unique_ptr<MemoryVault> vault_ = std::make_unique<MemoryVault>();
  FixedClock clock_;
  Credential stored_;
};

TEST_F(StoredGeneration, ReadsBackEveryFieldWithItsMetadata) {
  Credential c = testing::DirectOAuth();
  c.Username = "recorded";
  // 4000 bytes are stored as chunks of 1536, 1536 and 928 bytes, which the manifest text and the
  // last check below rely on.
  c.GrantTicket = std::string(4000, 'g');
  // A line break and a three-byte character must come back byte for byte.
  c.AdmissionCredential = "ac\n\xe2\x82\xac";
  store(c);
  auto got = read();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Credential want = stored_;
  // The read copy carries the mode and profile hash from the manifest, so both are set on the
  // expected value before the comparison.
  want.Mode = "oauth-direct";
  want.ProfileHash = credentialProfileHash("work", c);
  EXPECT_EQ(*got, want);
  // The whole manifest is compared as text, including its key order. The field maps are std::map,
  // so their keys appear in alphabetical order and not in the order of credentialSecretFields().
  // Fields without a value have no entry in either map.
  EXPECT_EQ(
      vault_->Peek(kManifest),
      R"({"schema_version":"quinda.credential-record.chunked-v2","profile":"work",)"
      R"("profile_hash":")" +
          want.ProfileHash +
          R"(","generation":4,"mode":"oauth-direct","phase":"active","auth_type":"oauth",)"
          R"("username":"recorded","expires_at":1893553445,"created_at":"2026-01-01T00:00:00Z",)"
          R"("field_chunks":{"access_token":1,"admission_credential":1,"client_secret":1,)"
          R"("grant_ticket":3,"refresh_token":1},"field_checksums":{"access_token":[")" +
          credentialChunkChecksum(c.AccessToken) + R"("],"admission_credential":[")" +
          credentialChunkChecksum(c.AdmissionCredential) + R"("],"client_secret":[")" +
          credentialChunkChecksum(c.ClientSecret) + R"("],"grant_ticket":[")" +
          credentialChunkChecksum(std::string(1536, 'g')) + R"(",")" +
          credentialChunkChecksum(std::string(1536, 'g')) + R"(",")" +
          credentialChunkChecksum(std::string(928, 'g')) + R"("],"refresh_token":[")" +
          credentialChunkChecksum(c.RefreshToken) + R"("]}})");
  EXPECT_EQ(vault_->Peek("profile:work:generation:4:grant_ticket:2"), std::string(928, 'g'));
}

// Separates the kinds of refusal: text that does not decode strictly, a manifest that decodes but
// breaks a rule, a phase that demands a new sign-in, and chunks that are missing or altered.
// Callers see these as different codes or messages, so each is matched in full.
TEST_F(StoredGeneration, DamagedManifestsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(MemoryVault&)> damage;
    std::string want;
  };
  const std::string incompatible =
      "credential_vault_corrupt 3 stored credential manifest is incompatible";
  // The returned function holds its own copy of the value, because it runs later, after the row's
  // vault has been filled.
  auto edit = [](const char* key, json::Value v) {
    return [key, v](MemoryVault& m) { EditItem(m, kManifest, key, v); };
  };
  const Case cases[] = {
      {"unknown key", edit("extra", json::Value::Bool(true)),
       "credential_vault_corrupt 3 stored credential manifest is invalid"},
      {"repeated key",
       [](MemoryVault& m) {
         // Inserts a second "phase" right after the opening brace by editing the text, so that the
         // key really occurs twice. Its value equals the valid one, so only the repetition can
         // cause the refusal.
         std::string t = *m.Peek(kManifest);
         t.insert(1, R"("phase":"active",)");
         m.Put(kManifest, t);
       },
       "credential_vault_corrupt 3 stored credential manifest is invalid"},
      {"not json", [](MemoryVault& m) { m.Put(kManifest, "{"); },
       "credential_vault_corrupt 3 stored credential is invalid"},
      {"missing", [](MemoryVault& m) { (void)m.Delete(kVaultService, kManifest); },
       "credential_vault_unavailable 3 active credential generation cannot be read"},
      {"fraction in created_at", edit("created_at", json::Value::String("2026-01-01T00:00:00.5Z")),
       incompatible},
      {"zero offset in created_at",
       edit("created_at", json::Value::String("2026-01-01T00:00:00+00:00")), incompatible},
      {"other profile", edit("profile", json::Value::String("other")), incompatible},
      {"other generation", edit("generation", json::Value::Int(5)), incompatible},
      {"mode of another type", edit("mode", json::Value::String("api-token")), incompatible},
      {"bad profile hash", edit("profile_hash", json::Value::String("abc")), incompatible},
      {"negative expiry", edit("expires_at", json::Value::Int(-1)), incompatible},
      {"unknown phase", edit("phase", json::Value::String("retired")), incompatible},
      {"may have been sent", edit("phase", json::Value::String("may_have_been_sent")),
       "oauth_reauthorization_required 3 the OAuth credential may have been rotated remotely and "
       "is quarantined; sign in again"},
      {"quarantined", edit("phase", json::Value::String("quarantined")),
       "oauth_reauthorization_required 3 the OAuth credential may have been rotated remotely and "
       "is quarantined; sign in again"},
      {"quarantined but damaged",
       [](MemoryVault& m) {
         // With both a quarantined phase and a bad date, the answer is "incompatible": the
         // manifest must be sound before its phase is believed and a new sign-in is asked for.
         EditItem(m, kManifest, "phase", json::Value::String("quarantined"));
         EditItem(m, kManifest, "created_at", json::Value::String("yesterday"));
       },
       incompatible},
      {"changed chunk",
       [](MemoryVault& m) {
         // The chunk is present and the counts still agree, so only the checksum can reveal the
         // change.
         m.Put("profile:work:generation:4:refresh_token:0", "oauth-refresh-secreT");
       },
       "credential_vault_corrupt 3 stored credential field refresh_token failed its integrity "
       "check"},
      {"missing chunk",
       [](MemoryVault& m) {
         (void)m.Delete(kVaultService, "profile:work:generation:4:client_secret:0");
       },
       "credential_vault_unavailable 3 stored credential field client_secret cannot be read"},
      {"secret missing for the mode",
       [](MemoryVault& m) {
         // Removes the field from both maps, so the manifest agrees with itself as if the secret
         // had never been stored. The refusal then comes from the mode, which needs a client
         // secret, and not from a count that differs.
         auto doc = json::Parse(*m.Peek(kManifest));
         auto& chunks = doc->Find("field_chunks")->MemberList();
         std::erase_if(chunks, [](const auto& kv) { return kv.first == "client_secret"; });
         auto& sums = doc->Find("field_checksums")->MemberList();
         std::erase_if(sums, [](const auto& kv) { return kv.first == "client_secret"; });
         m.Put(kManifest, json::Write(*doc));
       },
       "credential_vault_corrupt 3 stored credential is incomplete for its mode"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Damage stays in a vault, so every row starts from a new one with a sound credential.
    vault_ = std::make_unique<MemoryVault>();
    store(testing::DirectOAuth());
    tc.damage(*vault_);
    EXPECT_EQ(failure(), tc.want);
  }
}

// The chunk limit is a check on the manifest, so a huge count cannot cause a long run of keychain
// reads.
TEST_F(StoredGeneration, TooManyChunksRefusedBeforeAnyChunkIsRead) {
  store(testing::APIToken());
  auto doc = json::Parse(*vault_->Peek(kManifest));
  doc->Find("field_chunks")->Set("access_token", json::Value::Int(129));
  json::Value::Array sums;
  // 129 is one above kMaxCredentialChunks. The same number of checksums is supplied, so the counts
  // agree and only the limit is broken.
  for (int i = 0; i < 129; ++i) sums.push_back(json::Value::String(credentialChunkChecksum("x")));
  doc->Find("field_checksums")->Set("access_token", json::Value::MakeArray(sums));
  vault_->Put(kManifest, json::Write(*doc));
  // Taken after the altered manifest is put, so the difference counts only what the read itself
  // does.
  const int before = vault_->OperationCount();
  EXPECT_EQ(failure(), "credential_vault_corrupt 3 stored credential manifest is incompatible");
  EXPECT_EQ(vault_->OperationCount() - before, 1);  // the manifest alone
}

// The same phase on an OAuth credential leads to a demand to sign in again; for an API token it is
// a contradiction in the manifest, so the record itself is refused.
TEST_F(StoredGeneration, APITokenInASendPhaseIsIncompatible) {
  store(testing::APIToken());
  EditItem(*vault_, kManifest, "phase", json::Value::String("may_have_been_sent"));
  EXPECT_EQ(failure(), "credential_vault_corrupt 3 stored credential manifest is incompatible");
}

// Calls the field reader with a manifest built by hand. "gen" stands in place of a generation
// account, so the chunk lies under "gen:access_token:0".
TEST(CredentialSecretField, CountsAndChecksumsMustAgree) {
  MemoryVault v;
  credentialRecord m;
  m.FieldChunks["access_token"] = 1;
  m.FieldChecksums["access_token"] = {credentialChunkChecksum("tok")};
  v.Put("gen:access_token:0", "tok");
  auto ok = readCredentialSecretField(v, "gen", "access_token", m);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "tok");

  // An empty checksum list for an unlisted field reads as the empty value.
  m.FieldChecksums["grant_ticket"] = {};
  // The field has no chunk count, which reads as 0 and agrees with its 0 checksums, so no chunk is
  // looked up.
  auto empty = readCredentialSecretField(v, "gen", "grant_ticket", m);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  // Now one chunk stands against two checksums; the field is refused even though the stored chunk
  // still matches the first.
  m.FieldChecksums["access_token"].push_back(credentialChunkChecksum("tok"));
  auto count = readCredentialSecretField(v, "gen", "access_token", m);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(Describe(count.error()),
            "credential_vault_corrupt 3 stored credential checksum count is invalid");

  // The two checksums do not fit -1 either, yet the error names the chunk count, so the range
  // check comes before the comparison of counts.
  m.FieldChunks["access_token"] = -1;
  auto negative = readCredentialSecretField(v, "gen", "access_token", m);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(Describe(negative.error()),
            "credential_vault_corrupt 3 stored credential chunk count is invalid");
}

// An item with neither a format nor a record schema version is decoded as a whole credential. Its
// generation 2 is returned although the account says 5; comparing the two is left to callers such
// as InspectLegacyCredential.
TEST(CredentialOlderLayouts, SingleItemIsTakenAsStored) {
  MemoryVault v;
  v.Put("profile:work:generation:5",
        R"({"type":"api-token","username":"u","access_token":"t","generation":2,"extra":1})");
  auto c = readCredentialGeneration(v, "work", 5);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Generation, 2);
  EXPECT_EQ(c->Type, "api-token");
  EXPECT_EQ(c->AccessToken, "t");
  EXPECT_EQ(c->Mode, "");
  EXPECT_EQ(c->ProfileHash, "");

  // Valid JSON that is not an object must still be refused as a credential.
  v.Put("profile:work:generation:5", R"(["not","an","object"])");
  auto bad = readCredentialGeneration(v, "work", 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(Describe(bad.error()), "credential_vault_corrupt 3 stored credential is invalid");
}

// Version 1 keeps chunk counts but no checksums, so its reader can notice a missing chunk or a bad
// count but not altered bytes.
TEST(CredentialOlderLayouts, ChunkedVersionOne) {
  const std::string gen = "profile:work:generation:3";
  auto fresh = [&](const std::string& manifest) {
    auto v = std::make_unique<MemoryVault>();
    v->Put(gen, manifest);
    v->Put(gen + ":access_token:0", "acc");
    v->Put(gen + ":access_token:1", "ess");
    v->Put(gen + ":refresh_token:0", "ref");
    // The first manifest below lists this chunk, yet GrantTicket is expected to stay empty, so the
    // version 1 reader must pass over the field even when it is present.
    v->Put(gen + ":grant_ticket:0", "never read");
    return v;
  };
  // "format" decides even beside a schema_version; unlisted fields stay empty.
  auto v = fresh(R"({"format":"chunked-v1","schema_version":"x","type":"oauth","username":"u",)"
                 R"("expires_at":9,"generation":3,)"
                 R"("field_chunks":{"access_token":2,"refresh_token":1,"grant_ticket":1}})");
  auto c = readCredentialGeneration(*v, "work", 3);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->AccessToken, "access");
  EXPECT_EQ(c->RefreshToken, "ref");
  EXPECT_EQ(c->GrantTicket, "");
  EXPECT_EQ(c->ExpiresAt, 9);
  EXPECT_EQ(c->Generation, 3);
  EXPECT_EQ(c->Mode, "");

  // No integrity check in this layout: an altered chunk comes back altered.
  v->Put(gen + ":refresh_token:0", "REF");
  EXPECT_EQ(readCredentialGeneration(*v, "work", 3)->RefreshToken, "REF");

  struct Case {
    const char* manifest;
    std::string want;
  };
  // In the first row the manifest claims three chunks but only 0 and 1 exist, so index 2 cannot be
  // read and the result is unavailable, not corrupt. A generation of the wrong type gets the same
  // answer as one that differs from the requested 3. The count of 129 is refused by the limit,
  // before the absent client_secret chunks matter.
  const Case cases[] = {
      {R"({"format":"chunked-v1","type":"oauth","generation":3,"field_chunks":{"access_token":3}})",
       "credential_vault_unavailable 3 stored legacy credential field access_token cannot be read"},
      {R"({"format":"chunked-v1","type":"oauth","generation":4})",
       "credential_vault_corrupt 3 stored legacy credential manifest is incompatible"},
      {R"({"format":"chunked-v1","type":"oauth","generation":"3"})",
       "credential_vault_corrupt 3 stored legacy credential manifest is incompatible"},
      {R"({"format":"chunked-v1","type":"oauth","generation":3,"field_chunks":{"client_secret":129}})",
       "credential_vault_corrupt 3 stored legacy credential chunk count is invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.manifest);
    auto w = fresh(tc.manifest);
    auto r = readCredentialGeneration(*w, "work", 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Describe(r.error()), tc.want);
  }
}

}  // namespace
}  // namespace quinda::auth

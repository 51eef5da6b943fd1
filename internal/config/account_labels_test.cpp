/*
 * Exercises the label cleaner, the strict reader and the locked save against real files in a test
 * folder. The reader is driven by documents written directly, the writer through the fixture's
 * Save, and results are checked by loading the file again or comparing its exact bytes. Failures
 * are brought about through the two openings the save offers, the replace step and the StoreEnv,
 * which can hold a different sleeper or set of file operations. Error texts are compared in full,
 * since they tell which check refused.
 */
#include "internal/config/account_labels.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/side_file_testing.hpp"
#include "internal/json/write.hpp"
#include "internal/sys/lock.hpp"
#include "tests/support/ids.hpp"

namespace quinda::config {
namespace {

using namespace quinda::config::testing;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr const char* kUUID = testsupport::kAccountUUID;

// The sum is cast to the clock's own tick, so digits finer than that tick are cut off; the half
// second used below survives on a microsecond clock too.
system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

// Takes the members of "accounts" without their braces, so an empty string gives a valid empty
// table. Nothing is checked, which lets a row plant a bad record inside a sound frame.
std::string Doc(const std::string& accounts) {
  return R"({"schema_version":"quinda.account-labels.v1","accounts":{)" + accounts + "}}";
}

class AccountLabelsTest : public ::testing::Test {
 protected:
  std::string Path() const { return folder_ / "account-labels.json"; }
  // The same env goes to the save and to its replace step, so an injected failure can strike the
  // staging, the rename or the folder sync.
  Status Save(std::string_view uuid, std::optional<std::string> label, system_clock::time_point t,
              const StoreEnv& env = {}) {
    return saveAccountLabelAt(
        Context::Background(), Path(), uuid, label, t,
        [&](const std::string& a, const std::string& b) { return replaceFile(a, b, env); }, env);
  }
  Result<AccountLabels> Load() const { return loadAccountLabelsAt(Path()); }

  ConfigFolder folder_;
};

TEST(CleanAccountLabelTest, Candidates) {
  EXPECT_EQ(CleanAccountLabel({"  Ada   Lovelace "}), "Ada Lovelace");
  EXPECT_EQ(CleanAccountLabel({"Ada\xe2\x80\x83Lovelace"}), "Ada Lovelace");  // em space
  // 300 bytes are over the limit of 256, so the next candidate is taken; the line below shows that
  // exactly 256 still pass.
  EXPECT_EQ(CleanAccountLabel({std::string(300, 'x'), "nick-name1"}), "nick-name1");
  EXPECT_EQ(CleanAccountLabel({std::string(256, 'x')}), std::string(256, 'x'));
  // White space alone cleans to an empty text, which counts as no candidate.
  EXPECT_EQ(CleanAccountLabel({" \t\n "}), std::nullopt);
  EXPECT_EQ(CleanAccountLabel({"\xff\xfe", "Grace"}), "Grace");
  EXPECT_EQ(CleanAccountLabel({}), std::nullopt);
  // Escape sequences cannot reach a terminal through a label.
  auto cleaned = CleanAccountLabel({"Eve\x1b[31mRed"});
  ASSERT_TRUE(cleaned);
  // Pins just the absence of the escape byte, not what the sanitiser makes of the rest of the
  // sequence.
  EXPECT_EQ(cleaned->find('\x1b'), std::string::npos);
}

TEST_F(AccountLabelsTest, MissingFileIsEmptyTable) {
  auto got = Load();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(AccountLabelsTest, FileReadingTable) {
  std::string ok_record =
      R"("{11111111-2222-3333-4444-555555555555}":{"label":"Ada","verified_at":"2024-05-06T07:08:09Z"})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: valid
  };
  // The "null label" and "missing label" rows belong together: both decode to nullopt, and only
  // the look at the raw JSON tells them apart. The bad UTF-8 row gets the encoding message rather
  // than the format one, because the bytes are checked before they are parsed. An unknown key
  // fails the strict decode, so it is reported as a bad format and not as a bad record.
  const std::vector<Case> cases = {
      {"empty file", "", "saved account labels have an invalid format"},
      {"empty object", "{}", "saved account labels have an invalid format"},
      {"null", "null", "saved account labels have an invalid format"},
      {"null accounts", R"({"schema_version":"quinda.account-labels.v1","accounts":null})",
       "saved account labels have an invalid format"},
      {"other schema", R"({"schema_version":"quinda.account-labels.v2","accounts":{}})",
       "saved account labels have an invalid format"},
      {"no accounts", Doc(""), ""},
      {"one record", Doc(ok_record), ""},
      {"null label",
       Doc(R"("{11111111-2222-3333-4444-555555555555}":{"label":null,"verified_at":"2024-05-06T07:08:09.5Z"})"),
       ""},
      {"missing label",
       Doc(R"("{11111111-2222-3333-4444-555555555555}":{"verified_at":"2024-05-06T07:08:09Z"})"),
       "saved account labels contain an invalid record"},
      {"upper-case key",
       Doc(R"("{AAAAAAAA-2222-3333-4444-555555555555}":{"label":"Ada","verified_at":"2024-05-06T07:08:09Z"})"),
       "saved account labels contain an invalid record"},
      {"unbraced key",
       Doc(R"("11111111-2222-3333-4444-555555555555":{"label":"Ada","verified_at":"2024-05-06T07:08:09Z"})"),
       "saved account labels contain an invalid record"},
      {"trailing zero fraction",
       Doc(R"("{11111111-2222-3333-4444-555555555555}":{"label":"Ada","verified_at":"2024-05-06T07:08:09.500Z"})"),
       "saved account labels contain an invalid record"},
      {"numeric zero zone",
       Doc(R"("{11111111-2222-3333-4444-555555555555}":{"label":"Ada","verified_at":"2024-05-06T07:08:09+00:00"})"),
       "saved account labels contain an invalid record"},
      {"zero time",
       Doc(R"("{11111111-2222-3333-4444-555555555555}":{"label":"Ada","verified_at":"0001-01-01T00:00:00Z"})"),
       "saved account labels contain an invalid record"},
      {"unclean label",
       Doc(R"("{11111111-2222-3333-4444-555555555555}":{"label":"Ada  L","verified_at":"2024-05-06T07:08:09Z"})"),
       "saved account labels contain an invalid record"},
      {"unknown record key",
       Doc(R"("{11111111-2222-3333-4444-555555555555}":{"label":"Ada","verified_at":"2024-05-06T07:08:09Z","x":1})"),
       "saved account labels have an invalid format"},
      {"invalid utf-8", Doc("\"\xff\":{}"),
       "saved account labels exceed the size or encoding limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row overwrites the file of the row before, so the rows do not depend on their order.
    ASSERT_TRUE(folder_.Write("account-labels.json", c.bytes));
    auto got = Load();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST_F(AccountLabelsTest, ReaderRefusesLinksFoldersAndOversizedFiles) {
  ASSERT_TRUE(folder_.Write("real.json", Doc("")));
  // The link's target is a valid table, so the refusal can come only from the link itself.
  ASSERT_EQ(::symlink((folder_ / "real.json").c_str(), Path().c_str()), 0);
  EXPECT_EQ(Load().error().Message(), "saved account labels are not a bounded regular file");
  ::unlink(Path().c_str());
  ASSERT_EQ(::mkdir(Path().c_str(), 0700), 0);
  EXPECT_EQ(Load().error().Message(), "saved account labels are not a bounded regular file");
  ::rmdir(Path().c_str());
  std::string doc = Doc("");
  // Trailing blanks keep the JSON valid, so size is all that differs: 65537 bytes are one too
  // many, and the 65536 written next are read.
  ASSERT_TRUE(folder_.Write("account-labels.json", doc + std::string(65537 - doc.size(), ' ')));
  EXPECT_EQ(Load().error().Message(), "saved account labels are not a bounded regular file");
  ASSERT_TRUE(folder_.Write("account-labels.json", doc + std::string(65536 - doc.size(), ' ')));
  EXPECT_TRUE(Load());
}

TEST_F(AccountLabelsTest, SaveWritesCanonicalPrivateFile) {
  // This account is saved first, yet comes second in the file, since the table is ordered by key;
  // its upper-case letters are stored in lower case.
  ASSERT_TRUE(Save("{BBBBBBBB-2222-3333-4444-555555555555}", "B<&>", At(1714979289, 500000000)));
  ASSERT_TRUE(Save(kUUID, std::nullopt, At(1714979289)));
  // The whole text is compared, which pins the key order, the null for a missing name, the escapes
  // for '<', '&' and '>', and the fraction written as ".5" without trailing zeros.
  EXPECT_EQ(
      folder_.Read("account-labels.json"),
      R"({"schema_version":"quinda.account-labels.v1","accounts":{)"
      R"("{11111111-2222-3333-4444-555555555555}":{"label":null,"verified_at":"2024-05-06T07:08:09Z"},)"
      R"("{bbbbbbbb-2222-3333-4444-555555555555}":{"label":"B\u003c\u0026\u003e","verified_at":"2024-05-06T07:08:09.5Z"}}})");
  EXPECT_EQ(sys::testing::ModeOf(Path()), 0600);
  EXPECT_EQ(sys::testing::ModeOf(Path() + ".lock"), 0600);
  EXPECT_EQ(sys::testing::ModeOf(folder_.Dir()), 0700);
  // Exactly these two names: a staged file left behind would show up here.
  EXPECT_THAT(folder_.List(),
              ::testing::ElementsAre("account-labels.json", "account-labels.json.lock"));

  // Saving again replaces the record.
  ASSERT_TRUE(Save(kUUID, "Ada", At(1714979300)));
  auto got = Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(kUUID).Label, "Ada");
  // 1714979300 is 11 seconds after the first observation at 07:08:09, hence 07:08:20.
  EXPECT_EQ(got->at(kUUID).VerifiedAt, "2024-05-06T07:08:20Z");
}

TEST_F(AccountLabelsTest, SaveRefusesWhatIsNotClean) {
  const char* msg = "account label needs a verified UUID, clean name and observation time";
  EXPECT_EQ(Save(kUUID, " Ada", At(1)).error().Message(), msg);
  EXPECT_EQ(Save(kUUID, "Ada  Lovelace", At(1)).error().Message(), msg);
  EXPECT_EQ(Save(kUUID, "", At(1)).error().Message(), msg);
  // The UUID without its braces is refused, not completed.
  EXPECT_EQ(Save("11111111-2222-3333-4444-555555555555", "Ada", At(1)).error().Message(), msg);
  // The refused saves must not have created the file.
  EXPECT_EQ(folder_.Read("account-labels.json"), "<unreadable>");
  // The name refused above is accepted once it has been cleaned, which is the order a caller has
  // to keep.
  EXPECT_TRUE(Save(kUUID, *CleanAccountLabel({"Ada  Lovelace"}), At(1)));
}

TEST_F(AccountLabelsTest, EvictionRemovesTheOldestObservation) {
  // A full table written directly (saving 128 times would sync 128 times);
  // accounts 0 and 1 share the oldest time, so the smaller UUID goes first.
  accountLabelsDocument full{std::string(kAccountLabelsSchema), AccountLabels{}};
  // The time is built from i: 2 gives 22:00:02, 61 gives 22:01:01 and 127 gives 22:02:07. Both 0
  // and 1 give 22:00:00, the tie that the UUID has to break.
  for (int i = 0; i < 128; ++i) {
    (*full.Accounts)[UUIDNumber(i)] =
        AccountLabelRecord{fmt::format("user {}", i),
                           fmt::format("2023-11-14T22:{:02d}:{:02d}Z", i / 60, i < 2 ? 0 : i % 60)};
  }
  // Written without HTML escaping, unlike a real save; the names hold nothing to escape, and the
  // reader does not ask for one exact spelling.
  ASSERT_TRUE(folder_.Write("account-labels.json", json::Write(json::Encode(full))));
  ASSERT_EQ(Load()->size(), 128u);

  // The 129th account forces one out. Its time is later than all the others, so the choice falls
  // between the two that share the oldest.
  ASSERT_TRUE(Save(UUIDNumber(500), "newest", At(1800000000)));
  auto got = Load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 128u);
  EXPECT_FALSE(got->contains(UUIDNumber(0)));
  EXPECT_TRUE(got->contains(UUIDNumber(1)));
  EXPECT_TRUE(got->contains(UUIDNumber(500)));

  // One older than every other completes but is not kept.
  ASSERT_TRUE(Save(UUIDNumber(600), "oldest", At(1600000000)));
  got = Load();
  EXPECT_EQ(got->size(), 128u);
  // The time 1600000000 lies in 2020, before all the records from 2023, so the account just added
  // is the one evicted and the save still succeeds.
  EXPECT_FALSE(got->contains(UUIDNumber(600)));
  EXPECT_TRUE(got->contains(UUIDNumber(1)));

  // Replacing an existing account's record evicts nothing.
  ASSERT_TRUE(Save(UUIDNumber(1), "renamed", At(1900000000)));
  got = Load();
  // Setting a key that is there keeps the size at 128, so the eviction is not reached.
  EXPECT_EQ(got->size(), 128u);
  EXPECT_EQ(got->at(UUIDNumber(1)).Label, "renamed");
}

TEST_F(AccountLabelsTest, LockFailures) {
  {
    SCOPED_TRACE("lock is a folder");
    folder_.Make();
    // A folder at the lock's path is refused by the look that comes before the lock is taken.
    ASSERT_EQ(::mkdir((Path() + ".lock").c_str(), 0700), 0);
    EXPECT_EQ(Save(kUUID, "Ada", At(1)).error().Message(),
              "account label lock is not a regular file");
    ::rmdir((Path() + ".lock").c_str());
  }
  {
    SCOPED_TRACE("lock is busy");
    ASSERT_TRUE(folder_.Write("account-labels.json.lock", ""));
    // Must stay held until the block ends, as the save below is meant to find the lock taken.
    auto held = sys::TryLock(Path() + ".lock", sys::LockMode::kExclusive);
    ASSERT_TRUE(held);
    CountingSleeper sleeper(kConfigLockRetry, 4);
    StoreEnv env;
    env.sleeper = &sleeper;
    auto s = Save(kUUID, "Ada", At(1), env);
    ASSERT_FALSE(s);
    // The parent context is Background, without a deadline, so the error stems from the one-second
    // limit that the save sets itself.
    EXPECT_TRUE(s.error().Is(DeadlineExceeded()));
    EXPECT_EQ(folder_.Read("account-labels.json"), "<unreadable>");
  }
}

TEST_F(AccountLabelsTest, FailuresBeforeTheRenameKeepTheFile) {
  ASSERT_TRUE(Save(kUUID, "Ada", At(1)));
  std::string before = folder_.Read("account-labels.json");
  {
    SCOPED_TRACE("file broken while staging");
    sys::InjectFileOps ops;
    // The hook spoils the labels file when the staged copy is synced, after the first load has
    // passed. It is therefore the second look, just before the rename, that must notice.
    ops.before = [&](sys::InjectFileOps::Op op, const std::string&) {
      if (op == sys::InjectFileOps::Op::kSync) folder_.Write("account-labels.json", "{}");
    };
    StoreEnv env;
    env.ops = &ops;
    EXPECT_EQ(Save(kUUID, "Bob", At(2), env).error().Message(),
              "saved account labels have an invalid format");
    // The broken content is kept: the save did not put its own table over a file it could not
    // read.
    EXPECT_EQ(folder_.Read("account-labels.json"), "{}");
    ASSERT_TRUE(folder_.Write("account-labels.json", before));
  }
  {
    SCOPED_TRACE("rename fails");
    // Calls the save directly, because the fixture's Save has no way to pass a replace step of its
    // own.
    auto s = saveAccountLabelAt(
        Context::Background(), Path(), kUUID, "Bob", At(2),
        [](const std::string&, const std::string&) -> Status { return Fail("no rename"); });
    EXPECT_EQ(s.error().Message(), "no rename");
    EXPECT_EQ(folder_.Read("account-labels.json"), before);
  }
  {
    SCOPED_TRACE("folder sync fails after the rename");
    sys::InjectFileOps ops;
    // The folder sync runs after the rename, so here the save reports an error while the new label
    // is already in the file. This is the one block where the old content is not kept.
    ops.fail[sys::InjectFileOps::Op::kSyncDir] = Error::Msg("sync failed");
    StoreEnv env;
    env.ops = &ops;
    EXPECT_EQ(Save(kUUID, "Bob", At(2), env).error().Message(), "sync failed");
    EXPECT_EQ(Load()->at(kUUID).Label, "Bob");
  }
  // Covers all three blocks at once: the staged file is gone whether the save stopped before the
  // rename or after it.
  for (const auto& name : folder_.List())
    EXPECT_FALSE(name.starts_with(".account-labels-")) << name;
}

}  // namespace
}  // namespace quinda::config

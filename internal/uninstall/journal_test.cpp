/*
 * Drives the saving, loading and validating of the cleanup journal against real files in a fixture
 * home. The fixture builds one journal that passes validation; the tests then change that journal,
 * the file on disk or the mode of its folder, and check the outcome. Refusals are expected as
 * errCleanupUnverified, a missing journal as a not-exist error, and an injected failure under its
 * own message. Where a save fails, the tests also check what it left on disk.
 */
#include "internal/uninstall/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/sys/error.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/testing.hpp"

namespace quinda::uninstall {
namespace {

using testing::fixtureHome;

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Dir("config/quinda");
    home_.Write("config/quinda/config.json", testing::kValidConfig);
    j_.owner_uid = static_cast<int64_t>(::getuid());
    j_.config_root = home_.Config();
    j_.cache_root = home_.Cache();
    // The entry is a snapshot of the file just written, so its inode, size and hash are real and
    // the journal validates until a test changes it.
    auto entry = snapshotCleanupPath(home_.Config() + "/config.json", true);
    ASSERT_TRUE(entry) << entry.error().Message();
    j_.entries = {*entry};
  }
  std::string path() const { return home_.Config() + "/uninstall-progress.json"; }
  // Tests the prefix alone, so it also catches a leftover whose remaining characters
  // journalTemporaryName would not accept.
  bool noTemporaries() const {
    for (const std::string& name : sys::testing::ListDir(home_.Config())) {
      if (name.rfind(".cleanup-", 0) == 0) return false;
    }
    return true;
  }
  fixtureHome home_;
  cleanupJournal j_;
};

TEST_F(Journal, SavesLoadsAndChangesOnlyItsPhase) {
  ASSERT_TRUE(saveCleanupJournal(j_));
  EXPECT_EQ(sys::testing::ModeOf(path()), 0600);
  auto loaded = loadCleanupJournal(home_.Config());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(sameJournal(*loaded, j_));
  // Roots, entries and stores stay as they were, so this save may replace the journal already on
  // disk.
  j_.phase = "user_files";
  ASSERT_TRUE(saveCleanupJournal(j_));
  EXPECT_EQ(loadCleanupJournal(home_.Config())->phase, "user_files");
  const std::string before = sys::testing::ReadFile(path());
  // Keeps the phase now on disk, so the added entry is the one difference. That entry gets its own
  // path below the cache root, so neither a duplicate path nor a path outside the roots can
  // explain the refusal.
  cleanupJournal more = j_;
  more.custom = {};
  more.entries.push_back(more.entries[0]);
  more.entries[1].path = home_.Cache() + "/x";
  EXPECT_TRUE(saveCleanupJournal(more).error().Is(errCleanupUnverified()));
  EXPECT_EQ(sys::testing::ReadFile(path()), before);
  EXPECT_TRUE(noTemporaries());
}

TEST_F(Journal, ValidationRules) {
  struct Case {
    const char* name;
    std::function<void(cleanupJournal&)> change;
  };
  const std::vector<Case> cases = {
      {"schema", [](cleanupJournal& j) { j.schema_version = "quinda.uninstall-progress.v2"; }},
      {"owner", [](cleanupJournal& j) { j.owner_uid += 1; }},
      {"phase", [](cleanupJournal& j) { j.phase = "done"; }},
      {"nested roots", [](cleanupJournal& j) { j.cache_root = j.config_root + "/cache"; }},
      {"inode zero", [](cleanupJournal& j) { j.entries[0].inode = 0; }},
      {"negative size", [](cleanupJournal& j) { j.entries[0].size = -1; }},
      {"sibling of the cache root",
       [](cleanupJournal& j) { j.entries[0].path = j.cache_root + "x/file"; }},
      {"custom without entry", [](cleanupJournal& j) { j.custom = {"/elsewhere.json"}; }},
      {"store inside a root",
       [](cleanupJournal& j) {
         // The store and its identity carry the same path, so the two lists agree with each other
         // and the case is about where the keychain lies.
         j.stores = {{j.config_root + "/k", "present", "namespace_present"}};
         j.store_identities = {j.entries[0]};
         j.store_identities[0].path = j.config_root + "/k";
       }},
      {"the journal itself",
       [](cleanupJournal& j) { j.entries[0].path = j.config_root + "/uninstall-progress.json"; }},
  };
  // The unchanged journal has to pass first, or the refusals below would say nothing about the
  // rule each case breaks.
  ASSERT_TRUE(validateJournal(j_));
  // A device number of 0 is accepted, unlike the inode number 0 among the cases.
  cleanupJournal zero_device = j_;
  zero_device.entries[0].device = 0;
  EXPECT_TRUE(validateJournal(zero_device));
  for (const Case& c : cases) {
    cleanupJournal j = j_;
    c.change(j);
    EXPECT_TRUE(validateJournal(j).error().Is(errCleanupUnverified())) << c.name;
  }
  // The two paths have equal length and differ in the last letter, so neither contains the other.
  // In the next pair the second continues the first after a slash, which is nesting.
  EXPECT_TRUE(validRootPair("/a/quinda", "/a/quindb"));
  EXPECT_FALSE(validRootPair("/a/quinda", "/a/quinda/cache"));
}

TEST_F(Journal, UnsafeFilesAndFoldersAreRefused) {
  ASSERT_TRUE(saveCleanupJournal(j_));
  // The content is still the valid journal; read permission for group and others is enough to have
  // it refused.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  EXPECT_TRUE(loadCleanupJournal(home_.Config()).error().Is(errCleanupUnverified()));
  ::unlink(path().c_str());
  EXPECT_TRUE(sys::IsNotExist(loadCleanupJournal(home_.Config()).error()));
  home_.Write("elsewhere.json", "{}");
  ASSERT_EQ(::symlink(home_.Path("elsewhere.json").c_str(), path().c_str()), 0);
  EXPECT_TRUE(loadCleanupJournal(home_.Config()).error().Is(errCleanupUnverified()));
  ::unlink(path().c_str());
  // The key "phase" appears twice with different values. Keeping either one would mean guessing
  // where to resume, so the text has to be refused.
  home_.Write("config/quinda/uninstall-progress.json",
              R"({"schema_version":"quinda.uninstall-progress.v1","phase":"credentials",)"
              R"("phase":"user_files"})");
  EXPECT_TRUE(loadCleanupJournal(home_.Config()).error().Is(errCleanupUnverified()));
  ::unlink(path().c_str());
  ASSERT_EQ(::chmod(home_.Config().c_str(), 0755), 0);
  EXPECT_TRUE(saveCleanupJournal(j_).error().Is(errCleanupUnverified()));
  EXPECT_FALSE(sys::Lstat(path()));
}

TEST_F(Journal, AFailedStepLeavesThePreviousJournalAndNoTemporaryFile) {
  ASSERT_TRUE(saveCleanupJournal(j_));
  const std::string before = sys::testing::ReadFile(path());
  cleanupJournal next = j_;
  next.phase = "finalizing";
  // Both hooks fail after the bytes are in the temporary file and before it takes the final name,
  // so each save has a file to clean up while the old journal is still in place.
  journalOps fail_sync;
  fail_sync.write_sync = [](int) -> Status { return Fail("sync failed"); };
  EXPECT_EQ(saveCleanupJournal(next, fail_sync).error().Message(), "sync failed");
  journalOps fail_rename;
  fail_rename.rename = [](int) -> Status { return Fail("rename failed"); };
  EXPECT_EQ(saveCleanupJournal(next, fail_rename).error().Message(), "rename failed");
  EXPECT_EQ(sys::testing::ReadFile(path()), before);
  // A journal that appears while a first save runs stays untouched.
  ::unlink(path().c_str());
  journalOps appear;
  // The old journal is gone, so this is a first save, and the hook puts a foreign file at the
  // final name while the temporary already exists. A plain rename would overwrite that file, so
  // the save has to notice it and fail.
  appear.write_sync = [this](int) -> Status {
    sys::testing::WriteFile(path(), "another", 0600);
    return {};
  };
  EXPECT_TRUE(saveCleanupJournal(j_, appear).error().Is(errCleanupUnverified()));
  EXPECT_EQ(sys::testing::ReadFile(path()), "another");
  EXPECT_TRUE(noTemporaries());
}

}  // namespace
}  // namespace quinda::uninstall

/*
 * Runs connection file reading, digests and guarded replacement against files on disk, checking
 * both the error record and what is left in the folder. Each fixture test starts with agent.json
 * holding kOld, whose digest is what a caller must present to replace it. Most replacements go
 * through the fixture's Replace helper, which supplies a passing check and the default file steps
 * unless a test gives its own. Tests that swap in a step or act inside the check place a failure
 * or an outside edit at one exact point of the sequence.
 */
#include "internal/config/connection_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/clierr/error.hpp"
#include "internal/config/side_file_testing.hpp"
#include "internal/sys/lock.hpp"

namespace quinda::config {
namespace {

using namespace quinda::config::testing;

// The two texts must differ, because the tests tell from the content alone whether a replacement
// took place.
constexpr const char* kOld = R"({"schema_version":"quinda.mcp-config.v2"})";
constexpr const char* kNew = R"({"schema_version":"quinda.mcp-config.v2","x":1})";

class ConnectionFilesTest : public ::testing::Test {
 protected:
  // Mode 0644 is wider than the 0600 expected after a replacement, so the mode check there cannot
  // pass on an untouched file.
  void SetUp() override { ASSERT_TRUE(folder_.Write("agent.json", kOld, 0644)); }
  std::string Path() const { return folder_ / "agent.json"; }
  // The suffix is spelled out here, so a change to kConnectionLockSuffix makes the lock tests fail
  // instead of following along.
  std::string Lock() const { return Path() + ".edit.lock"; }
  // Default steps with a sleeper that ends the lock wait after a few tries.
  ConnectionFileSteps Steps() {
    ConnectionFileSteps s = defaultConnectionFileSteps();
    // The steps keep a pointer to the fixture's sleeper, so they must not outlive the test, and
    // its wait count can be read afterwards.
    s.sleeper = &sleeper_;
    return s;
  }
  // Calls the overload that takes steps, with a background context. A test that needs to cancel
  // the context has to call replaceConnectionFile itself.
  ConnectionReplace Replace(
      std::string_view digest, std::string_view bytes,
      ConnectionCheck check = [](const Context&) -> Status { return {}; },
      std::optional<ConnectionFileSteps> steps = std::nullopt) {
    return replaceConnectionFile(Context::Background(), Path(), digest, bytes, check,
                                 steps ? *steps : Steps());
  }
  // Names of staged files still in the folder. An empty result after a replacement means the
  // staged file was renamed into place, removed, or never made.
  std::vector<std::string> Staged() const {
    std::vector<std::string> out;
    for (const auto& n : folder_.List()) {
      if (n.starts_with(".mcp-edit-")) out.push_back(n);
    }
    return out;
  }

  ConfigFolder folder_;
  CountingSleeper sleeper_{kConnectionLockRetry, 3};
  // Computed from the constant, not from the file, so it stays the digest of kOld even after a
  // test changes agent.json.
  const std::string digest_ = ConnectionFileDigest(kOld);
};

TEST(ConnectionFileDigestTest, IsLowerHexSHA256) {
  EXPECT_EQ(ConnectionFileDigest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ConnectionFileDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ConnectionFilesTest, ReadingTable) {
  struct Case {
    const char* name;
    // Runs after agent.json has been written afresh, so each case changes a readable ordinary
    // file.
    std::function<void()> setup;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { ::unlink(Path().c_str()); }, "connection_file_not_found",
       "The connection file was not found. Check its name or --config-file path."},
      {"symlink to a valid file",
       [&] {
         // The link's target is a valid file, so the refusal can come from the link alone and not
         // from the content.
         folder_.Write("real.json", kOld);
         ::unlink(Path().c_str());
         ::symlink((folder_ / "real.json").c_str(), Path().c_str());
       },
       "connection_file_invalid",
       "Choose an ordinary connection file of at most 64 KiB, not a symlink."},
      {"folder",
       [&] {
         ::unlink(Path().c_str());
         ::mkdir(Path().c_str(), 0700);
       },
       "connection_file_invalid",
       "Choose an ordinary connection file of at most 64 KiB, not a symlink."},
      {"65537 bytes", [&] { folder_.Write("agent.json", std::string(65537, 'x')); },
       "connection_file_invalid",
       "Choose an ordinary connection file of at most 64 KiB, not a symlink."},
      {"unreadable", [&] { ::chmod(Path().c_str(), 0); }, "connection_file_invalid",
       "The connection file cannot be opened. Check its file permissions."},
  };
  for (const auto& c : cases) {
    // Both removals run because the case before may have left a folder, a link or a file. The call
    // that does not fit simply fails, and the write below then finds the name free.
    SCOPED_TRACE(c.name);
    ::rmdir(Path().c_str());
    ::unlink(Path().c_str());
    ASSERT_TRUE(folder_.Write("agent.json", kOld));
    c.setup();
    if (std::string(c.name) == "unreadable" && ::geteuid() == 0) continue;  // root reads anyway
    auto got = ReadConnectionFile(Path());
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), c.code);
    EXPECT_EQ(clierr::Find(got.error())->Message, c.message);
    EXPECT_EQ(clierr::Exit(got.error()), c.code == "connection_file_not_found" ? 5 : 2);
  }
  ::rmdir(Path().c_str());
  ::unlink(Path().c_str());
  // The accepted side of the limit: 65536 bytes are read whole, while the 65537 bytes in the table
  // are refused. An empty file is a successful read, although empty content is refused as a
  // replacement.
  ASSERT_TRUE(folder_.Write("agent.json", std::string(65536, 'x')));
  EXPECT_EQ(ReadConnectionFile(Path()).value().size(), 65536u);
  ASSERT_TRUE(folder_.Write("agent.json", ""));
  EXPECT_EQ(ReadConnectionFile(Path()).value(), "");
}

TEST_F(ConnectionFilesTest, ReplacesAGuardedFile) {
  int checks = 0;
  auto got = Replace(digest_, kNew, [&](const Context& ctx) -> Status {
    ++checks;
    // The helper passes a background context, so the deadline seen here is set by the replacement.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return {};
  });
  ASSERT_FALSE(got.error) << got.error.Message();
  EXPECT_TRUE(got.replaced);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(folder_.Read("agent.json"), kNew);
  EXPECT_EQ(sys::testing::ModeOf(Path()), 0600);
  EXPECT_EQ(sys::testing::ModeOf(Lock()), 0600);
  EXPECT_TRUE(Staged().empty());
  // The lock stays and is usable for the next edit.
  auto again = Replace(ConnectionFileDigest(kNew), std::string(65536, ' '));
  // This edit presents the digest of kNew, which the file now holds; digest_ would be stale. Its
  // content is 65536 spaces, the largest size allowed and no JSON at all, so both the size limit
  // and the lack of parsing are covered.
  EXPECT_FALSE(again.error) << again.error.Message();
}

TEST_F(ConnectionFilesTest, RefusedInputs) {
  struct Case {
    const char* name;
    std::string digest;
    std::string bytes;
    bool with_check;
    std::string code;
  };
  // The same hash value in capitals must count as a different digest, since digests are compared
  // as exact text.
  std::string upper = digest_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"empty content", digest_, "", true, "connection_file_invalid"},
      {"content over 64 KiB", digest_, std::string(65537, 'x'), true, "connection_file_invalid"},
      {"no check", digest_, kNew, false, "connection_file_invalid"},
      {"other digest", ConnectionFileDigest("x"), kNew, true, "connection_file_changed"},
      {"upper-case digest", upper, kNew, true, "connection_file_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left empty when with_check is false. It is passed explicitly, so the helper's passing
    // default does not hide the missing check.
    ConnectionCheck check;
    if (c.with_check) check = [](const Context&) -> Status { return {}; };
    auto got = Replace(c.digest, c.bytes, check);
    EXPECT_EQ(CodeOf(got.error), c.code);
    EXPECT_FALSE(got.replaced);
    EXPECT_EQ(folder_.Read("agent.json"), kOld);
  }
  EXPECT_EQ(clierr::Exit(Replace(ConnectionFileDigest("x"), kNew).error), 6);
}

TEST_F(ConnectionFilesTest, BusyLockFailsAndLeavesTheFile) {
  // The lock file is created with mode 0600 first, because a lock open to others is refused as
  // connection_file_invalid before the test could see a busy one.
  ASSERT_TRUE(folder_.Write("agent.json.edit.lock", "", 0600));
  auto held = sys::TryLock(Lock(), sys::LockMode::kExclusive);
  ASSERT_TRUE(held);
  bool checked = false;
  auto got = Replace(digest_, kNew, [&](const Context&) -> Status {
    checked = true;
    return {};
  });
  EXPECT_EQ(CodeOf(got.error), "connection_file_busy");
  EXPECT_EQ(clierr::Exit(got.error), 6);
  EXPECT_EQ(clierr::Find(got.error)->Message,
            "Another edit may be in progress. Inspect the connection and try again after it "
            "finishes.");
  EXPECT_FALSE(got.replaced);
  // The caller's check must not run without the lock, since its answer could be out of date by the
  // time the lock is free.
  EXPECT_FALSE(checked);
  // Three is the limit given to sleeper_ in the fixture.
  EXPECT_EQ(sleeper_.waits, 3);
  EXPECT_EQ(folder_.Read("agent.json"), kOld);
  EXPECT_TRUE(Staged().empty());
}

TEST_F(ConnectionFilesTest, FileChangedUnderTheLockOrAfterStaging) {
  {
    SCOPED_TRACE("changed by the check (a writer without the lock)");
    auto got = Replace(digest_, kNew, [&](const Context&) -> Status {
      // The digest still matched when the replacement began, so this edit is noticed only if the
      // file is compared again after the check returns.
      folder_.Write("agent.json", "edited elsewhere");
      return {};
    });
    EXPECT_EQ(CodeOf(got.error), "connection_file_changed");
    EXPECT_FALSE(got.replaced);
    EXPECT_EQ(folder_.Read("agent.json"), "edited elsewhere");
    EXPECT_TRUE(Staged().empty());
    // Puts kOld back so that digest_ matches again for the next block.
    ASSERT_TRUE(folder_.Write("agent.json", kOld));
  }
  {
    SCOPED_TRACE("changed while staging");
    ConnectionFileSteps s = Steps();
    s.stage = [&](const std::string& dir, std::string_view bytes) {
      // Stages the real file first and edits agent.json afterwards, which puts the change between
      // staging and the rename. The staged file then exists and has to be removed on refusal.
      auto staged = stageConnectionFile(dir, bytes);
      folder_.Write("agent.json", "edited elsewhere");
      return staged;
    };
    auto got = Replace(
        digest_, kNew, [](const Context&) -> Status { return {}; }, s);
    EXPECT_EQ(CodeOf(got.error), "connection_file_changed");
    EXPECT_EQ(folder_.Read("agent.json"), "edited elsewhere");
    EXPECT_TRUE(Staged().empty());
  }
}

TEST_F(ConnectionFilesTest, CheckFunctionFailuresStopBeforeStaging) {
  bool staged = false;
  ConnectionFileSteps s = Steps();
  s.stage = [&](const std::string& dir, std::string_view bytes) {
    staged = true;
    return stageConnectionFile(dir, bytes);
  };
  auto refused = Replace(
      digest_, kNew,
      [](const Context&) -> Status {
        return clierr::Fail(clierr::New("profile_changed", "login changed", 6));
      },
      s);
  // The check's own error code reaches the caller unchanged.
  EXPECT_EQ(CodeOf(refused.error), "profile_changed");
  EXPECT_FALSE(staged);

  // A check that returns after the context has ended stops the replacement
  // before the rename.
  Context parent = Context::Background().WithCancel();
  auto late = replaceConnectionFile(
      parent, Path(), digest_, kNew,
      [&](const Context&) -> Status {
        // The check cancels the context yet reports success, so the stop can come only from the
        // replacement looking at the context again.
        parent.Cancel();
        return {};
      },
      Steps());
  EXPECT_TRUE(late.error.Is(Canceled()));
  EXPECT_EQ(clierr::Exit(late.error), 130);
  EXPECT_FALSE(late.replaced);
  EXPECT_EQ(folder_.Read("agent.json"), kOld);
  EXPECT_TRUE(Staged().empty());
}

TEST_F(ConnectionFilesTest, EditLockChecks) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not private",
       [&] {
         // The lock is made private and then opened to group reading, so the mode is 0640 whatever
         // the umask.
         folder_.Write("agent.json.edit.lock", "", 0600);
         ::chmod(Lock().c_str(), 0640);
       },
       "The existing connection edit lock is not private. Check its permissions before editing."},
      {"folder", [&] { ::mkdir(Lock().c_str(), 0700); },
       "The connection edit lock is not an ordinary file."},
      {"symlink", [&] { ::symlink((folder_ / "agent.json").c_str(), Lock().c_str()); },
       "The connection edit lock is not an ordinary file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Lock().c_str());
    ::rmdir(Lock().c_str());
    c.setup();
    auto got = Replace(digest_, kNew);
    EXPECT_EQ(CodeOf(got.error), "connection_file_invalid");
    ASSERT_NE(clierr::Find(got.error), nullptr);
    EXPECT_EQ(clierr::Find(got.error)->Message, c.message);
    EXPECT_EQ(folder_.Read("agent.json"), kOld);
  }
}

TEST_F(ConnectionFilesTest, ReplacingALinkIsRefused) {
  folder_.Write("real.json", kOld);
  ::unlink(Path().c_str());
  ::symlink((folder_ / "real.json").c_str(), Path().c_str());
  // digest_ matches the bytes behind the link, so the digest cannot be the reason for the refusal.
  auto got = Replace(digest_, kNew);
  EXPECT_EQ(clierr::Find(got.error)->Message,
            "Choose an ordinary connection file of at most 64 KiB, not a symlink.");
  EXPECT_EQ(folder_.Read("real.json"), kOld);
}

TEST_F(ConnectionFilesTest, FileStepFailures) {
  {
    SCOPED_TRACE("staging fails");
    ConnectionFileSteps s = Steps();
    s.stage = [](const std::string&, std::string_view) -> Result<std::string> {
      return Fail("disk full");
    };
    auto got = Replace(
        digest_, kNew, [](const Context&) -> Status { return {}; }, s);
    EXPECT_EQ(CodeOf(got.error), "connection_save_failed");
    EXPECT_EQ(clierr::Find(got.error)->Message,
              "The connection was not saved. Check free disk space and directory permissions, "
              "then inspect it before trying again.");
    EXPECT_FALSE(got.replaced);
  }
  {
    SCOPED_TRACE("rename fails");
    ConnectionFileSteps s = Steps();
    // Staging is real here, so a staged file exists when the rename fails and must be cleaned up.
    s.rename = [](const std::string&, const std::string&) -> Status { return Fail("no rename"); };
    auto got = Replace(
        digest_, kNew, [](const Context&) -> Status { return {}; }, s);
    EXPECT_EQ(CodeOf(got.error), "connection_save_failed");
    EXPECT_FALSE(got.replaced);
    EXPECT_EQ(folder_.Read("agent.json"), kOld);
    EXPECT_TRUE(Staged().empty());
  }
  {
    SCOPED_TRACE("folder sync fails");
    ConnectionFileSteps s = Steps();
    // The sync comes after the rename, so kNew is already in place: replaced is true beside an
    // error, and a caller must not take the error to mean that the old file remains. This block
    // comes last because agent.json no longer matches digest_ after it.
    s.sync_dir = [](const std::string&) -> Status { return Fail("sync failed"); };
    auto got = Replace(
        digest_, kNew, [](const Context&) -> Status { return {}; }, s);
    EXPECT_EQ(CodeOf(got.error), "connection_save_durability_unknown");
    EXPECT_EQ(clierr::Exit(got.error), 10);
    EXPECT_TRUE(got.replaced);
    EXPECT_EQ(folder_.Read("agent.json"), kNew);
  }
}

}  // namespace
}  // namespace quinda::config

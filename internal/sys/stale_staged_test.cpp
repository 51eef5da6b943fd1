#include "internal/sys/stale_staged.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/fd.hpp"
#include "internal/sys/lock.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/sleeper.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testing::ListDir;
using testsupport::TempDir;

// Dated before this process started, as a killed earlier writer leaves it.
void Age(const std::string& path) {
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Only the writer's own names, plain files of its user, older than the
// process, go; the folder's other files, what another writer still at work
// staged since this process started, and what is no plain file of the user
// are left.
TEST(RemoveStaleTemporaries, TakesOnlyTheWritersOwnStaleFiles) {
  TempDir dir;
  const std::string d = dir.Path();
  struct Entry {
    std::string name;
    bool old;
    bool gone;
  };
  const std::vector<Entry> files = {
      {".config-v2-123", true, true},       {".config-v2-456", false, false},
      {".config-v2-12x", true, false},      {".config-v2-", true, false},
      {".account-labels-789", true, false}, {"config.json", true, false},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(testing::WriteFile(d + "/" + f.name, "x", 0600));
    if (f.old) Age(d + "/" + f.name);
  }
  ASSERT_EQ(::mkdir((d + "/.config-v2-999").c_str(), 0700), 0);
  Age(d + "/.config-v2-999");
  ASSERT_EQ(::symlink("config.json", (d + "/.config-v2-777").c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_TRUE(testing::WriteFile(d + "/.config-v2-555", "x", 0600));
    ASSERT_EQ(::chown((d + "/.config-v2-555").c_str(), 4242, 4242), 0);
    Age(d + "/.config-v2-555");
  }

  ASSERT_TRUE(RemoveStaleTemporaries(d, ".config-v2-"));
  const auto left = ListDir(d);
  for (const auto& f : files) {
    EXPECT_EQ(std::find(left.begin(), left.end(), f.name) == left.end(), f.gone) << f.name;
  }
  for (const char* kept : {".config-v2-999", ".config-v2-777"}) {
    EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end()) << kept;
  }
  if (::geteuid() == 0) {
    EXPECT_NE(std::find(left.begin(), left.end(), ".config-v2-555"), left.end());
  }
  EXPECT_TRUE(RemoveStaleTemporaries(d + "/missing", ".config-v2-"));
}

TEST(RemoveStaleStagedAt, ReportsForeignNamesOfItsKind) {
  TempDir dir;
  const std::string d = dir.Path();
  ASSERT_EQ(::mkdir((d + "/.cleanup-1").c_str(), 0700), 0);
  ASSERT_TRUE(testing::WriteFile(d + "/.cleanup-2", "x", 0600));
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  StaleStagedFiles which;
  which.ours = [](std::string_view n) { return n.starts_with(".cleanup-"); };
  which.owner = ::geteuid();
  auto swept = RemoveStaleStagedAt(fd.Get(), d, which);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->removed, 1);
  EXPECT_EQ(swept->foreign, std::vector<std::string>{".cleanup-1"});
}

// Every EnterStagingFolder of these tests runs on a thread of its own with a
// bound that no try of the folder comes near: a writer that asks the kernel
// to wait for a folder another holder keeps (a process, or a writer still
// inside) waits there for ever, where no signal ends it. Past the bound the
// test fails naming that promise, and letGo releases what holds the folder,
// so that the test ends in seconds instead of at the watchdog.
Result<StagingFolder> enterWithin(const Context& ctx, const std::string& d,
                                  const std::function<void()>& letGo,
                                  Sleeper& sleeper = RealSleeper()) {
  std::promise<Result<StagingFolder>> done;
  std::future<Result<StagingFolder>> result = done.get_future();
  std::thread writer(
      [&] { done.set_value(EnterStagingFolder(ctx, d, ".quinda-output-", sleeper)); });
  if (result.wait_for(testsupport::Scaled(std::chrono::seconds(3))) != std::future_status::ready) {
    ADD_FAILURE() << "the writer waited inside the kernel for a folder another holder keeps; "
                     "every try of the folder must give way at once";
    letGo();
    if (result.wait_for(testsupport::Scaled(std::chrono::seconds(3))) !=
        std::future_status::ready) {
      // Nothing the test holds keeps it: the thread cannot be ended, so the
      // run is, with the promise it broke.
      std::fprintf(stderr, "the writer still waits inside the kernel for %s\n", d.c_str());
      std::_Exit(1);
    }
  }
  writer.join();
  return result.get();
}

// What lets go of a folder: a holder's descriptor, unlocked.
std::function<void()> unlock(int holder) {
  return [holder] { (void)::flock(holder, LOCK_UN); };
}
const std::function<void()> kNothingHolds = [] {};

// While one writer is inside the folder no other writer sweeps it, so the
// first one's staged file stays however old it is; the first writer alone
// takes what a dead one left.
TEST(EnterStagingFolder, SweepsOnlyWhenNoOtherWriterIsInside) {
  TempDir dir;
  const std::string d = dir.Path();
  const Context bg = Context::Background();
  const std::string left = d + "/.quinda-output-1", live = d + "/.quinda-output-2";
  ASSERT_TRUE(testing::WriteFile(left, "x", 0600));
  Age(left);
  auto first = enterWithin(bg, d, kNothingHolds);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Held());
  EXPECT_NE(::access(left.c_str(), F_OK), 0);

  ASSERT_TRUE(testing::WriteFile(live, "x", 0600));
  Age(live);
  auto second = enterWithin(bg, d, [&] { first->Leave(); });
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Held());
  EXPECT_EQ(::access(live.c_str(), F_OK), 0);
  second->Leave();
  EXPECT_EQ(::access(live.c_str(), F_OK), 0);

  first->Leave();
  auto third = enterWithin(bg, d, kNothingHolds);
  EXPECT_NE(::access(live.c_str(), F_OK), 0);
  auto missing = enterWithin(bg, d + "/missing", kNothingHolds);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Held());
}

// Another process that holds the folder (the shell's `flock dir cmd`) keeps
// a writer waiting only as long as its context runs: the wait goes in steps,
// is told once after a second with the folder's path, and ends with the
// context's error; once the holder lets go the folder is entered.
TEST(EnterStagingFolder, AForeignHoldIsWaitedForOnlyWhileTheContextRuns) {
  TempDir dir;
  const std::string d = dir.Path();
  ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  UniqueFd holder(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(holder.Valid());
  ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);

  Context ctx = Context::Background().WithCancel();
  testsupport::RecordingSleeper sleeper;
  // Past the bound of a folder others can open: one only this user can open
  // is waited for as long as the context runs.
  const int cancelAt = static_cast<int>(kStagingWaitBound / kStagingRetry) + 30;
  sleeper.OnSleep([&](const Context&, int n) -> Status {
    if (n == cancelAt) ctx.Cancel();
    return {};
  });
  std::vector<std::string> told;
  SetLockWaitNotice([&](const LockWait& wait) {
    if (wait.kind == LockWait::Kind::kFolder) told.push_back(wait.path);
  });
  auto entered = enterWithin(ctx, d, unlock(holder.Get()), sleeper);
  SetLockWaitNotice({});
  ASSERT_FALSE(entered);
  EXPECT_TRUE(entered.error().Is(Canceled()));
  EXPECT_EQ(sleeper.Count(), cancelAt);
  EXPECT_EQ(sleeper.Waits().front(), kStagingRetry);
  EXPECT_EQ(told, std::vector<std::string>{d});

  ASSERT_EQ(::flock(holder.Get(), LOCK_UN), 0);
  auto later = enterWithin(Context::Background(), d, kNothingHolds, sleeper);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->Held());
}

// A folder other users may open but not write to (the user's own 0755 or
// 0750 folder): anyone who can open it can hold it, so a hold there is
// waited for only kStagingWaitBound, told once, and the writer then goes on
// without its hold, and without a sweep; no context has to end.
TEST(EnterStagingFolder, AHoldOthersCouldTakeIsWaitedForOnlyABoundedTime) {
  for (mode_t mode : {mode_t{0755}, mode_t{0750}, mode_t{0705}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string d = dir.Path();
    ASSERT_EQ(::chmod(d.c_str(), mode), 0);
    const std::string left = d + "/.quinda-output-1";
    ASSERT_TRUE(testing::WriteFile(left, "x", 0600));
    Age(left);
    UniqueFd holder(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(holder.Valid());
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX | LOCK_NB), 0);
    testsupport::RecordingSleeper sleeper;
    int told = 0;
    SetLockWaitNotice([&](const LockWait&) { ++told; });
    auto entered = enterWithin(Context::Background(), d, unlock(holder.Get()), sleeper);
    SetLockWaitNotice({});
    ASSERT_TRUE(entered);
    // Held, the rest would wait for this writer's own hold.
    ASSERT_FALSE(entered->Held());
    EXPECT_EQ(sleeper.Count(), kStagingWaitBound / kStagingRetry);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(::access(left.c_str(), F_OK), 0);

    // Free again, the folder is held and swept as before.
    ASSERT_EQ(::flock(holder.Get(), LOCK_UN), 0);
    entered = enterWithin(Context::Background(), d, kNothingHolds, sleeper);
    ASSERT_TRUE(entered);
    EXPECT_TRUE(entered->Held());
    EXPECT_NE(::access(left.c_str(), F_OK), 0);
  }
}

// In a folder that others may write to, no lock is taken at all: a foreign
// hold stalls nothing, nothing there is swept, and the writer holds nothing
// another process could wait for.
TEST(EnterStagingFolder, TakesNoLockInAFolderOthersWriteTo) {
  for (mode_t mode : {mode_t{01777}, mode_t{0777}, mode_t{0770}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string d = dir.Path();
    ASSERT_EQ(::chmod(d.c_str(), mode), 0);
    const std::string left = d + "/.quinda-output-1";
    ASSERT_TRUE(testing::WriteFile(left, "x", 0600));
    Age(left);
    UniqueFd other(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(other.Valid());
    ASSERT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
    testsupport::RecordingSleeper sleeper;
    auto entered = enterWithin(Context::Background(), d, unlock(other.Get()), sleeper);
    ASSERT_TRUE(entered);
    EXPECT_FALSE(entered->Held());
    EXPECT_EQ(sleeper.Count(), 0);
    EXPECT_EQ(::access(left.c_str(), F_OK), 0);
    ASSERT_EQ(::flock(other.Get(), LOCK_UN), 0);
    entered = enterWithin(Context::Background(), d, kNothingHolds, sleeper);
    ASSERT_TRUE(entered);
    EXPECT_FALSE(entered->Held());
    EXPECT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0) << "the writer holds the folder";
  }
}

}  // namespace
}  // namespace quinda::sys

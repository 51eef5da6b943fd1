/*
 * Checks single lock tries first, then the retry loop built on them. Because flock conflicts
 * between separately opened descriptors, most tests play both holder and rival in one process; two
 * tests fork to show the same between processes. The retry tests mostly pass a RecordingSleeper,
 * whose hook runs at each wait with that wait's number, so the holder can let go or the context
 * can end at an exact point. Pipes, not delays, put the forked processes in order.
 */
#include "internal/sys/lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "internal/sys/error.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/sleeper.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testsupport::TempDir;

TEST(FileLockTest, ModesConflictBetweenDescriptorsOfOneProcess) {
  TempDir dir;
  std::string path = dir / "state.lock";
  struct Case {
    LockMode held, wanted;
    bool busy;
  } cases[] = {
      {LockMode::kShared, LockMode::kShared, false},
      {LockMode::kShared, LockMode::kExclusive, true},
      {LockMode::kExclusive, LockMode::kShared, true},
      {LockMode::kExclusive, LockMode::kExclusive, true},
  };
  // Both results go out of scope at the end of each pass, so every row starts with the file
  // unlocked.
  for (const auto& c : cases) {
    auto first = TryLock(path, c.held);
    ASSERT_TRUE(first) << first.error().Message();
    auto second = TryLock(path, c.wanted);
    EXPECT_EQ(!second.has_value(), c.busy);
    if (!second) {
      EXPECT_TRUE(IsLockBusy(second.error()));
      EXPECT_EQ(second.error().Message(), "lock " + path + ": lock is held by another process");
    }
  }
}

TEST(FileLockTest, CreatesLockFileWithModeAndRefusesSymlink) {
  TempDir dir;
  ::umask(022);
  std::string path = dir / "a.lock";
  {
    auto lock = TryLock(path, LockMode::kExclusive, {.create = true, .create_mode = 0600});
    ASSERT_TRUE(lock);
  }
  // The mask 022 takes away only write bits of group and others, so 0600 stays 0600.
  EXPECT_EQ(testing::ModeOf(path), 0600);
  EXPECT_EQ(testing::ReadFile(path), "");  // never written

  // The link's target exists and is unlocked by now, so only the refusal to follow the link can
  // make this try fail.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link.lock").c_str()), 0);
  auto via_link = TryLock(dir / "link.lock", LockMode::kExclusive);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(ErrnoOf(via_link.error()), ELOOP);
  EXPECT_FALSE(IsLockBusy(via_link.error()));

  // Without O_CREAT the absent file is an ENOENT failure instead of a new lock file.
  auto missing = TryLock(dir / "none.lock", LockMode::kShared, {.create = false});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(FileLockTest, ReleasedOnEveryPath) {
  TempDir dir;
  std::string path = dir / "x.lock";
  // The lock is a local of the lambda, so both the error return and the plain one rely on its
  // destructor to release.
  auto lockThenBail = [&](bool early) -> Status {
    auto lock = TryLock(path, LockMode::kExclusive);
    if (!lock) return Fail(lock.error());
    if (early) return Fail("step failed");
    return {};
  };
  EXPECT_FALSE(lockThenBail(true));
  // The lock taken here is a temporary that is released at the end of the statement, which leaves
  // the file free for the next step.
  EXPECT_TRUE(TryLock(path, LockMode::kExclusive)) << "lock survived an error return";
  EXPECT_TRUE(lockThenBail(false));
  EXPECT_TRUE(TryLock(path, LockMode::kExclusive));

  auto a = TryLock(path, LockMode::kExclusive);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Release());
  EXPECT_FALSE(a->Held());
  EXPECT_TRUE(a->Release());  // second release does nothing
  auto b = TryLock(path, LockMode::kExclusive);
  ASSERT_TRUE(b);
  // Assigning over a held lock releases it first.
  *b = FileLock();
  // b is still in scope but now holds nothing, so this try succeeds only if the assignment let the
  // old lock go.
  EXPECT_TRUE(TryLock(path, LockMode::kExclusive));
}

// Two processes race for one lock: a child holds it until told to let go.
TEST(FileLockTest, SecondProcessIsRefusedUntilTheFirstReleases) {
  TempDir dir;
  std::string path = dir / "race.lock";
  // to_parent carries the child's answer, L for locked or F for failed; to_child carries the
  // signal to let go.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  // The fork comes before any lock is taken, so each process opens the file itself. A descriptor
  // inherited across fork would share one lock and never conflict.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = TryLock(path, LockMode::kExclusive);
    char c = lock ? 'L' : 'F';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(lock && lock->Release() ? 0 : 1);
  }
  char c = 0;
  // Blocks until the child has answered, so the try below is made while the child surely holds the
  // lock.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  auto busy = TryLock(path, LockMode::kShared);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsLockBusy(busy.error()));
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  // Waiting for the child's exit puts its release before the last try; status 0 means it both took
  // and released the lock.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(TryLock(path, LockMode::kExclusive));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

// Many processes try at once: exactly one wins the exclusive lock.
TEST(FileLockTest, ExactlyOneOfManyProcessesWins) {
  TempDir dir;
  std::string path = dir / "many.lock";
  // go starts the children together, done collects one letter from each, and hold keeps them
  // alive. A child closes its own write ends of go and hold, since an open copy would keep its
  // reads from ever seeing the end of the pipe.
  int go[2], done[2], hold[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(hold), 0);
  constexpr int kProcs = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      ::close(go[1]);
      ::close(hold[1]);
      (void)!::read(go[0], &c, 1);  // all start when the pipe closes
      // If the winner exited before the others had tried, its lock would be dropped and a second
      // child could win too.
      auto lock = TryLock(path, LockMode::kExclusive);
      (void)!::write(done[1], lock ? "W" : "B", 1);
      // Hold until the parent has counted every answer.
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(done[1]);
  std::string answers;
  char c;
  // Ends after six answers, or sooner at the end of the pipe if children died without answering;
  // the parent closed its own write end for that.
  while (answers.size() < static_cast<size_t>(kProcs) && ::read(done[0], &c, 1) == 1)
    answers.push_back(c);
  ::close(hold[0]);
  ::close(hold[1]);
  // The children leave only once hold is closed, so reaping them before that would wait forever.
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  ::close(done[0]);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kProcs));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 'W'), 1) << answers;
}

TEST(LockRetryTest, RetriesEveryIntervalUntilTheHolderLetsGo) {
  TempDir dir;
  std::string path = dir / "retry.lock";
  auto holder = TryLock(path, LockMode::kExclusive);
  ASSERT_TRUE(holder);
  testsupport::RecordingSleeper sleeper;
  // Tries one to three find the lock busy, the third wait frees it and the fourth try takes it:
  // three waits in all.
  sleeper.OnSleep([&](const Context&, int n) -> Status {
    if (n == 3) (void)holder->Release();
    return {};
  });
  auto lock = LockRetry(Context::Background(), path, LockMode::kExclusive,
                        std::chrono::milliseconds(100), sleeper);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(sleeper.Count(), 3);
  EXPECT_EQ(sleeper.Waits().back(), std::chrono::milliseconds(100));
}

// An announced wait is told once, when its waits reach about a second; a
// wait that is not announced, or that ends sooner, is never told.
TEST(LockRetryTest, AnAnnouncedWaitIsToldOnceAfterASecond) {
  TempDir dir;
  std::string path = dir / "retry.lock";
  struct Case {
    bool announce;
    int releaseAt;  // the wait during which the holder lets go
    std::vector<int> told;
  };
  // With waits of 100 ms, ten waits make the 1000 ms threshold. A holder that lets go in wait 25
  // is still there at the eleventh try, so the notice is told at count 10; one that lets go in
  // wait 10 loses the lock to that try before the notice is considered.
  const Case cases[] = {{true, 25, {10}}, {true, 10, {}}, {false, 25, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.announce << " " << c.releaseAt);
    auto holder = TryLock(path, LockMode::kExclusive);
    ASSERT_TRUE(holder);
    std::vector<int> told;
    testsupport::RecordingSleeper sleeper;
    sleeper.OnSleep([&](const Context&, int n) -> Status {
      if (n == c.releaseAt) (void)holder->Release();
      return {};
    });
    SetLockWaitNotice([&](const LockWait& wait) {
      EXPECT_EQ(wait.kind, LockWait::Kind::kLockFile);
      EXPECT_EQ(wait.path, path);
      // Storing the wait count checks both how often and when the notice was told.
      told.push_back(sleeper.Count());
    });
    LockOptions opts;
    opts.announce = c.announce;
    auto lock = LockRetry(Context::Background(), path, LockMode::kExclusive,
                          std::chrono::milliseconds(100), sleeper, opts);
    // The notice refers to locals of this pass, so it must be cleared before they are gone.
    SetLockWaitNotice({});
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_EQ(told, c.told);
  }
}

TEST(LockRetryTest, EndsWithTheContextsErrorAndTriesNoMore) {
  TempDir dir;
  std::string path = dir / "retry.lock";
  auto holder = TryLock(path, LockMode::kExclusive);
  ASSERT_TRUE(holder);
  Context ctx = Context::Background().WithCancel();
  testsupport::RecordingSleeper sleeper;
  // The holder never lets go here; the cancel in the fourth wait must end the loop before a fifth
  // try.
  sleeper.OnSleep([&](const Context&, int n) -> Status {
    if (n == 4) ctx.Cancel();
    return {};
  });
  auto lock = LockRetry(ctx, path, LockMode::kShared, std::chrono::milliseconds(25), sleeper);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(Canceled()));
  // The text is exact to show that the context's error comes back without a lock prefix.
  EXPECT_EQ(lock.error().Message(), "context canceled");
  EXPECT_EQ(sleeper.Count(), 4);
}

TEST(LockRetryTest, DeadlineDuringAWaitIsReturned) {
  TempDir dir;
  std::string path = dir / "retry.lock";
  auto holder = TryLock(path, LockMode::kExclusive);
  ASSERT_TRUE(holder);
  // A real wait against a short deadline: the deadline error comes back.
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(30));
  // No sleeper is given, so the default RealSleeper waits; the holder outlives the call, which
  // leaves the deadline as the only way out.
  auto lock = LockRetry(ctx, path, LockMode::kExclusive, std::chrono::milliseconds(10));
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(DeadlineExceeded()));
}

TEST(LockRetryTest, EndedContextIsNotTriedAtAll) {
  TempDir dir;
  std::string path = dir / "never.lock";
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  testsupport::RecordingSleeper sleeper;
  auto lock = LockRetry(ctx, path, LockMode::kExclusive, std::chrono::milliseconds(100), sleeper);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(Canceled()));
  EXPECT_EQ(sleeper.Count(), 0);
  // LockOptions creates the file by default, so even one try would have left it behind.
  EXPECT_EQ(testing::ModeOf(path), -1) << "the lock file was created, so the lock was tried";
}

TEST(LockRetryTest, OtherFailuresAreNotRetried) {
  TempDir dir;
  testsupport::RecordingSleeper sleeper;
  // Creating a lock file does not create its folders, so the open fails with ENOENT, which is not
  // busy and returns before the first wait.
  auto lock = LockRetry(Context::Background(), dir / "missing/dir/x.lock", LockMode::kExclusive,
                        std::chrono::milliseconds(100), sleeper);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(IsNotExist(lock.error()));
  EXPECT_EQ(sleeper.Count(), 0);
}

}  // namespace
}  // namespace quinda::sys

/*
 * Exercises the login lock against real files in temporary folders, within one process, across
 * threads and between two processes. A scripted sleeper stands in for the retry delay: its hook
 * runs at a chosen wait to close a holder, cancel a context or signal the child, which makes the
 * number of attempts predictable. The last tests cover the changed-login error and the comparison
 * that ignores refreshable fields.
 */
#include "internal/auth/transaction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "internal/auth/credential_testing.hpp"
#include "internal/config/testing.hpp"
#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::auth {
namespace {

using testing::Describe;

// Records every wait and runs a hook instead of sleeping the full interval.
class ScriptedSleeper final : public Sleeper {
 public:
  // call counts from 1. A failed status makes the acquisition fail, which the tests use to prove
  // that a lock was free at once.
  std::function<Status(const Context&, int call)> hook;
  std::vector<std::chrono::milliseconds> waits;
  Status Sleep(const Context& ctx, std::chrono::milliseconds d) override {
    // Recorded before the hook runs, so the size is already the number of the current wait.
    waits.push_back(d);
    if (hook) return hook(ctx, static_cast<int>(waits.size()));
    return ctx.SleepFor(std::chrono::milliseconds(1));
  }
};

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so even a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  // The mask drops the file type bits and keeps permissions with setuid, setgid and sticky. A
  // missing path gives 0, which no expected mode here equals.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ProfileTransaction, TakesTheLoginsLockFileAndReleasesOnce) {
  testsupport::TempDir root;
  ::umask(022);
  // The umask of 022 takes nothing from 0700 or 0600, so the modes checked below are exactly those
  // requested.
  auto tx = AcquireProfileTransactionAt(Context::Background(), root.Path(), "work");
  ASSERT_TRUE(tx.has_value()) << Describe(tx.error());
  const std::string lock = root.Path() + "/quinda/locks/oauth-work.lock";
  EXPECT_EQ((*tx)->LockPath(), lock);
  EXPECT_EQ(modeOf(root.Path() + "/quinda"), 0700u);
  EXPECT_EQ(modeOf(root.Path() + "/quinda/locks"), 0700u);
  EXPECT_EQ(modeOf(lock), 0600u);

  EXPECT_TRUE((*tx)->validAt("work", ""));
  EXPECT_TRUE((*tx)->validAt("work", root.Path()));
  // Same folder spelled differently: paths are compared after cleaning, not byte by byte as given.
  EXPECT_TRUE((*tx)->validAt("work", root.Path() + "/./"));
  EXPECT_FALSE((*tx)->validAt("b", ""));
  EXPECT_FALSE((*tx)->validAt("Work", ""));
  testsupport::TempDir other;
  EXPECT_FALSE((*tx)->validAt("work", other.Path()));

  // A second transaction of the same process waits like any other holder.
  ScriptedSleeper sleeper;
  // The first try finds the lock busy and wait 1 changes nothing; the second try is busy too and
  // wait 2 closes the holder; the third try wins. That gives the two recorded intervals. A
  // re-entrant lock would record none.
  sleeper.hook = [&](const Context&, int call) -> Status {
    if (call == 2) {
      EXPECT_TRUE((*tx)->Close().has_value());
    }
    return {};
  };
  auto second = AcquireProfileTransactionAt(Context::Background(), root.Path(), "work", sleeper);
  ASSERT_TRUE(second.has_value()) << Describe(second.error());
  EXPECT_EQ(sleeper.waits,
            (std::vector<std::chrono::milliseconds>{kProfileLockRetry, kProfileLockRetry}));
  EXPECT_FALSE((*tx)->validAt("work", ""));
  EXPECT_TRUE((*tx)->Close().has_value());  // again: nothing, no error
  EXPECT_TRUE(CloseTransaction(nullptr).has_value());
  EXPECT_FALSE(validAt(nullptr, "work", ""));
  EXPECT_TRUE(exists(lock));  // never removed
  EXPECT_TRUE(CloseTransaction(second->get()).has_value());
}

TEST(ProfileTransaction, ConcurrentClosesReleaseExactlyOnce) {
  testsupport::TempDir root;
  auto tx = AcquireProfileTransactionAt(Context::Background(), root.Path(), "work");
  ASSERT_TRUE(tx.has_value());
  std::vector<std::thread> closers;
  // One thread wins the flag and releases; the other seven return success without touching the
  // lock.
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { EXPECT_TRUE((*tx)->Close()); });
  for (auto& t : closers) t.join();
  ScriptedSleeper never;
  // Any wait would fail the acquisition, so success means the lock was already free on the first
  // try.
  never.hook = [](const Context&, int) -> Status { return Fail("must not wait"); };
  EXPECT_TRUE(AcquireProfileTransactionAt(Context::Background(), root.Path(), "work", never));
}

TEST(ProfileTransaction, RefusesBeforeTouchingTheFileSystem) {
  testsupport::TempDir root;
  // This name would lead out of the locks folder, so it must be refused before a path is built
  // from it.
  auto bad = AcquireProfileTransactionAt(Context::Background(), root.Path(), "../x");
  ASSERT_FALSE(bad.has_value());
  const auto* r = clierr::Find(bad.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Describe(bad.error()), "invalid_profile_name 2 Invalid saved login name");
  EXPECT_EQ(r->Outcome, "not_sent");
  EXPECT_FALSE(r->Retryable);
  EXPECT_TRUE(r->Cause());
  EXPECT_FALSE(exists(root.Path() + "/quinda"));

  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  auto done = AcquireProfileTransactionAt(ended, root.Path(), "work");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(clierr::Find(done.error())->Code, "credential_profile_wait_unavailable");
  // The record carries 8, but the cancelled cause decides the exit status.
  EXPECT_EQ(clierr::Exit(done.error()), 130);
  EXPECT_FALSE(exists(root.Path() + "/quinda"));
}

TEST(ProfileTransaction, UnusableFolderIsWaitUnavailable) {
  testsupport::TempDir root;
  // A regular file where the folder should be makes MkdirAll fail, so the error arises before any
  // lock is tried.
  ASSERT_TRUE(sys::testing::WriteFile(root.Path() + "/quinda", "not a folder"));
  auto r = AcquireProfileTransactionAt(Context::Background(), root.Path(), "work");
  ASSERT_FALSE(r.has_value());
  const auto* rec = clierr::Find(r.error());
  EXPECT_EQ(Describe(r.error()),
            "credential_profile_wait_unavailable 8 Could not wait for this saved login. Retry the "
            "command when local credential access is available.");
  EXPECT_EQ(rec->Outcome, "not_sent");
  EXPECT_TRUE(rec->Retryable);
  EXPECT_TRUE(rec->Cause());
}

TEST(ProfileTransaction, CancelledWhileWaiting) {
  testsupport::TempDir root;
  Context ctx = Context::Background().WithCancel();
  // Cancelled while waiting: the cancellation is the cause (exit 130), and the
  // lock stays free for the next taker.
  auto holder = AcquireProfileTransactionAt(Context::Background(), root.Path(), "work");
  ASSERT_TRUE(holder.has_value());
  ScriptedSleeper canceller;
  // The hook reports success even on the call that cancels, so the retry loop has to notice the
  // ended context itself. With the holder still in place, it stops after exactly three waits.
  canceller.hook = [&](const Context&, int call) -> Status {
    if (call == 3) ctx.Cancel();
    return {};
  };
  auto cancelled = AcquireProfileTransactionAt(ctx, root.Path(), "work", canceller);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(clierr::Find(cancelled.error())->Code, "credential_profile_wait_unavailable");
  EXPECT_EQ(clierr::Exit(cancelled.error()), 130);
  EXPECT_EQ(canceller.waits.size(), 3u);
  // The waiter never held it: once the holder closes, the lock is free at once.
  (void)(*holder)->Close();
  ScriptedSleeper never;
  never.hook = [](const Context&, int) -> Status { return Fail("must not wait"); };
  EXPECT_TRUE(AcquireProfileTransactionAt(Context::Background(), root.Path(), "work", never));
}

// Two processes: the child holds the lock; the parent's wait ends with its
// deadline (exit 8), then succeeds on the first retry after the child lets go.
TEST(ProfileTransaction, TwoProcessesExcludeEachOther) {
  testsupport::TempDir root;
  // toParent carries the child's state: L for locked, E for a failed acquisition, R for released.
  // toChild carries one byte telling the child to let go.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // Each side closes the pipe ends it does not use. Otherwise a read would block forever, instead
  // of seeing end of file, if the other process died.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    auto tx = AcquireProfileTransactionAt(Context::Background(), root.Path(), "work");
    char c = tx ? 'L' : 'E';
    // The child leaves through _exit, which skips the destructors and test teardown it inherited
    // from the parent. Codes 1 to 4 tell which step failed.
    if (::write(toParent[1], &c, 1) != 1 || !tx) ::_exit(1);
    if (::read(toChild[0], &c, 1) != 1) ::_exit(2);
    if (!(*tx)->Close()) ::_exit(3);
    c = 'R';
    if (::write(toParent[1], &c, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  char c = 0;
  // Blocks until the child has reported, so the parent's first attempt below is sure to meet a
  // held lock.
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  ScriptedSleeper fast;  // 1 ms per wait instead of 100
  // Long enough that the first attempt, slow under the sanitizers on a busy
  // machine, still leaves the deadline time to wait at least once.
  Context deadline = Context::Background().WithTimeout(std::chrono::milliseconds(500));
  auto timedOut = AcquireProfileTransactionAt(deadline, root.Path(), "work", fast);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(clierr::Find(timedOut.error())->Code, "credential_profile_wait_unavailable");
  // A passed deadline keeps the record's own 8, unlike a cancellation, which gives 130.
  EXPECT_EQ(clierr::Exit(timedOut.error()), 8);
  EXPECT_GE(fast.waits.size(), 1u);

  ScriptedSleeper handOver;
  // On the second wait the parent sends the byte and then blocks until R arrives. The child writes
  // R only after Close has succeeded, so the lock is free when the hook returns and no timing is
  // involved.
  handOver.hook = [&](const Context&, int call) -> Status {
    if (call == 2) {
      char go = 'G';
      EXPECT_EQ(::write(toChild[1], &go, 1), 1);
      char released = 0;
      EXPECT_EQ(::read(toParent[0], &released, 1), 1);
      EXPECT_EQ(released, 'R');
    }
    return {};
  };
  auto won = AcquireProfileTransactionAt(Context::Background(), root.Path(), "work", handOver);
  ASSERT_TRUE(won.has_value()) << Describe(won.error());
  EXPECT_EQ(handOver.waits.size(), 2u);  // won on the try right after the release
  int status = 0;
  // Reaps the child and checks its steps: a nonzero code from the child fails the test here.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(toChild[1]);
  ::close(toParent[0]);
}

TEST(ProfileTransaction, ChangedErrorRecord) {
  Error e = ProfileChangedError();
  const auto* r = clierr::Find(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Describe(e),
            "credential_profile_changed 6 This saved login changed while the command was running. "
            "Run the command again to use its current account and permissions.");
  EXPECT_EQ(r->Outcome, "not_sent");
  EXPECT_FALSE(r->Retryable);
  EXPECT_NE(ProfileChangedError().Node(), e.Node());  // a new record each time
}

// First changes all four ignored fields together and expects equality, then makes each other
// change alone on a fresh copy, so one difference cannot hide behind another.
TEST(SameProfileSecurity, IgnoresOnlyTheFourChangingFields) {
  config::ProfileV2 a = config::testing::BrokerOAuthProfile();
  config::ProfileV2 b = a;
  b.ExpiresAt = "2031-01-01T00:00:00Z";
  b.CredentialGeneration = 99;
  b.PendingCredentialGeneration = 100;
  b.State = "quarantined";
  EXPECT_TRUE(SameProfileSecurity(a, b));
  struct Change {
    const char* name;
    std::function<void(config::ProfileV2&)> f;
  };
  const Change changes[] = {
      {"policy", [](config::ProfileV2& p) { p.Policy = "read-only"; }},
      {"account", [](config::ProfileV2& p) { p.AccountUUID = config::testing::kRepoUUID; }},
      {"scopes", [](config::ProfileV2& p) { p.OAuthExpectedScopes->pop_back(); }},
      {"scopes emptied", [](config::ProfileV2& p) { p.OAuthExpectedScopes->clear(); }},
      {"keyset", [](config::ProfileV2& p) { p.OAuthKeysetGeneration++; }},
      {"binding", [](config::ProfileV2& p) { p.RepositoryUUID = config::testing::kRepoUUID; }},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    config::ProfileV2 c = a;
    ch.f(c);
    EXPECT_FALSE(SameProfileSecurity(a, c));
  }
  // An absent list is not an empty one, also for a login without OAuth.
  config::ProfileV2 absent = config::testing::APITokenProfile();
  config::ProfileV2 empty = absent;
  // emplace() sets the list to present but empty, while absent has no list at all; the comparison
  // must tell them apart.
  empty.OAuthExpectedScopes.emplace();
  EXPECT_FALSE(SameProfileSecurity(absent, empty));
}

}  // namespace
}  // namespace quinda::auth

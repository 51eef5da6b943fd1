/*
 * Exercises the gate in a folder tree of the test's own, from creation through locking, damage,
 * replacement and cancellation to use by a second process. The fixture creates a correct gate
 * before the test body runs; the tests then spoil the tree or take leases and look at which error
 * comes back. The location keeps its default owner 0, so Initialize succeeds only when the
 * process's effective user is 0.
 */
#include "internal/installusage/gate.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::installusage {
namespace {

constexpr std::string_view kDir = "/Library/Application Support/Quinda";

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Dir(kDir, 0755);
    loc.root = root.Path();
    ASSERT_TRUE(Initialize(loc));
  }
  Result<std::unique_ptr<Lease>> take(bool exclusive) {
    return Acquire(Context::Background(), loc, exclusive);
  }

  quinda::testing::TestRoot root;
  Location loc;
};

TEST_F(Gate, InitializeWritesExactGateAndIsRepeatable) {
  struct stat st {};
  ASSERT_EQ(::lstat(root.Real(kGatePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 29);
  // An unchanged inode number shows that the second call accepted the existing file and did not
  // put a new one in its place.
  ino_t first = st.st_ino;
  ASSERT_TRUE(Initialize(loc));
  ASSERT_EQ(::lstat(root.Real(kGatePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, first);
}

TEST_F(Gate, InitializeRefusesOtherOwnerAndBadExistingGate) {
  Location other = loc;
  other.owner = 1234;
  EXPECT_TRUE(detail::InitializeAs(other, 0).error().Is(ErrVerify()));
  // The trailing space replaces the newline, so the length is still 29 bytes and only the content
  // comparison can refuse it.
  root.File(kGatePath, "quinda.installation-usage.v1 ", 0644);
  EXPECT_TRUE(Initialize(loc).error().Is(ErrVerify()));
  root.Remove("/Library/Application Support/Quinda");
  EXPECT_TRUE(Initialize(loc).error().Is(ErrMissing()));
}

// The leases and the refused attempts share one process but have separately opened handles, so
// this passes only if locks conflict between handles and not just between processes.
TEST_F(Gate, SharedLeasesCoexistExclusiveIsRefused) {
  auto a = take(false);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = take(false);
  ASSERT_TRUE(b) << b.error().Message();
  auto ex = take(true);
  ASSERT_FALSE(ex);
  EXPECT_TRUE(ex.error().Is(ErrBusy()));
  EXPECT_EQ(ex.error().Message(), "the Quinda installation is in use");
  ASSERT_TRUE((*a)->Close());
  ASSERT_TRUE((*b)->Close());
  EXPECT_TRUE((*b)->Close());  // repeated close does nothing
  auto ex2 = take(true);
  ASSERT_TRUE(ex2);
  EXPECT_TRUE(take(false).error().Is(ErrBusy()));
  EXPECT_TRUE(take(true).error().Is(ErrBusy()));
  EXPECT_TRUE((*ex2)->Validate());
  ASSERT_TRUE((*ex2)->Close());
  EXPECT_TRUE((*ex2)->Validate().error().Is(ErrVerify()));
}

// Spoils one property of a correct gate at a time and expects ErrVerify, not ErrMissing. The
// altered contents reach different checks: 30 bytes fails on size, while 28 good bytes and a space
// keep the size at 29 and fail the comparison.
TEST_F(Gate, RefusesDamagedGate) {
  struct Case {
    const char* name;
    std::function<void(const quinda::testing::TestRoot&)> damage;
  };
  const std::string good(kGateContent);
  const std::array cases = {
      Case{"mode 0600", [](auto& r) { r.Chmod(kGatePath, 0600); }},
      Case{"mode 0664", [](auto& r) { r.Chmod(kGatePath, 0664); }},
      Case{"set-user bit", [](auto& r) { r.Chmod(kGatePath, 04644); }},
      Case{"two links",
           [](auto& r) {
             ASSERT_EQ(::link(r.Real(kGatePath).c_str(),
                              r.Real("/Library/Application Support/Quinda/other").c_str()),
                       0);
           }},
      Case{"30 bytes", [good](auto& r) { r.File(kGatePath, good + "x", 0644); }},
      Case{"last byte differs",
           [good](auto& r) { r.File(kGatePath, good.substr(0, 28) + " ", 0644); }},
      Case{"other owner", [](auto& r) { r.Chown(kGatePath, 1234); }},
      Case{"gate is a symlink",
           [good](auto& r) {
             // The link leads to a file with the correct content and mode, so the link itself has
             // to be the reason for the refusal.
             r.File("/elsewhere", good, 0644);
             r.Symlink(r.Real("/elsewhere"), kGatePath);
           }},
      Case{"folder is a symlink",
           [](auto& r) {
             ASSERT_EQ(::rename(r.Real(kDir).c_str(), r.Real("/Library/Real").c_str()), 0);
             r.Symlink("Real", kDir);
           }},
      Case{"group-writable folder", [](auto& r) { r.Chmod("/Library/Application Support", 0775); }},
      Case{"other-owned folder", [](auto& r) { r.Chown("/Library", 1234); }},
  };
  for (const auto& c : cases) {
    // A new tree per case keeps one case's damage from causing the next one's refusal.
    quinda::testing::TestRoot fresh;
    fresh.Dir(kDir, 0755);
    Location l;
    l.root = fresh.Path();
    ASSERT_TRUE(Initialize(l)) << c.name;
    c.damage(fresh);
    auto r = Acquire(Context::Background(), l, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrVerify())) << c.name << ": " << r.error().Message();
  }
}

TEST_F(Gate, MissingFolderOrGate) {
  root.Remove(kGatePath);
  EXPECT_TRUE(take(false).error().Is(ErrMissing()));
  root.Remove(kDir);
  auto r = take(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the Quinda installation usage gate is missing; run the verified installer");
}

TEST_F(Gate, BadLocationPath) {
  // ErrVerify shows that these are refused before the walk: /Library/gate.lock, for one, would
  // otherwise get as far as openGate and give ErrMissing, as /Library holds no usage.lock.
  for (const char* p : {"Library/usage.lock", "/Library/../usage.lock", "/Library/gate.lock",
                        "/Library//usage.lock"}) {
    Location l = loc;
    l.path = p;
    EXPECT_TRUE(Acquire(Context::Background(), l, false).error().Is(ErrVerify())) << p;
  }
}

TEST_F(Gate, SwapDuringLeaseFailsValidation) {
  auto lease = take(false);
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->Validate());
  // A new, otherwise correct gate in the same place is a different object.
  std::string tmp = root.Real("/Library/Application Support/Quinda/new");
  root.File("/Library/Application Support/Quinda/new", kGateContent, 0644);
  ASSERT_EQ(::rename(tmp.c_str(), root.Real(kGatePath).c_str()), 0);
  EXPECT_TRUE((*lease)->Validate().error().Is(ErrVerify()));
}

TEST_F(Gate, ParentSwapDuringLeaseFailsValidation) {
  auto lease = take(false);
  ASSERT_TRUE(lease);
  // The held handles follow the renamed folder, and the new folder and gate are correct in
  // themselves, so only comparing identities reveals the change.
  ASSERT_EQ(::rename(root.Real(kDir).c_str(), root.Real("/Library/Old").c_str()), 0);
  root.Dir(kDir, 0755);
  root.File(kGatePath, kGateContent, 0644);
  EXPECT_TRUE((*lease)->Validate().error().Is(ErrVerify()));
}

TEST_F(Gate, EndedContextGivesItsErrorAndReleasesTheLock) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto before = Acquire(ctx, loc, true);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(Canceled()));

  Context mid = Context::Background().WithCancel();
  // The hook ends the context after the lock is taken and before validation, a moment that a plain
  // Acquire call could not hit reliably.
  auto during = detail::AcquireWithHook(mid, loc, true, [&] { mid.Cancel(); });
  ASSERT_FALSE(during);
  EXPECT_TRUE(during.error().Is(Canceled()));
  // The exclusive lock taken before the context ended is gone.
  auto after = take(true);
  EXPECT_TRUE(after) << after.error().Message();
}

TEST_F(Gate, ConcurrentValidateAndClose) {
  auto lease = take(false);
  ASSERT_TRUE(lease);
  Lease* l = lease->get();
  // The results in the loop depend on which thread gets the mutex first, so they are ignored; only
  // the call after join has a fixed outcome. The raw pointer stays valid because the lease
  // outlives the thread.
  std::thread t([l] {
    for (int i = 0; i < 50; ++i) (void)l->Validate();
  });
  (void)l->Close();
  t.join();
  EXPECT_FALSE(l->Validate());
}

TEST_F(Gate, TwoProcesses) {
  // The ready pipe tells the parent that the child has its lease, and the release pipe keeps the
  // child holding it until the parent has made its attempts.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lease = Acquire(Context::Background(), loc, false);
    char c = lease ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(lease ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(take(true).error().Is(ErrBusy()));
  auto shared = take(false);
  EXPECT_TRUE(shared);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's own shared lease would also make the exclusive attempt below fail.
  if (shared) (void)(*shared)->Close();
  EXPECT_TRUE(take(true));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace quinda::installusage

/*
 * Exercises the lease on real folders, links, modes and owners inside temporary folders. Every
 * lease is taken through AcquireAs, so a test can choose the user id that ownership is checked
 * against. The fixture supplies a fixed umask and a root path that does not exist yet; tests
 * either let the lease create it or call MakeRoot first. How long a result variable lives matters
 * throughout, since its lease keeps the lock until it is closed or destroyed. Tables cover the
 * many refused layouts, and one test forks to hold the lock from another process.
 */
#include "internal/usage/usage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "internal/sys/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::usage {
namespace {

using sys::testing::WriteFile;
using testsupport::TempDir;

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed mask keeps the modes of created files independent of the calling shell. It belongs
    // to the whole process, so TearDown puts the old one back.
    old_mask_ = ::umask(022);
    ASSERT_FALSE(tmp_.Path().empty());
    root_ = tmp_ / "quinda";
    uid_ = ::getuid();
  }
  void TearDown() override { ::umask(old_mask_); }

  // An empty root stands for root_. uid_ is read at each call, so a test may change it between two
  // takes.
  Result<std::unique_ptr<Lease>> Take(bool exclusive, const std::string& root = "") {
    return detail::AcquireAs(Context::Background(), root.empty() ? root_ : root, exclusive, uid_);
  }
  void MakeRoot() { ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0); }
  std::string Journal() const { return root_ + "/uninstall-progress.json"; }
  void WriteJournal(const std::string& bytes, mode_t mode = 0600) {
    ASSERT_TRUE(WriteFile(Journal(), bytes, mode));
    // Sets the mode exactly, whatever the umask took away when the file was created.
    ASSERT_EQ(::chmod(Journal().c_str(), mode), 0);
  }

  TempDir tmp_;
  std::string root_;
  uid_t uid_ = 0;  // the user the lease is taken for
  mode_t old_mask_ = 0;
};

// Is also matches an error wrapped in a node, so an UnsafeModeNode or UnsafePathNode counts as
// ErrUnavailable here.
bool IsErr(const Result<std::unique_ptr<Lease>>& r, const Error& want) {
  return !r && r.error().Is(want);
}

TEST_F(UsageTest, CreatesFolderAndLockFileAndRecordsThemInOrder) {
  auto lease = Take(false);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(sys::testing::ModeOf(root_), 0700);
  EXPECT_EQ(sys::testing::ModeOf(root_ + "/.usage.lock"), 0600);
  auto created = (*lease)->CreatedPaths();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].Path, root_);
  EXPECT_TRUE(created[0].Identity.IsDir());
  EXPECT_EQ(created[1].Path, root_ + "/.usage.lock");
  EXPECT_TRUE(created[1].Identity.IsRegular());
  EXPECT_EQ(created[1].Identity.size, 0);

  // Taken while the first lease is still open. It finds folder and lock file in place, so it has
  // nothing to record.
  auto second = Take(false);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE((*second)->CreatedPaths().empty());
}

// All leases here are taken in one process, so the test passes only with a lock tied to the open
// file. A lock owned by the process as a whole, like classic fcntl record locks, would let the
// exclusive take through.
TEST_F(UsageTest, SharedLeasesCoexistAndExclusiveExcludesEveryOther) {
  auto a = Take(false);
  auto b = Take(false);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsErr(Take(true), ErrInUse()));
  // Both shared leases have to go before the exclusive one can be granted; closing one would still
  // leave the other's lock.
  ASSERT_TRUE((*a)->Close());
  ASSERT_TRUE((*b)->Close());
  auto x = Take(true);
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_TRUE(IsErr(Take(false), ErrInUse()));
  EXPECT_TRUE(IsErr(Take(true), ErrInUse()));
}

TEST_F(UsageTest, ExclusiveLeaseOfAnotherProcessRefusesAShared) {
  MakeRoot();
  // ready carries the child's answer to the parent, done carries the parent's leave to exit back
  // to the child.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = detail::AcquireAs(Context::Background(), root_, true, uid_);
    // The child reports failure too, so the parent's read returns in either case and the check
    // after it tells which it was.
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried its lease; without this wait the parent could take its shared
  // lease first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(IsErr(Take(false), ErrInUse()));
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child never calls Close, and _exit runs no destructors, so it is the kernel closing its
  // descriptors that frees the lock. waitpid makes sure this has happened.
  EXPECT_TRUE(Take(false));  // released when the holder ended
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(UsageRootPath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The paths need not exist, since only their text is judged. The slash counts towards the limit:
  // 4095 letters make 4096 bytes and pass, 4096 letters make 4097 and fail. The hex escapes in the
  // control character cases are followed by "i", which is no hex digit; a letter from a to f there
  // would be read as part of the escape.
  const Case cases[] = {
      {"/home/u/.config/quinda", true},
      {"/a", true},
      {"/" + std::string(4095, 'x'), true},
      {"/" + std::string(4096, 'x'), false},
      {"", false},
      {"/", false},
      {"relative/quinda", false},
      {"/a/../quinda", false},
      {"/a/./quinda", false},
      {"/a//quinda", false},
      {"/a/quinda/", false},
      {"/a/qu\nind", false},
      {"/a/qu\x7find", false},
      {"/a/qu\xc2\x85ind", false},  // U+0085
      {"/a/caf\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    // The label is cut to 40 bytes so that the very long paths do not flood the output.
    EXPECT_EQ(validRootPath(c.path), c.ok) << c.path.substr(0, 40);
  }
}

// The folder of the user's own at a wider mode (what `chmod -R 755 ~/.config`
// leaves) is narrowed to 0700; one that others may write to is refused, the
// refusal naming it with the mode found and the mode wanted.
TEST_F(UsageTest, NarrowsOrRefusesWiderFolderModes) {
  MakeRoot();
  struct Case {
    mode_t mode;
    bool narrowed;
  };
  // What decides is a write bit for group or others, 0022. 0755, 0711 and the sticky 01700 have
  // none of these bits and are narrowed; 0775 and 0730 have the group's bit and are refused. Each
  // round sets the mode again, so the order of the cases does not matter.
  for (const Case& c :
       {Case{0755, true}, Case{0750, true}, Case{0711, true}, Case{0700 | S_ISVTX, true},
        Case{0775, false}, Case{0777, false}, Case{0730, false}}) {
    ASSERT_EQ(::chmod(root_.c_str(), c.mode), 0);
    auto lease = Take(false);
    if (c.narrowed) {
      EXPECT_TRUE(lease) << std::oct << c.mode;
      EXPECT_EQ(sys::testing::ModeOf(root_), 0700) << std::oct << c.mode;
      continue;
    }
    ASSERT_TRUE(IsErr(lease, ErrUnavailable())) << std::oct << c.mode;
    const auto* refused = lease.error().As<UnsafeModeNode>();
    ASSERT_NE(refused, nullptr) << std::oct << c.mode;
    EXPECT_EQ(refused->Path(), root_);
    EXPECT_EQ(refused->Found(), c.mode);
    EXPECT_EQ(refused->Wanted(), 0700u);
    // A refusal must leave the folder as it was found, with the wide mode still there to be seen.
    EXPECT_EQ(sys::testing::ModeOf(root_), c.mode & 07777);
  }
}

TEST_F(UsageTest, ResolvesTheBaseOnceAndRefusesLinksBelowIt) {
  MakeRoot();
  // The parent is missing.
  EXPECT_TRUE(IsErr(Take(false, tmp_ / "missing/quinda"), ErrUnavailable()));

  // The base reached through a link (a linked ~/.config, HOME or /home):
  // resolved, the folder below it is the same one.
  ASSERT_EQ(::symlink(tmp_.Path().c_str(), (tmp_ / "link").c_str()), 0);
  auto linked = Take(false, tmp_ / "link/quinda");
  ASSERT_TRUE(linked) << linked.error().Message();
  // Validate walks the path stored after resolution, which no longer contains the link, so a walk
  // that follows none still arrives.
  EXPECT_TRUE((*linked)->Validate());
  // The folder itself a link the user made to a folder of the user's (the
  // GNU Stow layout): followed, and the lease is on the folder it leads to.
  ASSERT_EQ(::symlink(root_.c_str(), (tmp_ / "alias").c_str()), 0);
  // Held together with the lease taken through the other link. Both are shared and end at the same
  // folder, so they do not conflict.
  auto aliased = Take(false, tmp_ / "alias");
  ASSERT_TRUE(aliased) << aliased.error().Message();
  EXPECT_TRUE((*aliased)->Validate());
}

// Each refusal names the path at fault and what is wrong with it.
TEST_F(UsageTest, RefusalsNameThePathAndTheProblem) {
  using Problem = PathFinding::Problem;
  struct Case {
    const char* name;
    // Builds the layout inside dir. As these functions return a string they use EXPECT; the ASSERT
    // macros need a function that returns void.
    std::function<std::string(const std::string& dir)> make;  // gives the root to take
    std::string at;                                           // relative to dir
    Problem problem;
  };
  // With two folders missing, the finding names the upper one, "/gone", and not the parent that
  // realpath was asked for. For links that lead nowhere it names the link itself, not its target.
  const Case cases[] = {
      {"base two folders below a missing one",
       [](const std::string& dir) { return dir + "/gone/below/quinda"; }, "/gone",
       Problem::missing},
      {"base a link that leads nowhere",
       [](const std::string& dir) {
         EXPECT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/cfg").c_str()), 0);
         return dir + "/cfg/quinda";
       },
       "/cfg", Problem::danglingLink},
      {"folder a link that leads nowhere",
       [](const std::string& dir) {
         // The parent resolves here, so the failure comes from the second realpath in resolveRoot,
         // the one that follows the folder's own link.
         EXPECT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/quinda").c_str()), 0);
         return dir + "/quinda";
       },
       "/quinda", Problem::danglingLink},
      {"folder a file",
       [](const std::string& dir) {
         EXPECT_TRUE(WriteFile(dir + "/quinda", "", 0600));
         return dir + "/quinda";
       },
       "/quinda", Problem::notFolder},
      {"lock file a link",
       [](const std::string& dir) {
         EXPECT_EQ(::mkdir((dir + "/quinda").c_str(), 0700), 0);
         // The target would pass as a lock file by itself, empty and with mode 0600, so the link
         // is the only thing at fault.
         EXPECT_TRUE(WriteFile(dir + "/target", "", 0600));
         EXPECT_EQ(::symlink((dir + "/target").c_str(), (dir + "/quinda/.usage.lock").c_str()), 0);
         return dir + "/quinda";
       },
       "/quinda/.usage.lock", Problem::link},
      {"lock file with two names",
       [](const std::string& dir) {
         EXPECT_EQ(::mkdir((dir + "/quinda").c_str(), 0700), 0);
         EXPECT_TRUE(WriteFile(dir + "/quinda/.usage.lock", "", 0600));
         EXPECT_EQ(::link((dir + "/quinda/.usage.lock").c_str(), (dir + "/second").c_str()), 0);
         return dir + "/quinda";
       },
       "/quinda/.usage.lock", Problem::hardLinks},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that links and files of one layout cannot affect the next.
    TempDir dir;
    const std::string root = c.make(dir.Path());
    auto lease = Take(false, root);
    ASSERT_TRUE(IsErr(lease, ErrUnavailable())) << c.name;
    const auto* unsafe = lease.error().As<UnsafePathNode>();
    // Shows that the bare refusal went through Diagnose and came back with a finding.
    ASSERT_NE(unsafe, nullptr) << c.name << ": " << lease.error().Message();
    EXPECT_EQ(unsafe->Finding().path, dir.Path() + c.at) << c.name;
    EXPECT_EQ(unsafe->Finding().problem, c.problem) << c.name;
  }
}

TEST_F(UsageTest, OwnersOnTheWayAndOfTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // Needs no account on the system, because ownership is compared by number.
  constexpr uid_t kOther = 4242;
  MakeRoot();
  // The tests pretend to be kOther: the folder owned by root is refused
  // (root is accepted only on the way).
  uid_ = kOther;
  // The process still runs as root and could open everything, so it is the ownership rule that
  // refuses and not the file permissions.
  EXPECT_TRUE(IsErr(Take(false), ErrUnavailable()));
  ASSERT_EQ(::chown(root_.c_str(), kOther, kOther), 0);
  // Running as root, files this process makes are root's: make the lock file
  // the user's as the user's own run would have.
  ASSERT_TRUE(WriteFile(root_ + "/.usage.lock", "", 0600));
  ASSERT_EQ(::chown((root_ + "/.usage.lock").c_str(), kOther, kOther), 0);
  auto ok = Take(false);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE((*ok)->Close());
  // A lock file left by root is not the user's.
  ASSERT_EQ(::chown((root_ + "/.usage.lock").c_str(), 0, 0), 0);
  EXPECT_TRUE(IsErr(Take(false), ErrUnavailable()));
  // Handing the file back makes the next take succeed, which shows that the owner alone caused the
  // refusal.
  ASSERT_EQ(::chown((root_ + "/.usage.lock").c_str(), kOther, kOther), 0);
  EXPECT_TRUE(Take(false));
  // A folder on the way owned by a third user.
  ASSERT_EQ(::chown(tmp_.Path().c_str(), 999, 999), 0);
  // 999 is neither root nor kOther, the two owners accepted for a folder on the way.
  EXPECT_TRUE(IsErr(Take(false), ErrUnavailable()));
  ASSERT_EQ(::chown(tmp_.Path().c_str(), 0, 0), 0);
}

TEST_F(UsageTest, RefusesUnsafeLockFiles) {
  struct Case {
    const char* name;
    // Returns void, so ASSERT works inside, but a failed one leaves only this function and not the
    // test around it.
    std::function<void(const TempDir& dir, const std::string& lock)> make;
  };
  const Case cases[] = {
      {"symbolic link",
       [](const TempDir& dir, const std::string& lock) {
         ASSERT_TRUE(WriteFile(dir / "target", "", 0600));
         ASSERT_EQ(::symlink((dir / "target").c_str(), lock.c_str()), 0);
       }},
      {"mode 0666",
       [](const TempDir&, const std::string& lock) {
         ASSERT_TRUE(WriteFile(lock, "", 0666));
         // With umask 022 the file could end up as 0644, a mode that is narrowed and accepted, and
         // the case would test something else.
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
       }},
      {"two links",
       [](const TempDir& dir, const std::string& lock) {
         ASSERT_TRUE(WriteFile(lock, "", 0600));
         ASSERT_EQ(::link(lock.c_str(), (dir / "second").c_str()), 0);
       }},
      {"one byte",
       [](const TempDir&, const std::string& lock) { ASSERT_TRUE(WriteFile(lock, "x", 0600)); }},
      {"a folder",
       [](const TempDir&, const std::string& lock) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string root = dir / "quinda";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    c.make(dir, root + "/.usage.lock");
    EXPECT_TRUE(IsErr(Take(false, root), ErrUnavailable())) << c.name;
    // The rules for the lock file do not depend on the kind of lease, so the cleanup is refused as
    // well.
    EXPECT_TRUE(IsErr(Take(true, root), ErrUnavailable())) << c.name;
  }
  // A lock file refused for what it holds keeps its mode: nothing is changed
  // before the refusal.
  {
    TempDir dir;
    std::string root = dir / "quinda";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // Two things differ from the rule here, the byte inside and the mode. The finding must be
    // notEmpty, and the mode must stay 0644.
    ASSERT_TRUE(WriteFile(root + "/.usage.lock", "x", 0644));
    ASSERT_EQ(::chmod((root + "/.usage.lock").c_str(), 0644), 0);
    auto refused = Take(false, root);
    ASSERT_TRUE(IsErr(refused, ErrUnavailable()));
    ASSERT_NE(refused.error().As<UnsafePathNode>(), nullptr);
    EXPECT_EQ(refused.error().As<UnsafePathNode>()->Finding().problem,
              PathFinding::Problem::notEmpty);
    EXPECT_EQ(sys::testing::ModeOf(root + "/.usage.lock"), 0644);
  }
  // A lock file only others may read is the user's own: narrowed.
  TempDir dir;
  std::string root = dir / "quinda";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(root + "/.usage.lock", "", 0644));
  ASSERT_EQ(::chmod((root + "/.usage.lock").c_str(), 0644), 0);
  // The lease ends with this statement, but the narrowed mode stays on disk for the check that
  // follows.
  EXPECT_TRUE(Take(false, root));
  EXPECT_EQ(sys::testing::ModeOf(root + "/.usage.lock"), 0600);
}

TEST_F(UsageTest, CleanupJournalRefusesSharedLeases) {
  MakeRoot();
  struct Case {
    std::string bytes;
    mode_t mode;
    bool pending;  // else unavailable
  };
  // A phase of 64 letters is accepted and one of 65 is not; member order and an extra member do
  // not matter, while a repeated phase does. The last case is a good record with mode 0644: unlike
  // the folder and the lock file, a journal with a wider mode is refused and not narrowed.
  const Case cases[] = {
      {R"({"schema_version":"quinda.uninstall-progress.v1","phase":"user_files"})", 0600, true},
      {R"({"phase":"credentials","schema_version":"quinda.uninstall-progress.v1","x":[1]})", 0600,
       true},
      {R"({"schema_version":"quinda.uninstall-progress.v1","phase":"User_files"})", 0600, false},
      {R"({"schema_version":"quinda.uninstall-progress.v1","phase":"1st"})", 0600, false},
      {R"({"schema_version":"quinda.uninstall-progress.v1","phase":""})", 0600, false},
      {R"({"schema_version":"quinda.uninstall-progress.v1","phase":")" + std::string(65, 'a') +
           "\"}",
       0600, false},
      {R"({"schema_version":"quinda.uninstall-progress.v1","phase":")" + std::string(64, 'a') +
           "\"}",
       0600, true},
      {R"({"schema_version":"quinda.uninstall-progress.v1","phase":null})", 0600, false},
      {R"({"schema_version":"quinda.uninstall-progress.v2","phase":"x"})", 0600, false},
      {R"({"phase":"x"})", 0600, false},
      {R"({"schema_version":"quinda.uninstall-progress.v1","phase":"x","phase":"y"})", 0600, false},
      {"null", 0600, false},
      {"", 0600, false},
      {R"({"schema_version":"quinda.uninstall-progress.v1","phase":"user_files"})", 0644, false},
  };
  for (const auto& c : cases) {
    WriteJournal(c.bytes, c.mode);
    auto shared = Take(false);
    EXPECT_TRUE(IsErr(shared, c.pending ? ErrCleanupPending() : ErrUnavailable())) << c.bytes;
    // Granted even when the journal is unreadable, because an exclusive lease is validated without
    // looking at it. It also shows that the refused shared take left no lock behind; otherwise
    // this would be ErrInUse.
    auto exclusive = Take(true);
    EXPECT_TRUE(exclusive) << c.bytes;
    ASSERT_EQ(::unlink(Journal().c_str()), 0);
  }
  // A journal that is a link is never followed.
  ASSERT_TRUE(WriteFile(tmp_ / "elsewhere", "{}", 0600));
  ASSERT_EQ(::symlink((tmp_ / "elsewhere").c_str(), Journal().c_str()), 0);
  EXPECT_TRUE(IsErr(Take(false), ErrUnavailable()));
}

TEST_F(UsageTest, OversizedJournalIsUnavailable) {
  MakeRoot();
  std::string big = R"({"schema_version":"quinda.uninstall-progress.v1","phase":"x","pad":")";
  // The padding alone is as long as the limit, so the whole file is certain to exceed it.
  big += std::string(kMaxJournalBytes, 'a') + "\"}";
  WriteJournal(big);
  EXPECT_TRUE(IsErr(Take(false), ErrUnavailable()));
  // Valid JSON above the strict decoder's 64 KiB is not a valid record either.
  std::string mid = R"({"schema_version":"quinda.uninstall-progress.v1","phase":"x","pad":")";
  // 70000 bytes lie above the decoder's 65536 but far below kMaxJournalBytes, so the size limit on
  // the file is not what refuses this one.
  mid += std::string(70000, 'a') + "\"}";
  WriteJournal(mid);
  EXPECT_TRUE(IsErr(Take(false), ErrUnavailable()));
}

TEST_F(UsageTest, ValidateNoticesSwappedObjects) {
  auto lease = Take(false);
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->Validate());
  // The lock file replaced by an equally good one.
  const std::string lock = root_ + "/.usage.lock";
  // Renaming keeps the old file alive and locked by the lease. The new file has the same mode and
  // size, so only its identity can give it away.
  ASSERT_EQ(::rename(lock.c_str(), (tmp_ / "old-lock").c_str()), 0);
  ASSERT_TRUE(WriteFile(lock, "", 0600));
  EXPECT_TRUE((*lease)->Validate().error().Is(ErrUnavailable()));

  auto second = Take(false);
  ASSERT_TRUE(second);
  // The whole folder replaced.
  ASSERT_EQ(::rename(root_.c_str(), (tmp_ / "old-root").c_str()), 0);
  MakeRoot();
  // The new folder gets a proper lock file too, so nothing is missing and the refusal has to come
  // from comparing identities.
  ASSERT_TRUE(WriteFile(lock, "", 0600));
  EXPECT_TRUE((*second)->Validate().error().Is(ErrUnavailable()));

  // A journal appearing later is noticed by a shared lease only.
  auto shared = Take(false);
  auto check_exclusive = Take(false);
  ASSERT_TRUE(shared && check_exclusive);
  ASSERT_TRUE((*check_exclusive)->Close());
  WriteJournal(R"({"schema_version":"quinda.uninstall-progress.v1","phase":"finalizing"})");
  // The lease was granted before the journal existed. Validate looks for one on each call, after
  // folder and lock file have proved unchanged.
  EXPECT_TRUE((*shared)->Validate().error().Is(ErrCleanupPending()));
}

TEST_F(UsageTest, CloseIsIdempotentAndEndsTheLease) {
  auto lease = Take(true);
  ASSERT_TRUE(lease);
  // Read before Close, to compare with the count after it: closing ends the lock but keeps the
  // record of what was created.
  size_t created = (*lease)->CreatedPaths().size();
  EXPECT_TRUE((*lease)->Close());
  EXPECT_TRUE((*lease)->Close());
  // Refused at the first step of validation, as there are no open descriptors left to compare.
  EXPECT_TRUE((*lease)->Validate().error().Is(ErrUnavailable()));
  EXPECT_EQ((*lease)->CreatedPaths().size(), created);
  // lease is still in scope, so it was Close that freed the lock and not the destructor.
  EXPECT_TRUE(Take(true));  // the lock went with the close
}

TEST_F(UsageTest, EndedContextGivesItsOwnError) {
  Context ctx = Context::Background().WithCancel();
  // Canceled before the call, so the first context check in Acquirer::Run ends it, ahead of any
  // step that could create the folder.
  ctx.Cancel();
  auto r = detail::AcquireAs(ctx, root_, false, uid_);
  ASSERT_FALSE(r);
  // The error is not an ErrUnavailable, so it comes back without a diagnosis of the path.
  EXPECT_TRUE(r.error().Is(Canceled()));
  EXPECT_EQ(sys::testing::ListDir(tmp_.Path()).size(), 0u);  // nothing made
}

// Fixes the wording, so a change to one of these messages has to be made here as well. The
// literals are broken at other places than in usage.cpp; only the joined text counts.
TEST_F(UsageTest, ErrorsHaveTheirFixedTexts) {
  EXPECT_EQ(ErrUnavailable().Message(),
            "local usage or cleanup bookkeeping is unsafe or unreadable; inspect the local "
            "cleanup state before continuing");
  EXPECT_EQ(ErrInUse().Message(),
            "local state is in use; finish running commands and close agent connections before "
            "cleanup");
  EXPECT_EQ(ErrCleanupPending().Message(),
            "local data cleanup is unfinished; run quinda uninstall --data-only to continue");
}

}  // namespace
}  // namespace quinda::usage

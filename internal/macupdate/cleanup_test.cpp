/*
 * Exercises the cleanup guard from acquiring to closing, with the platform's answers replaced by
 * the test's own. The fixture saves a record and probes the lock, while ops->active and
 * ops->machine steer what Validate sees when AcquireCleanup calls it. The cases cover a missing
 * folder, a lock file that was created or replaced, unfinished work, a busy lock and a canceled
 * context. Several also check that a refused guard gave the lock back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/macnative/errors.hpp"
#include "internal/macupdate/client.hpp"
#include "internal/macupdate/testing.hpp"
#include "internal/maintenance/errors.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::macupdate {
namespace {

const std::string& kCleanupOp = testing::kOperation;

maintenance::Status machineState(const std::string& state) {
  maintenance::Status s;
  s.state = state;
  s.next_action = state == "unknown" ? "reconcile" : "status";
  s.reason = "in_progress";
  s.operation_id = kCleanupOp;
  return s;
}

class Guard : public ::testing::Test, protected testing::UserState {
 protected:
  // An ASSERT here leaves only this helper, so after a failed save the failure is reported but the
  // calling test goes on.
  void record(const std::string& state, maintenance::ProcessIdentity launcher = {}) {
    makeFolder();
    userRecord r = testing::Record(state);
    r.launcher = launcher;
    ASSERT_TRUE(client.save(r));
  }
  // Whether the user maintenance lock is free right now.
  bool lockFree() {
    // Probes by taking the lock and giving it straight back, and counts any error as not free. It
    // can create the lock file, so it does not suit a test that expects none.
    auto held = client.lock();
    if (!held) return false;
    (void)(*held)->Release();
    return true;
  }
};

TEST_F(Guard, NoFolderCreatesNothing) {
  auto guard = client.AcquireCleanup(Context::Background());
  ASSERT_TRUE(guard) << guard.error().Message();
  EXPECT_TRUE((*guard)->CreatedPaths().empty());
  // Without a folder the guard has no path to compare, so this checks the record and the machine
  // state alone.
  EXPECT_TRUE((*guard)->Validate(Context::Background()));
  (*guard)->Close();
  (*guard)->Close();
  EXPECT_FALSE(std::filesystem::exists(home.Path() + "/.cache"));
}

TEST_F(Guard, ReportsTheLockFileItCreated) {
  makeFolder();
  {
    auto guard = client.AcquireCleanup(Context::Background());
    ASSERT_TRUE(guard) << guard.error().Message();
    auto created = (*guard)->CreatedPaths();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].Path, folder() + "/lock");
    auto info = sys::Lstat(folder() + "/lock");
    ASSERT_TRUE(info);
    EXPECT_TRUE(created[0].Identity.SameFile(*info));
    EXPECT_EQ(info->Perm(), 0600u);
    // A copy: changing it leaves the guard's list alone.
    created.clear();
    EXPECT_EQ((*guard)->CreatedPaths().size(), 1u);
    // Updates are kept out while the guard is held.
    EXPECT_FALSE(lockFree());
    (*guard)->Close();
    EXPECT_TRUE(lockFree());
    (*guard)->Close();  // a second close releases nothing more
  }
  // The lock file exists now: a new guard created nothing.
  auto again = client.AcquireCleanup(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->CreatedPaths().empty());
}

TEST_F(Guard, ReplacedLockFileFailsValidation) {
  makeFolder();
  auto guard = client.AcquireCleanup(Context::Background());
  ASSERT_TRUE(guard);
  // The guard still holds its lock on the removed file, yet lock() below succeeds on a new one.
  // Only the identity comparison in Validate notices that the guard no longer keeps updates out.
  std::filesystem::remove(folder() + "/lock");
  ASSERT_TRUE(client.lock());  // a new lock file in its place
  auto valid = (*guard)->Validate(Context::Background());
  ASSERT_FALSE(valid);
  EXPECT_TRUE(valid.error().Is(maintenance::ErrState()));
}

TEST_F(Guard, UnfinishedWorkRefusesTheGuard) {
  struct Case {
    const char* name;
    std::string record;  // empty: none
    maintenance::ProcessIdentity launcher;
    Result<bool> active;
    std::string machine;
    // Null means the guard must be granted.
    const Error* want;
  };
  const maintenance::ProcessIdentity gone{777, "1.000001"};
  const maintenance::ProcessIdentity never;  // the launcher never reported itself
  // The order of checks in Validate decides the error: in the third row the record is finished,
  // but the launcher is asked about first and still runs, so the answer is ErrInProgress.
  const std::vector<Case> cases = {
      {"pending, launcher never reported", "pending", never, false, "idle",
       &macnative::ErrReconcile()},
      {"unknown, launcher gone", "unknown", gone, false, "idle", &macnative::ErrReconcile()},
      {"finished, launcher still runs", "not_installed", gone, true, "idle",
       &maintenance::ErrInProgress()},
      {"launcher activity unknown", "not_installed", gone, Fail(Error::Msg("ps failed")), "idle",
       &macnative::ErrReconcile()},
      {"machine unknown", "", never, false, "unknown", &maintenance::ErrInProgress()},
      {"machine pending", "not_installed", never, false, "pending", &maintenance::ErrInProgress()},
      {"finished and idle", "not_installed", gone, false, "idle", nullptr},
      {"machine installed", "", never, false, "installed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record and lock file of the previous row, so that a row without a record starts
    // without the folder.
    std::filesystem::remove_all(home.Path() + "/.cache");
    if (!c.record.empty()) record(c.record, c.launcher);
    ops->active = [&c](const Context&, const maintenance::ProcessIdentity& id) {
      // Validate must ask about the very launcher saved in the record.
      EXPECT_EQ(id, c.launcher);
      return c.active;
    };
    ops->machine = [&c](std::string_view op) {
      EXPECT_EQ(op, "");
      if (c.machine == "idle") return std::pair{idleStatus(), Error()};
      maintenance::Status s = machineState(c.machine);
      if (c.machine == "installed") {
        s.target_version = s.installed_version = "1.4.0";
        s.next_action = "none";
      }
      return std::pair{s, Error()};
    };
    auto guard = client.AcquireCleanup(Context::Background());
    if (c.want == nullptr) {
      ASSERT_TRUE(guard) << guard.error().Message();
      continue;
    }
    ASSERT_FALSE(guard);
    EXPECT_TRUE(guard.error().Is(*c.want)) << guard.error().Message();
    // A row without a record has no folder, so no lock was taken that could be left held.
    if (!c.record.empty()) {
      EXPECT_TRUE(lockFree());
    }
  }
}

TEST_F(Guard, BusyLockAndEndedContext) {
  makeFolder();
  auto held = client.lock();
  ASSERT_TRUE(held);
  auto busy = client.AcquireCleanup(Context::Background());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(maintenance::ErrInProgress()));
  (void)(*held)->Release();

  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  // The context is checked before anything else, so the cancellation is returned without trying
  // the lock.
  auto canceled = client.AcquireCleanup(ended);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(Canceled()));

  // A machine status that cannot be read is passed on unchanged.
  ops->machine = [](std::string_view) {
    return std::pair{maintenance::Status{}, maintenance::ErrState()};
  };
  auto unreadable = client.AcquireCleanup(Context::Background());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Is(maintenance::ErrState()));
  // Validate failed after the lock was taken, so this shows that AcquireCleanup released it on the
  // way out.
  EXPECT_TRUE(lockFree());
}

}  // namespace
}  // namespace quinda::macupdate

/*
 * Runs the update engine with scripted system operations and a temporary state folder, so nothing
 * is really downloaded or installed. Every engine() call builds a new Engine from the same
 * options; what links one Run to the next is the record on disk and the shared fake. A full update
 * inspects the installation three times, for eligibility, after the download and for the outcome,
 * and the tests queue their answers in that order. The last two tests call the status and record
 * functions directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <iterator>

#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/helper_testing.hpp"
#include "internal/maintenance/machine_status.hpp"
#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::maintenance {
namespace {

const std::string kDigestA(64, 'a');
// The fake package carries this manifest digest, so an inspection has to show it for the target to
// count as installed.
const std::string kDigestB(64, 'b');
// The fake fetch echoes this hash from the request; it is not computed from the file written to
// staging.
const std::string kPackageSha(64, 'c');
const std::string kUpdateID(32, '1');

// Scripted system operations: each inspection takes the next answer (the
// last one repeats), and every call is logged by name.
class FakeNative final : public NativeOps {
 public:
  // Needs at least one entry before anything inspects, because front() on an empty deque is
  // undefined.
  std::deque<Result<Installed>> inspections;
  // Left empty, it lets the fetch succeed.
  Error fetch_error;
  quinda::Status install_result;
  // Answers for whichever process is asked about, helper or installer, as the fake ignores the
  // identity it is given.
  bool installer_active = false;
  std::vector<std::string> calls;

  Result<ProcessIdentity> CurrentProcess() override {
    calls.push_back("current");
    return ProcessIdentity{4242, "100.000001"};
  }
  Result<Package> FetchAndVerify(const Context&, const std::string& staging,
                                 const Request& r) override {
    calls.push_back("fetch");
    if (fetch_error) return Fail(fetch_error);
    // A real file gives the later cleanup something to remove; its three bytes agree with the size
    // in update().
    std::ofstream(staging + "/package.pkg") << "pkg";
    return Package{r.version, r.sha256, r.size, kDigestB, staging + "/package.pkg"};
  }
  Result<Installed> InspectInstalled(const Context&) override {
    calls.push_back("inspect");
    // Copied out first, since pop_front() destroys the element.
    Result<Installed> r = inspections.front();
    if (inspections.size() > 1) inspections.pop_front();
    return r;
  }
  quinda::Status Install(const Context&,
                         const std::function<quinda::Status(const ProcessIdentity&)>& started,
                         const Package&) override {
    calls.push_back("install");
    // Reports the process before returning the result, so the engine has saved the installer's
    // identity by then. A failure from the callback ends the install with that error.
    if (auto st = started(ProcessIdentity{5151, "200.000002"}); !st) return st;
    return install_result;
  }
  Result<bool> ProcessActive(const Context&, const ProcessIdentity&) override {
    calls.push_back("active");
    return installer_active;
  }
};

Installed installed(const std::string& version, const std::string& digest) {
  return Installed{version, digest, true};
}

// Owned by user 501, the caller in nearly every Run below. Tests pass another id when they need a
// second operation.
Request update(const std::string& version, const std::string& id = kUpdateID) {
  Request r;
  r.schema_version = std::string(kRequestSchemaV2);
  r.action = "update";
  r.operation_id = id;
  r.version = version;
  r.sha256 = kPackageSha;
  r.size = 3;
  r.owner_uid = 501;
  return r;
}

// Carries no version, digest or size: a reconcile finds its operation by id alone.
Request reconcileRequest(const std::string& id = kUpdateID) {
  Request r;
  r.schema_version = std::string(kRequestSchemaV2);
  r.action = "reconcile";
  r.operation_id = id;
  r.owner_uid = 501;
  return r;
}

class UpdateEngine : public ::testing::Test {
 protected:
  UpdateEngine() {
    root.Dir("/Library/Application Support/Quinda", 0755);
    native = std::make_shared<FakeNative>();
    opts.StateDir = root.Real(std::string(kMaintenanceDir));
    opts.Native = native;
    // A fixed clock lets a test compare updated_at exactly.
    opts.Now = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    };
    // The lease is always granted here, so a busy answer can only come from the lock file or the
    // recorded operation.
    opts.AcquireInstallation = [](const Context&, bool) {
      return Result<std::unique_ptr<InstallationLease>>(std::make_unique<testing::FakeLease>());
    };
  }
  Engine engine() { return Engine(opts); }
  std::string read(const std::string& name) {
    std::ifstream in(opts.StateDir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  quinda::testing::TestRoot root;
  std::shared_ptr<FakeNative> native;
  Options opts;
};

TEST_F(UpdateEngine, InstallsAndRecordsEveryStep) {
  native->inspections = {installed("1.2.3", kDigestA), installed("1.2.3", kDigestA),
                         installed("1.3.0", kDigestB)};
  auto [status, err] = engine().Run(Context::Background(), 501, update("1.3.0"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(status.state, "installed");
  EXPECT_EQ(status.reason, "verified");
  EXPECT_EQ(status.installed_version, "1.3.0");
  // "active" stands between "install" and the last "inspect": the outcome is read only after the
  // installer is known to have ended.
  EXPECT_EQ(native->calls, (std::vector<std::string>{"inspect", "current", "fetch", "inspect",
                                                     "install", "active", "inspect"}));
  // Compared as exact text, so member order and spacing are fixed too.
  EXPECT_EQ(read("status.json"),
            R"({"schema_version":"quinda.maintenance-status.v1","state":"installed",)"
            R"("operation_id":"11111111111111111111111111111111","target_version":"1.3.0",)"
            R"("installed_version":"1.3.0","next_action":"none","reason":"verified"})");
  auto op = engine().load();
  ASSERT_TRUE(op && *op);
  EXPECT_EQ((*op)->phase, "installed");
  EXPECT_EQ((*op)->installer, (ProcessIdentity{5151, "200.000002"}));
  EXPECT_EQ((*op)->updated_at, opts.Now());
  struct stat st {};
  EXPECT_NE(::lstat(engine().StagingDir().c_str(), &st), 0) << "staging is cleared";

  // The same request again answers from the record and does nothing.
  native->calls.clear();
  // The calls were cleared just before, so an empty list afterwards proves that the record alone
  // gave the answer.
  auto [again, again_err] = engine().Run(Context::Background(), 501, update("1.3.0"));
  EXPECT_FALSE(again_err);
  EXPECT_EQ(again.state, "installed");
  EXPECT_TRUE(native->calls.empty());

  // The same id with another digest is a changed operation.
  Request changed = update("1.3.0");
  changed.sha256 = kDigestA;
  auto [other, other_err] = engine().Run(Context::Background(), 501, changed);
  // The error reports the mismatch while the status still describes the recorded operation.
  EXPECT_TRUE(other_err.Is(ErrOperationChanged()));
  EXPECT_EQ(other.state, "installed");
}

TEST_F(UpdateEngine, RefusesVersionsOffTheLine) {
  // Covers the same version, an older one, a new major version, and a minor step below 1.0. The
  // step from 1.2.3 to 1.3.0 used elsewhere is accepted.
  struct Case {
    std::string installed, requested;
  } cases[] = {{"1.2.3", "1.2.3"}, {"1.2.3", "1.2.2"}, {"1.9.9", "2.0.0"}, {"0.3.9", "0.4.0"}};
  // A refusal comes before the first save, so no case leaves a record that would affect the next.
  for (const auto& c : cases) {
    native->inspections = {installed(c.installed, kDigestA)};
    auto [status, err] = engine().Run(Context::Background(), 501, update(c.requested));
    EXPECT_TRUE(err.Is(ErrUnsupported())) << c.installed << " -> " << c.requested;
    EXPECT_EQ(status.state, "unsupported");
    EXPECT_EQ(status.next_action, "manual_install");
    EXPECT_FALSE(status.operation_id);
  }
}

TEST_F(UpdateEngine, FailedDownloadEndsNotInstalled) {
  // The single answer repeats, so the inspection after the failed fetch matches the previous
  // installation and the operation settles as not_installed.
  native->inspections = {installed("1.2.3", kDigestA)};
  native->fetch_error = ErrUnverified();
  auto [status, err] = engine().Run(Context::Background(), 501, update("1.3.0"));
  EXPECT_TRUE(err.Is(ErrUnverified()));
  EXPECT_EQ(status.state, "not_installed");
  EXPECT_EQ(status.reason, "unchanged");
  EXPECT_EQ(status.installed_version, "1.2.3");
}

TEST_F(UpdateEngine, FailedInstallerThatLeftTheTargetEndsInstalled) {
  native->inspections = {installed("1.2.3", kDigestA), installed("1.2.3", kDigestA),
                         installed("1.3.0", kDigestB)};
  // The installer reports failure, yet the last inspection shows the target's version and digest,
  // and that decides.
  native->install_result = Fail("installer exited with status 1");
  auto [status, err] = engine().Run(Context::Background(), 501, update("1.3.0"));
  EXPECT_FALSE(err);
  EXPECT_EQ(status.state, "installed");
}

TEST_F(UpdateEngine, InstallerStillRunningIsUnknown) {
  // One answer is enough for both inspections before the install; the run stops at the active
  // installer and never reads the outcome.
  native->inspections = {installed("1.2.3", kDigestA)};
  native->installer_active = true;
  auto [status, err] = engine().Run(Context::Background(), 501, update("1.3.0"));
  EXPECT_TRUE(err.Is(ErrNeedsReconciliation()));
  EXPECT_EQ(status.state, "unknown");
  EXPECT_EQ(status.reason, "process_active");

  // While unfinished, a new operation is blocked and the owner told to reconcile.
  auto [blocked, blocked_err] =
      engine().Run(Context::Background(), 501, update("1.3.1", std::string(32, '2')));
  // The new request is refused, but its caller owns the recorded operation and so sees that
  // operation's id.
  EXPECT_TRUE(blocked_err.Is(ErrNeedsReconciliation()));
  EXPECT_EQ(blocked.state, "unknown");
  EXPECT_EQ(blocked.operation_id, kUpdateID);

  // Another user's reconcile is busy and reveals nothing.
  auto [foreign, foreign_err] = engine().Run(Context::Background(), 502, reconcileRequest());
  // User 502 knows the right id and still gets neither id nor target back.
  EXPECT_TRUE(foreign_err.Is(ErrOperationChanged()));
  EXPECT_EQ(foreign.state, "busy");
  EXPECT_FALSE(foreign.operation_id);
  EXPECT_FALSE(foreign.target_version);

  // Once the installer ended, the owner's reconcile observes the outcome.
  native->installer_active = false;
  // The package saved by the first run supplies the digest that this inspection is compared with.
  native->inspections = {installed("1.3.0", kDigestB)};
  auto [settled, settled_err] = engine().Run(Context::Background(), 501, reconcileRequest());
  EXPECT_FALSE(settled_err) << settled_err.Message();
  EXPECT_EQ(settled.state, "installed");
}

TEST_F(UpdateEngine, ReconcileSettlesAnInstallationChangedAnotherWay) {
  // The helper died with the operation unknown, and the installation was
  // then replaced by a release this operation never staged.
  native->inspections = {installed("1.2.3", kDigestA), installed("1.2.3", kDigestA),
                         installed("1.4.0", kDigestA)};
  // 1.4.0 is neither the target 1.3.0 nor the previous 1.2.3, so the run itself cannot settle the
  // outcome.
  auto [unsettled, unsettled_err] = engine().Run(Context::Background(), 501, update("1.3.0"));
  EXPECT_TRUE(unsettled_err.Is(ErrNeedsReconciliation()));
  EXPECT_EQ(unsettled.reason, "verification_failed");

  native->inspections = {installed("1.4.0", kDigestA)};
  auto [settled, settled_err] = engine().Run(Context::Background(), 501, reconcileRequest());
  EXPECT_FALSE(settled_err) << settled_err.Message();
  EXPECT_EQ(settled.state, "not_installed");
  // The settled status keeps the requested version as target and shows the version really found as
  // installed.
  EXPECT_EQ(settled.target_version, "1.3.0");
  EXPECT_EQ(settled.installed_version, "1.4.0");
  auto op = engine().load();
  ASSERT_TRUE(op && *op);
  EXPECT_EQ((*op)->phase, "not_installed");

  // A settled operation lets the next update begin.
  native->inspections = {installed("1.4.0", kDigestA), installed("1.4.0", kDigestA),
                         installed("1.4.1", kDigestB)};
  // Needs a new id, as the old one would be answered from the record. Eligibility is now judged
  // from 1.4.0, the version found.
  auto [next, next_err] =
      engine().Run(Context::Background(), 501, update("1.4.1", std::string(32, '2')));
  EXPECT_FALSE(next_err) << next_err.Message();
  EXPECT_EQ(next.state, "installed");
}

TEST_F(UpdateEngine, ReconcileWithoutRecordIsIdleWithError) {
  // No inspection is queued: without a record, the reconcile returns before any system call.
  auto [status, err] = engine().Run(Context::Background(), 501, reconcileRequest());
  EXPECT_TRUE(err.Is(ErrOperationChanged()));
  EXPECT_EQ(status.state, "idle");
}

TEST_F(UpdateEngine, HeldLockAnswersBusy) {
  // held stays in scope until the test ends, so the engine made for Run cannot take the lock.
  auto held = engine().lock();
  ASSERT_TRUE(held) << held.error().Message();
  auto [status, err] = engine().Run(Context::Background(), 501, update("1.3.0"));
  EXPECT_TRUE(err.Is(ErrInProgress()));
  EXPECT_EQ(status.state, "busy");
}

TEST_F(UpdateEngine, LockFileWithWrongModeIsUnavailableNotBusy) {
  root.Dir(std::string(kMaintenanceDir), 0755);
  // Nobody holds this lock; only its mode is wrong, which must not be reported as work in
  // progress.
  root.File(std::string(kMaintenanceDir) + "/lock", "", 0644);
  auto [status, err] = engine().Run(Context::Background(), 501, update("1.3.0"));
  EXPECT_TRUE(err.Is(ErrState()));
  EXPECT_EQ(status.state, "unavailable");
}

TEST_F(UpdateEngine, LockFileModeDoesNotFollowTheCreationMask) {
  const std::string lock = std::string(kMaintenanceDir) + "/lock";
  // The mask 07777 keeps the set-id and sticky bits, so a stray one would fail the comparison too.
  auto mode = [&] {
    struct stat st {};
    ::lstat(root.Real(lock).c_str(), &st);
    return st.st_mode & 07777;
  };
  // With this mask a file created as 0600 comes out as 0400, so the expected mode can only come
  // from setting it explicitly. The mask belongs to the whole process and is put back below.
  const mode_t old = ::umask(0277);
  {
    // The inner scope releases the lock before lock() is called again further down.
    auto held = engine().lock();
    EXPECT_TRUE(held) << held.error().Message();
  }
  ::umask(old);
  EXPECT_EQ(mode(), 0600u);

  // One that an earlier helper left narrowed is given its mode back; a wider
  // one stays refused.
  root.Chmod(lock, 0400);
  EXPECT_TRUE(engine().lock());
  EXPECT_EQ(mode(), 0600u);
  root.Chmod(lock, 0640);
  EXPECT_TRUE(engine().lock().error().Is(ErrState()));
  // Refusing leaves the file as it was; the wider mode is not quietly corrected.
  EXPECT_EQ(mode(), 0640u);
}

TEST_F(UpdateEngine, RecordedRemovalRefusesEveryUpdate) {
  root.Dir(std::string(kMaintenanceDir), 0755);
  // An empty object is not a usable removal record, yet its presence is enough to refuse.
  root.File(std::string(kMaintenanceDir) + "/removal.json", "{}", 0600);
  native->inspections = {installed("1.2.3", kDigestA)};
  auto [status, err] = engine().Run(Context::Background(), 501, update("1.3.0"));
  EXPECT_EQ(status.state, "unavailable");
  EXPECT_TRUE(err) << "an unreadable record refuses too";
  // The refusal comes before the first inspection.
  EXPECT_TRUE(native->calls.empty());
}

TEST(OperationStatus, OthersSeeOnlyTheClass) {
  Operation op;
  op.request = update("1.3.0");
  op.owner_uid = 501;
  // For the owner, the stored reason "operation_changed" is shown as "process_unknown", while
  // "inspection_failed" passes through. Others see only busy for an unfinished operation and idle
  // for a finished one.
  struct Case {
    std::string phase, reason, owner_state, owner_reason, other_state;
  } cases[] = {
      {"fetching", "", "pending", "in_progress", "busy"},
      {"installing", "", "installing", "in_progress", "busy"},
      {"not_installed", "", "not_installed", "unchanged", "idle"},
      {"unknown", "operation_changed", "unknown", "process_unknown", "busy"},
      {"unknown", "inspection_failed", "unknown", "inspection_failed", "busy"},
  };
  for (const auto& c : cases) {
    op.phase = c.phase;
    op.reason = c.reason;
    Status mine = statusFor(op, 501);
    EXPECT_EQ(mine.state, c.owner_state) << c.phase;
    EXPECT_EQ(mine.reason, c.owner_reason) << c.phase;
    EXPECT_EQ(mine.operation_id, kUpdateID);
    // User 0 is not the owner here and gets no more than anyone else.
    Status theirs = statusFor(op, 0);
    EXPECT_EQ(theirs.state, c.other_state) << c.phase;
    EXPECT_FALSE(theirs.operation_id || theirs.target_version || theirs.installed_version);
  }
}

TEST(OperationRecord, RoundTripsAndRefusesBrokenRules) {
  Operation op;
  op.request = update("1.3.0");
  op.owner_uid = 501;
  op.previous = installed("1.2.3", kDigestA);
  op.phase = "verified";
  op.helper = {4242, "100.000001"};
  op.package = Package{"1.3.0", kPackageSha, 3, kDigestB, "/stage/package.pkg"};
  // This is 1,700,000,000 seconds and 123 milliseconds after the epoch; the text form expected
  // below ends in .123Z, without the trailing zeros of the nanoseconds.
  op.updated_at =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123000000));
  auto bytes = encodeOperation(op);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find(R"("updated_at":"2023-11-14T22:13:20.123Z")"), std::string::npos) << *bytes;
  // The staging folder is passed in because decoding checks that the package path lies inside it.
  auto back = decodeOperation(*bytes, "/stage");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, op);
  EXPECT_FALSE(decodeOperation(*bytes, "/elsewhere")) << "a package outside staging";
  // An installed phase needs the observed installation, which this record lacks. Encoding still
  // writes it; decoding is where the rule is enforced.
  Operation installed_without_observation = op;
  installed_without_observation.phase = "installed";
  EXPECT_FALSE(decodeOperation(*encodeOperation(installed_without_observation), "/stage"));
}

}  // namespace
}  // namespace quinda::maintenance

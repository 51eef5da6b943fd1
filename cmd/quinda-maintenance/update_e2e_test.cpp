// The command-line program's `update` against the built helper: the update
// command runs in process over a temporary home, its update client is the
// real one over the macOS platform of a temporary root-owned installation
// (release 1.2.3), the helper is started through a fake sudo (which sets
// SUDO_UID and execs it) and the release feed comes from the fake release
// site, reached directly as the release check reaches its own.
//
// What is not met here is the package download, by design: the helper
// fetches straight from the origin built into it, never through a proxy, on
// port 443 only, with loopback refused, and the product has no other origin.
// The command's own download of the pinned package follows the same rules,
// so where a test reaches that step the stage below stands in for it with a
// file of the request's pins. Every helper run here ends before the helper's
// own download: it refuses first (busy, blocked, unavailable) or answers a
// reconcile, which never downloads; and the fake sudo starts it in a network
// namespace of its own, so not even a fault could reach the internet. The
// download, verification and install steps are covered in process with an
// injected transport (internal/macnative/download_test.cpp, native_test.cpp,
// internal/maintenance/update_engine_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quinda-maintenance/installation_testing.hpp"
#include "internal/app/command_testing.hpp"
#include "internal/app/update/group.hpp"
#include "internal/app/update/maintenance.hpp"
#include "internal/installusage/gate.hpp"
#include "internal/json/parse.hpp"
#include "internal/macnative/removal_session.hpp"
#include "internal/macupdate/client.hpp"
#include "internal/macupdate/testing.hpp"
#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/machine_fs.hpp"
#include "internal/maintenance/machine_status.hpp"
#include "internal/sys/proc.hpp"
#include "internal/updatecheck/site_testing.hpp"
#include "tests/support/error_record.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

namespace mt = maintenance;
using quinda::testing::Installation;
using testsupport::Failure;
using testsupport::FailureOf;

constexpr std::string_view kMachineDir = "/Library/Application Support/Quinda/maintenance";
const std::string kOperation(32, 'a');

const Failure kPending{"update_pending",
                       "Maintenance is pending. Run quinda update --status before another update.",
                       8};
const Failure kUnknown{"update_outcome_unknown",
                       "The installation outcome is not verified. Run quinda update --status "
                       "--reconcile in a local terminal before retrying.",
                       10};
const Failure kNotInstalled{
    "update_not_installed",
    "The requested release was not installed. Inspect quinda update --status before retrying.", 7};
const Failure kUnavailable{"update_unavailable",
                           "The installation or maintenance result could not be verified. Run "
                           "quinda update --status before retrying.",
                           7};
const Failure kManual{"update_manual_required",
                      "This installation needs the official manual installer. See "
                      "https://tarnwick.software/quinda/install#updates.",
                      6};

mt::ProcessIdentity self() {
  auto me = sys::ProcessByPid(::getpid());
  return {::getpid(), me ? sys::FormatStartTime(*me) : ""};
}

// This process's pid with a start time it never had: a process that ended.
mt::ProcessIdentity ended() {
  return {::getpid(), "1.000000"};
}

// The macOS platform of the update client over the installation, but for
// the stage: the command's own download cannot be met here, so the stage
// writes a file of the request's pins where the download would have put it.
class stagedPlatform final : public macupdate::platformOps {
 public:
  explicit stagedPlatform(std::shared_ptr<macupdate::platformOps> real) : real_(std::move(real)) {}
  Result<bool> Active(const Context& ctx, const mt::ProcessIdentity& launcher) override {
    return real_->Active(ctx, launcher);
  }
  Result<macnative::Installed> Inspect(const Context& ctx) override { return real_->Inspect(ctx); }
  std::pair<mt::Status, Error> Launch(const Context& ctx, const macnative::DiagnosticsWriter& err,
                                      const macnative::StartCallback& started,
                                      const mt::Request& request) override {
    return real_->Launch(ctx, err, started, request);
  }
  std::pair<mt::Status, Error> MachineStatus(std::string_view operation_id) override {
    return real_->MachineStatus(operation_id);
  }
  quinda::Status Ready(const Context& ctx) override { return real_->Ready(ctx); }
  Result<macnative::Package> Stage(const Context&, const std::string& staging,
                                   const mt::Request& request) override {
    ++stages;
    if (while_staging) while_staging();
    std::ofstream(staging + "/package.pkg") << "package";
    return macnative::Package{request.version, request.sha256, request.size, std::string(64, 'b'),
                              staging + "/package.pkg"};
  }
  uid_t RealUID() override { return real_->RealUID(); }

  int stages = 0;
  std::function<void()> while_staging;  // what happens on the machine meanwhile

 private:
  std::shared_ptr<macupdate::platformOps> real_;
};

struct Outcome {
  Failure failure;
  json::Value data;  // the update status record written before the outcome
  std::string out;
};

class UpdateE2E : public updatecheck::testing::ReleaseSiteTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs only as root; these tests need root";
    fresh();
  }

  // A new installation of 1.2.3, an empty home, the same-line release
  // 1.2.4 published.
  void fresh() {
    install_ = std::make_unique<Installation>(QUINDA_HELPER_BINARY, 501);
    home_ = std::make_unique<testsupport::TempDir>();
    macupdate::PlatformSettings s;
    s.launch = install_->Launch(/*offline=*/true);
    s.native.root = install_->root.Path();
    s.native.verify = s.launch.verify;
    platform_ = std::make_shared<stagedPlatform>(macupdate::NewPlatform(s));
    Publish("1.2.4");
  }

  // The client a terminal run of the official 1.2.3 program makes.
  macupdate::Client client() const {
    macupdate::Options o = macupdate::testing::HomeOptions(home_->Path());
    o.RunningVersion = "1.2.3";
    o.Executable = std::string(macupdate::kOfficialExecutable);
    o.Terminal = true;
    return macupdate::Client::NewWith(o, platform_);
  }

  Outcome update(std::vector<std::string> flags) {
    auto o = updatecheck::testing::MachineOptions(dir_.Path(), &clock_, site_->LoopbackOrigin(),
                                                  site_->CaFile());
    o.CurrentVersion = "1.2.3";
    auto service = std::make_shared<const updatecheck::Service>(updatecheck::Service::New(o));
    auto maintenance = wrapUpdateClient(client());
    testing::CommandApp t;
    t.Add(updateCommand(
        *t.app, {[service] { return service; }, [maintenance] { return maintenance; }}));
    flags.insert(flags.begin(), "update");
    Outcome got;
    got.failure = FailureOf(t.Exec(flags));
    got.out = t.out->str();
    if (auto doc = json::Parse(got.out); doc && doc->Find("data") != nullptr) {
      got.data = *doc->Find("data");
    }
    return got;
  }

  // The helper's own view of its state folder: its records, written by its
  // own writer, and its lock.
  mt::Engine machine() const {
    mt::Options o;
    o.StateDir = mt::UnderRoot(install_->root.Path(), mt::kMaintenanceDir);
    o.ExpectedOwnerUID = 0;
    o.Now = [] { return std::chrono::system_clock::now(); };
    return mt::Engine(o);
  }
  // An update of 1.2.3 to 1.2.4 as the helper records it, in that phase.
  mt::Operation operation(const std::string& id, const std::string& phase, int64_t owner,
                          const mt::ProcessIdentity& installer) {
    mt::Operation op;
    op.request = {std::string(mt::kRequestSchemaV2),          "update", id,   "1.2.4",
                  std::string(updatecheck::testing::kDigest), 1000,     owner};
    op.owner_uid = owner;
    op.previous = *platform_->Inspect(Context::Background());
    op.package = mt::Package{"1.2.4", op.request.sha256, 1000, std::string(64, 'b'),
                             machine().StagingDir() + "/package.pkg"};
    op.phase = phase;
    op.helper = ended();
    op.installer = installer;
    op.updated_at = std::chrono::system_clock::now();
    return op;
  }
  void record(const mt::Operation& op) {
    {
      auto held = machine().lock();
      ASSERT_TRUE(held) << "the folder and lock are the helper's own";
    }
    ASSERT_TRUE(machine().save(op));
  }

  // The user's record of an update whose helper run gave no answer.
  void unresolved() {
    auto c = client();
    ASSERT_TRUE(c.lock());
    macupdate::userRecord r = macupdate::testing::Record("unknown");
    r.request.operation_id = kOperation;
    r.request.version = "1.2.4";
    r.request.sha256 = updatecheck::testing::kDigest;
    r.previous_version = "1.2.3";
    r.launcher = ended();
    r.status.operation_id = kOperation;
    r.status.target_version = "1.2.4";
    ASSERT_TRUE(c.save(r));
  }
  std::string recordedState() const {
    auto r = client().load();
    return r && *r ? (*r)->status.state : "";
  }
  std::string machineFile(const std::string& name) const {
    return quinda::testing::slurp(install_->Real(std::string(kMachineDir) + "/" + name));
  }
  std::string machinePhase() const {
    auto op = machine().load();
    return op && *op ? (*op)->phase : "";
  }

  // Size and hash of a file's bytes: enough to see a change, and cheap on the
  // helper binary under the sanitizers, where our own SHA-256 is slow.
  static std::string fingerprint(const std::string& bytes) {
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
  }

  // Every file of the installation but the helper's state and the fakes,
  // with its mode and fingerprint.
  std::map<std::string, std::string> installedTree() const {
    std::map<std::string, std::string> tree;
    const std::filesystem::path top = install_->root.Path();
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      std::string rel = "/" + std::filesystem::relative(e.path(), top).string();
      if (rel.starts_with("/fixture") || rel.starts_with(std::string(kMachineDir))) continue;
      auto info = sys::Lstat(e.path().string());
      tree[rel] =
          std::to_string(info ? info->Perm() : 0) +
          (e.is_regular_file() ? " " + fingerprint(quinda::testing::slurp(e.path().string())) : "");
    }
    return tree;
  }

  // Machine-wide removal stopped after its first phase (the receipt tool
  // fails), as an interrupted full uninstall leaves it: removal.json stays.
  void stopRemoval() {
    install_->Control("forget.exit", "1\n");
    mt::RemovalRequest r;
    r.operation_id = std::string(32, 'e');
    r.owner_uid = 501;
    r.caller = self();
    r.expected_version = "1.2.3";
    r.expected_manifest = install_->ManifestDigest();
    auto session = macnative::StartRemoval(
        Context::Background(), install_->Launch(true), true, [](std::string_view) {}, r);
    ASSERT_TRUE(session);
    auto first = (*session)->Ready();
    ASSERT_TRUE(first && first->state == "ready");
    auto last = (*session)->Commit(Context::Background());
    ASSERT_TRUE(last);
    ASSERT_EQ(last->state, "partial");
    (void)(*session)->Close();
    install_->root.Remove("/fixture/forget.exit");
    install_->root.Remove("/fixture/sudo.log");
  }

  std::string helperLaunch() const {
    return "-v\n-n -- " + install_->Real(macnative::kHelperPath) + "\n";
  }
  static std::string field(const json::Value& data, const char* name) {
    const json::Value* v = data.Find(name);
    return v != nullptr && v->IsString() ? std::string(v->Str()) : "";
  }

  std::unique_ptr<Installation> install_;
  std::unique_ptr<testsupport::TempDir> home_;
  std::shared_ptr<stagedPlatform> platform_;
};

TEST_F(UpdateE2E, ReleaseOnAnotherLineNeedsTheManualInstaller) {
  Publish("2.0.0");
  const auto before = installedTree();
  Outcome got = update({"--output", "text"});
  EXPECT_EQ(got.failure, kManual);
  EXPECT_EQ(got.out,
            "Running Quinda 1.2.3. Verified installed version: 1.2.3. Published release: 2.0.0. "
            "Moving to this release needs a manual upgrade.\nLast successful check: "
            "2026-01-01T00:00:00Z\nNothing was installed. Downloads and update guidance: "
            "https://tarnwick.software/quinda/install#updates\n");
  Outcome json = update({"--output", "json"});
  EXPECT_EQ(json.failure, kManual);
  EXPECT_EQ(field(json.data, "state"), "manual_upgrade");
  EXPECT_EQ(field(json.data, "reason"), "compatibility_line");
  EXPECT_EQ(field(json.data, "next_action"), "manual_install");
  // Refused before anything was staged, recorded or asked of sudo.
  EXPECT_EQ(platform_->stages, 0);
  EXPECT_EQ(install_->SudoLog(), "");
  EXPECT_EQ(recordedState(), "");
  EXPECT_FALSE(install_->Exists(kMachineDir));
  EXPECT_EQ(installedTree(), before);
}

// Another helper run holds the machine: the helper answers busy before it
// looks at the request. It did nothing, so the update ends there, not
// installed, and the next update goes to the helper again at once.
TEST_F(UpdateE2E, BusyHelperEndsTheUpdateNotInstalled) {
  const auto before = installedTree();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto held = machine().lock();
    ASSERT_TRUE(held) << "the helper refuses only while its lock is held";
    Outcome got = update({"--output", "json"});
    EXPECT_EQ(got.failure, kPending);
    EXPECT_EQ(field(got.data, "operation_state"), "busy");
    EXPECT_EQ(field(got.data, "next_action"), "status");
    EXPECT_EQ(platform_->stages, run);
    EXPECT_EQ(recordedState(), "not_installed");
    EXPECT_EQ(machineFile("operation.json"), "") << "the helper recorded nothing";
  }
  EXPECT_EQ(install_->SudoLog(), helperLaunch() + helperLaunch());

  Outcome status = update({"--status", "--output", "text"});
  EXPECT_EQ(status.failure, Failure{});
  EXPECT_EQ(status.out,
            "Running Quinda 1.2.3. Verified installed version: 1.2.3. The requested release was "
            "not installed. Inspect local status before retrying.\nPublished release: 1.2.4.\n"
            "Last successful check: 2026-01-01T00:00:00Z\nDownloads and recovery: "
            "https://tarnwick.software/quinda/install#updates\n");
  Outcome reconciled = update({"--status", "--reconcile", "--output", "json"});
  EXPECT_EQ(reconciled.failure, kNotInstalled);
  EXPECT_EQ(field(reconciled.data, "installed_version"), "1.2.3");
  EXPECT_EQ(install_->SudoLog(), helperLaunch() + helperLaunch()) << "nothing to settle";
  EXPECT_EQ(installedTree(), before);
}

// An installed file changes while the package is staged: the helper's own
// inspection refuses the update (unsupported) before it records or
// downloads anything. Through sudo its answer comes with its failing exit;
// the answer itself says why, so the command sends the user to the manual
// installer, and nothing is left to reconcile.
TEST_F(UpdateE2E, InstallationChangedWhileStagingIsRefusedByTheHelper) {
  const std::string notice = "/usr/local/share/quinda/NOTICE";
  const std::string original = quinda::testing::slurp(install_->Real(notice));
  platform_->while_staging = [&] { install_->root.File(notice, "changed notice\n", 0644); };
  Outcome got = update({"--output", "text"});
  EXPECT_EQ(got.failure, kManual);
  EXPECT_EQ(got.out,
            "Running Quinda 1.2.3. An automatic update of this installation is not available. "
            "Use the official manual installer.\nPublished release: 1.2.4.\nLast successful "
            "check: 2026-01-01T00:00:00Z\nDownloads and recovery: "
            "https://tarnwick.software/quinda/install#updates\n");
  EXPECT_EQ(install_->SudoLog(), helperLaunch());
  EXPECT_EQ(recordedState(), "not_installed");
  EXPECT_FALSE(install_->Exists(std::string(kMachineDir) + "/operation.json"))
      << "the helper refused before recording an operation";
  EXPECT_FALSE(install_->Exists(std::string(kMachineDir) + "/staging"));

  // While the installation does not verify, its status is not known.
  EXPECT_EQ(update({"--status", "--output", "json"}).failure, kUnknown);
  install_->root.File(notice, original, 0644);
  Outcome settled = update({"--status", "--reconcile", "--output", "json"});
  EXPECT_EQ(settled.failure, kNotInstalled);
  EXPECT_EQ(field(settled.data, "installed_version"), "1.2.3");
  EXPECT_EQ(recordedState(), "not_installed");
  EXPECT_EQ(install_->SudoLog(), helperLaunch()) << "no helper to settle what it never began";
  EXPECT_EQ(platform_->stages, 1);
}

// After an interrupted full uninstall the installation no longer inspects
// as the verified release: `update` sends the user to the manual installer
// without starting the helper, and the recorded removal stays as it was.
TEST_F(UpdateE2E, StoppedRemovalLeavesOnlyTheManualInstaller) {
  stopRemoval();
  const std::string removal = machineFile("removal.json");
  ASSERT_NE(removal, "");
  const auto before = installedTree();
  Outcome got = update({"--output", "json"});
  EXPECT_EQ(got.failure, kManual);
  EXPECT_EQ(field(got.data, "operation_state"), "unsupported");
  EXPECT_EQ(field(got.data, "next_action"), "manual_install");
  EXPECT_EQ(got.data.Find("installed_version")->IsNull(), true);
  EXPECT_EQ(platform_->stages, 0);
  EXPECT_EQ(install_->SudoLog(), "");
  EXPECT_EQ(recordedState(), "");
  EXPECT_EQ(machineFile("removal.json"), removal);
  EXPECT_EQ(installedTree(), before);
}

// A removal recorded over an installation that still verifies (a full
// uninstall stopped before it changed anything): the helper answers the update
// "unavailable" without recording it. The update ends not installed, so the
// user's later updates, reconciles and the uninstall that finishes the
// removal are not held up by an operation the helper never began.
TEST_F(UpdateE2E, UpdateRefusedOverARecordedRemovalLeavesNothingOpen) {
  stopRemoval();
  const std::string removal = machineFile("removal.json");
  ASSERT_NE(removal, "");
  fresh();
  install_->root.Dir(std::string(kMachineDir), 0755);
  install_->root.File(std::string(kMachineDir) + "/removal.json", removal, 0600);
  const auto before = installedTree();

  Outcome got = update({"--output", "json"});
  EXPECT_EQ(got.failure, kUnavailable);
  EXPECT_EQ(field(got.data, "operation_state"), "unavailable");
  EXPECT_EQ(install_->SudoLog(), helperLaunch());
  EXPECT_EQ(machineFile("operation.json"), "") << "the helper recorded nothing";
  EXPECT_EQ(recordedState(), "not_installed");

  Outcome status = update({"--status", "--output", "json"});
  EXPECT_EQ(status.failure, Failure{});
  EXPECT_EQ(field(status.data, "operation_state"), "not_installed");
  Outcome again = update({"--output", "json"});
  EXPECT_EQ(again.failure, kUnavailable) << "the next update asks the helper again";
  EXPECT_EQ(install_->SudoLog(), helperLaunch() + helperLaunch());
  EXPECT_EQ(machineFile("removal.json"), removal);
  EXPECT_EQ(installedTree(), before);
}

// A helper that stopped without saving its last step leaves status.json at
// "installing"; once that is 900 s old the command calls the outcome
// unknown, refuses a new update and settles it through the helper.
TEST_F(UpdateE2E, StaleHelperStatusIsSettledByReconcile) {
  unresolved();
  record(operation(kOperation, "installing", 501, ended()));
  Outcome pending = update({"--status", "--output", "json"});
  EXPECT_EQ(pending.failure, Failure{});
  EXPECT_EQ(field(pending.data, "operation_state"), "installing");
  EXPECT_EQ(field(pending.data, "next_action"), "status");

  const std::string status_file = install_->Real(std::string(kMachineDir) + "/status.json");
  const timespec old[2] = {{::time(nullptr) - 1000, 0}, {::time(nullptr) - 1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, status_file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  Outcome stale = update({"--status", "--output", "json"});
  EXPECT_EQ(stale.failure, Failure{});
  EXPECT_EQ(field(stale.data, "operation_state"), "unknown");
  EXPECT_EQ(field(stale.data, "next_action"), "reconcile");
  EXPECT_EQ(update({"--output", "json"}).failure, kUnknown);
  EXPECT_EQ(install_->SudoLog(), "") << "no helper for an update over an open outcome";

  Outcome settled = update({"--status", "--reconcile", "--output", "json"});
  EXPECT_EQ(settled.failure, kNotInstalled);
  EXPECT_EQ(machinePhase(), "not_installed");
  EXPECT_NE(machineFile("status.json").find(R"("state":"not_installed")"), std::string::npos);
  EXPECT_EQ(field(update({"--status", "--output", "json"}).data, "operation_state"),
            "not_installed");
  EXPECT_EQ(platform_->stages, 0);
}

// Another user's helper stopped without saving its last step: its status,
// 900 s old, is unknown for everyone. This user's reconcile cannot settle it
// (the helper settles an operation for its owner alone), so the command says
// whose it is and that its owner's reconcile settles it, and asks this user
// to reconcile nothing.
TEST_F(UpdateE2E, AnotherUsersStaleOperationNamesItsOwnersReconcile) {
  const std::string theirs(32, 'c');
  record(operation(theirs, "installing", 502, ended()));
  const std::string status_file = install_->Real(std::string(kMachineDir) + "/status.json");
  const timespec old[2] = {{::time(nullptr) - 1000, 0}, {::time(nullptr) - 1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, status_file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  Outcome status = update({"--status", "--output", "text"});
  EXPECT_EQ(status.failure, Failure{});
  EXPECT_NE(status.out.find("Another user's update stopped before it finished. Only that user's "
                            "quinda update --status --reconcile settles it"),
            std::string::npos)
      << status.out;
  Outcome json = update({"--status", "--output", "json"});
  EXPECT_EQ(field(json.data, "operation_state"), "unknown");
  EXPECT_EQ(field(json.data, "next_action"), "status");

  Outcome got = update({"--output", "json"});
  EXPECT_EQ(got.failure.code, "update_pending");
  EXPECT_NE(got.failure.message.find("(operation " + theirs + ")"), std::string::npos)
      << got.failure.message;
  EXPECT_EQ(install_->SudoLog(), "") << "nothing this user can start settles it";
  EXPECT_EQ(machinePhase(), "installing");
}

// `update --status --reconcile` for an update whose helper run gave no
// answer, against each state the helper can find the machine in.
TEST_F(UpdateE2E, ReconcileSettlesThroughTheHelper) {
  using Hold = std::shared_ptr<void>;
  struct Case {
    std::string name;
    std::function<Hold()> machine;  // sets the machine up; what it returns is held for the run
    Failure want;
    std::string state, next;  // operation_state and next_action of the result
    std::string recorded;     // the user's record afterwards
    std::string phase;        // the helper's record afterwards; empty: none readable
    bool launched = true;     // whether sudo was asked to start the helper
  };
  auto installing = [this](std::string id, int64_t owner, bool running) {
    return [this, id, owner, running]() -> Hold {
      record(operation(id, "installing", owner, running ? self() : ended()));
      return nullptr;
    };
  };
  const std::vector<Case> cases = {
      {"the helper never recorded the operation", [] { return Hold(); }, kNotInstalled,
       "not_installed", "manual_install", "not_installed", ""},
      {"the installer ended without installing", installing(kOperation, 501, false), kNotInstalled,
       "not_installed", "manual_install", "not_installed", "not_installed"},
      {"the installer still runs", installing(kOperation, 501, true), kPending, "busy", "status",
       "busy", "installing"},
      // The update began from another release than the one that verifies
      // now: the installation was changed another way, and the operation
      // can never become its target.
      {"the installation was changed another way",
       [this]() -> Hold {
         mt::Operation op = operation(kOperation, "unknown", 501, ended());
         op.reason = "verification_failed";
         op.previous = {"1.2.2", std::string(64, 'c'), true};
         record(op);
         return nullptr;
       },
       kNotInstalled, "not_installed", "manual_install", "not_installed", "not_installed"},
      {"the operation is another user's", installing(kOperation, 502, false), kPending, "busy",
       "status", "busy", "installing"},
      {"another operation of this user is open", installing(std::string(32, 'c'), 501, false),
       kUnknown, "unknown", "reconcile", "unknown", "installing"},
      {"another helper run holds the machine",
       [this]() -> Hold {
         auto held = machine().lock();
         EXPECT_TRUE(held);
         return held ? std::make_shared<sys::FileLock>(std::move(*held)) : nullptr;
       },
       kPending, "busy", "status", "busy", ""},
      {"a removal holds the installation",
       [this]() -> Hold {
         installusage::Location gate;
         gate.root = install_->root.Path();
         auto lease = installusage::Acquire(Context::Background(), gate, true);
         EXPECT_TRUE(lease);
         return lease ? Hold(std::move(*lease)) : nullptr;
       },
       kPending, "busy", "status", "busy", ""},
      {"a stopped removal is recorded",
       [this]() -> Hold {
         stopRemoval();
         return nullptr;
       },
       kUnavailable, "unavailable", "manual_install", "unavailable", ""},
      {"the helper's record is open to others",
       [this]() -> Hold {
         record(operation(kOperation, "installing", 501, ended()));
         install_->root.Chmod(std::string(kMachineDir) + "/operation.json", 0644);
         return nullptr;
       },
       kUnavailable, "unavailable", "manual_install", "unavailable", ""},
      {"the helper fails its signature check",
       [this]() -> Hold {
         install_->Control("codesign.exit", "1\n");
         return nullptr;
       },
       kUnknown, "unknown", "reconcile", "unknown", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    unresolved();
    Hold held = c.machine();
    const auto tree = installedTree();
    const std::string record_before = machineFile("operation.json");

    Outcome got = update({"--status", "--reconcile", "--output", "json"});
    EXPECT_EQ(got.failure, c.want);
    EXPECT_EQ(field(got.data, "operation_state"), c.state);
    EXPECT_EQ(field(got.data, "next_action"), c.next);
    EXPECT_EQ(recordedState(), c.recorded);
    EXPECT_EQ(install_->SudoLog(), c.launched ? helperLaunch() : "");
    held.reset();
    EXPECT_EQ(machinePhase(), c.phase);
    if (c.phase != "not_installed") {
      EXPECT_EQ(machineFile("operation.json"), record_before) << "the helper changed nothing";
    }
    EXPECT_EQ(installedTree(), tree);
    EXPECT_EQ(platform_->stages, 0);
  }
}

}  // namespace
}  // namespace quinda::app

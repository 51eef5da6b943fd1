/*
 * Drives the removal engine through whole sessions against a fake native layer and a temporary
 * root, and checks the record rules directly. The fixture wires the fake, a fake lease and the
 * state directory into the options, and answer() plays the caller who replies to the ready status.
 * The fake logs its calls in order, so tests can check both what was removed and when. A failure
 * planted in it is used up once, which lets a later session on the same fixture succeed. The state
 * directory is real, so records written by one session are loaded by the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/helper_testing.hpp"
#include "internal/maintenance/machine_status.hpp"
#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::maintenance {
namespace {

// Shared by the snapshot and the request, because prepareRemoval accepts a fresh snapshot only
// when the two digests match.
const std::string kDigest(64, 'a');
const std::string kRemovalID(32, '3');

// Builds an entry that meets validRemovalSnapshot: folders carry the directory flag with 0755 and
// no digest, files carry a digest and a size of at least 1. Inodes must not be zero.
RemovalEntry entry(const std::string& path, bool dir, uint64_t inode) {
  RemovalEntry e;
  e.path = path;
  e.directory = dir;
  e.device = 1;
  e.inode = inode;
  e.parent_device = 1;
  e.parent_inode = 1;
  e.mode = dir ? (kDirectoryModeFlag | 0755) : 0644;
  if (!dir) {
    e.size = 10;
    e.sha256 = std::string(64, 'e');
  }
  return e;
}

RemovalSnapshot snapshot() {
  RemovalSnapshot s;
  s.installed = {"1.2.3", kDigest, true};
  s.entries = {entry("/Library/Application Support/Quinda", true, 2),
               entry("/Library/Application Support/Quinda/quinda-maintenance", false, 3),
               entry("/Library/Application Support/Quinda/release.json", false, 4),
               entry("/usr/local/bin/quinda", false, 5),
               entry("/usr/local/share/quinda", true, 6),
               entry("/usr/local/share/quinda/LICENSE", false, 7)};
  // The helper at index 1 and the command at index 3 must be 0755, while other files must stay
  // 0644. Reordering the list means changing these indices.
  s.entries[1].mode = 0755;
  s.entries[3].mode = 0755;
  return s;
}

// Passing another id stands for a new session over the same installation, which makes the engine
// inspect again before it turns to a stored record.
RemovalRequest request(const std::string& id = kRemovalID) {
  RemovalRequest r;
  r.operation_id = id;
  r.owner_uid = 501;
  r.caller = {777, "1.000001"};
  r.expected_version = "1.2.3";
  r.expected_manifest = kDigest;
  return r;
}

// Records what the engine asks for; a named operation may fail once.
class FakeRemoval final : public RemovalNativeOps {
 public:
  explicit FakeRemoval(std::string state_dir) : state_dir_(std::move(state_dir)) {}
  std::vector<std::string> calls;
  std::map<std::string, Error> fail;  // operation (or "remove <path>") -> error
  bool receipt_absent = false;
  std::optional<RemovalSnapshot> inspected = snapshot();

  quinda::Status step(const std::string& name) {
    // Logged before the failure lookup, so a call that fails still shows up in the list.
    calls.push_back(name);
    auto it = fail.find(name);
    if (it == fail.end()) return {};
    // Copied out first, because erasing the map element would destroy the error.
    Error e = it->second;
    fail.erase(it);
    return Fail(e);
  }
  quinda::Status CheckRemovalProcesses(const Context&, int64_t, const ProcessIdentity&) override {
    return step("processes");
  }
  quinda::Status FinalizeRemoval(const Context&) override {
    if (auto st = step("finalize"); !st) return st;
    // Deletes the engine's state directory along with removal.json, so no record survives a
    // finished removal.
    std::filesystem::remove_all(state_dir_);
    return {};
  }
  quinda::Status ForgetRemovalReceipt(const Context&) override {
    if (auto st = step("forget"); !st) return st;
    // Makes the engine's second receipt check pass. The flag starts false, so a first session goes
    // through the forget call.
    receipt_absent = true;
    return {};
  }
  Result<RemovalSnapshot> InspectRemoval(const Context&, int64_t, const ProcessIdentity&) override {
    if (auto st = step("inspect"); !st) return Fail(st.error());
    // An emptied snapshot acts as a failed inspection, which sends prepareRemoval to the stored
    // record.
    if (!inspected) return Fail(ErrUnverified());
    return *inspected;
  }
  quinda::Status RemoveRemovalEntry(const Context&, const RemovalEntry& e) override {
    return step("remove " + e.path);
  }
  quinda::Status VerifyRemovalAbsent(const Context&) override { return step("absent"); }
  // Answers from receipt_absent and bypasses step(), so an entry in the fail map has no effect on
  // it.
  quinda::Status VerifyRemovalReceiptAbsent(const Context&) override {
    calls.push_back("receipt?");
    return receipt_absent ? quinda::Status{} : quinda::Status(Fail(ErrUnverified()));
  }
  quinda::Status VerifyRemovalSnapshot(const Context&, bool allow_missing,
                                       const RemovalSnapshot&) override {
    // The logged name keeps the flag, so a strict check and one that tolerates missing entries can
    // be told apart.
    return step(allow_missing ? "verify missing-ok" : "verify");
  }

 private:
  std::string state_dir_;
};

class RemovalEngine : public ::testing::Test {
 protected:
  RemovalEngine() {
    root.Dir("/Library/Application Support/Quinda", 0755);
    opts.StateDir = root.Real(std::string(kMaintenanceDir));
    // The fake gets the same directory as the engine, since finalize has to delete the place where
    // the records are kept.
    native = std::make_shared<FakeRemoval>(opts.StateDir);
    opts.RemovalNative = native;
    opts.AcquireInstallation = [this](const Context&, bool exclusive) {
      // Kept so a test can check that removal asks for an exclusive lease.
      exclusive_ = exclusive;
      return Result<std::unique_ptr<InstallationLease>>(std::make_unique<testing::FakeLease>());
    };
  }
  ExchangeFunction answer(const std::string& action) {
    // Echoes the id of the ready status, which the engine compares with the request. Each call
    // also stores that status, so an empty list proves that no ready answer was sent.
    return [this, action](const Context&, const RemovalStatus& first) -> Result<RemovalControl> {
      firsts.push_back(first);
      return RemovalControl{std::string(kRemovalSchema), action, first.operation_id};
    };
  }

  quinda::testing::TestRoot root;
  Options opts;
  // Also held by the options, so a test can plant failures after the engine has been built.
  std::shared_ptr<FakeRemoval> native;
  std::vector<RemovalStatus> firsts;
  bool exclusive_ = false;
};

TEST_F(RemovalEngine, CommittedSessionRemovesInFivePhases) {
  Engine engine(opts);
  auto [status, err] =
      engine.RunRemoval(Context::Background(), 501, answer("user_cleanup_verified"), request());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(exclusive_);
  ASSERT_EQ(firsts.size(), 1u);
  EXPECT_EQ(firsts[0].state, "ready");
  EXPECT_EQ(firsts[0].next_action, "confirm_user_cleanup");
  // Nothing has been removed at the ready answer, so all five phases are still listed.
  EXPECT_EQ(firsts[0].remaining->size(), 5u);
  EXPECT_EQ(status.state, "removed");
  EXPECT_EQ(status.next_action, "none");
  EXPECT_TRUE(status.remaining->empty());
  std::vector<std::string> removals;
  for (const auto& c : native->calls) {
    if (c.starts_with("remove ")) removals.push_back(c.substr(7));
  }
  // Children before folders; the command and the helper in their own phases.
  EXPECT_EQ(removals,
            (std::vector<std::string>{"/Library/Application Support/Quinda/release.json",
                                      "/usr/local/share/quinda/LICENSE", "/usr/local/share/quinda",
                                      "/usr/local/bin/quinda",
                                      "/Library/Application Support/Quinda/quinda-maintenance"}));
  // Nothing may be called after finalize, as the engine's stored state is gone by then.
  EXPECT_EQ(native->calls.back(), "finalize");
}

// Covers three ways to miss the go-ahead: an abort, a failed exchange, and a valid action under a
// wrong id. Only the abort ends without an error.
TEST_F(RemovalEngine, NothingIsRemovedWithoutTheGoAhead) {
  struct Case {
    std::string name;
    ExchangeFunction exchange;
    bool error;
  } cases[] = {
      {"abort", answer("abort"), false},
      {"closed input",
       [](const Context&, const RemovalStatus&) -> Result<RemovalControl> {
         return Fail(ErrInvalidRequest());
       },
       true},
      {"foreign id",
       [](const Context&, const RemovalStatus&) -> Result<RemovalControl> {
         return RemovalControl{std::string(kRemovalSchema), "user_cleanup_verified",
                               std::string(32, '9')};
       },
       true},
  };
  for (const auto& c : cases) {
    // The cases share one fake, so the log is emptied to keep each check to its own session.
    native->calls.clear();
    Engine engine(opts);
    auto [status, err] = engine.RunRemoval(Context::Background(), 501, c.exchange, request());
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.name;
    EXPECT_EQ(status.state, "not_removed") << c.name;
    EXPECT_EQ(status.next_action, "retry_uninstall") << c.name;
    for (const auto& call : native->calls) EXPECT_FALSE(call.starts_with("remove")) << c.name;
    // The first save comes after the confirmation, so none of these endings may leave a record
    // behind.
    EXPECT_FALSE(engine.loadRemoval().value().has_value()) << c.name;
  }
}

TEST_F(RemovalEngine, StopAfterTwoPhasesIsPartialAndResumes) {
  // The command is removed in the third phase, so the failure strikes with exactly two phases
  // completed.
  native->fail["remove /usr/local/bin/quinda"] = Canceled();
  Engine engine(opts);
  auto [stopped, err] =
      engine.RunRemoval(Context::Background(), 501, answer("user_cleanup_verified"), request());
  EXPECT_TRUE(err.Is(Canceled()));
  EXPECT_EQ(stopped.state, "partial");
  EXPECT_EQ(stopped.next_action, "verified_reinstall")
      << "two phases done, even for a transient error";
  EXPECT_EQ(*stopped.removed, (std::vector<std::string>{"support_files", "package_receipt"}));
  auto record = engine.loadRemoval();
  ASSERT_TRUE(record && *record);
  // The phase was saved before its removal was tried, so the record names command while only two
  // phases are completed.
  EXPECT_EQ((*record)->phase, "command");

  // A new session (new id) finds no valid fresh snapshot and resumes the record.
  native->inspected.reset();
  native->calls.clear();
  auto [done, done_err] = engine.RunRemoval(
      Context::Background(), 501, answer("user_cleanup_verified"), request(std::string(32, '4')));
  ASSERT_FALSE(done_err) << done_err.Message();
  // The new session offers just command, helper and maintenance_state, which shows that it took
  // over the old record's progress.
  EXPECT_EQ(firsts.back().remaining->size(), 3u);
  EXPECT_EQ(done.state, "removed");
}

TEST_F(RemovalEngine, PreflightRefusals) {
  Engine engine(opts);
  // An unfinished update blocks removal before any ready answer.
  ASSERT_TRUE(engine.lock());
  Operation op;
  op.request.schema_version = std::string(kRequestSchemaV2);
  op.request.action = "update";
  op.request.operation_id = std::string(32, '5');
  op.request.version = "1.3.0";
  op.request.sha256 = std::string(64, 'c');
  op.request.size = 3;
  op.request.owner_uid = 501;
  op.owner_uid = 501;
  op.previous = {"1.2.3", kDigest, true};
  // Not a terminal phase, so the engine stops before it looks at processes or at a removal record.
  op.phase = "installing";
  op.helper = {1, "1.000000"};
  op.updated_at = std::chrono::system_clock::now();
  ASSERT_TRUE(engine.save(op));
  auto [blocked, err] =
      engine.RunRemoval(Context::Background(), 501, answer("user_cleanup_verified"), request());
  EXPECT_TRUE(err.Is(ErrNeedsReconciliation()));
  EXPECT_EQ(blocked.state, "not_removed");
  EXPECT_EQ(blocked.next_action, "update_status");
  EXPECT_TRUE(firsts.empty());

  // A running product process.
  op.phase = "not_installed";
  op.observed = op.previous;
  ASSERT_TRUE(engine.save(op));
  // No removal record exists yet, so the error class alone sets the status and busy is reported.
  native->fail["processes"] = ErrInProgress();
  auto [busy, busy_err] =
      engine.RunRemoval(Context::Background(), 501, answer("user_cleanup_verified"), request());
  EXPECT_TRUE(busy_err.Is(ErrInProgress()));
  EXPECT_EQ(busy.state, "busy");
  EXPECT_EQ(busy.next_action, "close_connections");

  // A record of another owner.
  RemovalRecord other;
  other.request = request(std::string(32, '6'));
  // Only the owner differs in a way that matters: release and digest match, so saveRemoval accepts
  // the record and the owner check is what refuses the session.
  other.request.owner_uid = 502;
  other.snapshot = snapshot();
  other.phase = "support_files";
  ASSERT_TRUE(engine.saveRemoval(other));
  auto [foreign, foreign_err] =
      engine.RunRemoval(Context::Background(), 501, answer("user_cleanup_verified"), request());
  EXPECT_TRUE(foreign_err.Is(ErrOperationChanged()));
  EXPECT_EQ(foreign.state, "busy");
  EXPECT_EQ(foreign.next_action, "close_connections");
}

TEST(RemovalRecordRules, SnapshotAndRecordChecks) {
  EXPECT_TRUE(validRemovalSnapshot(snapshot()));
  RemovalSnapshot dup = snapshot();
  // Repeats the LICENSE entry. Each copy is valid alone, so the refusal comes from the path
  // appearing twice.
  dup.entries.push_back(dup.entries[5]);
  EXPECT_FALSE(validRemovalSnapshot(dup));
  RemovalSnapshot digest_on_folder = snapshot();
  digest_on_folder.entries[0].sha256 = std::string(64, 'e');
  EXPECT_FALSE(validRemovalSnapshot(digest_on_folder));
  // The start of the path is an allowed folder, but a part made of two dots is refused. The nested
  // file below shows that deeper paths are fine.
  EXPECT_FALSE(fixedRemovalPath("/usr/local/share/quinda/third_party_licenses/../x"));
  EXPECT_TRUE(fixedRemovalPath("/usr/local/share/quinda/third_party_licenses/fmt/LICENSE.txt"));

  RemovalRecord r;
  r.request = request();
  r.snapshot = snapshot();
  r.phase = "support_files";
  EXPECT_TRUE(encodeRemovalRecord(r));
  // This is the form saved right after a phase ends, with the phase still equal to the last
  // completed name.
  r.completed = {"support_files"};
  EXPECT_TRUE(encodeRemovalRecord(r)) << "the last completed phase";
  // With one phase completed, the allowed values are support_files, the last, and package_receipt,
  // the next.
  r.phase = "command";
  EXPECT_FALSE(encodeRemovalRecord(r)) << "neither next nor last";
  r.completed = {"support_files", "package_receipt", "command", "helper", "maintenance_state"};
  r.phase = "maintenance_state";
  EXPECT_FALSE(encodeRemovalRecord(r)) << "five phases";
  r.completed = {"support_files"};
  r.phase = "package_receipt";
  auto bytes = encodeRemovalRecord(r);
  ASSERT_TRUE(bytes);
  auto back = decodeRemovalRecord(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  // Compares the whole record, so a field lost in writing or reading would show here.
  EXPECT_EQ(*back, r);
}

// Looks for a record that can be stored now but not in its longest later form, the case
// removalRecordFits must refuse before any file is removed.
TEST(RemovalRecordRules, FitsChecksTheFullestForm) {
  RemovalRecord r;
  r.request = request();
  r.snapshot = snapshot();
  r.phase = "support_files";
  std::string prefix = "/usr/local/share/quinda/third_party_licenses/";
  // Whole entries until the record itself is refused, then back one and
  // byte by byte, so the fullest form fails first.
  uint64_t inode = 100;
  while (encodeRemovalRecord(r)) {
    // The counter makes each path distinct, as a repeated path would end the loop for the wrong
    // reason.
    r.snapshot.entries.push_back(entry(prefix + "p" + std::to_string(inode), false, inode));
    ++inode;
  }
  // Drops the entry that caused the refusal, so the record is valid again.
  r.snapshot.entries.pop_back();
  ASSERT_TRUE(removalRecordFits(r));
  while (removalRecordFits(r)) r.snapshot.entries.back().path += "x";
  // The present form passes while the fit check fails, so the refusal comes from the longer phase
  // data and not from a broken entry.
  EXPECT_TRUE(encodeRemovalRecord(r)) << "fits now, not when full";
  EXPECT_TRUE(removalRecordFits(r).error().Is(ErrState()));
}

}  // namespace
}  // namespace quinda::maintenance

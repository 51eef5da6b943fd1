/*
 * Runs the engine's saving, loading and staging against a real folder inside a temporary root.
 * Each test saves or stages through Engine or AtomicWrite, then looks at the result from outside
 * with plain file calls, or spoils it through the root and expects ErrState. The fixture supplies
 * the state folder that has to exist, with the right mode, before the engine will save or load.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/machine_status.hpp"
#include "internal/maintenance/statefile.hpp"
#include "internal/maintenance/testing/test_root.hpp"

namespace quinda::maintenance {
namespace {

// The values are constant, so two calls compare equal and a loaded operation can be checked
// against a fresh one.
Operation installing() {
  Operation op;
  op.request.schema_version = std::string(kRequestSchemaV2);
  op.request.action = "update";
  op.request.operation_id = std::string(32, '7');
  op.request.version = "1.3.0";
  op.request.sha256 = std::string(64, 'c');
  op.request.size = 3;
  op.request.owner_uid = 501;
  op.owner_uid = 501;
  op.previous = {"1.2.3", std::string(64, 'a'), true};
  op.phase = "installing";
  op.helper = {10, "1.000001"};
  op.updated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  return op;
}

class MachineState : public ::testing::Test {
 protected:
  // Engine checks the folder for mode 0755 before it writes or reads in it, so it is created with
  // exactly that mode.
  MachineState() {
    root.Dir(std::string(kMaintenanceDir), 0755);
    opts.StateDir = root.Real(std::string(kMaintenanceDir));
  }
  std::string read(const std::string& name) {
    std::ifstream in(opts.StateDir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(opts.StateDir)) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  quinda::testing::TestRoot root;
  Options opts;
};

// One save writes two files: the private operation.json, which load reads back in full, and the
// public status.json derived from it. The status gives no installed version while the phase is
// "installing", although the operation knows the previous one.
TEST_F(MachineState, SavingRewritesTheStatusFile) {
  Engine engine(opts);
  ASSERT_TRUE(engine.save(installing()));
  EXPECT_EQ(read("status.json"),
            R"({"schema_version":"quinda.maintenance-status.v1","state":"installing",)"
            R"("operation_id":"77777777777777777777777777777777","target_version":"1.3.0",)"
            R"("installed_version":null,"next_action":"status","reason":"in_progress"})");
  EXPECT_EQ(names(), (std::vector<std::string>{"operation.json", "status.json"}))
      << "no temporary file is left behind";
  auto back = engine.load();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, installing());
}

// Each case spoils a file that was good a moment before, so the one change is what gets it
// refused.
TEST_F(MachineState, UntrustedOperationFilesAreRefused) {
  Engine engine(opts);
  ASSERT_TRUE(engine.save(installing()));
  const std::string logical = std::string(kMaintenanceDir) + "/operation.json";
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"mode 0644", [&] { root.Chmod(logical, 0644); }},
      {"another owner", [&] { root.Chown(logical, 1234); }},
      {"a link", [&] { root.Symlink("/etc/hostname", logical); }},
      {"one byte over the cap",
       [&] { root.File(logical, std::string(kStateFileCap + 1, ' '), 0600); }},
  };
  for (const auto& c : cases) {
    c.change();
    auto loaded = engine.load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(loaded.error().Is(ErrState())) << c.name;
    // The next save would fail on the link, since AtomicWrite replaces regular files only, so the
    // spoiled entry has to go first.
    root.Remove(logical);
    ASSERT_TRUE(engine.save(installing())) << c.name;
  }
}

// The existing entry is looked at without following links, so the link is refused whatever its
// target is. Empty content is refused even for a new name, and the mode of a written file is
// exactly the one asked for.
TEST_F(MachineState, AtomicWriteRefusesWhatIsNoRegularFile) {
  root.Dir(std::string(kMaintenanceDir) + "/dir", 0755);
  EXPECT_TRUE(AtomicWrite(opts.StateDir + "/dir", "x", 0600).error().Is(ErrState()));
  root.Symlink("/etc/hostname", std::string(kMaintenanceDir) + "/link");
  EXPECT_TRUE(AtomicWrite(opts.StateDir + "/link", "x", 0600).error().Is(ErrState()));
  EXPECT_TRUE(AtomicWrite(opts.StateDir + "/empty", "", 0600).error().Is(ErrState()));
  ASSERT_TRUE(AtomicWrite(opts.StateDir + "/file", "x", 0640));
  struct stat st {};
  ASSERT_EQ(::lstat((opts.StateDir + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(MachineState, StagingIsPrivateAndClearedWhole) {
  Engine engine(opts);
  ASSERT_TRUE(engine.prepareStage(engine.StagingDir()));
  struct stat st {};
  ASSERT_EQ(::lstat(engine.StagingDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A leftover of an earlier preparation: the second prepareStage finds the folder, clears it with
  // all its content and makes it anew.
  root.File(std::string(kMaintenanceDir) + "/staging/package.pkg", "old", 0600);
  ASSERT_TRUE(engine.prepareStage(engine.StagingDir()));
  EXPECT_NE(::lstat((engine.StagingDir() + "/package.pkg").c_str(), &st), 0)
      << "a new preparation starts empty";
  // clearStage checks for mode 0700 before it deletes, so a folder opened up to 0755 is refused
  // and left as it is.
  root.Chmod(std::string(kMaintenanceDir) + "/staging", 0755);
  EXPECT_TRUE(engine.clearStage().error().Is(ErrState()));
}

}  // namespace
}  // namespace quinda::maintenance

/*
 * Exercises the user maintenance folder on a real file system, with a settable clock for expiry.
 * The fixture tests drive the client's lock, load, save and clearing, spoiling modes, owners and
 * links between calls to see what is refused. The decoding test needs no folder: it edits the text
 * of one good record and feeds it straight to the decoder. Refusals are mostly matched against
 * ErrState() by identity, not by message text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/macupdate/client.hpp"
#include "internal/macupdate/testing.hpp"
#include "internal/maintenance/errors.hpp"
#include "tests/support/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::macupdate {
namespace {

const std::string& kOp = testing::kOperation;

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, which
// matches none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The explicit chmod is needed because a stream creates files under the process umask, and load()
// accepts exactly 0600.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// The client, clock and folder helpers come from testing::UserState; the fixture adds nothing
// itself.
class State : public ::testing::Test, protected testing::UserState {};

TEST_F(State, NoFolderThenLockCreatesIt) {
  auto none = client.load();
  // Two levels are checked: the result succeeded, and the optional inside it is empty. Loading
  // must not create the folder either.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(folder()));

  auto held = client.lock();
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(folder() + "/lock"), 0600u);
  // The lock belongs to its open handle: a second one in this process is busy.
  auto second = client.lock();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(maintenance::ErrInProgress()));
  (void)(*held)->Release();
  // The temporary handle goes away at the end of the statement, so this only shows that the lock
  // can be had again.
  EXPECT_TRUE(client.lock());
}

TEST_F(State, SaveAndLoadRoundTrip) {
  makeFolder();
  userRecord r = testing::Record();
  r.launcher = {4242, "1767225600.000001"};
  ASSERT_TRUE(client.save(r));
  EXPECT_EQ(modeOf(folder() + "/operation.json"), 0600u);
  auto back = client.load();
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, r);
  std::ifstream in(folder() + "/operation.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind(R"({"schema_version":"quinda.user-maintenance.v1","request":{)", 0), 0u);
  // Pins the key order and the time format: a fraction of 0.12 seconds is written as ".12",
  // without trailing zeros.
  EXPECT_NE(text.find(R"("created_at":"2026-01-01T00:00:00.12Z","launcher":{"pid":4242,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder())) {
    (void)e;
    ++entries;
  }
  // Just operation.json: saving does not take the lock, so no lock file appears.
  EXPECT_EQ(entries, 1);
}

// Every case starts from a folder that a save has just accepted, so the one spoiled property is
// what causes the refusal.
TEST_F(State, UnprivatePathsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
  };
  const std::vector<Case> cases = {
      {"folder 0755", [](const std::string& f) { ::chmod(f.c_str(), 0755); }},
      {"folder of another owner",
       [](const std::string& f) { (void)::lchown(f.c_str(), 4321, -1); }},
      {"folder is a link",
       [](const std::string& f) {
         std::filesystem::rename(f, f + "-real");
         std::filesystem::create_directory_symlink(f + "-real", f);
       }},
      {"record is a link",
       [](const std::string& f) {
         std::filesystem::rename(f + "/operation.json", f + "/elsewhere.json");
         std::filesystem::create_symlink(f + "/elsewhere.json", f + "/operation.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When the folder is a link, remove_all deletes the link and leaves its target, so the renamed
    // folder needs a removal of its own.
    std::filesystem::remove_all(folder());
    std::filesystem::remove_all(folder() + "-real");
    makeFolder();
    ASSERT_TRUE(client.save(testing::Record()));
    c.spoil(folder());
    auto loaded = client.load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Is(maintenance::ErrState()));
    auto saved = client.save(testing::Record());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Is(maintenance::ErrState()));
    // lock() never looks at the record, so a linked record does not stop it. The other cases spoil
    // the folder, which it does check.
    if (std::string(c.name) != "record is a link") {
      auto held = client.lock();
      ASSERT_FALSE(held);
      EXPECT_TRUE(held.error().Is(maintenance::ErrState()));
    }
  }
}

// Checks both sides of the cap, for the reader and then the writer, using previous_version as
// padding because its length is not otherwise limited.
TEST_F(State, RecordSizeCap) {
  makeFolder();
  userRecord r = testing::Record();
  r.previous_version.clear();
  // The size with an empty version gives the fixed part. Each 'x' adds exactly one byte, as it
  // needs no escaping, so the padded record comes to 16384 bytes.
  const std::size_t base = encodeUserRecord(r)->size();
  r.previous_version = std::string(kMaxUserRecord - base, 'x');
  const std::string exact = *encodeUserRecord(r);
  ASSERT_EQ(exact.size(), kMaxUserRecord);
  writeFile(folder() + "/operation.json", exact);
  auto loaded = client.load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->previous_version, r.previous_version);

  std::string over = exact;
  // The searched text is 20 characters long, so the extra byte lands at the start of the value.
  // The document stays valid JSON, and its 16385 bytes are the only reason left to refuse it.
  over.insert(over.find("\"previous_version\":\"") + 20, "x");
  writeFile(folder() + "/operation.json", over);
  auto refused = client.load();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(maintenance::ErrState()));
  r.previous_version += "x";
  EXPECT_FALSE(encodeUserRecord(r));
}

TEST(UserRecord, Decoding) {
  const std::string good = *encodeUserRecord(testing::Record());
  // Replaces the first occurrence only. If the text is not found, the expectation names it and
  // replace then throws, so a case cannot quietly test the unchanged record.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as written, launcher not yet reported", good, true},
      {"reconcile action",
       with(R"("action":"update","operation_id":")" + kOp + R"(","version":"1.4.0","sha256":")" +
                std::string(64, 'a') + R"(","size":1000,)",
            R"("action":"reconcile","operation_id":")" + kOp + R"(",)"),
       false},
      {"zero time", with("2026-01-01T00:00:00.12Z", "0001-01-01T00:00:00Z"), false},
      {"short digest", with(std::string(64, 'b'), std::string(63, 'b')), false},
      {"unknown key", with(R"("previous_version")", R"("extra":1,"previous_version")"), false},
      {"unknown nested key", with(R"("started_at")", R"("extra":1,"started_at")"), false},
      {"other schema", with("quinda.user-maintenance.v1", "quinda.user-maintenance.v2"), false},
      {"invalid status", with(R"("state":"pending")", R"("state":"waiting")"), false},
      {"duplicate key",
       with(R"("previous_version")", R"("manifest_digest":"x","previous_version")"), false},
  };
  for (const auto& c : cases) {
    auto r = decodeUserRecord(c.bytes);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().Is(maintenance::ErrState())) << c.name;
    }
  }
}

// Covers the boundary from both sides and shows that age alone is not enough: an unfinished record
// keeps its stage even after a year.
TEST_F(State, ExpiredStagesOfFinishedRecords) {
  struct Case {
    const char* name;
    std::string state;
    std::chrono::seconds age;
    bool cleared;
  };
  // 24 * 7 - 1 is 167 hours, one short of the lifetime. 604800 seconds is seven days exactly,
  // where the clock equals the expiry and no longer lies before it, so the stage goes.
  const std::vector<Case> cases = {
      {"six days 23 hours", "not_installed", std::chrono::hours(24 * 7 - 1), false},
      {"exactly seven days", "not_installed", std::chrono::seconds(604800), true},
      {"unfinished, however old", "pending", std::chrono::hours(24 * 365), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeFolder();
    // The folder carries over between cases. An existing staging folder is not an error here, and
    // the package file is simply rewritten.
    std::filesystem::create_directory(folder() + "/staging");
    ::chmod((folder() + "/staging").c_str(), 0700);
    writeFile(folder() + "/staging/package.pkg", "pkg");
    userRecord r = testing::Record(c.state);
    // The record has to be on disk as well as passed in, because cleanupExpired loads it again
    // under the lock before clearing.
    ASSERT_TRUE(client.save(r));
    // The nanoseconds are included since the expiry keeps them: without the 0.12 seconds, the
    // seven-day case would fall just short.
    clock.Set(std::chrono::system_clock::time_point(std::chrono::seconds(r.created_at.seconds) +
                                                    std::chrono::nanoseconds(r.created_at.nanos) +
                                                    c.age));
    client.cleanupExpired(r);
    EXPECT_EQ(std::filesystem::exists(folder() + "/staging"), !c.cleared);
    // Expiry removes the downloaded package, not the user's knowledge of the last operation.
    EXPECT_TRUE(std::filesystem::exists(folder() + "/operation.json"));
  }
}

TEST_F(State, ClearStageChecksOnlyTheStagingFolder) {
  makeFolder();
  EXPECT_TRUE(client.clearStage());  // nothing there
  testsupport::TempDir elsewhere;
  writeFile(elsewhere / "keep", "keep");
  // A link named staging leads to a folder outside. Clearing must refuse it and leave both the
  // link and the file behind it untouched.
  std::filesystem::create_directory_symlink(elsewhere.Path(), folder() + "/staging");
  auto linked = client.clearStage();
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Is(maintenance::ErrState()));
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder() + "/staging"));

  // The folder's own mode does not matter to clearing.
  std::filesystem::remove(folder() + "/staging");
  std::filesystem::create_directory(folder() + "/staging");
  ::chmod((folder() + "/staging").c_str(), 0700);
  ::chmod(folder().c_str(), 0755);
  // With the parent at 0755, load, save and lock would all refuse, yet the private staging folder
  // can still be removed.
  EXPECT_TRUE(client.clearStage());
  EXPECT_FALSE(std::filesystem::exists(folder() + "/staging"));
}

}  // namespace
}  // namespace quinda::macupdate

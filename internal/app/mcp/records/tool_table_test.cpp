#include "internal/app/mcp/records/tool_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quinda::app {
namespace {

namespace fs = std::filesystem;

// The files that may spell a tool's name: the table, and the registrations,
// which give each row its description, schema and handler.
const std::set<std::string> kNamingFiles = {
    "internal/app/mcp/records/tool_table.cpp",   "internal/app/mcp/assembly/server.cpp",
    "internal/app/mcp/review/tools.cpp",         "internal/app/mcp/tools/authoring_tools.cpp",
    "internal/app/mcp/tools/discovery.cpp",      "internal/app/mcp/tools/list_kinds.cpp",
    "internal/app/mcp/tools/pipeline_steps.cpp", "internal/app/mcp/tools/updates.cpp",
};

bool productSource(const fs::path& p) {
  const std::string name = p.filename().string();
  if (p.extension() != ".cpp" && p.extension() != ".hpp") return false;
  for (const char* suffix : {"_test.cpp", "_fuzz.cpp", "_bench.cpp", "testing.hpp"}) {
    if (name.ends_with(suffix)) return false;
  }
  return true;
}

// Every place where a product file outside kNamingFiles under the folders
// spells a tool's name as a string of its own ("pr_get"), as file:line: name.
// A name inside a sentence ("call pr_get first") is text for a reader and
// passes.
std::vector<std::string> namingOutsideTheTable(const fs::path& root,
                                               const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  for (const std::string& folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !productSource(entry.path())) continue;
      const std::string relative = fs::relative(entry.path(), root).generic_string();
      if (kNamingFiles.contains(relative)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        for (const mcpToolRow& row : mcpToolTable()) {
          if (line.find("\"" + std::string(row.name) + "\"") != std::string::npos) {
            found.push_back(relative + ":" + std::to_string(number) + ": " + std::string(row.name));
          }
        }
      }
    }
  }
  return found;
}

// Adding a tool is its row and its registration: every other place asks the
// row (its columns or its role), so no other product file of the agent
// tools, nor of the programs, spells a tool's name.
TEST(MCPToolTable, NoProductFileOutsideTheTableAndTheRegistrationsNamesATool) {
  const char* root = std::getenv("QUINDA_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "run through ctest, which names the source tree (QUINDA_SOURCE_DIR)";
  EXPECT_THAT(namingOutsideTheTable(root, {"internal/app/mcp", "cmd"}), ::testing::IsEmpty());

  // The check finds a name where it is spelled.
  const fs::path scratch =
      fs::temp_directory_path() /
      ("quinda-tool-names-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::create_directories(scratch / "internal/app/mcp/server");
  std::ofstream(scratch / "internal/app/mcp/server/steps.cpp")
      << "// pr_get in a sentence passes.\nif (name == \"pr_get\") {}\n";
  std::ofstream(scratch / "internal/app/mcp/server/steps_test.cpp") << "\"pr_get\"\n";
  std::ofstream(scratch / "internal/app/mcp/server/notes.txt") << "\"pr_get\"\n";
  fs::create_directories(scratch / "internal/app/mcp/records");
  std::ofstream(scratch / "internal/app/mcp/records/tool_table.cpp") << "\"pr_get\"\n";
  EXPECT_THAT(namingOutsideTheTable(scratch, {"internal/app/mcp"}),
              ::testing::ElementsAre("internal/app/mcp/server/steps.cpp:2: pr_get"));
  fs::remove_all(scratch);
}

// The columns other places read hold together: the write columns belong to
// writes, every role names one tool, and recovery offers only the steps it
// may offer.
TEST(MCPToolTable, ColumnsAreThoseOfTheRowsKind) {
  std::set<mcpToolRole> roles;
  for (const mcpToolRow& row : mcpToolTable()) {
    SCOPED_TRACE(std::string(row.name));
    const bool write = row.kind == mcpToolKind::write;
    EXPECT_EQ(!row.phrase.empty(), write);
    if (!write) {
      EXPECT_FALSE(row.reviewPreset);
      EXPECT_EQ(row.startupGrant, mcpStartupGrant::none);
      EXPECT_TRUE(row.resourceId.empty());
      EXPECT_EQ(row.uncertain, mcpUncertainRecovery::general);
    }
    if (!row.resourceId.empty()) {
      EXPECT_THAT(row.resourceId, ::testing::AnyOf("parent_comment_id", "comment_id", "task_id"));
    }
    if (row.role != mcpToolRole::none) {
      EXPECT_TRUE(roles.insert(row.role).second) << "two tools with one role";
      EXPECT_EQ(mcpToolNamed(row.role), row.name);
      EXPECT_EQ(row.kind, mcpToolKind::read);
    }
  }
  // The steps recovery offers are reads it may offer.
  for (mcpToolRole role :
       {mcpToolRole::connection, mcpToolRole::pullRequest, mcpToolRole::pullRequests,
        mcpToolRole::comments, mcpToolRole::pipeline, mcpToolRole::pipelines}) {
    EXPECT_TRUE(isMCPRecoveryStep(mcpToolNamed(role))) << mcpToolNamed(role);
  }
}

}  // namespace
}  // namespace quinda::app

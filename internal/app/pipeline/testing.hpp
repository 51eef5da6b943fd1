// Test support of the pipeline commands: an App whose root carries the
// pipeline group, sessions from the recording opener over the fake Bitbucket
// sender, an in-memory keychain, and the run answers the tests script.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/pipeline/commands.hpp"
#include "internal/app/session/harness_testing.hpp"
#include "internal/auth/memory_vault.hpp"
#include "internal/cli/execute.hpp"

namespace quinda::app::testing {

inline constexpr const char* kRunUUID = "{aaaaaaaa-1111-2222-3333-444444444444}";
inline constexpr const char* kRunPath =
    "/2.0/repositories/ws/repo/pipelines/%7Baaaaaaaa-1111-2222-3333-444444444444%7D";
inline constexpr const char* kRunList = "/2.0/repositories/ws/repo/pipelines";
inline constexpr const char* kStepUUID = "{bbbbbbbb-1111-2222-3333-444444444444}";
inline constexpr const char* kStepPath =
    "/2.0/repositories/ws/repo/pipelines/%7Baaaaaaaa-1111-2222-3333-444444444444%7D/steps/"
    "%7Bbbbbbbbb-1111-2222-3333-444444444444%7D";

// A run as Bitbucket describes it: build number 7 on branch main, with the
// given state and result names (left out when empty).
inline std::string RunJSON(const std::string& state, const std::string& result = "",
                           const std::string& uuid = kRunUUID, int build = 7) {
  std::string s = R"({"type":"pipeline","uuid":")" + uuid + R"(","build_number":)" +
                  std::to_string(build) + R"(,"state":{"name":")" + state + "\"";
  if (!result.empty()) s += R"(,"result":{"name":")" + result + "\"}";
  s += R"(},"target":{"type":"pipeline_ref_target","ref_type":"branch","ref_name":"main"}})";
  return s;
}

struct pipelineHarness : sessionHarness {
  std::shared_ptr<auth::MemoryVault> vault = std::make_shared<auth::MemoryVault>();

  pipelineDependencies Deps() {
    return pipelineDependencies{sessions.Opener(), [v = vault] { return v; }};
  }
  // The production tree with the pipeline group in place of the real one.
  Status Run(std::vector<std::string> args) {
    std::unique_ptr<cli::Command> root = t.app->Root();
    AddTestGroup(*root, pipelineCommand(*t.app, Deps()));
    return cli::Execute(*root, std::move(args), Context::Background());
  }
  // Runs with --output <mode> and --repo ws/repo.
  Status RunIn(const std::string& mode, std::vector<std::string> args) {
    args.insert(args.begin(), {"--output", mode, "--repo", "ws/repo"});
    return Run(std::move(args));
  }
  Status RunJSON(std::vector<std::string> args) { return RunIn("json", std::move(args)); }
};

}  // namespace quinda::app::testing

// Test support of the pr commands: an App whose root carries the pr group,
// sessions from the recording opener over the fake Bitbucket sender, and the
// pull request answers the tests script.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/pr/commands.hpp"
#include "internal/app/session/harness_testing.hpp"
#include "internal/cli/execute.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::app::testing {

inline constexpr const char* kPRRepoUUID = "{11111111-2222-3333-4444-555555555555}";
inline constexpr const char* kSourceHash = "aaaaaaaaaaaa";
inline constexpr const char* kDestinationHash = "bbbbbbbbbbbb";
inline constexpr const char* kPR42 = "/2.0/repositories/ws/repo/pullrequests/42";
// The commit-range diff and diffstat of kSourceHash..kDestinationHash.
inline constexpr const char* kRangeDiff =
    "/2.0/repositories/ws/repo/diff/aaaaaaaaaaaa..bbbbbbbbbbbb?topic=true";
inline constexpr const char* kRangeDiffstat =
    "/2.0/repositories/ws/repo/diffstat/aaaaaaaaaaaa..bbbbbbbbbbbb";
// kPR42 as a string, for the paths built on it.
inline const std::string kPR = kPR42;
// The branch restrictions of the pull request's repository.
inline const std::string kRestrictions = "/2.0/repositories/ws/repo/branch-restrictions";

// Pull request 42 as Bitbucket describes it; both sides live in the
// repository of kPRRepoUUID unless told otherwise.
inline std::string PullRequestJSON(const std::string& source = kSourceHash,
                                   const std::string& destination = kDestinationHash,
                                   const std::string& sourceRepo = kPRRepoUUID, int id = 42) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"title":"Add <thing>","description":"d","state":"OPEN","comment_count":3,)"
         R"("source":{"branch":{"name":"feature"},"commit":{"hash":")" +
         source + R"("},"repository":{"uuid":")" + sourceRepo +
         R"(","full_name":"ws/repo"}},)"
         R"("destination":{"branch":{"name":"main"},"commit":{"hash":")" +
         destination + R"("},"repository":{"uuid":")" + kPRRepoUUID +
         R"(","full_name":"ws/repo"}},)"
         R"("participants":[{"role":"REVIEWER","approved":false,"state":null,)"
         R"("user":{"uuid":"{u}","display_name":"Ada"}}]})";
}

// The refusals of the review-read flags.
inline const Failure kFlagsTogether{
    "invalid_snapshot",
    "snapshot: supply --expected-source-head, --expected-destination-head and "
    "--expected-repo-uuid together",
    2};
inline const Failure kPositivePRID{"invalid_pr-id", "pr-id: must be a positive integer", 2};

struct prHarness : sessionHarness {
  // The context commands run under.
  Context runContext = Context::Background();
  // The merge observation's clock: each wait moves it on by the time waited
  // (or ends at once with the context's error), and is recorded.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> waits;
  // Runs before each wait returns (a test may cancel the command there).
  std::function<void()> onWait;

  prDependencies Dependencies() {
    prDependencies deps{sessions.Opener()};
    deps.now = [this] { return now; };
    deps.wait = [this](const Context& ctx, std::chrono::milliseconds d) -> Status {
      waits.push_back(d);
      if (onWait) onWait();
      if (Error done = ctx.Err()) return Fail(done);
      now += d;
      return {};
    };
    return deps;
  }

  // The production tree with the pr group in place of the real one.
  Status Run(std::vector<std::string> args) { return Run(std::move(args), Dependencies()); }
  // The same over other dependencies.
  Status Run(std::vector<std::string> args, prDependencies deps) {
    std::unique_ptr<cli::Command> root = t.app->Root();
    AddTestGroup(*root, prCommand(*t.app, std::move(deps)));
    return cli::Execute(*root, std::move(args), runContext);
  }
  // Runs with --output json and --repo ws/repo.
  Status RunJSON(std::vector<std::string> args) {
    args.insert(args.begin(), {"--output", "json", "--repo", "ws/repo"});
    return Run(std::move(args));
  }
  // The member of the result's data, written compact, or "<absent>".
  std::string DataMember(const std::string& member) const {
    auto v = json::Parse(t.out->str());
    const json::Value* d = v ? v->Find("data") : nullptr;
    const json::Value* m = d ? d->Find(member) : nullptr;
    return m ? json::Write(*m) : "<absent>";
  }
  std::string PageRecord() const {
    auto v = json::Parse(t.out->str());
    const json::Value* p = v ? v->Find("page") : nullptr;
    return p ? json::Write(*p) : "<absent>";
  }
};

}  // namespace quinda::app::testing

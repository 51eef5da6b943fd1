// Test support of the api commands: an App whose root carries the api group,
// with sessions from the recording opener over the fake Bitbucket sender.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/api/commands.hpp"
#include "internal/app/session/harness_testing.hpp"
#include "internal/app/shell/command_help.hpp"
#include "internal/cli/execute.hpp"
#include "internal/httpx/request.hpp"

namespace quinda::app::testing {

// An App on in-memory streams whose root carries the api group.
struct apiHarness : sessionHarness {
  Status Run(std::vector<std::string> args) {
    std::unique_ptr<cli::Command> root = t.app->Root();
    // Replaces the root's own group, which opens real sessions.
    AddTestGroup(*root, apiCommand(*t.app, apiDependencies{sessions.Opener()}));
    return cli::Execute(*root, std::move(args), Context::Background());
  }
  void SetInput(std::string data) { t.app->In = std::make_shared<StringInput>(std::move(data)); }
};

}  // namespace quinda::app::testing

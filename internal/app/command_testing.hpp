// Test support for the login and context commands: an App on in-memory
// streams whose root carries the commands under test, run without the
// guards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/app_testing.hpp"
#include "internal/cli/execute.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app::testing {

struct CommandApp : TestApp {
  std::unique_ptr<cli::Command> root = app->Root();

  void Add(std::unique_ptr<cli::Command> cmd) { root->AddCommand(std::move(cmd)); }
  Status Exec(std::vector<std::string> args) {
    return cli::Execute(*root, args, Context::Background());
  }
  // Standard output as JSON; a parse failure fails the test through null.
  json::Value OutJSON() const {
    auto v = json::Parse(out->str());
    return v ? *v : json::Value::Null();
  }
};

}  // namespace quinda::app::testing

// Test support for the login and context commands: an App on in-memory
// streams whose root carries the commands under test, run without the
// guards, and small builders of runtime configurations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/app_testing.hpp"
#include "internal/cli/execute.hpp"
#include "internal/config/runtime.hpp"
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

inline config::RuntimeConfig V2Runtime(std::string active,
                                       std::map<std::string, config::ProfileV2> profiles) {
  config::ConfigV2 doc;
  doc.SchemaVersion = "quinda.config.v2";
  doc.ActiveProfile = std::move(active);
  doc.Profiles = std::move(profiles);
  return config::runtimeFromV2(doc);
}

inline config::RuntimeConfig V1Runtime(std::string active,
                                       std::map<std::string, config::Profile> profiles) {
  config::Config doc;
  doc.SchemaVersion = "quinda.config.v1";
  doc.ActiveProfile = std::move(active);
  doc.Profiles = std::move(profiles);
  return config::runtimeFromV1(doc);
}

}  // namespace quinda::app::testing

// Test support: an App on in-memory streams, with the installation gate and
// the usage folder under the test's control.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/output/sink.hpp"
#include "tests/support/error_record.hpp"

namespace quinda::app::testing {

struct TestApp {
  std::shared_ptr<output::StringSink> out = std::make_shared<output::StringSink>();
  std::shared_ptr<output::StringSink> err = std::make_shared<output::StringSink>();
  std::unique_ptr<App> app = std::make_unique<App>();

  TestApp() {
    app->In = std::make_shared<StringInput>("");
    app->Out = out;
    app->Err = err;
    // No gate on a test machine: skipped, as off the official path.
    app->installationLease = [](const Context&) {
      return Result<std::unique_ptr<installationGuard>>(std::unique_ptr<installationGuard>());
    };
  }
  Status Run(std::vector<std::string> args) {
    return app->Execute(Context::Background(), std::move(args));
  }
};

// Adds group to root in place of the root's own group of that name, marked as
// the root's assembly marks groups: a command without a run step is a help
// group that prints its help.
inline void AddTestGroup(cli::Command& root, std::unique_ptr<cli::Command> group) {
  cli::Walk(root.AddCommand(std::move(group)), [](cli::Command& cmd) {
    if (!cmd.Runnable()) {
      cmd.SetAnnotation(kHelpGroup, "true");
      cmd.SetRun([](cli::Command& c, const std::vector<std::string>&) { return c.PrintHelp(); });
    }
  });
}

// The error-record comparisons every group's tests use.
using testsupport::Failure;
using testsupport::FailureOf;

}  // namespace quinda::app::testing

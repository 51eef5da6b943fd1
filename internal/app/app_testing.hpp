// Test support: an App on in-memory streams, with the installation gate and
// the usage folder under the test's control.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/clierr/error.hpp"
#include "internal/output/sink.hpp"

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

// Code, message and exit code of a failure, for table comparisons.
struct Failure {
  std::string code;
  std::string message;
  int exit = 0;
  friend bool operator==(const Failure&, const Failure&) = default;
};

inline Failure FailureOf(const Status& s) {
  if (s) return {};
  const clierr::Error* r = clierr::Find(s.error());
  if (r == nullptr) return {"<no record>", s.error().Message(), clierr::Exit(s.error())};
  return {r->Code, r->Message, clierr::Exit(s.error())};
}

inline std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << "{" << f.code << ", \"" << f.message << "\", " << f.exit << "}";
}

}  // namespace quinda::app::testing

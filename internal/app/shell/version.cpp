// `quinda version`: the build values, without configuration or leases.
#include "internal/app/shell/version.hpp"

#include "internal/app/app.hpp"
#include "internal/app/shell/signal_watch.hpp"

namespace quinda::app {

// Built afresh on each call from the build constants alone, so it takes no argument and has no
// failure to report.
json::Value versionData() {
  return json::Value::MakeObject({{"build_date", json::Value::String(buildDate)},
                                  {"commit", json::Value::String(buildCommit)},
                                  {"version", json::Value::String(buildVersion)}});
}

// The writer's status is returned as it came, so a failed write is the command's failure.
Status runVersion(const output::Writer& writer) {
  return writer.Result("version", model::Context{}, versionData());
}

// The action captures this, so the App must outlive the command. It reads writer_ when the command
// runs, not when it is built.
std::unique_ptr<cli::Command> App::versionCommand() {
  auto cmd = std::make_unique<cli::Command>("version");
  cmd->SetShort("Show the installed version and build information.")
      .SetExample("  quinda version")
      .SetArgs(cli::NoArgs());
  cmd->Annotations()[kWritesOnly] = "true";
  cmd->SetRun(
      [this](cli::Command&, const std::vector<std::string>&) { return runVersion(writer_); });
  return cmd;
}

}  // namespace quinda::app

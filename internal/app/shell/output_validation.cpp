// The --output check that runs before every command: a command never starts
// when its result could not be written in the requested form.
#include <span>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {

Status App::validateOutput(cli::Command& cmd) {
  if (cmd.Annotation(kHelpGroup) == "true") return {};
  if (cmd.Name() == "help") return {};
  std::string kind = cmd.Annotation(kOutputKind);
  if (cmd.Name() == "__complete" || cmd.Name() == "__completeNoDesc") kind = "protocol";
  auto allowed = allowedOutputModes(kind);
  bool ok = false;
  std::string listed;
  for (std::string_view m : allowed) {
    ok = ok || m == OutputMode;
    if (!listed.empty()) listed += ", ";
    listed += m;
  }
  if (!ok) {
    std::string path = cmd.CommandPath();
    return clierr::Fail(clierr::Field("output", "For " + path + ", choose " + listed + ". Run " +
                                                    path + " --help for guidance."));
  }
  if (kind == "api") {
    if (Status s = validateAPIOutput(cmd, OutputMode); !s) return s;
  }
  if (kind == "content" || (kind == "api" && OutputMode == "raw")) {
    return writer_.ValidateContentOutput();
  }
  return {};
}

}  // namespace quinda::app

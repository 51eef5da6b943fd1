// The --output check that runs before every command: a command never starts
// when its result could not be written in the requested form.
#include <array>
#include <span>
#include <string_view>

#include "internal/app/app.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

constexpr std::array<std::string_view, 5> kDataModes = {"auto", "json", "jsonl", "text", "table"};
constexpr std::array<std::string_view, 3> kContentModes = {"auto", "text", "raw"};
constexpr std::array<std::string_view, 6> kAllModes = {"auto", "json",  "jsonl",
                                                       "text", "table", "raw"};

std::span<const std::string_view> allowedModes(std::string_view kind) {
  if (kind == "content") return kContentModes;
  if (kind == "api" || kind == "protocol") return kAllModes;
  return kDataModes;
}

}  // namespace

Status App::validateOutput(cli::Command& cmd) {
  if (cmd.Annotation(kHelpGroup) == "true") return {};
  if (cmd.Name() == "help") return {};
  std::string kind = cmd.Annotation(kOutputKind);
  if (cmd.Name() == "__complete" || cmd.Name() == "__completeNoDesc") kind = "protocol";
  auto allowed = allowedModes(kind);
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

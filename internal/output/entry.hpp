// The program's first entry: `quinda version` and the final error report.
// ReportFailure is the shared last step of every run that failed; the small
// argument reader below stands in until the full command tree exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/output/writer.hpp"

namespace quinda::output {

// Build values; the release build stamps them, otherwise these defaults hold.
struct BuildInfo {
  std::string version = "dev";
  std::string commit = "unknown";
  std::string date = "unknown";
};

// {"build_date","commit","version"} in that order.
json::Value VersionData(const BuildInfo& build);

// Writes the `version` result: command "version", an empty context, no page.
Status WriteVersion(const Writer& w, const BuildInfo& build);

// Renders the failure once with a fresh writer on the given streams and
// returns the process exit code for it.
int ReportFailure(std::shared_ptr<Sink> out, std::shared_ptr<Sink> err, std::string mode,
                  bool unsafe_tty, const quinda::Error& failure);

// Runs the program with the arguments after its name and returns the exit code.
int RunEntry(const std::vector<std::string>& args, std::shared_ptr<Sink> out,
             std::shared_ptr<Sink> err, const BuildInfo& build);

}  // namespace quinda::output

// The macOS tools the package checks run, and the one bounded way to run them.
//
// Production uses the fixed paths below; the table is injectable so tests can
// put small fake tools in their place.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda::macpackage {

struct ToolPaths {
  std::string pkgutil = "/usr/sbin/pkgutil";
  std::string xcrun = "/usr/bin/xcrun";
  std::string spctl = "/usr/sbin/spctl";
  std::string lsbom = "/usr/bin/lsbom";
  std::string codesign = "/usr/bin/codesign";
  std::string lipo = "/usr/bin/lipo";
  std::string installer = "/usr/sbin/installer";
};

// The environment every system tool gets, and nothing else.
const std::vector<std::string>& ToolEnvironment();

struct RunLimits {
  std::chrono::milliseconds timeout{30000};
  std::size_t output_cap = 262144;  // standard output and error together
};

// Runs the tool in a session of its own with no standard input and the fixed
// environment, and returns what it printed on standard output and error,
// merged in the order it wrote them. A start failure, a non-zero exit, the time limit (which stops
// the tool's whole process group) or more output than the cap all give ErrPackage(); a cancelled
// caller's context ends the run the same way.
Result<std::string> RunApple(const Context& ctx, const std::string& tool,
                             const std::vector<std::string>& args, const RunLimits& limits = {});

}  // namespace quinda::macpackage

// Entry of the command-line program: stamp the build values, run, and map a
// failure to the process exit code.
#include <exception>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/output/entry.hpp"
#include "internal/output/sink.hpp"

#ifndef QUINDA_BUILD_VERSION
#define QUINDA_BUILD_VERSION ""
#endif
#ifndef QUINDA_BUILD_COMMIT
#define QUINDA_BUILD_COMMIT ""
#endif
#ifndef QUINDA_BUILD_DATE
#define QUINDA_BUILD_DATE ""
#endif

namespace {

// Stamped values replace the defaults only when the build set them.
quinda::output::BuildInfo buildValues() {
  quinda::output::BuildInfo b;
  if (std::string v = QUINDA_BUILD_VERSION; !v.empty()) b.version = v;
  if (std::string v = QUINDA_BUILD_COMMIT; !v.empty()) b.commit = v;
  if (std::string v = QUINDA_BUILD_DATE; !v.empty()) b.date = v;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  auto out = quinda::output::StdoutSink();
  auto err = quinda::output::StderrSink();
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quinda::output::RunEntry(args, out, err, buildValues());
  } catch (...) {
    // Its own text is never shown: it is reported as an internal error.
    return quinda::output::ReportFailure(out, err, "auto", false,
                                         quinda::Error::Msg("unhandled exception"));
  }
}

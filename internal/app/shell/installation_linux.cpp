#include <sys/auxv.h>
#include <unistd.h>

#include <climits>

#include "internal/app/shell/installation.hpp"

namespace quinda::app {
namespace {

// The working folder as the program started: read once, before any command
// could change it.
std::string startupDirectory() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  }();
  return dir;
}

[[maybe_unused]] const bool kRecordedAtStart = !startupDirectory().empty();

}  // namespace

std::optional<std::string> startedExecutablePath() {
  // The file name handed to execve, as the caller wrote it; /proc/self/exe
  // would resolve links, which the official-path rule must not do.
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    auto name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (name == nullptr) return std::nullopt;
    return absoluteExecutablePath(name, startupDirectory());
  }();
  return path;
}

}  // namespace quinda::app

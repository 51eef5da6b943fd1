// Child processes with a fixed environment and bounded output.
//
// A child is started from an executable path (never through a shell and
// never searched on PATH) with exactly the environment given: nothing of this
// process's environment is inherited. Only descriptors 0, 1 and 2 reach it;
// every other descriptor is closed on exec. Signal dispositions and the
// signal mask are reset to the defaults in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/fd.hpp"

namespace quinda::sys {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); else killed by `signal`
  int code = -1;
  int signal = 0;
  bool Success() const { return exited && code == 0; }
  // "exit status 3" or "signal: Killed".
  std::string Text() const;
};

// An error for a child that did not succeed; empty for success.
Error ExitError(const ExitStatus& st);

struct ExecSpec {
  std::string path;               // absolute path of the executable
  std::vector<std::string> argv;  // argv[0] first; empty means {path}
  std::vector<std::string> env;   // "NAME=value" entries: the whole environment
  std::string dir;                // working folder; empty keeps this process's
  bool new_session = false;       // setsid(); signals then reach the whole group
};

struct RunOptions {
  ExecSpec exec;
  std::optional<std::string> stdin_bytes;  // nullopt: /dev/null
  size_t stdout_cap = 1 << 20;             // bytes kept; the rest is read and dropped
  size_t stderr_cap = 1 << 20;
  // Standard error shares standard output's pipe, so `out` holds both in the
  // order the child wrote them (capped by stdout_cap) and `err` stays empty.
  bool merge_output = false;
  // When the context ends: SIGTERM, then SIGKILL after this grace.
  std::chrono::milliseconds kill_grace{2000};
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs the child to its end and returns how it ended with its output. A start
// failure (no such file, not executable) is an error with the errno. When the
// context ends first the child is stopped as described above, reaped, and
// the context's error returned wrapped ("run <path>: ...") so Is(Canceled())
// and Is(DeadlineExceeded()) still hold.
Result<RunResult> Run(const Context& ctx, const RunOptions& opts);

// A child started with its standard streams on /dev/null, for tools that
// outlive the call that started them (an installer left running, say).
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t Pid() const { return pid_; }
  // Blocks until the child ends and reaps it.
  Result<ExitStatus> Wait();
  // Reaps the child if it has ended; nullopt while it runs.
  Result<std::optional<ExitStatus>> Poll();
  Status Signal(int sig);

 private:
  pid_t pid_ = -1;
};

Result<Child> Spawn(const ExecSpec& exec);

// A pipe whose two ends are closed on exec.
struct Pipe {
  UniqueFd read, write;
};
Result<Pipe> MakePipe();

// A child whose standard input, output and error are the given descriptors;
// this process's copies are closed once the child has them, started or not.
Result<Child> SpawnWith(const ExecSpec& exec, UniqueFd in, UniqueFd out, UniqueFd err);

// The first "dir/name" that is a regular executable file, for the directories
// of path_value (a PATH value) in order. Empty and relative entries are
// skipped, never read as the working folder. A name that is empty or holds a
// "/" is refused.
Result<std::string> FindOnPath(const std::string& name, std::string_view path_value);

// The sentinel of FindOnPath's "not found" error.
const Error& NotFoundOnPath();

}  // namespace quinda::sys

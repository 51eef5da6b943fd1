// Runs a benchmarked program once: standard input from a file, both outputs
// to /dev/null, exactly the environment given. Shared by the benchmarks that
// time whole processes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace quinda::bench {

struct childRun {
  double seconds = -1;   // -1: it could not start or did not exit with the expected code
  long maxRSSKiB = 0;    // peak resident memory
  long minorFaults = 0;  // pages it touched that were made or mapped without a read
};

inline childRun runChild(const std::string& program, const std::vector<std::string>& args,
                         std::vector<std::string> env, const std::string& input = "/dev/null",
                         int expected_exit = 0) {
  std::vector<char*> argv;
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
  int status = 0;
  rusage usage{};
  if (rc == 0) ::wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  childRun r;
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != expected_exit) return r;
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.maxRSSKiB = usage.ru_maxrss;
  r.minorFaults = usage.ru_minflt;
  return r;
}

}  // namespace quinda::bench

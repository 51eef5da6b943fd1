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

// The argument and environment vectors posix_spawn takes, over copies of
// their strings that it keeps.
struct spawnVectors {
  spawnVectors(const std::string& program, const std::vector<std::string>& args,
               std::vector<std::string> env)
      : prog(program), argStrings(args), envStrings(std::move(env)) {
    argv.push_back(prog.data());
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  spawnVectors(const spawnVectors&) = delete;
  spawnVectors& operator=(const spawnVectors&) = delete;
  std::string prog;
  std::vector<std::string> argStrings, envStrings;
  std::vector<char*> argv, envp;
};

struct childRun {
  double seconds = -1;   // -1: it could not start or did not exit with the expected code
  long maxRSSKiB = 0;    // peak resident memory
  long minorFaults = 0;  // pages it touched that were made or mapped without a read
};

inline childRun runChild(const std::string& program, const std::vector<std::string>& args,
                         std::vector<std::string> env, const std::string& input = "/dev/null",
                         int expected_exit = 0) {
  spawnVectors v(program, args, std::move(env));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, v.prog.c_str(), &actions, nullptr, v.argv.data(), v.envp.data());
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

// One agent session as a host holds it: the input stays open, each message
// is sent once the one before it is answered (initialize, then the rest at
// once), the input ends after the last answer. The times run from the
// start; seconds is the whole run, as childRun's.
struct sessionRun {
  double initializedSeconds = -1;  // the initialize answer read
  double listedSeconds = -1;       // the answer to the last message read
  childRun whole;
};

inline sessionRun runHeldSession(const std::string& program, const std::vector<std::string>& args,
                                 std::vector<std::string> env,
                                 const std::vector<std::string>& messages) {
  sessionRun out;
  int in[2], from[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return out;
  if (::pipe2(from, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return out;
  }
  spawnVectors v(program, args, std::move(env));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, v.prog.c_str(), &actions, nullptr, v.argv.data(), v.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(from[1]);
  auto since = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Reads up to the end of the next line; false at the end of output.
  std::string pending;
  auto nextLine = [&pending, fd = from[0]] {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        pending.erase(0, nl + 1);
        return true;
      }
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  };
  auto send = [fd = in[1]](const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  bool ok = rc == 0 && !messages.empty() && send(messages[0] + "\n") && nextLine();
  if (ok) out.initializedSeconds = since();
  std::string rest;
  for (size_t i = 1; i < messages.size(); ++i) rest += messages[i] + "\n";
  ok = ok && send(rest) && nextLine();
  if (ok) out.listedSeconds = since();
  ::close(in[1]);
  while (nextLine()) {
  }
  ::close(from[0]);
  int status = 0;
  rusage usage{};
  if (rc == 0) ::wait4(pid, &status, 0, &usage);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.listedSeconds = -1;
    return out;
  }
  out.whole.seconds = since();
  out.whole.maxRSSKiB = usage.ru_maxrss;
  out.whole.minorFaults = usage.ru_minflt;
  return out;
}

}  // namespace quinda::bench

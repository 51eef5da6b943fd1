#include "internal/auth/browser_opener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/security/environment.hpp"

extern char** environ;

namespace quinda::auth {

const char* browserOpenerCommand() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

Status openURLWith(const std::string& command, const std::string& address,
                   const std::vector<std::string>& environment) {
  std::vector<char*> argv = {const_cast<char*>(command.c_str()), const_cast<char*>(address.c_str()),
                             nullptr};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The opener's own output must not mix with the command's results.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // This process ignores SIGPIPE; the opener and what it starts get the
  // default back, as any program expects.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(fmt::format("could not start {}: {}", command, std::strerror(rc)));
  // Not waited for by the login; a detached reaper keeps it from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Status openURL(const std::string& address) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return openURLWith(browserOpenerCommand(), address, security::StrippedEnvironment(env));
}

}  // namespace quinda::auth

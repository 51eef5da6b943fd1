/*
 * Forks and execs a program, then serves its three standard streams from one poll loop until all
 * are closed or the deadline passes. A fourth pipe tells the parent whether exec worked. Reaping
 * comes last and fills in the exit code or signal. The child leads its own process group, so a
 * timeout kills its descendants in that group too.
 */
#include "tests/testbed/runner.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/deadline.hpp"
#include "tests/testbed/net.hpp"

namespace quinda::testbed {

RunResult RunProgram(const RunSpec& spec) {
  IgnoreSigpipe();
  RunResult result;
  int in[2], out[2], err[2], status_pipe[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(status_pipe, O_CLOEXEC) != 0) {
    result.spawn_error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }

  // Everything the child needs is built before fork, since allocating after it is not
  // async-signal-safe. The pointers are taken once the store is complete, because growing it could
  // move the strings.
  std::vector<std::string> argv_store{spec.program};
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : spec.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    result.spawn_error = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Descriptors the test process holds without close-on-exec stay out of the child.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) {
      int e = errno;
      (void)!write(status_pipe[1], &e, sizeof e);
      _exit(127);
    }
    // An ignored signal stays ignored across execve, so the default is restored for the program.
    signal(SIGPIPE, SIG_DFL);
    execve(spec.program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!write(status_pipe[1], &e, sizeof e);
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists before any kill(-pid), whichever process
  // runs first.
  setpgid(pid, pid);
  // While the parent held the write ends, the reads below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(status_pipe[1]);

  int exec_errno = 0;
  // Blocks until the child execs or gives up. A successful exec closes the write end, so read
  // returns 0; a failure delivers errno. The run still continues, to reap the child, which exits
  // with 127.
  if (read(status_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
    result.spawn_error = std::string("exec ") + spec.program + ": " + std::strerror(exec_errno);
  }
  close(status_pipe[0]);

  // A blocking write of a large input could hang while the child itself waits for its output to be
  // read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int in_fd = in[1];
  if (spec.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(spec.timeout);
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Waits at most 100 ms per round: with 250 ms left, up to 100, then 100, then 50.
    int r =
        poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 100)));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w =
            write(in_fd, spec.stdin_data.data() + written, spec.stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Writes may be partial: if 65536 of 100000 bytes go out, the next starts at offset 65536
        // with 34464 left. Other errors, such as EPIPE from a child that stopped reading, just end
        // the input.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == spec.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (got <= 0) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      } else {
        sink.append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);

  int status = 0;
  while (true) {
    // After a timeout SIGKILL is already sent, so waiting may block; otherwise it polls, as a
    // child can close its streams and keep running.
    pid_t w = waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return result;
    if (w == 0) {
      // The output streams are closed; wait for the exit within what time is left.
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        kill(-pid, SIGKILL);
        continue;
      }
      usleep(5000);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace quinda::testbed

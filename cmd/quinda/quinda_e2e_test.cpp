// Runs the built program through pipes and through a pseudo-terminal and
// checks its exact output bytes and exit codes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/spawn.hpp"

namespace {

enum class Stdout { Pipe, Terminal, Full };

struct Outcome {
  std::string out;
  std::string err;
  int exit = -1;
};

// HOME in a fresh temporary folder, XDG_CONFIG_HOME unset, until Restore
// (or the end) puts HOME back and removes the folder; home is empty when no
// folder could be made.
struct TempHome {
  TempHome() {
    char tmpl[] = "/tmp/quinda-e2e-home-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    home = tmpl;
    saved = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() { Restore(); }
  void Restore() {
    if (home.empty()) return;
    ::setenv("HOME", saved.c_str(), 1);
    std::string cleanup = "rm -rf '" + home + "'";
    (void)!std::system(cleanup.c_str());
    home.clear();
  }
  std::string home;
  std::string saved;
};

// The built program's argument vector: its path, then args.
std::vector<std::string> quindaArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUINDA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// With closed set, the program starts with that standard descriptor closed.
Outcome runQuinda(const std::vector<std::string>& args, Stdout mode = Stdout::Pipe,
                  int columns = 80, int closed = -1) {
  Outcome r;
  int outRead = -1, outWrite = -1;
  if (mode == Stdout::Terminal) {
    struct termios tio {};
    cfmakeraw(&tio);
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 24;
    if (::openpty(&outRead, &outWrite, nullptr, &tio, &ws) != 0) return r;
  } else if (mode == Stdout::Pipe) {
    int p[2];
    if (::pipe(p) != 0) return r;
    outRead = p[0];
    outWrite = p[1];
  } else {
    outWrite = ::open("/dev/full", O_WRONLY);
  }
  int errPipe[2];
  if (::pipe(errPipe) != 0) return r;

  quinda::testsupport::ExecArgs exec(quindaArgv(args));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outWrite, STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    if (closed >= 0) ::close(closed);
    exec.Exec();
  }
  ::close(outWrite);
  ::close(errPipe[1]);

  std::vector<pollfd> fds;
  if (outRead >= 0) fds.push_back({outRead, POLLIN, 0});
  fds.push_back({errPipe[0], POLLIN, 0});
  while (!fds.empty()) {
    if (::poll(fds.data(), fds.size(), 10000) <= 0) {
      ::kill(pid, SIGKILL);  // a program that hangs fails the test instead of holding it
      break;
    }
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (fds[i].fd == errPipe[0] ? r.err : r.out).append(buf, static_cast<std::size_t>(n));
        ++i;
      } else {  // end of file, or EIO once a terminal's last writer is gone
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const char* kVersionJSON =
    "{\n"
    "  \"schema_version\": \"quinda.v1\",\n"
    "  \"command\": \"version\",\n"
    "  \"context\": {\n"
    "    \"sources\": {}\n"
    "  },\n"
    "  \"data\": {\n"
    "    \"build_date\": \"unknown\",\n"
    "    \"commit\": \"unknown\",\n"
    "    \"version\": \"dev\"\n"
    "  },\n"
    "  \"warnings\": []\n"
    "}\n";

const char* kVersionText =
    "{\n"
    "  \"build_date\": \"unknown\",\n"
    "  \"commit\": \"unknown\",\n"
    "  \"version\": \"dev\"\n"
    "}\n"
    "\n"
    "Use --output json for all fields.\n";

TEST(VersionE2E, AutoOnAPipeIsIndentedJSON) {
  Outcome r = runQuinda({"version"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, kVersionJSON);
  EXPECT_EQ(r.err, "");
}

TEST(VersionE2E, AutoOnATerminalIsText) {
  Outcome r = runQuinda({"version"}, Stdout::Terminal);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, kVersionText);
  EXPECT_EQ(r.err, "");
}

TEST(VersionE2E, ExplicitModes) {
  struct Case {
    std::vector<std::string> args;
    Stdout mode;
    std::string want;
  };
  const std::string jsonl =
      R"({"item":{"build_date":"unknown","commit":"unknown","version":"dev"},)"
      R"("schema_version":"quinda.jsonl.v1","sequence":1,"type":"item"})"
      "\n"
      R"({"command":"version","context":{"sources":{}},"page":null,)"
      R"("schema_version":"quinda.jsonl.v1","type":"summary","warnings":[]})"
      "\n";
  const Case cases[] = {
      {{"version", "-o", "json"}, Stdout::Terminal, kVersionJSON},
      {{"--output", "json", "version"}, Stdout::Terminal, kVersionJSON},
      {{"version", "--output=json"}, Stdout::Pipe, kVersionJSON},
      {{"-ojson", "version"}, Stdout::Pipe, kVersionJSON},
      {{"version", "-o", "jsonl"}, Stdout::Pipe, jsonl},
      {{"version", "-o", "jsonl"}, Stdout::Terminal, jsonl},
      {{"version", "-o", "text"}, Stdout::Pipe, kVersionText},
      {{"version", "-o", "auto"}, Stdout::Pipe, kVersionJSON},
      {{"version", "-o", "table"},
       Stdout::Terminal,
       "BUILD_DATE  unknown\n"
       "COMMIT      unknown\n"
       "VERSION     dev\n"
       "\n"
       "Use --output json for all fields.\n"},
  };
  for (const auto& c : cases) {
    Outcome r = runQuinda(c.args, c.mode);
    EXPECT_EQ(r.exit, 0) << c.args.back();
    EXPECT_EQ(r.out, c.want) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
}

TEST(ErrorsE2E, UnknownCommandCompactEnvelopeOnAPipe) {
  Outcome r = runQuinda({"frobnicate"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, R"({"schema_version":"quinda.error.v1","code":"unknown_command",)"
                   R"("message":"Unrecognized command.\n  Run: quinda --help","retryable":false})"
                   "\n");
}

TEST(ErrorsE2E, UnknownCommandHumanLinesOnATerminal) {
  // Only standard output decides; standard error is a pipe here.
  Outcome r = runQuinda({"frobnicate"}, Stdout::Terminal);
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "quinda: Unrecognized command.\n  Run: quinda --help\n  code: unknown_command\n");
}

TEST(ErrorsE2E, JSONLinesModeReportsAnErrorEnvelopeNotALineRecord) {
  Outcome r = runQuinda({"-o", "jsonl", "frobnicate"}, Stdout::Terminal);
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, R"({"schema_version":"quinda.error.v1","code":"unknown_command",)"
                   R"("message":"Unrecognized command.\n  Run: quinda --help","retryable":false})"
                   "\n");
}

TEST(ErrorsE2E, UnknownOutputWordIsReportedAsHumanLines) {
  for (const char* word : {"xml", "JSON", "raw"}) {
    Outcome r = runQuinda({"version", "--output", word});
    EXPECT_EQ(r.exit, 2) << word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "quinda: output: For quinda version, choose auto, json, jsonl, text, table. Run "
              "quinda version --help for guidance.\n"
              "  code: invalid_output\n")
        << word;
  }
}

TEST(ErrorsE2E, ArgumentAndFlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-o", "text", "version", "extra"},
       "quinda: Check the arguments for quinda version.\n"
       "  Usage: quinda version [flags]\n"
       "  Example: quinda version\n"
       "  Help: quinda version --help\n"
       "  code: invalid_arguments\n"},
      {{"-o", "text", "version", "--bogus"},
       "quinda: Unrecognized option. Check the options for quinda version.\n"
       "  Run: quinda version --help\n"
       "  code: invalid_flag\n"},
      {{"version", "-o"},
       // reported in the mode parsed so far (auto on a pipe: JSON)
       R"({"schema_version":"quinda.error.v1","code":"invalid_flag",)"
       R"("message":"--output needs a value.\n  Run: quinda version --help","retryable":false})"
       "\n"},
  };
  for (const auto& c : cases) {
    Outcome r = runQuinda(c.args);
    EXPECT_EQ(r.exit, 2) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want) << c.args.back();
  }
}

// A result that cannot be written is said to be so, with the reason, and is
// no internal fault.
TEST(ErrorsE2E, FailedResultWriteSaysWhyItFailed) {
  Outcome r = runQuinda({"version"}, Stdout::Full);
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, R"({"schema_version":"quinda.error.v1","code":"output_write_failed",)"
                   R"("message":"Could not write the result to standard output: no space left )"
                   R"(on device","retryable":false})"
                   "\n");
}

TEST(HelpE2E, NoArgumentsPrintsHelpAndSucceeds) {
  Outcome r = runQuinda({});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out.rfind("Secure, agent-first Bitbucket Cloud CLI\n", 0), 0u);
  EXPECT_EQ(r.err, "");
}

// The guard around a state-using command, with the configuration folder in
// a temporary home: the lease is made there, and a leftover cleanup journal
// refuses the command.
TEST(GuardE2E, CapabilitiesTakesTheUserLease) {
  TempHome temp;
  ASSERT_FALSE(temp.home.empty());
  const std::string& home = temp.home;
  Outcome ok = runQuinda({"capabilities", "-o", "jsonl"});
  std::string folder = home + "/.config/quinda";
  struct stat st {};
  bool lock_made =
      ::stat((folder + "/.usage.lock").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
  std::string journal = folder + "/uninstall-progress.json";
  int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  const std::string record =
      R"({"schema_version":"quinda.uninstall-progress.v1","phase":"credentials"})";
  bool written = fd >= 0 && ::write(fd, record.data(), record.size()) == (ssize_t)record.size();
  if (fd >= 0) ::close(fd);
  Outcome refused = runQuinda({"capabilities"});
  Outcome version = runQuinda({"version", "-o", "text"});
  temp.Restore();

  EXPECT_EQ(ok.exit, 0) << ok.err;
  EXPECT_NE(ok.out.find(R"("type":"summary")"), std::string::npos) << ok.out;
  EXPECT_TRUE(lock_made);
  ASSERT_TRUE(written);
  EXPECT_EQ(refused.exit, 6);
  EXPECT_EQ(refused.err,
            R"({"schema_version":"quinda.error.v1","code":"cleanup_pending","message":"Local )"
            R"(cleanup is unfinished. Run quinda uninstall --data-only to finish it before using )"
            R"(this login or connection.","retryable":false})"
            "\n");
  EXPECT_EQ(version.exit, 0);  // unguarded commands still run
}

// The threads of the program while its first write to standard output waits
// on a full pipe, counted in /proc; 0 when it never got there.
int threadsWhileWriting(const std::vector<std::string>& args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 0;
  (void)::fcntl(p[1], F_SETPIPE_SZ, 4096);
  (void)::fcntl(p[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  while (::write(p[1], fill.data(), fill.size()) > 0) {
  }
  (void)::fcntl(p[1], F_SETFL, 0);
  quinda::testsupport::ExecArgs exec(quindaArgv(args));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    exec.Exec();
  }
  ::close(p[1]);
  // Waiting to write: in write(2), or polling the descriptor between looks
  // at the command's context.
  const std::string proc = "/proc/" + std::to_string(pid);
  const long waits[] = {
      SYS_write, SYS_writev, SYS_ppoll, SYS_pselect6,
#ifdef SYS_poll
      SYS_poll,
#endif
  };
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    std::ifstream in(proc + "/syscall");
    std::string first;
    in >> first;
    if (!first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) {
      waiting = std::find(std::begin(waits), std::end(waits), std::stol(first)) != std::end(waits);
    }
    if (!waiting) ::usleep(10000);
  }
  int threads = 0;
  if (waiting) {
    if (DIR* d = ::opendir((proc + "/task").c_str())) {
      while (dirent* e = ::readdir(d)) threads += e->d_name[0] != '.';
      ::closedir(d);
    }
  }
  char buf[65536];
  while (::read(p[0], buf, sizeof buf) > 0) {
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return threads;
}

// A command that only writes (its version, help, a completion script) runs
// in the main thread alone: the signal watcher's thread, its stack and its
// thread-local storage are pages start-up would fault in for nothing. A
// command that can wait has the watcher by the time it writes.
TEST(StartupE2E, OnlyCommandsThatCanWaitStartTheSignalWatcher) {
  TempHome temp;
  ASSERT_FALSE(temp.home.empty());
  const int version = threadsWhileWriting({"version"});
  const int help = threadsWhileWriting({"--help"});
  const int script = threadsWhileWriting({"completion", "bash"});
  const int capabilities = threadsWhileWriting({"capabilities"});
  temp.Restore();

  EXPECT_EQ(version, 1);
  EXPECT_EQ(help, 1);
  EXPECT_EQ(script, 1);
  EXPECT_EQ(capabilities, 2);
}

// A standard descriptor the caller closed is read or written as /dev/null,
// never as a file or pipe the program opened later: with input closed, an
// authoring command reads an empty input (it used to read the signal
// watcher's own pipe and hang past every signal); with an output closed,
// results and errors go nowhere instead of into such a pipe.
TEST(ClosedDescriptorsE2E, AClosedStandardDescriptorIsReadOrWrittenAsDevNull) {
  TempHome temp;
  ASSERT_FALSE(temp.home.empty());
  const std::vector<std::string> authoring = {"pr", "create", "--repo", "ws/repo", "-o", "json"};
  Outcome noInput = runQuinda(authoring, Stdout::Pipe, 80, STDIN_FILENO);
  Outcome noOutput = runQuinda({"version", "-o", "json"}, Stdout::Pipe, 80, STDOUT_FILENO);
  Outcome noOutputError = runQuinda(authoring, Stdout::Pipe, 80, STDOUT_FILENO);
  Outcome noErrors = runQuinda({"version", "-o", "json"}, Stdout::Pipe, 80, STDERR_FILENO);
  Outcome noErrorsUsage = runQuinda({"no-such-command"}, Stdout::Pipe, 80, STDERR_FILENO);
  temp.Restore();

  EXPECT_EQ(noInput.exit, 2) << noInput.err;
  EXPECT_NE(noInput.err.find(R"("code":"invalid_authoring")"), std::string::npos) << noInput.err;
  EXPECT_EQ(noOutput.exit, 0) << noOutput.err;
  EXPECT_EQ(noOutput.err, "");
  EXPECT_EQ(noOutputError.exit, 2) << noOutputError.err;
  EXPECT_NE(noOutputError.err.find(R"("code":"invalid_authoring")"), std::string::npos);
  EXPECT_EQ(noErrors.exit, 0);
  EXPECT_EQ(noErrors.out, kVersionJSON);
  EXPECT_EQ(noErrorsUsage.exit, 2);
  EXPECT_EQ(noErrorsUsage.out, "");
}

}  // namespace

// Runs a program as a child process with exactly the environment given, feeds
// it standard input and collects both output streams, with a time limit.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quinda::testbed {

struct RunSpec {
  std::string program;                       // path of the executable
  std::vector<std::string> args;             // arguments after argv[0]
  std::map<std::string, std::string> env;    // the whole environment of the child
  std::string stdin_data;                    // written to standard input, which is then closed
  std::string cwd;                           // working folder; empty: the caller's
  std::chrono::milliseconds timeout{30000};  // the child is killed when it runs longer (times the test time factor)
};

struct RunResult {
  int exit_code = -1;  // the exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended the child, if any
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string spawn_error;  // why the child could not be started, if it could not
};

RunResult RunProgram(const RunSpec& spec);

}  // namespace quinda::testbed

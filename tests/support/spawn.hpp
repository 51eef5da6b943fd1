// The one exec of a test's child process: the argument and environment
// vectors built before the fork, so the child only sets up its descriptors
// and calls Exec, which allocates nothing.
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quinda::testsupport {

class ExecArgs {
 public:
  // argv[0] is the program's path; env holds "NAME=value" texts.
  ExecArgs(std::vector<std::string> argv, std::vector<std::string> env)
      : argv_text_(std::move(argv)), env_text_(std::move(env)) {
    for (std::string& a : argv_text_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_text_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  ExecArgs(std::vector<std::string> argv, const std::map<std::string, std::string>& env)
      : ExecArgs(std::move(argv), Text(env)) {}
  // The program with this process's own environment.
  explicit ExecArgs(std::vector<std::string> argv) : argv_text_(std::move(argv)), inherit_(true) {
    for (std::string& a : argv_text_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  // In the child: runs the program in place of the process, or ends it with
  // status 127 when it cannot.
  [[noreturn]] void Exec() {
    ::execve(argv_[0], argv_.data(), inherit_ ? environ : envp_.data());
    ::_exit(127);
  }

  static std::vector<std::string> Text(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }

 private:
  std::vector<std::string> argv_text_, env_text_;
  std::vector<char*> argv_, envp_;
  bool inherit_ = false;
};

}  // namespace quinda::testsupport

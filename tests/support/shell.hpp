// Programs run by a real shell (bash, zsh, fish) for the tests of the
// completion scripts.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/deadline.hpp"

namespace quinda::testsupport {

// Whether the shell is installed.
inline bool HaveShell(const std::string& shell) {
  const std::string cmd = "command -v " + shell + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs program (a script in the shell's language) with the shell's start-up
// files left out, in a fresh folder that is also HOME (configuration under
// HOME/config), with bin_dir first on PATH; ended after limit (scaled).
// Gives what it wrote on both outputs.
inline std::string RunShell(const std::string& shell, const std::string& program,
                            const std::string& bin_dir, std::chrono::seconds limit) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quinda_shell_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / ("program." + shell);
  std::ofstream(file) << program;
  const std::string flags = shell == "zsh"    ? " -f "
                            : shell == "bash" ? " --norc --noprofile "
                                              : " --no-config ";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Scaled(limit)).count();
  const std::string cmd = "cd '" + dir.string() + "' && PATH='" + bin_dir + "':\"$PATH\" HOME='" +
                          dir.string() + "' XDG_CONFIG_HOME='" + dir.string() +
                          "/config' timeout " + std::to_string(seconds) + " " + shell + flags +
                          "'" + file.string() + "' 2>&1";
  std::string output;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) output.append(buf.data(), n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  return output;
}

}  // namespace quinda::testsupport

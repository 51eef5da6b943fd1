/*
 * Turns failed stream writes and flushes into error statuses, and shares one writer each for
 * stdout and stderr, built on first use.
 */
#include "internal/cli/output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quinda::cli {

Status FileOutput::Write(std::string_view bytes) {
  // An empty view skips fwrite but still flushes what the stream holds.
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return Fail(fmt::format("write: {}", std::strerror(errno)));
  }
  if (std::fflush(file_) != 0) return Fail(fmt::format("write: {}", std::strerror(errno)));
  return {};
}

Output& StandardOutput() {
  static FileOutput out(stdout);
  return out;
}

Output& StandardError() {
  static FileOutput err(stderr);
  return err;
}

}  // namespace quinda::cli

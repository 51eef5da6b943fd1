// Reading the small files kept beside the configuration document (remembered
// repository logins, account labels, agent connection files): a look that
// does not follow a final symbolic link, only a regular file within its cap,
// and only when the opened file is the one looked at. Each step reports its
// own failure so every file can give its own messages. And the staging of a
// new copy of one, before the caller renames it into place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/file_ops.hpp"

namespace quinda::config {

enum class SideFileStep {
  kNone,
  kLookMissing,  // nothing at the path
  kLookFailed,   // the look itself failed
  kNotBounded,   // not a regular file, or larger than the cap
  kOpenFailed,
  kChanged,  // the opened file cannot be looked at, is not regular or is another file
  kReadFailed,
  kTooLarge,  // more than the cap was read
};

struct SideFileRead {
  SideFileStep failed = SideFileStep::kNone;
  Error error;  // the system error of the failed step, when there is one
  std::string bytes;
  sys::FileInfo info;  // of the opened file
};

// Reads at most cap + 1 bytes of the file at path; `failed` names the first
// step that did not pass, kNone on success. The file is closed on every path.
SideFileRead readSideFile(const std::string& path, std::size_t cap);

// Stages bytes in a new private (0600) file beside path, named with prefix,
// after removing what a killed earlier writer staged under that prefix
// (failing that costs nothing). Gives the staged file's path; the caller
// owns it. A failure is StageFile's, unchanged.
Result<std::string> stageSideFile(const std::string& path, std::string_view bytes,
                                  std::string_view prefix, sys::FileOps* ops);

}  // namespace quinda::config

// Private file replacement: a whole file is written under a fresh temporary
// name in the target's folder, synced, optionally read back and checked, then
// renamed over the target, and the folder is synced. Readers see the old file
// or the new one, never a mix.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/file_ops.hpp"

namespace quinda::sys {

// A random unsigned decimal number from the kernel's random source.
std::string RandomDecimal();

// A new file in dir named prefix followed by RandomDecimal(), created
// exclusively with the given mode (less the creation mask). A name that
// exists already is drawn again a few times; other failures are returned as
// they are.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode,
                            FileOps& ops = RealFileOps());

struct ReplaceOptions {
  std::string temp_prefix = ".quinda-tmp-";
  mode_t mode = 0600;  // set on the open file explicitly, whatever the creation mask
  // Read the staged file back after closing it and compare it byte for byte.
  bool read_back = false;
  // Then, when set, check the bytes read back (or, without read_back, the
  // bytes written), a decoder say; its failure is returned unchanged and the
  // staged file removed.
  std::function<Status(std::string_view bytes)> verify;
  FileOps* ops = nullptr;  // RealFileOps() when null
};

// The read-back gave other bytes than were written (length or content).
const Error& ReadBackDiffers();

// Writes bytes to a new temporary file beside target: create, set mode,
// write, sync, close, then the optional read-back and verify. Every failure
// removes the temporary file and is returned unchanged (ReadBackDiffers for a
// mismatch). On success the caller owns the returned path.
Result<std::string> StageFile(const std::string& target, std::string_view bytes,
                              const ReplaceOptions& opts = {});

// StageFile, rename over target, sync target's folder. Before the rename
// every failure leaves target as it was and no temporary file behind. A
// failed folder sync after the rename is returned marked DurabilityUnknown:
// the new file is in place then, but its durability is unknown.
Status ReplaceFile(const std::string& target, std::string_view bytes,
                   const ReplaceOptions& opts = {});

}  // namespace quinda::sys

// Writing a whole file under a name that must not exist yet.
//
// The bytes go to a private temporary file beside the target, which is then
// hard-linked to the target name: link never replaces an existing file, and
// no reader ever sees a half-written file under the final name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/file_ops.hpp"

namespace quinda::filex {

// On success the target exists with exactly these bytes (mode 0600); on
// failure the target is untouched and no temporary file is left. An existing
// target fails with the link error, which tests IsAlreadyExists. Missing
// folders are created with mode 0755 (less the creation mask). While another
// process holds the folder (sys::EnterStagingFolder) it waits until ctx ends,
// then fails with ctx's error and writes nothing.
Status WriteNoClobber(const Context& ctx, const std::string& target, std::string_view bytes);
// The same over an injectable table of file operations.
Status WriteNoClobber(const Context& ctx, const std::string& target, std::string_view bytes,
                      sys::FileOps& ops);

// The failure says the target existed already.
bool IsAlreadyExists(const Error& e);

}  // namespace quinda::filex

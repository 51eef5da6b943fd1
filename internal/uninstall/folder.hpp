// Listing an open folder in small batches, so that a large folder is never
// read into memory at once.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.hpp"

namespace quinda::uninstall {

// Calls each for every name of the open folder (not "." or ".."), read at most
// kDirBatch names at a time in the order the folder yields them; the first
// failure of each, or a listing error, ends it. The descriptor stays the
// caller's.
Status forEachName(int dirfd, const std::function<Status(const std::string& name)>& each);

}  // namespace quinda::uninstall

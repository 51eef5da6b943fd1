/*
 * Unlinks the held path through the given FileOps on destruction, unless it was released.
 */
#include <utility>

#include "internal/sys/staged_file_guard.hpp"

namespace quinda::sys {

StagedFileGuard::StagedFileGuard(std::string path, FileOps& ops)
    : ops_(ops), path_(std::move(path)) {}

StagedFileGuard::~StagedFileGuard() {
  if (!released_) (void)ops_.Unlink(path_);
}

}  // namespace quinda::sys

// Removes a file that a writer has staged beside its target, on every way out
// of that writer, unless the writer releases it once the file has found its
// place (after a rename that succeeded). A rename reported as failed may still
// have happened; the removal then finds no name, which is no failure.
#pragma once

#include <string>

#include "internal/sys/file_ops.hpp"

namespace quinda::sys {

class StagedFileGuard {
 public:
  explicit StagedFileGuard(std::string path, FileOps& ops = RealFileOps());
  // Unlinks the path unless released; a failure to unlink is dropped, as
  // there is no caller left to tell.
  ~StagedFileGuard();
  StagedFileGuard(const StagedFileGuard&) = delete;
  StagedFileGuard& operator=(const StagedFileGuard&) = delete;

  // The path is the caller's again: nothing is removed.
  void Release() { released_ = true; }

 private:
  FileOps& ops_;
  std::string path_;
  bool released_ = false;
};

}  // namespace quinda::sys

// Reading small side files only when they are provably what was looked at.
//
// The look does not follow a final symbolic link; only a regular file within
// the cap is opened (without following a link, without blocking on a fifo);
// the opened file must be the same device and inode as the one looked at, and
// no more than the cap is ever read. Each refusal has its own kind so callers
// can map it to their own error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::sys {

enum class CheckedReadFailure {
  kNotFound,    // the look found nothing (ENOENT, or ENOTDIR on the way)
  kNotRegular,  // a symbolic link, folder, fifo, device or socket
  kTooLarge,    // over the cap, by its size or by what could be read
  kChanged,     // the opened file is not the one looked at
  kRejected,    // the caller's own check refused the file information
  kIO,          // any other failure of a system call
};

// The node every ReadFileChecked failure carries; wraps the system error when
// there is one.
class CheckedReadErrorNode final : public WrappedNode {
 public:
  CheckedReadErrorNode(CheckedReadFailure kind, std::string path, Error cause);
  std::string Text() const override;
  CheckedReadFailure Kind() const { return kind_; }

 private:
  CheckedReadFailure kind_;
  std::string path_;
};

// The kind of the first checked-read failure in the chain.
std::optional<CheckedReadFailure> CheckedReadKind(const Error& e);

struct CheckedFile {
  std::string bytes;
  FileInfo info;  // of the opened file
};

struct ReadCheckedOptions {
  // Applied to the information of the look and again to that of the opened
  // file (owner and exact mode checks, say); false gives kRejected.
  std::function<bool(const FileInfo&)> accept;
  // Runs between the look and the open; tests use it to swap the file.
  std::function<void()> between_look_and_open;
};

// Reads the file at path (relative to dirfd; AT_FDCWD for the working
// folder) when it is a regular file of at most cap bytes.
Result<CheckedFile> ReadFileCheckedAt(int dirfd, const std::string& path, size_t cap,
                                      const ReadCheckedOptions& opts = {});
Result<CheckedFile> ReadFileChecked(const std::string& path, size_t cap,
                                    const ReadCheckedOptions& opts = {});

}  // namespace quinda::sys

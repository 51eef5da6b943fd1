// The file operations that state writers use, as a replaceable table.
//
// Writers take a FileOps& (RealFileOps() in production) so their tests can
// make any single step fail or misbehave: a short write, a failed sync, a
// read-back that differs, a rename that succeeds followed by a failed folder
// sync. InjectFileOps below is the ready-made fault injector.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sys/fd.hpp"

namespace quinda::sys {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates path exclusively (O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC).
  virtual Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode);
  // fchmod of the open file, to set a mode regardless of the creation mask.
  virtual Status Chmod(int fd, mode_t mode, const std::string& path);
  // Writes every byte, retrying short writes and EINTR.
  virtual Status WriteAll(int fd, std::string_view data, const std::string& path);
  // Full flush of the file to the storage device.
  virtual Status Sync(int fd, const std::string& path);
  virtual Status Close(UniqueFd& fd, const std::string& path);
  virtual Status Rename(const std::string& from, const std::string& to);
  virtual Status Link(const std::string& from, const std::string& to);
  virtual Status Unlink(const std::string& path);
  // Reads the file back (without following a final link), at most max bytes;
  // a longer file gives its first max + 1 bytes so the caller sees it differs.
  virtual Result<std::string> ReadBack(const std::string& path, size_t max);
  // Full flush of a folder.
  virtual Status SyncDir(const std::string& path);
};

// The real system calls.
FileOps& RealFileOps();

// Fault injection over the real operations. Each operation first calls
// `before` (which may count steps, swap files or cancel a context), then fails
// with the injected error when one is set for it, else runs for real. The
// ReadBack result can be replaced to simulate a medium that returns other bytes.
class InjectFileOps : public FileOps {
 public:
  enum class Op {
    kCreate,
    kChmod,
    kWrite,
    kSync,
    kClose,
    kRename,
    kLink,
    kUnlink,
    kReadBack,
    kSyncDir
  };

  std::map<Op, Error> fail;
  std::function<void(Op, const std::string& path)> before;
  std::optional<std::string> read_back_override;
  // Runs the real rename and then reports this error (the "done, but the
  // caller was told it failed" case).
  std::optional<Error> fail_after_rename;

  Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode) override;
  Status Chmod(int fd, mode_t mode, const std::string& path) override;
  Status WriteAll(int fd, std::string_view data, const std::string& path) override;
  Status Sync(int fd, const std::string& path) override;
  Status Close(UniqueFd& fd, const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Link(const std::string& from, const std::string& to) override;
  Status Unlink(const std::string& path) override;
  Result<std::string> ReadBack(const std::string& path, size_t max) override;
  Status SyncDir(const std::string& path) override;

 private:
  // The injected error for op, after running `before`.
  std::optional<Error> Step(Op op, const std::string& path);
};

}  // namespace quinda::sys

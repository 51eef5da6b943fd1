/*
 * Carries out the file steps of a state writer with real system calls, and offers the same steps
 * with faults put in. InjectFileOps sends each operation through Step, which runs the hook and
 * looks up an injected error, and then falls back to the base class. A test can so break one step
 * while the others still act on real files. Failures come back as errors carrying an errno, unless
 * a test injected something else.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/error.hpp"
#include "internal/sys/file_ops.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/sync.hpp"

namespace quinda::sys {

Result<UniqueFd> FileOps::CreateExclusive(const std::string& path, mode_t mode) {
  // With O_EXCL an existing name, even a dangling link, fails with EEXIST, so success means this
  // call made the file.
  return OpenNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

Status FileOps::Chmod(int fd, mode_t mode, const std::string& path) {
  if (::fchmod(fd, mode) != 0) return Fail(ErrnoError("chmod", path, errno));
  return {};
}

Status FileOps::WriteAll(int fd, std::string_view data, const std::string& path) {
  // Each pass drops what was written: if 4 of 10 bytes go out, the next write starts at the fifth
  // with 6 left. Empty data makes no call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // EINTR means that nothing was written by this call, so repeating it duplicates no bytes.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status FileOps::Sync(int fd, const std::string& path) {
  return SyncFd(fd, path);
}

Status FileOps::Close(UniqueFd& fd, const std::string& path) {
  return fd.Close(path);
}

Status FileOps::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(ErrnoError2("rename", from, to, errno));
  }
  return {};
}

Status FileOps::Link(const std::string& from, const std::string& to) {
  int rc;
  do {
    rc = ::link(from.c_str(), to.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(ErrnoError2("link", from, to, errno));
  return {};
}

Status FileOps::Unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove", path, errno));
  return {};
}

Result<std::string> FileOps::ReadBack(const std::string& path, size_t max) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  auto fd = OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[65536];
  while (out.size() <= max) {
    // Asks for no more than one byte past max. With max 70000 and full reads, the first takes
    // 65536 and the second 4465, which makes 70001 and ends the loop.
    size_t want = std::min(sizeof buf, max + 1 - out.size());
    ssize_t n = ::read(fd->Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status FileOps::SyncDir(const std::string& path) {
  // The qualifier matters: a plain SyncDir would name this method and call itself without end.
  return sys::SyncDir(path);
}

FileOps& RealFileOps() {
  static FileOps ops;
  return ops;
}

std::optional<Error> InjectFileOps::Step(Op op, const std::string& path) {
  // The hook runs before the lookup, so it sees steps that are about to fail and may itself add or
  // remove the error for this one.
  if (before) before(op, path);
  if (auto it = fail.find(op); it != fail.end()) return it->second;
  return std::nullopt;
}

Result<UniqueFd> InjectFileOps::CreateExclusive(const std::string& path, mode_t mode) {
  if (auto e = Step(Op::kCreate, path)) return Fail(*e);
  return FileOps::CreateExclusive(path, mode);
}

Status InjectFileOps::Chmod(int fd, mode_t mode, const std::string& path) {
  if (auto e = Step(Op::kChmod, path)) return Fail(*e);
  return FileOps::Chmod(fd, mode, path);
}

Status InjectFileOps::WriteAll(int fd, std::string_view data, const std::string& path) {
  if (auto e = Step(Op::kWrite, path)) return Fail(*e);
  return FileOps::WriteAll(fd, data, path);
}

Status InjectFileOps::Sync(int fd, const std::string& path) {
  if (auto e = Step(Op::kSync, path)) return Fail(*e);
  return FileOps::Sync(fd, path);
}

Status InjectFileOps::Close(UniqueFd& fd, const std::string& path) {
  if (auto e = Step(Op::kClose, path)) {
    fd.Reset();  // a failed close still releases the descriptor
    return Fail(*e);
  }
  return FileOps::Close(fd, path);
}

Status InjectFileOps::Rename(const std::string& from, const std::string& to) {
  if (auto e = Step(Op::kRename, from)) return Fail(*e);
  auto st = FileOps::Rename(from, to);
  // Applies only when the real rename worked, so the target is already replaced; an error under
  // kRename instead leaves both names untouched.
  if (st && fail_after_rename) return Fail(*fail_after_rename);
  return st;
}

Status InjectFileOps::Link(const std::string& from, const std::string& to) {
  if (auto e = Step(Op::kLink, from)) return Fail(*e);
  return FileOps::Link(from, to);
}

Status InjectFileOps::Unlink(const std::string& path) {
  if (auto e = Step(Op::kUnlink, path)) return Fail(*e);
  return FileOps::Unlink(path);
}

Result<std::string> InjectFileOps::ReadBack(const std::string& path, size_t max) {
  if (auto e = Step(Op::kReadBack, path)) return Fail(*e);
  // The override is returned whole: the file is not opened and max is not applied.
  if (read_back_override) return *read_back_override;
  return FileOps::ReadBack(path, max);
}

Status InjectFileOps::SyncDir(const std::string& path) {
  if (auto e = Step(Op::kSyncDir, path)) return Fail(*e);
  return FileOps::SyncDir(path);
}

}  // namespace quinda::sys

/*
 * Checks the ownership, mode and kind of state directories and files, and reads a state file of
 * limited size. ReadOwnedWithInfo inspects the path, opens it, and applies SafeFile again to the
 * open descriptor, so the returned bytes and info belong to the file that was checked.
 */
#include "internal/maintenance/statefile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/maintenance/errors.hpp"
#include "internal/sys/open.hpp"

namespace quinda::maintenance {

// A missing path and a wrong owner both give ErrState. The mode must match exactly; a stricter one
// fails too.
quinda::Status CheckDirectory(const std::string& path, unsigned perm, uid_t owner) {
  auto st = sys::Lstat(path);
  if (!st || !st->IsDir() || st->Perm() != perm || st->uid != owner) return Fail(ErrState());
  return {};
}

bool SafeFile(const sys::FileInfo* info, unsigned perm, uid_t owner) {
  return info != nullptr && info->IsRegular() && info->Perm() == perm && info->uid == owner &&
         info->size >= 0 && static_cast<std::size_t>(info->size) <= kStateFileCap;
}

Result<OwnedFile> ReadOwnedWithInfo(const std::string& path, unsigned perm, uid_t owner) {
  auto inspected = sys::Lstat(path);
  // This error is passed on unchanged, so a caller can tell a failed lookup from the ErrState of
  // later steps.
  if (!inspected) return Fail(inspected.error());
  if (!SafeFile(&*inspected, perm, owner)) return Fail(ErrState());
  // No-follow and non-blocking: a link or a fifo swapped in after the
  // inspection must fail here rather than be followed or hang the reader.
  auto fd = sys::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(ErrState());
  auto opened = sys::Fstat(fd->Get());
  if (!opened || !SafeFile(&*opened, perm, owner) || !opened->SameFile(*inspected)) {
    return Fail(ErrState());
  }
  OwnedFile out;
  out.info = *opened;
  // One byte beyond the cap, so a file that grew after the check shows up as too long instead of
  // being cut off.
  out.bytes.resize(kStateFileCap + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    ssize_t n = ::read(fd->Get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrState());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kStateFileCap) return Fail(ErrState());
  out.bytes.resize(got);
  return out;
}

}  // namespace quinda::maintenance

/*
 * Reads a small file in guarded steps and stages a replacement for one. The read looks at the
 * path, opens it, compares the opened file with the one looked at, and then reads up to the cap;
 * the first step that does not pass ends it. Staging only prepares the new file, and the rename is
 * left to the caller.
 */
#include "internal/config/side_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/config/path.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/replace.hpp"
#include "internal/sys/stale_staged.hpp"

namespace quinda::config {

SideFileRead readSideFile(const std::string& path, std::size_t cap) {
  SideFileRead out;
  // Clears the bytes, so a read that fails halfway hands over no partial content.
  auto fail = [&out](SideFileStep step, Error e = Error()) {
    out.failed = step;
    out.error = std::move(e);
    out.bytes.clear();
    return std::move(out);
  };
  auto looked = sys::Lstat(path);
  if (!looked) {
    int err = sys::ErrnoOf(looked.error());
    return fail(err == ENOENT ? SideFileStep::kLookMissing : SideFileStep::kLookFailed,
                looked.error());
  }
  if (!looked->IsRegular() || looked->size < 0 || static_cast<std::size_t>(looked->size) > cap) {
    return fail(SideFileStep::kNotBounded);
  }
  // O_NONBLOCK: a fifo put in place after the look must not hang the open;
  // the identity check below refuses it.
  auto fd = sys::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(SideFileStep::kOpenFailed, fd.error());
  auto opened = sys::Fstat(fd->Get(), path);
  if (!opened) return fail(SideFileStep::kChanged, opened.error());
  if (!opened->IsRegular() || !opened->SameFile(*looked)) return fail(SideFileStep::kChanged);
  out.info = *opened;
  char buf[16384];
  while (out.bytes.size() <= cap) {
    // Asks for one byte past the cap, since the file may have grown after the look. With a cap of
    // 10, reading 11 bytes proves it too large, while exactly 10 passes. The loop condition keeps
    // want at 1 or more, so a read of 0 means end of file.
    std::size_t want = std::min(sizeof buf, cap + 1 - out.bytes.size());
    ssize_t n = ::read(fd->Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SideFileStep::kReadFailed, sys::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (out.bytes.size() > cap) return fail(SideFileStep::kTooLarge);
  return out;
}

Result<std::string> stageSideFile(const std::string& path, std::string_view bytes,
                                  std::string_view prefix, sys::FileOps* ops) {
  (void)sys::RemoveStaleTemporaries(DirName(path), prefix);
  sys::ReplaceOptions opts;
  opts.temp_prefix = std::string(prefix);
  opts.mode = 0600;
  opts.ops = ops;
  return sys::StageFile(path, bytes, opts);
}

}  // namespace quinda::config

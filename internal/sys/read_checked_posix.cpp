/*
 * Reads a small file in two looks: lstat on the name, then open and fstat on the descriptor, and
 * both must describe the same acceptable file before a byte is read. Judge applies the same tests
 * to both looks, and Refuse turns each outcome into an error that carries its kind, which
 * CheckedReadKind finds again in the chain. The order matters, since only the second look
 * describes what the descriptor will deliver.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/sys/error.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/read_checked.hpp"

namespace quinda::sys {

CheckedReadErrorNode::CheckedReadErrorNode(CheckedReadFailure kind, std::string path, Error cause)
    : WrappedNode(std::move(cause)), kind_(kind), path_(std::move(path)) {}

// Failures of a system call speak with the message of their cause, which already names the call
// and the path. The other kinds use a fixed text, even when a cause such as ELOOP is kept in the
// chain.
std::string CheckedReadErrorNode::Text() const {
  std::string what;
  switch (kind_) {
    case CheckedReadFailure::kNotFound:
    case CheckedReadFailure::kIO:
      return cause_ ? cause_.Message() : "read " + path_ + ": failed";
    case CheckedReadFailure::kNotRegular:
      what = "not a regular file";
      break;
    case CheckedReadFailure::kTooLarge:
      what = "file is too large";
      break;
    case CheckedReadFailure::kChanged:
      what = "file changed while it was opened";
      break;
    case CheckedReadFailure::kRejected:
      what = "file attributes refused";
      break;
  }
  return "read " + path_ + ": " + what;
}

std::optional<CheckedReadFailure> CheckedReadKind(const Error& e) {
  if (const auto* n = e.As<CheckedReadErrorNode>()) return n->Kind();
  return std::nullopt;
}

namespace {

// The cause stays empty when the refusal is a decision made here and not a failed call.
quinda::unexpected<Error> Refuse(CheckedReadFailure kind, const std::string& path,
                                 Error cause = Error()) {
  return Fail(Error(std::make_shared<CheckedReadErrorNode>(kind, path, std::move(cause))));
}

// Checks shared by the look and the opened file.
std::optional<CheckedReadFailure> Judge(const FileInfo& fi, size_t cap,
                                        const ReadCheckedOptions& opts) {
  // The type comes first because a size means little for other nodes, and the caller's check comes
  // last, so it only sees regular files within the cap.
  if (!fi.IsRegular()) return CheckedReadFailure::kNotRegular;
  // A size equal to the cap passes. The sign is tested before the cast, which would turn a
  // negative size into a huge one.
  if (fi.size < 0 || static_cast<uint64_t>(fi.size) > cap) return CheckedReadFailure::kTooLarge;
  if (opts.accept && !opts.accept(fi)) return CheckedReadFailure::kRejected;
  return std::nullopt;
}

}  // namespace

Result<CheckedFile> ReadFileCheckedAt(int dirfd, const std::string& path, size_t cap,
                                      const ReadCheckedOptions& opts) {
  auto looked = LstatAt(dirfd, path);
  if (!looked) {
    int err = ErrnoOf(looked.error());
    auto kind =
        (err == ENOENT || err == ENOTDIR) ? CheckedReadFailure::kNotFound : CheckedReadFailure::kIO;
    return Refuse(kind, path, looked.error());
  }
  if (auto bad = Judge(*looked, cap, opts)) return Refuse(*bad, path);
  if (opts.between_look_and_open) opts.between_look_and_open();

  // O_NONBLOCK: a fifo swapped in after the look must not hang the open.
  auto fd = OpenAt(dirfd, path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    int err = ErrnoOf(fd.error());
    // The look saw a regular file under this name, so a link (ELOOP) or nothing (ENOENT) at the
    // open means it was replaced or removed in between.
    if (err == ELOOP) return Refuse(CheckedReadFailure::kChanged, path, fd.error());
    if (err == ENOENT) return Refuse(CheckedReadFailure::kChanged, path, fd.error());
    return Refuse(CheckedReadFailure::kIO, path, fd.error());
  }
  auto opened = Fstat(fd->Get(), path);
  if (!opened) return Refuse(CheckedReadFailure::kIO, path, opened.error());
  if (!opened->SameFile(*looked)) return Refuse(CheckedReadFailure::kChanged, path);
  // The same inode may have a new size or mode by now, and a freed inode number may belong to a
  // new object of another type, so matching identity alone is not enough.
  if (auto bad = Judge(*opened, cap, opts)) return Refuse(*bad, path);

  CheckedFile out;
  out.info = *opened;
  char buf[16384];
  while (out.bytes.size() <= cap) {
    // One byte more than the cap is requested to notice growth: with a cap of 8 the first read
    // asks for 9, and a ninth byte ends the loop and leads to the refusal below.
    size_t want = std::min(sizeof buf, cap + 1 - out.bytes.size());
    ssize_t n = ::read(fd->Get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refuse(CheckedReadFailure::kIO, path, ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  // The file grew after fstat: never hand back more than the cap.
  if (out.bytes.size() > cap) return Refuse(CheckedReadFailure::kTooLarge, path);
  return out;
}

Result<CheckedFile> ReadFileChecked(const std::string& path, size_t cap,
                                    const ReadCheckedOptions& opts) {
  return ReadFileCheckedAt(AT_FDCWD, path, cap, opts);
}

}  // namespace quinda::sys

/*
 * Opens and checks the folder, lock file and journal of the usage lease, working on descriptors so
 * that what was checked is what gets used. A caller opens the root first, then passes its
 * descriptor to the lock functions and to pending. Opening creates what is missing, narrows a mode
 * that is merely too wide, and then checks the result again. Most failures collapse into
 * ErrUnavailable; a busy lock, a failed creation, an unsafe mode and a pending cleanup keep errors
 * of their own.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/usage/platform.hpp"
#include "internal/usage/usage.hpp"

namespace quinda::usage::platform {
namespace {

Status unavailable() {
  return Fail(ErrUnavailable());
}

// Size and modification time, down to the nanosecond, stand for the content; together with file
// identity they reveal a write or a replacement between two looks.
bool sameContent(const sys::FileInfo& a, const sys::FileInfo& b) {
  return a.SameFile(b) && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec;
}

}  // namespace

bool validPrivateFile(const sys::FileInfo& info, uid_t uid) {
  // Compares the whole mode word, so type, permissions and special bits must all match: 0644
  // fails, and so does 0600 with setuid.
  return info.uid == uid && info.nlink == 1 && info.mode == (S_IFREG | 0600);
}

bool validFolder(const sys::FileInfo& info, uid_t uid) {
  return info.uid == uid && info.mode == (S_IFDIR | 0700);
}

bool validLockFile(const sys::FileInfo& info, uid_t uid) {
  return validPrivateFile(info, uid) && info.size == 0;
}

Result<sys::UniqueFd> openDirectory(const std::string& path, uid_t uid) {
  // The callback judges the owner of each folder as it is opened; its error and the walk's own
  // both become ErrUnavailable.
  auto fd = sys::OpenDirNoFollow(path, [uid](const std::string&, const sys::FileInfo& info) {
    if (info.uid != uid && info.uid != 0) return unavailable();
    return Status{};
  });
  if (!fd) return Fail(ErrUnavailable());
  return fd;
}

namespace {
// A creation refused for want of space, inodes or a writable disk, which
// the refusal names with its cause; any other failure says nothing more.
bool cannotCreate(int err) {
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO;
}
}  // namespace

Result<sys::UniqueFd> openRoot(const std::string& root, uid_t uid, bool* created) {
  *created = false;
  // Root must be an absolute path without a trailing slash: "/a/b" splits into "/a" and "b", while
  // "/b" has its slash at 0 and gets "/" as parent.
  size_t slash = root.rfind('/');
  std::string parent = slash == 0 ? "/" : root.substr(0, slash);
  std::string name = root.substr(slash + 1);
  {
    auto dir = openDirectory(parent, uid);
    if (!dir) return Fail(dir.error());
    // Creating without looking first leaves no gap between check and creation. EEXIST is not a
    // failure, since openExistingRoot judges whatever is there.
    if (::mkdirat(dir->Get(), name.c_str(), 0700) == 0) {
      *created = true;
    } else if (errno != EEXIST) {
      if (!cannotCreate(errno)) return Fail(ErrUnavailable());
      return Fail(Error(std::make_shared<CreateFailedNode>(root, errno)));
    }
  }
  return openExistingRoot(root, uid);
}

Status narrowMode(int fd, const sys::FileInfo& info, mode_t type, mode_t wanted,
                  const std::string& path, uid_t uid) {
  if (info.uid != uid || (info.mode & S_IFMT) != type) return unavailable();
  // Compared with the special bits included, so 01700 is not taken for 0700.
  if (info.PermAndSpecial() == wanted) return {};
  // Writable by others: what it holds may no longer be the user's own.
  if ((info.Perm() & 022) != 0) {
    return Fail(Error(std::make_shared<UnsafeModeNode>(path, info.PermAndSpecial(), wanted)));
  }
  // Reached only when neither group nor others can write: 0755 becomes 0700, whereas 0775 was
  // refused above. Acting on the descriptor changes the very folder or file that info describes.
  if (::fchmod(fd, wanted) != 0) return unavailable();
  return {};
}

Result<sys::UniqueFd> openExistingRoot(const std::string& root, uid_t uid) {
  auto fd = openDirectory(root, uid);
  if (!fd) return fd;
  auto info = sys::Fstat(fd->Get());
  if (!info) return Fail(ErrUnavailable());
  if (Status s = narrowMode(fd->Get(), *info, S_IFDIR, 0700, root, uid); !s) {
    return Fail(s.error());
  }
  // The earlier info still holds the mode from before fchmod, so validFolder needs a new look.
  info = sys::Fstat(fd->Get());
  if (!info || !validFolder(*info, uid)) return Fail(ErrUnavailable());
  return fd;
}

Result<sys::UniqueFd> openLock(int root_fd, const std::string& root, uid_t uid, bool* created) {
  *created = false;
  // O_EXCL lets just one of several processes create the file and makes an existing name, even a
  // link, give EEXIST instead of being opened.
  auto fd = sys::OpenAt(root_fd, std::string(kLockName), O_RDONLY | O_CREAT | O_EXCL, 0600);
  if (fd) {
    *created = true;
    return fd;
  }
  if (const int err = sys::ErrnoOf(fd.error()); err != EEXIST) {
    if (!cannotCreate(err)) return Fail(ErrUnavailable());
    return Fail(
        Error(std::make_shared<CreateFailedNode>(root + "/" + std::string(kLockName), err)));
  }
  return openExistingLock(root_fd, root, uid);
}

Result<sys::UniqueFd> openExistingLock(int root_fd, const std::string& root, uid_t uid) {
  // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO; the checks below then
  // refuse it.
  auto fd = sys::OpenAt(root_fd, std::string(kLockName), O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(ErrUnavailable());
  auto info = sys::Fstat(fd->Get());
  if (!info) return Fail(ErrUnavailable());
  // Only a lock file that is otherwise valid has its mode narrowed: one that
  // is refused for what it holds or how many names it has is left as found.
  if (info->nlink == 1 && info->size == 0 && info->uid == uid) {
    if (Status s =
            narrowMode(fd->Get(), *info, S_IFREG, 0600, root + "/" + std::string(kLockName), uid);
        !s) {
      return Fail(s.error());
    }
    info = sys::Fstat(fd->Get());
  }
  // Also catches the files that skipped the narrowing above, such as one with content or a second
  // name.
  if (!info || !validLockFile(*info, uid)) return Fail(ErrUnavailable());
  return fd;
}

Status tryLock(int lock_fd, bool exclusive) {
  int rc;
  // A signal may interrupt flock, so EINTR tries again; only EWOULDBLOCK means that another holder
  // is in the way.
  do {
    rc = ::flock(lock_fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno == EWOULDBLOCK) return Fail(ErrInUse());
  return unavailable();
}

Status pending(int root_fd, uid_t uid) {
  const std::string name(kJournalName);
  auto fd = sys::OpenAt(root_fd, name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // Only a name that does not exist counts as no journal, the one case in which pending
    // succeeds.
    if (sys::ErrnoOf(fd.error()) == ENOENT) return {};
    return unavailable();  // a symbolic link gives ELOOP here
  }
  auto first = sys::Fstat(fd->Get());
  if (!first || !validPrivateFile(*first, uid) ||
      first->size > static_cast<int64_t>(kMaxJournalBytes)) {
    return unavailable();
  }
  std::string bytes;
  char buf[16384];
  while (bytes.size() <= kMaxJournalBytes) {
    // Asks for up to one byte beyond the limit, so a file that grew after the first check shows up
    // as too long instead of being cut off unnoticed.
    size_t want = std::min(sizeof buf, kMaxJournalBytes + 1 - bytes.size());
    ssize_t n = ::read(fd->Get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unavailable();
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (bytes.size() > kMaxJournalBytes) return unavailable();
  // A change of size or time since the first look means that the bytes read may mix two states.
  auto second = sys::Fstat(fd->Get());
  if (!second || !sameContent(*first, *second) || !validPrivateFile(*second, uid)) {
    return unavailable();
  }
  // Opening the name again detects a journal replaced by rename during the read, which the
  // descriptor already held would not show.
  auto again = sys::OpenAt(root_fd, name, O_RDONLY | O_NONBLOCK);
  if (!again) return unavailable();
  auto third = sys::Fstat(again->Get());
  if (!third || !validPrivateFile(*third, uid) || !sameContent(*first, *third)) {
    return unavailable();
  }
  if (validProgress(bytes)) return Fail(ErrCleanupPending());
  return unavailable();
}

}  // namespace quinda::usage::platform

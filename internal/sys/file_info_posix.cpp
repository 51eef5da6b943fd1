/*
 * Runs the stat family of calls and copies each result into a FileInfo through one shared
 * conversion, or returns an error carrying the errno.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::sys {
namespace {

FileInfo FromStat(const struct stat& st) {
  // Callers come here only after their call succeeded; before that, st is uninitialized.
  FileInfo fi;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  fi.mode = st.st_mode;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.nlink = st.st_nlink;
  fi.size = st.st_size;
  fi.mtime_sec = st.st_mtim.tv_sec;
  fi.mtime_nsec = st.st_mtim.tv_nsec;
  return fi;
}

}  // namespace

bool FileInfo::IsRegular() const {
  // The file type is a number within mode, not a set of flags: on Linux a regular file (0100000)
  // shares a bit with a link (0120000), so testing single bits would confuse them.
  return S_ISREG(mode);
}
bool FileInfo::IsDir() const {
  return S_ISDIR(mode);
}
bool FileInfo::IsSymlink() const {
  return S_ISLNK(mode);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return FromStat(st);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return FromStat(st);
}

Result<FileInfo> Fstat(int fd, std::string_view what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("fstat", what, errno));
  return FromStat(st);
}

Result<FileInfo> LstatAt(int dirfd, const std::string& name) {
  struct stat st;
  // An absolute name makes the call ignore dirfd.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError("lstat", name, errno));
  }
  return FromStat(st);
}

}  // namespace quinda::sys

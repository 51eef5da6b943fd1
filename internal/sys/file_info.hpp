// File identity and metadata as the file system records it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "internal/base/error.hpp"

namespace quinda::sys {

struct FileInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;  // type and permission bits, as st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t nlink = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  bool IsRegular() const;
  bool IsDir() const;
  bool IsSymlink() const;
  // The nine permission bits only (owner, group, other rwx).
  mode_t Perm() const { return mode & 0777; }
  // Permission plus set-user, set-group and sticky bits.
  mode_t PermAndSpecial() const { return mode & 07777; }
  // Same object: same device and inode.
  bool SameFile(const FileInfo& o) const { return dev == o.dev && ino == o.ino; }
};

// lstat: the final symbolic link itself is described, never followed.
Result<FileInfo> Lstat(const std::string& path);
// stat: follows links.
Result<FileInfo> Stat(const std::string& path);
Result<FileInfo> Fstat(int fd, std::string_view what = "");
// fstatat relative to a folder handle, never following a final link.
Result<FileInfo> LstatAt(int dirfd, const std::string& name);

}  // namespace quinda::sys

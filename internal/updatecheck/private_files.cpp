/*
 * Prepares the private folder and reads and writes the small files kept for update state. Folders
 * and write targets are inspected with Lstat, which reports a link itself and not what it points
 * to. Broken rules become ErrAccess, while system errors pass through, so a caller can tell a
 * missing file from a refused one.
 */
#include "internal/updatecheck/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/sys/dirs.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/sys/read_checked.hpp"
#include "internal/sys/replace.hpp"
#include "internal/updatecheck/records.hpp"

namespace quinda::updatecheck {

quinda::Status privateDirectory(const std::string& path) {
  auto info = sys::Lstat(path);
  if (!info && sys::IsNotExist(info.error())) {
    if (auto made = sys::MkdirAll(path, 0700); !made) return made;
    info = sys::Lstat(path);
  }
  if (!info) return Fail(info.error());
  if (!info->IsDir() || info->IsSymlink()) return Fail(ErrAccess());
  // chmod follows links, so it must come after the link check; it also resets the mode of a folder
  // that already existed.
  if (::chmod(path.c_str(), 0700) != 0) return Fail(sys::ErrnoError("chmod", path, errno));
  return {};
}

Result<std::string> readPrivateFile(const std::string& path) {
  auto read = sys::ReadFileChecked(path, kMaxPrivateFile);
  if (read) return std::move(read->bytes);
  auto kind = sys::CheckedReadKind(read.error());
  if (kind == sys::CheckedReadFailure::kNotFound || kind == sys::CheckedReadFailure::kIO) {
    return Fail(read.error());
  }
  return Fail(ErrAccess());
}

quinda::Status writePrivateFile(const std::string& path, const std::string& data) {
  if (data.empty() || data.size() > kMaxPrivateFile) return Fail(ErrAccess());
  auto info = sys::Lstat(path);
  if (info && !info->IsRegular()) return Fail(ErrAccess());
  // A missing target is fine, as the first write creates it.
  if (!info && !sys::IsNotExist(info.error())) return Fail(info.error());
  sys::ReplaceOptions opts;
  opts.temp_prefix = ".update-";
  opts.mode = 0600;
  return sys::ReplaceFile(path, data, opts);
}

}  // namespace quinda::updatecheck

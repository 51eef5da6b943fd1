// Checked file access: every user file or folder that the uninstall reads,
// records or removes is reached from "/" one element at a time without
// following a symbolic link; folders on the way must belong to the user or
// root and the object itself to the user; the identity of the opened object is
// compared with what the path names now, before and after use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/sys/fd.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::uninstall {

// The file information of one object as lstat or fstat gave it; empty when
// none was taken.
using Identity = std::optional<sys::FileInfo>;

// The result of one checked read; also the inventory's record of the
// configuration document and of each connection file.
struct File {
  std::string Path;
  std::string State;
  std::string Reason;
  std::string SHA256;  // set only for "present"
  Identity identity;   // never written; set only for "present"

  static constexpr auto json_fields() {
    return json::Fields(json::Field("path", &File::Path), json::Field("state", &File::State),
                        json::Field("reason", &File::Reason),
                        json::Field("sha256", &File::SHA256, json::kOmitEmpty));
  }
};

// The user id the checks compare owners with: the process's real user.
uid_t currentUser();

// The identity carries stat data and belongs to the current user.
bool owned(const Identity& id);

// Opens path element by element from "/" (no-follow, non-blocking; folders
// only on the way): a link or a file where a folder belongs gives
// errUnsafeInventoryPath, so does an object not owned by the user or a folder
// on the way owned by neither the user nor root. Other failures are the
// system's error (a missing element tests sys::IsNotExist).
Result<sys::UniqueFd> openNoFollow(const std::string& path);

// An open folder or regular file of the user and the lstat identity of path.
struct Opened {
  sys::UniqueFd fd;
  sys::FileInfo identity;
};
// The path must be clean and absolute (and not "/"); then openNoFollow, an
// owned folder or regular file, and the same object as lstat names.
Result<Opened> checkedOpen(const std::string& path);

// Same object (device, inode), same mode, size and modification time, and the
// current one owned by the user.
bool sameSnapshot(const Identity& expected, const Identity& current);

// The open object and the object the path leads to now still match expected;
// else errInventoryPathChanged.
Status verifySnapshot(const std::string& path, int fd, const sys::FileInfo& expected);

// A checked read of a regular file of at most limit bytes; the bytes only for
// state "present".
std::pair<std::string, File> readFile(const std::string& path, int64_t limit);

// The state and reason of the File record for a failure.
std::pair<std::string, std::string> fileFailure(const Error& err);

// Whether text holds a control character: U+0000 to U+001F or U+007F to
// U+009F once UTF-8 is decoded (bytes that do not decode are none).
bool hasControlCharacter(std::string_view text);

// The lexically cleaned form of path.
std::string cleanPath(std::string_view path);

}  // namespace quinda::uninstall

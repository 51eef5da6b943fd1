/*
 * Opens and reads files of the user in a way that notices links, foreign owners and replacement.
 * checkedOpen tests the path text, lets openNoFollow walk down from "/" one descriptor at a time,
 * and then compares the opened object with what lstat reports for the name. readFile builds on it:
 * it reads a bounded number of bytes and calls verifySnapshot before it reports the content as
 * present. Errors become state and reason pairs through fileFailure.
 */
#include "internal/uninstall/checked_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/sha256.hpp"
#include "internal/config/path.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/proc.hpp"
#include "internal/uninstall/errors.hpp"

namespace quinda::uninstall {

uid_t currentUser() {
  return sys::CurrentUid();
}

bool owned(const Identity& id) {
  return id.has_value() && id->uid == currentUser();
}

std::string cleanPath(std::string_view path) {
  return config::CleanPath(path);
}

// U+0080 to U+009F are encoded as C2 followed by 80 to 9F, so the pair C2 85 counts while C3 85,
// an ordinary letter, does not.
bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

Result<sys::UniqueFd> openNoFollow(const std::string& path) {
  auto root = sys::OpenAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
  if (!root) return Fail(root.error());
  std::string cleaned = cleanPath(path);
  std::vector<std::string> parts;
  // For "/a/b" this takes "a" from index 1 to 2 and "b" from 3 to 4, then stops at i = 5. The path
  // "/" yields no parts.
  for (size_t i = 1; i <= cleaned.size();) {
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    if (j > i) parts.emplace_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  sys::UniqueFd cur = std::move(*root);
  for (size_t k = 0; k < parts.size(); ++k) {
    bool last = k + 1 == parts.size();
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer. The last element may be a
    // file, so only those before it demand a folder.
    int flags = O_RDONLY | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
    auto next = sys::OpenAt(cur.Get(), parts[k], flags);
    cur.Reset();
    if (!next) {
      int e = sys::ErrnoOf(next.error());
      // A link or a file in a folder's place is an unsafe path, not a system failure; a missing
      // element keeps its own error.
      if (e == ELOOP || e == ENOTDIR) return Fail(errUnsafeInventoryPath());
      return Fail(next.error());
    }
    auto info = sys::Fstat(next->Get());
    if (!info) return Fail(errUnsafeInventoryPath());
    // Root may own a folder on the way, such as /home, but not the last element unless the user is
    // root.
    if (info->uid != currentUser() && (last || info->uid != 0)) {
      return Fail(errUnsafeInventoryPath());
    }
    cur = std::move(*next);
  }
  return cur;
}

Result<Opened> checkedOpen(const std::string& path) {
  if (path.empty() || path[0] != '/' || path == "/" || cleanPath(path) != path) {
    return Fail(errUnsafeInventoryPath());
  }
  auto fd = openNoFollow(path);
  if (!fd) return Fail(fd.error());
  // Taken after the open, so a name that was replaced or removed in between shows up as changed.
  auto linfo = sys::Lstat(path);
  if (!linfo) return Fail(errInventoryPathChanged());
  if ((!linfo->IsDir() && !linfo->IsRegular()) || !owned(*linfo)) {
    return Fail(errUnsafeInventoryPath());
  }
  auto finfo = sys::Fstat(fd->Get());
  if (!finfo || !sameSnapshot(*linfo, *finfo)) return Fail(errInventoryPathChanged());
  return Opened{std::move(*fd), *linfo};
}

// An absent identity matches nothing, not even another absent one.
bool sameSnapshot(const Identity& expected, const Identity& current) {
  if (!expected || !current) return false;
  return expected->SameFile(*current) && expected->mode == current->mode &&
         expected->size == current->size && expected->mtime_sec == current->mtime_sec &&
         expected->mtime_nsec == current->mtime_nsec && owned(current);
}

// The descriptor shows whether the object itself was altered; the second walk shows whether the
// name now leads to a different object. Either check alone would miss the other case.
Status verifySnapshot(const std::string& path, int fd, const sys::FileInfo& expected) {
  auto now = sys::Fstat(fd);
  if (!now || !sameSnapshot(expected, *now)) return Fail(errInventoryPathChanged());
  auto again = openNoFollow(path);
  if (!again) return Fail(errInventoryPathChanged());
  auto there = sys::Fstat(again->Get());
  if (!there || !sameSnapshot(expected, *there)) return Fail(errInventoryPathChanged());
  return {};
}

std::pair<std::string, std::string> fileFailure(const Error& err) {
  if (sys::IsNotExist(err)) return {"absent", "missing"};
  if (err.Is(errUnsafeInventoryPath())) return {"unsafe", "unsafe_path"};
  if (err.Is(errInventoryPathChanged())) return {"changed", "identity_changed"};
  if (err.Is(errInventoryLimit())) return {"truncated", "inventory_limit"};
  return {"unknown", "unreadable"};
}

// Bytes come back only with state "present"; every early return gives an empty string and a record
// without hash or identity.
std::pair<std::string, File> readFile(const std::string& path, int64_t limit) {
  File rec;
  rec.Path = path;
  auto set = [&rec](std::string state, std::string reason) {
    rec.State = std::move(state);
    rec.Reason = std::move(reason);
    return std::pair<std::string, File>{std::string(), rec};
  };
  auto opened = checkedOpen(path);
  if (!opened) {
    auto [state, reason] = fileFailure(opened.error());
    return set(state, reason);
  }
  const sys::FileInfo& id = opened->identity;
  // checkedOpen also accepts folders, so they are turned away here.
  if (!id.IsRegular()) return set("unsafe", "not_regular");
  if (id.size > limit) return set("truncated", "file_limit");
  std::string bytes;
  char buf[65536];
  for (;;) {
    // Reads at most one byte past the limit: with a limit of 10, an 11th byte proves that the file
    // grew after its size was taken, without reading the rest.
    size_t want = static_cast<size_t>(
        std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(bytes.size())));
    if (want == 0) break;
    ssize_t n = ::read(opened->fd.Get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return set("unknown", "unreadable");
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(bytes.size()) > limit) return set("truncated", "file_limit");
  // Must come after the last read, so that a write during the loop is not reported as verified
  // content.
  if (!verifySnapshot(path, opened->fd.Get(), id)) return set("changed", "identity_changed");
  rec.State = "present";
  rec.Reason = "verified";
  rec.SHA256 = sha256::HexDigest(bytes);
  rec.identity = id;
  return {std::move(bytes), rec};
}

}  // namespace quinda::uninstall

/*
 * Reads folders through a POSIX DIR stream, which DirListing owns behind a void pointer and closes
 * when it is destroyed or assigned over. Either Open makes the stream, Next draws entries from it,
 * and SortedNames runs that loop to its end for a path. A moved-from listing holds null, so it may
 * be destroyed or assigned to but not read.
 */
#include "internal/sys/dir_listing.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/sys/error.hpp"

namespace quinda::sys {
namespace {

EntryType TypeOf(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryType::kRegular;
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_LNK:
      return EntryType::kLink;
    case DT_UNKNOWN:
      return EntryType::kUnknown;
    default:
      // Sockets, pipes and devices end up here.
      return EntryType::kOther;
  }
}

}  // namespace

Result<DirListing> DirListing::Open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(ErrnoError("open", path, errno));
  return DirListing(dir, path);
}

Result<DirListing> DirListing::Open(int dirfd, std::string label) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and the
  // caller keeps dirfd.
  const int own = ::dup(dirfd);
  if (own < 0) return Fail(ErrnoError("dup", label, errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno. A failed fdopendir has not taken over the
    // descriptor, so it is closed here.
    const int e = errno;
    ::close(own);
    return Fail(ErrnoError("opendir", label, e));
  }
  // The duplicate shares the offset of dirfd, which may have been read.
  ::rewinddir(dir);
  return DirListing(dir, std::move(label));
}

DirListing::DirListing(DirListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), label_(std::move(other.label_)) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
  // Without this check, self-assignment would close the stream and then keep the stale pointer.
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
    label_ = std::move(other.label_);
  }
  return *this;
}

DirListing::~DirListing() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

Result<std::optional<DirEntry>> DirListing::Next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a zero set beforehand tells them apart.
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(dir_));
    if (e == nullptr) {
      if (errno != 0) return Fail(ErrnoError("readdir", label_, errno));
      return std::optional<DirEntry>();
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<DirEntry>(DirEntry{std::string(name), TypeOf(e->d_type)});
  }
}

int DirListing::Fd() const {
  return ::dirfd(static_cast<DIR*>(dir_));
}

Result<std::vector<std::string>> SortedNames(const std::string& path) {
  auto listing = DirListing::Open(path);
  if (!listing) return Fail(listing.error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = listing->Next();
    if (!entry) return Fail(entry.error());
    // The Result succeeded but its optional is empty: the folder is exhausted.
    if (!*entry) break;
    names.push_back(std::move((*entry)->name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quinda::sys

// Reading the entries of a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace quinda::sys {

// What the listing says of an entry, without following a link; kUnknown when
// the file system does not tell (a caller that needs to know asks lstat).
enum class EntryType : uint8_t { kUnknown, kRegular, kDirectory, kLink, kOther };

struct DirEntry {
  std::string name;
  EntryType type = EntryType::kUnknown;
};

// An open folder read one entry at a time, "." and ".." left out, in the
// order the system lists them. Failures name the folder by its label
// ("readdir <label>: ...").
class DirListing {
 public:
  // The folder at path, its label ("open <path>: ..." when it cannot be opened).
  static Result<DirListing> Open(const std::string& path);
  // The open folder dirfd, read from its start through a descriptor of its
  // own; dirfd stays open and its offset is not moved.
  static Result<DirListing> Open(int dirfd, std::string label);

  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&& other) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // The next entry, or nullopt after the last.
  Result<std::optional<DirEntry>> Next();
  // The listing's descriptor, for calls relative to the folder (fstatat).
  int Fd() const;

 private:
  DirListing(void* dir, std::string label) : dir_(dir), label_(std::move(label)) {}
  void* dir_ = nullptr;  // the DIR stream
  std::string label_;
};

// The names in the folder at path, "." and ".." left out, sorted by bytes;
// the errors of DirListing.
Result<std::vector<std::string>> SortedNames(const std::string& path);

}  // namespace quinda::sys

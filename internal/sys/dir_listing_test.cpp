#include "internal/sys/dir_listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "internal/sys/error.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::sys {
namespace {

using testsupport::TempDir;

std::map<std::string, EntryType> ReadAll(DirListing& listing) {
  std::map<std::string, EntryType> out;
  for (;;) {
    auto entry = listing.Next();
    EXPECT_TRUE(entry);
    if (!entry || !*entry) return out;
    out[(*entry)->name] = (*entry)->type;
  }
}

// Every entry but "." and ".." once, with its type as the listing tells it
// (a link is not followed); a listing of an open folder starts at its
// beginning whatever was read through that descriptor, which stays open.
TEST(DirListing, ListsEachEntryOnceWithItsType) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Sub("b-folder").c_str(), 0700), 0);
  ASSERT_EQ(::close(::open(dir.Sub("c-file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(::symlink("b-folder", dir.Sub("a-link").c_str()), 0);
  auto listing = DirListing::Open(dir.Path());
  ASSERT_TRUE(listing);
  std::map<std::string, EntryType> all = ReadAll(*listing);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& [name, type] : std::map<std::string, EntryType>{
           {"a-link", EntryType::kLink},
           {"b-folder", EntryType::kDirectory},
           {"c-file", EntryType::kRegular}}) {
    // A file system may leave the type untold.
    EXPECT_TRUE(all[name] == type || all[name] == EntryType::kUnknown) << name;
  }

  const int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {
    auto again = DirListing::Open(fd, "folder");
    ASSERT_TRUE(again);
    EXPECT_EQ(ReadAll(*again).size(), 3u) << round;
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), 0);  // still open
  ::close(fd);

  auto names = SortedNames(dir.Path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a-link", "b-folder", "c-file"}));
}

TEST(DirListing, NamesTheFolderItCannotRead) {
  TempDir dir;
  auto missing = SortedNames(dir.Sub("gone"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + dir.Sub("gone") + ": " + ErrnoText(ENOENT));
  auto closed = DirListing::Open(-1, "folder");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "dup folder: " + ErrnoText(EBADF));
  const int file = ::open(dir.Sub("f").c_str(), O_CREAT | O_RDONLY, 0600);
  ASSERT_GE(file, 0);
  auto not_folder = DirListing::Open(file, "folder");
  ::close(file);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().Message(), "opendir folder: " + ErrnoText(ENOTDIR));
}

}  // namespace
}  // namespace quinda::sys

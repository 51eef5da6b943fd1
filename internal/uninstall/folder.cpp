/*
 * Works through one listing in rounds: a batch of names is read first, then handed to the callback
 * name by name.
 */
#include "internal/uninstall/folder.hpp"

#include <vector>

#include "internal/sys/dir_listing.hpp"
#include "internal/uninstall/inventory.hpp"

namespace quinda::uninstall {

Status forEachName(int dirfd, const std::function<Status(const std::string& name)>& each) {
  auto listing = sys::DirListing::Open(dirfd, "folder");
  if (!listing) return Fail(listing.error());
  std::vector<std::string> batch;
  // A folder of 130 names gives batches of 64, 64 and 2; an empty last batch calls nothing.
  for (bool end = false; !end;) {
    batch.clear();
    while (batch.size() < kDirBatch) {
      auto entry = listing->Next();
      if (!entry) return Fail(entry.error());
      if (!*entry) {
        end = true;
        break;
      }
      batch.push_back(std::move((*entry)->name));
    }
    for (const std::string& name : batch) {
      if (Status s = each(name); !s) return s;
    }
  }
  return {};
}

}  // namespace quinda::uninstall

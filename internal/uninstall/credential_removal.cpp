// Deleting every item of the program's service from the frozen keychain
// stores, one item at a time, re-verifying before each lookup and deletion
// that the search list and every keychain file are still the inspected ones.
#include <algorithm>
#include <map>
#include <set>

#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/journal.hpp"
#include "internal/uninstall/keychain.hpp"

namespace quinda::uninstall {
namespace {

// Deleting items rewrites a keychain file, so its inode, size, time and
// content may change; its place (folder), device and mode may not.
bool sameStorePlace(const frozenEntry& a, const frozenEntry& b) {
  return a.path == b.path && a.device == b.device && a.mode == b.mode &&
         a.parent_device == b.parent_device && a.parent_inode == b.parent_inode && !a.directory &&
         !b.directory;
}

}  // namespace

Status removeCredentials(const Context& parent, const std::vector<CredentialStore>& stores,
                         const securityRunner& run, int max_deletions) {
  Context ctx = parent.WithTimeout(kRemovalLimit);
  auto unfinished = [] { return Fail(errCleanupUnfinished()); };
  if (stores.empty() || stores.size() > kMaxKeychains || max_deletions < 1 ||
      max_deletions > 10000) {
    return unfinished();
  }
  std::map<std::string, frozenEntry> remembered;
  for (const CredentialStore& store : stores) {
    if (remembered.contains(store.path)) return unfinished();
    auto snap = snapshotCleanupPath(store.path, false);
    if (!snap || snap->directory) return unfinished();
    remembered.emplace(store.path, *snap);
  }
  std::vector<std::string> paths;
  for (const auto& [path, _] : remembered) paths.push_back(path);

  auto verify = [&]() -> bool {
    if (ctx.Done()) return false;
    auto list = configuredKeychains(ctx, run);
    if (!list || *list != paths) return false;
    for (const auto& [path, was] : remembered) {
      auto now = snapshotCleanupPath(path, false);
      if (!now || !sameStorePlace(was, *now)) return false;
    }
    return true;
  };

  int deleted = 0;
  for (const std::string& path : paths) {
    for (;;) {
      if (!verify()) return unfinished();
      lookupOutcome found = lookupService(ctx, run, path);
      if (found == lookupOutcome::notFound) break;
      if (found != lookupOutcome::found || deleted >= max_deletions) return unfinished();
      if (!verify()) return unfinished();
      toolRun r = run(ctx, {"delete-generic-password", "-s", std::string(kKeychainService), path});
      if (r.error || r.exit != 0) return unfinished();
      ++deleted;
    }
  }
  if (!verify()) return unfinished();
  for (const std::string& path : paths) {
    if (lookupService(ctx, run, path) != lookupOutcome::notFound) return unfinished();
  }
  if (!verify()) return unfinished();
  return {};
}

Status RemoveCredentials(const Context& ctx, const std::vector<CredentialStore>& stores) {
  return removeCredentials(ctx, stores, runSecurity, 10000);
}

}  // namespace quinda::uninstall

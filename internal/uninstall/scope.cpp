// The checks the execution relies on before it removes anything: the frozen
// keychain stores re-inspected, the scope on disk compared with the frozen
// one, and the removal of one entry only when the object, its parent folder
// and its owner are exactly the frozen ones.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/sys/sync.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/service.hpp"

namespace quinda::uninstall {

Result<bool> Service::cleanupStoreState(const Context& ctx, const cleanupJournal& j) const {
  if (ctx.Done() || !o_.CredentialInspector) return Fail(errCleanupUnverified());
  CredentialResult now = o_.CredentialInspector(ctx);
  // Keychains set aside when the scope was frozen are still out of reach:
  // nothing of a login can be left in one.
  if (j.stores.empty() && keychainsSetAside(j.preview) && KeychainsOutOfReach(now)) return false;
  if (!now.complete || now.stores.size() != j.stores.size()) return Fail(errCleanupScopeChanged());
  bool remain = false;
  for (size_t i = 0; i < j.stores.size(); ++i) {
    auto it = std::find_if(now.stores.begin(), now.stores.end(),
                           [&](const CredentialStore& s) { return s.path == j.stores[i].path; });
    if (it == now.stores.end() || (it->state != "present" && it->state != "absent")) {
      return Fail(errCleanupScopeChanged());
    }
    if (it->state == "present") remain = true;
    auto snap = snapshotCleanupPath(j.stores[i].path, false);
    const frozenEntry& was = j.store_identities[i];
    if (!snap || snap->directory || was.directory || snap->path != was.path ||
        snap->device != was.device || snap->mode != was.mode ||
        snap->parent_device != was.parent_device || snap->parent_inode != was.parent_inode) {
      return Fail(errCleanupScopeChanged());
    }
  }
  return remain;
}

Status Service::checkCleanupStores(const Context& ctx, const cleanupJournal& j,
                                   bool require_absent) const {
  auto remain = cleanupStoreState(ctx, j);
  if (!remain) return Fail(remain.error());
  if (require_absent && *remain) return Fail(errCleanupScopeChanged());
  return {};
}

namespace {

// A fresh inspection finds the frozen stores in the states frozen.
bool sameCredentialStores(const Context& ctx, const Options& o, const cleanupJournal& j) {
  if (!o.CredentialInspector) return false;
  CredentialResult now = o.CredentialInspector(ctx);
  const bool aside = j.stores.empty() && keychainsSetAside(j.preview) && KeychainsOutOfReach(now);
  if (!now.complete && !aside) return false;
  for (const CredentialStore& store : j.stores) {
    auto it = std::find_if(now.stores.begin(), now.stores.end(),
                           [&](const CredentialStore& s) { return s.path == store.path; });
    if ((it == now.stores.end() ? std::string() : it->state) != store.state) return false;
  }
  return true;
}

// The scope on disk against the frozen one: the paths the caller's locks
// created and the retained paths a resumed cleanup renews are admitted into
// the scope, every other entry must be as frozen.
struct scopeComparison {
  cleanupJournal& j;
  const bool recovering;
  const std::vector<usage::CreatedPath>& created;
  std::map<std::string, const frozenEntry*> frozen;
  std::map<std::string, frozenEntry> admitted;
  std::map<std::string, bool> seen;

  scopeComparison(cleanupJournal& journal, bool resumed,
                  const std::vector<usage::CreatedPath>& created_paths)
      : j(journal), recovering(resumed), created(created_paths) {
    for (const frozenEntry& e : j.entries) frozen.emplace(e.path, &e);
  }

  bool admitCreated() {
    for (const usage::CreatedPath& c : created) {
      // A resumed cleanup may have removed a lock file that the caller's lock
      // has just made again: a retained path of the scope, created anew.
      if (!retainedCleanupPath(c.Path, j) || (frozen.contains(c.Path) && !recovering) ||
          admitted.contains(c.Path)) {
        return false;
      }
      if (c.Identity.ino == 0) return false;
      auto snap = snapshotCleanupPath(c.Path, false);
      if (!snap) return false;
      frozenEntry was = cleanupEntry(c.Path, c.Identity);
      if (was.directory != snap->directory || was.device != snap->device ||
          was.inode != snap->inode || was.mode != snap->mode) {
        return false;
      }
      if (!was.directory && (was.size != snap->size || was.modified != snap->modified)) {
        return false;
      }
      admitted.emplace(c.Path, *snap);
    }
    return true;
  }

  bool createdBelow(const std::string& path) const {
    return std::any_of(created.begin(), created.end(),
                       [&](const usage::CreatedPath& c) { return insideRoot(c.Path, path); });
  }

  bool matchCollected(const std::vector<frozenEntry>& collected) {
    for (const frozenEntry& e : collected) {
      // The retained paths are the program's own roots and lock files, which
      // any command's locks re-create after a stopped cleanup removed them: in
      // a resumed cleanup they are the scope whatever object holds the name
      // now, and each is removed later only as it is found here.
      const bool renewable = recovering && retainedCleanupPath(e.path, j);
      if (auto ad = admitted.find(e.path); ad != admitted.end()) {
        if (!(ad->second == e)) return false;
      } else if (auto it = frozen.find(e.path); it != frozen.end()) {
        frozenEntry want = *it->second;
        if (want.directory && (recovering || createdBelow(e.path))) {
          want.size = e.size;
          want.modified = e.modified;
        }
        if (want == e) {
          seen[e.path] = true;
        } else if (renewable) {
          admitted.emplace(e.path, e);
        } else {
          return false;
        }
      } else if (renewable) {
        admitted.emplace(e.path, e);
      } else {
        return false;
      }
    }
    return true;
  }

  // A fresh cleanup finds every frozen path again.
  bool allFrozenSeen() const {
    if (recovering) return true;
    for (const auto& [path, _] : frozen) {
      if (!seen.contains(path)) return false;
    }
    return true;
  }

  // The admitted entries take the place of the frozen ones of their paths.
  void admit() {
    std::erase_if(j.entries, [&](const frozenEntry& e) { return admitted.contains(e.path); });
    for (auto& [_, e] : admitted) j.entries.push_back(std::move(e));
    std::sort(j.entries.begin(), j.entries.end(),
              [](const frozenEntry& a, const frozenEntry& b) { return a.path < b.path; });
  }
};

}  // namespace

Status Service::compareCleanup(const Context& ctx, cleanupJournal& j, bool recovering,
                               const std::vector<usage::CreatedPath>& created) const {
  auto changed = [] { return Fail(errCleanupScopeChanged()); };
  if (!checkCleanupStores(ctx, j, false)) return changed();
  if (!recovering && !sameCredentialStores(ctx, o_, j)) return changed();
  auto collected = collectCleanupEntries(ctx, o_.ConnectionValidate, j);
  if (!collected) return changed();
  scopeComparison scope(j, recovering, created);
  if (!scope.admitCreated() || !scope.matchCollected(*collected) || !scope.allFrozenSeen()) {
    return changed();
  }
  scope.admit();
  return {};
}

Status removeCleanupEntry(const frozenEntry& entry) {
  auto snap = snapshotCleanupPath(entry.path, !entry.sha256.empty());
  if (!snap) {
    if (sys::IsNotExist(snap.error())) return {};
    return Fail(errCleanupUnverified());
  }
  frozenEntry want = entry;
  if (entry.directory) {
    want.size = snap->size;
    want.modified = snap->modified;
  }
  if (!(want == *snap)) return Fail(errCleanupUnverified());
  auto parent = cleanupParent(entry.path);
  if (!parent) return Fail(parent.error());
  auto pinfo = sys::Fstat(parent->Get());
  if (!pinfo) return Fail(pinfo.error());
  frozenEntry p = cleanupEntry(entry.path, *pinfo);
  if (p.device != entry.parent_device || p.inode != entry.parent_inode) {
    return Fail(errCleanupUnverified());
  }
  const std::string name = sys::Base(entry.path);
  auto info = sys::LstatAt(parent->Get(), name);
  if (!info) return Fail(errCleanupUnverified());
  frozenEntry here = cleanupEntry(entry.path, *info);
  if (here.device != entry.device || here.inode != entry.inode || info->uid != currentUser()) {
    return Fail(errCleanupUnverified());
  }
  if ((entry.directory ? !info->IsDir() : !info->IsRegular()) ||
      (here.mode & 0777) != (entry.mode & 0777)) {
    return Fail(errCleanupUnverified());
  }
  if (!entry.directory && (here.size != entry.size || here.modified != entry.modified)) {
    return Fail(errCleanupUnverified());
  }
  if (::unlinkat(parent->Get(), name.c_str(), entry.directory ? AT_REMOVEDIR : 0) != 0) {
    return Fail(sys::ErrnoError("remove", entry.path, errno));
  }
  return sys::SyncFd(parent->Get(), sys::Dir(entry.path));
}

}  // namespace quinda::uninstall

// The journaled cleanup of one user's data: keychain items, then every
// frozen file and folder deepest first, then the cleanup's own bookkeeping.
// The journal records the phase reached, so that a run that stops anywhere is
// continued by running the cleanup again.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "internal/sys/dirs.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"
#include "internal/uninstall/checked_access.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/service.hpp"

namespace quinda::uninstall {
namespace {

void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The link's identity when named is a symbolic link of this user's that
// resolves to root, the configuration folder about to be removed.
std::optional<sys::FileInfo> userLinkTo(const std::string& named, const std::string& root) {
  if (named.empty()) return std::nullopt;
  auto info = sys::Lstat(named);
  if (!info || !info->IsSymlink() || info->uid != currentUser()) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(named.c_str(), resolved) == nullptr || root != resolved) return std::nullopt;
  return *info;
}

bool gone(const std::string& path) {
  auto info = sys::Lstat(path);
  return !info && sys::IsNotExist(info.error());
}

}  // namespace

std::pair<CleanupResult, Error> Service::ExecuteCleanup(const Context& ctx, CleanupPlan& plan,
                                                        const CleanupOptions& options) const {
  CleanupResult r;
  auto initial = [&r](Error e) { return std::pair<CleanupResult, Error>{r, std::move(e)}; };
  auto unfinished = [&r]() {
    r.state = "partial";
    r.verification = "incomplete";
    return std::pair<CleanupResult, Error>{r, errCleanupUnfinished()};
  };
  auto awaiting = [&r](Error e) {
    r.state = "pending_finalization";
    r.verification = "selected_user_data_absent";
    r.removed = {"credentials", "user_files"};
    r.remaining = {"cleanup_bookkeeping"};
    r.next_action = "quinda uninstall";
    return std::pair<CleanupResult, Error>{r, std::move(e)};
  };
  auto unverifiedEnd = [&r]() {
    r.state = "unknown";
    r.verification = "unknown";
    return std::pair<CleanupResult, Error>{r, errCleanupUnfinished()};
  };
  auto step = [&options](const std::string& what) {
    if (options.afterStep) options.afterStep(what);
  };

  if (!options.ValidateGuards || !options.CleanupCredentials) {
    return initial(errCleanupUnverified());
  }
  if (Error e = ctx.Err()) return initial(e);
  if (Status s = options.ValidateGuards(); !s) return initial(s.error());

  cleanupJournal j = plan.frozen;
  const cleanupJournal recorded = plan.recorded ? *plan.recorded : plan.frozen;
  auto [config_root, cache_root] = cleanupRoots();
  if (config_root != j.config_root || cache_root != j.cache_root || !validateJournal(j)) {
    return initial(errCleanupUnverified());
  }
  // The folder as the user names it, when that is the user's own link to the
  // folder removed: the link goes once the folder is gone.
  const std::string named = o_.ConfigRoot.empty() ? sys::ConfigDir().value_or("") : "";
  const std::optional<sys::FileInfo> link = userLinkTo(named, j.config_root);
  const std::string journal_path = j.config_root + "/" + std::string(kJournalName);
  if (plan.Recovery) {
    // A save of the recorded cleanup that was cut short left its temporary
    // file: no change of the scope, only bookkeeping to settle before the
    // scope is compared. (Before the first save there is no journal, and
    // such a file is frozen into the fresh scope like any other.)
    if (!removeStaleJournalTemporaries(j.config_root)) return initial(errCleanupUnverified());
    auto loaded = loadCleanupJournal(j.config_root);
    auto snap = snapshotCleanupPath(journal_path, true);
    if (!loaded || !snap || !(*snap == plan.progress) || !sameJournal(*loaded, recorded)) {
      return initial(errCleanupScopeChanged());
    }
  } else {
    auto loaded = loadCleanupJournal(j.config_root);
    if (loaded || !sys::IsNotExist(loaded.error())) return initial(errCleanupScopeChanged());
  }
  if (Status s = compareCleanup(ctx, j, plan.Recovery, options.CreatedPaths); !s) {
    return initial(s.error());
  }
  if (Error e = ctx.Err()) return initial(e);
  if (Status s = options.ValidateGuards(); !s) return initial(s.error());
  auto save = [&]() -> Status {
    Status s = saveCleanupJournal(j, options.journal);
    if (s) step("saved:" + j.phase);
    return s;
  };
  // A resumed scope may have renewed its retained paths (or been widened by a
  // confirmed new inspection); the first save puts it in place of the
  // journal that was loaded, and every later one changes the phase only.
  Status first = saveCleanupJournal(j, options.journal, plan.Recovery ? &recorded : nullptr);
  if (!first) return initial(errCleanupUnverified());
  step("saved:" + j.phase);

  if (j.phase == "credentials") {
    // Keychains set aside (out of reach, no saved login) have nothing to
    // remove; the store check below still asks that they are out of reach.
    const bool aside = j.stores.empty() && keychainsSetAside(j.preview);
    if (!aside && !options.CleanupCredentials(ctx, j.stores)) return unfinished();
    step("credentials");
    if (!checkCleanupStores(ctx, j, true)) return unfinished();
    j.phase = "user_files";
    if (!save()) return unfinished();
  }

  r.removed.push_back("credentials");
  r.remaining = {"user_files"};
  if (!checkCleanupStores(ctx, j, true)) return unfinished();
  if (!compareCleanup(ctx, j, true, {})) return unfinished();
  auto remove = options.remove ? options.remove : removeCleanupEntry;
  std::vector<frozenEntry> order = j.entries;
  std::stable_sort(order.begin(), order.end(), [](const frozenEntry& a, const frozenEntry& b) {
    return a.path.size() > b.path.size();
  });
  for (const frozenEntry& e : order) {
    if (retainedCleanupPath(e.path, j)) continue;
    if (ctx.Done() || !options.ValidateGuards()) return unfinished();
    if (remove(e)) {
      addOnce(r.removed, "some_user_files");
      step("removed:" + e.path);
      continue;
    }
    if (gone(e.path)) addOnce(r.removed, "some_user_files");
    return unfinished();
  }
  j.phase = "finalizing";
  if (!save()) return unfinished();

  if (!compareCleanup(ctx, j, true, {})) return unfinished();
  if (ctx.Done() || !options.ValidateGuards()) return unfinished();
  const std::string usage_lock = j.config_root + "/.usage.lock";
  for (const frozenEntry& e : order) {
    if (!retainedCleanupPath(e.path, j) || e.path == j.config_root || e.path == usage_lock) {
      continue;
    }
    if (!remove(e)) return unfinished();
    step("removed:" + e.path);
  }
  for (const frozenEntry& e : j.entries) {
    if (e.path == j.config_root || e.path == usage_lock) continue;
    if (!gone(e.path)) return unfinished();
  }
  auto remain = cleanupStoreState(ctx, j);
  if (!remain || *remain) {
    r.remaining = {"credentials", "user_files"};
    if (remain) {
      j.phase = "credentials";
      (void)save();
    }
    return unfinished();
  }
  if (options.Finalize) {
    if (Status s = options.Finalize(ctx); !s) return awaiting(s.error());
    step("finalized");
  }
  auto journal_entry = snapshotCleanupPath(journal_path, false);
  if (!journal_entry || !remove(*journal_entry)) {
    if (options.Finalize) return awaiting(errCleanupUnfinished());
    return unfinished();
  }
  step("removed:" + journal_path);
  for (const std::string& last : {usage_lock, j.config_root}) {
    for (const frozenEntry& e : j.entries) {
      if (e.path != last) continue;
      if (remove(e)) {
        step("removed:" + e.path);
        continue;
      }
      Status resaved = saveCleanupJournal(j, options.journal);
      if (options.Finalize) return awaiting(errCleanupUnfinished());
      if (resaved) return unfinished();
      return unverifiedEnd();
    }
  }
  if (!gone(j.config_root) || !gone(j.cache_root)) return unverifiedEnd();
  if (link) {
    auto now = sys::Lstat(named);
    if (now && now->IsSymlink() && now->SameFile(*link) && ::unlink(named.c_str()) == 0) {
      r.removed_link = named;
    }
  }
  r.state = "complete";
  r.verification = "selected_user_data_absent";
  r.removed = {"credentials", "user_files"};
  r.remaining = {};
  r.next_action = "none";
  return {r, Error()};
}

}  // namespace quinda::uninstall

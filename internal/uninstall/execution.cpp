// The journaled cleanup of one user's data: keychain items, then every
// frozen file and folder deepest first, then the cleanup's own bookkeeping.
// The journal records the phase reached, so that a run that stops anywhere is
// continued by running the cleanup again.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

using cleanupOutcome = std::pair<CleanupResult, Error>;

// One run of the cleanup: the journal as its phase advances, the result as
// the steps fill it in, and the endings a step stops the run with.
struct cleanupExecution {
  const Service& service;
  const Context& ctx;
  CleanupPlan& plan;
  const CleanupOptions& options;
  CleanupResult r;
  cleanupJournal j;
  const cleanupJournal recorded;
  const std::function<Status(const frozenEntry&)> remove;
  std::string named;
  std::optional<sys::FileInfo> link;
  std::string journal_path;
  std::string usage_lock;
  // The frozen entries deepest first.
  std::vector<frozenEntry> order;

  cleanupExecution(const Service& s, const Context& c, CleanupPlan& p, const CleanupOptions& o)
      : service(s),
        ctx(c),
        plan(p),
        options(o),
        j(p.frozen),
        recorded(p.recorded ? *p.recorded : p.frozen),
        remove(o.remove ? o.remove : removeCleanupEntry) {}

  cleanupOutcome initial(Error e) const { return {r, std::move(e)}; }
  cleanupOutcome unfinished() {
    r.state = "partial";
    r.verification = "incomplete";
    return {r, errCleanupUnfinished()};
  }
  cleanupOutcome awaiting(Error e) {
    r.state = "pending_finalization";
    r.verification = "selected_user_data_absent";
    r.removed = {"credentials", "user_files"};
    r.remaining = {"cleanup_bookkeeping"};
    r.next_action = "quinda uninstall";
    return {r, std::move(e)};
  }
  cleanupOutcome unverifiedEnd() {
    r.state = "unknown";
    r.verification = "unknown";
    return {r, errCleanupUnfinished()};
  }
  cleanupOutcome complete() {
    r.state = "complete";
    r.verification = "selected_user_data_absent";
    r.removed = {"credentials", "user_files"};
    r.remaining = {};
    r.next_action = "none";
    return {r, Error()};
  }

  void step(const std::string& what) const {
    if (options.afterStep) options.afterStep(what);
  }
  Status save() {
    Status s = saveCleanupJournal(j, options.journal);
    if (s) step("saved:" + j.phase);
    return s;
  }

  // The run is neither cancelled nor refused by the caller's guards.
  Error stillAllowed() const {
    if (Error e = ctx.Err()) return e;
    if (Status s = options.ValidateGuards(); !s) return s.error();
    return Error();
  }

  Error checkGuards() const {
    if (!options.ValidateGuards || !options.CleanupCredentials) return errCleanupUnverified();
    return stillAllowed();
  }

  bool sameRoots() const {
    auto [config_root, cache_root] = service.cleanupRoots();
    return config_root == j.config_root && cache_root == j.cache_root && validateJournal(j);
  }

  // The folder as the user names it, when that is the user's own link to the
  // folder removed: the link goes once the folder is gone.
  void findUserLink(bool named_by_user) {
    named = named_by_user ? sys::ConfigDir().value_or("") : "";
    link = userLinkTo(named, j.config_root);
    journal_path = j.config_root + "/" + std::string(kJournalName);
  }

  Error checkJournal() const {
    if (plan.Recovery) {
      // A save of the recorded cleanup that was cut short left its temporary
      // file: no change of the scope, only bookkeeping to settle before the
      // scope is compared. (Before the first save there is no journal, and
      // such a file is frozen into the fresh scope like any other.)
      if (!removeStaleJournalTemporaries(j.config_root)) return errCleanupUnverified();
      auto loaded = loadCleanupJournal(j.config_root);
      auto snap = snapshotCleanupPath(journal_path, true);
      if (!loaded || !snap || !(*snap == plan.progress) || !sameJournal(*loaded, recorded)) {
        return errCleanupScopeChanged();
      }
      return Error();
    }
    auto loaded = loadCleanupJournal(j.config_root);
    if (loaded || !sys::IsNotExist(loaded.error())) return errCleanupScopeChanged();
    return Error();
  }

  Error checkScope() {
    if (Status s = service.compareCleanup(ctx, j, plan.Recovery, options.CreatedPaths); !s) {
      return s.error();
    }
    return stillAllowed();
  }

  // A resumed scope may have renewed its retained paths (or been widened by a
  // confirmed new inspection); the first save puts it in place of the
  // journal that was loaded, and every later one changes the phase only.
  bool saveFirst() {
    Status first = saveCleanupJournal(j, options.journal, plan.Recovery ? &recorded : nullptr);
    if (!first) return false;
    step("saved:" + j.phase);
    return true;
  }

  bool removeCredentials() {
    if (j.phase == "credentials") {
      // Keychains set aside (out of reach, no saved login) have nothing to
      // remove; the store check below still asks that they are out of reach.
      const bool aside = j.stores.empty() && keychainsSetAside(j.preview);
      if (!aside && !options.CleanupCredentials(ctx, j.stores)) return false;
      step("credentials");
      if (!service.checkCleanupStores(ctx, j, true)) return false;
      j.phase = "user_files";
      if (!save()) return false;
    }
    r.removed.push_back("credentials");
    r.remaining = {"user_files"};
    return true;
  }

  bool removeUserFiles() {
    if (!service.checkCleanupStores(ctx, j, true)) return false;
    if (!service.compareCleanup(ctx, j, true, {})) return false;
    order = j.entries;
    std::stable_sort(order.begin(), order.end(), [](const frozenEntry& a, const frozenEntry& b) {
      return a.path.size() > b.path.size();
    });
    for (const frozenEntry& e : order) {
      if (retainedCleanupPath(e.path, j)) continue;
      if (ctx.Done() || !options.ValidateGuards()) return false;
      if (remove(e)) {
        addOnce(r.removed, "some_user_files");
        step("removed:" + e.path);
        continue;
      }
      if (gone(e.path)) addOnce(r.removed, "some_user_files");
      return false;
    }
    j.phase = "finalizing";
    return static_cast<bool>(save());
  }

  // The kept paths but the usage lock and the root, then a check that only
  // those two are left and that the stores hold nothing.
  bool removeRetained() {
    if (!service.compareCleanup(ctx, j, true, {})) return false;
    if (ctx.Done() || !options.ValidateGuards()) return false;
    usage_lock = j.config_root + "/.usage.lock";
    for (const frozenEntry& e : order) {
      if (!retainedCleanupPath(e.path, j) || e.path == j.config_root || e.path == usage_lock) {
        continue;
      }
      if (!remove(e)) return false;
      step("removed:" + e.path);
    }
    for (const frozenEntry& e : j.entries) {
      if (e.path == j.config_root || e.path == usage_lock) continue;
      if (!gone(e.path)) return false;
    }
    auto remain = service.cleanupStoreState(ctx, j);
    if (!remain || *remain) {
      r.remaining = {"credentials", "user_files"};
      if (remain) {
        j.phase = "credentials";
        (void)save();
      }
      return false;
    }
    return true;
  }

  // The caller's finalization, the journal, the usage lock and the root; an
  // ending when one of them stays.
  std::optional<cleanupOutcome> removeBookkeeping() {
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
    return std::nullopt;
  }

  void removeUserLink() {
    if (!link) return;
    auto now = sys::Lstat(named);
    if (now && now->IsSymlink() && now->SameFile(*link) && ::unlink(named.c_str()) == 0) {
      r.removed_link = named;
    }
  }
};

}  // namespace

std::pair<CleanupResult, Error> Service::ExecuteCleanup(const Context& ctx, CleanupPlan& plan,
                                                        const CleanupOptions& options) const {
  cleanupExecution run(*this, ctx, plan, options);
  if (Error e = run.checkGuards()) return run.initial(e);
  if (!run.sameRoots()) return run.initial(errCleanupUnverified());
  run.findUserLink(o_.ConfigRoot.empty());
  if (Error e = run.checkJournal()) return run.initial(e);
  if (Error e = run.checkScope()) return run.initial(e);
  if (!run.saveFirst()) return run.initial(errCleanupUnverified());
  if (!run.removeCredentials()) return run.unfinished();
  if (!run.removeUserFiles()) return run.unfinished();
  if (!run.removeRetained()) return run.unfinished();
  if (auto end = run.removeBookkeeping()) return *end;
  run.removeUserLink();
  return run.complete();
}

}  // namespace quinda::uninstall

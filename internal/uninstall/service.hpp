// The uninstall service: the inventory, the cleanup plan that freezes (or
// resumes) the scope of a user-data cleanup, and the journaled execution that
// removes exactly that scope.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/uninstall/inventory.hpp"
#include "internal/uninstall/journal.hpp"
#include "internal/usage/usage.hpp"

namespace quinda::uninstall {

inline constexpr std::string_view kCleanupSchema = "quinda.uninstall-cleanup.v1";

struct CleanupPlan {
  Inventory Preview;
  bool Recovery = false;
  // A resumed cleanup whose data changed since it began: Preview is a fresh
  // inspection, and frozen holds the recorded scope widened to what is there
  // now, for the user to confirm again.
  bool Rescoped = false;
  cleanupJournal frozen;
  frozenEntry progress;
  // Rescoped: the journal as it was loaded, which the execution replaces.
  std::optional<cleanupJournal> recorded;
};

struct CleanupResult {
  std::string schema_version{kCleanupSchema};
  std::string state = "not_removed";
  std::vector<std::string> removed;
  std::vector<std::string> remaining{"credentials", "user_files"};
  std::vector<std::string> external_items = externalItems();
  std::string verification = "not_started";
  std::string next_action = "quinda uninstall --data-only";
  // The user's link that led to the configuration folder (GNU Stow's layout:
  // ~/.config/quinda a link into a dotfiles folder), removed with the folder
  // so that no later command meets a link to nothing; empty when none was.
  std::string removed_link;

  static constexpr auto json_fields() {
    return json::Fields(
        json::Field("schema_version", &CleanupResult::schema_version),
        json::Field("state", &CleanupResult::state),
        json::Field("removed", &CleanupResult::removed),
        json::Field("remaining", &CleanupResult::remaining),
        json::Field("external_items", &CleanupResult::external_items),
        json::Field("verification", &CleanupResult::verification),
        json::Field("next_action", &CleanupResult::next_action),
        json::Field("removed_link", &CleanupResult::removed_link, json::kOmitEmpty));
  }
};

struct CleanupOptions {
  std::function<Status()> ValidateGuards;
  std::vector<usage::CreatedPath> CreatedPaths;
  std::function<Status(const Context&, const std::vector<CredentialStore>&)> CleanupCredentials;
  std::function<Status(const Context&)> Finalize;
  // Removes one entry; empty: removeCleanupEntry. Callers leave it unset.
  std::function<Status(const frozenEntry&)> remove;
  // Told after each step that changed the disk ("saved:<phase>", "removed:<path>");
  // tests stop the process there. Callers leave it unset.
  std::function<void(const std::string& step)> afterStep;
  // The journal save's disk steps; callers leave them unset.
  journalOps journal;
};

class Service {
 public:
  explicit Service(Options options) : o_(std::move(options)) {}

  Inventory Inspect(const Context& ctx, const Request& request) const;
  Result<CleanupPlan> PrepareCleanup(const Context& ctx, const Request& request) const;
  std::pair<CleanupResult, Error> ExecuteCleanup(const Context& ctx, CleanupPlan& plan,
                                                 const CleanupOptions& options) const;

  // The configuration and cache roots this service works on.
  std::pair<std::string, std::string> cleanupRoots() const;
  // Whether the frozen stores still hold product items.
  Result<bool> cleanupStoreState(const Context& ctx, const cleanupJournal& j) const;
  Status checkCleanupStores(const Context& ctx, const cleanupJournal& j, bool require_absent) const;
  Status compareCleanup(const Context& ctx, cleanupJournal& j, bool recovering,
                        const std::vector<usage::CreatedPath>& created) const;

  const Options& options() const { return o_; }

 private:
  Options o_;
};

// A preview whose keychains were out of reach (KeychainsOutOfReach) while the
// configuration held no saved login: no login's credential can be in a
// keychain, so the cleanup goes on without them. What a person stored there
// by hand for pipeline runs stays; the command says how to remove it later.
bool keychainsSetAside(const Inventory& preview);

// One of the paths the cleanup keeps until its final step: the roots, the
// usage lock, the cache maintenance folder and its lock.
bool retainedCleanupPath(const std::string& path, const cleanupJournal& j);

// The frozen entries of the whole scope, sorted by path.
Result<std::vector<frozenEntry>> collectCleanupEntries(
    const Context& ctx, const std::function<Status(std::string_view)>& validate,
    const cleanupJournal& j);

bool previewIdentityMatches(const Identity& identity, const frozenEntry& entry);
std::vector<std::string> uniquePaths(std::vector<std::string> paths);
bool samePaths(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Removes one frozen entry only when the object, its parent folder and its
// owner are still exactly the frozen ones; a path that is gone is success.
Status removeCleanupEntry(const frozenEntry& entry);

}  // namespace quinda::uninstall

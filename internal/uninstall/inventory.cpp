/*
 * Builds the preview of an uninstallation in one Inventory that the steps fill in turn.
 * Service::Inspect walks the two roots, reads the configuration document, checks the connection
 * files, and then asks the optional credential and installation inspectors. The roots come first
 * because the walk of the configuration folder yields the connection candidates that a later step
 * reads. A step that fails leaves a state on its item and the next one still runs, so a caller
 * gets a record even when the context ends midway.
 */
#include "internal/uninstall/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/config/decode.hpp"
#include "internal/macnative/errors.hpp"
#include "internal/macnative/installed.hpp"
#include "internal/sys/dirs.hpp"
#include "internal/sys/error.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/folder.hpp"
#include "internal/uninstall/service.hpp"
#include "internal/usage/usage.hpp"

namespace quinda::uninstall {

const std::vector<std::string>& externalItems() {
  static const std::vector<std::string> items = {"other_users",
                                                 "offline_keychains",
                                                 "bitbucket_and_browser",
                                                 "projects_and_downloads",
                                                 "ai_client_registrations",
                                                 "unselected_custom_connections",
                                                 "environment_credentials"};
  return items;
}

// The first occurrence fixes a blocker's place, so the list follows the order in which the steps
// ran. Nothing here sets complete back to true.
void Inventory::block(const std::string& blocker) {
  complete = false;
  if (std::find(blockers.begin(), blockers.end(), blocker) == blockers.end()) {
    blockers.push_back(blocker);
  }
}

namespace {

// The base folder (XDG_CONFIG_HOME or ~/.config, the cache's likewise) is
// resolved once, as the usage lease resolves it, so a linked home or base is
// followed there; every walk below it follows no link. A base that cannot be
// resolved is left for the walk to report.
std::string resolvedBase(const Result<std::string>& dir) {
  if (!dir) return std::string();
  auto resolved = usage::resolveRoot(*dir);
  return resolved ? *resolved : *dir;
}

// The folder as the user names it (its links unresolved), which is what a
// refusal names: the link that leads elsewhere is the user's to mend.
std::string namedRoot(const Result<std::string>& dir, const std::string& resolved) {
  return dir ? *dir : resolved;
}

}  // namespace

std::string defaultConfigRoot() {
  return resolvedBase(sys::ConfigDir());
}

std::string defaultCacheRoot() {
  return resolvedBase(sys::CacheDir());
}

namespace {

// A recursive walk of one root. The entry count, the byte total and the candidate list are shared
// by all depths, so their limits hold for the whole tree and not for one folder.
struct walker {
  const Context& ctx;
  std::string root;
  bool config_root;
  Root& out;
  std::vector<std::string>& connections;
  size_t entries = 0;

  Status folder(const std::string& path, int depth) {
    if (Error e = ctx.Err()) return Fail(e);
    // The root is depth 0, so 32 nested folders below it pass and the 33rd ends the walk. Each
    // level keeps its descriptor open while the next is walked, so this also bounds the open
    // folders.
    if (depth > kMaxDepth) return Fail(errInventoryLimit());
    auto opened = checkedOpen(path);
    if (!opened) return Fail(opened.error());
    if (!opened->identity.IsDir()) return Fail(errUnsafeInventoryPath());
    // Only names directly in mcp of the configuration root can be candidates; the path of a folder
    // further down no longer matches.
    const bool mcp = config_root && path == root + "/mcp";
    Status listed = forEachName(opened->fd.Get(), [&](const std::string& name) -> Status {
      // Counted before the entry is looked at, so folders and links use up the budget like files:
      // entry 4096 passes, entry 4097 ends the walk.
      if (++entries > kMaxRootEntries) return Fail(errInventoryLimit());
      std::string child = path + "/" + name;
      // Collected before type and owner are checked, so a folder or a link with such a name is
      // still a candidate and gets its own state when the connections are inspected.
      if (mcp && name.size() >= 5 && name.ends_with(".json")) {
        if (connections.size() >= kMaxConnections) return Fail(errInventoryLimit());
        connections.push_back(child);
      }
      // Looked up through the open descriptor, so the name is taken from the folder being listed
      // even if the path has come to lead elsewhere.
      auto info = sys::LstatAt(opened->fd.Get(), name);
      if (!info) return Fail(info.error());
      if (!owned(*info) || (!info->IsDir() && !info->IsRegular())) {
        return Fail(errUnsafeInventoryPath());
      }
      if (info->IsDir()) return folder(child, depth + 1);
      auto file = checkedOpen(child);
      if (!file) return Fail(file.error());
      // The file opened must match the entry looked up by name a moment earlier; one exchanged
      // between the two steps ends the walk.
      if (!verifySnapshot(child, file->fd.Get(), file->identity) ||
          !sameSnapshot(*info, file->identity)) {
        return Fail(errInventoryPathChanged());
      }
      ++out.files;
      // Written as a subtraction so that the sum cannot overflow: out.bytes never passes
      // kMaxRootBytes, so the right side stays at zero or above. The file that breaks the limit is
      // already in files but not in bytes.
      if (file->identity.size > kMaxRootBytes - out.bytes) return Fail(errInventoryLimit());
      out.bytes += file->identity.size;
      return {};
    });
    if (!listed) return listed;
    // Checked after the children, against the identity taken at the start, so the check covers the
    // time spent in the whole subtree.
    return verifySnapshot(path, opened->fd.Get(), opened->identity);
  }
};

}  // namespace

// Starts as present and complete and is lowered only when the walk fails. The counts and
// candidates gathered up to the failure stay in the result.
rootScan scanRoot(const Context& ctx, const std::string& path, bool config_root) {
  rootScan scan;
  scan.root.path = path;
  scan.root.state = "present";
  scan.root.complete = true;
  walker w{ctx, path, config_root, scan.root, scan.connections};
  Status walked = w.folder(path, 0);
  if (!walked) {
    auto [state, reason] = fileFailure(walked.error());
    if (walked.error().Is(errInventoryLimit())) state = "truncated";
    // A file that vanishes between listing and opening can also make the walk end as absent. If
    // the root itself still answers, the state becomes changed, so absent is kept for a root that
    // is really gone.
    if (state == "absent" && !path.empty() && path[0] == '/' && sys::Lstat(path)) state = "changed";
    scan.root.state = state;
    // Nothing to list is a complete answer, so an absent root raises no blocker.
    scan.root.complete = state == "absent";
  }
  // A folder yields names in no fixed order; sorting keeps the preview the same from run to run.
  std::sort(scan.connections.begin(), scan.connections.end());
  return scan;
}

// Only the protection error is read as a manual installation. A timeout, another error and a
// package that was found but not verified all end as unknown.
Installation InspectInstallation(const Context& ctx) {
  Context limited = ctx.WithTimeout(kInstallInspectionLimit);
  auto installed = macnative::InspectInstalled(limited, "/", macpackage::VerifySettings{});
  if (installed && installed->verified) return {"verified", "official_package"};
  if (!installed && installed.error().Is(macnative::ErrProtection())) {
    return {"unsupported", "manual_installation"};
  }
  return {"unknown", "inspection_unavailable"};
}

namespace {

// Both roots walked, with what a lease would refuse on the way to each; the
// connection candidates found in the configuration folder.
std::vector<std::string> inspectRoots(const Context& ctx, const Options& o,
                                      const std::string& config_root,
                                      const std::string& cache_root, Inventory& inv) {
  std::vector<std::string> found;
  // The order matters: Inventory::Agent reads roots[0] as the configuration and roots[1] as the
  // cache.
  for (bool is_config : {true, false}) {
    rootScan scan = scanRoot(ctx, is_config ? config_root : cache_root, is_config);
    if (!scan.root.complete) inv.block(is_config ? "config_incomplete" : "cache_incomplete");
    // What the lease of a command or of the cleanup itself would refuse: on
    // the way to a folder the walk could not inspect, and in the configuration
    // folder (its lock file and journal) even when it could.
    if (scan.root.state != "absent" && (is_config || scan.root.state != "present")) {
      // A root given in the options is already spelled as the caller wants it. A default root has
      // had its links resolved, so its unresolved name is fetched again for the finding.
      const bool chosen = !(is_config ? o.ConfigRoot : o.CacheRoot).empty();
      const std::string named =
          chosen ? scan.root.path
                 : namedRoot(is_config ? sys::ConfigDir() : sys::CacheDir(), scan.root.path);
      scan.root.finding = usage::Diagnose(named, currentUser());
    }
    // The cleanup's lease and journal need the folder private to the user; a
    // preview that did not say so would promise a run that stops.
    if (is_config && scan.root.state == "present") {
      auto info = sys::Lstat(scan.root.path);
      // Only exactly 0700 passes: 0755 blocks, and so does a folder that can no longer be looked
      // up.
      if (!info || info->PermAndSpecial() != 0700) inv.block("config_permissions");
    }
    if (scan.root.state == "truncated") inv.truncated = true;
    if (is_config) found = std::move(scan.connections);
    inv.roots.push_back(std::move(scan.root));
  }
  return found;
}

// The configuration file and the number of saved logins it holds.
void inspectConfigFile(const Context& ctx, const std::string& config_root, Inventory& inv) {
  std::string config_path = config_root + "/config.json";
  if (ctx.Done()) {
    inv.config = File{config_path, "unknown", "canceled", "", std::nullopt};
    return;
  }
  auto [bytes, rec] = readFile(config_path, kMaxConfigBytes);
  inv.config = std::move(rec);
  if (inv.config.State == "present") {
    auto doc = config::DecodeVersioned(bytes);
    if (!doc) {
      inv.config.State = "malformed";
      inv.config.Reason = "invalid_config";
    } else {
      // A second-version document without a profiles member counts as zero logins. A malformed
      // file leaves profile_count unset, which keeps unknown apart from zero.
      int64_t count = 0;
      if (doc->v1) count = static_cast<int64_t>(doc->v1->Profiles.size());
      if (doc->v2 && doc->v2->Profiles) count = static_cast<int64_t>(doc->v2->Profiles->size());
      inv.profile_count = count;
    }
  } else if (inv.config.State == "absent") {
    inv.profile_count = 0;
  }
  if (inv.config.State != "present" && inv.config.State != "absent") {
    inv.block("profiles_unknown");
  }
  if (inv.config.State == "truncated") inv.truncated = true;
}

// One connection file, validated and read again to see that it held still.
File inspectConnectionFile(const Context& ctx, const Options& o, const std::string& path) {
  if (ctx.Done()) return File{path, "unknown", "canceled", "", std::nullopt};
  auto [bytes, entry] = readFile(path, kMaxConnectionBytes);
  if (entry.State != "present") return entry;
  // Without a validator the content cannot be judged, so the file is unknown rather than present,
  // and the caller blocks on it.
  if (!o.ConnectionValidate) {
    entry.State = "unknown";
    entry.Reason = "schema_uninspected";
  } else if (!o.ConnectionValidate(bytes)) {
    entry.State = "malformed";
    entry.Reason = "invalid_connection";
  }
  // The second read comes after validation and overrules it: a file found malformed and then
  // altered is reported as changed. Its digest and identity are dropped because they describe
  // content that has been replaced.
  auto [again_bytes, again] = readFile(path, kMaxConnectionBytes);
  if (again.State != "present" || again.SHA256 != entry.SHA256 ||
      !sameSnapshot(entry.identity, again.identity)) {
    entry.State = "changed";
    entry.Reason = "identity_changed";
    entry.SHA256.clear();
    entry.identity.reset();
  }
  return entry;
}

// The connection files found in the configuration folder, then those the
// request names, each once.
void inspectConnections(const Context& ctx, const Options& o, const Request& request,
                        std::vector<std::string> found, Inventory& inv) {
  std::vector<std::string> named = request.ConnectionFiles;
  // Cut before duplicates are removed, so 129 copies of one path are also reported as truncated.
  if (named.size() > kMaxConnections) {
    inv.truncated = true;
    inv.block("connections_truncated");
    named.resize(kMaxConnections);
  }
  std::vector<std::string> candidates = std::move(found);
  candidates.insert(candidates.end(), named.begin(), named.end());
  std::vector<std::string> seen;
  for (const std::string& path : candidates) {
    // Compared by exact spelling. The folder's candidates come first, so a request for one of them
    // adds nothing, while another spelling of the same path is inspected as a second file.
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    // Reached by distinct paths only: with 128 candidates from the folder, the first new name in
    // the request stops the loop.
    if (inv.connections.size() >= kMaxConnections) {
      inv.truncated = true;
      inv.block("connections_truncated");
      break;
    }
    File entry = inspectConnectionFile(ctx, o, path);
    if (entry.State != "present") inv.block("connections_incomplete");
    if (entry.State == "truncated") inv.truncated = true;
    inv.connections.push_back(std::move(entry));
  }
}

}  // namespace

Inventory Service::Inspect(const Context& ctx, const Request& request) const {
  Inventory inv;
  auto [config_root, cache_root] = cleanupRoots();
  std::vector<std::string> found = inspectRoots(ctx, o_, config_root, cache_root, inv);
  inspectConfigFile(ctx, config_root, inv);
  inspectConnections(ctx, o_, request, std::move(found), inv);
  // An agent request never reaches the keychain. A skipped inspector leaves the default result,
  // which is incomplete for credentials and unknown for the installation, so both blockers below
  // follow without a special case.
  if (!request.Agent && o_.CredentialInspector && !ctx.Done()) {
    inv.credentials = o_.CredentialInspector(ctx);
  }
  if (!inv.credentials.complete) inv.block("credentials_uninspected");
  if (o_.InstallInspector && !ctx.Done()) inv.installation = o_.InstallInspector(ctx);
  if (inv.installation.state != "verified") inv.block("installation_unverified");
  return inv;
}

std::pair<std::string, std::string> Service::cleanupRoots() const {
  return {o_.ConfigRoot.empty() ? defaultConfigRoot() : o_.ConfigRoot,
          o_.CacheRoot.empty() ? defaultCacheRoot() : o_.CacheRoot};
}

AgentPreview Inventory::Agent() const {
  // The preview's complete keeps its default of false whatever the record says, in keeping with
  // the credentials blocker that is always present below.
  AgentPreview p;
  p.categories = {{"config", "unknown"},
                  {"cache", "unknown"},
                  {"connections", "absent"},
                  {"credentials", "uninspected"},
                  {"installation", installation.state}};
  if (!roots.empty()) p.categories["config"] = roots[0].state;
  if (roots.size() > 1) p.categories["cache"] = roots[1].state;
  // A single file that is not present settles the category as incomplete; present needs all of
  // them.
  for (const File& f : connections) {
    if (f.State != "present") {
      p.categories["connections"] = "incomplete";
      break;
    }
    p.categories["connections"] = "present";
  }
  auto has = [this](std::string_view b) {
    return std::find(blockers.begin(), blockers.end(), b) != blockers.end();
  };
  // A walk that broke off may have missed files, so even an empty list, or one with only present
  // files, counts as incomplete.
  if (has("config_incomplete") || has("connections_truncated")) {
    p.categories["connections"] = "incomplete";
  }
  p.blockers = blockers;
  // Added even when the record came from an inspection that did read the keychains, since this
  // view always calls the credentials uninspected.
  if (!has("credentials_uninspected")) p.blockers.push_back("credentials_uninspected");
  p.truncated = truncated;
  p.external_items = externalItems();
  return p;
}

}  // namespace quinda::uninstall

// The cleanup plan: a fresh frozen scope from a preview that is checked to be
// still true, or the recorded scope of an unfinished cleanup, unchanged.
// Preparing a plan writes nothing.
#include <algorithm>
#include <map>
#include <set>

#include "internal/sys/error.hpp"
#include "internal/sys/open.hpp"
#include "internal/uninstall/errors.hpp"
#include "internal/uninstall/folder.hpp"
#include "internal/uninstall/service.hpp"

namespace quinda::uninstall {

// Compares exact paths, so the contents of the directories named are not covered. With the roots
// /c and /k, /c/.usage.lock and /k/maintenance/lock match, but /c/config.json and /k/maintenance/x
// do not.
bool retainedCleanupPath(const std::string& path, const cleanupJournal& j) {
  const std::string maintenance = j.cache_root + "/maintenance";
  return path == j.config_root || path == j.config_root + "/.usage.lock" || path == j.cache_root ||
         path == maintenance || path == maintenance + "/lock";
}

std::vector<std::string> uniquePaths(std::vector<std::string> paths) {
  // std::unique drops equal neighbours only, so the sort has to come first.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

bool samePaths(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : uniquePaths(v)) out += (out.empty() ? "" : " ") + s;
    return out;
  };
  return joined(a) == joined(b);
}

// The zero profile count carries weight only together with a config state of "absent" or
// "present"; in any other state the keychains are not set aside and acceptedPreview insists on a
// complete credential check.
bool keychainsSetAside(const Inventory& preview) {
  return KeychainsOutOfReach(preview.credentials) && preview.profile_count == 0 &&
         (preview.config.State == "absent" || preview.config.State == "present");
}

// Passes the preview's identity through cleanupEntry so both sides have the same form before they
// are compared. The content hash is not part of this; previewStillTrue compares it separately. An
// empty identity never matches.
bool previewIdentityMatches(const Identity& identity, const frozenEntry& entry) {
  if (!identity) return false;
  frozenEntry e = cleanupEntry(entry.path, *identity);
  return e.device == entry.device && e.inode == entry.inode && e.mode == entry.mode &&
         e.size == entry.size && e.modified == entry.modified;
}

namespace {

// Holds the state of one collection run across both roots and the custom files. It is initialised
// by position in collectCleanupEntries, so the order of the fields matters, and ctx and j are
// references that must outlive it.
struct collector {
  const Context& ctx;
  const cleanupJournal& j;
  std::set<std::string> custom;
  std::set<std::string> recorded;
  std::vector<frozenEntry> entries;

  Status record(const std::string& path, bool hash) {
    // The first record of a path wins, including its choice of hash: a later call that asks for a
    // hash changes nothing. That is why walk already looks at custom when it decides on hashing.
    if (recorded.contains(path)) return {};
    auto snap = snapshotCleanupPath(path, hash);
    if (!snap) return Fail(snap.error());
    entries.push_back(std::move(*snap));
    recorded.insert(path);
    // Tested after the insertion, so exactly kMaxEntries entries pass and one more refuses the
    // scope.
    if (entries.size() > kMaxEntries) return Fail(errCleanupUnverified());
    return {};
  }

  // Records a path before its children. The root is depth 0, entries at kMaxDepth are still
  // accepted, and anything deeper fails the whole walk rather than being left out.
  Status walk(const std::string& path, int depth) {
    if (ctx.Done() || depth > kMaxDepth) return Fail(errCleanupUnverified());
    std::string parent = sys::Dir(path);
    // Hashes the files whose SHA256 previewStillTrue compares with the preview. With config root
    // /c, /c/config.json and /c/mcp/a.json are hashed, but /c/mcp/old/a.json is not unless it is a
    // custom path.
    bool hash = custom.contains(path) || path == j.config_root + "/config.json" ||
                (parent == j.config_root + "/mcp" && path.ends_with(".json"));
    if (Status s = record(path, hash); !s) return s;
    auto opened = checkedOpen(path);
    if (!opened) return Fail(opened.error());
    if (!opened->identity.IsDir()) return {};
    const std::string journal = j.config_root + "/" + std::string(kJournalName);
    Status listed = forEachName(opened->fd.Get(), [&](const std::string& name) -> Status {
      std::string child = path + "/" + name;
      // The journal stays out of the scope it stores; PrepareCleanup takes its snapshot
      // separately, as plan.progress.
      if (child == journal) return {};
      return walk(child, depth + 1);
    });
    if (!listed) return listed;
    // Runs after the whole subtree was visited and uses the descriptor and identity from before
    // the listing, so the check spans the time the listing took.
    return verifySnapshot(path, opened->fd.Get(), opened->identity);
  }
};

// What a preview must show before a scope is frozen from it.
Status acceptedPreview(const Inventory& preview) {
  const bool aside = keychainsSetAside(preview);
  if (!preview.credentials.complete && !aside) return Fail(errCredentialStoresIncomplete());
  for (const std::string& b : preview.blockers) {
    // An unverified installation does not stop the cleanup of the data. Uninspected credentials
    // are let through only when the keychains are set aside; every other blocker refuses the
    // preview.
    if (b == "installation_unverified" || (aside && b == "credentials_uninspected")) continue;
    return Fail(errCleanupUnverified());
  }
  if (preview.truncated) return Fail(errCleanupUnverified());
  return {};
}

// The files the preview read must still be the frozen ones.
Status previewStillTrue(const Inventory& preview, const std::vector<frozenEntry>& entries) {
  std::vector<const File*> records{&preview.config};
  for (const File& f : preview.connections) records.push_back(&f);
  for (const File* rec : records) {
    if (rec->State != "present") continue;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [rec](const frozenEntry& e) { return e.path == rec->Path; });
    // All of these must hold: the file is in the frozen entries, the preview has an identity for
    // it, and both content hash and identity agree. One difference means that the user saw a
    // preview of something else.
    if (it == entries.end() || !rec->identity || rec->SHA256 != it->sha256 ||
        !previewIdentityMatches(rec->identity, *it)) {
      return Fail(errCleanupScopeChanged());
    }
  }
  return {};
}

// The recorded scope of an unfinished cleanup against the disk. None when it
// still holds: paths already removed are expected, and the program's own
// retained paths are renewed by the execution. Otherwise (a path appeared or
// changed, as a file manager's folder metadata does) the recorded scope
// widened to what is there now, with a fresh preview for the user to
// confirm; resuming the recorded scope as it was could never finish.
Result<std::optional<cleanupJournal>> widenedScope(const Service& service, const Context& ctx,
                                                   const cleanupJournal& recorded) {
  auto collected = collectCleanupEntries(ctx, service.options().ConnectionValidate, recorded);
  if (!collected) return Fail(errCleanupUnverified());
  std::map<std::string, frozenEntry> merged;
  // Starts from the recorded entries, so paths removed by the earlier run stay in the scope. The
  // map also yields the result sorted by path, as collectCleanupEntries does.
  for (const frozenEntry& e : recorded.entries) merged.emplace(e.path, e);
  bool changed = false;
  std::set<std::string> present;
  for (const frozenEntry& e : *collected) {
    present.insert(e.path);
    if (retainedCleanupPath(e.path, recorded)) continue;
    // A save's leftover temporary, which the execution removes first.
    if (sys::Dir(e.path) == recorded.config_root && journalTemporaryName(sys::Base(e.path))) {
      continue;
    }
    if (auto it = merged.find(e.path); it != merged.end()) {
      frozenEntry want = it->second;
      // Removing children changes a directory's size and modification time, so both are taken from
      // the disk before comparing. A directory recorded with time 100 and found with time 200 is
      // unchanged if its other fields agree.
      if (want.directory) {
        want.size = e.size;
        want.modified = e.modified;
      }
      if (want == e) continue;
      it->second = e;
    } else {
      merged.emplace(e.path, e);
    }
    changed = true;
  }
  if (!changed) return std::optional<cleanupJournal>();

  Request again;
  for (const std::string& path : recorded.custom) {
    // A connection file that is already gone is not asked for again, although widened.custom keeps
    // the full recorded list.
    if (present.contains(path)) again.ConnectionFiles.push_back(path);
  }
  Inventory preview = service.Inspect(ctx, again);
  if (Status s = acceptedPreview(preview); !s) return Fail(s.error());
  cleanupJournal widened = recorded;
  widened.preview = std::move(preview);
  widened.entries.clear();
  for (auto& [_, e] : merged) widened.entries.push_back(std::move(e));
  if (Status s = previewStillTrue(widened.preview, widened.entries); !s) return Fail(s.error());
  // Only tests that the widened journal can be encoded; the bytes are discarded.
  if (auto bytes = journalBytes(widened); !bytes) return Fail(bytes.error());
  return std::optional<cleanupJournal>(std::move(widened));
}

}  // namespace

Result<std::vector<frozenEntry>> collectCleanupEntries(
    const Context& ctx, const std::function<Status(std::string_view)>& validate,
    const cleanupJournal& j) {
  // The initialisers follow the field order: context, journal, the custom paths as a set, then the
  // empty recorded set and entry list.
  collector c{ctx, j, {j.custom.begin(), j.custom.end()}, {}, {}};
  for (const std::string& root : {j.config_root, j.cache_root}) {
    Status walked = c.walk(root, 0);
    // A root that does not exist adds no entries and is no error, so a cleanup that already
    // removed one can still be prepared.
    if (!walked && !sys::IsNotExist(walked.error())) return Fail(walked.error());
  }
  for (const std::string& path : j.custom) {
    // Custom files inside a root were reached by the walk, so this loop handles those elsewhere.
    if (insideRoot(path, j.config_root) || insideRoot(path, j.cache_root)) continue;
    auto [bytes, rec] = readFile(path, kMaxConnectionBytes);
    if (rec.State == "absent") continue;
    // A custom file outside the roots must pass validation before it enters the scope. Without a
    // validate function none can pass, and a single refused file fails the whole collection.
    if (rec.State != "present" || !validate || !validate(bytes)) {
      return Fail(errCleanupUnverified());
    }
    if (Status s = c.record(path, true); !s) return Fail(s.error());
  }
  std::sort(c.entries.begin(), c.entries.end(),
            [](const frozenEntry& a, const frozenEntry& b) { return a.path < b.path; });
  // The explicit move is needed because a member of a local object is not moved from automatically
  // on return.
  return std::move(c.entries);
}

Result<CleanupPlan> Service::PrepareCleanup(const Context& ctx, const Request& request) const {
  if (request.Agent || ctx.Done()) return Fail(errCleanupUnverified());
  auto [config_root, cache_root] = cleanupRoots();
  if (!validRootPair(config_root, cache_root)) return Fail(errCleanupUnverified());
  auto loaded = loadCleanupJournal(config_root);
  // A journal that exists but cannot be loaded refuses the plan; just its absence leads on to a
  // fresh scope.
  if (!loaded && !sys::IsNotExist(loaded.error())) return Fail(errCleanupUnverified());
  if (loaded) {
    if (loaded->config_root != config_root || loaded->cache_root != cache_root) {
      return Fail(errCleanupUnverified());
    }
    // Naming no files accepts the recorded ones; naming some is allowed when they agree with the
    // record.
    if (!request.ConnectionFiles.empty() && !samePaths(request.ConnectionFiles, loaded->custom)) {
      return Fail(errCleanupUnverified());
    }
    auto snap = snapshotCleanupPath(config_root + "/" + std::string(kJournalName), true);
    if (!snap) return Fail(errCleanupUnverified());
    auto widened = widenedScope(*this, ctx, *loaded);
    if (!widened) return Fail(widened.error());
    CleanupPlan plan;
    plan.Preview = loaded->preview;
    plan.Recovery = true;
    plan.frozen = std::move(*loaded);
    plan.progress = *snap;
    // widened is a result around an optional, so this tests for a new scope. The recorded scope
    // has to move to plan.recorded before plan.frozen is overwritten.
    if (*widened) {
      plan.recorded = std::move(plan.frozen);
      plan.frozen = std::move(**widened);
      plan.Preview = plan.frozen.preview;
      plan.Rescoped = true;
    }
    return plan;
  }

  Inventory preview = Inspect(ctx, request);
  if (Status s = acceptedPreview(preview); !s) return Fail(s.error());
  cleanupJournal j;
  j.owner_uid = static_cast<int64_t>(currentUser());
  j.config_root = config_root;
  j.cache_root = cache_root;
  // The collection below reads the roots and custom paths from j, so they must be set before it.
  j.custom = uniquePaths(request.ConnectionFiles);
  j.stores = preview.credentials.stores;
  j.preview = preview;
  auto entries = collectCleanupEntries(ctx, o_.ConnectionValidate, j);
  if (!entries) return Fail(errCleanupUnverified());
  j.entries = std::move(*entries);

  if (Status s = previewStillTrue(preview, j.entries); !s) return Fail(s.error());
  // store_identities runs parallel to stores, one entry per store at the same index. Each store
  // must exist and not be a directory; its contents are not hashed.
  for (const CredentialStore& store : j.stores) {
    auto snap = snapshotCleanupPath(store.path, false);
    if (!snap || snap->directory) return Fail(errCleanupUnverified());
    j.store_identities.push_back(std::move(*snap));
  }
  if (auto bytes = journalBytes(j); !bytes) return Fail(bytes.error());
  CleanupPlan plan;
  plan.Preview = std::move(preview);
  plan.frozen = std::move(j);
  return plan;
}

}  // namespace quinda::uninstall

/*
 * Writes the configuration document, in either version, so that concurrent processes do not
 * overwrite each other unnoticed. A writer takes the lock, reads the document as it is now,
 * decides whether its change may go ahead, and then stages a checked copy, renames it over the
 * document and syncs the folder. Saves refuse to replace a document of the other version or one
 * that cannot be decoded. The guarded swaps also compare the current content with what the caller
 * expected, either as a whole, entry by entry or for one profile.
 */
#include "internal/config/store.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>

#include "internal/config/decode.hpp"
#include "internal/config/names.hpp"
#include "internal/config/path.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/write.hpp"
#include "internal/sys/dirs.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/replace.hpp"
#include "internal/sys/stale_staged.hpp"

namespace quinda::config {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Shared by both versions so that they are laid out alike. The limit applies to the encoded text,
// so indentation and escaping count toward it.
template <class T>
Result<std::string> encodeDocument(const T& cfg) {
  json::WriteOptions opts;
  opts.indent = 2;
  opts.escape_html = true;
  std::string out = json::Write(json::Encode(cfg), opts);
  if (out.size() > kMaxConfigBytes) return Fail("config exceeds 1 MiB");
  out.push_back('\n');
  return out;
}

// The current document under the lock; nullopt when there is no file.
Result<std::optional<Versioned>> readCurrent(const std::string& path) {
  auto doc = ReadDocumentAt(path);
  if (!doc) {
    // Only a missing file counts as no document. A damaged one stays an error, so
    // ensureV2InitializedAt cannot replace it with the defaults.
    if (sys::IsNotExist(doc.error())) return std::optional<Versioned>();
    return Fail(doc.error());
  }
  return std::optional<Versioned>(std::move(*doc));
}

// The current document under the lock, which must exist and be version 2.
Result<ConfigV2> readCurrentV2ForSwap(const std::string& path) {
  auto doc = ReadDocumentAt(path);
  if (!doc) return Fail(doc.error());
  if (!doc->v2) return Fail("config-v2 compare-and-swap refused a legacy document");
  return std::move(*doc->v2);
}

Status writeV2(const std::string& path, const ConfigV2& cfg, const StoreEnv& env) {
  // Encoding comes first, so a document over the size limit fails before a file is staged.
  auto bytes = encodeConfigV2(cfg);
  if (!bytes) return Fail(bytes.error());
  return replaceVerifiedConfig(path, *bytes, kSchemaV2, env);
}

}  // namespace

// The lock is a separate file beside the document because each write renames a new file over the
// document, and a lock on the old one would not hold back a process opening the new one. The
// folder must exist first, since the lock file lives in it. Callers keep the result in a local
// variable until they return, which covers their read, check and write.
Result<sys::FileLock> lockConfigMutation(const Context& ctx, const std::string& path,
                                         const StoreEnv& env) {
  if (auto s = sys::MkdirAll(DirName(path), kFolderMode); !s) return Fail(s.error());
  return sys::LockRetry(ctx, path + ".lock", sys::LockMode::kExclusive, kConfigLockRetry,
                        *env.sleeper, sys::LockOptions{true, kFileMode, /*announce=*/true});
}

Status syncDirectory(const std::string& dir, const StoreEnv& env) {
  return env.ops->SyncDir(dir);
}

Status replaceFile(const std::string& src, const std::string& dst, const StoreEnv& env) {
  return env.ops->Rename(src, dst);
}

Result<std::string> encodeConfigV1(const Config& cfg) {
  return encodeDocument(cfg);
}
Result<std::string> encodeConfigV2(const ConfigV2& cfg) {
  return encodeDocument(cfg);
}

// Gives the path of a staged file that has been read back and decoded as the requested version.
// The caller then has to rename it or remove it.
Result<std::string> stageVerifiedConfig(const std::string& path, std::string_view bytes,
                                        std::string_view schema, const StoreEnv& env) {
  if (auto s = sys::MkdirAll(DirName(path), kFolderMode); !s) return Fail(s.error());
  // What a killed earlier writer staged goes first; failing that costs nothing.
  (void)sys::RemoveStaleTemporaries(DirName(path), kStagedConfigPrefix);
  sys::ReplaceOptions opts;
  opts.temp_prefix = std::string(kStagedConfigPrefix);
  opts.mode = kFileMode;
  opts.read_back = true;
  opts.ops = env.ops;
  std::string want(schema);
  // Holds want by reference, so opts must not be used after this function returns.
  opts.verify = [&want](std::string_view staged) -> Status {
    auto doc = DecodeVersioned(staged);
    if (!doc) return Fail(doc.error());
    // Asked for version 2, a staged version 1 document fails because v2 is empty. A schema that is
    // neither of the two known ones never matches.
    bool match = want == kSchemaV2 ? doc->v2.has_value() : want == kSchemaV1 && doc->v1.has_value();
    if (!match) return Fail("staged config schema does not match the requested version");
    return {};
  };
  auto staged = sys::StageFile(path, bytes, opts);
  if (!staged) {
    if (staged.error().Is(sys::ReadBackDiffers())) {
      return Fail("staged config bytes changed during readback");
    }
    return Fail(staged.error());
  }
  return staged;
}

// The order matters: the content is checked under a temporary name before the rename, so a failure
// up to that point leaves the old document in place. The folder is synced last, to make the rename
// itself durable.
Status replaceVerifiedConfig(const std::string& path, std::string_view bytes,
                             std::string_view schema, const StoreEnv& env) {
  auto staged = stageVerifiedConfig(path, bytes, schema, env);
  if (!staged) return Fail(staged.error());
  if (auto s = replaceFile(*staged, path, env); !s) {
    // The name is removed either way; after a rename that did happen there is
    // nothing left under it.
    (void)env.ops->Unlink(*staged);
    return s;
  }
  // The rename has already happened here, so readers see the new document. The separate error says
  // only that it may not survive a crash; a caller must not take it to mean that nothing was
  // written.
  if (auto s = syncDirectory(DirName(path), env); !s) return Fail(DurabilityUnknown(s.error()));
  return {};
}

Status saveV1At(const Context& ctx, const std::string& path, const Config& cfg,
                const StoreEnv& env) {
  // Checked before the lock, so an invalid configuration creates neither the folder nor the lock
  // file.
  if (auto s = validate(cfg); !s) return s;
  auto lock = lockConfigMutation(ctx, path, env);
  if (!lock) return Fail(lock.error());
  auto bytes = readConfigFile(path);
  if (bytes) {
    auto doc = DecodeVersioned(*bytes);
    // A document that cannot be decoded is kept, since overwriting it would destroy whatever could
    // still be recovered from it.
    if (!doc) return Fail(Error::Wrap("refusing to replace invalid config", doc.error()));
    if (doc->v2) return Fail(fmt::format("refusing to replace {} with v1", kSchemaV2));
  } else if (!sys::IsNotExist(bytes.error())) {
    // A missing file is fine and the save goes on. After another read error the version on disk is
    // unknown, so nothing is replaced.
    return Fail(bytes.error());
  }
  auto encoded = encodeConfigV1(cfg);
  if (!encoded) return Fail(encoded.error());
  return replaceVerifiedConfig(path, *encoded, kSchemaV1, env);
}

// Changes the document as it is under the lock, not a copy loaded earlier, so edits saved by
// others in between are kept. Other writers wait while change runs. The caller chooses the error
// for a missing file.
Status updateV1At(const Context& ctx, const std::string& path,
                  const std::function<Result<bool>(Config&)>& change, const Error& missing,
                  const StoreEnv& env) {
  auto lock = lockConfigMutation(ctx, path, env);
  if (!lock) return Fail(lock.error());
  auto bytes = readConfigFile(path);
  if (!bytes) return Fail(sys::IsNotExist(bytes.error()) ? missing : bytes.error());
  auto doc = DecodeVersioned(*bytes);
  if (!doc) return Fail(doc.error());
  if (!doc->v1) return Fail("configuration version changed during the update");
  Config cfg = std::move(*doc->v1);
  Result<bool> changed = change(cfg);
  if (!changed) return Fail(changed.error());
  // False from change means there is nothing to write, and the file stays as it is.
  if (!*changed) return {};
  if (auto s = validate(cfg); !s) return s;
  auto encoded = encodeConfigV1(cfg);
  if (!encoded) return Fail(encoded.error());
  return replaceVerifiedConfig(path, *encoded, kSchemaV1, env);
}

Status saveV2At(const Context& ctx, const std::string& path, const ConfigV2& cfg,
                const StoreEnv& env) {
  if (auto s = ValidateV2(cfg); !s) return s;
  auto lock = lockConfigMutation(ctx, path, env);
  if (!lock) return Fail(lock.error());
  auto bytes = readConfigFile(path);
  if (bytes) {
    auto doc = DecodeVersioned(*bytes);
    if (!doc) return Fail(Error::Wrap("refusing to replace invalid config", doc.error()));
    // Version 1 is not upgraded by a plain save, even when cfg itself is valid.
    if (doc->v1) {
      return Fail("config v1 must be migrated with a verified backup before v2 can be saved");
    }
  } else if (!sys::IsNotExist(bytes.error())) {
    return Fail(bytes.error());
  }
  return writeV2(path, cfg, env);
}

Status Save(const Config& cfg) {
  auto path = Path();
  if (!path) return Fail(path.error());
  return saveV1At(Context::Background(), *path, cfg);
}

// The look and the write share one lock. If two processes start together, the second finds the
// document the first wrote and leaves it alone.
Status ensureV2InitializedAt(const Context& ctx, const std::string& path, const StoreEnv& env) {
  auto lock = lockConfigMutation(ctx, path, env);
  if (!lock) return Fail(lock.error());
  auto current = readCurrent(path);
  if (!current) return Fail(current.error());
  if (!*current) return writeV2(path, DefaultV2(), env);
  if ((*current)->v1) return Fail("v1 configuration requires explicit migration");
  return {};
}

Status EnsureV2Initialized(const Context& ctx) {
  auto path = Path();
  if (!path) return Fail(path.error());
  return ensureV2InitializedAt(ctx, *path);
}

namespace {

// The guarded update shared by both swaps: both snapshots checked, then under
// the lock the document as it is now handed to settle, which gives what to
// write when it is not the expected one (nothing: the update is refused).
Status swapV2At(const Context& ctx, const std::string& path, const ConfigV2& expected,
                const ConfigV2& destination, const StoreEnv& env,
                const std::function<std::optional<ConfigV2>(ConfigV2 current)>& settle) {
  // Both snapshots are checked before the lock, so a bad argument fails without touching the
  // folder.
  if (auto s = ValidateV2(expected); !s) {
    return Fail(Error::Wrap("expected config-v2 snapshot is invalid", s.error()));
  }
  if (auto s = ValidateV2(destination); !s) {
    return Fail(Error::Wrap("destination config-v2 snapshot is invalid", s.error()));
  }
  auto lock = lockConfigMutation(ctx, path, env);
  if (!lock) return Fail(lock.error());
  auto current = readCurrentV2ForSwap(path);
  if (!current) return Fail(current.error());
  // Nothing has changed since the caller read it, so destination can replace the whole document
  // without a merge.
  if (*current == expected) return writeV2(path, destination, env);
  std::optional<ConfigV2> next = settle(std::move(*current));
  // A merge of two valid changes can still be invalid as a whole. That counts as a conflict, and
  // the caller gets the same error as for a refused merge.
  if (!next || !ValidateV2(*next)) return Fail(ErrConfigV2Changed());
  return writeV2(path, *next, env);
}

}  // namespace

// The strict form: its settle gives nothing, so any difference from expected, even in an unrelated
// profile, refuses the update.
Status compareAndSwapV2At(const Context& ctx, const std::string& path, const ConfigV2& expected,
                          const ConfigV2& destination, const StoreEnv& env) {
  return swapV2At(ctx, path, expected, destination, env,
                  [](ConfigV2) { return std::optional<ConfigV2>(); });
}

const Error& ErrConfigV2Changed() {
  static const Error e = Error::Msg("config-v2 changed before the guarded update");
  return e;
}

namespace {

// The pointer leads into doc and holds only while that entry stays in place; null means there is
// no such profile.
const ProfileV2* entryOf(const ConfigV2& doc, const std::string& name) {
  if (!doc.Profiles) return nullptr;
  auto it = doc.Profiles->find(name);
  return it == doc.Profiles->end() ? nullptr : &it->second;
}

// Two missing entries count as equal, and a missing one never equals a present one.
bool sameEntry(const ProfileV2* a, const ProfileV2* b) {
  return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

// current with the change from expected to destination laid over it, or
// nothing when an entry the change writes is no longer as expected.
std::optional<ConfigV2> laidOver(ConfigV2 current, const ConfigV2& expected,
                                 const ConfigV2& destination, DefaultChange default_change) {
  // Names come from both snapshots: a deleted profile appears only in expected, an added one only
  // in destination.
  std::set<std::string> names;
  for (const ConfigV2* doc : {&expected, &destination}) {
    if (doc->Profiles) {
      for (const auto& [name, p] : *doc->Profiles) names.insert(name);
    }
  }
  if (!current.Profiles) current.Profiles.emplace();
  for (const std::string& name : names) {
    const ProfileV2* before = entryOf(expected, name);
    const ProfileV2* after = entryOf(destination, name);
    // Entries the change does not touch are skipped, which keeps what others did to them. If
    // expected is a1, b1, destination a2, b1 and current a1, b2, the result is a2, b2. Had current
    // held a3, the next check would refuse the whole update.
    if (sameEntry(before, after)) continue;
    if (!sameEntry(before, entryOf(current, name))) return std::nullopt;
    if (after != nullptr) {
      (*current.Profiles)[name] = *after;
    } else {
      current.Profiles->erase(name);
    }
  }
  // A default the change decided on the document it read must not undo one
  // another process chose since, unless the change claims it outright.
  if (expected.ActiveProfile != destination.ActiveProfile &&
      (current.ActiveProfile == expected.ActiveProfile ||
       default_change == DefaultChange::kClaim)) {
    // Example: the change moves the default from "a" to "b", but the document now says "c". Then
    // "c" stays, unless the change claims the default, which gives "b". A change that leaves the
    // default alone never gets here.
    current.ActiveProfile = destination.ActiveProfile;
  }
  return current;
}

}  // namespace

Status compareAndSwapV2ChangesAt(const Context& ctx, const std::string& path,
                                 const ConfigV2& expected, const ConfigV2& destination,
                                 DefaultChange default_change, const StoreEnv& env) {
  return swapV2At(ctx, path, expected, destination, env, [&](ConfigV2 current) {
    return laidOver(std::move(current), expected, destination, default_change);
  });
}

Status CompareAndSwapV2Changes(const Context& ctx, const ConfigV2& expected,
                               const ConfigV2& destination, DefaultChange default_change) {
  auto path = Path();
  if (!path) return Fail(path.error());
  return compareAndSwapV2ChangesAt(ctx, *path, expected, destination, default_change);
}

Status CompareAndSwapV2(const Context& ctx, const ConfigV2& expected, const ConfigV2& destination) {
  auto path = Path();
  if (!path) return Fail(path.error());
  return compareAndSwapV2At(ctx, *path, expected, destination);
}

// Compares only the named profile, so changes elsewhere in the document do not refuse the update.
// An absent expected means the profile must not exist yet; an absent destination deletes it.
// Expected absent and destination given therefore creates a profile, and fails if another process
// created it first.
Status compareAndSwapV2ProfileOptionalAt(const Context& ctx, const std::string& path,
                                         const std::string& name,
                                         const std::optional<ProfileV2>& expected,
                                         const std::optional<ProfileV2>& destination,
                                         const StoreEnv& env) {
  if (auto s = ValidateProfileName(name); !s) return s;
  auto lock = lockConfigMutation(ctx, path, env);
  if (!lock) return Fail(lock.error());
  auto current = readCurrentV2ForSwap(path);
  if (!current) return Fail(current.error());
  auto& profiles = *current->Profiles;  // present: the document passed ValidateV2
  auto it = profiles.find(name);
  bool same = expected ? (it != profiles.end() && it->second == *expected) : it == profiles.end();
  if (!same) return Fail("config-v2 profile changed before the guarded update");
  // From here on only next may be used, because profiles still refers to the document that was
  // moved from.
  ConfigV2 next = std::move(*current);
  if (destination) {
    (*next.Profiles)[name] = *destination;
  } else {
    next.Profiles->erase(name);
    // Otherwise the document would name an active profile that it no longer holds.
    if (next.ActiveProfile == name) next.ActiveProfile.clear();
  }
  // The expected profile is not validated on its own, but the resulting document is, so an invalid
  // destination is caught here before anything is written.
  if (auto s = ValidateV2(next); !s) return s;
  return writeV2(path, next, env);
}

Status CompareAndSwapV2ProfileOptional(const Context& ctx, const std::string& name,
                                       const std::optional<ProfileV2>& expected,
                                       const std::optional<ProfileV2>& destination) {
  auto path = Path();
  if (!path) return Fail(path.error());
  return compareAndSwapV2ProfileOptionalAt(ctx, path.value(), name, expected, destination);
}

}  // namespace quinda::config

// The configuration store: every change of config.json takes the mutation
// lock, reads and strictly decodes the current document under it, and
// replaces the whole file through a staged, synced, read-back and re-decoded
// copy renamed over it, followed by a sync of the folder. Readers take no
// lock: the document is only ever replaced whole by one rename.
//
// Every failure is a plain error; causes (cancellation, deadline, system
// errors) stay reachable along the chain. A replacement whose rename happened
// but whose folder sync failed carries a DurabilityUnknown mark: the new
// document is in place and readers see it, but whether it survives a crash
// cannot be told, so callers report the outcome as unknown.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/sys/durability.hpp"
#include "internal/sys/file_ops.hpp"
#include "internal/sys/lock.hpp"

namespace quinda::config {

// How long a busy mutation lock waits before it is tried again.
inline constexpr std::chrono::milliseconds kConfigLockRetry{100};
// Prefix of the staged file's name, for both versions.
inline constexpr std::string_view kStagedConfigPrefix = ".config-v2-";

// The file operations and the sleeper between lock tries; tests replace
// either to reach every failure branch without real time.
struct StoreEnv {
  sys::FileOps* ops = &sys::RealFileOps();
  Sleeper* sleeper = &RealSleeper();
};

// The mark on an error whose replacement was renamed into place but whose
// folder sync failed: the system layer's, which every replacement by rename
// sets, so that a failed local save is told apart from one before its rename.
using sys::DurabilityUnknown;
using sys::IsDurabilityUnknown;

// The mutation lock on path + ".lock": exclusive, never blocking, tried
// again every 100 ms until ctx ends (then ctx's error, unchanged). Creates
// the folder (0700) and the lock file (0600) when missing. The returned lock
// releases itself on every path out. A wait of about a second is announced
// through the lock-wait notice (sys::SetLockWaitNotice).
Result<sys::FileLock> lockConfigMutation(const Context& ctx, const std::string& path,
                                         const StoreEnv& env = {});
// Opens the folder read-only and syncs it.
Status syncDirectory(const std::string& dir, const StoreEnv& env = {});
// Renames src over dst.
Status replaceFile(const std::string& src, const std::string& dst, const StoreEnv& env = {});

// The encoded document: two-space indentation, fields in record order,
// optional members left out when empty, profiles in byte order of their
// names, <, > and & escaped, at most 1 MiB, then one line feed.
Result<std::string> encodeConfigV1(const Config& cfg);
Result<std::string> encodeConfigV2(const ConfigV2& cfg);

// Writes bytes to a fresh ".config-v2-" file beside path (mode 0600), syncs,
// closes, reads it back, compares, decodes and checks it is of the version
// named by schema. Gives the staged path, which the caller then owns.
Result<std::string> stageVerifiedConfig(const std::string& path, std::string_view bytes,
                                        std::string_view schema, const StoreEnv& env = {});
// Stages, renames over path, syncs the folder; the staged name is removed on
// every path out.
Status replaceVerifiedConfig(const std::string& path, std::string_view bytes,
                             std::string_view schema, const StoreEnv& env = {});

// Unconditional saves. Save waits for the lock for as long as it takes.
Status Save(const Config& cfg);
Status saveV1At(const Context& ctx, const std::string& path, const Config& cfg,
                const StoreEnv& env = {});
Status saveV2At(const Context& ctx, const std::string& path, const ConfigV2& cfg,
                const StoreEnv& env = {});

// A change of the version 1 document at path as it is under the lock: change
// edits it and says whether it changed anything, and only then is it checked
// and written. A failure of change is returned as it is and writes nothing;
// so is missing when there is no document. A version 2 document is refused
// ("configuration version changed during the update").
Status updateV1At(const Context& ctx, const std::string& path,
                  const std::function<Result<bool>(Config&)>& change, const Error& missing,
                  const StoreEnv& env = {});

// Creates the empty version 2 document when there is none; a version 2
// document is left as it is, a version 1 document refused.
Status EnsureV2Initialized(const Context& ctx);
Status ensureV2InitializedAt(const Context& ctx, const std::string& path, const StoreEnv& env = {});

// Replaces the whole document with destination when it still equals expected
// (else ErrConfigV2Changed).
Status CompareAndSwapV2(const Context& ctx, const ConfigV2& expected, const ConfigV2& destination);
Status compareAndSwapV2At(const Context& ctx, const std::string& path, const ConfigV2& expected,
                          const ConfigV2& destination, const StoreEnv& env = {});

// The refusal of a compare-and-swap whose document, or whose changed
// entries, moved since they were read (Error::Is finds it).
const Error& ErrConfigV2Changed();

// How a change of the active profile meets a choice another process made
// meanwhile. kYield: the change stands only while the current active profile
// is still the expected one, so a default chosen meanwhile stays. kClaim: the
// change's active profile stands whatever the current one is (a person asked
// for it).
enum class DefaultChange { kYield, kClaim };

// Lays the change from expected to destination over the document as it is
// under the lock: every profile that differs between the two is written as
// destination has it, provided the current document still has it as expected
// has it (else ErrConfigV2Changed); the other profiles stay as another
// process left them. A change of the active profile is taken as default_change
// says. A result that fails the document rules is refused as changed.
Status CompareAndSwapV2Changes(const Context& ctx, const ConfigV2& expected,
                               const ConfigV2& destination,
                               DefaultChange default_change = DefaultChange::kYield);
Status compareAndSwapV2ChangesAt(const Context& ctx, const std::string& path,
                                 const ConfigV2& expected, const ConfigV2& destination,
                                 DefaultChange default_change = DefaultChange::kYield,
                                 const StoreEnv& env = {});

// Adds, replaces or removes one profile when its current presence and content
// equal expected (nullopt: must be absent). Other profiles are kept as read
// under the lock; removing the active profile clears the active profile.
Status CompareAndSwapV2ProfileOptional(const Context& ctx, const std::string& name,
                                       const std::optional<ProfileV2>& expected,
                                       const std::optional<ProfileV2>& destination);
Status compareAndSwapV2ProfileOptionalAt(const Context& ctx, const std::string& path,
                                         const std::string& name,
                                         const std::optional<ProfileV2>& expected,
                                         const std::optional<ProfileV2>& destination,
                                         const StoreEnv& env = {});

}  // namespace quinda::config

// Files a writer stages beside its target and then renames into place. A
// writer killed between the two leaves its file behind under a name only that
// kind of writer uses, and nothing else ever takes it away; the next writer
// of the folder does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/fd.hpp"

namespace quinda::sys {

struct StaleStagedFiles {
  // The writer's own names.
  std::function<bool(std::string_view name)> ours;
  // Only plain files of this user go.
  uid_t owner = 0;
  // Only files last changed before this moment go, so that what a writer
  // still at work staged after it is kept; nullopt: any age (the caller holds
  // the lock every such writer takes).
  std::optional<std::chrono::system_clock::time_point> older_than;
};

struct StaleStagedSweep {
  int removed = 0;
  // Names of the writer's own kind that were kept: no plain file of owner.
  std::vector<std::string> foreign;
};

// Lists the folder open at dirfd (path names it in errors), removes what
// which selects and syncs the folder when anything went. A name gone
// meanwhile counts as removed; a failed listing, removal or sync is an error.
Result<StaleStagedSweep> RemoveStaleStagedAt(int dirfd, const std::string& path,
                                             const StaleStagedFiles& which);

// What a writer calls before it stages, under the lock that every writer of
// prefix in dir holds from staging until its staged name is gone: removes the
// plain files of this user named prefix + RandomDecimal() (CreateTemp's names)
// in dir that are older than this process. A missing folder is no error.
// Without such a lock a writer that started earlier may still be at work on
// one of them; such writers enter the folder with EnterStagingFolder instead.
Status RemoveStaleTemporaries(const std::string& dir, std::string_view prefix);

// A writer's hold on the folder it stages in, kept from before it stages
// until its staged name is gone. The hold is a shared advisory lock on the
// folder itself; a sweep of what killed writers left runs only under the
// exclusive lock, so never while any writer is between staging and its last
// step. Leaving (or destroying) the hold releases it.
class StagingFolder {
 public:
  StagingFolder() = default;
  explicit StagingFolder(UniqueFd dir) : dir_(std::move(dir)) {}
  bool Held() const { return dir_.Valid(); }
  void Leave() { dir_.Reset(); }

 private:
  UniqueFd dir_;
};

// How long a held folder waits before it is tried again.
inline constexpr std::chrono::milliseconds kStagingRetry{100};
// How long a writer waits for a folder that other users can open (and so
// hold) before it goes on without its hold, counted in the waits between
// tries.
inline constexpr std::chrono::milliseconds kStagingWaitBound{5000};

// Enters dir as a writer whose staged names are prefix + RandomDecimal():
// when no other writer is inside, first removes what earlier writers of that
// kind left (as RemoveStaleTemporaries), then holds the folder shared,
// waiting in steps of kStagingRetry on the sleeper while another process
// holds it exclusively; a wait of about a second is told through the
// lock-wait notice (lock.hpp). Fails only with the context's
// error when it ends first. In a folder that other users may open (0755),
// any of them could hold it for ever: there the wait ends after
// kStagingWaitBound, and the folder is entered without a hold (a writer
// that starts later may then sweep what this one stages, whose save then
// fails instead of waiting for ever). A folder that cannot be opened or
// locked is entered without a sweep and without a hold (a writer of this
// user that cannot open it cannot sweep it either), and so is one that
// another user owns or that its group or others may write to: no lock is
// taken there, where anyone could hold it.
Result<StagingFolder> EnterStagingFolder(const Context& ctx, const std::string& dir,
                                         std::string_view prefix, Sleeper& sleeper = RealSleeper());

// Whether name is prefix followed by a decimal number, as CreateTemp names.
bool IsTemporaryName(std::string_view name, std::string_view prefix);

// When this process started (read once).
std::chrono::system_clock::time_point ProcessStart();

}  // namespace quinda::sys

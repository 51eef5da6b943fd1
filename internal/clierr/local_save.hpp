// The one report of a failed save of local state: a file or folder of the
// user's that could not be written for want of space, of write access or of a
// working disk. Every writer's failure of that kind reaches a person or an
// agent in this form, naming the place, the system's reason and what changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::clierr {

// A system call that creates, writes, replaces or removes, failed for want of
// space (ENOSPC, EDQUOT), of write access (EROFS, EACCES, EPERM) or of a
// working disk (EIO).
struct LocalSaveFault {
  std::string place;   // the file or folder: a staged file's folder, a link's or rename's target
  std::string reason;  // the system's reason in words
  int err = 0;
};
// The first such failure in the chain, or nullopt.
std::optional<LocalSaveFault> FindLocalSaveFault(const quinda::Error& e);

// The system's reason in words for such a failure (err) at place, or nullopt
// for another errno; a file system out of inodes is told from one out of
// space, as df -h would show free space there.
std::optional<std::string> LocalSaveReason(int err, const std::string& place);
// The sentence that says what mends such a failure at place.
std::string LocalSaveRemedy(int err, const std::string& place);

// "config_write_failed" (exit 2): the save of `what` failed, where, why, that
// nothing was changed (every writer leaves its file as it was on a failure
// before its rename) and what mends it; the chain is the cause. A folder sync
// that failed after the rename (sys::IsDurabilityUnknown) is
// "config_save_durability_unknown" (exit 10) instead: saved, but the disk did
// not confirm it (with the failure's own text when it names no place).
// nullptr when the chain holds neither.
//
// done, when not empty, is what the command had already changed before this
// save, said in full sentences ("Its credential was removed."): the record
// then says it beside the save's outcome, a failure before the rename says
// that nothing else was changed, and its outcome is "partial"; a write of
// the save that failed for another reason (EBUSY, say) is then told too, in
// the system's words, rather than lost in an internal error.
Record LocalSaveFailed(const quinda::Error& cause, std::string_view what = "local state",
                       std::string_view done = {});

}  // namespace quinda::clierr

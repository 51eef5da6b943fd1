/*
 * Answers a client from the helper's status.json without taking the helper's lock, and makes new
 * operation identifiers. readStatus checks the folder, then the file, then the content, and the
 * first failure settles the answer. A decoded record is judged by its age first and by its
 * operation identifier second; that order lets an abandoned step of another operation show as
 * unknown instead of busy.
 */
#include "internal/maintenance/machine_status.hpp"

#include <cerrno>

#include "internal/base/hex.hpp"
#include "internal/base/secure.hpp"
#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/statefile.hpp"
#include "internal/sys/error.hpp"
#include "internal/sys/file_info.hpp"

namespace quinda::maintenance {
namespace {

// The status file holds exactly what a status frame carries, so it goes
// through the frame decoder's rules.
Result<Status> decodeStatusFile(std::string_view bytes) {
  // The decoder reports bad content as an invalid request; here the fault lies in the stored
  // state, so its errors are replaced by ErrState.
  if (bytes.size() > kStatusFileCap) return Fail(ErrState());
  auto framed = FramePayloadBytes(bytes);
  if (!framed) return Fail(ErrState());
  auto s = DecodeStatus(*framed);
  if (!s) return Fail(ErrState());
  return s;
}

}  // namespace

Result<std::string> NewOperationID() {
  unsigned char bytes[16];
  if (quinda::Status s = secure::RandomBytes(bytes, sizeof bytes); !s) return Fail(s.error());
  return hex::Encode(bytes, sizeof bytes);
}

bool expired(std::chrono::system_clock::time_point since,
             std::chrono::system_clock::time_point now) {
  // The limit itself counts: 899 seconds is not expired, 900 is. A start after now is expired too,
  // since otherwise a clock set back could keep a step looking fresh.
  return now < since || now - since >= kUnfinishedAge;
}

Status IdleStatus() {
  return PlainStatus("idle", "none", "no_operation");
}
Status BusyStatus() {
  return PlainStatus("busy", "status", "in_progress");
}
Status UnavailableStatus() {
  return PlainStatus("unavailable", "reconcile", "state_unavailable");
}

std::pair<Status, Error> readStatus(const std::string& folder, std::string_view operation_id,
                                    uid_t owner, const WallClock& clock) {
  // Only a folder that does not exist is idle; other lookup errors go on to CheckDirectory.
  if (auto look = sys::Lstat(folder); !look && sys::IsNotExist(look.error())) {
    return {IdleStatus(), Error()};
  }
  if (!CheckDirectory(folder, 0755, owner)) return {UnavailableStatus(), ErrState()};
  auto file = ReadOwnedWithInfo(folder + "/status.json", 0644, owner);
  if (!file) {
    if (sys::IsNotExist(file.error())) return {IdleStatus(), Error()};
    return {UnavailableStatus(), ErrState()};
  }
  auto status = decodeStatusFile(file->bytes);
  if (!status) return {UnavailableStatus(), ErrState()};
  // Engine::save replaces this file at each step, so its modification time dates the last step.
  const auto since = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(file->info.mtime_sec) +
          std::chrono::nanoseconds(file->info.mtime_nsec)));
  const bool stale = expired(since, clock.Now());
  // The identifier and versions are kept, so the caller still learns which operation to reconcile.
  auto abandoned = [](Status s) {
    s.state = "unknown";
    s.next_action = "reconcile";
    s.reason = "process_unknown";
    return s;
  };
  // An unfinished step that has outlived its bound (or is dated ahead of the
  // clock) was abandoned, whichever operation wrote it: reading it as busy
  // would keep the client from starting the helper that settles it.
  const bool unfinished = status->state == "pending" || status->state == "installing";
  if (unfinished && stale) return {abandoned(*status), Error()};
  // A record without an identifier skips this and is returned as it stands. An empty operation_id
  // from the caller matches no recorded one.
  if (status->operation_id && *status->operation_id != operation_id) {
    if (status->state == "installed" || status->state == "not_installed") {
      return {IdleStatus(), Error()};
    }
    return {BusyStatus(), Error()};
  }
  return {*status, Error()};
}

}  // namespace quinda::maintenance

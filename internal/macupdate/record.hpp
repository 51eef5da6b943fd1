// The user maintenance record ("quinda.user-maintenance.v1", operation.json):
// the last update operation this user began, as this user last knew it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/maintenance/removal.hpp"
#include "internal/maintenance/request.hpp"

namespace quinda::macupdate {

inline constexpr std::string_view kUserRecordSchema = "quinda.user-maintenance.v1";
inline constexpr std::size_t kMaxUserRecord = 16384;

struct userRecord {
  std::string schema_version{kUserRecordSchema};
  maintenance::Request request;
  std::string manifest_digest;
  std::string previous_version;
  config::Instant created_at;
  maintenance::ProcessIdentity launcher;  // pid 0 and "" until the launcher reports it
  maintenance::Status status;

  friend bool operator==(const userRecord&, const userRecord&) = default;
};

// "installed", "not_installed" and "idle" end an operation; every other state
// leaves it open.
bool finishedState(std::string_view state);
inline bool finished(const userRecord& r) {
  return finishedState(r.status.state);
}

// Compact JSON in record order, no trailing newline; ErrState() for a request
// or status that does not validate and for more than the size cap.
Result<std::string> encodeUserRecord(const userRecord& r);

// Strict decoding and every acceptance rule of the record; any refusal is
// ErrState().
Result<userRecord> decodeUserRecord(std::string_view bytes);

}  // namespace quinda::macupdate

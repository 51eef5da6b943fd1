// The removal session's records, all under "quinda.removal-session.v1": the
// opening RemovalRequest, the committing RemovalControl and the helper's
// RemovalStatus answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"

namespace quinda::maintenance {

inline constexpr std::string_view kRemovalSchema = "quinda.removal-session.v1";

// One process run: its ID and kernel start time ("%d.%06d" seconds.micros).
struct ProcessIdentity {
  int64_t pid = 0;
  std::string started_at;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

struct RemovalRequest {
  std::string schema_version{kRemovalSchema};
  std::string action{"uninstall"};
  std::string operation_id;
  int64_t owner_uid = 0;  // 1 to 2,147,483,647: root may not ask
  ProcessIdentity caller;
  std::string expected_version;
  std::string expected_manifest;

  friend bool operator==(const RemovalRequest&, const RemovalRequest&) = default;
};

struct RemovalControl {
  std::string schema_version{kRemovalSchema};
  std::string action;  // "abort" or "user_cleanup_verified"
  std::string operation_id;

  friend bool operator==(const RemovalControl&, const RemovalControl&) = default;
};

struct RemovalStatus {
  std::string schema_version{kRemovalSchema};
  std::string state;
  std::string operation_id;
  // Absent lists are refused; the record always carries two arrays.
  std::optional<std::vector<std::string>> removed;
  std::optional<std::vector<std::string>> remaining;
  std::string next_action;

  friend bool operator==(const RemovalStatus&, const RemovalStatus&) = default;
};

// The removal phases in the order the helper performs them.
const std::vector<std::string_view>& RemovalPhases();

// 1 to 80 bytes, each printable ASCII (32 to 126).
bool ValidStartedAt(std::string_view s);

quinda::Status ValidateRemovalRequest(const RemovalRequest& r);
json::Value RemovalRequestJSON(const RemovalRequest& r);
// Validates, then frames the request.
Result<std::string> EncodeRemovalRequest(const RemovalRequest& r);
Result<RemovalRequest> DecodeRemovalRequest(std::string_view frame);
// The strict binding of a request object (no validation), also for records
// that hold one; false on an undeclared or mistyped member.
bool BindRemovalRequest(const json::Value* v, RemovalRequest& r);

Result<std::string> EncodeRemovalControl(std::string_view schema, std::string_view action,
                                         std::string_view operation_id);
// The control must name exactly this session's identifier.
Result<RemovalControl> DecodeRemovalControl(std::string_view frame,
                                            std::string_view session_operation_id);

// ErrInvalidRequest() unless the status obeys every rule of the record.
quinda::Status ValidateRemovalStatus(const RemovalStatus& s);
json::Value RemovalStatusJSON(const RemovalStatus& s);
Result<std::string> EncodeRemovalStatus(const RemovalStatus& s);
// Strict decoding with the six members, then the encoder's checks.
Result<RemovalStatus> DecodeRemovalStatus(std::string_view frame);
// The same for a running session: the status must name its operation.
Result<RemovalStatus> DecodeRemovalStatus(std::string_view frame,
                                          std::string_view session_operation_id);

}  // namespace quinda::maintenance

// The update conversation's records: the command-line program's Request and
// the helper's Status (also the content of the machine status file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/json/value.hpp"
#include "internal/maintenance/stream.hpp"

namespace quinda::maintenance {

inline constexpr std::string_view kRequestSchemaV1 = "quinda.maintenance-request.v1";
inline constexpr std::string_view kRequestSchemaV2 = "quinda.maintenance-request.v2";
inline constexpr std::string_view kStatusSchema = "quinda.maintenance-status.v1";

inline constexpr int64_t kMaxPackageSize = 64 * 1024 * 1024;
inline constexpr int64_t kMaxOwnerUID = 2147483647;

// Install a pinned release ("update") or settle an unfinished one ("reconcile").
struct Request {
  std::string schema_version;
  std::string action;
  std::string operation_id;
  std::string version;    // "update" only
  std::string sha256;     // "update" only
  int64_t size = 0;       // "update" only
  int64_t owner_uid = 0;  // version 2 only; a version 1 owner counts as 0

  friend bool operator==(const Request&, const Request&) = default;
};

// ErrInvalidRequest() unless the members form an acceptable request.
quinda::Status ValidateRequest(const Request& r);

// The record as the writer emits it: version, sha256 and size are left out
// when empty or zero; owner_uid is always the last member of version 2 (also
// for owner 0) and never part of version 1.
json::Value RequestJSON(const Request& r);

// Validates, then frames the request.
Result<std::string> EncodeRequest(const Request& r);

// Frame check, strict decoding, validation and the exact member set of the
// request's kind. Never returns a partly filled request.
Result<Request> DecodeRequest(std::string_view frame);

// Where the helper's operation stands. (Inside this namespace the name hides
// quinda::Status, so functions here spell the error status in full.)
struct Status {
  std::string schema_version{kStatusSchema};
  std::string state;
  std::optional<std::string> operation_id;
  std::optional<std::string> target_version;
  std::optional<std::string> installed_version;
  std::string next_action;
  std::string reason;

  friend bool operator==(const Status&, const Status&) = default;
};

// A status that names no operation or version: only where the helper stands,
// what the caller does next and why.
Status PlainStatus(std::string state, std::string next_action, std::string reason);

bool ValidStatus(const Status& s);

// Always all seven members; absent optional members are written as null.
json::Value StatusJSON(const Status& s);

// One status frame from the helper: frame check, strict decoding, ValidStatus
// and exactly the seven members (null allowed where ValidStatus allows it).
Result<Status> DecodeStatus(std::string_view frame);

// ValidStatus, then the frame. An invalid status is never framed.
Result<std::string> EncodeStatus(const Status& s);

// One write of the whole status frame; a short write without an error gives
// "short write".
quinda::Status WriteStatus(ByteWriter& out, const Status& s);

}  // namespace quinda::maintenance

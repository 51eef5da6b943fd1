/*
 * Checks, encodes and decodes the two records of the update conversation, Request and Status.
 * Outgoing records are validated, turned into a JSON object with a fixed member order and then
 * framed. Incoming frames go through StrictPayload, StrictFields, the same validator and last a
 * check of which members were present. Encoders and decoders share one validator per record, so
 * neither side accepts values that the other refuses. WriteStatus adds the step from a framed
 * status to a ByteWriter.
 */
#include "internal/maintenance/request.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/patterns.hpp"
#include "internal/maintenance/strict_fields.hpp"

namespace quinda::maintenance {
namespace {

// ValidStatus accepts a state only if it is listed here, so a new state must be added before it
// can be encoded or decoded. The same holds for the two lists below.
constexpr std::array<std::string_view, 9> kStates = {"idle",      "pending",       "installing",
                                                     "installed", "not_installed", "unknown",
                                                     "busy",      "unsupported",   "unavailable"};
constexpr std::array<std::string_view, 4> kNextActions = {"none", "status", "reconcile",
                                                          "manual_install"};
constexpr std::array<std::string_view, 12> kReasons = {
    "no_operation",      "in_progress",         "verified",          "unchanged",
    "inspection_failed", "verification_failed", "state_unavailable", "process_unknown",
    "process_active",    "operation_changed",   "manual_required",   "cleanup_pending"};

// Writes null instead of dropping the member, which keeps the member count of a status constant.
json::Value optionalString(const std::optional<std::string>& s) {
  return s ? json::Value::String(*s) : json::Value::Null();
}

}  // namespace

// Checks what both actions share first, then the rules of the action. A negative owner such as -1
// turns into 18446744073709551615 in the unsigned comparison and so exceeds kMaxOwnerUID.
quinda::Status ValidateRequest(const Request& r) {
  const bool v1 = r.schema_version == kRequestSchemaV1;
  if (!v1 && r.schema_version != kRequestSchemaV2) return Fail(ErrInvalidRequest());
  if (!ValidOperationID(r.operation_id)) return Fail(ErrInvalidRequest());
  // Read as unsigned, so a negative owner fails along with an oversized one.
  if (static_cast<uint64_t>(r.owner_uid) > static_cast<uint64_t>(kMaxOwnerUID)) {
    return Fail(ErrInvalidRequest());
  }
  // Version 1 has no member for an owner, so a nonzero one, such as 5, could not be carried in a
  // frame that DecodeRequest accepts.
  if (v1 && r.owner_uid != 0) return Fail(ErrInvalidRequest());
  if (r.action == "update") {
    // An update needs all three package members; size runs from 1 to 67108864 inclusive.
    if (!ValidVersion(r.version) || !ValidDigest(r.sha256) || r.size < 1 ||
        r.size > kMaxPackageSize) {
      return Fail(ErrInvalidRequest());
    }
    return {};
  }
  // A reconcile must leave the package members empty. RequestJSON then omits them, which gives the
  // member set that DecodeRequest demands for this action.
  if (r.action == "reconcile") {
    if (!r.version.empty() || !r.sha256.empty() || r.size != 0) return Fail(ErrInvalidRequest());
    return {};
  }
  // Any other action ends here.
  return Fail(ErrInvalidRequest());
}

// Does no checking itself; EncodeRequest validates first. The order of the appends is the order in
// the written text.
json::Value RequestJSON(const Request& r) {
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(r.schema_version));
  m.emplace_back("action", json::Value::String(r.action));
  m.emplace_back("operation_id", json::Value::String(r.operation_id));
  if (!r.version.empty()) m.emplace_back("version", json::Value::String(r.version));
  if (!r.sha256.empty()) m.emplace_back("sha256", json::Value::String(r.sha256));
  if (r.size != 0) m.emplace_back("size", json::Value::Int(r.size));
  // Version 2 always names its owner, root (0) included, as its last member:
  // the decoder counts on it. Version 1 never does.
  if (r.schema_version == kRequestSchemaV2 || r.owner_uid != 0) {
    m.emplace_back("owner_uid", json::Value::Int(r.owner_uid));
  }
  return json::Value::MakeObject(std::move(m));
}

Result<std::string> EncodeRequest(const Request& r) {
  if (!ValidateRequest(r)) return Fail(ErrInvalidRequest());
  return EncodeFrame(RequestJSON(r));
}

Result<Request> DecodeRequest(std::string_view frame) {
  auto doc = StrictPayload(frame);
  if (!doc) return Fail(ErrInvalidRequest());
  Request r;
  // The fields are read out of doc through this pointer, so doc has to outlive f. The single reads
  // are not checked one by one; Finish gives the verdict before the record is used.
  StrictFields f(&*doc);
  f.Str("schema_version", r.schema_version);
  f.Str("action", r.action);
  f.Str("operation_id", r.operation_id);
  f.Str("version", r.version);
  f.Str("sha256", r.sha256);
  f.Int64("size", r.size);
  f.Int64("owner_uid", r.owner_uid);
  if (!f.Finish() || !ValidateRequest(r)) return Fail(ErrInvalidRequest());
  // The accepted member set depends on the kind of request, so it is
  // computed only once the record is known to be one of the valid kinds.
  std::vector<std::string_view> keys = {"schema_version", "action", "operation_id"};
  // Values alone can't show whether a member was present. A reconcile carrying "version":"" passes
  // ValidateRequest, since the text is empty, and is refused by the member check. A version 2
  // update has 3 + 3 + 1 = 7 members, a version 1 reconcile 3.
  if (r.action == "update") keys.insert(keys.end(), {"version", "sha256", "size"});
  if (r.schema_version == kRequestSchemaV2) keys.push_back("owner_uid");
  if (!ExactMembers(*doc, keys)) return Fail(ErrInvalidRequest());
  return r;
}

// The schema comes from the member's default and the three optionals stay unset. The words are not
// checked here; a wrong one surfaces when the status is encoded.
Status PlainStatus(std::string state, std::string next_action, std::string reason) {
  Status s;
  s.state = std::move(state);
  s.next_action = std::move(next_action);
  s.reason = std::move(reason);
  return s;
}

bool ValidStatus(const Status& s) {
  if (s.schema_version != kStatusSchema) return false;
  if (!OneOf(kStates, s.state) || !OneOf(kNextActions, s.next_action) ||
      !OneOf(kReasons, s.reason)) {
    return false;
  }
  // An unset optional passes; a set one must be well formed, so an empty string does not stand in
  // for null.
  if (s.operation_id && !ValidOperationID(*s.operation_id)) return false;
  if (s.target_version && !ValidVersion(*s.target_version)) return false;
  if (s.installed_version && !ValidVersion(*s.installed_version)) return false;
  // "installed" claims a finished operation: both versions must be present and equal, with nothing
  // left to do. The reason stays free, so "cleanup_pending" is allowed with it.
  if (s.state == "installed") {
    if (!s.installed_version || !s.target_version || *s.installed_version != *s.target_version ||
        s.next_action != "none") {
      return false;
    }
  }
  return true;
}

json::Value StatusJSON(const Status& s) {
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(s.schema_version));
  m.emplace_back("state", json::Value::String(s.state));
  m.emplace_back("operation_id", optionalString(s.operation_id));
  m.emplace_back("target_version", optionalString(s.target_version));
  m.emplace_back("installed_version", optionalString(s.installed_version));
  m.emplace_back("next_action", json::Value::String(s.next_action));
  m.emplace_back("reason", json::Value::String(s.reason));
  return json::Value::MakeObject(std::move(m));
}

Result<Status> DecodeStatus(std::string_view frame) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "schema_version",    "state",       "operation_id", "target_version",
      "installed_version", "next_action", "reason"};
  auto doc = StrictPayload(frame);
  if (!doc) return Fail(ErrInvalidRequest());
  Status s;
  // Status starts with a valid schema by default. Without this clear, a frame lacking
  // schema_version would keep that default and pass ValidStatus.
  s.schema_version.clear();
  StrictFields f(&*doc);
  f.Str("schema_version", s.schema_version);
  f.Str("state", s.state);
  f.OptStr("operation_id", s.operation_id);
  f.OptStr("target_version", s.target_version);
  f.OptStr("installed_version", s.installed_version);
  f.Str("next_action", s.next_action);
  f.Str("reason", s.reason);
  if (!f.Finish() || !ValidStatus(s)) return Fail(ErrInvalidRequest());
  // Presence only: null is a value here (the validator already refused it
  // for the four text members).
  if (doc->Members().size() != kKeys.size()) return Fail(ErrInvalidRequest());
  for (auto key : kKeys) {
    if (doc->Find(key) == nullptr) return Fail(ErrInvalidRequest());
  }
  return s;
}

Result<std::string> EncodeStatus(const Status& s) {
  if (!ValidStatus(s)) return Fail(ErrInvalidRequest());
  return EncodeFrame(StatusJSON(s));
}

// An invalid status returns before the writer is touched. The frame goes out in a single Write
// with no retry, so a caller that gets "short write" must assume that part of it is already out.
quinda::Status WriteStatus(ByteWriter& out, const Status& s) {
  auto frame = EncodeStatus(s);
  if (!frame) return Fail(frame.error());
  auto put = out.Write(frame->data(), frame->size());
  if (!put) return Fail(put.error());
  if (*put < frame->size()) return Fail("short write");
  return {};
}

}  // namespace quinda::maintenance

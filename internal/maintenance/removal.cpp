/*
 * Converts the removal session's three records to and from frames and enforces their rules in both
 * directions. Encoders validate before framing; decoders bind the members strictly and then apply
 * the same validation, so both ends accept the same records. Controls, and statuses decoded for a
 * running session, must also carry that session's operation identifier. Failures are all reported
 * as ErrInvalidRequest, without saying which rule was broken.
 */
#include "internal/maintenance/removal.hpp"

#include <algorithm>
#include <array>

#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/frame.hpp"
#include "internal/maintenance/patterns.hpp"
#include "internal/maintenance/request.hpp"
#include "internal/maintenance/strict_fields.hpp"

namespace quinda::maintenance {
namespace {

// These names must stay in step with RemovalRequestJSON, which writes them, and
// BindRemovalRequest, which reads them.
constexpr std::array<std::string_view, 7> kRequestKeys = {
    "schema_version", "action",           "operation_id",     "owner_uid",
    "caller",         "expected_version", "expected_manifest"};
constexpr std::array<std::string_view, 3> kControlKeys = {"schema_version", "action",
                                                          "operation_id"};
constexpr std::array<std::string_view, 6> kStatusKeys = {
    "schema_version", "state", "operation_id", "removed", "remaining", "next_action"};

constexpr std::array<std::string_view, 7> kRemovalStates = {
    "busy", "ready", "partial", "removed", "unknown", "not_removed", "unsupported"};
constexpr std::array<std::string_view, 7> kRemovalNextActions = {"none",
                                                                 "update_status",
                                                                 "manual_removal",
                                                                 "retry_uninstall",
                                                                 "close_connections",
                                                                 "verified_reinstall",
                                                                 "confirm_user_cleanup"};

// Accepts known phase names without repeats, in whatever order; an empty list passes.
bool validPhaseList(const std::vector<std::string>& list) {
  const auto& phases = RemovalPhases();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (std::find(phases.begin(), phases.end(), list[i]) == phases.end()) return false;
    // Comparing with the earlier entries only is enough to find a repeat. The cost grows with the
    // square of the length, which ValidateRemovalStatus limits to 8 beforehand.
    for (std::size_t j = 0; j < i; ++j) {
      if (list[j] == list[i]) return false;
    }
  }
  return true;
}

// An absent list comes out as an empty array, so the distinction is lost here. EncodeRemovalStatus
// refuses absent lists before it gets this far.
json::Value stringArray(const std::optional<std::vector<std::string>>& list) {
  json::Value::Array items;
  if (list) {
    for (const auto& s : *list) items.push_back(json::Value::String(s));
  }
  return json::Value::MakeArray(std::move(items));
}

}  // namespace

const std::vector<std::string_view>& RemovalPhases() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The names are also the vocabulary validPhaseList accepts for both status lists.
  static const std::vector<std::string_view> phases = {"support_files", "package_receipt",
                                                       "command", "helper", "maintenance_state"};
  return phases;
}

bool ValidStartedAt(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  for (char c : s) {
    // Plain char may be signed. The cast makes bytes from 128 up fail the upper bound on each
    // platform instead of turning negative.
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) return false;
  }
  return true;
}

quinda::Status ValidateRemovalRequest(const RemovalRequest& r) {
  if (r.schema_version != kRemovalSchema || r.action != "uninstall") {
    return Fail(ErrInvalidRequest());
  }
  if (!ValidOperationID(r.operation_id)) return Fail(ErrInvalidRequest());
  // Unsigned arithmetic: 0 wraps to the top, so root (and anything negative) fails.
  if (static_cast<uint64_t>(r.owner_uid) - 1 > static_cast<uint64_t>(kMaxOwnerUID - 1)) {
    return Fail(ErrInvalidRequest());
  }
  // The calling process must be fully named. This is also where a caller member left at its zero
  // values is refused.
  if (r.caller.pid <= 0 || !ValidStartedAt(r.caller.started_at)) return Fail(ErrInvalidRequest());
  if (!ValidVersion(r.expected_version) || !ValidDigest(r.expected_manifest)) {
    return Fail(ErrInvalidRequest());
  }
  return {};
}

json::Value RemovalRequestJSON(const RemovalRequest& r) {
  json::Value::Object caller;
  caller.emplace_back("pid", json::Value::Int(r.caller.pid));
  caller.emplace_back("started_at", json::Value::String(r.caller.started_at));
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(r.schema_version));
  m.emplace_back("action", json::Value::String(r.action));
  m.emplace_back("operation_id", json::Value::String(r.operation_id));
  m.emplace_back("owner_uid", json::Value::Int(r.owner_uid));
  m.emplace_back("caller", json::Value::MakeObject(std::move(caller)));
  m.emplace_back("expected_version", json::Value::String(r.expected_version));
  m.emplace_back("expected_manifest", json::Value::String(r.expected_manifest));
  return json::Value::MakeObject(std::move(m));
}

Result<std::string> EncodeRemovalRequest(const RemovalRequest& r) {
  // Uses the decoder's validator, so a request that breaks a rule is never framed.
  if (!ValidateRemovalRequest(r)) return Fail(ErrInvalidRequest());
  return EncodeFrame(RemovalRequestJSON(r));
}

bool BindRemovalRequest(const json::Value* v, RemovalRequest& r) {
  StrictFields f(v);
  f.Str("schema_version", r.schema_version);
  f.Str("action", r.action);
  f.Str("operation_id", r.operation_id);
  f.Int64("owner_uid", r.owner_uid);
  // Nested members are not counted: a missing one reads as its zero value and
  // the validator refuses it where zero is not allowed.
  StrictFields caller(f.Nested("caller"));
  caller.Int64("pid", r.caller.pid);
  caller.Str("started_at", r.caller.started_at);
  f.Str("expected_version", r.expected_version);
  f.Str("expected_manifest", r.expected_manifest);
  // The nested object is held to the same strictness as the outer one, so both must finish
  // cleanly.
  return caller.Finish() && f.Finish();
}

// The order matters: the frame is decoded, its members are bound, and only then are the values
// validated. A request is returned only when all three succeed.
Result<RemovalRequest> DecodeRemovalRequest(std::string_view frame) {
  auto doc = DecodeFields(frame, kRequestKeys);
  if (!doc) return Fail(ErrInvalidRequest());
  RemovalRequest r;
  if (!BindRemovalRequest(&*doc, r)) return Fail(ErrInvalidRequest());
  if (!ValidateRemovalRequest(r)) return Fail(ErrInvalidRequest());
  return r;
}

// Accepts just the two actions a control may carry; "uninstall" belongs to the opening request and
// is refused here.
Result<std::string> EncodeRemovalControl(std::string_view schema, std::string_view action,
                                         std::string_view operation_id) {
  if (schema != kRemovalSchema || !ValidOperationID(operation_id) ||
      (action != "abort" && action != "user_cleanup_verified")) {
    return Fail(ErrInvalidRequest());
  }
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(std::string(schema)));
  m.emplace_back("action", json::Value::String(std::string(action)));
  m.emplace_back("operation_id", json::Value::String(std::string(operation_id)));
  return EncodeFrame(json::Value::MakeObject(std::move(m)));
}

Result<RemovalControl> DecodeRemovalControl(std::string_view frame,
                                            std::string_view session_operation_id) {
  auto doc = DecodeFields(frame, kControlKeys);
  if (!doc) return Fail(ErrInvalidRequest());
  RemovalControl c;
  StrictFields f(&*doc);
  f.Str("schema_version", c.schema_version);
  f.Str("action", c.action);
  f.Str("operation_id", c.operation_id);
  // A well-formed control for another operation is refused, so it can't abort or confirm this
  // session.
  if (!f.Finish() || c.operation_id != session_operation_id) return Fail(ErrInvalidRequest());
  // Called only for its checks on schema, action and identifier; the frame it builds is thrown
  // away. This keeps the control rules in one place.
  if (!EncodeRemovalControl(c.schema_version, c.action, c.operation_id)) {
    return Fail(ErrInvalidRequest());
  }
  return c;
}

quinda::Status ValidateRemovalStatus(const RemovalStatus& s) {
  if (s.schema_version != kRemovalSchema || !ValidOperationID(s.operation_id)) {
    return Fail(ErrInvalidRequest());
  }
  // An absent list differs from an empty one: empty means no phases, absent means the record is
  // incomplete. This test must precede the ones below, which dereference both lists.
  if (!s.removed || !s.remaining || s.removed->size() > 8 || s.remaining->size() > 8) {
    return Fail(ErrInvalidRequest());
  }
  if (!OneOf(kRemovalStates, s.state) || !OneOf(kRemovalNextActions, s.next_action)) {
    return Fail(ErrInvalidRequest());
  }
  if (!validPhaseList(*s.removed) || !validPhaseList(*s.remaining)) {
    return Fail(ErrInvalidRequest());
  }
  // "removed" is a final answer, so nothing may remain and nothing may be left to do.
  if (s.state == "removed" && (!s.remaining->empty() || s.next_action != "none")) {
    return Fail(ErrInvalidRequest());
  }
  // "ready" is reported before any phase has run: the removed list must be empty and the next step
  // is the user cleanup confirmation.
  if (s.state == "ready" && (!s.removed->empty() || s.next_action != "confirm_user_cleanup")) {
    return Fail(ErrInvalidRequest());
  }
  return {};
}

json::Value RemovalStatusJSON(const RemovalStatus& s) {
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(s.schema_version));
  m.emplace_back("state", json::Value::String(s.state));
  m.emplace_back("operation_id", json::Value::String(s.operation_id));
  m.emplace_back("removed", stringArray(s.removed));
  m.emplace_back("remaining", stringArray(s.remaining));
  m.emplace_back("next_action", json::Value::String(s.next_action));
  return json::Value::MakeObject(std::move(m));
}

Result<std::string> EncodeRemovalStatus(const RemovalStatus& s) {
  if (!ValidateRemovalStatus(s)) return Fail(ErrInvalidRequest());
  return EncodeFrame(RemovalStatusJSON(s));
}

Result<RemovalStatus> DecodeRemovalStatus(std::string_view frame) {
  auto doc = DecodeFields(frame, kStatusKeys);
  if (!doc) return Fail(ErrInvalidRequest());
  RemovalStatus s;
  StrictFields f(&*doc);
  f.Str("schema_version", s.schema_version);
  f.Str("state", s.state);
  f.Str("operation_id", s.operation_id);
  f.StrList("removed", s.removed);
  f.StrList("remaining", s.remaining);
  f.Str("next_action", s.next_action);
  // Finish comes first, so the rules are applied only to a record whose members all bound.
  if (!f.Finish() || !ValidateRemovalStatus(s)) return Fail(ErrInvalidRequest());
  return s;
}

Result<RemovalStatus> DecodeRemovalStatus(std::string_view frame,
                                          std::string_view session_operation_id) {
  auto s = DecodeRemovalStatus(frame);
  // The first test guards the second, since a failed result holds no status to read an identifier
  // from.
  if (!s || s->operation_id != session_operation_id) return Fail(ErrInvalidRequest());
  return s;
}

}  // namespace quinda::maintenance

/*
 * Turns the user record into compact JSON and back. Encoding validates the request and status
 * first, then builds the object in a fixed key order and checks the size. Decoding goes from the
 * outside in: size and strict parse, the outer fields, the nested request, launcher and status,
 * and last the checks on the values themselves. A caller gets either a whole record or ErrState(),
 * never a partly filled one.
 */
#include "internal/macupdate/record.hpp"

#include "internal/json/write.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/strict_fields.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::macupdate {

bool finishedState(std::string_view state) {
  return state == "installed" || state == "not_installed" || state == "idle";
}

Result<std::string> encodeUserRecord(const userRecord& r) {
  // Nothing is written that the reader would refuse.
  if (!maintenance::ValidateRequest(r.request) || !maintenance::ValidStatus(r.status)) {
    return Fail(maintenance::ErrState());
  }
  json::Value::Object launcher;
  launcher.emplace_back("pid", json::Value::Int(r.launcher.pid));
  launcher.emplace_back("started_at", json::Value::String(r.launcher.started_at));
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(r.schema_version));
  m.emplace_back("request", maintenance::RequestJSON(r.request));
  m.emplace_back("manifest_digest", json::Value::String(r.manifest_digest));
  m.emplace_back("previous_version", json::Value::String(r.previous_version));
  m.emplace_back("created_at", json::Value::String(config::formatRFC3339Nano(r.created_at)));
  m.emplace_back("launcher", json::Value::MakeObject(std::move(launcher)));
  m.emplace_back("status", maintenance::StatusJSON(r.status));
  std::string bytes = json::Write(json::Value::MakeObject(std::move(m)));
  // The cap is inclusive and matches the reader's: 16384 bytes pass, 16385 do not.
  if (bytes.size() > kMaxUserRecord) return Fail(maintenance::ErrState());
  return bytes;
}

Result<userRecord> decodeUserRecord(std::string_view bytes) {
  json::Value doc;
  if (bytes.size() > kMaxUserRecord || !oauthprotocol::StrictDecode(bytes, doc) ||
      !doc.IsObject()) {
    return Fail(maintenance::ErrState());
  }
  userRecord r;
  // A new userRecord already carries the current schema name. Clearing it ensures that the
  // comparison below judges what the document said and not the default.
  r.schema_version.clear();
  r.status.schema_version.clear();
  std::string created;
  maintenance::StrictFields f(&doc);
  f.Str("schema_version", r.schema_version);
  const json::Value* request = f.Nested("request");
  f.Str("manifest_digest", r.manifest_digest);
  f.Str("previous_version", r.previous_version);
  f.Str("created_at", created);
  const json::Value* launcher = f.Nested("launcher");
  const json::Value* status = f.Nested("status");
  // The outer object must pass before the nested ones are read. The three nested pointers refer to
  // values inside doc, which therefore has to stay alive and unchanged until the last Finish.
  if (!f.Finish()) return Fail(maintenance::ErrState());

  maintenance::StrictFields rq(request);
  rq.Str("schema_version", r.request.schema_version);
  rq.Str("action", r.request.action);
  rq.Str("operation_id", r.request.operation_id);
  rq.Str("version", r.request.version);
  rq.Str("sha256", r.request.sha256);
  rq.Int64("size", r.request.size);
  rq.Int64("owner_uid", r.request.owner_uid);
  maintenance::StrictFields ln(launcher);
  ln.Int64("pid", r.launcher.pid);
  ln.Str("started_at", r.launcher.started_at);
  maintenance::StrictFields st(status);
  st.Str("schema_version", r.status.schema_version);
  st.Str("state", r.status.state);
  st.OptStr("operation_id", r.status.operation_id);
  st.OptStr("target_version", r.status.target_version);
  st.OptStr("installed_version", r.status.installed_version);
  st.Str("next_action", r.status.next_action);
  st.Str("reason", r.status.reason);
  if (!rq.Finish() || !ln.Finish() || !st.Finish()) return Fail(maintenance::ErrState());

  auto when = config::parseRFC3339(created);
  // Well-formed fields can still be refused here. A valid request with an action other than
  // "update" does not belong in this record, a parsable time such as 0001-01-01T00:00:00Z counts
  // as unset, and a digest of 63 characters is too short.
  if (r.schema_version != kUserRecordSchema || !maintenance::ValidateRequest(r.request) ||
      r.request.action != "update" || !when || config::isZeroTime(*when) ||
      r.manifest_digest.size() != 64 || !maintenance::ValidStatus(r.status)) {
    return Fail(maintenance::ErrState());
  }
  r.created_at = *when;
  return r;
}

}  // namespace quinda::macupdate

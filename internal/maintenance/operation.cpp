// The update operation record and the status each caller sees for it.
#include <array>
#include <ctime>

#include "internal/base/utc_time.hpp"
#include "internal/json/write.hpp"
#include "internal/maintenance/engine.hpp"
#include "internal/maintenance/errors.hpp"
#include "internal/maintenance/machine_fs.hpp"
#include "internal/maintenance/patterns.hpp"
#include "internal/maintenance/statefile.hpp"
#include "internal/maintenance/strict_fields.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::maintenance {
namespace {

// decodeOperation refuses a record whose phase is not listed here. Of the seven, only "installed"
// and "not_installed" end an operation; see terminalPhase.
constexpr std::array<std::string_view, 7> kPhases = {
    "fetching", "verified", "installing", "verifying", "installed", "not_installed", "unknown"};
// The reasons statusFor passes on to the owner as they stand; it replaces other text with
// "process_unknown".
constexpr std::array<std::string_view, 5> kUnknownReasons = {
    "inspection_failed", "verification_failed", "state_unavailable", "process_unknown",
    "process_active"};

json::Value installedJSON(const Installed& i) {
  json::Value::Object m;
  m.emplace_back("version", json::Value::String(i.version));
  m.emplace_back("manifest_digest", json::Value::String(i.manifest_digest));
  m.emplace_back("verified", json::Value::Bool(i.verified));
  return json::Value::MakeObject(std::move(m));
}

json::Value packageJSON(const Package& p) {
  json::Value::Object m;
  m.emplace_back("version", json::Value::String(p.version));
  m.emplace_back("sha256", json::Value::String(p.sha256));
  m.emplace_back("size", json::Value::Int(p.size));
  m.emplace_back("manifest_digest", json::Value::String(p.manifest_digest));
  m.emplace_back("path", json::Value::String(p.path));
  return json::Value::MakeObject(std::move(m));
}

// Serves both the helper and the installer. An installer that was never set is written as pid 0
// with an empty start time, a pair decodeOperation accepts.
json::Value identityJSON(const ProcessIdentity& id) {
  json::Value::Object m;
  m.emplace_back("pid", json::Value::Int(id.pid));
  m.emplace_back("started_at", json::Value::String(id.started_at));
  return json::Value::MakeObject(std::move(m));
}

// Binds shape only. Whether the version, digest and verified flag are acceptable is decided later
// by validInstalled.
bool bindInstalled(const json::Value* v, Installed& out) {
  StrictFields f(v);
  f.Str("version", out.version);
  f.Str("manifest_digest", out.manifest_digest);
  f.Bool("verified", out.verified);
  return f.Finish();
}

bool bindPackage(const json::Value* v, Package& out) {
  StrictFields f(v);
  f.Str("version", out.version);
  f.Str("sha256", out.sha256);
  f.Int64("size", out.size);
  f.Str("manifest_digest", out.manifest_digest);
  f.Str("path", out.path);
  return f.Finish();
}

bool bindIdentity(const json::Value* v, ProcessIdentity& out) {
  StrictFields f(v);
  f.Int64("pid", out.pid);
  f.Str("started_at", out.started_at);
  return f.Finish();
}

// Content is not judged here; decodeOperation passes the bound request to ValidateRequest and also
// insists on the "update" action.
bool bindRequest(const json::Value* v, Request& out) {
  StrictFields f(v);
  f.Str("schema_version", out.schema_version);
  f.Str("action", out.action);
  f.Str("operation_id", out.operation_id);
  f.Str("version", out.version);
  f.Str("sha256", out.sha256);
  f.Int64("size", out.size);
  f.Int64("owner_uid", out.owner_uid);
  return f.Finish();
}

bool isDigits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Callers must have run isDigits first, since other characters would be folded into the sum. The
// longest input is a nine-digit fraction, and 999999999 still fits a 32-bit int.
int num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

// "unknown" is not terminal: such an operation still counts as in progress for other callers and
// can be reconciled by its owner.
bool terminalPhase(std::string_view phase) {
  return phase == "installed" || phase == "not_installed";
}

bool validIdentity(const ProcessIdentity& id) {
  return id.pid > 0 && ValidStartedAt(id.started_at);
}

// A record with verified false fails even when its version and digest are well formed.
bool validInstalled(const Installed& i) {
  return i.verified && ValidVersion(i.version) && ValidDigest(i.manifest_digest);
}

// Both sides must be valid first, so two default-constructed records do not count as the same
// installation although their fields are equal.
bool sameInstalled(const Installed& a, const Installed& b) {
  return validInstalled(a) && validInstalled(b) && a.version == b.version &&
         a.manifest_digest == b.manifest_digest;
}

// Ties a package to the request that asked for it and to the staging folder.
bool validPackage(const Package& p, const Request& r, const std::string& staging) {
  if (p.version != r.version || p.sha256 != r.sha256 || p.size != r.size) return false;
  if (!ValidDigest(p.manifest_digest) || !IsCleanAbsolute(p.path)) return false;
  auto slash = p.path.rfind('/');
  // The file must lie directly in staging, compared as text. With staging "/a/b", the path
  // "/a/b/x" gives "/a/b" and passes, while "/a/b/c/x" gives "/a/b/c" and fails.
  return slash != std::string::npos && p.path.substr(0, slash) == staging;
}

Status statusFor(const Operation& op, int64_t caller) {
  const std::string& phase = op.phase;
  // Another user learns only whether an operation is running. Returning here keeps the operation
  // identifier, versions and reason out of that answer.
  if (caller != op.owner_uid) {
    return terminalPhase(phase) ? PlainStatus("idle", "none", "no_operation")
                                : PlainStatus("busy", "status", "in_progress");
  }
  Status s;
  if (phase == "fetching" || phase == "verified" || phase == "verifying") {
    s = PlainStatus("pending", "status", "in_progress");
  } else if (phase == "installing") {
    s = PlainStatus("installing", "status", "in_progress");
  } else if (phase == "installed") {
    s = PlainStatus("installed", "none", "verified");
  } else if (phase == "not_installed") {
    s = PlainStatus("not_installed", "manual_install", "unchanged");
  } else {
    // Takes the "unknown" phase and anything else not matched above. This is the only branch that
    // reads the stored reason.
    s = PlainStatus("unknown", "reconcile",
                    OneOf(kUnknownReasons, op.reason) ? op.reason : "process_unknown");
  }
  // Only the owner gets this far, so these details may be filled in for whichever state was
  // chosen.
  s.operation_id = op.request.operation_id;
  s.target_version = op.request.version;
  if (op.observed) s.installed_version = op.observed->version;
  return s;
}

// Starts from statusFor and overrides the outcome for an owner whose operation has not ended. In
// phase "installing" the owner gets "unknown" with "reconcile" instead of "installing", but keeps
// the identifier and versions. Other callers and ended operations get the statusFor answer
// unchanged.
Status blockedStatus(const Operation& op, int64_t caller) {
  Status s = statusFor(op, caller);
  if (caller == op.owner_uid && !terminalPhase(op.phase)) {
    s.state = "unknown";
    s.next_action = "reconcile";
    s.reason = "process_unknown";
  }
  return s;
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  return utctime::Format(t);
}

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  // Only the form formatTime writes: the helper reads its own records.
  if (s.size() < 20 || s.back() != 'Z' || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!isDigits(s.substr(0, 4), 4) || !isDigits(s.substr(5, 2), 2) ||
      !isDigits(s.substr(8, 2), 2) || !isDigits(s.substr(11, 2), 2) ||
      !isDigits(s.substr(14, 2), 2) || !isDigits(s.substr(17, 2), 2)) {
    return std::nullopt;
  }
  int64_t frac = 0;
  // Whatever stands between the seconds and the final 'Z'. For a text of 23 characters ending in
  // "05.25Z" this is 23 - 20 = 3 characters, ".25".
  std::string_view rest = s.substr(19, s.size() - 20);
  if (!rest.empty()) {
    // A fraction is a dot and one to nine digits, so a lone dot is refused and num cannot overflow
    // below.
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10 ||
        !isDigits(rest.substr(1), rest.size() - 1)) {
      return std::nullopt;
    }
    std::string digits(rest.substr(1));
    // Padding on the right turns the digits into nanoseconds: "25" becomes "250000000", a quarter
    // of a second. Without it the same text would count as 25 nanoseconds.
    digits.resize(9, '0');
    frac = num(digits);
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from zero.
  tm.tm_year = num(s.substr(0, 4)) - 1900;
  tm.tm_mon = num(s.substr(5, 2)) - 1;
  tm.tm_mday = num(s.substr(8, 2));
  tm.tm_hour = num(s.substr(11, 2));
  tm.tm_min = num(s.substr(14, 2));
  tm.tm_sec = num(s.substr(17, 2));
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, matching the 'Z'. mktime would apply the machine's local zone
  // and shift the result.
  std::time_t secs = ::timegm(&tm);
  // The cast drops digits finer than the clock's own tick, so on a clock that counts microseconds
  // the last three of nine digits are lost.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
}

// Checks only the size of the result; the rules between fields are enforced by decodeOperation
// when the record is read back. A member added here must be bound there too.
Result<std::string> encodeOperation(const Operation& op) {
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(op.schema_version));
  m.emplace_back("request", RequestJSON(op.request));
  m.emplace_back("owner_uid", json::Value::Int(op.owner_uid));
  m.emplace_back("previous", installedJSON(op.previous));
  // An absent observation or package is written as null, so both keys appear in each record.
  m.emplace_back("observed", op.observed ? installedJSON(*op.observed) : json::Value::Null());
  m.emplace_back("package", op.package ? packageJSON(*op.package) : json::Value::Null());
  m.emplace_back("phase", json::Value::String(op.phase));
  m.emplace_back("reason", json::Value::String(op.reason));
  m.emplace_back("helper", identityJSON(op.helper));
  m.emplace_back("installer", identityJSON(op.installer));
  m.emplace_back("updated_at", json::Value::String(formatTime(op.updated_at)));
  std::string out = json::Write(json::Value::MakeObject(std::move(m)));
  // Applies the state file's size limit before anything is handed back for storing. Empty output
  // counts as a failure too.
  if (out.empty() || out.size() > kStateFileCap) return Fail(ErrState());
  return out;
}

// Works in two passes: first the members are bound to fields, then the values are checked alone
// and against each other. Each failure gives the same ErrState, so callers can't tell a malformed
// record from a contradictory one.
Result<Operation> decodeOperation(std::string_view bytes, const std::string& staging) {
  json::Value doc;
  if (!oauthprotocol::StrictDecode(bytes, doc) || !doc.IsObject()) return Fail(ErrState());
  Operation op;
  std::string updated;
  StrictFields f(&doc);
  f.Str("schema_version", op.schema_version);
  // ok gathers the results of the nested binders. In the lines below the binder stands left of &&,
  // so it runs even after an earlier one failed.
  bool ok = bindRequest(f.Nested("request"), op.request);
  f.Int64("owner_uid", op.owner_uid);
  ok = bindInstalled(f.Nested("previous"), op.previous) && ok;
  if (const json::Value* v = f.Nested("observed")) {
    // The optional is filled before binding so that there is an object to bind into; otherwise it
    // stays empty, which the checks below treat as "not observed".
    op.observed.emplace();
    ok = bindInstalled(v, *op.observed) && ok;
  }
  if (const json::Value* v = f.Nested("package")) {
    op.package.emplace();
    ok = bindPackage(v, *op.package) && ok;
  }
  f.Str("phase", op.phase);
  f.Str("reason", op.reason);
  ok = bindIdentity(f.Nested("helper"), op.helper) && ok;
  ok = bindIdentity(f.Nested("installer"), op.installer) && ok;
  f.Str("updated_at", updated);
  // Finish has to wait until each member has been asked for, because it judges the object against
  // the members read.
  if (!f.Finish() || !ok) return Fail(ErrState());

  auto at = parseTime(updated);
  // A time of exactly zero since the epoch is treated as no time at all.
  if (!at || at->time_since_epoch().count() == 0) return Fail(ErrState());
  op.updated_at = *at;
  // The installer may be wholly unset, but not half set: pid 0 with a start time is not
  // zero_installer and then fails validIdentity. The helper gets no such exception.
  const bool zero_installer = op.installer.pid == 0 && op.installer.started_at.empty();
  // The last condition demands an observation for both terminal phases. The "installed" check
  // after this block relies on that when it reads op.observed without testing it.
  if (op.schema_version != kOperationSchema || !ValidateRequest(op.request) ||
      op.request.action != "update" || op.owner_uid < 0 || !validInstalled(op.previous) ||
      !validIdentity(op.helper) || !OneOf(kPhases, op.phase) ||
      (!zero_installer && !validIdentity(op.installer)) ||
      (op.package && !validPackage(*op.package, op.request, staging)) ||
      (op.observed && !validInstalled(*op.observed)) || (terminalPhase(op.phase) && !op.observed)) {
    return Fail(ErrState());
  }
  // Success must be backed by evidence: the observed version is the requested one and the observed
  // manifest is the package's. A request for 1.4.0 with 1.3.9 observed can't be recorded as
  // "installed".
  if (op.phase == "installed" && (!op.package || op.observed->version != op.request.version ||
                                  op.observed->manifest_digest != op.package->manifest_digest)) {
    return Fail(ErrState());
  }
  return op;
}

}  // namespace quinda::maintenance

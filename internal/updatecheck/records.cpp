/*
 * Turns the status, cache and settings records into JSON and reads the last two back. Encoders
 * build an ordered member list, so the output order is that of the emplace_back calls. Decoders
 * check the size first, then strict JSON, then member names and values, and turn each failure into
 * ErrAccess without saying which rule broke. The feed inside a cache goes through FeedJSON and
 * DecodeFeed, so its rules live in one place.
 */
#include "internal/updatecheck/records.hpp"

#include "internal/json/write.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::updatecheck {
namespace {

json::Value optionalString(const std::optional<std::string>& s) {
  return s ? json::Value::String(*s) : json::Value::Null();
}

json::Value optionalTime(const std::optional<Instant>& t) {
  return t ? json::Value::String(config::formatRFC3339Nano(*t)) : json::Value::Null();
}

// A stored date-time: any RFC 3339 text but the zero instant.
std::optional<Instant> readTime(const json::Value& v) {
  if (!v.IsString()) return std::nullopt;
  auto t = config::readRFC3339(v.Str(), config::FractionDigits::kAny);
  if (!t || config::isZeroTime(t->instant)) return std::nullopt;
  return t->instant;
}

// Finds unknown names but not missing ones, which the decoders check through Find or the member
// count.
bool onlyKeys(const json::Value& obj, std::initializer_list<std::string_view> keys) {
  for (const auto& [k, v] : obj.Members()) {
    bool known = false;
    for (auto key : keys) known = known || k == key;
    if (!known) return false;
  }
  return true;
}

}  // namespace

// Built on first use and kept until the program ends, so a caller may hold the reference; the same
// goes for the three errors below.
const Error& ErrAccess() {
  static const Error e = Error::Msg("update settings or cache could not be accessed");
  return e;
}

const Error& ErrBusy() {
  static const Error e = Error::Msg("another release check is in progress");
  return e;
}

const Error& ErrUnavailable() {
  static const Error e = Error::Msg("release information is unavailable; try again later");
  return e;
}

const Error& ErrChecksValue() {
  static const Error e = Error::Msg("checks must be auto or manual");
  return e;
}

// Unset optional values appear as null, but the first three members are left out altogether when
// empty or false.
json::Value StatusJSON(const Status& s) {
  json::Value::Object m;
  if (!s.ExpectedSHA256.empty()) {
    m.emplace_back("expected_sha256", json::Value::String(s.ExpectedSHA256));
  }
  if (s.RestartRequired) m.emplace_back("restart_required", json::Value::Bool(true));
  if (!s.OperationState.empty()) {
    m.emplace_back("operation_state", json::Value::String(s.OperationState));
  }
  m.emplace_back("schema_version", json::Value::String(s.SchemaVersion));
  m.emplace_back("state", json::Value::String(s.State));
  m.emplace_back("running_version", json::Value::String(s.RunningVersion));
  m.emplace_back("installed_version", optionalString(s.InstalledVersion));
  m.emplace_back("latest_version", optionalString(s.LatestVersion));
  m.emplace_back("checked_at", optionalString(s.CheckedAt));
  m.emplace_back("fresh", json::Value::Bool(s.Fresh));
  m.emplace_back("eligibility", json::Value::String(s.Eligibility));
  m.emplace_back("reason", json::Value::String(s.Reason));
  m.emplace_back("release_notes", optionalString(s.ReleaseNotes));
  m.emplace_back("apply_capability", json::Value::Bool(s.ApplyCapability));
  m.emplace_back("next_action", json::Value::String(s.NextAction));
  return json::Value::MakeObject(std::move(m));
}

// Does not check the limits that DecodeCache applies; the caller must keep to them, or the saved
// text can't be read back. With 33 notices, for example, encoding works and decoding fails.
std::string EncodeCache(const Cache& c) {
  json::Value::Object notices;
  for (const auto& [version, at] : c.Notices) {  // std::map: sorted by bytes
    notices.emplace_back(version, json::Value::String(config::formatRFC3339Nano(at)));
  }
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(c.SchemaVersion));
  m.emplace_back("last_attempt", optionalTime(c.LastAttempt));
  m.emplace_back("checked_at", optionalTime(c.CheckedAt));
  m.emplace_back("failed", json::Value::Bool(c.Failed));
  m.emplace_back("feed", c.feed ? FeedJSON(*c.feed) : json::Value::Null());
  m.emplace_back("notices", json::Value::MakeObject(std::move(notices)));
  return json::Write(json::Value::MakeObject(std::move(m)));
}

Result<Cache> DecodeCache(std::string_view bytes) {
  if (bytes.size() > kMaxCacheBytes) return Fail(ErrAccess());
  json::Value doc;
  if (!oauthprotocol::StrictDecode(bytes, doc) || !doc.IsObject()) return Fail(ErrAccess());
  if (!onlyKeys(doc,
                {"schema_version", "last_attempt", "checked_at", "failed", "feed", "notices"})) {
    return Fail(ErrAccess());
  }
  Cache c;
  const json::Value* schema = doc.Find("schema_version");
  if (schema == nullptr || !schema->IsString() || schema->Str() != kCacheSchema) {
    return Fail(ErrAccess());
  }
  // A missing or null time leaves the field unset, while text that is no date-time, or is the zero
  // instant, refuses the whole cache.
  for (auto [key, field] :
       {std::pair{"last_attempt", &c.LastAttempt}, {"checked_at", &c.CheckedAt}}) {
    const json::Value* v = doc.Find(key);
    if (v == nullptr || v->IsNull()) continue;
    auto t = readTime(*v);
    if (!t) return Fail(ErrAccess());
    *field = *t;
  }
  if (const json::Value* failed = doc.Find("failed"); failed != nullptr && !failed->IsNull()) {
    if (!failed->IsBool()) return Fail(ErrAccess());
    c.Failed = failed->AsBool();
  }
  // DecodeFeed takes bytes, so the parsed value is written back to text first; the feed's own size
  // limit then applies to that text and not to the stored spelling.
  if (const json::Value* feed = doc.Find("feed"); feed != nullptr && !feed->IsNull()) {
    // The stored feed passes the very decoder a downloaded one did.
    auto decoded = DecodeFeed(json::Write(*feed));
    if (!decoded) return Fail(ErrAccess());
    c.feed = std::move(*decoded);
  }
  // A feed needs both times, and checked_at needs a feed. last_attempt may stand alone, which is
  // how a cache looks when a check was tried but no feed is stored.
  if (c.feed && (!c.LastAttempt || !c.CheckedAt)) return Fail(ErrAccess());
  if (!c.feed && c.CheckedAt) return Fail(ErrAccess());
  const json::Value* notices = doc.Find("notices");
  // Unlike the times, failed and feed, notices must be present and an object, even when it is
  // empty.
  if (notices == nullptr || !notices->IsObject() || notices->Members().size() > kMaxNotices) {
    return Fail(ErrAccess());
  }
  for (const auto& [version, at] : notices->Members()) {
    auto t = readTime(at);
    if (!parseVersion(version) || !t) return Fail(ErrAccess());
    c.Notices[version] = *t;
  }
  return c;
}

json::Value SettingsJSON(const Settings& s) {
  json::Value::Object m;
  m.emplace_back("schema_version", json::Value::String(s.SchemaVersion));
  m.emplace_back("checks", json::Value::String(s.Checks));
  if (s.AgentUpdates) m.emplace_back("agent_updates", json::Value::Bool(true));
  return json::Value::MakeObject(std::move(m));
}

std::string EncodeSettings(const Settings& s) {
  return json::Write(SettingsJSON(s));
}

Result<Settings> DecodeSettings(std::string_view bytes) {
  if (bytes.size() > kMaxSettingsBytes) return Fail(ErrAccess());
  json::Value doc;
  if (!oauthprotocol::StrictDecode(bytes, doc) || !doc.IsObject()) return Fail(ErrAccess());
  const auto n = doc.Members().size();
  // Two required names plus one optional give 2 or 3 members, so the count refuses a short
  // document before its values are read.
  if (n < 2 || n > 3 || !onlyKeys(doc, {"schema_version", "checks", "agent_updates"})) {
    return Fail(ErrAccess());
  }
  Settings s;
  const json::Value* schema = doc.Find("schema_version");
  const json::Value* checks = doc.Find("checks");
  if (schema == nullptr || !schema->IsString() || schema->Str() != kSettingsSchema ||
      checks == nullptr || !checks->IsString() ||
      (checks->Str() != "auto" && checks->Str() != "manual")) {
    return Fail(ErrAccess());
  }
  s.Checks = checks->Str();
  // A false written out is accepted and reads the same as a missing member; null is refused,
  // unlike for the cache's optional members.
  if (const json::Value* agent = doc.Find("agent_updates")) {
    if (!agent->IsBool()) return Fail(ErrAccess());
    s.AgentUpdates = agent->AsBool();
  }
  return s;
}

}  // namespace quinda::updatecheck

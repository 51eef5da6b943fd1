// The last OAuth refresh failure of a saved login, kept as one small keychain
// item so that `auth status`, `auth doctor` and agent connections can say
// what went wrong without repeating the refresh. The record holds no token,
// no text from the service and no free text: a stage, a category from a fixed
// vocabulary, an outcome, two HTTP statuses and a correlation identifier of
// restricted form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/vault.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::auth {

inline constexpr std::string_view kOAuthFailureSchema = "quinda.oauth-refresh-failure.v1";
inline constexpr std::size_t kMaxOAuthFailureBytes = 2048;

inline constexpr std::string_view kFailureRecordNone = "none";
inline constexpr std::string_view kFailureRecordUnavailable = "unavailable";
inline constexpr std::string_view kFailureRecordAvailable = "available";

struct OAuthFailureRecord {
  std::string SchemaVersion;
  std::string RecordedAt;  // RFC 3339, UTC, whole seconds, "Z"
  std::string Stage;       // "exchange", "verification" or "persistence"
  std::string Category;
  std::string Outcome;  // "not_sent", "confirmed_rejected" or "outcome_unknown"
  int64_t HTTPStatus = 0;
  int64_t UpstreamStatus = 0;
  std::string CorrelationID;

  friend bool operator==(const OAuthFailureRecord&, const OAuthFailureRecord&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    using R = OAuthFailureRecord;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        Field("schema_version", &R::SchemaVersion), Field("recorded_at", &R::RecordedAt),
        Field("stage", &R::Stage), Field("category", &R::Category), Field("outcome", &R::Outcome),
        Field("http_status", &R::HTTPStatus, o), Field("upstream_status", &R::UpstreamStatus, o),
        Field("correlation_id", &R::CorrelationID, o));
  }
};

// What the diagnostic reader found.
struct OAuthFailureReport {
  std::string RecordStatus;  // "none", "unavailable" or "available"
  std::optional<OAuthFailureRecord> LastFailure;

  friend bool operator==(const OAuthFailureReport&, const OAuthFailureReport&) = default;

  static constexpr auto json_fields() {
    using json::Field;
    using R = OAuthFailureReport;
    return json::Fields(Field("record_status", &R::RecordStatus),
                        Field("last_failure", &R::LastFailure, json::kOmitEmpty));
  }
};

// Reduces a refresh error to a record stamped with the clock's current second.
// Never fails: an error without any record gives "exchange_unknown".
OAuthFailureRecord oauthFailureFromError(const Error& err,
                                         const WallClock& clock = SystemWallClock());

// Every rule of the record's fields.
bool validOAuthFailure(const OAuthFailureRecord& record);

// Reduces, validates, writes and reads back the login's failure item. The
// read-back decides: a write that reported failure but landed counts as saved.
Status recordOAuthFailureWithVault(Vault* vault, std::string_view profile, const Error& err,
                                   const WallClock& clock = SystemWallClock());

// Records err (when set) as the login's last refresh failure. When that fails,
// err becomes a copy of its first error record whose cause is the whole error
// and whose upstream details say {"diagnostic_recorded": false, "refresh_error":
// the earlier details}; code, message, exit code and outcome stay.
void retainOAuthFailure(Vault* vault, std::string_view profile, Error& err,
                        const WallClock& clock = SystemWallClock());

// Reads the login's failure item. Never fails: every problem is "unavailable".
OAuthFailureReport oauthRefreshDiagnosticWithVault(Vault* vault, std::string_view profile);

// The correlation identifier rule: 8 to 128 ASCII letters, digits, "-" or "_".
bool validOAuthCorrelationID(std::string_view id);

}  // namespace quinda::auth

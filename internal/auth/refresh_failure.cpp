/*
 * Reduces a refresh error to a small record of fixed vocabulary, stores it in the vault under the
 * profile's failure account, and reads it back for diagnostics. The reduction takes stage,
 * category and outcome from the first error record, then walks the wrapped errors for statuses, a
 * correlation identifier and upstream codes that can sharpen the category. The writer and the
 * reader apply the same validation and size limit, so a stored item that breaks a rule is reported
 * as unavailable and not shown. When saving fails, the error handed back to the caller is
 * annotated instead.
 */
#include "internal/auth/refresh_failure.hpp"

#include <array>
#include <chrono>
#include <deque>

#include "internal/auth/layout.hpp"
#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/config/rfc3339.hpp"
#include "internal/oauthprotocol/strict.hpp"

namespace quinda::auth {

namespace {

// The walk for statuses, trace and upstream codes stops here, so a long
// chain cannot make the reduction expensive.
constexpr std::size_t kMaxExaminedErrors = 16;

// These three lists are what validation accepts. A value newly assigned in the classification
// below must be added here too, or the record is refused before it is written.
constexpr std::array<std::string_view, 3> kStages = {"exchange", "verification", "persistence"};
constexpr std::array<std::string_view, 12> kCategories = {"exchange_unknown",
                                                          "connection_unavailable",
                                                          "canceled",
                                                          "response_invalid",
                                                          "rate_limited",
                                                          "invalid_grant",
                                                          "invalid_scope",
                                                          "invalid_client",
                                                          "account_mismatch",
                                                          "scope_mismatch",
                                                          "identity_verification_failed",
                                                          "persistence_failed"};
constexpr std::array<std::string_view, 3> kOutcomes = {"not_sent", "confirmed_rejected",
                                                       "outcome_unknown"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Zero stands for "no status" and is left out of the JSON, so it is valid in a record.
bool validStatus(int64_t status) {
  return status == 0 || (status >= 100 && status <= 599);
}
// Unlike validStatus this refuses zero, so an error without a status does not take the place of a
// later one that has it.
bool answerStatus(int64_t status) {
  return status >= 100 && status <= 599;
}

struct Upstream {
  std::optional<std::string> code;
  int64_t status = 0;
};

// The token service's error code (and, in the text-to-any form, its status)
// as the refresh code stores them in a record's upstream details.
Upstream upstreamOf(const clierr::Error& r) {
  Upstream out;
  // Missing or non-object details give an empty result, which changes nothing in the record.
  if (!r.Upstream || !r.Upstream->IsObject()) return out;
  if (const json::Value* code = r.Upstream->Find("error"); code != nullptr && code->IsString()) {
    out.code = code->Str();
  }
  if (const json::Value* status = r.Upstream->Find("http_status");
      status != nullptr && status->IsNumber()) {
    // A number that is no 64-bit integer or lies outside 100 to 599 is dropped, and so is a status
    // given as text.
    if (auto n = status->AsInt64(); n && answerStatus(*n)) out.status = *n;
  }
  return out;
}

// Rounds down to the whole second, as the record's time format has no fraction: 22:13:40.9 becomes
// 22:13:40.
std::string nowText(const WallClock& clock) {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return config::formatRFC3339Seconds(seconds);
}

// Stage and category from the first record's code; the first rule that
// holds decides.
void classifyCode(std::string_view code, OAuthFailureRecord& out) {
  // Order matters, since a code can match several rules. "credential_scope_missing" contains
  // "scope" and also starts with "credential_"; the scope rule comes first, so it is a
  // verification failure and not a persistence one.
  if (contains(code, "account_mismatch")) {
    out.Stage = "verification", out.Category = "account_mismatch";
  } else if (contains(code, "scope")) {
    out.Stage = "verification", out.Category = "scope_mismatch";
  } else if (contains(code, "verification") || contains(code, "identity")) {
    out.Stage = "verification", out.Category = "identity_verification_failed";
  } else if (code.starts_with("credential_") || contains(code, "persistence") ||
             contains(code, "journal") || contains(code, "config_activation")) {
    out.Stage = "persistence", out.Category = "persistence_failed";
  } else if (code == "oauth_refresh_unavailable") {
    // From here on the rules set the category alone and rely on the caller having set the stage to
    // "exchange". A code that matches no rule keeps "exchange_unknown".
    out.Category = "connection_unavailable";
  } else if (code == "oauth_refresh_canceled") {
    out.Category = "canceled";
  } else if (contains(code, "response_")) {
    out.Category = "response_invalid";
  }
}

// Sharpens the category with the service's own code. Once the stage is verification or
// persistence, the exchange itself is not what failed, so the upstream code must not replace the
// category. Codes not named here are ignored, which keeps text from the service out of the record.
void refineFromUpstream(std::string_view code, OAuthFailureRecord& out) {
  if (out.Stage != "exchange") return;
  if (code == "rate_limited" || code == "invalid_grant" || code == "invalid_scope" ||
      code == "invalid_client" || code == "connection_unavailable") {
    out.Category = std::string(code);
  } else if (code == "request_canceled") {
    out.Category = "canceled";
  } else if (code == "response_invalid" || code == "response_unreadable") {
    out.Category = "response_invalid";
  }
}

}  // namespace

bool validOAuthCorrelationID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Starts from the most cautious values, so whatever the error does not settle stays unknown. The
// result passes validOAuthFailure because each later assignment is either a listed word or a
// checked value.
OAuthFailureRecord oauthFailureFromError(const Error& err, const WallClock& clock) {
  OAuthFailureRecord out;
  out.SchemaVersion = std::string(kOAuthFailureSchema);
  out.RecordedAt = nowText(clock);
  out.Stage = "exchange";
  out.Category = "exchange_unknown";
  out.Outcome = "outcome_unknown";

  if (const clierr::Error* first = clierr::Find(err); first != nullptr) {
    classifyCode(first->Code, out);
    // Other outcomes, such as "confirmed" or an empty one, are not in the record's vocabulary and
    // leave "outcome_unknown" in place.
    if (first->Outcome == clierr::OutcomeNotSent ||
        first->Outcome == clierr::OutcomeConfirmedRejected) {
      out.Outcome = first->Outcome;
    }
  }

  // Breadth first over what each error wraps, every member of a joined error
  // included.
  std::deque<const ErrorNode*> queue;
  // The queue holds plain pointers into the chain that err keeps alive, so they are valid only
  // during this call.
  if (err.Node() != nullptr) queue.push_back(err.Node());
  std::size_t examined = 0;
  // Wrappers without a record count towards the limit too. A record under 15 wrappers is the 16th
  // error and is still examined; under 16 wrappers its status and trace are missed, though its
  // code was already used above.
  while (!queue.empty() && examined < kMaxExaminedErrors) {
    const ErrorNode* node = queue.front();
    queue.pop_front();
    ++examined;
    if (const auto* r = dynamic_cast<const clierr::Error*>(node); r != nullptr) {
      // The first usable value wins for the statuses and the trace: an unusable one leaves the
      // field empty for a deeper error to fill.
      if (out.HTTPStatus == 0 && answerStatus(r->HTTPStatus)) out.HTTPStatus = r->HTTPStatus;
      if (out.CorrelationID.empty() && validOAuthCorrelationID(r->TraceID)) {
        out.CorrelationID = r->TraceID;
      }
      Upstream up = upstreamOf(*r);
      if (out.UpstreamStatus == 0 && up.status != 0) out.UpstreamStatus = up.status;
      // Here the last recognised code wins, the reverse of the fields above: an outer
      // "invalid_grant" with an inner "rate_limited" ends as "rate_limited".
      if (up.code) refineFromUpstream(*up.code, out);
    }
    for (std::size_t i = 0, count = node->CauseCount(); i < count; ++i) {
      if (const ErrorNode* next = node->CauseAt(i); next != nullptr) queue.push_back(next);
    }
  }
  return out;
}

// Also guards the reader, where the fields come from stored text and may hold anything, for
// instance an HTTP status of 600.
bool validOAuthFailure(const OAuthFailureRecord& r) {
  return r.SchemaVersion == kOAuthFailureSchema && config::canonicalRFC3339Seconds(r.RecordedAt) &&
         oneOf(kStages, r.Stage) && oneOf(kCategories, r.Category) && oneOf(kOutcomes, r.Outcome) &&
         validStatus(r.HTTPStatus) && validStatus(r.UpstreamStatus) &&
         (r.CorrelationID.empty() || validOAuthCorrelationID(r.CorrelationID));
}

Status recordOAuthFailureWithVault(Vault* vault, std::string_view profile, const Error& err,
                                   const WallClock& clock) {
  if (vault == nullptr || !config::ValidateProfileName(profile) || !err) {
    return Fail("invalid diagnostic input");
  }
  OAuthFailureRecord record = oauthFailureFromError(err, clock);
  if (!validOAuthFailure(record)) return Fail("invalid diagnostic metadata");
  const std::string text = json::EncodeText(record);
  if (text.size() > kMaxOAuthFailureBytes) return Fail("invalid diagnostic size");

  const std::string account = oauthRefreshFailureAccount(profile);
  // A failed write is not returned yet, because the value may have been stored all the same; the
  // comparison below settles it.
  Status set = vault->Set(kVaultService, account, text);
  auto back = vault->Get(kVaultService, account);
  if (back && *back == text) return {};
  // Keeps the write error and the read error together, so neither hides the other. If the read
  // worked but gave different text, only the general message has something to say.
  return Fail(Error::Join({Error::Msg("OAuth diagnostic could not be saved"),
                           set ? Error() : set.error(), back ? Error() : back.error()}));
}

void retainOAuthFailure(Vault* vault, std::string_view profile, Error& err,
                        const WallClock& clock) {
  if (!err) return;
  if (recordOAuthFailureWithVault(vault, profile, err, clock)) return;
  const clierr::Error* found = clierr::Find(err);
  if (found == nullptr) return;
  // The record may be shared with other holders of the error, so the changes go to a copy.
  auto copy = std::make_shared<clierr::Error>(*found);
  // The cause is the whole error, including wrappers above the found record, so nothing of the
  // original chain is lost.
  copy->SetCause(err);
  json::Value upstream = json::Value::MakeObject();
  upstream.Set("diagnostic_recorded", json::Value::Bool(false));
  if (found->Upstream) upstream.Set("refresh_error", *found->Upstream);
  copy->Upstream = std::move(upstream);
  err = clierr::ToError(std::move(copy));
}

OAuthFailureReport oauthRefreshDiagnosticWithVault(Vault* vault, std::string_view profile) {
  OAuthFailureReport unavailable{std::string(kFailureRecordUnavailable), std::nullopt};
  if (vault == nullptr || !config::ValidateProfileName(profile)) return unavailable;
  auto value = vault->Get(kVaultService, oauthRefreshFailureAccount(profile));
  if (!value) {
    // Only a missing item means that no failure was recorded; any other read error must not be
    // taken for that.
    if (vault->IsNotFound(value.error())) return {std::string(kFailureRecordNone), std::nullopt};
    return unavailable;
  }
  // Checked before decoding, so an oversized item is never parsed.
  if (value->size() > kMaxOAuthFailureBytes) return unavailable;
  OAuthFailureRecord record;
  if (!oauthprotocol::StrictDecode(*value, record)) return unavailable;
  if (!validOAuthFailure(record)) return unavailable;
  return {std::string(kFailureRecordAvailable), std::move(record)};
}

}  // namespace quinda::auth

/*
 * Turns a stored OAuth refresh report into text and attaches it to the error of a failing command.
 * The history comes through a function, which is called only once the login is known to use OAuth.
 * Until then every early exit hands back the original error untouched. After that, the encoded
 * report and its sentence go onto a copy of the error record.
 */
#include "internal/app/auth/oauth_diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/app/shell/dependencies.hpp"
#include "internal/auth/vault.hpp"
#include "internal/clierr/error.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/json/bind.hpp"

namespace quinda::app {
namespace {

std::string blanks(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

}  // namespace

oauthDiagnosticSource keychainOAuthDiagnostic() {
  // The vault is created inside the call, so making the source does not open one yet.
  return [](const std::string& name) {
    auth::KeyringVault vault;
    return auth::oauthRefreshDiagnosticWithVault(&vault, name);
  };
}

Result<auth::OAuthFailureReport> readOAuthDiagnostic(const oauthDiagnosticSource& source,
                                                     const std::string& name) {
  // Calling an empty std::function would throw, so it is turned into an ordinary error first.
  if (!source) return Fail(missingDependency("the OAuth refresh history reader"));
  return source(name);
}

std::string oauthDiagnosticMessage(const auth::OAuthFailureReport& report) {
  if (report.RecordStatus == auth::kFailureRecordNone) {
    return "OAuth refresh history: no recorded failure.";
  }
  if (report.RecordStatus == auth::kFailureRecordUnavailable) {
    return "OAuth refresh history: unavailable; the credential vault could not provide valid "
           "evidence.";
  }
  // Covers unknown statuses as well as an available report that lacks its record, which must not
  // be dereferenced below.
  if (report.RecordStatus != auth::kFailureRecordAvailable || !report.LastFailure) {
    return "OAuth refresh history: unavailable.";
  }
  const auth::OAuthFailureRecord& r = *report.LastFailure;
  std::string text =
      fmt::format("Last recorded OAuth refresh failure (historical): {}; {}; {}; {}.", r.RecordedAt,
                  blanks(r.Stage), blanks(r.Category), r.Outcome);
  // Zero means no status was recorded, so the phrase is left out.
  if (r.HTTPStatus != 0) text += fmt::format(" HTTP status: {}.", r.HTTPStatus);
  if (r.UpstreamStatus != 0) text += fmt::format(" Provider status: {}.", r.UpstreamStatus);
  if (!r.CorrelationID.empty()) text += fmt::format(" Correlation ID: {}.", r.CorrelationID);
  // Compares the raw category; the text above shows it with blanks.
  if (r.Category == "invalid_client") {
    text +=
        " For that recorded failure, contact the OAuth service operator. Current recovery "
        "instructions still apply.";
  }
  return text;
}

Error doctorErrorWithOAuthHistory(App& app, const Error& err, const Session* session,
                                  const oauthDiagnosticSource& source) {
  if (!err) return err;
  std::string login;
  if (session != nullptr) {
    if (session->Profile.AuthType != "oauth") return err;
    login = session->Context.profile;
  } else {
    auto rc = app.loadRuntime();
    if (!rc) return err;
    auto resolved =
        contextx::ResolveRuntime(*rc, {app.Profile, app.Repo, app.Remote}, false, false);
    if (!resolved || resolved->Profile.AuthType != "oauth") return err;
    login = resolved->Context.profile;
  }
  if (login.empty()) return err;

  const clierr::Error* found = clierr::Find(err);
  // Copied because the caller may still hold the found record.
  clierr::Record copy = found != nullptr
                            ? std::make_shared<clierr::Error>(*found)
                            : clierr::New("internal_error", "unexpected internal error", 2);
  // Keeps the incoming error in the chain, so callers can still match it.
  copy->SetCause(err);
  auto read = readOAuthDiagnostic(source, login);
  if (!read) return read.error();
  const auth::OAuthFailureReport& report = *read;
  json::Value upstream = json::Value::MakeObject();
  upstream.Set("oauth_refresh_diagnostic", json::Encode(report));
  // Upstream is replaced below, so its earlier content moves under its own key.
  if (found != nullptr && found->Upstream) upstream.Set("current_error", *found->Upstream);
  copy->Upstream = std::move(upstream);
  copy->Reconciliation.push_back(oauthDiagnosticMessage(report));
  return clierr::ToError(std::move(copy));
}

}  // namespace quinda::app

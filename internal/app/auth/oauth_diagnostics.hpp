// What users and agents see of the last recorded OAuth refresh failure of a
// login: its report, one English sentence, and an `auth doctor` failure that
// carries both. The record is history; the texts say so.
#pragma once

#include <functional>
#include <string>

#include "internal/app/app.hpp"
#include "internal/app/session/session.hpp"
#include "internal/auth/refresh_failure.hpp"
#include "internal/base/error.hpp"

namespace quinda::app {

// Where the recorded history comes from: login name to report. The source
// never fails; every problem reads as "unavailable".
using oauthDiagnosticSource = std::function<auth::OAuthFailureReport(const std::string& name)>;

// The production source: the login's record in the keychain.
oauthDiagnosticSource keychainOAuthDiagnostic();

// The login's report from source; a missing source is a wiring fault
// (missingDependency).
Result<auth::OAuthFailureReport> readOAuthDiagnostic(const oauthDiagnosticSource& source,
                                                     const std::string& name);

// One line of English text for the report.
std::string oauthDiagnosticMessage(const auth::OAuthFailureReport& report);

// The error that ended `auth doctor`, enriched with the OAuth history of the
// login it concerns (the session's login, else the login the global flags
// and the configuration resolve to) when that is an OAuth login; otherwise
// unchanged. No error in gives no error out; an OAuth login without a source
// gives the missing dependency.
Error doctorErrorWithOAuthHistory(App& app, const Error& err, const Session* session,
                                  const oauthDiagnosticSource& source);

}  // namespace quinda::app

// Upstream errors, their redaction, and the read commands suggested after a
// mutation whose outcome is unknown. All pure; none of them fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/clierr/error.hpp"
#include "internal/json/value.hpp"

namespace quinda::bitbucket {

struct Response;

// Used alone whenever no specific read command fits a path.
inline constexpr const char* kReconciliationFallback =
    "Check the affected resource in Bitbucket before repeating the request; Quinda has no "
    "specific read command for this operation.";
// Follows a command that reads a list.
inline constexpr const char* kReconciliationListNote =
    "This list is only a page. A missing result does not prove the request failed; check "
    "further in Bitbucket before repeating it.";

// The exit code and retryability Bitbucket's status stands for.
struct StatusClass {
  int exit_code = 2;
  bool retryable = false;
};
StatusClass ClassifyStatus(int status);

// The error record of a response whose status the caller did not accept:
// "upstream_http_<status>", the redacted upstream body, trace id, exit code
// and retryability by status.
clierr::Record upstreamError(const Response& response);

// Redacts credential-like members (keys containing "token", "secret" or
// "authorization", any letter case) and makes every text safe for a terminal.
json::Value sanitizeUpstream(json::Value value);

// The suggested read commands for a mutation sent to path, with "--profile"
// recovery_profile when not empty.
std::vector<std::string> reconciliationFor(std::string_view recovery_profile,
                                           std::string_view path);

// Whether a path segment is a pipeline run UUID (with or without braces).
bool recoveryRunID(std::string_view segment);

// One command-line argument quoted for a POSIX shell.
std::string recoveryQuote(std::string_view word);
// The word between single quotes for a POSIX shell, each single quote in it
// written as '"'"'.
std::string singleQuoted(std::string_view word);

}  // namespace quinda::bitbucket

// Login repair guidance: which failures are login failures, and the texts
// that tell a person exactly what to inspect and which command to run, so an
// agent never repairs or switches a login itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/mcp/server/connection.hpp"
#include "internal/base/error.hpp"
#include "internal/config/repository_accounts.hpp"
#include "internal/config/runtime.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {

// True for the login codes, their prefixes and any HTTP 401.
bool isMCPLoginError(const model::ErrorEnvelope& envelope);

// Outside text that guidance repeats: cut at 1024 bytes, followed by
// "...[truncated]" when longer.
std::string boundedGuidanceText(std::string_view text);

// The words as one POSIX shell line, each in single quotes.
std::string recoveryCommand(const std::vector<std::string>& words);

// The account identity of the connection's login.
config::AccountIdentity recoveryIdentity(const mcpConnection& conn);

// The identity of the saved login name: its version 2 identity, else only
// the auth type of its version 1 view (empty when there is no such login).
config::AccountIdentity mcpSavedRecoveryIdentity(const config::RuntimeConfig& rc,
                                                 const std::string& name);

// What a person must inspect for login name after code.
std::string mcpLoginGuidance(std::string_view name, std::string_view code,
                             const config::AccountIdentity& identity);

// The repair text of the connection's login; on a version 2 connection whose
// saved login still has the expected identity it names the sign-in command.
std::string loginRepairGuidance(const mcpConnection& conn, std::string_view name,
                                std::string_view code);

// A start-up failure with the login guidance as its one reconciliation line,
// when it is a login failure or a failure of exit code 3; else unchanged.
Error mcpStartupRecovery(const Error& err, std::string_view name,
                         const config::AccountIdentity& identity);

}  // namespace quinda::app

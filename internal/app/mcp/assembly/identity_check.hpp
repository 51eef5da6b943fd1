// The per-call identity check of a version 2 connection: the saved login a
// call loads is still valid and identifies the account, token boundary and
// OAuth application the connection was made for.
#pragma once

#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::app {

Status mcpIdentityCheck(const mcpConfigV2& cfg, const config::ProfileV2& login);

}  // namespace quinda::app

// The per-call identity check of a version 2 connection.
#include "internal/app/mcp/assembly/identity_check.hpp"

#include <map>
#include <string>

#include "internal/clierr/error.hpp"

namespace quinda::app {

Status mcpIdentityCheck(const mcpConfigV2& cfg, const config::ProfileV2& login) {
  config::ConfigV2 doc = config::DefaultV2();
  // Validation takes a whole document, so the login is placed alone in a default one, under the
  // connection's profile name; other saved profiles cannot affect the result.
  doc.Profiles = std::map<std::string, config::ProfileV2>{{cfg.profile, login}};
  if (!config::ValidateV2(doc)) {
    return clierr::Fail(clierr::New(
        "connection_profile_unavailable",
        "This connection's saved login metadata is invalid. Run auth doctor for this profile.", 3));
  }
  // The identity is derived again from the login passed in, after validation, so an invalid login
  // is reported as such and not as a changed identity.
  if (!(profileMCPIdentity(login) == cfg.identity)) {
    return clierr::Fail(clierr::New(
        "connection_identity_changed",
        "This saved login identifies a different account, token boundary or OAuth application. "
        "Use MCP setup to choose it explicitly.",
        4));
  }
  return {};
}

}  // namespace quinda::app

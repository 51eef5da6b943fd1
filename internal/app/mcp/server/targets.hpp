// The target policy of a version 2 connection: whether the login that signs a
// call is still the one the connection was made for, which repository the
// call aims at and whether it may, and what context_get tells the agent. A
// call's findings go into that call's own session only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/account_labels.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"

namespace quinda::app {

// The repository sources a targeted call records.
inline constexpr const char* kSourceMCPArgument = "mcp_argument";
inline constexpr const char* kSourceMCPRestriction = "mcp_restriction";
// The largest repository answer a target read accepts (64 KiB).
inline constexpr int64_t kMaxMCPRepositoryBytes = 65536;

struct mcpWorkspace {
  std::string uuid, slug;
  std::optional<std::string> name;
  static constexpr auto json_fields() {
    using W = mcpWorkspace;
    return json::Fields(json::Field("uuid", &W::uuid), json::Field("slug", &W::slug),
                        json::Field("name", &W::name, json::kOmitEmpty));
  }
};
struct mcpProject {
  std::string uuid;
  static constexpr auto json_fields() { return json::Fields(json::Field("uuid", &mcpProject::uuid)); }
};
// What a target read keeps of Bitbucket's repository answer.
struct mcpRepository {
  std::string uuid, full_name;
  std::optional<std::string> name;
  mcpWorkspace workspace;
  mcpProject project;
  static constexpr auto json_fields() {
    using R = mcpRepository;
    return json::Fields(json::Field("uuid", &R::uuid), json::Field("full_name", &R::full_name),
                        json::Field("name", &R::name, json::kOmitEmpty),
                        json::Field("workspace", &R::workspace),
                        json::Field("project", &R::project));
  }
};

// Reads the recorded account labels; a store that cannot be read counts as
// holding none.
using accountLabelsLoader = std::function<Result<config::AccountLabels>()>;

// The target policy of one version 2 connection; made once, only read after.
struct mcpTargets {
  mcpConfigV2 config;
  // Loads the connection's login when the check does not take it from the
  // call's session.
  std::function<Result<config::ProfileV2>(const Context&)> profile;
  std::vector<std::string> activeActions;
  // true: the check verifies the login already loaded into the session.
  bool currentSession = true;
  // Where context_get's account label comes from; tests replace it.
  accountLabelsLoader labels;

  // The login that signs this call must still be the connection's; on
  // success the session holds only the connection's profile and its policy.
  Status check(const Context& ctx, Session& session) const;
  // Resolves and verifies the call's repository (empty: none named) and pins
  // the session to its immutable identifiers. Needs a checked session.
  Result<mcpRepository> repository(const Context& ctx, Session& session,
                                   std::string_view requested) const;
  // The result envelope of context_get; sends nothing.
  json::Value context(const Session& session) const;
  // The version 1 view the tool handlers read, with only the grants of the
  // session's repository.
  mcpConfig handlerConfig(const Session& session) const;
  // The repository a follow-up call (next_call, a recovery step) names: the
  // connection's own name when restricted, so following it is never refused.
  std::string followUpRepository(const Session& session) const;
};

// repository_not_permitted: the target lies outside the connection's or the
// token's repository boundary.
Error mcpRepositoryNotPermitted();

// The saved-login check of setup, show and edit: the error the server's
// check would give for that login.
std::function<Status(const config::ProfileV2&)> mcpProfileCheck(const mcpConfigV2& cfg);

// The server's saved-login loader for the connection's profile.
std::function<Result<config::ProfileV2>(const Context&)> savedMCPProfile(std::string profile);

}  // namespace quinda::app

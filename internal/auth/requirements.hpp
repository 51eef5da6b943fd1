// What a permission policy asks of a new login: the local risk classes it
// allows, the Bitbucket OAuth scopes it needs and the remote authority they
// carry, and for each way of signing in whether it is available, where its
// secret may come from, what must be known and the command that continues.
// Fixed content: nothing stored and no service is read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::auth {

inline constexpr std::string_view kAuthRequirementsSchema = "quinda.auth-requirements.v2";

struct AuthModeRequirement {
  std::string mode;
  std::string status;
  std::string safe_summary;
  std::vector<std::string> secret_sources;
  std::vector<std::string> prerequisites;
  std::vector<std::string> continuation_argv;

  static constexpr auto json_fields() {
    return json::Fields(json::Field("mode", &AuthModeRequirement::mode),
                        json::Field("status", &AuthModeRequirement::status),
                        json::Field("safe_summary", &AuthModeRequirement::safe_summary),
                        json::Field("secret_sources", &AuthModeRequirement::secret_sources),
                        json::Field("prerequisites", &AuthModeRequirement::prerequisites),
                        json::Field("continuation_argv", &AuthModeRequirement::continuation_argv));
  }
};

struct AuthBrokerRequirement {
  bool configured = false;
  std::string origin;  // left out when empty
  std::string capacity_status;
  std::string reset_at;  // left out when empty

  static constexpr auto json_fields() {
    return json::Fields(
        json::Field("configured", &AuthBrokerRequirement::configured),
        json::Field("origin", &AuthBrokerRequirement::origin, json::kOmitEmpty),
        json::Field("capacity_status", &AuthBrokerRequirement::capacity_status),
        json::Field("reset_at", &AuthBrokerRequirement::reset_at, json::kOmitEmpty));
  }
};

struct AuthRequirements {
  std::string schema_version;
  std::string policy;
  bool interaction_required = true;
  std::vector<std::string> local_risk_classes;
  std::vector<std::string> oauth_minimum_scopes;
  std::vector<std::string> oauth_effective_authority;
  std::vector<AuthModeRequirement> modes;
  AuthBrokerRequirement official_broker;
  std::vector<std::string> human_steps;
  std::vector<std::string> warnings;

  static constexpr auto json_fields() {
    return json::Fields(
        json::Field("schema_version", &AuthRequirements::schema_version),
        json::Field("policy", &AuthRequirements::policy),
        json::Field("interaction_required", &AuthRequirements::interaction_required),
        json::Field("local_risk_classes", &AuthRequirements::local_risk_classes),
        json::Field("oauth_minimum_scopes", &AuthRequirements::oauth_minimum_scopes),
        json::Field("oauth_effective_authority", &AuthRequirements::oauth_effective_authority),
        json::Field("modes", &AuthRequirements::modes),
        json::Field("official_broker", &AuthRequirements::official_broker),
        json::Field("human_steps", &AuthRequirements::human_steps),
        json::Field("warnings", &AuthRequirements::warnings));
  }
};

// The report for one policy; an unknown policy (letter case counts) fails
// with the policy check's error.
Result<AuthRequirements> Requirements(std::string_view policy);

}  // namespace quinda::auth

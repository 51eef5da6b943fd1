/*
 * Builds the answer to what signing in under one policy involves. Requirements checks the policy
 * name, then fills a single value: risk classes by asking policy::Authorize about each candidate,
 * scopes from requiredOAuthScopes, and authority labels, sign-in modes and warnings from literals
 * in this code. The helpers do not reject unknown names themselves, so the check has to stay ahead
 * of them. No state is shared between calls.
 */
#include "internal/auth/requirements.hpp"

#include <fmt/format.h>

#include "internal/auth/oauth_identity.hpp"
#include "internal/config/endpoints.hpp"
#include "internal/config/names.hpp"
#include "internal/policy/risk.hpp"

namespace quinda::auth {
namespace {

// The local classes a policy allows, in the order of their weight, as the
// risk policy decides them.
std::vector<std::string> localRiskClasses(std::string_view policy) {
  std::vector<std::string> out;
  // This list fixes both the output order and the set of classes that can be reported: a class
  // left out here stays out even if Authorize would allow it. For automation the first three pass,
  // giving read, collaborative-write, operational.
  for (std::string_view c : {policy::kRead, policy::kCollaborativeWrite, policy::kOperational,
                             policy::kDestructive, policy::kCredentialAdmin}) {
    if (policy::Authorize(policy, c)) out.emplace_back(c);
  }
  return out;
}

// Matches the policy by exact text. A name with no branch, admin among them, falls through to
// consumer_defined, so a newly accepted policy would get that label silently until it has its own
// branch.
std::vector<std::string> effectiveAuthority(std::string_view policy) {
  if (policy == "read-only") {
    return {"account_data", "repository_read", "pull_request_read_and_collaboration",
            "pipeline_read"};
  }
  if (policy == "review-write") {
    return {"account_data", "repository_write_implied", "pull_request_create_review_merge",
            "pipeline_read"};
  }
  // Differs from review-write only in the last label, which adds running and stopping pipelines to
  // reading them.
  if (policy == "automation") {
    return {"account_data", "repository_write_implied", "pull_request_create_review_merge",
            "pipeline_read_run_stop"};
  }
  return {"consumer_defined"};
}

// Each command is kept as separate arguments, so no shell quoting is involved, and ends with the
// flag --policy followed by p. An empty secret_sources list means the mode asks the user for no
// secret.
std::vector<AuthModeRequirement> modes(const std::string& p) {
  return {
      {"api-token",
       "limited",
       "Token login works, but the v2 account-replacement guard is not active in this build; its "
       "remote scopes still control what Bitbucket permits.",
       {"tty_prompt", "stdin"},
       {"account_email", "expected_account_uuid"},
       {"quinda", "auth", "login", "--type", "api-token", "--policy", p}},
      {"access-token",
       "limited",
       "Repository-bound token login works; complete project and workspace boundary activation is "
       "not implemented in this build.",
       {"tty_prompt", "stdin"},
       {"resource_kind", "resource_uuid", "workspace_uuid", "project_uuid_when_required"},
       {"quinda", "auth", "login", "--type", "access-token", "--policy", p}},
      {"oauth-official",
       "available",
       "Browser sign-in through Quinda's hosted pilot; no consumer secret required. Service "
       "availability is not guaranteed; API tokens and organization OAuth remain alternatives.",
       {},
       {"browser_authorization", "credential_vault"},
       {"quinda", "auth", "login", "--type", "oauth", "--oauth-mode", "official", "--policy", p}},
      {"oauth-organization",
       "available",
       "Sign in through a trusted self-hosted service; the consumer secret stays on that server.",
       {},
       {"organization_broker_origin", "browser_authorization", "credential_vault"},
       {"quinda", "auth", "login", "--type", "oauth", "--oauth-mode", "organization", "--policy",
        p}},
      {"oauth-direct",
       "available",
       "Advanced self-managed private Bitbucket OAuth consumer; the client secret is read without "
       "echo and stored only in the credential vault.",
       {"tty_prompt", "stdin"},
       {"oauth_client_id", "private_consumer_secret", "fixed_loopback_callback"},
       {"quinda", "auth", "login", "--type", "oauth", "--oauth-mode", "direct",
        "--oauth-private-consumer", "--policy", p}},
  };
}

}  // namespace

Result<AuthRequirements> Requirements(std::string_view policy) {
  // Runs first because an unknown name such as writer would otherwise get the consumer_defined
  // label and be placed in five suggested commands.
  if (Status s = config::ValidatePolicy(policy); !s) return Fail(s.error());
  const std::string p(policy);
  AuthRequirements r;
  r.schema_version = std::string(kAuthRequirementsSchema);
  r.policy = p;
  r.interaction_required = true;
  r.local_risk_classes = localRiskClasses(policy);
  r.oauth_minimum_scopes = requiredOAuthScopes(policy);
  r.oauth_effective_authority = effectiveAuthority(policy);
  r.modes = modes(p);
  // These broker values are constants; the origin is not contacted, hence the capacity of unknown.
  // reset_at stays empty and so drops out of the JSON.
  r.official_broker.configured = true;
  r.official_broker.origin = std::string(config::kOfficialBrokerOrigin);
  r.official_broker.capacity_status = "unknown";
  r.human_steps = {
      "Choose an authentication mode whose remote authority and operational ownership fit your "
      "environment.",
      "Supply secrets only through a no-echo prompt, stdin, or an explicitly supported vault "
      "reference; never put secrets in argv.",
      "Verify the returned immutable account or resource UUID before enabling mutations.",
  };
  // Both branches assign exactly one warning. Only the second inserts the policy name into its
  // text.
  if (policy == "admin") {
    r.warnings = {
        "Quinda has no official admin OAuth consumer; direct or organization OAuth has the scopes "
        "configured by its owner, while Quinda still enforces its local admin policy."};
  } else {
    r.warnings = {fmt::format(
        "Bitbucket OAuth scopes can grant more remote authority than Quinda's local {} policy; a "
        "stolen token can exercise that vendor authority outside Quinda.",
        p)};
  }
  return r;
}

}  // namespace quinda::auth

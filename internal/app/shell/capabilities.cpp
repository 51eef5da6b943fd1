/*
 * Reports what the program supports, joining fixed facts with the state of the active login. The
 * command binds a loader and a resolver to the App and passes them to runCapabilities, which loads
 * the configuration, resolves the active profile's credential and writes one result. A failed load
 * or an unusable credential only adds a warning, while an interrupted lookup ends the command
 * before anything is written.
 */
#include "internal/app/shell/capabilities.hpp"

#include "internal/auth/resolve.hpp"
#include "internal/policy/risk.hpp"

namespace quinda::app {
namespace {

using json::Value;

// The size of the pinned operation catalogue in this release.
constexpr int64_t kCatalogueOperations = 331;

Value stringArray(std::initializer_list<const char*> items) {
  Value::Array out;
  for (const char* s : items) out.push_back(Value::String(s));
  return Value::MakeArray(std::move(out));
}

}  // namespace

Status runCapabilities(const output::Writer& writer, const capabilitiesDeps& deps) {
  std::vector<std::string> warnings;
  std::optional<Value> authentication;
  auto rc = deps.load();
  // After a failed load the record has no authentication key. The key is also absent when no
  // profile is active, but then without a warning.
  if (!rc) {
    warnings.push_back("authentication configuration could not be loaded");
  } else if (!rc->ActiveProfile.empty()) {
    const std::string& name = rc->ActiveProfile;
    // Keeps its default fields if the active name has no entry in Profiles; the lookup and the
    // record still go ahead with them.
    config::Profile v1;
    if (auto it = rc->Profiles.find(name); it != rc->Profiles.end()) v1 = it->second;
    std::optional<config::ProfileV2> v2 = rc->V2Profile(name);
    credentialLookup found = deps.resolve(name, v1, v2 ? &*v2 : nullptr);
    // Tested before availability, since otherwise a cancelled lookup would be reported as a
    // profile that needs repair.
    if (found.Interrupted()) return Fail(found.err);
    bool available = !found.err;
    if (!available) warnings.push_back("the active authentication profile requires repair");
    // Keys in sorted order, as the record is written.
    Value::Object auth;
    auth.emplace_back("auth_type", Value::String(v1.AuthType));
    auth.emplace_back("config_schema", Value::String(rc->SchemaVersion));
    auth.emplace_back("credential_available", Value::Bool(available));
    // A failed lookup with an empty source gives credential_available false and credential_source
    // "unavailable".
    auth.emplace_back("credential_source",
                      Value::String(found.source.empty() ? "unavailable" : found.source));
    if (v2 && !v2->OAuthMode.empty()) auth.emplace_back("oauth_mode", Value::String(v2->OAuthMode));
    auth.emplace_back("policy", Value::String(v1.Policy));
    auth.emplace_back("profile", Value::String(name));
    if (v2 && !v2->ResourceKind.empty()) {
      auth.emplace_back("resource_kind", Value::String(v2->ResourceKind));
    }
    if (v2) auth.emplace_back("state", Value::String(v2->State));
    authentication = Value::MakeObject(std::move(auth));
  }

  Value::Object data;
  data.emplace_back("admin_api", Value::Bool(false));
  data.emplace_back("api_operations", Value::Int(kCatalogueOperations));
  // Inserted here, not at the end, to keep the keys sorted between api_operations and
  // bitbucket_cloud.
  if (authentication) data.emplace_back("authentication", std::move(*authentication));
  data.emplace_back("bitbucket_cloud", Value::Bool(true));
  data.emplace_back("credential_types", stringArray({"api-token", "access-token", "oauth"}));
  data.emplace_back("data_center", Value::Bool(false));
  data.emplace_back("mcp_transport", stringArray({"stdio"}));
  data.emplace_back("oauth_modes",
                    Value::MakeObject({{"direct", Value::String("available")},
                                       {"official", Value::String("release_metadata_unconfigured")},
                                       {"organization", Value::String("available")}}));
  data.emplace_back("profile_policies",
                    stringArray({"read-only", "review-write", "automation", "admin"}));
  data.emplace_back("risk_policy_entries", Value::Uint(policy::Count()));
  data.emplace_back("telemetry", Value::Bool(false));
  return writer.Result("capabilities", model::Context{}, Value::MakeObject(std::move(data)),
                       std::nullopt, std::move(warnings));
}

// An injected credentialResolver replaces the auth lookup entirely. Otherwise a failure comes back
// inside the lookup with an empty source, so the caller decides whether it is fatal.
credentialLookup App::resolveCredential(const std::string& name, const config::Profile& v1,
                                        const config::ProfileV2* v2) const {
  if (credentialResolver) return credentialResolver(name, v1, v2);
  auto resolved = auth::ResolveProfile(name, v2, v1);
  if (!resolved) return {"", resolved.error()};
  return {resolved->source, Error()};
}

std::unique_ptr<cli::Command> App::capabilitiesCommand() {
  auto cmd = std::make_unique<cli::Command>("capabilities");
  cmd->SetShort("Show supported commands, authentication and API coverage.")
      .SetExample("  quinda capabilities")
      .SetArgs(cli::NoArgs());
  // The closures hold this App's pointer, so the App must outlive the command.
  cmd->SetRun([this](cli::Command&, const std::vector<std::string>&) {
    capabilitiesDeps deps;
    deps.load = [this] { return loadRuntime(); };
    deps.resolve = [this](const std::string& name, const config::Profile& v1,
                          const config::ProfileV2* v2) { return resolveCredential(name, v1, v2); };
    return runCapabilities(writer_, deps);
  });
  return cmd;
}

}  // namespace quinda::app

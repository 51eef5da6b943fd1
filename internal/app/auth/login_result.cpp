/*
 * Turns a finished login into the JSON object reported to the user. Members are appended in a
 * fixed order: first the login's own choices, then the verified account, then what the committed
 * profile adds, then the OAuth details. A member that does not apply is mostly left out, while a
 * scope list that is not known is written as null. The committed profile is only read during the
 * call.
 */
#include "internal/app/auth/login_result.hpp"

#include "internal/app/auth/account_labels.hpp"

namespace quinda::app {
namespace {

using json::Value;

// Keeps unknown apart from empty: no list gives null, an empty list gives [].
Value optionalList(const std::optional<std::vector<std::string>>& items) {
  if (!items) return Value::Null();
  Value::Array out;
  for (const std::string& s : *items) out.push_back(Value::String(s));
  return Value::MakeArray(std::move(out));
}

}  // namespace

Value authLoginResultData(const authLoginResultInput& in,
                          std::chrono::system_clock::time_point now) {
  const config::ProfileV2* p = in.committed;
  Value::Object out;
  // Room for every member up front; GCC 12 at -O3 also reports a false
  // -Warray-bounds for the first insertion into an empty vector here.
  out.reserve(24);
  out.emplace_back("schema_version", Value::String(kAuthLoginResultSchema));
  out.emplace_back("profile", Value::String(in.name));
  out.emplace_back("auth_type", Value::String(in.authType));
  out.emplace_back("account_label",
                   accountLabelJSON(freshAccountLabel(in.authType, now, in.identity)));
  out.emplace_back("policy", Value::String(in.policy));
  out.emplace_back("state", Value::String("active"));
  out.emplace_back("credential_source", Value::String("credential_vault"));
  out.emplace_back("config_schema", Value::String(in.configSchema));
  // Both repository members are written even without a binding, as empty strings.
  out.emplace_back("repository", Value::String(in.repository));
  out.emplace_back("repository_uuid", Value::String(in.repositoryUUID));
  if (!in.identity.AccountUUID.empty()) {
    out.emplace_back("account_uuid", Value::String(in.identity.AccountUUID));
  }
  if (p != nullptr) {
    if (!p->ExpiresAt.empty()) out.emplace_back("expires_at", Value::String(p->ExpiresAt));
    // The kind decides for the whole group; a workspace token has no project, so that member alone
    // may be missing.
    if (!p->ResourceKind.empty()) {
      out.emplace_back("resource_kind", Value::String(p->ResourceKind));
      out.emplace_back("resource_uuid", Value::String(p->ResourceUUID));
      out.emplace_back("workspace_uuid", Value::String(p->WorkspaceUUID));
      if (!p->ProjectUUID.empty()) out.emplace_back("project_uuid", Value::String(p->ProjectUUID));
    }
  }
  if (in.authType == "oauth") {
    // Version 1 stores only direct OAuth.
    std::string mode = p != nullptr && !p->OAuthMode.empty() ? p->OAuthMode : "direct";
    out.emplace_back("oauth_mode", Value::String(mode));
    // MissingScopes has no member in this record.
    out.emplace_back("effective_scopes", optionalList(in.identity.EffectiveScopes));
    out.emplace_back("required_scopes", optionalList(in.identity.RequiredScopes));
  }
  return Value::MakeObject(std::move(out));
}

}  // namespace quinda::app

#include "internal/auth/environment_credentials.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::auth {

namespace {

quinda::unexpected<Error> failEnvironment(std::string code, std::string message) {
  return clierr::Fail(clierr::New(std::move(code), std::move(message), 3));
}

quinda::unexpected<Error> partial(std::string message) {
  return failEnvironment("partial_environment_credentials", std::move(message));
}

// A credential goes into the request's header as it stands, so it is
// printable ASCII, with a space only between other characters. A control
// character would go out in the header too; anything else (bytes that are
// not UTF-8, other spaces, line separators, marks and format characters,
// letters that only look like ASCII ones) cannot be told apart where the
// value was copied from and could only fail later at Bitbucket. The record
// names the variable and the kind of character, never the value.
Status plainValue(std::string_view variable, std::string_view value) {
  auto refuse = [variable](std::string_view what) {
    return failEnvironment("invalid_environment_credentials",
                           std::string(variable) + " contains " + std::string(what));
  };
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
    return refuse("a space at its start or end");
  }
  for (std::size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = json::utf8::DecodeAt(value, i, c);
    if (n == 0) return refuse("a byte that is not UTF-8 text");
    i += n;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return refuse("a control character");
    return refuse(
        fmt::format("a character outside printable ASCII (U+{:04X})", static_cast<uint32_t>(c)));
  }
  return {};
}

}  // namespace

const EnvironmentLookup& ProcessEnvironment() {
  static const EnvironmentLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return lookup;
}

Result<EnvironmentCredential> fromEnvironment(const EnvironmentLookup& env) {
  auto get = [&](std::string_view name) {
    std::optional<std::string> v = env(name);
    return v ? *v : std::string();
  };
  const std::string api_token = get("QUINDA_API_TOKEN");
  const std::string email = get("QUINDA_EMAIL");
  const std::string access_token = get("QUINDA_ACCESS_TOKEN");
  const std::string kind = get("QUINDA_ACCESS_TOKEN_KIND");
  const std::string resource = get("QUINDA_ACCESS_TOKEN_RESOURCE_UUID");
  const std::string workspace = get("QUINDA_ACCESS_TOKEN_WORKSPACE_UUID");
  const std::string project = get("QUINDA_ACCESS_TOKEN_PROJECT_UUID");
  const std::string oauth_token = get("QUINDA_OAUTH_ACCESS_TOKEN");
  const std::string account = get("QUINDA_OAUTH_ACCOUNT_UUID");

  if (!get("QUINDA_OAUTH_REFRESH_TOKEN").empty() || !get("QUINDA_OAUTH_CLIENT_SECRET").empty()) {
    return failEnvironment(
        "environment_oauth_refresh_rejected",
        "environment OAuth is access-token-only; refresh tokens and client secrets "
        "must stay in the credential vault");
  }
  if (!email.empty() && api_token.empty()) return partial("QUINDA_EMAIL requires QUINDA_API_TOKEN");
  if ((!kind.empty() || !resource.empty() || !workspace.empty() || !project.empty()) &&
      access_token.empty()) {
    return partial("resource-token boundary metadata requires QUINDA_ACCESS_TOKEN");
  }
  if (!account.empty() && oauth_token.empty()) {
    return partial("QUINDA_OAUTH_ACCOUNT_UUID requires QUINDA_OAUTH_ACCESS_TOKEN");
  }
  const int types = !api_token.empty() + !access_token.empty() + !oauth_token.empty();
  if (types > 1) {
    return failEnvironment("ambiguous_environment_credentials",
                           "set exactly one environment credential type");
  }
  EnvironmentCredential out;
  Credential& c = out.credential;
  if (!api_token.empty()) {
    if (email.empty()) return partial("QUINDA_API_TOKEN requires QUINDA_EMAIL");
    for (Status s :
         {plainValue("QUINDA_API_TOKEN", api_token), plainValue("QUINDA_EMAIL", email)}) {
      if (!s) return Fail(s.error());
    }
    c.Type = std::string(kTypeAPIToken);
    c.Username = email;
    c.AccessToken = api_token;
    out.present = true;
    return out;
  }
  if (!access_token.empty()) {
    if (kind.empty() || resource.empty() || workspace.empty()) {
      return partial("QUINDA_ACCESS_TOKEN requires kind, resource UUID, and workspace UUID");
    }
    if (Status s = validateEnvironmentResourceBoundary(kind, resource, workspace, project); !s) {
      return Fail(s.error());
    }
    if (Status s = plainValue("QUINDA_ACCESS_TOKEN", access_token); !s) return Fail(s.error());
    c.Type = std::string(kTypeAccessToken);
    c.AccessToken = access_token;
    c.ResourceKind = kind;
    c.ResourceUUID = resource;
    c.WorkspaceUUID = workspace;
    c.ProjectUUID = project;
    out.present = true;
    return out;
  }
  if (!oauth_token.empty()) {
    if (!config::validUUID(account)) {
      return partial("QUINDA_OAUTH_ACCESS_TOKEN requires a valid QUINDA_OAUTH_ACCOUNT_UUID");
    }
    if (Status s = plainValue("QUINDA_OAUTH_ACCESS_TOKEN", oauth_token); !s) {
      return Fail(s.error());
    }
    c.Type = std::string(kTypeOAuth);
    c.AccessToken = oauth_token;
    c.AccountUUID = account;
    out.present = true;
    return out;
  }
  return out;
}

Result<bool> HasEnvironmentCredential(const EnvironmentLookup& env) {
  auto found = fromEnvironment(env);
  if (!found) return Fail(found.error());
  WipeSecrets(found->credential);
  return found->present;
}

Status validateEnvironmentResourceBoundary(std::string_view kind, std::string_view resource,
                                           std::string_view workspace, std::string_view project) {
  if (!config::validUUID(resource)) return partial("QUINDA_ACCESS_TOKEN_RESOURCE_UUID is invalid");
  if (!config::validUUID(workspace)) {
    return partial("QUINDA_ACCESS_TOKEN_WORKSPACE_UUID is invalid");
  }
  if (kind == "project") {
    if (!config::validUUID(project) || project != resource) {
      return partial("project access tokens require matching resource and project UUIDs");
    }
    return {};
  }
  if (kind == "workspace") {
    if (!project.empty() || resource != workspace) {
      return partial(
          "workspace access tokens require matching resource/workspace UUIDs and no project UUID");
    }
    return {};
  }
  if (kind == "repository") {
    if (!config::validUUID(project)) {
      return partial("repository access tokens require QUINDA_ACCESS_TOKEN_PROJECT_UUID");
    }
    return {};
  }
  return partial("QUINDA_ACCESS_TOKEN_KIND must be repository, project, or workspace");
}

Status validateEnvironmentCredentialContext(const Credential& c, const config::Profile& v1,
                                            const config::ProfileV2& v2) {
  if (c.Type == kTypeOAuth) {
    if (v2.AccountUUID != c.AccountUUID) {
      return failEnvironment("credential_profile_mismatch",
                             "environment OAuth account UUID disagrees with config v2");
    }
    return {};
  }
  if (c.Type == kTypeAPIToken) {
    if (v2.Username != c.Username || v1.Username != v2.Username) {
      return failEnvironment("credential_profile_mismatch",
                             "environment API-token username does not match config v2");
    }
    return {};
  }
  if (c.Type == kTypeAccessToken) {
    if (c.ResourceKind != v2.ResourceKind || c.ResourceUUID != v2.ResourceUUID ||
        c.WorkspaceUUID != v2.WorkspaceUUID || c.ProjectUUID != v2.ProjectUUID) {
      return failEnvironment("outside_credential_boundary",
                             "environment resource-token boundary disagrees with config v2");
    }
    return {};
  }
  return {};
}

}  // namespace quinda::auth

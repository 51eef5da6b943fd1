/*
 * Builds a credential from the QUINDA_* environment variables: an API token, a resource access
 * token or an OAuth access token. fromEnvironment reads the variables into one struct, has the set
 * checked for contradictions, and passes it to the builder for the single type that is left; the
 * builders rely on that check having run. With no credential variable set the result is an empty
 * credential with present false, not an error. Comparing a credential with the configured profile
 * is a separate step, which the caller makes through validateEnvironmentCredentialContext.
 */
#include "internal/auth/environment_credentials.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/json/utf8.hpp"

namespace quinda::auth {

namespace {

// The unexpected value converts to a failed Status as well as to a failed Result of any type, so
// checks and builders can both return it directly.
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
  // The loop below accepts spaces, so the ends are looked at first: "a b" passes, " ab" and "ab "
  // do not. An empty value passes too; whether one is allowed is for the callers to decide.
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
    return refuse("a space at its start or end");
  }
  for (std::size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    // Covers the space up to '~' (0x7E). DEL (0x7F) falls through to the decoding below and is
    // refused there as a control character.
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    char32_t c = 0;
    // A length of 0 means the bytes at i are not valid UTF-8.
    const std::size_t n = json::utf8::DecodeAt(value, i, c);
    if (n == 0) return refuse("a byte that is not UTF-8 text");
    i += n;
    // Tab, DEL and U+0085 end here. U+00A0 lies just past the range and is reported below by its
    // code point. One of the two refusals always applies, so the loop stops at the first character
    // that is not printable ASCII.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return refuse("a control character");
    return refuse(
        fmt::format("a character outside printable ASCII (U+{:04X})", static_cast<uint32_t>(c)));
  }
  return {};
}

// A variable's value; unset reads as empty.
std::string environmentValue(const EnvironmentLookup& env, std::string_view name) {
  // Since unset and empty read the same, the checks in this file treat a variable set to "" as if
  // it were not there.
  std::optional<std::string> v = env(name);
  return v ? *v : std::string();
}

// The credential variables, read in this order.
struct environmentCredentialVariables {
  std::string api_token;
  std::string email;
  std::string access_token;
  // From here to project the fields describe what access_token is bound to; they are refused
  // without it.
  std::string kind;
  std::string resource;
  std::string workspace;
  std::string project;
  std::string oauth_token;
  // Belongs to oauth_token and is refused without it.
  std::string account;
};

// The refresh token and client secret variables are not kept here; checkEnvironmentCredentialSet
// looks them up itself, just to see whether they are empty.
environmentCredentialVariables readEnvironmentCredentialVariables(const EnvironmentLookup& env) {
  environmentCredentialVariables v;
  v.api_token = environmentValue(env, "QUINDA_API_TOKEN");
  v.email = environmentValue(env, "QUINDA_EMAIL");
  v.access_token = environmentValue(env, "QUINDA_ACCESS_TOKEN");
  v.kind = environmentValue(env, "QUINDA_ACCESS_TOKEN_KIND");
  v.resource = environmentValue(env, "QUINDA_ACCESS_TOKEN_RESOURCE_UUID");
  v.workspace = environmentValue(env, "QUINDA_ACCESS_TOKEN_WORKSPACE_UUID");
  v.project = environmentValue(env, "QUINDA_ACCESS_TOKEN_PROJECT_UUID");
  v.oauth_token = environmentValue(env, "QUINDA_OAUTH_ACCESS_TOKEN");
  v.account = environmentValue(env, "QUINDA_OAUTH_ACCOUNT_UUID");
  return v;
}

// No refresh secret, no companion variable without its credential, and at
// most one credential type.
Status checkEnvironmentCredentialSet(const EnvironmentLookup& env,
                                     const environmentCredentialVariables& v) {
  // Tested first, so these secrets are refused even beside an otherwise valid credential.
  if (!environmentValue(env, "QUINDA_OAUTH_REFRESH_TOKEN").empty() ||
      !environmentValue(env, "QUINDA_OAUTH_CLIENT_SECRET").empty()) {
    return failEnvironment(
        "environment_oauth_refresh_rejected",
        "environment OAuth is access-token-only; refresh tokens and client secrets "
        "must stay in the credential vault");
  }
  // Only a companion without its credential is caught here. The reverse, a token without its
  // companions, is left to the builder for that type.
  if (!v.email.empty() && v.api_token.empty()) {
    return partial("QUINDA_EMAIL requires QUINDA_API_TOKEN");
  }
  if ((!v.kind.empty() || !v.resource.empty() || !v.workspace.empty() || !v.project.empty()) &&
      v.access_token.empty()) {
    return partial("resource-token boundary metadata requires QUINDA_ACCESS_TOKEN");
  }
  if (!v.account.empty() && v.oauth_token.empty()) {
    return partial("QUINDA_OAUTH_ACCOUNT_UUID requires QUINDA_OAUTH_ACCESS_TOKEN");
  }
  // Each bool adds 0 or 1, so an API token together with an OAuth token gives 2 and is refused as
  // ambiguous.
  const int types = !v.api_token.empty() + !v.access_token.empty() + !v.oauth_token.empty();
  if (types > 1) {
    return failEnvironment("ambiguous_environment_credentials",
                           "set exactly one environment credential type");
  }
  return {};
}

Result<EnvironmentCredential> environmentAPIToken(const environmentCredentialVariables& v) {
  if (v.email.empty()) return partial("QUINDA_API_TOKEN requires QUINDA_EMAIL");
  // Both checks run before the loop starts, and the first failure in the list is returned, so a
  // bad token is reported before a bad email.
  for (Status s :
       {plainValue("QUINDA_API_TOKEN", v.api_token), plainValue("QUINDA_EMAIL", v.email)}) {
    if (!s) return Fail(s.error());
  }
  EnvironmentCredential out;
  out.credential.Type = std::string(kTypeAPIToken);
  out.credential.Username = v.email;
  out.credential.AccessToken = v.api_token;
  out.present = true;
  return out;
}

Result<EnvironmentCredential> environmentAccessToken(const environmentCredentialVariables& v) {
  // The project is not demanded here because it depends on the kind: a workspace token must not
  // have one.
  if (v.kind.empty() || v.resource.empty() || v.workspace.empty()) {
    return partial("QUINDA_ACCESS_TOKEN requires kind, resource UUID, and workspace UUID");
  }
  if (Status s = validateEnvironmentResourceBoundary(v.kind, v.resource, v.workspace, v.project);
      !s) {
    return Fail(s.error());
  }
  if (Status s = plainValue("QUINDA_ACCESS_TOKEN", v.access_token); !s) return Fail(s.error());
  EnvironmentCredential out;
  Credential& c = out.credential;
  c.Type = std::string(kTypeAccessToken);
  c.AccessToken = v.access_token;
  c.ResourceKind = v.kind;
  c.ResourceUUID = v.resource;
  c.WorkspaceUUID = v.workspace;
  c.ProjectUUID = v.project;
  out.present = true;
  return out;
}

// The account UUID is kept in the credential so that it can later be compared with the one in
// config v2.
Result<EnvironmentCredential> environmentOAuthToken(const environmentCredentialVariables& v) {
  if (!config::validUUID(v.account)) {
    return partial("QUINDA_OAUTH_ACCESS_TOKEN requires a valid QUINDA_OAUTH_ACCOUNT_UUID");
  }
  if (Status s = plainValue("QUINDA_OAUTH_ACCESS_TOKEN", v.oauth_token); !s) {
    return Fail(s.error());
  }
  EnvironmentCredential out;
  out.credential.Type = std::string(kTypeOAuth);
  out.credential.AccessToken = v.oauth_token;
  out.credential.AccountUUID = v.account;
  out.present = true;
  return out;
}

}  // namespace

const EnvironmentLookup& ProcessEnvironment() {
  // Initialised once and kept until the process exits, so the returned reference stays valid. The
  // environment itself is read anew at each lookup.
  static const EnvironmentLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in a null byte, which getenv requires.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return lookup;
}

Result<EnvironmentCredential> fromEnvironment(const EnvironmentLookup& env) {
  const environmentCredentialVariables v = readEnvironmentCredentialVariables(env);
  if (Status s = checkEnvironmentCredentialSet(env, v); !s) return Fail(s.error());
  // The order of these tests does not matter, as the check above lets at most one of the three
  // tokens through.
  if (!v.api_token.empty()) return environmentAPIToken(v);
  if (!v.access_token.empty()) return environmentAccessToken(v);
  if (!v.oauth_token.empty()) return environmentOAuthToken(v);
  return EnvironmentCredential{};
}

// An incomplete or contradictory set is returned as an error, not as false.
Result<bool> HasEnvironmentCredential(const EnvironmentLookup& env) {
  auto found = fromEnvironment(env);
  if (!found) return Fail(found.error());
  // The credential was built only to answer the question, so its secrets are wiped before it goes
  // away; present lies outside it and can still be read.
  WipeSecrets(found->credential);
  return found->present;
}

// Resource and workspace must be valid UUIDs for every kind. Beyond that, a project token needs
// project equal to resource, a workspace token needs resource equal to workspace and no project,
// and a repository token needs a valid project. With resource A and workspace B, for example, kind
// "workspace" fails, while "project" passes if the project is A.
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

// Guards against using an environment credential with a profile set up for another account or
// resource. Only the API token case looks at the older profile v1.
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
    // All three usernames must agree: the credential's, that of v2 and that of v1.
    if (v2.Username != c.Username || v1.Username != v2.Username) {
      return failEnvironment("credential_profile_mismatch",
                             "environment API-token username does not match config v2");
    }
    return {};
  }
  if (c.Type == kTypeAccessToken) {
    // The project is compared even when empty, so a workspace token matches only a profile that
    // has no project either.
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

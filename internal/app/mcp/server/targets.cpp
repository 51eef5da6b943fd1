// Connection targets and access modes.
#include "internal/app/mcp/server/targets.hpp"

#include <algorithm>

#include "internal/app/mcp/records/envelopes.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/config/runtime.hpp"
#include "internal/json/parse.hpp"
#include "internal/policy/risk.hpp"

namespace quinda::app {

namespace {

// The error code and number are fixed here and in the two helpers below, so callers choose only
// the message.
Error unavailable(std::string message) {
  return clierr::NewError("connection_profile_unavailable", std::move(message), 3);
}

Error identityChanged(std::string message) {
  return clierr::NewError("connection_identity_changed", std::move(message), 4);
}

Error incomplete(std::string message) {
  return clierr::NewError("repository_identity_incomplete", std::move(message), 7);
}

constexpr std::string_view kLoginUnavailable =
    "This connection's login is unavailable. Run quinda auth doctor, then sign in again if needed.";

struct splitName {
  std::string_view workspace, repository;
};
// The parts are views into name, so the string passed in must outlive the result. "acme/tools" has
// its slash at 4 and gives "acme" and "tools". Without a slash, npos + 1 wraps to 0 and both parts
// become the whole name, so callers validate the name first.
splitName splitFullName(std::string_view name) {
  const size_t slash = name.find('/');
  return {name.substr(0, slash), name.substr(slash + 1)};
}

}  // namespace

Error mcpRepositoryNotPermitted() {
  return clierr::NewError(
      "repository_not_permitted",
      "The target does not match this connection or token's repository boundary. Use "
      "a connection that permits it.",
      4);
}

// Takes the login from the loaded session or from the profile loader, then puts both through the
// same state, validity and identity tests. The session is written only after the last test, so a
// failed check leaves it as it was. On success it holds no repository until repository() resolves
// one.
Status mcpTargets::check(const Context& ctx, Session& session) const {
  config::ProfileV2 login;
  if (currentSession) {
    // A matching profile name is not enough: the credential must also come from one of these two
    // sources, or the session is refused.
    const bool stored = session.CredentialSource == "credential_vault" ||
                        session.CredentialSource == kCredentialSourceRefreshed;
    if (!session.ProfileV2 || !session.Client || session.Context.profile != config.profile ||
        !stored) {
      return Fail(unavailable("The saved login did not produce a usable stored session."));
    }
    login = *session.ProfileV2;
    // The session carries the authentication type twice. They must agree because the identity
    // below is computed from login, while context() picks the account label using session.Profile.
    if (login.AuthType != session.Profile.AuthType) {
      return Fail(identityChanged("The loaded authentication type changed."));
    }
  } else {
    // An unset loader and a failed load give the same message; the loader's own error is dropped.
    if (!profile) return Fail(unavailable(std::string(kLoginUnavailable)));
    auto loaded = profile(ctx);
    if (!loaded) return Fail(unavailable(std::string(kLoginUnavailable)));
    login = std::move(*loaded);
  }
  // An empty State counts as active; any other value than "active" stops the connection.
  if (!login.State.empty() && login.State != "active") {
    return Fail(unavailable(std::string(kLoginUnavailable)));
  }
  if (login.PendingCredentialGeneration != 0) {
    return Fail(
        clierr::NewError("connection_profile_busy",
                         "This login is being updated. Retry after it finishes; use quinda auth "
                         "doctor if it stays busy.",
                         6));
  }
  // ValidateV2 works on whole documents, so this login is wrapped in a temporary one as its only
  // profile. Faults in other saved profiles therefore cannot fail this connection.
  config::ConfigV2 doc = config::DefaultV2();
  doc.ActiveProfile.clear();
  doc.Profiles = std::map<std::string, config::ProfileV2>{{config.profile, login}};
  if (!config::ValidateV2(doc)) {
    return Fail(unavailable(
        "This connection's login is incomplete. Run quinda auth doctor before reconnecting."));
  }
  // The identity is recomputed from the login on each check and compared with the one stored in
  // the connection. Signing in to another account under the same profile name is caught here.
  if (!(profileMCPIdentity(login) == config.identity)) {
    return Fail(identityChanged(
        "This login now identifies a different account, token boundary or OAuth application. "
        "Run MCP setup again to choose it explicitly."));
  }
  // The policy comes from the login, not from the connection's config, so a policy changed on the
  // login takes effect at the next check.
  session.Profile.Policy = login.Policy;
  session.ProfileV2 = std::move(login);
  // Replacing the whole context drops any repository resolved by an earlier call, which
  // handlerConfig() and followUpRepository() would otherwise pick up.
  session.Context = model::Context{};
  session.Context.profile = config.profile;
  session.Context.sources = {{"profile", kSourceMCPConnection}};
  session.requestRepository.clear();
  return {};
}

namespace {

// The repository the call names: a restricted connection's own when none
// is named, and only that one; a full workspace/repository name.
Result<std::string> requestedRepositoryName(const mcpConfigV2& config, std::string_view requested) {
  std::string name(requested);
  // With a connection restricted to "acme/tools", an empty request becomes "acme/tools" and
  // "acme/other" is refused. The comparison is on exact text, so the same repository written with
  // UUIDs is refused too unless the config spells it that way.
  if (config.access_mode == "repository") {
    if (name.empty()) name = config.repository;
    if (name != config.repository) {
      return clierr::Fail(
          clierr::Field("repository", "this connection only permits " + config.repository));
    }
  }
  if (!validMCPRepository(name)) {
    return clierr::Fail(
        clierr::Field("repository",
                      "supply workspace/repository for this call; use repository_list to discover "
                      "names"));
  }
  return name;
}

// The token's boundary, checked before anything is sent wherever the name
// already carries the immutable identifiers.
Status checkNamedRepositoryBoundary(const config::AccountIdentity& id, const splitName& want) {
  // Only a UUID can prove a mismatch at this point. A plain name passes and is decided by
  // checkReturnedRepository() once Bitbucket has supplied the UUIDs.
  if (id.ResourceKind == "repository" && config::validUUID(want.repository) &&
      want.repository != id.ResourceUUID) {
    return Fail(mcpRepositoryNotPermitted());
  }
  if (!id.WorkspaceUUID.empty() && config::validUUID(want.workspace) &&
      want.workspace != id.WorkspaceUUID) {
    return Fail(mcpRepositoryNotPermitted());
  }
  return {};
}

// The repository's metadata as Bitbucket returns it, read whole.
Result<mcpRepository> readRepositoryRecord(const Context& ctx, Session& session,
                                           const std::string& name) {
  auto path = bitbucket::RepoPath(name);
  if (!path) return Fail(path.error());
  bitbucket::Request req;
  req.Method = "GET";
  req.Path = *path;
  req.MaxBytes = kMaxMCPRepositoryBytes;
  auto resp = session.Client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  mcpRepository repo;
  json::ParseOptions options = bitbucket::AnswerParseOptions();
  options.require_utf8 = true;
  auto parsed = json::Parse(resp->Body, options);
  json::DecodeOptions lenient;
  // Bitbucket's answer has more fields than mcpRepository keeps, so unknown ones must not fail the
  // decode.
  lenient.allow_unknown_fields = true;
  if (!parsed || !json::Decode(*parsed, repo, lenient)) {
    return Fail(incomplete(
        "Bitbucket returned unreadable repository metadata. The requested work was not sent."));
  }
  return repo;
}

// The repository returned must carry its immutable identity, be the one
// named (by its names or its UUIDs) and lie within the connection's and the
// token's boundary.
Status checkReturnedRepository(const mcpConfigV2& config, const splitName& want,
                               const mcpRepository& repo) {
  // This comes first because the split and the comparisons below rely on a well-formed name and
  // real UUIDs.
  if (!validMCPRepository(repo.full_name) || !config::validUUID(repo.uuid) ||
      !config::validUUID(repo.workspace.uuid)) {
    return Fail(incomplete(
        "Bitbucket did not return the repository's name and immutable identity. The requested "
        "work was not sent."));
  }
  const splitName got = splitFullName(repo.full_name);
  // Each half may match by name or by UUID independently, so "acme/" followed by the repository's
  // UUID is accepted. A request for "acme/old" answered with "acme/new" is a mismatch, even if the
  // repository was merely renamed.
  if ((want.workspace != got.workspace && want.workspace != repo.workspace.uuid) ||
      (want.repository != got.repository && want.repository != repo.uuid)) {
    return Fail(
        clierr::NewError("repository_identity_mismatch",
                         "Bitbucket returned a different repository. Read the target again before "
                         "continuing.",
                         6));
  }
  // A repository deleted and recreated under the same name has a new UUID, so the name match above
  // does not satisfy a restricted connection.
  if (config.access_mode == "repository" && repo.uuid != config.repository_uuid) {
    return Fail(mcpRepositoryNotPermitted());
  }
  const config::AccountIdentity& id = config.identity;
  // An empty workspace or project UUID sets no limit at that level. The project can be checked
  // only here, since a repository name does not carry it.
  if (id.AuthType == "access-token") {
    if ((!id.WorkspaceUUID.empty() && id.WorkspaceUUID != repo.workspace.uuid) ||
        (!id.ProjectUUID.empty() && id.ProjectUUID != repo.project.uuid) ||
        (id.ResourceKind == "repository" && id.ResourceUUID != repo.uuid)) {
      return Fail(mcpRepositoryNotPermitted());
    }
  }
  return {};
}

}  // namespace

// Resolves the target in order: settle the name, reject what the name alone disproves, fetch the
// metadata, then verify it. The session changes only after every step passes. It needs a session
// with a Client, as the fetch goes through it.
Result<mcpRepository> mcpTargets::repository(const Context& ctx, Session& session,
                                             std::string_view requested) const {
  auto name = requestedRepositoryName(config, requested);
  if (!name) return Fail(name.error());
  const splitName want = splitFullName(*name);
  if (Status s = checkNamedRepositoryBoundary(config.identity, want); !s) return Fail(s.error());
  auto repo = readRepositoryRecord(ctx, session, *name);
  if (!repo) return Fail(repo.error());
  if (Status s = checkReturnedRepository(config, want, *repo); !s) return Fail(s.error());
  const bool restricted = config.access_mode == "repository";
  // The returned name is stored rather than the requested one, so a request made with UUIDs ends
  // up with the readable name.
  session.Context.repository = repo->full_name;
  session.Context.repository_uuid = repo->uuid;
  session.Context.sources["repository"] = restricted ? kSourceMCPRestriction : kSourceMCPArgument;
  session.Context.sources["repository_uuid"] = kSourceBitbucketVerified;
  // Both halves are UUIDs, so the value keeps identifying the same repository after a rename.
  session.requestRepository = repo->workspace.uuid + "/" + repo->uuid;
  return repo;
}

json::Value mcpTargets::context(const Session& session) const {
  json::Value effective = json::Value::MakeArray();
  const std::vector<std::string> enabled =
      config.enabled_tools.value_or(std::vector<std::string>{});
  // An action is effective only if it is active, enabled in the config and allowed by the login's
  // policy. With A and B active, B and C enabled, only B can appear, and only if the policy
  // authorizes its risk.
  for (const std::string& action : activeActions) {
    if (std::find(enabled.begin(), enabled.end(), action) == enabled.end()) continue;
    const std::string_view risk = mcpToolGrant(action);
    if (policy::Authorize(session.Profile.Policy, risk))
      effective.Push(json::Value::String(action));
  }
  config::AccountLabels recorded;
  // Labels are optional: if the loader is unset or fails, recorded stays empty and the report is
  // still produced.
  if (labels) {
    if (auto loaded = labels(); loaded) recorded = std::move(*loaded);
  }
  const config::ProfileV2* v2 = session.ProfileV2 ? &*session.ProfileV2 : nullptr;
  auto label = recordedAccountLabel(session.Profile.AuthType, v2, recorded);
  json::Value configured = json::Value::Null();
  // An unset tool list is reported as null and an empty one as an empty array, although neither
  // yields effective actions.
  if (config.enabled_tools) configured = json::Encode(*config.enabled_tools);

  json::Value data = json::Value::MakeObject();
  data.Set("access_mode", json::Value::String(config.access_mode));
  data.Set("account_label", label ? label->ToJSON() : json::Value::Null());
  data.Set("configured_actions", std::move(configured));
  data.Set("effective_actions", std::move(effective));
  data.Set("identity", json::Encode(config.identity));
  data.Set("policy", json::Value::String(session.Profile.Policy));
  data.Set("repository", json::Value::String(config.repository));
  data.Set("repository_uuid", json::Value::String(config.repository_uuid));
  data.Set("target_instructions",
           json::Value::String(
               config.access_mode == "repository"
                   ? "This connection is restricted to " + config.repository +
                         ". Omit repository, or supply that exact name. Repository reads return "
                         "its verified UUID."
                   : "Pass repository as workspace/repository on each repository tool. Reads "
                     "return its verified UUID; writes also require that value as "
                     "expected_repository_uuid."));
  return mcpResultEnvelope(session.Context, std::move(data));
}

// Narrows the connection to a config for the one repository held in the session, so repository()
// must have succeeded first; straight after check() the repository fields have nothing resolved to
// copy.
mcpConfig mcpTargets::handlerConfig(const Session& session) const {
  mcpConfig out;
  out.schema_version = std::string(kMCPConfigV1Schema);
  out.write_scope = "repository";
  out.profile = config.profile;
  out.repository = session.Context.repository;
  out.repository_uuid = session.Context.repository_uuid;
  out.enabled_tools = config.enabled_tools;
  out.merge_grants = config.merge_grants;
  out.pipeline_run_grants = config.pipeline_run_grants;
  // Exact grants and the repository-wide write scope exclude each other.
  if ((config.merge_grants && !config.merge_grants->empty()) ||
      (config.pipeline_run_grants && !config.pipeline_run_grants->empty())) {
    out.write_scope.clear();
  }
  if (config.secret_grants) {
    for (const scopedSecretGrant& g : *config.secret_grants) {
      // Grants are matched by UUID and lose it in the output, so one for another repository must
      // be dropped here or it would appear to apply to this one. If none match, secret_grants
      // stays unset rather than empty.
      if (g.repository_uuid != session.Context.repository_uuid) continue;
      if (!out.secret_grants) out.secret_grants.emplace();
      out.secret_grants->push_back({g.name, g.source, g.reference});
    }
  }
  return out;
}

// A restricted connection has an answer even before repository() runs; otherwise this is the last
// repository resolved in the session.
std::string mcpTargets::followUpRepository(const Session& session) const {
  return config.access_mode == "repository" ? config.repository : session.Context.repository;
}

// Runs check() on a login already in hand by wrapping it as the loader. The config is captured by
// value, so the returned function does not depend on the caller's copy, and the scratch session is
// discarded because only the status matters.
std::function<Status(const config::ProfileV2&)> mcpProfileCheck(const mcpConfigV2& cfg) {
  return [cfg](const config::ProfileV2& login) -> Status {
    mcpTargets t;
    t.config = cfg;
    t.profile = [login](const Context&) -> Result<config::ProfileV2> { return login; };
    // Selects the loader branch; the empty scratch session would fail the stored-session test.
    t.currentSession = false;
    Session scratch;
    return t.check(Context::Background(), scratch);
  };
}

// The configuration is loaded anew on each call, so a login changed between calls is seen. When
// check() uses this as its loader, it replaces both errors below with its own message.
std::function<Result<config::ProfileV2>(const Context&)> savedMCPProfile(std::string profile) {
  return [profile](const Context&) -> Result<config::ProfileV2> {
    auto rc = config::LoadRuntime();
    if (!rc) return Fail(rc.error());
    auto login = rc->V2Profile(profile);
    if (!login) {
      return Fail(unavailable("Run quinda auth doctor for this login, then MCP setup again."));
    }
    return *login;
  };
}

}  // namespace quinda::app

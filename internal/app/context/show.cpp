// `context show`: the login and repository a repository command would use
// here and now, chosen and verified exactly as for any such command.
#include "internal/app/context/accounts.hpp"
#include "internal/app/context/group.hpp"
#include "internal/app/shell/dependencies.hpp"

namespace quinda::app {

// Collects the facts about the login itself; showRepositoryContext adds the selection member and
// writes the result. A login without version 2 data gives just the first three members.
std::map<std::string, json::Value> contextShowData(const Session& session) {
  using json::Value;
  std::map<std::string, Value> data;
  data["credential_source"] = Value::String(session.CredentialSource);
  data["policy"] = Value::String(session.Profile.Policy);
  data["auth_type"] = Value::String(session.Profile.AuthType);
  if (const auto& v2 = session.ProfileV2) {
    data["state"] = Value::String(v2->State);
    if (!v2->OAuthMode.empty()) data["oauth_mode"] = Value::String(v2->OAuthMode);
    // The resource and workspace UUIDs are written as a group, and only for a login bound to a
    // resource. The project UUID is added when it is not empty.
    if (!v2->ResourceKind.empty()) {
      data["resource_kind"] = Value::String(v2->ResourceKind);
      data["resource_uuid"] = Value::String(v2->ResourceUUID);
      data["workspace_uuid"] = Value::String(v2->WorkspaceUUID);
      if (!v2->ProjectUUID.empty()) data["project_uuid"] = Value::String(v2->ProjectUUID);
    }
  }
  return data;
}

Status runContextShow(App& app, const Context& ctx, const contextShowDeps& deps) {
  if (!deps.sessions) return Fail(missingDependency("the session opener"));
  if (!deps.labels) return Fail(missingDependency("the account label reader"));
  contextx::Options selection{app.Profile, app.Repo, app.Remote};
  sessionOptions options;  // refresh and recovery on, the rest off
  // Keeps the selection warnings with the session, from which showRepositoryContext passes them
  // into the result.
  options.warningsInResult = true;
  auto s = deps.sessions(ctx, selection, /*require_repository=*/true, /*write=*/false, options);
  if (!s) return Fail(s.error());
  auto labels = deps.labels();
  // Labels are only decoration: if they cannot be read, the command goes on with none instead of
  // failing.
  return showRepositoryContext(app, *s, contextShowData(*s),
                               labels ? *labels : config::AccountLabels{});
}

std::unique_ptr<cli::Command> contextShowCommand(App& app, contextShowDeps deps) {
  auto cmd = std::make_unique<cli::Command>("show");
  cmd->SetShort("Show the login and repository Quinda will use.")
      .SetExample("  quinda context show --repo workspace/repository")
      .SetArgs(cli::NoArgs());
  // The dependencies move into the run step, which lives as long as the command. The context is
  // taken from the command at run time, not when it is built.
  cmd->SetRun([&app, deps = std::move(deps)](cli::Command& c, const std::vector<std::string>&) {
    return runContextShow(app, c.Ctx(), deps);
  });
  return cmd;
}

}  // namespace quinda::app

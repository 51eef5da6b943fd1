// The run step of `login`. Every check comes before anything is stored: the
// configuration and the keychain change only in the last step, so a failure
// anywhere earlier leaves both as they were. The order of the checks decides
// which error a user sees when several flags are wrong.
#include "internal/app/auth/login_run.hpp"

#include <fmt/format.h>

#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/login_identity.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/prompts.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/contextx/resolve.hpp"

namespace quinda::app {
namespace {

constexpr const char* kUUIDDetail = "expected a Bitbucket UUID in braces";

quinda::unexpected<Error> runModeConflict(std::string message) {
  return clierr::Fail(clierr::New("auth_mode_conflict", std::move(message), 2));
}

Status checkUUIDFlag(std::string_view field, const std::string& value) {
  if (!config::validUUID(value)) return clierr::Fail(clierr::Field(field, kUUIDDetail));
  return {};
}

const config::Profile* savedV1(const loginState& st) {
  auto it = st.start.Profiles.find(st.name);
  return it == st.start.Profiles.end() ? nullptr : &it->second;
}

// Steps 13 to 15: the flags that only a resource access token takes.
Status checkResourceFlags(const loginFlags& flags, const loginState& st) {
  if (flags.type != "access-token") {
    if (!flags.resourceKind.empty() || !flags.resourceUUID.empty() ||
        !flags.workspaceUUID.empty() || !flags.projectUUID.empty()) {
      return runModeConflict("resource-boundary flags require --type access-token");
    }
    return {};
  }
  if (!flags.expectedAccountUUID.empty()) {
    return runModeConflict("--expected-account-uuid cannot be used with a resource access token");
  }
  if (st.repository.empty()) {
    return clierr::Fail(
        clierr::Field("bind-repo", "is required to verify immutable resource-token ancestry"));
  }
  if (Status s = checkUUIDFlag("resource-uuid", flags.resourceUUID); !s) return s;
  if (Status s = checkUUIDFlag("workspace-uuid", flags.workspaceUUID); !s) return s;
  if (flags.resourceKind == "repository" || flags.resourceKind == "project") {
    return checkUUIDFlag("project-uuid", flags.projectUUID);
  }
  if (flags.resourceKind == "workspace") {
    if (!flags.projectUUID.empty()) {
      return clierr::Fail(clierr::Field("project-uuid", "must be omitted for a workspace token"));
    }
    return {};
  }
  return clierr::Fail(clierr::Field("resource-kind", "expected repository, project, or workspace"));
}

// Step 20: the repository to bind, read with the new credential.
Status verifyBinding(const Context& ctx, const loginFlags& flags, loginState& st,
                     const loginDependencies& deps) {
  if (st.repository.empty()) return {};
  if (!deps.client) return Fail(missingDependency("the Bitbucket client"));
  std::shared_ptr<const bitbucket::Client> client = deps.client(st.credential);
  if (flags.type == "access-token") {
    auto ancestry = verifyRepositoryAncestryWithClient(ctx, client, st.repository);
    if (!ancestry) return Fail(ancestry.error());
    if (!flags.expectedRepoUUID.empty() && flags.expectedRepoUUID != ancestry->RepositoryUUID) {
      return clierr::Fail(clierr::New("repository_uuid_mismatch",
                                      "repository UUID does not match --expected-repo-uuid", 6));
    }
    if (Status s = validateResourceBoundary(flags.resourceKind, flags.resourceUUID,
                                            flags.workspaceUUID, flags.projectUUID, *ancestry);
        !s) {
      return s;
    }
    st.repositoryUUID = ancestry->RepositoryUUID;
    return {};
  }
  auto uuid = client->VerifyRepository(ctx, st.repository, st.repositoryUUID);
  if (!uuid) return Fail(uuid.error());
  st.repositoryUUID = *uuid;
  return {};
}

}  // namespace

const config::ProfileV2* savedV2(const loginState& st) {
  if (!st.start.ProfilesV2) return nullptr;
  auto it = st.start.ProfilesV2->find(st.name);
  return it == st.start.ProfilesV2->end() ? nullptr : &it->second;
}

Error loginProfileChanged() {
  return auth::ProfileChangedError();
}

namespace {

// The sign-in method: OAuth unless another is named, an organisation's
// service origin asked for at a terminal, and the selection checked.
Status selectLoginMethod(App& app, loginFlags& flags, loginState& st) {
  // 1-2
  st.interactive = isTerminalReader(*app.In);
  if (flags.type.empty()) flags.type = "oauth";
  // 3
  if (st.interactive && flags.type == "oauth" && flags.oauthMode == "organization" &&
      flags.oauthBroker.empty()) {
    auto origin = promptBrokerOrigin(*app.In, *app.Err);
    if (!origin) return Fail(origin.error());
    flags.oauthBroker = *origin;
  }
  // 4
  auto mode = validateLoginSelection(flags.type, flags.oauthMode, flags.oauthBroker,
                                     flags.oauthClientID, flags.oauthPrivateConsumer,
                                     flags.oauthAuthorizeURL, flags.oauthTokenURL);
  if (!mode) return Fail(mode.error());
  flags.oauthMode = *mode;
  return {};
}

// The permissions the login is saved with: the flag's, else the saved
// login's or the default, offered to the person at a terminal.
Status selectLoginPolicy(App& app, const loginFlags& flags, loginState& st) {
  // 6
  const config::Profile* saved = savedV1(st);
  if (flags.policyGiven) {
    st.policy = flags.policy;
  } else {
    st.policy = saved != nullptr ? saved->Policy : (st.interactive ? "automation" : "read-only");
    if (st.interactive) {
      (void)writeAll(*app.Err,
                     "Choose what Quinda may do with this login. This does not change the "
                     "permissions Bitbucket gives your token.\n");
      auto chosen =
          app.choosePrompt("What would you like to do?", permissionChoices(), st.policy, false);
      if (!chosen) return Fail(chosen.error());
      st.policy = *chosen;
    }
  }
  return {};
}

// The profile's name, asked for at a terminal when nothing names it, both
// name and permissions checked, and a change of a saved login's permissions
// confirmed.
Status confirmLoginProfile(App& app, const loginFlags& flags, loginState& st,
                           const config::Profile* saved) {
  // 7
  if (st.interactive && !flags.nameGiven && flags.name.empty() && app.Profile.empty()) {
    auto answer = readPromptLine(*app.In, *app.Err, "Name this profile", st.name, true);
    if (!answer) return Fail(answer.error());
    st.name = *answer;
    saved = savedV1(st);
  }
  // 8
  if (Status s = config::ValidateProfileName(st.name); !s) {
    return clierr::Fail(clierr::Field("name", s.error().Message()));
  }
  if (Status s = config::ValidatePolicy(st.policy); !s) {
    return clierr::Fail(clierr::Field("policy", s.error().Message()));
  }
  // 9
  if (saved != nullptr && saved->Policy != st.policy) {
    std::string action = "change profile " + st.name + " permissions from " +
                         permissionLabel(saved->Policy) + " to " + permissionLabel(st.policy);
    if (Status s = app.confirm(action, flags.yes); !s) return s;
    st.policyChangeConfirmed = true;
  }
  // 10
  if (st.interactive && !app.preserveLoginDefault) {
    (void)writeAll(*app.Err,
                   fmt::format("After sign-in, {} will be your active profile.\n", st.name));
  }
  return {};
}

// The repository to bind and its expected UUID, the expected account and the
// resource flags; a saved login of the same method keeps its binding.
Status selectLoginRepository(const App& app, loginFlags& flags, loginState& st) {
  // 11
  st.repository = !flags.bindRepo.empty() ? flags.bindRepo : app.Repo;
  if (!st.repository.empty()) {
    auto normalized = contextx::NormalizeRepo(st.repository);
    if (!normalized) return Fail(normalized.error());
    st.repository = *normalized;
  }
  flags.bindRepo = st.repository;
  st.repositoryUUID = flags.expectedRepoUUID;
  // 12
  if (!flags.expectedAccountUUID.empty() && !config::validUUID(flags.expectedAccountUUID)) {
    return clierr::Fail(clierr::Field("expected-account-uuid", kUUIDDetail));
  }
  // 13-15
  if (Status s = checkResourceFlags(flags, st); !s) return s;
  // 16
  if (flags.type != "access-token" && st.repository.empty()) {
    if (const config::ProfileV2* v2 = savedV2(st); v2 != nullptr && v2->AuthType == flags.type) {
      st.repository = v2->DefaultRepository;
      st.repositoryUUID = v2->RepositoryUUID;
      flags.bindRepo = st.repository;
      flags.expectedRepoUUID = st.repositoryUUID;
    }
  }
  // An expected UUID names the repository to bind; without one there is
  // nothing it could be checked against, and the sign-in would be wasted.
  if (!flags.expectedRepoUUID.empty() && st.repository.empty()) {
    return clierr::Fail(clierr::Field("expected-repo-uuid",
                                      "requires a repository to bind; "
                                      "give --bind-repo or --repo"));
  }
  return {};
}

// What the method needs besides the flags: a version 2 configuration for an
// access token, a direct OAuth login's saved client.
Status completeLoginMethod(loginFlags& flags, const loginState& st) {
  // 17
  if (flags.type == "access-token" && st.start.SchemaVersion != config::kSchemaV2) {
    return clierr::Fail(clierr::New(
        "config_migration_required",
        "resource access-token login requires config v2; migrate the existing profiles first", 6));
  }
  // 18
  if (flags.type == "oauth" && flags.oauthMode == "direct" && flags.oauthClientID.empty()) {
    if (const config::ProfileV2* v2 = savedV2(st); v2 != nullptr && v2->OAuthMode == "direct") {
      flags.oauthClientID = v2->OAuthClientID;
      if (flags.oauthAuthorizeURL.empty()) flags.oauthAuthorizeURL = v2->OAuthAuthorizeURL;
      if (flags.oauthTokenURL.empty()) flags.oauthTokenURL = v2->OAuthTokenURL;
    }
  }
  return {};
}

// The sign-in by the selected method.
Status signInByMethod(App& app, const Context& ctx, loginFlags& flags, loginState& st,
                      const loginDependencies& deps) {
  // 19
  if (flags.type == "oauth" && flags.oauthMode == "direct") {
    return directSignIn(app, ctx, flags, st, deps);
  }
  if (flags.type == "oauth") return brokerSignIn(app, ctx, flags, st, deps);
  return tokenSignIn(app, ctx, flags, st, deps);
}

}  // namespace

Status runLogin(App& app, const Context& ctx, loginFlags& flags, const loginDependencies& deps) {
  // What every sign-in reaches; the rest is checked where its path needs it.
  if (!deps.load) return Fail(missingDependency("the configuration loader"));
  if (!deps.saveLabel) return Fail(missingDependency("the account label store"));
  if (!deps.now) return Fail(missingDependency("the clock"));
  loginState st;
  if (Status s = selectLoginMethod(app, flags, st); !s) return s;
  // 5
  st.name = !flags.name.empty() ? flags.name : app.Profile;
  auto start = deps.load();
  if (!start) return Fail(configInvalid(start.error()));
  st.start = std::move(*start);
  if (st.name.empty()) st.name = "default";
  if (Status s = selectLoginPolicy(app, flags, st); !s) return s;
  if (Status s = confirmLoginProfile(app, flags, st, savedV1(st)); !s) return s;
  if (Status s = selectLoginRepository(app, flags, st); !s) return s;
  if (Status s = completeLoginMethod(flags, st); !s) return s;
  if (Status s = signInByMethod(app, ctx, flags, st, deps); !s) return s;
  // 20
  if (Status s = verifyBinding(ctx, flags, st, deps); !s) return s;
  flags.expectedRepoUUID = st.repositoryUUID;
  // 21
  if (st.start.SchemaVersion == config::kSchemaV2) return saveLoginV2(app, ctx, flags, st, deps);
  return saveLoginV1(app, ctx, flags, st, deps);
}

}  // namespace quinda::app

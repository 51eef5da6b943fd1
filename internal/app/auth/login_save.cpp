// The save step of `login`: a version 2 configuration through the staged
// commit, a version 1 configuration by storing the credential and rewriting
// the document under the login's lock.
#include <fmt/format.h>

#include "internal/app/auth/login_result.hpp"
#include "internal/app/auth/login_run.hpp"
#include "internal/app/auth/saved_outcome.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/auth/store.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

bool boundaryChanged(const config::ProfileV2& a, const config::ProfileV2& b) {
  return a.ResourceKind != b.ResourceKind || a.ResourceUUID != b.ResourceUUID ||
         a.WorkspaceUUID != b.WorkspaceUUID || a.ProjectUUID != b.ProjectUUID;
}

// Steps 2.1 to 2.5: what changes about a saved login of the same name, and
// the confirmations that needs.
Status confirmSecurityChange(App& app, const loginFlags& flags, const loginState& st,
                             const config::ProfileV2& next) {
  const config::ProfileV2* saved = savedV2(st);
  if (saved == nullptr) return {};
  if (saved->AuthType != next.AuthType) {
    return clierr::Fail(clierr::New("auth_type_change_rejected",
                                    "use a new profile name when changing credential type", 6));
  }
  const bool account = !saved->AccountUUID.empty() && !next.AccountUUID.empty() &&
                       saved->AccountUUID != next.AccountUUID;
  const bool policy = saved->Policy != next.Policy;
  const bool boundary = boundaryChanged(*saved, next);
  const std::string action = "replace profile " + st.name + " security binding";
  if (account) {
    if (!st.interactive && flags.expectedAccountUUID.empty()) {
      return clierr::Fail(clierr::Field(
          "expected-account-uuid", "is required with --yes for a noninteractive account change"));
    }
    return app.confirm(action, flags.yes);
  }
  if ((policy && !st.policyChangeConfirmed) || boundary) return app.confirm(action, flags.yes);
  return {};
}

model::Context loginContext(const App& app, const std::string& name, const std::string& repository,
                            const std::string& uuid, bool honourPreserve) {
  model::Context c;
  c.profile = name;
  if (honourPreserve && app.preserveLoginDefault) return c;
  c.repository = repository;
  c.repository_uuid = uuid;
  c.sources = {{"profile", "flag"}, {"repository", "verified_binding"}};
  return c;
}

// Steps 5 to 7 of both save paths: the label, the message and the result.
Status writeLoginResult(App& app, const Context& ctx, const loginState& st,
                        const loginDependencies& deps, json::Value data,
                        const model::Context& context, bool preserveMessage) {
  app.noteSaved("The login " + setupLabel(st.name) + " was saved.");
  std::optional<accountLabel> label = accountLabelFromJSON(data.Find("account_label"));
  std::vector<std::string> warnings = rememberAccountLabel(ctx, label, st.name, deps.saveLabel);
  std::string message = preserveMessage
                            ? "Saved login " + st.name +
                                  ". Continuing repository setup; your default login is unchanged."
                            : loginAccountMessage(st.name, st.policy, label);
  return accountResult(app, "auth.login", std::move(data), message, context, warnings);
}

// The saved login is as the command found it at its start: absent both
// times, or present both times with the same record.
bool legacyLoginUnchanged(const loginState& st, const config::RuntimeConfig& current) {
  auto before = st.start.Profiles.find(st.name);
  auto now = current.Profiles.find(st.name);
  const bool absentBoth = before == st.start.Profiles.end() && now == current.Profiles.end();
  return absentBoth || (before != st.start.Profiles.end() && now != current.Profiles.end() &&
                        before->second == now->second);
}

config::Profile legacyLoginEntry(const loginFlags& flags, const loginState& st) {
  config::Profile entry;
  entry.AuthType = flags.type;
  entry.Username = flags.type == "api-token" ? flags.username : "";
  entry.Policy = st.policy;
  entry.DefaultRepo = st.repository;
  entry.RepositoryUUID = st.repositoryUUID;
  if (flags.type == "oauth") {
    entry.OAuthClientID = flags.oauthClientID;
    entry.OAuthAuthorize = flags.oauthAuthorizeURL;
    entry.OAuthToken = flags.oauthTokenURL;
  }
  return entry;
}

// Saves the version 1 document. A failed save puts the previous credential
// back, so that the login the document still names keeps working with the
// credential it had; a saved one drops the superseded generation.
Status saveLegacyLoginDocument(const Context& ctx, const loginState& st,
                               const loginDependencies& deps, auth::Vault& vault,
                               const auth::ActivatedGeneration& stored,
                               const config::Config& cfg) {
  if (!deps.saveV1) return Fail(missingDependency("the version 1 configuration writer"));
  Status saved = deps.saveV1(ctx, cfg);
  if (saved) {
    auth::RemoveSupersededGeneration(vault, st.name, stored);
    return {};
  }
  // The document that names the new credential is already what readers
  // see: putting the old credential back would leave it naming nothing.
  if (unconfirmedSave(saved.error())) {
    return Fail(savedLoginOutcomeUnknown(
        "the login was saved but the configuration write could not be confirmed", st.name,
        saved.error()));
  }
  if (Status restored = auth::RestorePreviousGeneration(vault, st.name, stored); !restored) {
    auto r = clierr::Wrap(
        "credential_vault_activation_unknown",
        "the login could not be saved and its previous credential could not be restored; run "
        "auth doctor before retrying",
        10, quinda::Error::Join({saved.error(), restored.error()}));
    r->Outcome = std::string(clierr::OutcomeUnknown);
    return clierr::Fail(r);
  }
  return saved;
}

Status writeLegacyLoginResult(App& app, const Context& ctx, const loginFlags& flags,
                              const loginState& st, const loginDependencies& deps) {
  authLoginResultInput in;
  in.name = st.name;
  in.authType = flags.type;
  in.policy = st.policy;
  in.configSchema = std::string(config::kSchemaV1);
  in.repository = st.repository;
  in.repositoryUUID = st.repositoryUUID;
  in.identity = st.identity;
  json::Value data = authLoginResultData(in, deps.now());
  model::Context context = loginContext(app, st.name, st.repository, st.repositoryUUID, false);
  return writeLoginResult(app, ctx, st, deps, std::move(data), context, false);
}

}  // namespace

Result<config::ProfileV2> newLoginRecord(const loginFlags& flags, const loginState& st) {
  config::ProfileV2 p;
  p.AuthType = flags.type;
  p.Policy = st.policy;
  p.DefaultRepository = st.repository;
  p.RepositoryUUID = st.repositoryUUID;
  if (flags.type == "api-token") {
    p.AccountUUID = st.identity.AccountUUID;
    p.Username = flags.username;
  } else if (flags.type == "access-token") {
    p.ResourceKind = flags.resourceKind;
    p.ResourceUUID = flags.resourceUUID;
    p.WorkspaceUUID = flags.workspaceUUID;
    p.ProjectUUID = flags.projectUUID;
  } else if (flags.oauthMode == "direct") {
    auto endpoints =
        auth::NormalizeDirectOAuthEndpoints(flags.oauthAuthorizeURL, flags.oauthTokenURL);
    if (!endpoints) return Fail(endpoints.error());
    p.AccountUUID = st.identity.AccountUUID;
    p.OAuthMode = "direct";
    p.OAuthProtocolVersion = std::string(config::kOAuthProtocolV1);
    p.OAuthPolicy = st.policy;
    p.OAuthClientID = flags.oauthClientID;
    p.OAuthAuthorizeURL = endpoints->first;
    p.OAuthTokenURL = endpoints->second;
  } else {
    p.AccountUUID = st.identity.AccountUUID;
    p.OAuthMode = flags.oauthMode;
    p.OAuthIssuerOrigin = flags.oauthBroker;
    p.OAuthProtocolVersion = std::string(config::kOAuthProtocolSimple);
    p.OAuthPolicy = st.policy;
    if (st.identity.EffectiveScopes) p.OAuthExpectedScopes = *st.identity.EffectiveScopes;
  }
  return p;
}

Status saveLoginV2(App& app, const Context& ctx, const loginFlags& flags, loginState& st,
                   const loginDependencies& deps) {
  auto record = newLoginRecord(flags, st);
  if (!record) return Fail(record.error());
  if (Status s = confirmSecurityChange(app, flags, st, *record); !s) return s;
  if (!deps.commitV2) return Fail(missingDependency("the login commit"));
  v2LoginCommit commit = deps.commitV2(ctx, st.start, st.name, *record, st.credential);
  if (!commit.ok()) return Fail(commit.error);
  if (!commit.profile) return Fail("the login commit gave no profile");
  const config::ProfileV2& committed = *commit.profile;

  authLoginResultInput in;
  in.name = st.name;
  in.authType = flags.type;
  in.policy = st.policy;
  in.configSchema = std::string(config::kSchemaV2);
  in.committed = &committed;
  in.repository = st.repository;
  in.repositoryUUID = st.repositoryUUID;
  in.identity = st.identity;
  json::Value data = authLoginResultData(in, deps.now());
  model::Context context =
      loginContext(app, st.name, committed.DefaultRepository, committed.RepositoryUUID, true);
  return writeLoginResult(app, ctx, st, deps, std::move(data), context, app.preserveLoginDefault);
}

Status saveLoginV1(App& app, const Context& ctx, const loginFlags& flags, loginState& st,
                   const loginDependencies& deps) {
  // 1: held until the command returns, on every path.
  if (!deps.lock) return Fail(missingDependency("the per-login lock"));
  auto lock = deps.lock(ctx, st.name);
  if (!lock) return Fail(lock.error());
  // 2-3
  auto current = deps.load();
  if (!current) return Fail(current.error());
  if (current->IsV2() || !legacyLoginUnchanged(st, *current)) return Fail(loginProfileChanged());
  // 4
  if (!deps.vault) return Fail(missingDependency("the credential vault"));
  std::shared_ptr<auth::Vault> vault = deps.vault();
  if (!vault) return Fail("the credential vault is not available");
  // Keychain items are found by service and account alone, so every
  // configuration folder of this user shares a login name's items: the new
  // generation and pointer stored here replace the credential that a login of
  // the same name saved in another configuration folder (another
  // XDG_CONFIG_HOME) signs with, and that login then signs in as this one.
  // The previous generation stays until the document is saved, so that the
  // previous login can be put back if it cannot be.
  auto stored = auth::ActivateWithVault(*vault, st.name, st.credential,
                                        {.after_active = true, .keep_previous = true});
  if (!stored) return Fail(stored.error());
  // 5: a failed load keeps the stored credential, as the document may name it.
  if (!deps.loadV1) return Fail(missingDependency("the version 1 configuration loader"));
  config::LegacyLoad loaded = deps.loadV1();
  if (loaded.error) {
    auth::RemoveSupersededGeneration(*vault, st.name, *stored);
    return Fail(loaded.error);
  }
  // 6
  loaded.config.Profiles[st.name] = legacyLoginEntry(flags, st);
  // 7
  if (loaded.config.ActiveProfile.empty() || st.interactive) loaded.config.ActiveProfile = st.name;
  // 8
  Status saved = saveLegacyLoginDocument(ctx, st, deps, *vault, *stored, loaded.config);
  if (!saved) return saved;
  // 9
  Status written = writeLegacyLoginResult(app, ctx, flags, st, deps);
  (void)auth::CloseTransaction(lock->get());
  return written;
}

}  // namespace quinda::app

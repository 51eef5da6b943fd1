// `auth doctor`: one saved login checked against Bitbucket, check by check,
// with the recorded OAuth refresh history in a safe form. It is where every
// unknown or partial outcome of a login commit sends people, so it must run
// on a login that other commands refuse: refresh and transition recovery stay
// off unless --refresh asks for them.
#include <fmt/format.h>

#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/login_identity.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/auth/credential.hpp"
#include "internal/auth/oauth_identity.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"

namespace quinda::app {
namespace {

using json::Value;

constexpr const char* kDoctorSchema = "quinda.auth-doctor.v4";
constexpr std::int64_t kIdentityMaxBytes = 65536;

Value check(const char* code, const char* status, const std::string& message) {
  Value c = Value::MakeObject();
  c.Set("code", Value::String(code));
  c.Set("status", Value::String(status));
  c.Set("safe_message", Value::String(message));
  return c;
}

Value textList(const std::vector<std::string>& items) {
  Value::Array out;
  for (const std::string& s : items) out.push_back(Value::String(s));
  return Value::MakeArray(std::move(out));
}

struct userRecord {
  std::string uuid;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("uuid", &userRecord::uuid));
  }
};

bool fromVault(const std::string& source) {
  return source == auth::kSourceCredentialVault || source == kCredentialSourceRefreshed;
}

// The sign-in that grants the scopes the policy needs, for the same login.
Value reauthorizeAction(const std::string& name, const config::Profile& v1,
                        const config::ProfileV2* v2) {
  std::string mode = v2 != nullptr && !v2->OAuthMode.empty() ? v2->OAuthMode : "direct";
  std::vector<std::string> argv = {"quinda", "auth",     "login",  "--name",
                                   name,     "--type",   "oauth",  "--oauth-mode",
                                   mode,     "--policy", v1.Policy};
  return model::ToJSON(model::RecoveryAction{"reauthorize", withBrokerOrigin(std::move(argv), v2)});
}

// The credential source check: the vault a login was saved to, or the
// environment.
Value doctorCredentialSourceCheck(const std::string& source) {
  if (fromVault(source) || source == auth::kSourceEnvironment) {
    return check("credential_vault", "passed", "The selected credential source is available.");
  }
  return check("credential_vault", "failed", "The selected credential source is unavailable.");
}

// The login's bound repository verified with Bitbucket, and put in the
// session's context.
Status doctorVerifyBinding(const Context& ctx, Session& session, Value::Array& checks) {
  const config::Profile& v1 = session.Profile;
  auto uuid = session.Client->VerifyRepository(ctx, v1.DefaultRepo, v1.RepositoryUUID);
  if (!uuid) return Fail(uuid.error());
  session.Context.repository = v1.DefaultRepo;
  session.Context.repository_uuid = *uuid;
  session.Context.sources["repository"] = contextx::kSourceProfileBinding;
  session.Context.sources["repository_uuid"] = kSourceBitbucketVerified;
  checks.push_back(check("repository_binding", "passed",
                         "The bound repository UUID was verified with Bitbucket."));
  return {};
}

// The record's head, healthy and without checks until they are known, with
// the OAuth refresh history of an OAuth login.
Result<Value> doctorRecordHead(const Session& session, const authDoctorDeps& deps) {
  const config::Profile& v1 = session.Profile;
  const config::ProfileV2* v2 = session.ProfileV2 ? &*session.ProfileV2 : nullptr;
  const std::string& name = session.Context.profile;
  Value data = Value::MakeObject();
  data.Set("schema_version", Value::String(kDoctorSchema));
  data.Set("profile", Value::String(name));
  data.Set("account_label", Value::Null());
  data.Set("auth_type", Value::String(v1.AuthType));
  data.Set("policy", Value::String(v1.Policy));
  data.Set("status", Value::String("healthy"));
  data.Set("checks", Value::MakeArray());
  data.Set("actions", Value::MakeArray());
  if (v2 != nullptr && !v2->OAuthMode.empty()) data.Set("oauth_mode", Value::String(v2->OAuthMode));
  if (v1.AuthType == auth::kTypeOAuth) {
    auto diagnostic = readOAuthDiagnostic(deps.oauthDiagnostic, name);
    if (!diagnostic) return Fail(diagnostic.error());
    data.Set("oauth_refresh_diagnostic", json::Encode(*diagnostic));
  }
  return data;
}

// An access token's check: its bound repository's ancestry can be read, and
// lies within the boundary the token was saved with.
Status doctorCheckTokenBoundary(const Context& ctx, const Session& session, bool bound,
                                Value::Array& checks) {
  const config::Profile& v1 = session.Profile;
  const config::ProfileV2* v2 = session.ProfileV2 ? &*session.ProfileV2 : nullptr;
  if (!bound) {
    return clierr::Fail(clierr::New("access_token_binding_required",
                                    "access-token doctor requires a verified repository binding",
                                    3));
  }
  // The check's sentence promises that the ancestry can be read; read it,
  // and hold it against the boundary the token was saved with.
  auto ancestry = verifyRepositoryAncestryWithClient(ctx, session.Client, v1.DefaultRepo);
  if (!ancestry) return Fail(ancestry.error());
  if (v2 != nullptr && !v2->ResourceKind.empty()) {
    if (Status s = validateResourceBoundary(v2->ResourceKind, v2->ResourceUUID, v2->WorkspaceUUID,
                                            v2->ProjectUUID, *ancestry);
        !s) {
      return Fail(s.error());
    }
  }
  checks.push_back(check("resource_boundary", "passed",
                         "The resource token can read its bound repository ancestry."));
  return {};
}

// The account Bitbucket answers for the login's credential, with the answer
// it came in.
struct doctorIdentity {
  bitbucket::Response response;
  std::string uuid;
};

// Reads the account, which must have a valid UUID and be the one a version
// 2 login is bound to.
Result<doctorIdentity> doctorReadIdentity(const Context& ctx, const Session& session) {
  const config::ProfileV2* v2 = session.ProfileV2 ? &*session.ProfileV2 : nullptr;
  bitbucket::Request req;
  req.Method = "GET";
  req.Path = "/2.0/user";
  req.MaxBytes = kIdentityMaxBytes;
  auto resp = session.Client->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  userRecord user;
  json::DecodeOptions lenient;
  lenient.allow_unknown_fields = true;
  if (Status s = json::DecodeText(resp->Body, user, {}, lenient); !s) return Fail(s.error());
  if (!config::validUUID(user.uuid)) {
    return clierr::Fail(
        clierr::New("account_uuid_missing", "Bitbucket did not return a valid account UUID", 7));
  }
  if (v2 != nullptr && !v2->AccountUUID.empty() && v2->AccountUUID != user.uuid) {
    return clierr::Fail(
        clierr::New("account_uuid_mismatch",
                    "Bitbucket identity does not match the config-v2 account binding", 6));
  }
  return doctorIdentity{std::move(*resp), std::move(user.uuid)};
}

// An OAuth login's scopes against its policy: whether they satisfy it; when
// not, the record asks for the sign-in that grants them.
bool doctorCheckOAuthScopes(const Session& session, const bitbucket::Response& resp, Value& data,
                            Value::Array& checks) {
  const config::Profile& v1 = session.Profile;
  const config::ProfileV2* v2 = session.ProfileV2 ? &*session.ProfileV2 : nullptr;
  auth::IdentityOutcome scopes = auth::VerifyOAuthIdentity(resp.Body, resp.Header, v1.Policy);
  data.Set("effective_scopes", textList(scopes.identity.Scopes));
  data.Set("required_scopes", textList(scopes.identity.RequiredScopes));
  data.Set("missing_scopes", textList(scopes.identity.MissingScopes));
  if (scopes.ok()) {
    checks.push_back(check("oauth_effective_scopes", "passed",
                           "The OAuth response scopes satisfy the local policy."));
    return true;
  }
  checks.push_back(check("oauth_effective_scopes", "failed",
                         "The OAuth grant is missing scopes required by the local policy."));
  data.Set("status", Value::String("reauthorization_required"));
  Value::Array actions;
  actions.push_back(reauthorizeAction(session.Context.profile, v1, v2));
  data.Set("actions", Value::MakeArray(std::move(actions)));
  return false;
}

}  // namespace

Result<json::Value> authDoctorData(const Context& ctx, Session& session,
                                   const authDoctorDeps& deps) {
  const config::Profile& v1 = session.Profile;
  const config::ProfileV2* v2 = session.ProfileV2 ? &*session.ProfileV2 : nullptr;
  const std::string name = session.Context.profile;
  const bool oauth = v1.AuthType == auth::kTypeOAuth;
  if (!session.Client) return Fail("the session has no Bitbucket client");

  Value::Array checks;
  checks.push_back(check("config", "passed", "Configuration is valid."));
  const std::string& source = session.CredentialSource;
  checks.push_back(doctorCredentialSourceCheck(source));
  const bool bound = !v1.DefaultRepo.empty();
  if (bound) {
    if (Status s = doctorVerifyBinding(ctx, session, checks); !s) return Fail(s.error());
  }
  auto data = doctorRecordHead(session, deps);
  if (!data) return Fail(data.error());

  if (v1.AuthType == auth::kTypeAccessToken) {
    if (Status s = doctorCheckTokenBoundary(ctx, session, bound, checks); !s) {
      return Fail(s.error());
    }
    data->Set("checks", Value::MakeArray(std::move(checks)));
    return std::move(*data);
  }

  auto user = doctorReadIdentity(ctx, session);
  if (!user) return Fail(user.error());
  const bool account_bound = v2 != nullptr && !v2->AccountUUID.empty();
  verifiedIdentity identity;
  identity.AccountUUID = user->uuid;
  if (auto members = auth::rawJSONMembers(user->response.Body)) {
    identity.Label = auth::AccountLabelFromIdentity(*members);
  }
  if (!deps.now) return Fail(missingDependency("the clock"));
  const auto now = deps.now();
  std::optional<accountLabel> label = freshAccountLabel(v1.AuthType, now, identity);
  data->Set("account_label", accountLabelJSON(label));
  checks.push_back(
      check("bitbucket_identity", "passed",
            account_bound
                ? "The Bitbucket account UUID matches the stored profile binding."
                : "The Bitbucket account UUID was verified; this legacy login has no saved account "
                  "binding."));
  const bool healthy = !oauth || doctorCheckOAuthScopes(session, user->response, *data, checks);

  // Only a label proven for the account the login is bound to, read with
  // the login's own stored credential, is worth remembering: an environment
  // credential may belong to someone else.
  if (healthy && account_bound && v2->AccountUUID == user->uuid && fromVault(source)) {
    for (const std::string& w : rememberAccountLabel(ctx, label, name, deps.saveLabel)) {
      checks.push_back(check("account_label_save", "warning", w));
    }
  }

  data->Set("checks", Value::MakeArray(std::move(checks)));
  return std::move(*data);
}

Status runAuthDoctor(App& app, const Context& ctx, const authDoctorOptions& options,
                     const authDoctorDeps& deps) {
  // Checked before anything runs: the history reader serves the failure paths
  // and the label saver the last step.
  if (!deps.sessions) return Fail(missingDependency("the session opener"));
  if (!deps.oauthDiagnostic) return Fail(missingDependency("the OAuth refresh history reader"));
  if (!deps.saveLabel) return Fail(missingDependency("the account label store"));
  sessionOptions load;
  load.refreshOAuth = options.refresh;
  load.forceOAuthRefresh = options.refresh;
  load.recoverTransitions = options.refresh;
  auto s = deps.sessions(ctx, {app.Profile, app.Repo, app.Remote}, /*require_repository=*/false,
                         /*write=*/false, load);
  if (!s) return Fail(doctorErrorWithOAuthHistory(app, s.error(), nullptr, deps.oauthDiagnostic));
  auto data = authDoctorData(ctx, *s, deps);
  if (!data) return Fail(doctorErrorWithOAuthHistory(app, data.error(), &*s, deps.oauthDiagnostic));

  std::vector<std::string> warnings;
  if (const Value* checks = data->Find("checks"); checks != nullptr && checks->IsArray()) {
    for (const Value& c : checks->Items()) {
      const Value* code = c.Find("code");
      const Value* message = c.Find("safe_message");
      if (code != nullptr && code->IsString() && code->Str() == "account_label_save" &&
          message != nullptr && message->IsString()) {
        warnings.emplace_back(message->Str());
      }
    }
  }
  std::string text = authDiagnosticMessage("auth.doctor", *data);
  return accountResult(app.writer(), "auth.doctor", std::move(*data), text, s->Context, warnings);
}

std::unique_ptr<cli::Command> authDoctorCommand(App& app, authDoctorDeps deps) {
  auto cmd = std::make_unique<cli::Command>("doctor");
  auto options = std::make_shared<authDoctorOptions>();
  cmd->SetShort("Check a login and show safe OAuth refresh history.")
      .SetExample("  quinda auth doctor --profile work")
      .SetArgs(cli::NoArgs());
  cmd->Flags().Bool("refresh", '\0', false,
                    "explicitly refresh an OAuth credential before diagnostics", &options->refresh);
  cmd->SetRun([&app, options, deps = std::move(deps)](cli::Command& c,
                                                      const std::vector<std::string>&) -> Status {
    return runAuthDoctor(app, c.Ctx(), *options, deps);
  });
  return cmd;
}

}  // namespace quinda::app

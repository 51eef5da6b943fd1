// `auth status`: one saved login described from local state alone. Nothing is
// sent to Bitbucket; the account name shown is the one recorded at the last
// sign-in or doctor run.
#include <fmt/format.h>

#include "internal/app/auth/account_labels.hpp"
#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/oauth_diagnostics.hpp"
#include "internal/app/auth/permissions.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/model/records.hpp"

namespace quinda::app {
namespace {

using json::Value;

// Works on its own copy of the text, so the caller's string stays as it was: "needs_repair" comes
// back as "needs repair".
std::string replaceUnderscores(std::string s) {
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  return s;
}

// The default text form of a scalar; empty for lists, records and null.
std::string plainText(const Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      return std::string(v.Str());
    case json::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case json::Kind::Number:
      return std::string(v.NumberText());
    // An empty result is what makes rows() leave a member out, so a list, record or null stored
    // under a scalar key prints no line.
    default:
      return "";
  }
}

// All or nothing: a missing value, a value that is not a list and a list holding one non-text item
// each give nullopt. An empty list is still a list and gives an empty vector, which callers treat
// differently from nullopt.
std::optional<std::vector<std::string>> readTextList(const Value* v) {
  if (v == nullptr || !v->IsArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : v->Items()) {
    if (!item.IsString()) return std::nullopt;
    out.emplace_back(item.Str());
  }
  return out;
}

// The separator goes before each item but the first, so {"a", "b"} with ", " gives "a, b" and an
// empty list gives "".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Strips ASCII white space at both ends only; the range '\t' to '\r' covers tab, line feed,
// vertical tab, form feed and carriage return. The result is a new string, so it does not depend
// on the viewed text afterwards.
std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The command is kept as separate words, so a login name with a space, such as "w k", stays one
// argument in the data.
Value recoveryAction(const std::string& code, const std::vector<std::string>& argv) {
  return model::ToJSON(model::RecoveryAction{code, argv});
}

// The one step that repairs an unavailable credential.
Value repairAction(const std::string& name, const config::ProfileV2* v2) {
  // Only these two states lead to a new sign-in. A login without a version 2 record, or in another
  // state, falls through to the doctor command below.
  if (v2 != nullptr && (v2->State == "reauthorization_required" || v2->State == "quarantined")) {
    std::vector<std::string> argv = {"quinda", "auth",       "login",    "--name",  name,
                                     "--type", v2->AuthType, "--policy", v2->Policy};
    // The mode flag is added for OAuth logins alone. A record with no mode yields "direct", so the
    // flag is never followed by an empty word.
    if (v2->AuthType == "oauth") {
      argv.push_back("--oauth-mode");
      argv.push_back(v2->OAuthMode.empty() ? "direct" : v2->OAuthMode);
    }
    return recoveryAction("reauthorize", withBrokerOrigin(std::move(argv), v2));
  }
  return recoveryAction("repair_authentication", {"quinda", "auth", "doctor", "--profile", name});
}

// Pairs a member's key in the record with the words printed before its value.
struct diagnosticRow {
  const char* key;
  const char* label;
};
// The table's order is the order of the printed lines, whatever the order in the data. Both status
// and doctor records pass through it, so a key one of them lacks is simply skipped. A new scalar
// member stays out of the text until it has a row here.
constexpr diagnosticRow kRows[] = {
    {"active", "Saved default"},
    {"auth_type", "Method"},
    {"policy", "Permissions"},
    {"state", "Saved state"},
    {"status", "Status"},
    {"credential_source", "Credential source"},
    {"credential_available", "Credential available"},
    {"account_bound", "Account bound"},
    {"expires_at", "Expires"},
    {"oauth_mode", "OAuth mode"},
    {"scope_verification", "Scope verification"},
    {"repository", "Repository"},
    {"repository_uuid", "Repository ID"},
    {"resource_kind", "Resource kind"},
    {"resource_uuid", "Resource ID"},
    {"workspace_uuid", "Workspace ID"},
    {"project_uuid", "Project ID"},
};

// The sign-in step is offered only when no login is saved at all; with others present, a wrong or
// missing name gets the plain error.
Error statusProfileMissing(const config::RuntimeConfig& rc) {
  auto rec = clierr::New("profile_not_found", "profile does not exist", 3);
  if (rc.Profiles.empty()) rec->Actions = {model::SignInAction()};
  return clierr::ToError(rec);
}

// The members every login has: what it is, where its credential comes from
// and the step that repairs it when there is none.
Value::Object authStatusBaseMembers(const std::string& name, bool active,
                                    const config::Profile& v1, const config::ProfileV2* v2,
                                    const credentialLookup& lookup) {
  const bool available = !lookup.err;
  Value::Object data;
  // Room for the members up front; GCC 12 at -O3 also reports a false
  // -Warray-bounds for the first insertion into an empty vector here.
  data.reserve(24);
  data.emplace_back("schema_version", Value::String("quinda.auth-status.v4"));
  data.emplace_back("profile", Value::String(name));
  data.emplace_back("active", Value::Bool(active));
  data.emplace_back("auth_type", Value::String(v1.AuthType));
  data.emplace_back("policy", Value::String(v1.Policy));
  std::string state = "legacy_config";
  // Without a version 2 record the state stays "legacy_config". A version 2 record with an empty
  // state counts as "active", and any other state is passed on verbatim.
  if (v2 != nullptr) state = v2->State.empty() ? "active" : v2->State;
  data.emplace_back("state", Value::String(state));
  // A failed lookup hides whatever source it named, so the source never contradicts
  // credential_available. A lookup that succeeded but named no source also reads "unavailable".
  data.emplace_back(
      "credential_source",
      Value::String(!available || lookup.source.empty() ? "unavailable" : lookup.source));
  data.emplace_back("credential_available", Value::Bool(available));
  data.emplace_back("repository", Value::String(v1.DefaultRepo));
  data.emplace_back("repository_uuid", Value::String(v1.RepositoryUUID));
  Value::Array actions;
  // The list stays empty when the credential was found, but the member itself is written either
  // way, so readers can rely on it being there.
  if (!available) actions.push_back(repairAction(name, v2));
  data.emplace_back("actions", Value::MakeArray(std::move(actions)));
  return data;
}

// What only a version 2 record tells: the account binding, the expiry, the
// OAuth mode and an access token's resource boundary.
void addAuthStatusRecordMembers(Value::Object& data, const config::ProfileV2& v2) {
  // Because this is written for version 2 records only, a missing account_bound means an older
  // record, while false means a version 2 record with no account.
  data.emplace_back("account_bound", Value::Bool(!v2.AccountUUID.empty()));
  if (!v2.ExpiresAt.empty()) data.emplace_back("expires_at", Value::String(v2.ExpiresAt));
  if (!v2.OAuthMode.empty()) {
    data.emplace_back("oauth_mode", Value::String(v2.OAuthMode));
    // A fixed value: the scopes are not compared with anything here, so no other answer would be
    // true.
    data.emplace_back("scope_verification", Value::String("not_checked"));
  }
  // The kind decides whether the resource group appears. With a kind set, the resource and
  // workspace IDs are written even when empty, while the project ID appears only when there is
  // one.
  if (v2.ResourceKind.empty()) return;
  data.emplace_back("resource_kind", Value::String(v2.ResourceKind));
  data.emplace_back("resource_uuid", Value::String(v2.ResourceUUID));
  data.emplace_back("workspace_uuid", Value::String(v2.WorkspaceUUID));
  if (!v2.ProjectUUID.empty()) {
    data.emplace_back("project_uuid", Value::String(v2.ProjectUUID));
  }
}

authStatusReport authStatusReportOf(Value::Object data, const std::string& name,
                                    const config::Profile& v1, const credentialLookup& lookup) {
  authStatusReport report;
  report.data = Value::MakeObject(std::move(data));
  report.context.profile = name;
  report.context.repository = v1.DefaultRepo;
  report.context.repository_uuid = v1.RepositoryUUID;
  report.context.sources = {{"profile", "active_profile"}};
  // A failed lookup does not fail the report; its message travels as a warning beside data that
  // already says the credential is unavailable.
  if (lookup.err) report.warnings.push_back(lookup.err.Message());
  return report;
}

// The text form of a diagnostic record, built one line at a time.
struct diagnosticLines {
  // Held by reference, so the record must outlive this object and must not be moved from while
  // lines are still being built.
  const Value& data;
  std::string out;

  const Value* member(std::string_view key) const { return data.Find(key); }
  // A missing member and one that is not a scalar both read as empty text, so callers need no null
  // check.
  std::string plainOf(std::string_view key) const {
    const Value* v = member(key);
    return v != nullptr ? plainText(*v) : std::string();
  }
  void line(const std::string& text) { out += text + "\n"; }

  void account(const std::string& command) {
    std::optional<accountLabel> label = accountLabelFromJSON(member("account_label"));
    line(fmt::format("{}: {}", command == "auth.doctor" ? "Checked account" : "Recorded account",
                     setupLabel(accountLabelText(label))));
    // The time appears only when the label carries one, so a recorded name without a time gets a
    // single line.
    if (label && label->verified_at) line("Account observed: " + *label->verified_at);
  }

  void rows() {
    for (const diagnosticRow& row : kRows) {
      const Value* v = member(row.key);
      if (v == nullptr) continue;
      std::string value = plainText(*v);
      // Skips unset members such as an empty repository. A false boolean is the text "false", not
      // empty, so it still prints.
      if (value.empty()) continue;
      std::string_view key = row.key;
      // Only these keys hold words meant to be reworded: policy "read-only" becomes "Read only",
      // and the others lose their underscores. IDs, times and repository names must print exactly
      // as recorded, apart from the cleaning by setupLabel.
      if (key == "policy") {
        value = permissionLabel(value);
      } else if (key == "state" || key == "status" || key == "credential_source" ||
                 key == "scope_verification") {
        value = replaceUnderscores(std::move(value));
      }
      line(fmt::format("{}: {}", row.label, setupLabel(value)));
    }
  }

  // The key doubles as the label, so "effective_scopes" prints as "effective scopes". An empty
  // list still gets its line, while a missing or malformed one gets none.
  void scopeLists() {
    for (const char* key : {"effective_scopes", "required_scopes", "missing_scopes"}) {
      if (auto items = readTextList(member(key))) {
        line(fmt::format("{}: {}", replaceUnderscores(key), joined(*items, ", ")));
      }
    }
  }

  void checks() {
    const Value* checks = member("checks");
    if (checks == nullptr || !checks->IsArray()) return;
    for (const Value& c : checks->Items()) {
      if (!c.IsObject()) continue;
      const Value* status = c.Find("status");
      const Value* message = c.Find("safe_message");
      // A check without a status or message still prints, with empty text in that place.
      line(fmt::format("{}: {}", setupLabel(status ? plainText(*status) : ""),
                       setupLabel(message ? plainText(*message) : "")));
    }
  }

  void actions() {
    const Value* actions = member("actions");
    if (actions == nullptr || !actions->IsArray()) return;
    for (const Value& a : actions->Items()) {
      if (!a.IsObject()) continue;
      auto argv = readTextList(a.Find("argv"));
      // An action whose command cannot be read in full is dropped, since part of a command would
      // mislead. A missing code does not drop it.
      if (!argv) continue;
      const Value* code = a.Find("code");
      line(fmt::format("Next ({}): {}", setupLabel(code ? plainText(*code) : ""),
                       setupLabel(joined(*argv, " "))));
    }
  }

  void oauthRefreshDiagnostic() {
    const Value* diag = member("oauth_refresh_diagnostic");
    if (diag == nullptr || !diag->IsObject()) return;
    auth::OAuthFailureReport report;
    json::DecodeOptions lenient;
    lenient.allow_unknown_fields = true;
    // Unknown fields are tolerated, so a record with extra fields still prints; a record that
    // fails to decode adds no line.
    if (json::Decode(*diag, report, lenient)) line(oauthDiagnosticMessage(report));
  }
};

}  // namespace

// Checks the callbacks it calls directly first, then settles the name, looks up the credential and
// gathers members in their output order. A failed load, an unknown name, an interrupted lookup or
// an unreadable OAuth diagnostic ends it with an error; an unavailable credential does not.
Result<authStatusReport> buildAuthStatus(const std::string& profile_flag,
                                         const authStatusDeps& deps) {
  if (!deps.load) return Fail(missingDependency("the configuration loader"));
  if (!deps.resolve) return Fail(missingDependency("the credential resolver"));
  if (!deps.labels) return Fail(missingDependency("the account label reader"));
  auto rc = deps.load();
  if (!rc) return Fail(configInvalid(rc.error()));
  // QUINDA_PROFILE is deliberately not consulted: status describes the saved
  // default unless --profile names another login.
  const std::string name = !profile_flag.empty() ? profile_flag : rc->ActiveProfile;
  auto found = rc->Profiles.find(name);
  // The name is empty when neither the flag nor the saved default gives one; that case and an
  // unknown name share one error.
  if (name.empty() || found == rc->Profiles.end()) return Fail(statusProfileMissing(*rc));
  const config::Profile& v1 = found->second;
  std::optional<config::ProfileV2> v2 = rc->V2Profile(name);
  // Points into the local optional, as v1 refers into rc, so both owners must stay alive and
  // unchanged until the report is built. Null means there is no version 2 record.
  const config::ProfileV2* v2p = v2 ? &*v2 : nullptr;
  credentialLookup lookup = deps.resolve(name, v1, v2p);
  if (lookup.Interrupted()) return Fail(lookup.err);

  Value::Object data = authStatusBaseMembers(name, name == rc->ActiveProfile, v1, v2p, lookup);
  if (v2) addAuthStatusRecordMembers(data, *v2);
  if (v1.AuthType == "oauth") {
    auto diagnostic = readOAuthDiagnostic(deps.oauthDiagnostic, name);
    if (!diagnostic) return Fail(diagnostic.error());
    data.emplace_back("oauth_refresh_diagnostic", json::Encode(*diagnostic));
  }
  config::AccountLabels labels;
  // A failed read is ignored and leaves the labels empty: a missing display name should not hide
  // the rest of the status.
  if (auto read = deps.labels(); read) {
    labels = std::move(*read);
  }
  data.emplace_back("account_label",
                    accountLabelJSON(recordedAccountLabel(v1.AuthType, v2p, labels)));
  return authStatusReportOf(std::move(data), name, v1, lookup);
}

Status runAuthStatus(const output::Writer& writer, const std::string& profile_flag,
                     const authStatusDeps& deps) {
  auto report = buildAuthStatus(profile_flag, deps);
  if (!report) return Fail(report.error());
  // The text must be built before the next statement moves the data out of the report.
  std::string text = authDiagnosticMessage("auth.status", report->data);
  return accountResult(writer, "auth.status", std::move(report->data), text, report->context,
                       report->warnings);
}

// The order of these calls is the order of the text. The command changes only the account line's
// wording and whether the closing note appears.
std::string authDiagnosticMessage(const std::string& command, const json::Value& data) {
  diagnosticLines text{data, {}};
  text.line("Saved login: " + setupLabel(text.plainOf("profile")));
  text.account(command);
  text.rows();
  text.scopeLists();
  text.checks();
  text.actions();
  text.oauthRefreshDiagnostic();
  if (command == "auth.status") {
    text.line(
        fmt::format("Account names are recorded, not checked now. Run quinda auth doctor "
                    "--profile {} to verify and refresh.",
                    setupLabel(text.plainOf("profile"))));
  }
  // Each line ends in a line feed, so the last one is removed here.
  return trimmed(text.out);
}

std::unique_ptr<cli::Command> authStatusCommand(App& app, authStatusDeps deps) {
  auto cmd = std::make_unique<cli::Command>("status");
  cmd->SetShort("Show the selected login's authentication status.")
      .SetExample("  quinda auth status\n  quinda auth status --profile work")
      .SetArgs(cli::NoArgs());
  // The handler owns the dependencies but only refers to app, which must outlive the command. The
  // profile is read from app when the command runs, not when it is built.
  cmd->SetRun([&app, deps = std::move(deps)](cli::Command&, const std::vector<std::string>&) {
    return runAuthStatus(app.writer(), app.Profile, deps);
  });
  return cmd;
}

}  // namespace quinda::app

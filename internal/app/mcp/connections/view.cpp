/*
 * Turns one decoded saved connection into a report, and builds the edited form of a connection
 * file. viewConnection fills the record in stages: members common to both file versions, those of
 * the one version, the saved login's status, and last the effective actions or a repair note,
 * which depend on that status. ToJSON and connectionViewText then render the same record for
 * machines and people. candidateConnection takes a separate path: it edits the raw JSON body and
 * sends the result back through the decoder. The code tests v2 first and otherwise dereferences
 * v1, so a connection must carry one of them.
 */
#include "internal/app/mcp/connections/view.hpp"

#include <algorithm>

#include "internal/app/mcp/connections/presets.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/connection_files.hpp"
#include "internal/config/decode.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/policy/risk.hpp"

namespace quinda::app {
namespace {

// An absent value becomes an explicit null, so the key stays in the report; a present but empty
// string stays "".
json::Value optionalString(const std::optional<std::string>& s) {
  return s ? json::Value::String(*s) : json::Value::Null();
}

// An empty list gives [], not null, and the order of the list is kept.
template <class T>
json::Value records(const std::vector<T>& list) {
  json::Value out = json::Value::MakeArray();
  for (const auto& r : list) out.Push(json::Encode(r));
  return out;
}

constexpr std::string_view kLegacyNote =
    "This legacy connection binds a login name and repository, but does not freeze an account "
    "identity.";

}  // namespace

std::string statusWords(std::string text) {
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

json::Value jsonStrings(const std::vector<std::string>& items) {
  json::Value out = json::Value::MakeArray();
  for (const auto& s : items) out.Push(json::Value::String(s));
  return out;
}

// The reference points into c, so it must not outlive the connection.
const std::string& connectionProfile(const savedConnection& c) {
  return c.v2 ? c.v2->profile : c.v1->profile;
}

// A file without the list and one with an empty list both give an empty vector, so later code
// cannot tell them apart.
std::vector<std::string> connectionActions(const savedConnection& c) {
  const auto& tools = c.v2 ? c.v2->enabled_tools : c.v1->enabled_tools;
  return tools.value_or(std::vector<std::string>{});
}

json::Value connectionView::ToJSON() const {
  // The restrictions object is built first and moved into the record at the end; nothing may be
  // added to it after that move.
  json::Value r = json::Value::MakeObject();
  r.Set("write_scope", optionalString(write_scope));
  r.Set("merge_grants", records(merge_grants));
  r.Set("pipeline_run_grants", records(pipeline_run_grants));
  // One key carries two record shapes. The scoped flag decides, not which vector has entries, so a
  // version 2 file without secrets still reports its own empty list.
  r.Set("secret_references",
        scoped ? records(scoped_secret_references) : records(secret_references));

  json::Value v = json::Value::MakeObject();
  v.Set("schema_version", json::Value::String(std::string(kConnectionViewSchema)));
  v.Set("name", optionalString(name));
  v.Set("config_file", json::Value::String(config_file));
  v.Set("config_schema", json::Value::String(config_schema));
  v.Set("config_digest", json::Value::String(config_digest));
  v.Set("profile", json::Value::String(profile));
  v.Set("account_label", account_label ? account_label->ToJSON() : json::Value::Null());
  v.Set("access_mode", json::Value::String(access_mode));
  v.Set("repository", optionalString(repository));
  v.Set("repository_uuid", optionalString(repository_uuid));
  v.Set("configured_actions", jsonStrings(configured_actions));
  // Null means the actions could not be worked out because the login is not current; [] means the
  // login is current but allows none of the configured actions.
  v.Set("effective_actions",
        effective_actions ? jsonStrings(*effective_actions) : json::Value::Null());
  v.Set("profile_status", json::Value::String(profile_status));
  // Constant, because building the view never reads the credential.
  v.Set("credential_checked", json::Value::Bool(false));
  v.Set("restrictions", std::move(r));
  return v;
}

namespace {

// What a version 2 file records: its repository access, its frozen
// account's label and its scoped grants.
void viewConnectionV2(const mcpConfigV2& f, const config::AccountLabels& labels,
                      connectionView& v) {
  v.config_schema = f.schema_version;
  v.access_mode = f.access_mode;
  // The UUID is reported only along with a repository. A file with an empty repository leaves both
  // absent, so ToJSON writes null twice and the text has no repository line.
  if (!f.repository.empty()) {
    v.repository = f.repository;
    v.repository_uuid = f.repository_uuid;
  }
  // The label lookup takes a login record, so a temporary one carries the UUID frozen in the file.
  // The view thus names the account the connection was made for, even if the saved login now
  // belongs to another.
  config::ProfileV2 frozen;
  frozen.AccountUUID = f.identity.AccountUUID;
  v.account_label = recordedAccountLabel(f.identity.AuthType, &frozen, labels);
  v.merge_grants = f.merge_grants.value_or(std::vector<mergeGrant>{});
  v.pipeline_run_grants = f.pipeline_run_grants.value_or(std::vector<pipelineRunGrant>{});
  v.scoped_secret_references = f.secret_grants.value_or(std::vector<scopedSecretGrant>{});
  v.scoped = true;
}

// What a legacy file records: its one repository, its write scope and its
// grants, with the note that it freezes no account.
void viewConnectionV1(const mcpConfig& f, connectionViewResult& out) {
  connectionView& v = out.view;
  v.config_schema = f.schema_version;
  // Fixed here rather than read from the file; connectionViewText shows it as "Only the saved
  // repository".
  v.access_mode = "repository";
  v.repository = f.repository;
  v.repository_uuid = f.repository_uuid;
  // A placeholder that viewConnection replaces when the saved login is found. It must not be left
  // absent, since accountText takes an absent label to mean a resource token.
  v.account_label = accountLabel{std::nullopt, std::nullopt, "unavailable", std::nullopt};
  // An empty scope stays absent, because connectionViewText prints its sentence whenever the value
  // is present.
  if (!f.write_scope.empty()) v.write_scope = f.write_scope;
  v.merge_grants = f.merge_grants.value_or(std::vector<mergeGrant>{});
  v.pipeline_run_grants = f.pipeline_run_grants.value_or(std::vector<pipelineRunGrant>{});
  v.secret_references = f.secret_grants.value_or(std::vector<secretGrant>{});
  out.notes.emplace_back(kLegacyNote);
}

// The saved login's status as the connection would find it: current, or the
// first reason it cannot be used.
std::string savedLoginStatus(const savedConnection& c, const Error& loadError, bool present,
                             const std::optional<config::ProfileV2>& v2) {
  // The load error comes first: without a loaded configuration, a login that is not found cannot
  // be called missing.
  if (loadError) return "unavailable";
  if (!present) return "missing";
  // The two tests below dereference v2, so a version 2 connection whose login has no version 2
  // record must stop here.
  if (c.v2 && !v2) return "unavailable";
  // Compared before the usability check, so a login that both changed account and fails that check
  // is reported as "identity_changed".
  if (c.v2 && !(profileMCPIdentity(*v2) == c.v2->identity)) return "identity_changed";
  if (c.v2 && !mcpProfileCheck(*c.v2)(*v2)) return "unavailable";
  // A legacy connection has no identity to compare, so only the login's state counts. An empty or
  // "active" state with pending generation 0 passes; "active" with generation 3 does not. A login
  // without a version 2 record skips this test and is current.
  if (c.v1 && v2 &&
      ((!v2->State.empty() && v2->State != "active") || v2->PendingCredentialGeneration != 0)) {
    return "unavailable";
  }
  return "current";
}

// With a current login, the configured actions its permissions allow;
// otherwise the note of what to repair.
void viewLoginOutcome(connectionViewResult& out, const config::Profile* login,
                      const Error& loadError) {
  connectionView& v = out.view;
  // savedLoginStatus gives "current" only for a login that was found, so login is not null in this
  // branch.
  if (v.profile_status == "current") {
    std::vector<std::string> allowed;
    // Filtering keeps the configured order and leaves configured_actions untouched, so the report
    // can show both lists side by side.
    for (const auto& a : v.configured_actions) {
      if (policy::Authorize(login->Policy, mcpToolRiskClass(a))) allowed.push_back(a);
    }
    v.effective_actions = std::move(allowed);
  } else if (const clierr::Error* damaged = config::ConfigInvalidRecord(loadError)) {
    // The configuration itself does not load: its record names the file and
    // the repair, which the sign-in check would only repeat.
    out.notes.push_back(damaged->Message);
  } else {
    // Reached for a missing, changed or unusable login, and for a load error that carries no
    // invalid-configuration record. In these cases effective_actions stays absent.
    out.notes.push_back("This connection's saved login is " + statusWords(v.profile_status) +
                        ". Run quinda auth doctor --profile " + v.profile +
                        "; create a separately named connection with mcp setup to change "
                        "accounts or repository access.");
  }
}

}  // namespace

connectionViewResult viewConnection(const savedConnection& c, const config::RuntimeConfig& rc,
                                    const Error& loadError, const config::AccountLabels& labels) {
  connectionViewResult out;
  connectionView& v = out.view;
  v.name = c.name;
  v.config_file = c.path;
  // Taken over the body held in c, not over the decoded members, so a change of spacing alone also
  // changes the digest.
  v.config_digest = config::ConnectionFileDigest(c.body);
  v.profile = connectionProfile(c);
  v.configured_actions = connectionActions(c);
  if (c.v2) {
    viewConnectionV2(*c.v2, labels, v);
  } else {
    viewConnectionV1(*c.v1, out);
  }
  auto login = rc.Profiles.find(v.profile);
  const bool present = login != rc.Profiles.end();
  std::optional<config::ProfileV2> v2 = present ? rc.V2Profile(v.profile) : std::nullopt;
  // A legacy file names no account, so its label comes from the login as saved now. A version 2
  // connection keeps the label of its frozen identity, set above.
  if (c.v1 && !loadError && present) {
    v.account_label = recordedAccountLabel(login->second.AuthType, v2 ? &*v2 : nullptr, labels);
  }
  // The status must be stored before viewLoginOutcome runs, since that function branches on it and
  // quotes it in its note.
  v.profile_status = savedLoginStatus(c, loadError, present, v2);
  viewLoginOutcome(out, present ? &login->second : nullptr, loadError);
  return out;
}

// Works on the raw body and leaves c unchanged; nothing is written to disk here, so a failure at
// any step costs only the candidate.
Result<savedConnection> candidateConnection(const savedConnection& c,
                                            const std::vector<std::string>& actions) {
  json::ParseOptions po;
  // A member that occurs twice does not fail this parse; its last value is the one that counts.
  po.duplicates = json::Duplicates::LastWins;
  auto top = json::Parse(c.body, po);
  if (!top || !top->IsObject()) {
    return clierr::Fail(clierr::New(
        "mcp_config_invalid",
        "The saved connection file is invalid. Inspect or repair it before editing; use mcp "
        "setup with a new name for a separate connection.",
        2));
  }
  // Set before sorting, so that a member the file did not have yet also lands in its place. No
  // actions are written as an empty list, not by dropping the member.
  top->Set("enabled_tools", jsonStrings(actions));
  // Only the file's own members are put in byte order of their names; what
  // each of them holds keeps the order it was written in.
  json::Value::Object members = std::move(top->MemberList());
  // For example, profile, enabled_tools, access_mode becomes access_mode, enabled_tools, profile.
  // A name that is a prefix of another comes first, as repository before repository_uuid.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::WriteOptions wo;
  wo.indent = 2;
  wo.escape_html = true;
  std::string body = json::Write(json::Value::MakeObject(std::move(members)), wo) + "\n";
  // Measured on the final text, including indentation and the closing line end, so a compact file
  // that was within the limit can exceed it once reformatted. A body of exactly the limit passes.
  if (body.size() > config::kMaxConnectionFileBytes) {
    return clierr::Fail(
        clierr::New("connection_file_invalid",
                    "The proposed connection file exceeds 64 KiB. No file was changed.", 2));
  }
  // Decoding the new text, rather than patching the decoded connection, keeps body and members in
  // step and applies the decoder's checks to the new actions.
  return decodeSavedConnection(c.path, c.name, std::move(body));
}

std::string connectionActionsText(const std::vector<std::string>& actions) {
  if (actions.empty()) return "Read only (no write actions)";
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += "; ";
    const mcpToolRow* row = findMCPTool(a);
    // An action without a table row, or with an empty phrase, is shown by its raw name, so no
    // configured action drops out of the line.
    out += row != nullptr && !row->phrase.empty() ? row->phrase : std::string_view(a);
  }
  return out;
}

namespace {

// The order of the tests matters: an absent label means a token without a person, and the UUID
// must be known to exist before the later branches dereference it.
std::string accountText(const connectionView& v) {
  if (!v.account_label) return "Resource token (no person account).";
  const accountLabel& l = *v.account_label;
  if (!l.account_uuid) return "Unavailable (no saved account UUID).";
  if (l.label) return *l.label + " (" + *l.account_uuid + ")";
  if (l.verified_at) return *l.account_uuid + "; account name unavailable.";
  return *l.account_uuid + "; no recorded name.";
}

}  // namespace

std::string connectionViewText(const connectionView& v) {
  std::string t;
  t += "Connection file: " + setupLabel(v.config_file) + "\n";
  t += "Saved login: " + setupLabel(v.profile) + "\n";
  t += "Recorded account: " + setupLabel(accountText(v)) + "\n";
  t += "Login status: " + statusWords(v.profile_status) + "\n";
  // Any mode other than "accessible" is shown as the narrower access, which covers the
  // "repository" that legacy files are given.
  t += std::string("Repository access: ") +
       (v.access_mode == "accessible" ? "Repositories this login can access"
                                      : "Only the saved repository") +
       "\n";
  // A resource token has no label at all, so the label is tested before its time is read.
  if (v.account_label && v.account_label->verified_at) {
    t += "Account observed: " + *v.account_label->verified_at + "\n";
  }
  if (v.repository) {
    t += "Repository: " + setupLabel(*v.repository) + " (" +
         setupLabel(v.repository_uuid.value_or("")) + ")\n";
  }
  t += "Configured actions: " + connectionActionsText(v.configured_actions) + "\n";
  // "unavailable" stands for a login that is not current, while a current login that allows
  // nothing reads "Read only (no write actions)".
  t += "Actions allowed by this login: " +
       (v.effective_actions ? connectionActionsText(*v.effective_actions) : "unavailable") + "\n";
  // Only the presence of the scope is tested; its value appears in the JSON report but not here.
  if (v.write_scope) t += "Enabled actions may work throughout this repository.\n";
  for (const auto& g : v.merge_grants) {
    t += "Merge allowed only for PR " + std::to_string(g.pull_request_id) + " with source commit " +
         setupLabel(g.expected_source_head) + " and destination commit " +
         setupLabel(g.expected_destination_head) + ".\n";
  }
  for (const auto& g : v.pipeline_run_grants) {
    t += "Pipeline run allowed for " + setupLabel(g.target_type) + " " + setupLabel(g.ref) +
         "; custom pipeline: " + setupLabel(g.selector) + "\n";
  }
  // At most one of the two secret loops prints: viewConnectionV1 fills this list, viewConnectionV2
  // the scoped one, whose lines also name the repository each secret belongs to.
  for (const auto& g : v.secret_references) {
    t += "Secret reference: " + setupLabel(g.name) + " from " + statusWords(setupLabel(g.source)) +
         ": " + setupLabel(g.reference) + "\n";
  }
  for (const auto& g : v.scoped_secret_references) {
    t += "Secret reference: " + setupLabel(g.name) + " (" + setupLabel(g.repository_uuid) +
         ") from " + statusWords(setupLabel(g.source)) + ": " + setupLabel(g.reference) + "\n";
  }
  t += "Credentials and remote access have not been checked. The allowed actions above reflect "
       "saved login permissions only.\n";
  t += "All connections include the standard read tools.\n";
  t += "Use quinda mcp edit to change actions; use quinda mcp setup with a new name to change "
       "accounts or repository access.";
  return t;
}

}  // namespace quinda::app

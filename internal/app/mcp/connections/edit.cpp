/*
 * Changes the action list of one saved agent connection and replaces its file. runMCPEdit checks
 * the flags, picks the connection, loads the saved logins and turns the wanted preset into a
 * candidate that must pass the login's policy. A dry run or an unchanged set reports and stops
 * there; otherwise the login is opened, consent is taken and the file is replaced, in that order.
 * The configuration loaded at the start is the baseline: a fresh load is compared with it after
 * the login opens and again inside the replacement's check.
 */
#include "internal/app/mcp/connections/edit.hpp"

#include <algorithm>

#include "internal/app/mcp/connections/presets.hpp"
#include "internal/app/mcp/connections/view.hpp"
#include "internal/app/mcp/server/login_guidance.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/connection_files.hpp"
#include "internal/config/decode.hpp"
#include "internal/policy/risk.hpp"

namespace quinda::app {
namespace {

std::string loginPolicy(const config::RuntimeConfig& rc, const std::string& name) {
  auto it = rc.Profiles.find(name);
  return it == rc.Profiles.end() ? "" : it->second.Policy;
}

// The exit number groups the failures raised here: 3 for a login or credentials that cannot be
// used, 4 for a policy refusal, 6 for something that changed or no longer matches, 7 for a failed
// write and 9 for missing consent.
Error editFailure(std::string code, std::string message, int exit) {
  return clierr::ToError(clierr::New(std::move(code), std::move(message), exit));
}

}  // namespace

Error connectionProfileError(const savedConnection& c, std::string_view status) {
  return editFailure("connection_profile_" + std::string(status),
                     "This connection's saved login is " + statusWords(std::string(status)) +
                         ". Run quinda auth doctor --profile " + connectionProfile(c) +
                         ". To change accounts or repository access, create a separately named "
                         "connection with mcp setup.",
                     3);
}

Error connectionPolicyError(const savedConnection& c, const config::RuntimeConfig& rc) {
  const std::string& name = connectionProfile(c);
  config::AccountIdentity id = c.v2 ? c.v2->identity : mcpSavedRecoveryIdentity(rc, name);
  return editFailure("mcp_tool_policy_denied",
                     "The saved login does not permit these actions. Choose a narrower preset. " +
                         mcpLoginGuidance(name, "mcp_tool_policy_denied", id),
                     4);
}

// Filters the presets offered, vets the chosen candidate and vets it again inside the
// replacement's check. The status is tested first, so a missing or changed login is reported as
// such and not as a policy refusal.
Status checkConnectionActions(const savedConnection& c, const config::RuntimeConfig& rc) {
  auto shown = viewConnection(c, rc, Error(), config::AccountLabels{});
  if (shown.view.profile_status != "current") {
    return Fail(connectionProfileError(c, shown.view.profile_status));
  }
  if (!policyAllowsTools(loginPolicy(rc, connectionProfile(c)), connectionActions(c))) {
    return Fail(connectionPolicyError(c, rc));
  }
  return {};
}

bool sameConnectionEditProfile(const config::RuntimeConfig& before, const std::string& name,
                               const config::RuntimeConfig& after) {
  auto a = before.Profiles.find(name);
  auto b = after.Profiles.find(name);
  // A login missing from either load counts as changed, even when it is missing from both.
  if (a == before.Profiles.end() || b == after.Profiles.end() || !(a->second == b->second)) {
    return false;
  }
  auto v2a = before.V2Profile(name);
  auto v2b = after.V2Profile(name);
  if (v2a.has_value() != v2b.has_value()) return false;
  return !v2a || profileMCPIdentity(*v2a) == profileMCPIdentity(*v2b);
}

// The session comes first because the later checks compare what it reports with the connection:
// credential source, then account identity or repository, then a reload of the configuration. A
// connection without v1 must have v2, since that branch dereferences it.
Status authenticateConnectionEdit(const Context& ctx, const config::RuntimeConfig& rc,
                                  const savedConnection& c,
                                  const connectionCommandDependencies& deps) {
  const std::string& name = connectionProfile(c);
  contextx::Options selection{name, "", ""};
  sessionOptions o;
  o.refreshOAuth = true;
  o.requireStored = true;
  o.recoverTransitions = false;
  // A version 1 connection is tied to one repository, so the selection names it and the session's
  // answer can be compared below. A version 2 connection passes its account check to the session
  // instead.
  if (c.v1) {
    selection.Repository = c.v1->repository;
    o.recoverTransitions = true;
  } else {
    o.profileOnly = true;
    o.checkProfile = mcpProfileCheck(*c.v2);
  }
  const bool legacy = c.v1.has_value();
  auto s = deps.session(ctx, selection, legacy, legacy, o);
  if (!s) return Fail(s.error());
  if (s->Context.profile != name || (s->CredentialSource != "credential_vault" &&
                                     s->CredentialSource != kCredentialSourceRefreshed)) {
    return Fail(editFailure("connection_environment_credentials",
                            "Editing requires this connection's saved login. Unset environment "
                            "credential overrides and try again.",
                            3));
  }
  if (c.v2 && (!s->ProfileV2 || !(profileMCPIdentity(*s->ProfileV2) == c.v2->identity))) {
    return Fail(connectionProfileError(c, "identity_changed"));
  }
  // Both name and UUID must match: a repository deleted and created again under the same name
  // would pass a comparison by name alone.
  if (c.v1 && (s->Context.repository != c.v1->repository ||
               s->Context.repository_uuid != c.v1->repository_uuid)) {
    return Fail(editFailure("repository_uuid_mismatch",
                            "The legacy connection's frozen repository no longer matches "
                            "Bitbucket. Nothing was saved.",
                            6));
  }
  // Opening the session takes time in which the configuration can change, so it is loaded again
  // and held against the copy the edit started from. The actions were checked against that copy's
  // policy, and a difference would make that result stale.
  auto again = deps.load();
  if (!again) return Fail(again.error());
  if (!sameConnectionEditProfile(rc, name, *again)) {
    return Fail(editFailure("connection_profile_changed",
                            "The saved login changed during verification. Nothing was saved; "
                            "inspect with mcp show and try again.",
                            6));
  }
  return {};
}

std::vector<std::string> sortedActions(std::vector<std::string> actions) {
  std::sort(actions.begin(), actions.end());
  return actions;
}

bool sameActionSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Duplicates survive the sort and count: a, a, b against a, b, b has equal sizes but still
  // differs in the second place.
  return a.size() == b.size() && sortedActions(a) == sortedActions(b);
}

connectionEditChoice connectionEditChoices(const savedConnection& c,
                                           const config::RuntimeConfig& rc) {
  connectionEditChoice out{{}, "keep"};
  const std::vector<std::string> current = connectionActions(c);
  for (const promptChoice& row : mcpPermissionChoices()) {
    auto preset = mcpPermissionTools(row.Value);
    std::vector<std::string> tools = preset ? preset->tools : std::vector<std::string>{};
    // The match is recorded before the policy filter, so the default can name a preset that is
    // then left out of the rows. The last branch below corrects that.
    if (sameActionSet(current, tools)) out.def = row.Value;
    auto proposed = candidateConnection(c, tools);
    if (!proposed || !checkConnectionActions(*proposed, rc)) continue;
    out.rows.push_back({row.Value, row.Label, withoutText(row.Description, " in this repository")});
  }
  if (out.def == "keep") {
    // A connection with only pr_task_edit matches no preset, so this row goes first and stays the
    // default. It is not tested against the policy, since choosing it changes nothing.
    out.rows.insert(out.rows.begin(),
                    {"keep", "Keep current actions", connectionActionsText(current)});
  } else if (!out.rows.empty() &&
             std::none_of(out.rows.begin(), out.rows.end(),
                          [&](const promptChoice& r) { return r.Value == out.def; })) {
    // Development actions under a policy that stops at review leave review as the first row, so
    // the default moves there. With no rows the default stays as it is, and the caller must test
    // for empty rows first.
    out.def = out.rows.front().Value;
  }
  return out;
}

json::Value connectionEditResult::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("schema_version", json::Value::String(std::string(kConnectionEditSchema)));
  v.Set("config_file", json::Value::String(config_file));
  v.Set("profile", json::Value::String(profile));
  v.Set("before_digest", json::Value::String(before_digest));
  v.Set("after_digest", json::Value::String(after_digest));
  v.Set("before_actions", jsonStrings(before_actions));
  v.Set("after_actions", jsonStrings(after_actions));
  v.Set("outcome", json::Value::String(outcome));
  v.Set("restart_required", json::Value::Bool(restart_required));
  return v;
}

Status writeConnectionEditResult(App& app, const connectionEditResult& r,
                                 const std::vector<std::string>& warnings) {
  std::string text = "Connection file: " + setupLabel(r.config_file) +
                     "\nBefore: " + connectionActionsText(r.before_actions) +
                     "\nAfter: " + connectionActionsText(r.after_actions) + "\n";
  if (r.outcome == "saved") {
    text +=
        "Saved. Restart the agent connection, then check context_get. Running connections keep "
        "their previous actions until restarted, including when you narrow permissions.";
  } else if (r.outcome == "preview") {
    text += "Preview only. No file was changed and credentials were not checked.";
  } else if (r.outcome == "unchanged") {
    text +=
        "These actions are already saved. No file was rewritten. This does not establish what an "
        "already-running connection has loaded.";
  } else if (r.outcome == "saved_durability_unknown") {
    text +=
        "The file was replaced, but the final disk write could not be confirmed. Inspect with mcp "
        "show before retrying. Restart the agent connection to apply the saved actions.";
  }
  text += "\nDigest: " + r.after_digest;
  model::Context context;
  context.profile = r.profile;
  context.sources = {{"profile", kSourceMCPConnection}};
  return accountResult(app, "mcp.edit", r.ToJSON(), text, context, warnings);
}

namespace {

// A preset that names actions, and outside an interactive terminal both the
// preset and the consent to save (or a dry run).
Status checkMCPEditFlags(const mcpEditFlags& flags, bool interactive) {
  // A bad preset name fails here before a connection is read, in interactive use too. "keep" is
  // refused as a flag value, since it exists only as a row of the prompt.
  if (!flags.permissions.empty()) {
    if (auto p = mcpPermissionTools(flags.permissions); !p) return Fail(p.error());
  }
  if (interactive) return {};
  if (flags.permissions.empty()) {
    return clierr::Fail(clierr::Field(
        "permissions",
        "supply --permissions development, review, or read-only; use --dry-run to preview"));
  }
  if (!flags.yes && !flags.dryRun) {
    return Fail(editFailure("confirmation_required",
                            "Saving requires --yes outside an interactive terminal. Use "
                            "--dry-run to preview first.",
                            9));
  }
  return {};
}

// The saved logins the connection's login is checked against.
Result<config::RuntimeConfig> loadMCPEditLogins(const connectionCommandDependencies& deps,
                                                const std::string& name) {
  auto rc = deps.load();
  if (rc) return rc;
  // A configuration that does not load is named as every command names it.
  if (config::ConfigInvalidRecord(rc.error()) != nullptr) return Fail(rc.error());
  return Fail(editFailure("connection_profile_unavailable",
                          "The saved login configuration is unavailable. Run quinda auth "
                          "doctor --profile " +
                              name + " before editing.",
                          3));
}

// The connection as mcp show tells it, shown to the person when interactive:
// its notes, the warnings of the edit's result. A connection whose login is
// not current is not edited.
Result<std::vector<std::string>> showMCPEditConnection(App& app, const savedConnection& c,
                                                       const config::RuntimeConfig& rc,
                                                       const connectionCommandDependencies& deps,
                                                       bool interactive) {
  // Labels are only for display. Without a loader, or when it fails, the view is built with empty
  // labels and the edit goes on.
  config::AccountLabels labels;
  if (deps.labels) {
    if (auto loaded = deps.labels()) labels = std::move(*loaded);
  }
  auto shown = viewConnection(c, rc, Error(), labels);
  if (shown.view.profile_status != "current") {
    return Fail(connectionProfileError(c, shown.view.profile_status));
  }
  // This text goes to the error stream, which leaves standard output to the command's result. A
  // failed write here does not stop the edit.
  if (interactive) {
    std::string lines = connectionViewText(shown.view) + "\n";
    for (const auto& n : shown.notes) lines += "Warning: " + setupLabel(n) + "\n";
    (void)writeAll(*app.Err, lines);
  }
  return shown.notes;
}

// The actions the edit asks for: the preset's, chosen by the person when
// interactive and none was given; "keep" keeps the current ones.
Result<std::vector<std::string>> desiredMCPEditActions(const mcpEditFlags& flags, bool interactive,
                                                       const savedConnection& c,
                                                       const config::RuntimeConfig& rc,
                                                       const connectionCommandDependencies& deps) {
  std::string preset = flags.permissions;
  if (interactive && preset.empty()) {
    auto choices = connectionEditChoices(c, rc);
    // Rows are empty only when the current actions equal a preset and no preset passes the policy;
    // otherwise the "keep" row is there.
    if (choices.rows.empty()) return Fail(connectionPolicyError(c, rc));
    auto chosen = deps.choose("Choose actions for this connection", choices.rows, choices.def);
    if (!chosen) return Fail(chosen.error());
    preset = *chosen;
  }
  // This must come before the lookup, which knows the presets but not "keep". The current list
  // then compares as unchanged and the command ends without saving.
  if (preset == "keep") return connectionActions(c);
  auto p = mcpPermissionTools(preset);
  if (!p) return Fail(p.error());
  return p->tools;
}

// The person's consent to save, after the change is shown when interactive;
// a refusal or an interrupt saves nothing.
Status confirmMCPEdit(App& app, const connectionCommandDependencies& deps,
                      const mcpEditFlags& flags, bool interactive,
                      const std::vector<std::string>& current,
                      const std::vector<std::string>& desired) {
  if (interactive) {
    (void)writeAll(*app.Err, "\nBefore: " + connectionActionsText(current) +
                                 "\nAfter: " + connectionActionsText(desired) + "\n");
  }
  Status s = deps.confirm(
      "save these connection actions; restart the agent connection to apply them", flags.yes);
  if (s) return s;
  const int exit = clierr::Exit(s.error());
  // A refusal (9) and an interrupt (130) share one cancel code but keep their own exit numbers, so
  // a script can still tell them apart. Other errors pass through as they are.
  if (exit == 9 || exit == 130) {
    return clierr::Fail(clierr::Wrap("connection_edit_canceled",
                                     "Connection edit canceled; nothing was saved.", exit,
                                     s.error()));
  }
  return s;
}

// The check the replacement runs under the file's lock: the login is still
// the one the edit began with, and it still permits the proposed actions.
config::ConnectionCheck mcpEditRecheck(const connectionCommandDependencies& deps,
                                       const config::RuntimeConfig& before, const std::string& name,
                                       const savedConnection& proposed) {
  // The captures are references to locals of runMCPEdit and to its deps, so the check may run only
  // during the replace call and must not be stored beyond it. It loads the configuration anew,
  // because the copy held by the edit cannot show a later change.
  return [&deps, &before, &name, &proposed](const Context&) -> Status {
    auto now = deps.load();
    if (!now) {
      return Fail(editFailure("connection_profile_unavailable",
                              "The saved login could not be rechecked. Nothing was saved; run "
                              "auth doctor and try again.",
                              3));
    }
    // The comparison comes before the policy test: a login whose policy was tightened meanwhile is
    // reported as changed, not as a refusal of the actions.
    if (!sameConnectionEditProfile(before, name, *now)) {
      return Fail(editFailure("connection_profile_changed",
                              "The saved login changed during editing. Nothing was saved. Inspect "
                              "it with mcp show and try again.",
                              6));
    }
    return checkConnectionActions(proposed, *now);
  };
}

// The result of a replacement that was attempted: a failure saved nothing;
// a replacement whose last disk write is unconfirmed is written, then
// reported as of unknown durability.
Status reportMCPEditSave(App& app, const std::string& path,
                         const config::ConnectionReplace& replaced, connectionEditResult& result,
                         std::vector<std::string>& warnings) {
  // Two fields make four cases. Not replaced passes on its error, or a general write failure if
  // there is none. Replaced without an error is saved; with one, the new file is in place but its
  // durability is unconfirmed.
  if (!replaced.replaced) {
    if (replaced.error) return Fail(replaced.error);
    return Fail(editFailure("connection_write_failed",
                            "The connection could not be saved. Inspect it with mcp show before "
                            "retrying.",
                            7));
  }
  result.outcome = replaced.error ? "saved_durability_unknown" : "saved";
  result.restart_required = true;
  const std::string showCommand = "quinda mcp show --config-file " + bitbucket::singleQuoted(path);
  if (replaced.error) {
    // The path is quoted so the command can be pasted into a shell as it stands.
    warnings.push_back(
        "The file was replaced, but the final disk write could not be confirmed. Inspect it with " +
        showCommand + " before retrying.");
  }
  // The result goes out before the durability failure is returned, so the person gets the digest
  // along with the error. If writing the result fails, that failure is returned instead.
  if (Status s = writeConnectionEditResult(app, result, warnings); !s) return s;
  if (replaced.error) {
    auto rec = clierr::New("connection_saved_durability_unknown",
                           "The connection file was replaced, but the final disk write could not "
                           "be confirmed. Inspect it before retrying.",
                           10);
    rec->Reconciliation = {showCommand};
    return clierr::Fail(rec);
  }
  return {};
}

}  // namespace

Status runMCPEdit(App& app, const Context& ctx, const std::vector<std::string>& args,
                  const mcpEditFlags& flags, const connectionCommandDependencies& deps) {
  if (Status s = setupOutputCheck(app); !s) return s;
  if (Status s = connectionOverrideCheck(app); !s) return s;
  // Either flag turns the prompts off even in a terminal, so the same command line behaves alike
  // in a script and by hand.
  const bool interactive = !flags.yes && !flags.dryRun && guidedSetup(app);
  if (Status s = checkMCPEditFlags(flags, interactive); !s) return s;
  auto c = connectionSelection(args, flags.configFile, interactive, deps);
  if (!c) return Fail(c.error());
  const std::string& name = connectionProfile(*c);
  auto rc = loadMCPEditLogins(deps, name);
  if (!rc) return Fail(rc.error());
  auto notes = showMCPEditConnection(app, *c, *rc, deps, interactive);
  if (!notes) return Fail(notes.error());
  std::vector<std::string> warnings = std::move(*notes);
  const std::vector<std::string> current = connectionActions(*c);
  auto desired = desiredMCPEditActions(flags, interactive, *c, *rc, deps);
  if (!desired) return Fail(desired.error());
  const bool unchanged = sameActionSet(current, *desired);
  savedConnection proposed = *c;
  // The candidate is checked before the dry run returns, so a preview refuses a preset the policy
  // denies. An unchanged set skips the check, as nothing new would be granted.
  if (!unchanged) {
    auto next = candidateConnection(*c, *desired);
    if (!next) return Fail(next.error());
    if (Status s = checkConnectionActions(*next, *rc); !s) return s;
    proposed = std::move(*next);
  }
  connectionEditResult result;
  result.config_file = c->path;
  result.profile = name;
  result.before_digest = config::ConnectionFileDigest(c->body);
  result.before_actions = current;
  // The comparison ignores order, so an unchanged set reports the stored order and the old digest;
  // the preset's own order might give different bytes.
  result.after_actions = unchanged ? current : *desired;
  result.after_digest =
      unchanged ? result.before_digest : config::ConnectionFileDigest(proposed.body);
  // Placed before the unchanged case, so a dry run reports "preview" even when the set is the
  // same; equal digests then show that nothing would change.
  if (flags.dryRun) return writeConnectionEditResult(app, result, warnings);
  if (unchanged) {
    result.outcome = "unchanged";
    return writeConnectionEditResult(app, result, warnings);
  }
  // The login is opened before consent is asked, so nobody confirms a save that the login check
  // would refuse.
  if (Status s = authenticateConnectionEdit(ctx, *rc, *c, deps); !s) return s;
  if (Status s = confirmMCPEdit(app, deps, flags, interactive, current, *desired); !s) return s;
  const config::RuntimeConfig before = *rc;
  // The old digest travels with the new bytes: a file that has changed since it was read is
  // refused and left alone. The recheck compares against the configuration from the start of the
  // edit, not the one reloaded after authentication.
  config::ConnectionReplace replaced =
      deps.replace(ctx, c->path, result.before_digest, proposed.body,
                   mcpEditRecheck(deps, before, name, proposed));
  return reportMCPEditSave(app, c->path, replaced, result, warnings);
}

std::unique_ptr<cli::Command> mcpEditCommand(App& app, connectionCommandDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("edit");
  cmd->SetPattern("[name]");
  cmd->SetShort("Change a saved connection's action preset, keeping its login and targets.")
      .SetExample(
          "  quinda mcp edit quinda-work\n"
          "  quinda mcp edit quinda-work --permissions review --dry-run\n"
          "  quinda mcp edit quinda-work --permissions review --yes");
  // The completion takes deps here, before the run closure below moves it away; swapping the two
  // would hand the completion a moved-from object.
  cmd->SetArgs(cli::MaximumNArgs(1)).SetCompletion(connectionNameCompletion(deps));
  // The flag set is given raw pointers to these fields, and the run closure's shared ownership
  // keeps them alive as long as the command can run.
  auto flags = std::make_shared<mcpEditFlags>();
  cli::FlagSet& fs = cmd->Flags();
  fs.String("config-file", '\0', "", "existing connection file (instead of a saved name)",
            &flags->configFile);
  fs.String("permissions", '\0', "", "action preset: development, review, or read-only",
            &flags->permissions)
      .SetCompletion(wordCompletion(kPermissionPresets));
  fs.Bool("yes", '\0', false, "confirm the explicit action preset without prompts", &flags->yes);
  fs.Bool("dry-run", '\0', false,
          "preview the action change without saving or checking credentials", &flags->dryRun);
  // app is captured by reference and must outlive the command; deps is owned by the closure, which
  // lets runMCPEdit and its recheck hold references to it.
  cmd->SetRun(
      [&app, flags, deps = std::move(deps)](cli::Command& c, const std::vector<std::string>& args) {
        return runMCPEdit(app, c.Ctx(), args, *flags, deps);
      });
  return cmd;
}

}  // namespace quinda::app

/*
 * Sets up agent connections in two formats, both entered through runMCPConfig. Named connections
 * go to setupMCPV2WithRuntime, which fills one mcpSetupOptions and one record step by step: login,
 * actions, repository, confirmation, file, report. The other path writes a version 1 file for one
 * repository, or prints it when no output file is named. Both check the record against the login
 * before writing, and neither replaces an existing file. Prompts, configuration, sessions and
 * paths are reached through App and connectionSetupDependencies, so the order of the steps decides
 * what has been asked or read when something fails.
 */
#include "internal/app/mcp/connections/setup.hpp"

#include <filesystem>

#include "internal/app/mcp/assembly/serve.hpp"
#include "internal/app/mcp/connections/presets.hpp"
#include "internal/app/mcp/connections/show.hpp"
#include "internal/app/mcp/connections/view.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/installation.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/base/ascii.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/config/path.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/filex/no_clobber.hpp"
#include "internal/json/write.hpp"
#include "internal/policy/risk.hpp"

namespace quinda::app {
namespace {

constexpr const char* kAgentGuide = "https://quinda.dev/guides/agents.html";

// The exit values used here follow the kind of failure: 2 for a missing repository, 3 for a login
// that is absent or not current, 4 for a policy refusal or a login that changed, 6 for a
// repository UUID that does not match.
Error setupFailure(std::string code, std::string message, int exit) {
  return clierr::ToError(clierr::New(std::move(code), std::move(message), exit));
}

// An existing output file is a usage error the person can act on, never an
// internal one; the file itself is left as it was.
Status writeNewConnectionFile(const Context& ctx, const std::string& path, std::string_view bytes) {
  Status s = filex::WriteNoClobber(ctx, path, bytes);
  // Other write failures pass through unchanged, so a full disk is not reported as a name clash.
  if (!s && filex::IsAlreadyExists(s.error())) {
    return clierr::Fail(clierr::Field(
        "output-file", "a connection already exists at this path; choose another name or file"));
  }
  return s;
}

Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail("absolute path of " + path + ": " + ec.message());
  // Normalizing works on the text alone and does not resolve symbolic links: "./a/../b.json"
  // started from /home/u becomes /home/u/b.json.
  return abs.lexically_normal().string();
}

}  // namespace

// Runs several times during one setup, as the options fill up. With guided true, missing values
// are accepted because a prompt can still supply them; values that are present are checked in
// either mode. With guided false the set must be complete, apart from one of name and output file.
Status validateMCPSetupOptions(bool guided, const mcpSetupOptions& o) {
  if (!guided && (o.Profile.empty() || o.Permissions.empty() || o.AccessMode.empty() ||
                  (o.Name.empty() && o.OutputFile.empty()))) {
    return clierr::Fail(clierr::Field(
        "setup",
        "supply --profile, --permissions, --access-mode and --name or --output-file without a "
        "terminal"));
  }
  if (!o.Profile.empty() && !config::ValidateProfileName(o.Profile)) {
    return clierr::Fail(clierr::Field("profile", "use a saved login name"));
  }
  if (!o.Name.empty() && !validConnectionName(o.Name)) {
    return clierr::Fail(clierr::Field(
        "name",
        "use 1 to 64 letters, digits, hyphens or underscores, starting with a letter or "
        "digit"));
  }
  if (!o.AccessMode.empty() && o.AccessMode != "accessible" && o.AccessMode != "repository") {
    return clierr::Fail(clierr::Field("access-mode", "choose accessible or repository"));
  }
  // Applies in guided mode too: a fixed repository or UUID would contradict a connection that has
  // no single target, so the pair is refused instead of one side being ignored.
  if (o.AccessMode == "accessible" && (!o.Repo.empty() || !o.ExpectedRepoUUID.empty())) {
    return clierr::Fail(clierr::Field(
        "repo",
        "accessible connections have no fixed repository; omit --repo and --expected-repo-uuid"));
  }
  if (!guided && o.AccessMode == "repository" && o.Repo.empty()) {
    return clierr::Fail(clierr::Field("repo", "repository access requires --repo"));
  }
  if (!o.Repo.empty() && !validMCPRepository(o.Repo)) {
    return clierr::Fail(clierr::Field("repo", "use workspace/repository"));
  }
  if (!o.ExpectedRepoUUID.empty() && !config::validUUID(o.ExpectedRepoUUID)) {
    return clierr::Fail(clierr::Field("expected-repo-uuid", "use a Bitbucket repository UUID"));
  }
  if (!o.Permissions.empty()) {
    // Only the lookup's success matters here; the tool list is fetched again in
    // chooseSetupActions, where it goes into the record.
    if (auto p = mcpPermissionTools(o.Permissions); !p) return Fail(p.error());
  }
  return {};
}

// Splits each value at its first colon into a repository UUID and an ordinary
// NAME:SOURCE:REFERENCE grant, which parseSecretGrants then reads. One bad or repeated value fails
// the whole list, so no partial set of grants reaches the record.
Result<std::vector<scopedSecretGrant>> parseScopedSecretGrants(
    const std::vector<std::string>& values) {
  std::vector<scopedSecretGrant> out;
  for (const std::string& value : values) {
    const size_t first = value.find(':');
    const bool uuid = first != std::string::npos && config::validUUID(value.substr(0, first));
    const std::string rest = first == std::string::npos ? "" : value.substr(first + 1);
    size_t parts = 1;
    // Counts the parts of the rest and stops at three, so a reference may itself contain colons.
    // "A:B:C" finds two colons and reaches 3; "A:B" finds one, stays at 2 and is refused below. A
    // value without any colon skips the loop and stays at 1.
    for (size_t at = rest.find(':'); first != std::string::npos && parts < 3;
         at = rest.find(':', at + 1)) {
      if (at == std::string::npos) break;
      ++parts;
    }
    if (!uuid || parts < 3) {
      return clierr::Fail(
          clierr::Field("repository-secret-grant", "use REPOSITORY_UUID:NAME:SOURCE:REFERENCE"));
    }
    // A single value goes in, so the front of the result is the grant that belongs to this UUID.
    auto inner = parseSecretGrants({rest});
    if (!inner) return Fail(inner.error());
    scopedSecretGrant g{value.substr(0, first), inner->front().name, inner->front().source,
                        inner->front().reference};
    // The comparison covers the whole grant, UUID included, through the type's own equality. The
    // scan is linear for each value, which suits a list typed as flags.
    for (const auto& earlier : out) {
      if (earlier == g) {
        return clierr::Fail(clierr::Field("repository-secret-grant",
                                          "supply each repository secret reference only once"));
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Completes the options for one repository from the environment and the remembered choices. A
// login already in the options wins, then QUINDA_PROFILE, then the remembered account. The options
// are taken by value, so the caller's copy stays as it was if this fails.
Result<mcpSetupOptions> repositoryMCPChoice(
    const config::RuntimeConfig& rc, mcpSetupOptions o,
    const std::function<config::RepositoryAccountsLoad()>& accounts,
    const std::function<std::optional<std::string>(const std::string&)>& environment) {
  // Must be read before the environment fills Profile. A login from QUINDA_PROFILE therefore does
  // not count as explicit, and an unreadable preferences file still stops the setup in that case.
  const bool explicitLogin = !o.Profile.empty();
  if (o.Profile.empty()) {
    std::string env = environment("QUINDA_PROFILE").value_or("");
    if (!env.empty()) {
      o.Profile = env;
      o.ProfileSource = "environment";
    }
  }
  config::RepositoryAccountsLoad loaded = accounts();
  if (loaded.error) {
    // Without an explicit login the remembered entry might have decided the login or its UUID
    // guard, so the setup does not go on without it.
    if (!explicitLogin) return Fail(loaded.error);
    o.Warnings.emplace_back(
        "Remembered repository choices could not be read; using the explicit profile and "
        "repository without a remembered UUID guard. An explicit --expected-repo-uuid still "
        "applies. The preferences file was not changed.");
    return o;
  }
  const config::RepositoryAccount* entry = nullptr;
  if (loaded.document.Repositories) {
    for (const auto& a : *loaded.document.Repositories) {
      // Compared as exact text, and the first matching entry is used.
      if (a.Repository == o.Repo) {
        entry = &a;
        break;
      }
    }
  }
  // Nothing is remembered for this repository, so the options go back with at most the
  // environment's login added, and Profile may still be empty.
  if (entry == nullptr) return o;
  // The remembered account is checked and used only when no login is set yet. With a login from
  // the options or the environment, the entry still contributes its UUID below.
  if (o.Profile.empty()) {
    if (Status s = contextx::CheckRepositoryAccount(rc, *entry); !s) return Fail(s.error());
    o.Profile = entry->Profile;
    o.ProfileSource = "repository_preference";
  }
  // Letter case is ignored here, while openSetupLogin later compares the UUIDs exactly. Replacing
  // the typed value with the remembered spelling afterwards makes that later comparison use one
  // form.
  if (!o.ExpectedRepoUUID.empty() && !ascii::EqualFold(o.ExpectedRepoUUID, entry->RepositoryUUID)) {
    return Fail(setupFailure("repository_uuid_mismatch",
                             "Expected repository ID differs from the remembered repository. "
                             "Check context show or choose the repository again with context use.",
                             6));
  }
  o.ExpectedRepoUUID = entry->RepositoryUUID;
  return o;
}

// The closures hold a reference to app, so app must outlive the returned dependencies.
// Configuration, preferences and labels are read when setup calls the entry, not when this
// function runs.
connectionSetupDependencies productionConnectionSetupDependencies(App& app) {
  connectionSetupDependencies d;
  d.load = [&app] { return app.loadRuntime(); };
  d.session = makeSessionOpener(app);
  d.repositoryAccounts = [] { return config::LoadRepositoryAccounts(); };
  d.labels = [] { return config::LoadAccountLabels(); };
  d.configPath = [] { return config::Path(); };
  d.executable = [&app] {
    // An executablePath set on the App takes precedence over the path of the started program.
    return app.executablePath ? app.executablePath() : startedExecutablePath();
  };
  return d;
}

namespace {

// The options as they came: a one-repository setup without a terminal may
// still take its login from the remembered choice.
Status checkSetupFlags(bool guided, const mcpSetupOptions& o) {
  // Works on a copy, so the placeholder login never reaches the caller's options. If neither the
  // environment nor a remembered choice supplies a login later, chooseSetupLogin's own check
  // without a terminal refuses the empty Profile.
  mcpSetupOptions first = o;
  if (!guided && first.Profile.empty() && first.AccessMode == "repository" &&
      !first.Repo.empty()) {
    first.Profile = "remembered";  // the real login can only come from the remembered choice
  }
  return validateMCPSetupOptions(guided, first);
}

// Where the connection works, asked first at a terminal when no login is
// named, and the login: named, remembered for the repository, the only one
// saved, or picked.
Status chooseSetupLogin(App& app, const connectionSetupDependencies& deps,
                        const config::RuntimeConfig& rc, bool guided, mcpSetupOptions& o) {
  // When a login was named, this question waits until chooseSetupActions. Without one it comes
  // first, because a single repository can determine the login.
  if (guided && o.Profile.empty() && o.AccessMode.empty()) {
    auto mode =
        app.choosePrompt("Where may this connection work?", mcpAccessModeChoices(), "", true);
    if (!mode) return Fail(mode.error());
    o.AccessMode = *mode;
  }
  // The repository has to be known before the lookup below, which searches the remembered choices
  // by its name.
  if (guided && o.AccessMode == "repository" && o.Repo.empty()) {
    auto repo = promptRepository(app, "Bitbucket repository (workspace/repository)");
    if (!repo) return Fail(repo.error());
    o.Repo = *repo;
  }
  if (o.AccessMode == "repository" && !o.Repo.empty()) {
    auto chosen = repositoryMCPChoice(rc, o, deps.repositoryAccounts,
                                      [&app](const std::string& n) { return app.getenv(n); });
    if (!chosen) return Fail(chosen.error());
    // The returned options replace the old ones as a whole and may carry a login, its source, a
    // UUID guard and a warning for the report.
    o = std::move(*chosen);
  }
  // Without a terminal this requires a login, so the choices below, which may prompt, are reached
  // only in guided mode.
  if (!guided) {
    if (Status s = validateMCPSetupOptions(false, o); !s) return s;
  }
  if (o.Profile.empty()) {
    // A single saved login is taken without a question. With none or several, pickSavedLogin
    // decides.
    if (rc.Profiles.size() == 1) {
      o.Profile = rc.Profiles.begin()->first;
    } else {
      config::AccountLabels labels;
      // Labels are optional: if they cannot be read, the picker gets an empty set and setup
      // continues.
      if (auto l = deps.labels()) labels = std::move(*l);
      auto picked = pickSavedLogin(app, rc, labels);
      if (!picked) return Fail(picked.error());
      o.Profile = *picked;
    }
  }
  // The source is still empty when neither the environment nor a remembered choice supplied the
  // login. That covers a login from the flag, one picked at the prompt and the only one saved.
  if (o.ProfileSource.empty()) o.ProfileSource = "explicit_selection";
  return {};
}

// The record of the chosen login: its identity and the secret grants, which
// the login's policy must allow.
Result<mcpConfigV2> setupRecord(const config::ProfileV2& login, const mcpSetupOptions& o,
                                const std::vector<scopedSecretGrant>& grants) {
  mcpConfigV2 record;
  record.schema_version = std::string(kMCPConfigV2Schema);
  record.profile = o.Profile;
  record.identity = profileMCPIdentity(login);
  // The grants go in before the profile check, since that check is what compares them with the
  // login. Without grants the field is left unset. Tools and access mode are still missing here;
  // chooseSetupActions adds them.
  if (!grants.empty()) record.secret_grants = grants;
  if (Status s = mcpProfileCheck(record)(login); !s) return Fail(s.error());
  return record;
}

// What the agent may do, within the login's policy, and where, asked at a
// terminal when the options leave it out.
Status chooseSetupActions(App& app, const config::ProfileV2& login, mcpSetupOptions& o,
                          mcpConfigV2& record) {
  if (o.Permissions.empty()) {
    auto rows = presetChoicesForPolicy(login.Policy);
    // Taking front() needs at least one row, and "read-only" provides it because its empty tool
    // list passes every policy. Rows keep the table order, so the default is the first allowed
    // one: development if the policy permits it, then review, then read-only.
    auto chosen = app.choosePrompt("What may your agent do?", rows, rows.front().Value, false);
    if (!chosen) return Fail(chosen.error());
    o.Permissions = *chosen;
  }
  auto preset = mcpPermissionTools(o.Permissions);
  if (!preset) return Fail(preset.error());
  record.enabled_tools = preset->tools;
  // The prompt offers allowed rows only, so this mainly catches a --permissions value that asks
  // for more than the login's policy grants.
  if (!policyAllowsTools(login.Policy, preset->tools)) {
    return Fail(setupFailure("mcp_tool_policy_denied",
                             "This login does not permit " + o.Permissions +
                                 " actions. Choose narrower permissions or another saved login.",
                             4));
  }
  // Reached at a terminal when a login was named without an access mode, the case chooseSetupLogin
  // leaves open.
  if (o.AccessMode.empty()) {
    auto mode =
        app.choosePrompt("Where may this connection work?", mcpAccessModeChoices(), "", true);
    if (!mode) return Fail(mode.error());
    o.AccessMode = *mode;
  }
  if (o.AccessMode == "repository" && o.Repo.empty()) {
    auto repo =
        readPromptLine(*app.In, *app.Err, "Bitbucket repository (workspace/repository)", "", true);
    if (!repo) return Fail(repo.error());
    o.Repo = *repo;
  }
  // The answers just given can clash with the flags: choosing "accessible" after passing --repo is
  // refused here. Guided is true because the connection name may still be missing.
  if (Status s = validateMCPSetupOptions(true, o); !s) return s;
  // Set after the check, so the record receives an access mode that has been validated.
  record.access_mode = o.AccessMode;
  return {};
}

// Opens the chosen login as a connection's call would, checks it is still
// the login the record names and, for one repository, reads the repository
// into the record.
Result<Session> openSetupLogin(const Context& ctx, const connectionSetupDependencies& deps,
                               const mcpSetupOptions& o, mcpConfigV2& record) {
  // The opener gets the login alone, with repository and remote blank; a single repository is read
  // separately below. It also receives the same profile check that setupRecord has already run,
  // bound to this record.
  sessionOptions so;
  so.refreshOAuth = true;
  so.recoverTransitions = false;
  so.profileOnly = true;
  so.checkProfile = mcpProfileCheck(record);
  auto session = deps.session(ctx, contextx::Options{o.Profile, "", ""}, false, false, so);
  if (!session) return Fail(session.error());
  // The identity in the record came from the configuration loaded before the prompts. Comparing it
  // and the profile name with the opened session catches a login that was replaced under the same
  // name while questions were being answered.
  if (!session->ProfileV2 || !(profileMCPIdentity(*session->ProfileV2) == record.identity) ||
      session->Context.profile != o.Profile) {
    return Fail(setupFailure("connection_identity_changed",
                             "The selected login changed during setup. Start setup again.", 4));
  }
  if (o.AccessMode == "repository") {
    // The repository is read the way an accessible connection's call reads
    // it: name form, the token's boundary, then Bitbucket's own identity.
    mcpTargets probe;
    // The probe is a temporary object. Its "accessible" mode affects this lookup only; the record
    // keeps "repository" as its own mode.
    probe.config.access_mode = "accessible";
    probe.config.identity = record.identity;
    auto verified = probe.repository(ctx, *session, o.Repo);
    if (!verified) return Fail(verified.error());
    // The expected value came from the flag or from the remembered choice. No file has been
    // written yet, so failing here leaves nothing behind.
    if (!o.ExpectedRepoUUID.empty() && o.ExpectedRepoUUID != verified->uuid) {
      return Fail(setupFailure("repository_uuid_mismatch",
                               "The repository no longer matches the expected UUID. Nothing was "
                               "saved.",
                               6));
    }
    // Name and UUID come from the same lookup, so they belong together even if the typed name
    // differed in form.
    record.repository = verified->full_name;
    record.repository_uuid = verified->uuid;
  }
  // By now login, tools, access mode and any repository are set, so the record can be checked as a
  // whole, before the person is asked to confirm it.
  if (Status s = validateMCPConfigV2(record); !s) return Fail(s.error());
  return session;
}

// At a terminal, the summary the person confirms and the connection's name;
// then the name every setup has.
Status confirmSetup(App& app, bool guided, const mcpConfigV2& record, mcpSetupOptions& o) {
  if (guided) {
    const std::string access =
        o.AccessMode == "repository" ? record.repository : "Repositories this login can access";
    (void)writeAll(*app.Err, "\nLogin: " + setupLabel(o.Profile) +
                                 "\nActions: " + setupLabel(o.Permissions) +
                                 "\nRepository access: " + setupLabel(access) + "\n");
    // Comes before the name question and before any write, so declining ends the setup without a
    // file.
    if (Status s = app.confirm("save this agent connection", false); !s) return s;
    if (o.Name.empty()) {
      auto name = readPromptLine(*app.In, *app.Err, "Connection name", "quinda-" + o.Profile, true);
      if (!name) return Fail(name.error());
      o.Name = *name;
    }
  }
  // Guided is false even at a terminal: every question has been asked, so the options must now be
  // complete. The blank name filled in below is still accepted here when an output file was given.
  if (Status s = validateMCPSetupOptions(false, o); !s) return s;
  if (o.Name.empty()) o.Name = "quinda-" + o.Profile;
  // Checked again because a name built from the profile has not passed any check yet. The prefix
  // takes 7 of the 64 characters the name rule states, so a 57-character profile still fits and a
  // 58-character one does not.
  if (!validConnectionName(o.Name)) {
    return clierr::Fail(clierr::Field(
        "name", "choose a short connection label using letters, digits, hyphens or underscores"));
  }
  return {};
}

// Where a connection was saved, and the program an agent starts for it.
struct setupSaved {
  std::string file;
  std::string executable;
};

// Writes the connection file, the output file or the name's file beside the
// configuration, never over an existing one.
Result<setupSaved> saveConnection(App& app, const Context& ctx,
                                       const connectionSetupDependencies& deps,
                                       const mcpSetupOptions& o, const mcpConfigV2& record) {
  std::string file = o.OutputFile;
  if (file.empty()) {
    auto cfgPath = deps.configPath();
    if (!cfgPath) return Fail(cfgPath.error());
    // With the configuration at /cfg/config.json and the name quinda-work, the file becomes
    // /cfg/mcp/quinda-work.json. The name has passed validConnectionName in confirmSetup, which
    // must therefore run first.
    file = (std::filesystem::path(*cfgPath).parent_path() / "mcp" / (o.Name + ".json")).string();
  }
  auto absolute = absolutePath(file);
  if (!absolute) return Fail(absolute.error());
  // Looked up before the write, so failing to find the program does not leave a connection file
  // that was never reported.
  std::optional<std::string> executable = deps.executable();
  if (!executable || executable->empty()) return Fail("cannot find executable path");
  if (Status s = writeNewConnectionFile(ctx, *absolute, connectionFileBytes(record)); !s) {
    return Fail(s.error());
  }
  app.noteSaved("The connection " + setupLabel(o.Name) + " was saved in " + setupLabel(*absolute) +
                ".");
  return setupSaved{*absolute, *executable};
}

// The result of a saved connection: what the agent's client registers.
Status setupReport(App& app, const mcpSetupOptions& o, const mcpConfigV2& record,
                   const setupSaved& saved, const Session& session) {
  json::Value data = json::Value::MakeObject();
  data.Set("access_mode", json::Value::String(record.access_mode));
  // The list must be present here. chooseSetupActions sets it for each preset, as an empty list
  // for "read-only".
  data.Set("enabled_tools", jsonStrings(*record.enabled_tools));
  data.Set("executable", json::Value::String(saved.executable));
  data.Set("name", json::Value::String(o.Name));
  data.Set("output_file", json::Value::String(saved.file));
  data.Set("profile_source", json::Value::String(o.ProfileSource));
  const std::string text =
      "Saved connection " + o.Name + "\nLogin: " + o.Profile + "\nConfiguration: " + saved.file +
      "\nExecutable: " + saved.executable +
      "\n\nThis connection keeps this login even if you change a repository's remembered "
      "choice.\nRegister this name and these paths in your AI client. Then ask it to check "
      "context_get.\n" +
      kAgentGuide;
  return app.setupResult("mcp.config", std::move(data), text, session.Context, o.Warnings);
}

}  // namespace

// Runs the named setup from start to end. Output mode, flags and secret grants are checked before
// the configuration is loaded or a question asked, so a mistake in the flags costs no answers. The
// session opened for checking is kept until the end, because the report needs its context.
Status setupMCPV2WithRuntime(App& app, const Context& ctx, const connectionSetupDependencies& deps,
                             mcpSetupOptions o) {
  if (Status s = setupOutputCheck(app); !s) return s;
  const bool guided = guidedSetup(app);
  if (Status s = checkSetupFlags(guided, o); !s) return s;
  auto grants = parseScopedSecretGrants(o.RepositorySecretGrants);
  if (!grants) return Fail(grants.error());
  auto rc = deps.load();
  if (!rc) return Fail(rc.error());

  if (Status s = chooseSetupLogin(app, deps, *rc, guided, o); !s) return s;
  std::optional<config::ProfileV2> login = rc->V2Profile(o.Profile);
  // A login can be saved and still have no version 2 profile. It stops here, before a record is
  // built from its identity.
  if (!login) {
    return Fail(setupFailure("connection_profile_unavailable",
                             "This connection needs a current saved login. Run quinda auth doctor "
                             "--profile " +
                                 o.Profile +
                                 ", then sign in or migrate as directed. Existing v1 connections "
                                 "still work.",
                             3));
  }
  auto record = setupRecord(*login, o, *grants);
  if (!record) return Fail(record.error());
  if (Status s = chooseSetupActions(app, *login, o, *record); !s) return s;
  auto session = openSetupLogin(ctx, deps, o, *record);
  if (!session) return Fail(session.error());

  // Confirmation follows the online checks, so the person approves what was verified, and saving
  // comes directly after it.
  if (Status s = confirmSetup(app, guided, *record, o); !s) return s;
  auto saved = saveConnection(app, ctx, deps, o, *record);
  if (!saved) return Fail(saved.error());
  return setupReport(app, o, *record, *saved, *session);
}

namespace {

// The permissions of a version 1 file, asked for at a terminal among those
// the login's policy allows.
Result<std::string> promptLegacyPermissions(App& app, const std::string& policy) {
  const auto& all = mcpPermissionChoices();
  std::vector<promptChoice> rows(all.begin(), all.end());
  std::string def = "development";
  if (policy == "read-only") {
    // Relies on the table order development, review, read-only: dropping the first two leaves
    // read-only, and dropping the first, as below, leaves review and read-only. Reordering the
    // table would change what a limited login is offered.
    rows.erase(rows.begin(), rows.begin() + 2);
    def = "read-only";
  } else if (policy == "review-write") {
    rows.erase(rows.begin());
    def = "review";
  }
  if (def != "development") {
    (void)writeAll(*app.Err,
                   "This login has limited permissions. To allow development actions, run "
                   "quinda login --name " +
                       setupLabel(app.Profile) + " and choose Everyday development.\n");
  }
  return app.choose("What may your agent do in " + app.Repo + "?", rows, def);
}

}  // namespace

// Asks for what a version 1 file still lacks. The login and repository go into app itself, where
// runMCPConfig reads them to open the session; permissions and output file return through the
// reference parameters. Values already supplied are not asked for again.
Status promptMCPConfig(App& app, const connectionSetupDependencies& deps, std::string& permissions,
                       std::string& outputFile, bool individualGrants) {
  auto rc = deps.load();
  if (!rc) return Fail(rc.error());
  if (app.Profile.empty()) app.Profile = app.getenv("QUINDA_PROFILE").value_or("");
  if (app.Profile.empty()) {
    if (rc->Profiles.empty()) {
      return Fail(setupFailure("profile_not_found", "sign in first with quinda login", 3));
    }
    // One saved login is used without asking. With several, the active profile is the suggested
    // answer.
    if (rc->Profiles.size() == 1) {
      app.Profile = rc->Profiles.begin()->first;
    } else {
      std::vector<promptChoice> rows;
      for (const auto& [name, p] : rc->Profiles) rows.push_back({name, name, ""});
      auto chosen = app.choose("Which login should your agent use?", rows, rc->ActiveProfile);
      if (!chosen) return Fail(chosen.error());
      app.Profile = *chosen;
    }
  }
  // Looked up even when the name came from a flag or the environment, because the entry's default
  // repository and policy are needed below.
  auto login = rc->Profiles.find(app.Profile);
  if (login == rc->Profiles.end()) {
    return Fail(
        setupFailure("profile_not_found", "profile does not exist; sign in with quinda login", 3));
  }
  if (app.Repo.empty()) {
    auto repo = readPromptLine(*app.In, *app.Err, "Bitbucket repository (workspace/repository)",
                               login->second.DefaultRepo, true);
    if (!repo) return Fail(repo.error());
    app.Repo = *repo;
  }
  // Applies to a repository from the flags as well as a typed one, so app.Repo holds the
  // normalized form from here on.
  auto normal = contextx::NormalizeRepo(app.Repo);
  if (!normal) return Fail(normal.error());
  app.Repo = *normal;
  // With individual grants no preset is asked for: a non-empty permissions value would make
  // runMCPConfig replace the listed tools with the preset's.
  if (permissions.empty() && !individualGrants) {
    auto chosen = promptLegacyPermissions(app, login->second.Policy);
    if (!chosen) return Fail(chosen.error());
    permissions = *chosen;
  }
  if (outputFile.empty()) {
    auto file =
        readPromptLine(*app.In, *app.Err, "Save agent configuration to", "quinda.mcp.json", true);
    if (!file) return Fail(file.error());
    outputFile = *file;
  }
  (void)writeAll(*app.Err,
                 "The configuration contains no credentials. Existing files will not be "
                 "overwritten.\n");
  return {};
}

namespace {

// A named connection from the flags of mcp config; legacy individual grants
// stay with version 1 files.
Status setupNamedFromFlags(App& app, const Context& ctx, const mcpConfigFlags& f,
                           const connectionSetupDependencies& deps, size_t legacy) {
  // The setup options have no place for these grants, so they are refused instead of being dropped
  // silently.
  if (legacy > 0) {
    return clierr::Fail(clierr::Field(
        "access-mode",
        "new connections use permissions and repository-secret-grant; keep legacy individual "
        "grants in an existing restricted setup"));
  }
  // ProfileSource stays empty on purpose of the later steps: repositoryMCPChoice or
  // chooseSetupLogin fills it in with where the login came from.
  mcpSetupOptions o;
  o.Profile = app.Profile;
  o.Repo = app.Repo;
  o.ExpectedRepoUUID = f.expectedRepoUUID;
  o.Permissions = f.permissions;
  o.AccessMode = f.accessMode;
  o.Name = f.name;
  o.OutputFile = f.outputFile;
  o.RepositorySecretGrants = f.repositorySecretGrants;
  return setupMCPV2WithRuntime(app, ctx, deps, std::move(o));
}

// The version 1 record of the flags' tools and grants, frozen to the
// session's login and repository.
Result<mcpConfig> legacyRecordFor(const mcpConfigFlags& f, const std::vector<std::string>& tools,
                                  const std::string& writeScope, const Session& session) {
  auto parsed = legacyMCPRecord(tools, f.mergeGrants, f.pipelineGrants, f.secretGrants);
  if (!parsed) return Fail(parsed.error());
  mcpConfig record = std::move(*parsed);
  // Login, repository and UUID are taken from the opened session, not from the flags, so the file
  // names what was actually resolved.
  record.profile = session.Context.profile;
  record.repository = session.Context.repository;
  record.repository_uuid = session.Context.repository_uuid;
  record.write_scope = writeScope;
  return record;
}

// The result of a saved version 1 file.
Status legacyReport(App& app, const std::vector<std::string>& tools,
                    const std::string& permissions, const std::string& outputFile,
                    const std::string& writeScope, const Session& session) {
  // Starts with the tool names joined by commas, or "Read only" for none. If a preset was chosen,
  // its row label replaces this, so "development" reads "Everyday development". An empty
  // permissions value matches no row and keeps the list.
  std::string label = tools.empty() ? "Read only" : "";
  for (const auto& t : tools) label += (label.empty() ? "" : ", ") + t;
  for (const promptChoice& row : mcpPermissionChoices()) {
    if (row.Value == permissions) label = withoutText(row.Label, " (recommended)");
  }
  // The file is already saved, so a path that cannot be made absolute only leaves a blank in the
  // text and does not fail the command. The data keeps the path as it was given.
  auto absolute = absolutePath(outputFile);
  json::Value data = json::Value::MakeObject();
  data.Set("enabled_tools", jsonStrings(tools));
  data.Set("output_file", json::Value::String(outputFile));
  data.Set("write_scope", json::Value::String(writeScope));
  const std::string text = "Saved agent configuration: " + absolute.value_or("") +
                           "\nRepository: " + session.Context.repository +
                           "\nPermissions: " + label +
                           "\n\nConnect your client using this file:\n" + kAgentGuide;
  return app.setupResult("mcp.config", std::move(data), text, session.Context, {});
}

}  // namespace

// Chooses between the two formats, then carries a version 1 file through to its output. The flags
// are constant, so answers from the prompts go into local copies.
Status runMCPConfig(App& app, const Context& ctx, const mcpConfigFlags& f,
                    const connectionSetupDependencies& deps) {
  const size_t legacy =
      f.enableTools.size() + f.mergeGrants.size() + f.pipelineGrants.size() + f.secretGrants.size();
  // Plain secret grants are left out, so they can be combined with --permissions, while tool,
  // merge and pipeline grants cannot. They still count towards legacy above.
  const bool individual =
      !f.enableTools.empty() || !f.mergeGrants.empty() || !f.pipelineGrants.empty();
  // Any option of the new format selects a named connection, and so does guided setup when no
  // legacy grant is present. With --enable-tool alone the count is 1 and the version 1 path is
  // kept; adding --name selects the named path, which then refuses the grant.
  const bool named = f.accessModeGiven || f.nameGiven || !f.repositorySecretGrants.empty() ||
                     (legacy == 0 && guidedSetup(app));
  if (named) return setupNamedFromFlags(app, ctx, f, deps, legacy);
  if (f.permissionsGiven && individual) {
    return clierr::Fail(
        clierr::Field("permissions", "cannot be combined with individual tool or target grants"));
  }
  // An explicit empty value would otherwise look the same as leaving the flag out and lead to a
  // file without a preset.
  if (f.permissionsGiven && f.permissions.empty()) {
    return clierr::Fail(clierr::Field("permissions", "choose development, review, or read-only"));
  }
  std::string permissions = f.permissions;
  std::string outputFile = f.outputFile;
  if (isTerminalReader(*app.In)) {
    if (Status s = promptMCPConfig(app, deps, permissions, outputFile, individual); !s) return s;
  }
  // A preset supplies both the tools and the write scope. Without one, the listed tools are used
  // and the scope stays empty; if no tools are listed either, the record enables none.
  std::vector<std::string> tools = f.enableTools;
  std::string writeScope;
  if (!permissions.empty()) {
    auto preset = mcpPermissionTools(permissions);
    if (!preset) return Fail(preset.error());
    tools = preset->tools;
    writeScope = preset->writeScope;
  }
  // Checked after the prompts, which may have filled in the repository.
  if (app.Repo.empty()) {
    return Fail(setupFailure("explicit_repository_required", "mcp config requires --repo", 2));
  }
  auto session = deps.session(ctx, contextx::Options{app.Profile, app.Repo, app.Remote}, true, true,
                              sessionOptions{});
  if (!session) return Fail(session.error());
  // The expected UUID is compared with the one in the session's context, as exact text.
  if (!f.expectedRepoUUID.empty() && f.expectedRepoUUID != session->Context.repository_uuid) {
    return Fail(setupFailure("repository_uuid_mismatch",
                             "fresh repository UUID does not match expectation", 6));
  }
  auto record = legacyRecordFor(f, tools, writeScope, *session);
  if (!record) return Fail(record.error());
  // Both checks come before the bytes are printed or written, so a refused record produces no
  // output.
  if (Status s = validateMCPConfig(*record); !s) return s;
  if (Status s = validateMCPPolicy(app, *session, *record); !s) return s;
  const std::string bytes = connectionFileBytes(*record);
  // Without an output file the record itself goes to standard output and the function ends there,
  // with no report mixed into it.
  if (outputFile.empty()) return writeAll(*app.Out, bytes);
  if (Status s = writeNewConnectionFile(ctx, outputFile, bytes); !s) return s;
  app.noteSaved("The agent configuration was saved in " + setupLabel(outputFile) + ".");
  return legacyReport(app, tools, permissions, outputFile, writeScope, *session);
}

// Builds the command and its flags. The run closure refers to app, which must outlive the command,
// and takes over the dependencies.
std::unique_ptr<cli::Command> mcpConfigCommand(App& app, connectionSetupDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("config");
  cmd->SetAliases({"setup"});
  cmd->SetShort("Choose a login, actions and repository access for your agent")
      .SetLong(
          "Create a named agent connection. Interactive setup asks where it may work.\nFor "
          "scripts, supply --profile, --permissions, --access-mode and --name or "
          "--output-file.\nUse accessible for this login's repositories, or repository with "
          "--repo for one target.\nExisting scripts without the new connection options keep the "
          "restricted v1 format.")
      .SetExample(
          "  quinda mcp setup\n  quinda mcp config --profile work --permissions development "
          "--access-mode accessible --name quinda-company-dev\n  quinda mcp config --profile "
          "work --permissions development --access-mode repository --repo workspace/repository "
          "--name quinda-project");
  cmd->SetArgs(cli::NoArgs());
  // The flags write into this object through raw pointers. The run closure shares ownership, which
  // keeps it alive after this function returns.
  auto f = std::make_shared<mcpConfigFlags>();
  // Static storage keeps the words valid after this function has returned, when completion is
  // requested.
  static constexpr std::string_view kAccessModes[] = {"accessible", "repository"};
  cli::FlagSet& fs = cmd->Flags();
  fs.String("expected-repo-uuid", '\0', "", "optional expected immutable UUID",
            &f->expectedRepoUUID);
  // The flag pointer is kept, here and for access-mode and name, because the value alone cannot
  // tell an empty argument from an omitted flag; Changed() is read when the command runs.
  cli::Flag* permissions =
      &fs.String("permissions", '\0', "",
                 "allowed actions: development, review, or read-only (interactive setup asks)",
                 &f->permissions)
           .SetCompletion(wordCompletion(kPermissionPresets));
  fs.StringArray("enable-tool", '\0', {}, "enable one mutating tool; repeatable", &f->enableTools);
  fs.StringArray("merge-grant", '\0', {}, "exact PR:SOURCE_SHA:DESTINATION_SHA grant; repeatable",
                 &f->mergeGrants);
  fs.StringArray("pipeline-run-grant", '\0', {}, "exact TYPE:REF[:SELECTOR] grant; repeatable",
                 &f->pipelineGrants);
  fs.StringArray("secret-grant", '\0', {}, "exact NAME:SOURCE:REFERENCE grant; repeatable",
                 &f->secretGrants);
  fs.String("output-file", '\0', "", "write configuration without clobbering", &f->outputFile);
  cli::Flag* access_mode =
      &fs.String("access-mode", '\0', "",
                 "new connection: accessible for this login's repositories, or repository for "
                 "one fixed target",
                 &f->accessMode)
           .SetCompletion(wordCompletion(kAccessModes));
  cli::Flag* name = &fs.String("name", '\0', "",
                               "new connection label; saves under Quinda's user configuration "
                               "folder unless --output-file is given",
                               &f->name);
  fs.StringArray("repository-secret-grant", '\0', {},
                 "new connection: REPOSITORY_UUID:NAME:SOURCE:REFERENCE; repeatable",
                 &f->repositorySecretGrants);
  cmd->SetRun([&app, f, deps = std::move(deps), access_mode, name, permissions](
                  cli::Command& c, const std::vector<std::string>&) {
    // The run sets its markers on a copy, so the object the flags write to is left unchanged.
    mcpConfigFlags flags = *f;
    flags.accessModeGiven = access_mode->Changed();
    flags.nameGiven = name->Changed();
    flags.permissionsGiven = permissions->Changed();
    return runMCPConfig(app, c.Ctx(), flags, deps);
  });
  return cmd;
}

}  // namespace quinda::app

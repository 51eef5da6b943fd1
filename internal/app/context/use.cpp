// `context use` and its production verify and sign-in steps.
#include <fmt/format.h>

#include <regex>

#include "internal/app/context/accounts.hpp"
#include "internal/app/context/verify.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/shell/account_result.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/base/ascii.hpp"
#include "internal/base/utc_time.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {
namespace {

// Accepts exactly two parts around one slash, each 1 to 128 characters long and not starting with
// a dot or hyphen. So acme/widgets passes, while a bare UUID has no slash and a URL has a colon
// and too many slashes.
bool canonicalRepoName(const std::string& name) {
  // Static, so the expression is compiled once and not on each call.
  static const std::regex pattern(
      "^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}/[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$");
  return std::regex_match(name, pattern);
}

json::Value accountJSON(const config::RepositoryAccount& a) {
  return json::Encode(a);
}

}  // namespace

std::string formatVerifiedAt(std::chrono::system_clock::time_point t) {
  return utctime::Format(t);
}

// Turns an open session into the record to remember. Nothing is saved here: the record is returned
// only after the person, where there is one, and the repository have been checked.
Result<config::RepositoryAccount> verifiedRepositoryAccount(
    const Context& ctx, const Session& session, const std::string& name,
    const std::string& repository, const std::string& expected_uuid,
    std::chrono::system_clock::time_point now) {
  if (!session.ProfileV2) {
    return clierr::Fail(clierr::New("profile_migration_required",
                                    "Use auth doctor to update this saved login first.", 3));
  }
  const config::ProfileV2& p = *session.ProfileV2;
  // An access token login skips the check of a person's identity and is tested against the
  // repository alone. Other logins must first be confirmed against the account UUID recorded in
  // the profile.
  if (p.AuthType != "access-token") {
    if (!session.Client) return Fail("session has no Bitbucket client");
    auto who = verifyHumanIdentityWithClient(ctx, session.Client, p.AccountUUID);
    if (!who) return Fail(who.error());
  }
  auto uuid = verifyBindingTarget(ctx, session, repository, expected_uuid);
  if (!uuid) return Fail(uuid.error());
  config::RepositoryAccount a;
  a.Repository = repository;
  // Records the UUID the check returned, not the expected one, which may be empty.
  a.RepositoryUUID = *uuid;
  a.Profile = name;
  // Stored so that a later check can notice that the same login name has come to stand for another
  // identity.
  a.Identity = config::ProfileIdentity(p);
  a.VerifiedAt = formatVerifiedAt(now);
  return a;
}

// Opens the named login without selecting a repository, then lets verifiedRepositoryAccount test
// it against the one asked for. Separating the two keeps a remembered choice or checkout from
// deciding which repository is checked.
Result<config::RepositoryAccount> verifyRepositoryAccount(const sessionOpener& sessions,
                                                          const Context& ctx,
                                                          const std::string& name,
                                                          const std::string& repository,
                                                          const std::string& expected_uuid) {
  if (!sessions) return Fail("session selection is not available");
  sessionOptions opts;
  opts.refreshOAuth = true;
  opts.forceOAuthRefresh = false;
  opts.recoverTransitions = true;
  opts.profileOnly = true;
  opts.requireStored = true;
  // Repository and remote are empty on purpose, and the two false arguments ask for no repository
  // and no write access.
  auto session = sessions(ctx, contextx::Options{name, "", ""}, false, false, opts);
  if (!session) {
    // The profile-only road words its refusals for agent connections ("MCP
    // setup"); here a person named a saved login, so tell them about that.
    const clierr::Error* r = clierr::Find(session.error());
    if (r != nullptr && r->Code == "connection_profile_unavailable") {
      // One code covers two situations, so they are told apart by how the message begins. If that
      // wording changes where it is produced, an old-format login would be reported as missing
      // here.
      if (r->Message.rfind("This connection needs a saved current-format login", 0) == 0) {
        // Wrapping keeps the first error as the cause while the code and message change.
        return clierr::Fail(clierr::Wrap("profile_migration_required",
                                         "Use auth doctor to update this saved login first.", 3,
                                         session.error()));
      }
      return clierr::Fail(clierr::Wrap("profile_not_found",
                                       "Saved login does not exist. Run quinda auth list.", 3,
                                       session.error()));
    }
    return Fail(session.error());
  }
  return verifiedRepositoryAccount(ctx, *session, name, repository, expected_uuid);
}

// Runs the sign-in command inside this one, on a second App, so its options and output state do
// not mix with those of the running command. The objects are declared in the order App, root,
// login and so destroyed in reverse, which keeps what the command refers to alive until it has
// gone.
Status loginForRepository(App& app, const loginCommandBuilder& build, const Context& ctx,
                          const std::string& name) {
  if (!build) return Fail("the sign-in command is not available");
  auto second = std::make_unique<App>();
  // The streams are shared, so prompts and messages appear in the same terminal.
  second->In = app.In;
  second->Out = app.Out;
  second->Err = app.Err;
  second->OutputMode = "auto";
  // Set before the command is built and run, since signing in here must leave the global default
  // login alone.
  second->preserveLoginDefault = true;
  // Root makes the second object's writer over the same streams.
  std::unique_ptr<cli::Command> root = second->Root();
  std::unique_ptr<cli::Command> login = build(*second);
  if (!login) return Fail("the sign-in command is not available");
  login->SetContext(ctx);
  // The name is set through the flag, as if it had been typed as --name, so the flag's own parsing
  // applies and its error is returned.
  cli::Flag* flag = login->LookupFlag("name");
  if (flag == nullptr) return Fail("the sign-in command has no name flag");
  if (Status s = flag->Set(name); !s) return s;
  if (!login->Runnable()) return Fail("the sign-in command cannot run");
  // Calls the run step directly. No command line is parsed, so the flags other than name keep
  // their defaults.
  return login->Run()(*login, {});
}

namespace {

// What a run of context use has settled so far.
struct useRun {
  // Refers to objects owned by runContextUse and its caller, so a useRun must not outlive that
  // call.
  App& app;
  const repositoryAccountDependencies& deps;
  const Context ctx;
  const bool guided;
  const std::string& expected;  // --expected-repo-uuid
  std::string name;
  // Stays false when the name comes from the menu. Together with repo_given it decides in
  // confirmUse whether a question is needed.
  bool name_given = false;
  std::string repository;
  bool repo_given = false;
  bool created = false;  // the login was signed in during this run
};

// The login named by the argument or --profile, and the repository named by
// --repo or asked for at a terminal.
Status readUseNames(useRun& r, const std::vector<std::string>& args) {
  App& app = r.app;
  if (!args.empty()) {
    // Naming the same login twice is accepted; two different names are refused instead of one
    // silently winning.
    if (!app.Profile.empty() && app.Profile != args[0]) {
      return clierr::Fail(
          clierr::Field("profile", "choose one login, not conflicting argument and --profile"));
    }
    r.name = args[0];
  } else {
    r.name = app.Profile;
  }
  r.name_given = !r.name.empty();
  // Without a terminal there is nobody to ask, so both names must be present. This check also
  // means the prompt below is reached only in a guided run.
  if (!r.guided && (r.name.empty() || app.Repo.empty())) {
    return clierr::Fail(clierr::Field(
        "context", "supply a login name and --repo outside a terminal; see context use --help"));
  }
  if (!r.expected.empty() && !config::validUUID(r.expected)) {
    return clierr::Fail(clierr::Field("expected-repo-uuid", "use the repository UUID"));
  }
  r.repository = app.Repo;
  r.repo_given = !r.repository.empty();
  if (r.repository.empty()) {
    auto answer = promptRepository(app, "Repository (workspace/repository)");
    if (!answer) return Fail(answer.error());
    r.repository = *answer;
  }
  // Applies to a typed answer as well as to --repo, because the name becomes the key under which
  // the choice is remembered.
  if (!canonicalRepoName(r.repository)) {
    return clierr::Fail(
        clierr::Field("repo", "use its canonical workspace/repository name, not a UUID or URL"));
  }
  return {};
}

// "Sign in to another account" from the menu: a new login under a new name,
// after which the configuration is read again.
Status signInNewLogin(useRun& r, config::RuntimeConfig& rc) {
  auto fresh = readPromptLine(*r.app.In, *r.app.Err, "Name the new login", "", false);
  if (!fresh) return Fail(fresh.error());
  // Name and duplicate checks come before sign-in, so a bad name costs the person no sign-in, and
  // an existing login is not signed in over.
  if (!config::ValidateProfileName(*fresh)) {
    return clierr::Fail(clierr::Field("profile", "use a valid saved login name"));
  }
  if (rc.Profiles.count(*fresh) != 0) {
    return clierr::Fail(clierr::Field(
        "profile", "that login already exists; choose it from the menu or use a new name"));
  }
  if (!r.deps.login) return Fail(missingDependency("the sign-in command"));
  if (Status s = r.deps.login(r.ctx, *fresh); !s) return s;
  // The configuration was loaded before the new login existed. Without this second read, useReport
  // would not find its policy.
  auto reread = r.deps.load();
  if (!reread) return Fail(reread.error());
  rc = std::move(*reread);
  r.name = *fresh;
  // Set once sign-in and reload have both succeeded; confirmUse then words a refusal differently,
  // because the login stays saved.
  r.created = true;
  return {};
}

// The login menu of a run that named none, the repository's remembered
// login preselected.
Status chooseUseLogin(useRun& r, config::RuntimeConfig& rc, const config::RepositoryAccounts& doc) {
  if (!r.deps.labels) return Fail(missingDependency("the account label reader"));
  auto labels = r.deps.labels();
  // Unreadable labels leave the menu usable, with plain entries.
  std::vector<promptChoice> entries =
      loginChoicesFor(rc, labels ? *labels : config::AccountLabels{});
  entries.push_back(
      {"@new", "Sign in to another account", "Save another login without changing your default"});
  std::string preselect;
  // Without an earlier choice the string stays empty and no entry is named as the preselected one.
  if (auto prev = doc.Find(r.repository)) preselect = prev->Profile;
  auto chosen =
      r.app.choosePrompt("Which login should this repository use?", entries, preselect, false);
  if (!chosen) return Fail(chosen.error());
  if (*chosen == "@new") return signInNewLogin(r, rc);
  r.name = *chosen;
  return {};
}

// Outside a terminal, a repository whose name now identifies another one
// needs its new UUID; at a terminal, the person confirms what is remembered
// unless both were named and nothing changed.
Status confirmUse(useRun& r, const std::optional<config::RepositoryAccount>& previous,
                  const config::RepositoryAccount& verified) {
  // False when nothing was remembered. Letter case is ignored, so the same UUID written in
  // capitals is not taken for another repository.
  const bool identity_changed =
      previous && !ascii::EqualFold(previous->RepositoryUUID, verified.RepositoryUUID);
  if (!r.guided) {
    // A script that does supply the UUID passes, since the value was already given to deps.verify
    // before this point.
    if (identity_changed && r.expected.empty()) {
      return clierr::Fail(clierr::Field(
          "expected-repo-uuid",
          "this name now identifies a different repository; verify its new UUID and supply it "
          "explicitly"));
    }
    return {};
  }
  // A fully named, unchanged or first choice needs no question. A name from the menu, a prompted
  // repository or a changed UUID does.
  if (r.name_given && r.repo_given && !identity_changed) return {};
  std::string action;
  // A login bound to a resource is described by its kind; other logins are described by their
  // account UUID.
  if (!verified.Identity.ResourceKind.empty()) {
    action = fmt::format("remember {} token login {} for {} ({})", verified.Identity.ResourceKind,
                         r.name, r.repository, verified.RepositoryUUID);
  } else {
    action = fmt::format("remember login {} for {} ({}), account {}", r.name, r.repository,
                         verified.RepositoryUUID, verified.Identity.AccountUUID);
  }
  if (identity_changed) action += "; replaces repository ID " + previous->RepositoryUUID;
  if (Status s = r.app.confirm(action, false); !s) {
    // A login created in this run is already stored, so the message says that only the repository
    // choice was dropped. It replaces whatever error the confirmation gave.
    if (r.created) {
      return clierr::Fail(clierr::New("prompt_canceled",
                                      "Repository choice was not changed. The new login "
                                      "remains saved and your global default is unchanged.",
                                      130));
    }
    return s;
  }
  return {};
}

// The result of a remembered choice.
Status useReport(useRun& r, const config::RuntimeConfig& rc,
                 const config::RepositoryAccountChange& saved,
                 const std::optional<config::RepositoryAccount>& previous,
                 const config::RepositoryAccount& verified) {
  // Stays empty if the login is not in the configuration, and permissionLabel then gets the empty
  // string.
  std::string policy;
  if (auto it = rc.Profiles.find(r.name); it != rc.Profiles.end()) policy = it->second.Policy;
  std::string text = fmt::format(
      "This repository will use {} ({}).\nSaved for {} on this computer.\nYour default login "
      "and existing agent connections are unchanged.",
      r.name, permissionLabel(policy), r.repository);
  if (previous) text += "\nPrevious choice: " + previous->Profile + ".";

  json::Value data = json::Value::MakeObject();
  // Taken from the writer, so the report tells a new choice from one that was already recorded.
  // The earlier entry was looked up before saving and is not the new one.
  data.Set("changed", json::Value::Bool(saved.changed));
  data.Set("previous", previous ? accountJSON(*previous) : json::Value::Null());
  data.Set("remembered", accountJSON(verified));
  model::Context context;
  context.profile = r.name;
  context.repository = r.repository;
  context.repository_uuid = verified.RepositoryUUID;
  context.sources = {{"profile", "selection"},
                     {"repository", "explicit_choice"},
                     {"repository_uuid", "bitbucket_verified"}};
  return accountResult(r.app, "context.use", std::move(data), text, context, {});
}

// Runs in a fixed order: names, stored data, login menu, verification, confirmation, save, report.
// A failure at any step before the save leaves the remembered choice as it was, though a login
// made from the menu stays saved.
Status runContextUse(App& app, const contextUseOptions& options,
                     const repositoryAccountDependencies& deps, const Context& ctx,
                     const std::vector<std::string>& args) {
  if (Status s = setupOutputCheck(app); !s) return s;
  // The members not listed keep their defaults: empty names and false flags.
  useRun r{app, deps, ctx, guidedSetup(app), options.expectedRepositoryUUID};
  if (Status s = readUseNames(r, args); !s) return s;
  if (!deps.accounts) return Fail(missingDependency("the remembered-login reader"));
  // This one reading serves the preselection, the previous choice and the save, so the person
  // decides on the same state that the writer is given.
  auto doc = deps.accounts();
  if (!doc) return Fail(doc.error());
  if (!deps.load) return Fail(missingDependency("the configuration loader"));
  auto rc = deps.load();
  if (!rc) return Fail(rc.error());

  if (r.name.empty()) {
    if (Status s = chooseUseLogin(r, *rc, *doc); !s) return s;
  }
  // Checked here for both sources of the name, the command line and the menu.
  if (!config::ValidateProfileName(r.name)) {
    return clierr::Fail(clierr::Field("profile", "use a saved login name"));
  }
  if (!deps.verify) return Fail(missingDependency("the login check"));
  // Verification comes before the confirmation because the question shows the verified UUID and
  // identity.
  auto verified = deps.verify(ctx, r.name, r.repository, r.expected);
  if (!verified) return Fail(verified.error());

  std::optional<config::RepositoryAccount> previous = doc->Find(r.repository);
  if (Status s = confirmUse(r, previous, *verified); !s) return s;
  if (!deps.save) return Fail(missingDependency("the remembered-login writer"));
  // The document read above is passed along as the state this choice was based on, and the
  // verified record is written unchanged.
  config::RepositoryAccountChange saved = deps.save(ctx, *doc, r.repository, *verified);
  if (saved.error) return Fail(saved.error);
  // Noted before the report is written, and only for a real change, so the saved choice is on
  // record with the App even if reporting then fails.
  if (saved.changed) {
    app.noteSaved(fmt::format("The login choice was saved: {} uses {} on this computer.",
                              setupLabel(r.repository), setupLabel(r.name)));
  }
  return useReport(r, *rc, saved, previous, *verified);
}

}  // namespace

std::unique_ptr<cli::Command> contextUseCommand(App& app, repositoryAccountDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("use");
  cmd->SetPattern("[profile]")
      .SetShort("Remember which login to use for this repository.")
      .SetLong(
          "Remember one saved login for a repository across its checkouts on this computer.\n"
          "Your global default, Bitbucket permissions and existing agent connections do not "
          "change.\n"
          "Use --profile on an ordinary command for a one-time override.\n"
          "Unlike context bind, this chooses a login for a repository, not a default repository "
          "for a login.")
      .SetExample(
          "  quinda context use\n"
          "  quinda context use work --repo workspace/repository\n"
          "  quinda context show --repo workspace/repository")
      .SetArgs(cli::MaximumNArgs(1))
      .SetCompletion(savedLoginCompletion(true));
  // Shared between the flag, which fills it during parsing, and the run step, which reads it
  // later; both outlive this function.
  auto options = std::make_shared<contextUseOptions>();
  cmd->Flags().String("expected-repo-uuid", '\0', "",
                      "check a known repository UUID (required for scripted name reuse)",
                      &options->expectedRepositoryUUID);
  cmd->SetRun([&app, options, deps = std::move(deps)](
                  cli::Command& c, const std::vector<std::string>& args) -> Status {
    return runContextUse(app, *options, deps, c.Ctx(), args);
  });
  return cmd;
}

}  // namespace quinda::app

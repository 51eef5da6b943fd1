/*
 * Turns the flags or answers of one command run into a saved repository binding for one login. The
 * run step collects and checks the inputs, prompts for what is missing, normalises the repository
 * and stores both choices in the App before the session is opened. The binding step then
 * alternates repository checks with fresh configuration reads around one confirmation, and writes
 * from the last read. External effects go through bindingDependencies, and an empty function there
 * becomes an error at the point where it is needed. A binding that already matches is reported as
 * a success without a question or a write.
 */
#include "internal/app/context/bind.hpp"

#include <fmt/format.h>

#include "internal/app/auth/saved_outcome.hpp"
#include "internal/app/context/verify.hpp"
#include "internal/app/session/saved_logins.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/decode.hpp"
#include "internal/config/names.hpp"
#include "internal/contextx/resolve.hpp"
#include "internal/security/sanitize.hpp"

namespace quinda::app {
namespace {

// Shared by the three missing-value errors. The field name is put in front, giving for example
// "profile: is required outside guided terminal setup; ...".
constexpr const char* kRequiredDetail =
    "is required outside guided terminal setup; use context bind --help";

// Returned when a later read no longer matches an earlier one or the login is gone from it. Each
// use comes before the write, so running the command again starts from an unchanged binding.
Error configChanged() {
  return clierr::ToError(clierr::New(
      "config_changed",
      "Saved login settings changed during repository setup. Run context bind again.", 6));
}

// Compares whole documents, other logins and the default login included. Version 1 needs this
// because its save replaces the whole document, and a change made meanwhile by another process
// would be overwritten.
bool sameRuntime(const config::RuntimeConfig& a, const config::RuntimeConfig& b) {
  return a.SchemaVersion == b.SchemaVersion && a.ActiveProfile == b.ActiveProfile &&
         a.Profiles == b.Profiles && a.ProfilesV2 == b.ProfilesV2;
}

// A source without a wording of its own is shown under its raw name.
std::string sourceLabel(const std::string& source) {
  if (source == contextx::kSourceGitRemote) return "Git remote";
  if (source == contextx::kSourceEnvironment) return "QUINDA_REPO";
  if (source == contextx::kSourceProfileDefault) return "saved login";
  return source;
}

// Callers pass the UUID that Bitbucket returned, not the one from the command line, which may be
// empty.
Status writeBindSuccess(App& app, const bindingInputs& in, const std::string& uuid) {
  std::string text = fmt::format(
      "Login {} is bound to {}.\nRepository ID: {}\nYour default login and permissions are "
      "unchanged.\n",
      in.profile, in.repository, uuid);
  // Table mode prints the text as it is; the other modes go through setupResult, which also
  // carries the data and the context.
  if (app.writer().EffectiveMode(false) == "table") {
    return writeAll(*app.Out, security::SanitizeTerminal(text));
  }
  json::Value data = json::Value::MakeObject();
  data.Set("bound", json::Value::Bool(true));
  model::Context context;
  context.profile = in.profile;
  context.repository = in.repository;
  context.repository_uuid = uuid;
  // The repository and its UUID can be labelled as verified because each path to this function has
  // passed verifyBindingTarget first. The profile keeps the source recorded with the inputs,
  // "flag" or "selection".
  context.sources = {{"profile", in.profileSource},
                     {"repository", "verified_binding"},
                     {"repository_uuid", "bitbucket_verified"}};
  return app.setupResult("context.bind", std::move(data), text, context, {});
}

}  // namespace

// Guided mode waives presence and --yes, since prompts follow, but not the UUID format. Outside it
// the first gap decides the error, in the order profile, repository, UUID, --yes: with both
// profile and repository empty, the profile is reported.
Status validateBindingInputs(const bindingInputs& in, bool guided) {
  if (!guided) {
    if (in.profile.empty()) return clierr::Fail(clierr::Field("profile", kRequiredDetail));
    if (in.repository.empty()) return clierr::Fail(clierr::Field("repo", kRequiredDetail));
    if (in.expectedRepositoryUUID.empty()) {
      return clierr::Fail(clierr::Field("expected-repo-uuid", kRequiredDetail));
    }
    if (!in.yes) {
      return clierr::Fail(
          clierr::New("confirmation_required",
                      "Repository binding requires --yes outside guided terminal setup.", 9));
    }
  }
  // An empty value gets here in guided mode alone and means that no particular repository is
  // expected; the UUID is then taken from the first check with Bitbucket.
  if (!in.expectedRepositoryUUID.empty() && !config::validUUID(in.expectedRepositoryUUID)) {
    return clierr::Fail(
        clierr::Field("expected-repo-uuid", "expected an immutable repository UUID"));
  }
  return {};
}

bool sameBindingConfig(const config::RuntimeConfig& a, const std::string& name,
                       const config::RuntimeConfig& b) {
  if (a.IsV2() && b.IsV2()) {
    auto sa = a.SnapshotV2();
    auto sb = b.SnapshotV2();
    // A document that cannot be read as a snapshot counts as changed, so the command stops rather
    // than write on a guess.
    if (!sa || !sb || !sa->Profiles || !sb->Profiles) return false;
    auto ia = sa->Profiles->find(name);
    auto ib = sb->Profiles->find(name);
    if (ia == sa->Profiles->end() || ib == sb->Profiles->end()) return false;
    // Copying the three refresh fields from b into the snapshot of a makes them equal, so the
    // comparison below sees the rest of the entry. A generation that moved to 9 with a new expiry
    // passes; a policy that became read-only does not. A field added to the tolerated set has to
    // be copied here as well.
    ia->second.CredentialGeneration = ib->second.CredentialGeneration;
    ia->second.PendingCredentialGeneration = ib->second.PendingCredentialGeneration;
    ia->second.ExpiresAt = ib->second.ExpiresAt;
    // Other logins may change meanwhile (another process signs in or binds):
    // the commit writes this login's entry alone and keeps theirs.
    return sa->SchemaVersion == sb->SchemaVersion && ia->second == ib->second;
  }
  // Reached when at least one side is not version 2. A mixed pair compares as different, so a
  // migration between two reads stops the command.
  return sameRuntime(a, b);
}

namespace {

// What the person is asked to agree to: the binding, and the one it replaces.
std::string bindingAction(const std::string& name, const bindingInputs& in, const std::string& uuid,
                          const config::Profile& login) {
  // The UUID shown is the one from the first check, so the person agrees to a particular
  // repository and not just to a name.
  std::string action = fmt::format("bind login {} to repository {} ({})", setupLabel(name),
                                   setupLabel(in.repository), setupLabel(uuid));
  // The clause depends on the old repository name alone. A login that holds acme/old without a
  // UUID gives "; replaces acme/old ()".
  if (!login.DefaultRepo.empty()) {
    action += "; replaces " + setupLabel(login.DefaultRepo) + " (" +
              setupLabel(login.RepositoryUUID) + ")";
  }
  return action;
}

// The prompt function is called even with --yes and receives the flag, so it decides how to treat
// an answer given in advance.
Status confirmBinding(const bindingDependencies& deps, const std::string& action, bool yes) {
  if (!deps.confirm) return Fail(missingDependency("the confirmation prompt"));
  if (Status s = deps.confirm(action, yes); !s) {
    const clierr::Error* r = clierr::Find(s.error());
    // A cancelled prompt is reworded to say that the binding stands as it was, with exit code 130.
    // Other failures, such as a declined confirmation, keep their own code; Find may give null for
    // an error of another kind.
    if (r != nullptr && r->Code == "prompt_canceled") {
      return clierr::Fail(clierr::New(
          "prompt_canceled", "Repository setup canceled; the binding was not changed.", 130));
    }
    return s;
  }
  return {};
}

// A version 2 login's binding goes with its stored credential through the
// binding commit.
Status commitV2Binding(const Context& ctx, const bindingDependencies& deps,
                       const config::RuntimeConfig& rc, const std::string& name,
                       const bindingInputs& in, const std::string& uuid) {
  auto record = rc.V2Profile(name);  // a deep copy, scopes included
  auto v1 = rc.Profiles.find(name);
  // Both views of the login are needed: the version 2 record to change, and the version 1 form
  // that the credential reader also takes.
  if (!record || v1 == rc.Profiles.end()) return Fail(configChanged());
  if (!deps.resolveStored) return Fail(missingDependency("the stored credential reader"));
  // The credential is read with the record as it was stored. The new binding is put in afterwards,
  // so the reader does not see a repository that has not been committed yet.
  auto credential = deps.resolveStored(name, *record, v1->second);
  if (!credential) return Fail(credential.error());
  // Just these two fields change. The credential generations and the expiry stay as the last read
  // gave them, so a token refresh that happened during the question is not undone.
  record->DefaultRepository = in.repository;
  record->RepositoryUUID = uuid;
  if (!deps.commitV2) return Fail(missingDependency("the binding commit"));
  return deps.commitV2(ctx, rc, name, *record, *credential);
}

Status saveV1Binding(const Context& ctx, const bindingDependencies& deps,
                     const config::RuntimeConfig& rc, const std::string& name,
                     const bindingInputs& in, const std::string& uuid) {
  // The change is made on a copy, which is then saved as a whole; rc stays as it was read.
  config::RuntimeConfig next = rc;
  if (Status s = next.SetRepositoryBinding(name, in.repository, uuid); !s) return s;
  if (!deps.saveRuntime) return Fail(missingDependency("the configuration writer"));
  if (Status s = deps.saveRuntime(ctx, next); !s) {
    // This failure means the new document may already be in place. Reporting an ordinary write
    // failure would tell the person that nothing was saved, so the outcome is given as unknown
    // instead.
    if (unconfirmedSave(s.error())) {
      return Fail(savedLoginOutcomeUnknown(
          "the repository binding was saved but the configuration write could not be confirmed",
          name, s.error()));
    }
    return clierr::Fail(
        clierr::Wrap("config_write_failed", "could not save repository binding", 2, s.error()));
  }
  return {};
}

}  // namespace

// Expects a named login and a normalised repository, and first must be the read those choices were
// made from. One session serves both checks. The steps run from cheap to binding: login lookup,
// check, read, question, check, read, write; a failure at any of them returns before the write.
Status bindRepository(App& app, const Context& ctx, const config::RuntimeConfig& first,
                      const bindingInputs& in, const bindingDependencies& deps) {
  const std::string& name = in.profile;
  // Done before the session is opened, so a mistyped login costs no credential access or network
  // request.
  if (first.Profiles.find(name) == first.Profiles.end()) {
    return clierr::Fail(
        clierr::New("profile_not_found", "Saved login does not exist. Run quinda auth list.", 3));
  }
  if (!deps.session) return Fail(missingDependency("the session opener"));
  auto session = deps.session(ctx);
  if (!session) return Fail(session.error());

  // With an expected UUID the answer has to match it; without one, whatever UUID the repository
  // has now is taken and becomes the expected value of the second check.
  auto uuid = verifyBindingTarget(ctx, *session, in.repository, in.expectedRepositoryUUID);
  if (!uuid) return Fail(uuid.error());

  if (!deps.load) return Fail(missingDependency("the configuration loader"));
  auto second = deps.load();
  if (!second) return Fail(second.error());
  // Covers the time spent on choosing the login, typing the repository and the first check.
  if (!sameBindingConfig(first, name, *second)) return Fail(configChanged());

  auto login2 = second->Profiles.find(name);
  if (login2 == second->Profiles.end()) return Fail(configChanged());
  // Name and UUID must both match. A login that holds acme/widgets without a UUID, or with the
  // UUID of an earlier repository of that name, still goes through the question and the write.
  const bool unchanged =
      login2->second.DefaultRepo == in.repository && login2->second.RepositoryUUID == *uuid;

  // The version 2 commit takes the login's stored credential along with the binding, so a session
  // that runs on an environment token may not change it. A matching binding needs no write and is
  // still reported. Version 1 is not stopped here because its save handles no credential.
  if (second->IsV2() && session->CredentialSource == "environment") {
    if (unchanged) return writeBindSuccess(app, in, *uuid);
    return clierr::Fail(clierr::New(
        "saved_credential_required",
        "Unset the environment credential override and use this saved login to change its "
        "repository. Environment tokens are never saved.",
        3));
  }
  if (unchanged) return writeBindSuccess(app, in, *uuid);

  if (Status s = confirmBinding(deps, bindingAction(name, in, *uuid, login2->second), in.yes); !s) {
    return s;
  }

  // Against the first answer, whatever was given: a repository deleted and
  // re-created under the name while the question was open is refused here.
  auto again = verifyBindingTarget(ctx, *session, in.repository, *uuid);
  if (!again) return Fail(again.error());

  // The question can stay open for a long time, so the configuration is read once more just before
  // the write.
  auto third = deps.load();
  if (!third) return Fail(third.error());
  // Compared with the second read because the question was built from it: the old binding the
  // person agreed to replace must still be the one on file.
  if (!sameBindingConfig(*second, name, *third)) return Fail(configChanged());

  // The write starts from the third read, and its version picks the route. Passing an earlier read
  // would put back stale token generations or expiry.
  if (third->IsV2()) {
    if (Status s = commitV2Binding(ctx, deps, *third, name, in, *uuid); !s) return s;
  } else if (Status s = saveV1Binding(ctx, deps, *third, name, in, *uuid); !s) {
    return s;
  }
  // Reached after a successful write and before the result is printed, which can still fail.
  app.noteSaved(fmt::format("The repository binding was saved: login {} is bound to {}.",
                            setupLabel(name), setupLabel(in.repository)));
  return writeBindSuccess(app, in, *uuid);
}

namespace {

// The login the person picks from the saved ones, when none was named.
Status pickBindingProfile(App& app, const config::RuntimeConfig& rc,
                          const bindingDependencies& deps, bindingInputs& in) {
  // Replaces the default "flag" and ends up in the reported context as the source of the profile.
  in.profileSource = "selection";
  if (!deps.labels) return Fail(missingDependency("the account label reader"));
  auto labels = deps.labels();
  // The labels only help to tell logins apart in the menu, so a failed read gives a menu without
  // them instead of an error.
  auto picked = pickSavedLogin(app, rc, labels ? *labels : config::AccountLabels{});
  if (!picked) return Fail(picked.error());
  in.profile = *picked;
  return {};
}

// The repository the person types, when none was named, offered the one
// the login's selection resolves to.
Status askBindingRepository(App& app, const config::RuntimeConfig& rc, bindingInputs& in) {
  std::string suggestion;
  // Resolved for the login just chosen, so the suggestion fits that login and the App's remote.
  auto resolved = contextx::ResolveRuntime(rc, {in.profile, "", app.Remote}, true, false);
  if (resolved) {
    suggestion = resolved->Context.repository;
    auto src = resolved->Context.sources.find("repository");
    std::string source = src == resolved->Context.sources.end() ? "" : src->second;
    // Goes to the error stream beside the prompt, which leaves standard output to the result. A
    // failed write of this hint is ignored, since the prompt follows anyway.
    if (!suggestion.empty()) {
      (void)writeAll(*app.Err, "Suggested repository from " + sourceLabel(source) + ": " +
                                   setupLabel(suggestion) + "\n");
    }
  } else {
    const clierr::Error* r = clierr::Find(resolved.error());
    // repository_required just means there is nothing to suggest, and the prompt then starts
    // without a suggestion. Other resolution errors end the command.
    if (r == nullptr || r->Code != "repository_required") return Fail(resolved.error());
  }
  auto answer =
      readPromptLine(*app.In, *app.Err, "Repository (workspace/repository)", suggestion, true);
  if (!answer) return Fail(answer.error());
  in.repository = *answer;
  return {};
}

// Inputs are checked before the configuration is loaded, so an incomplete script call fails
// without reading anything. The read made here serves the prompts and is then the baseline for the
// later comparisons.
Status runContextBind(App& app, const contextBindOptions& options, const bindingDependencies& deps,
                      const Context& ctx) {
  if (Status s = setupOutputCheck(app); !s) return s;
  bindingInputs in;
  in.profile = app.Profile;
  in.repository = app.Repo;
  in.expectedRepositoryUUID = options.expectedRepositoryUUID;
  in.yes = options.yes;
  // --yes turns guidance off even in a terminal, so it has to come with a profile, a repository
  // and a UUID.
  const bool guided = !in.yes && guidedSetup(app);
  if (Status s = validateBindingInputs(in, guided); !s) return s;
  if (!deps.load) return Fail(missingDependency("the configuration loader"));
  auto rc = deps.load();
  if (!rc) {
    return Fail(config::LoadFailed(rc.error()));
  }
  if (in.profile.empty()) {
    if (Status s = pickBindingProfile(app, *rc, deps, in); !s) return s;
  }
  if (in.repository.empty()) {
    if (Status s = askBindingRepository(app, *rc, in); !s) return s;
  }
  // Applies to flag and typed values alike: Acme/Widgets.git becomes Acme/Widgets. The normalised
  // form is what gets compared with the old binding and saved.
  auto normal = contextx::NormalizeRepo(in.repository);
  if (!normal) return Fail(normal.error());
  in.repository = *normal;
  // The session opener receives just a context, so the final choices are placed in the App before
  // bindRepository calls it.
  app.Profile = in.profile;
  app.Repo = in.repository;
  return bindRepository(app, ctx, *rc, in, deps);
}

}  // namespace

std::unique_ptr<cli::Command> contextBindCommand(App& app, bindingDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("bind");
  cmd->SetShort("Choose and save a verified repository for a login.")
      .SetLong(
          "Choose and save a verified default repository for a login.\n"
          "Use context use instead to remember which login a repository should use.\n"
          "\n"
          "In a terminal, Quinda asks for missing choices and looks up the repository ID before "
          "confirmation. Scripts require --profile, --repo, --expected-repo-uuid and --yes.\n"
          "\n"
          "Find the repository UUID with: quinda context show --repo workspace/repository "
          "--output json\n"
          "  Use context.repository_uuid and the same profile and repository when binding.")
      .SetExample(
          "  quinda context bind\n"
          "  quinda context bind --profile work --repo workspace/repository\n"
          "  quinda context bind --profile work --repo workspace/repository --expected-repo-uuid "
          "'REPOSITORY_UUID' --yes")
      .SetArgs(cli::NoArgs());
  // The flags write through raw pointers into this object. The run function holds a share of it,
  // which keeps it alive until the arguments have been parsed and used. The App is captured by
  // reference and must outlive the command.
  auto options = std::make_shared<contextBindOptions>();
  cmd->Flags().String("expected-repo-uuid", '\0', "",
                      "immutable repository UUID (required for scripts or --yes)",
                      &options->expectedRepositoryUUID);
  cmd->Flags().Bool("yes", '\0', false, "confirm explicit repository binding without prompts",
                    &options->yes);
  cmd->SetRun([&app, options, deps = std::move(deps)](cli::Command& c,
                                                      const std::vector<std::string>&) -> Status {
    return runContextBind(app, *options, deps, c.Ctx());
  });
  return cmd;
}

}  // namespace quinda::app

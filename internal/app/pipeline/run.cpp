// `pipeline run`: starts one run for a branch, tag, commit or pull request,
// after a preview and a confirmation in a terminal or with --yes. Secured
// values are resolved only after confirmation, just before the one request.
#include "internal/app/app.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pipeline/reads.hpp"
#include "internal/app/pipeline/report.hpp"
#include "internal/app/pipeline/selection.hpp"
#include "internal/app/pipeline/start.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/dependencies.hpp"
#include "internal/app/shell/guided_setup.hpp"
#include "internal/app/shell/streams.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/auth/credential.hpp"
#include "internal/base/ascii.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// Destinations for the flags of one command. pipelineRunCommand hands the addresses of these
// fields to the flag set and reads them back in the run callback, so the object has to stay at one
// address until the command has run.
struct pipelineRunOptions {
  // An empty string stands for a flag that was not given. That holds because
  // checkPipelineRunValues refuses a flag given with a blank value before the other steps look at
  // these fields.
  std::string branch, tag, commit, custom, yaml;
  int64_t pullRequest = 0;
  std::vector<std::string> vars, securedEnv, securedVault;
  bool yes = false;
  bool dryRun = false;
  // Whether each text flag and --pull-request was given at all.
  std::vector<std::pair<std::string, const cli::Flag*>> texts;
  // checkPipelineRunValues dereferences this without testing it, so it must be set before a run;
  // pipelineRunCommand does so while registering the flag.
  const cli::Flag* pullRequestFlag = nullptr;
};

// Maps a flag's name to its field. A name that matches no comparison yields the YAML path, so a
// text flag added to texts needs its own line here, or the blank check would look at the wrong
// value.
const std::string& textValue(const pipelineRunOptions& o, const std::string& name) {
  if (name == "branch") return o.branch;
  if (name == "tag") return o.tag;
  if (name == "commit") return o.commit;
  if (name == "custom") return o.custom;
  return o.yaml;
}

// The person's choice of branch and pipeline when no target was given.
Status pickRunTarget(App& app, const Context& ctx, const Session& session, runTargetSpec& spec) {
  auto path = bitbucket::RepoPath(session.repositoryPath(), {"refs", "branches"});
  if (!path) return Fail(path.error());
  // The page length equals the eight entries the picker takes at a time, so the two numbers belong
  // together.
  auto branch = pickPipelineValue(app, ctx, session, "branch", *path,
                                  {{"sort", {"name"}}, {"pagelen", {"8"}}});
  if (!branch) return Fail(branch.error());
  spec.branch = std::move(*branch);
  // With --custom on the command line only the branch was open, and the second question is
  // skipped.
  if (!spec.custom.empty()) return {};
  auto kind = app.choosePrompt(
      "Which Pipeline should run?",
      {{"branch", "Branch Pipeline", "Use the Pipeline configured for this branch"},
       {"custom", "Custom Pipeline",
        "Enter an existing name from pipelines: custom: in bitbucket-pipelines.yml"}},
      "branch", /*required=*/false);
  if (!kind) return Fail(pipelineCanceled(kind.error()));
  // Choosing the branch Pipeline leaves spec.custom empty, which is how the target stays without a
  // custom selector.
  if (*kind != "custom") return {};
  auto name = readPromptLine(*app.In, *app.Err, "Custom Pipeline name", "", /*trim=*/true);
  if (!name) return Fail(pipelineCanceled(name.error()));
  // An empty answer is an error and not a fallback to the branch Pipeline, because the person has
  // just asked for a custom one.
  if (name->empty()) {
    return clierr::Fail(clierr::Field("custom", "enter an existing custom Pipeline name"));
  }
  spec.custom = std::move(*name);
  return {};
}

// The flags' values that need no target: a text flag given empty, a pull
// request that is not positive.
Status checkPipelineRunValues(const pipelineRunOptions& o) {
  for (const auto& [name, flag] : o.texts) {
    // Changed tells a blank flag from an absent one. Without it, --branch "" would look like no
    // target and could open the picker, while --branch " " would count as a target.
    if (flag->Changed() && ascii::TrimSpace(textValue(o, name)).empty()) {
      return clierr::Fail(clierr::Field(name, "cannot be empty"));
    }
  }
  // Zero is also the default, so only Changed can tell --pull-request 0, which is refused, from a
  // flag that was left out.
  if (o.pullRequestFlag->Changed() && o.pullRequest <= 0) {
    return clierr::Fail(clierr::Field("pull-request", "must be a positive integer"));
  }
  return {};
}

// Exactly one target, unless the person picks it; a commit with its
// selector; a YAML run without secured variables.
Status checkPipelineRunTarget(const pipelineRunOptions& o, int targets, bool picker) {
  // The picker excuses a count of zero only: the caller sets it just when no target was given, so
  // two targets are refused in a terminal as well.
  if (targets != 1 && !picker) {
    return clierr::Fail(clierr::Field(
        "target", "select exactly one of --branch, --tag, --commit, or --pull-request"));
  }
  if (!o.commit.empty() && o.custom.empty()) {
    return clierr::Fail(clierr::Field(
        "custom",
        "--commit requires --custom because Bitbucket commit targets require a pipeline selector"));
  }
  if (!o.yaml.empty() && (!o.securedEnv.empty() || !o.securedVault.empty())) {
    return clierr::Fail(clierr::New(
        "secured_yaml_variable_rejected",
        "curated YAML-on-demand runs reject secured variables because Bitbucket places them in "
        "the URL",
        4));
  }
  return {};
}

// What a run sends besides its target, read before the login is opened.
struct pipelineRunInputs {
  std::vector<runVariable> plain;
  std::vector<pipelinex::SecretReference> refs;  // the environment's, then the keychain's
  std::optional<std::string> yaml;               // the file's bytes; none in a dry run
};

// Stops at the first input that fails, in the order plain variables, environment references,
// keychain references, YAML file. Secured variables are parsed as references here; their values
// are looked up later by pipelineRunVariables.
Result<pipelineRunInputs> readPipelineRunInputs(const pipelineRunOptions& o) {
  pipelineRunInputs in;
  auto plain = plainRunVariables(o.vars);
  if (!plain) return Fail(plain.error());
  in.plain = std::move(*plain);
  auto refs = parseSecretRefs(o.securedEnv, auth::kSourceEnvironment);
  if (!refs) return Fail(refs.error());
  auto vaultRefs = parseSecretRefs(o.securedVault, auth::kSourceCredentialVault);
  if (!vaultRefs) return Fail(vaultRefs.error());
  in.refs = std::move(*refs);
  // The preview, the dry-run data and the lookup of secured values all receive this one list, so
  // they share its order.
  in.refs.insert(in.refs.end(), vaultRefs->begin(), vaultRefs->end());
  // A dry run leaves the file unopened, so a wrong path goes unnoticed there; runPipelineRun adds
  // a line to the dry-run text that says so.
  if (!o.dryRun && !o.yaml.empty()) {
    auto bytes = readPipelineYAML(o.yaml);
    if (!bytes) return Fail(bytes.error());
    in.yaml = std::move(*bytes);
  }
  return in;
}

// The target as picked by the person, or the pull request's, read from
// Bitbucket, when the run names only its id.
Status completePipelineRunTarget(App& app, const Context& ctx, const Session& session,
                                 const pipelineRunOptions& o, bool picker, runTargetSpec& spec) {
  if (picker) return pickRunTarget(app, ctx, session, spec);
  // These targets are complete as typed. checkPipelineRunTarget has already ensured exactly one
  // target, so past this line it can only be the pull request, and its id is positive.
  if (!o.branch.empty() || !o.tag.empty() || !o.commit.empty()) return {};
  auto path = prBase(session, std::to_string(o.pullRequest));
  if (!path) return Fail(path.error());
  prx::PullRequest pr;
  auto resp = session.Client->JSON(ctx, "GET", *path, {}, false, std::nullopt, bitbucket::Into(pr));
  if (!resp) return Fail(resp.error());
  // The spec takes the whole record and not just the id, so the target is built from what
  // Bitbucket returned.
  spec.pullRequest = std::move(pr);
  return {};
}

// The person's yes to the preview, then the repository verified again: the
// answer may have taken a while.
Status confirmPipelineRun(App& app, const Context& ctx, const Session& session,
                          const std::string& preview) {
  // The preview goes to standard error, which keeps standard output for the result that
  // workflowResult writes.
  if (Status s = writeAll(*app.Err, preview + "\n"); !s) return s;
  if (Status s = app.confirm("start this Pipeline", false); !s) {
    return Fail(pipelineCanceled(s.error()));
  }
  // Both the name and the UUID kept in the session are passed, so the check covers the repository
  // the preview was made for.
  auto verified = session.Client->VerifyRepository(ctx, session.Context.repository,
                                                   session.Context.repository_uuid);
  if (!verified) return Fail(verified.error());
  return {};
}

// The plain variables followed by the secured ones, resolved from the
// environment and the keychain.
Result<std::vector<runVariable>> pipelineRunVariables(
    App& app, const std::function<std::shared_ptr<auth::Vault>()>& vault,
    const pipelineRunInputs& in) {
  std::vector<runVariable> variables = in.plain;
  // A run without secured variables returns here and does not open the keychain.
  if (in.refs.empty()) return variables;
  // An empty factory and a factory that returns null end in the same missing-dependency error. The
  // keychain is required even when all references name the environment, because the resolver takes
  // it by reference.
  std::shared_ptr<auth::Vault> keychain = vault ? vault() : nullptr;
  if (!keychain) return Fail(missingDependency("the keychain"));
  const auth::EnvironmentLookup env = [&app](std::string_view name) {
    return app.getenv(std::string(name));
  };
  auto secured = resolveSecuredVariables(*keychain, env, in.refs);
  if (!secured) return Fail(secured.error());
  variables.insert(variables.end(), secured->begin(), secured->end());
  return variables;
}

// What the person reads of an accepted run: its number, id and state, and
// the commands that follow it.
std::string pipelineRunAcceptedText(const Session& session, const pipelinex::Pipeline& run) {
  return "Pipeline request accepted: #" + std::to_string(run.build_number) +
         "\nRun ID: " + authoringLabel(run.uuid) +
         "\nState: " + authoringLabel(pipelineState(run.state)) +
         "\nThis does not mean the build has passed.\n\nStatus: " +
         pipelineCommandLine(session, {"status", run.uuid}) +
         "\nWait: " + pipelineCommandLine(session, {"wait", run.uuid}) +
         "\nLogs: " + pipelineCommandLine(session, {"log", "read", run.uuid});
}

// Runs the steps from cheap to irreversible: flag checks and local input first, then login,
// authorization, target and preview, and last the confirmation, the secured values and the
// request. A failure at one step returns before the next, so a bad flag costs no login and a
// refused confirmation resolves no secret.
Status runPipelineRun(App& app, const sessionProvider& open,
                      const std::function<std::shared_ptr<auth::Vault>()>& vault,
                      const Context& ctx, const pipelineRunOptions& o) {
  if (Status s = checkPipelineRunValues(o); !s) return s;
  // Each comparison adds 0 or 1. For example --branch main --tag v1 gives 2 and is refused, and
  // --pull-request 7 alone gives 1.
  const int targets = !o.branch.empty() + !o.tag.empty() + !o.commit.empty() + (o.pullRequest > 0);
  // --yes turns off questions altogether, so a run with --yes and no target is refused instead of
  // opening the picker.
  const bool interactive = !o.yes && guidedSetup(app);
  // A YAML run must name its target even in a terminal: with --yaml alone the count is 0, picker
  // is false and the target check fails. A dry run may still use the picker.
  const bool picker = targets == 0 && interactive && o.yaml.empty();
  if (Status s = checkPipelineRunTarget(o, targets, picker); !s) return s;
  auto in = readPipelineRunInputs(o);
  if (!in) return Fail(in.error());
  // Refused before the login is opened, since no one could answer the confirmation. It comes after
  // the inputs are read, so a malformed variable is reported first.
  if (!o.dryRun && !o.yes && !interactive) {
    return clierr::Fail(clierr::New(
        "confirmation_required",
        "Starting a Pipeline requires --yes outside a human terminal. Use --dry-run to preview it.",
        9));
  }
  auto session = open(ctx);
  if (!session) return Fail(session.error());
  // The profile must allow operational actions before the target is picked or read, and this
  // applies to a dry run too.
  if (Status s = app.authorize(session->Profile, "operational"); !s) return s;

  // The values are matched to fields by position, so this line depends on the order in which
  // runTargetSpec declares them.
  runTargetSpec spec{o.branch, o.tag, o.commit, std::nullopt, o.custom};
  if (Status s = completePipelineRunTarget(app, ctx, *session, o, picker, spec); !s) return s;
  // Built once and used for both the preview and the request, so the target the person agrees to
  // is the one that is sent.
  const json::Value target = pipelineRunTarget(spec);
  const bool yamlRun = !o.yaml.empty();
  const std::string preview =
      pipelineRunPreview(session->Context, target, in->plain, in->refs, yamlRun);

  // Returns before confirmation, secret lookup and the start request. The login has been opened by
  // now, and a pull request target has been read from Bitbucket.
  if (o.dryRun) {
    std::string text = "Dry run; no Pipeline was started.\n" + preview;
    if (yamlRun) text += "YAML file not read in dry-run; it is checked when starting the run.\n";
    return workflowResult(app, "pipeline.run", session->Context,
                          pipelineDryRunData(target, in->plain, in->refs, yamlRun), text);
  }
  // With --yes the preview is not printed and the second repository check is not made; both belong
  // to confirmPipelineRun.
  if (!o.yes) {
    if (Status s = confirmPipelineRun(app, ctx, *session, preview); !s) return s;
  }
  // Last stop for a cancelled context before secrets are resolved. It also covers the --yes path,
  // which skips the confirmation.
  if (Error done = ctx.Err()) return Fail(done);

  auto variables = pipelineRunVariables(app, vault, *in);
  if (!variables) return Fail(variables.error());
  auto run = startPipeline(ctx, *session, target, *variables, in->yaml);
  if (!run) return Fail(run.error());
  // The outcome "confirmed" speaks of the start request, not of the build, whose result is still
  // open at this point.
  json::Value data = json::Value::MakeObject(
      {{"outcome", json::Value::String("confirmed")}, {"pipeline", json::Encode(*run)}});
  return workflowResult(app, "pipeline.run", session->Context, std::move(data),
                        pipelineRunAcceptedText(*session, *run));
}

}  // namespace

// Builds the command and binds its flags; no session or keychain is opened until the run callback
// is called. The callback keeps a reference to app, so app must outlive the command.
std::unique_ptr<cli::Command> pipelineRunCommand(
    App& app, sessionProvider session, std::function<std::shared_ptr<auth::Vault>()> vault) {
  auto cmd = std::make_unique<cli::Command>("run");
  // Shared ownership keeps the options alive inside the run callback after this function returns,
  // while the flags write through plain pointers into the same object.
  auto o = std::make_shared<pipelineRunOptions>();
  const std::string short_help = "Start a Pipeline for a branch, commit or pull request.";
  cmd->SetShort(short_help)
      .SetLong(short_help +
               "\n\nIn a terminal, omit the target to choose a branch and an existing Pipeline.\n"
               "Use --custom for a name under pipelines: custom: in bitbucket-pipelines.yml.\n"
               "Scripts need an explicit target and --yes. Use --secured-env NAME=ENV_REFERENCE\n"
               "for secrets, never plain --var. Tag, commit, PR and YAML targets stay explicit.")
      .SetExample(
          "  quinda pipeline run --repo workspace/repository\n"
          "  quinda pipeline run --branch main --custom deploy --repo "
          "workspace/repository --yes")
      .SetArgs(cli::NoArgs());
  cli::FlagSet& f = cmd->Flags();
  // The order of texts decides which blank flag is reported first: branch, tag, commit, custom,
  // then yaml. The flag addresses kept here are read again when the command runs.
  o->texts = {{"branch", &f.String("branch", '\0', "", "branch target", &o->branch)},
              {"tag", &f.String("tag", '\0', "", "tag target", &o->tag)},
              {"commit", &f.String("commit", '\0', "", "commit target", &o->commit)}};
  o->pullRequestFlag = &f.Int64("pull-request", '\0', 0, "pull request target", &o->pullRequest);
  o->texts.emplace_back("custom",
                        &f.String("custom", '\0', "", "custom selector pattern", &o->custom));
  o->texts.emplace_back("yaml",
                        &f.String("yaml", '\0', "", "on-demand pipeline YAML file", &o->yaml));
  // The repeatable flags are not in texts, so the blank check passes them by; their entries are
  // examined when readPipelineRunInputs parses them.
  f.StringArray("var", '\0', {}, "plain variable as NAME=value", &o->vars);
  f.StringArray("secured-env", '\0', {}, "secured variable as NAME=ENV_REFERENCE", &o->securedEnv);
  f.StringArray("secured-vault", '\0', {}, "secured variable as NAME=VAULT_REFERENCE",
                &o->securedVault);
  f.Bool("yes", '\0', false, "confirm pipeline run", &o->yes);
  f.Bool("dry-run", '\0', false, "preview without starting a run or resolving secured values",
         &o->dryRun);
  // The options are dereferenced when the callback runs, which is after parsing has filled them
  // in.
  cmd->SetRun([&app, session = std::move(session), vault = std::move(vault), o](
                  cli::Command& c, const std::vector<std::string>&) {
    return runPipelineRun(app, session, vault, c.Ctx(), *o);
  });
  return cmd;
}

}  // namespace quinda::app

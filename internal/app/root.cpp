// The top of the house: the App's production defaults and the assembly of the
// command tree, the one file of the application that includes every group.

#include "internal/app/api/commands.hpp"
#include "internal/app/app.hpp"
#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/login_command.hpp"
#include "internal/app/context/group.hpp"
#include "internal/app/mcp/server/connection_file.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/session/session.hpp"
#include "internal/app/shell/command_help.hpp"
#include "internal/app/shell/signal_watch.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/app/update/notice.hpp"

namespace quinda::app {

// The connection file check decodes the bytes just to learn whether they can be decoded: the
// decoded value is dropped and only its error is passed on.
App::App() : In(StdinInput()), Out(output::StdoutSink()), Err(output::StderrSink()) {
  connectionFileCheck = [](std::string_view bytes) -> Status {
    auto saved = decodeSavedConnection("", std::nullopt, std::string(bytes));
    if (!saved) return Fail(saved.error());
    return {};
  };
}

// The flags write into members of this App and the hooks capture it, so the App must outlive the
// returned tree.
std::unique_ptr<cli::Command> App::Root() {
  auto root = std::make_unique<cli::Command>("quinda");
  root->SetShort("Secure, agent-first Bitbucket Cloud CLI")
      .SetExample("  quinda login\n  quinda pr list --repo workspace/repository");
  // Failures are rendered once, by the entry point.
  root->SetSilenceErrors(true).SetSilenceUsage(true);
  // The App owns these two adapters because the commands receive bare pointers to them.
  tree_out_ = std::make_unique<SinkOutput>(Out);
  tree_err_ = std::make_unique<SinkOutput>(Err);
  root->SetOut(tree_out_.get()).SetErr(tree_err_.get());

  // Persistent flags are accepted by the subcommands too, so each group finds the parsed values in
  // the same App members.
  cli::FlagSet& flags = root->PersistentFlags();
  flags.String("profile", '\0', "", "credential profile", &Profile)
      .SetCompletion(savedLoginCompletion());
  flags.String("repo", '\0', "", "Bitbucket repository as workspace/repository", &Repo);
  flags.String("remote", '\0', "",
               "Git remote used to select a repository; writes need a remembered choice or binding",
               &Remote);
  flags
      .String("output", 'o', "auto",
              "result format: auto, json, jsonl, text, table; content: auto, text, raw",
              &OutputMode)
      .SetCompletion(outputModeCompletion());
  flags.Bool("unsafe-tty", '\0', false, "allow exact untrusted bytes on a terminal", &UnsafeTTY);

  // Flags are not parsed yet at this point, so the mode and the terminal setting are provisional.
  // The hook below copies the parsed values in before a command runs.
  writer_ = output::Writer{Out, Err, OutputMode, UnsafeTTY};

  // The writer is brought up to date before validateOutput can refuse the options. A command whose
  // kWritesOnly annotation is "true" does not get the signal watch started here.
  root->SetPersistentPreRun([this](cli::Command& cmd, const std::vector<std::string>&) {
    writer_.Mode = OutputMode;
    writer_.UnsafeTTY = UnsafeTTY;
    if (cmd.Annotation(kWritesOnly) != "true") startSignalWatch();
    return validateOutput(cmd);
  });
  // The update check returns nothing and the hook reports success, so its outcome cannot turn a
  // finished command into a failed one.
  root->SetPersistentPostRun([this](cli::Command& cmd, const std::vector<std::string>&) {
    quietUpdateCheck(cmd);
    return Status{};
  });

  // The command groups in their order of registration. The sign-in command
  // joins the auth group and the root when it is built.
  root->AddCommand(authCommand(*this, productionAuthDependencies(*this)));
  root->AddCommand(contextCommand(*this, productionContextDependencies(*this)));
  root->AddCommand(authLoginCommand(*this, productionLoginDependencies(*this)));
  root->AddCommand(capabilitiesCommand());
  root->AddCommand(apiCommand(*this, productionAPIDependencies(*this)));
  root->AddCommand(prCommand(*this, productionPRDependencies(*this)));
  root->AddCommand(pipelineCommand(*this, productionPipelineDependencies(*this)));
  root->AddCommand(mcpCommand());
  root->AddCommand(completionCommand());
  root->AddCommand(versionCommand());
  root->AddCommand(updateCommand());
  root->AddCommand(uninstallCommand());

  // Runs after the last AddCommand, because a command added later would miss this help setup.
  configureCommandHelp(*root);
  return root;
}

// A quietUpdate that has been set replaces the default check entirely; the two do not both run.
void App::quietUpdateCheck(cli::Command& cmd) {
  if (quietUpdate) {
    quietUpdate(cmd);
    return;
  }
  quietUpdateCheckWith(*this, cmd.Ctx(), cmd);
}

}  // namespace quinda::app

#include "internal/app/app.hpp"

#include <cstdlib>

#include "internal/app/api/commands.hpp"
#include "internal/app/auth/commands.hpp"
#include "internal/app/auth/login_command.hpp"
#include "internal/app/context/group.hpp"
#include "internal/app/mcp/connection_file.hpp"
#include "internal/app/pipeline/commands.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/session/session.hpp"
#include "internal/app/shell/command_help.hpp"
#include "internal/app/update/notice.hpp"
#include "internal/cli/execute.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {

std::string buildVersion = "dev";
std::string buildCommit = "unknown";
std::string buildDate = "unknown";

App::App() : In(StdinInput()), Out(output::StdoutSink()), Err(output::StderrSink()) {
  connectionFileCheck = [](std::string_view bytes) -> Status {
    auto saved = decodeSavedConnection("", std::nullopt, std::string(bytes));
    if (!saved) return Fail(saved.error());
    return {};
  };
}

std::unique_ptr<cli::Command> App::Root() {
  auto root = std::make_unique<cli::Command>("quinda");
  root->SetShort("Secure, agent-first Bitbucket Cloud CLI")
      .SetExample("  quinda login\n  quinda pr list --repo workspace/repository");
  // Failures are rendered once, by the entry point.
  root->SetSilenceErrors(true).SetSilenceUsage(true);
  tree_out_ = std::make_unique<SinkOutput>(Out);
  tree_err_ = std::make_unique<SinkOutput>(Err);
  root->SetOut(tree_out_.get()).SetErr(tree_err_.get());

  cli::FlagSet& flags = root->PersistentFlags();
  flags.String("profile", '\0', "", "credential profile", &Profile);
  flags.String("repo", '\0', "", "Bitbucket repository as workspace/repository", &Repo);
  flags.String("remote", '\0', "",
               "Git remote used to select a repository; writes need a remembered choice or binding",
               &Remote);
  flags.String("output", 'o', "auto",
               "result format: auto, json, jsonl, text, table; content: auto, text, raw",
               &OutputMode);
  flags.Bool("unsafe-tty", '\0', false, "allow exact untrusted bytes on a terminal", &UnsafeTTY);

  writer_ = output::Writer{Out, Err, OutputMode, UnsafeTTY};

  root->SetPersistentPreRun([this](cli::Command& cmd, const std::vector<std::string>&) {
    writer_.Mode = OutputMode;
    writer_.UnsafeTTY = UnsafeTTY;
    return validateOutput(cmd);
  });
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

  configureCommandHelp(*root);
  return root;
}

Status App::Execute(const Context& ctx, std::optional<std::vector<std::string>> args) {
  std::unique_ptr<cli::Command> root = Root();
  std::vector<std::string> words = args ? std::move(*args) : processArgs;
  commandWork_ = std::make_shared<commandWork>();
  std::function<void()> release = guardCommands(*root);
  Status result = cli::Execute(*root, words, ctx);
  commandWork_->finish();
  release();
  return result;
}

void App::quietUpdateCheck(cli::Command& cmd) {
  if (quietUpdate) {
    quietUpdate(cmd);
    return;
  }
  quietUpdateCheckWith(*this, cmd.Ctx(), cmd);
}

std::optional<std::string> App::getenv(const std::string& name) const {
  if (environment) return environment(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<config::RuntimeConfig> App::loadRuntime() const {
  if (runtimeLoader) return runtimeLoader();
  return config::LoadRuntime();
}

int reportFailure(const App& app, const Error& err) {
  output::Writer report{app.Out, app.Err, app.OutputMode, app.UnsafeTTY};
  report.Error(err);
  return clierr::Exit(err);
}

}  // namespace quinda::app

// A small program on the command-line parser: the completion scripts are
// tried against it by real shells in the tests.
#include <cstdio>
#include <memory>
#include <string>

#include "internal/cli/completion.hpp"
#include "internal/cli/execute.hpp"
#include "internal/cli/help.hpp"

namespace cli = quinda::cli;

int main(int argc, char** argv) {
  cli::Command root("cli_demo");
  root.SetShort("Demonstration program for shell completion");
  root.PersistentFlags()
      .String("output", 'o', "auto", "result format: auto, json, text")
      .SetCompletion(cli::FixedCompletions(
          {{"auto", "pick by terminal"}, {"json", "one JSON document"}, {"text", "plain lines"}}));

  cli::Command& serve = root.Add("serve");
  // The alias gives completion a case where only it fits: "r" offers run, while an empty word
  // offers serve.
  serve.SetShort("Serve requests").SetAliases({"run"}).SetArgs(cli::NoArgs());
  serve.Flags().Int("port", 'p', 8080, "port to listen on");
  serve.Flags().Bool("verbose", 'v', false, "log every request");
  serve.SetRun([](cli::Command& cmd, const std::vector<std::string>&) {
    return cmd.Out().Write("serving\n");
  });

  cli::Command& status = root.Add("status");
  status.SetShort("Show the status").SetArgs(cli::NoArgs());
  status.SetRun(
      [](cli::Command& cmd, const std::vector<std::string>&) { return cmd.Out().Write("ok\n"); });

  cli::Command& greet = root.Add("greet");
  greet.SetShort("Greet someone").SetPattern("<name>").SetArgs(cli::ExactArgs(1));
  greet.SetCompletion(cli::FixedCompletions({{"alice", "the first"}, {"bob", "the second"}}));
  // The closure keeps a reference to root, which lives in main until Execute has returned. args[0]
  // exists because ExactArgs(1) refuses other counts. With --output json and alice it writes
  // "hello alice as json"; the default auto adds nothing.
  greet.SetRun([&root](cli::Command& cmd, const std::vector<std::string>& args) {
    std::string format = root.PersistentFlags().Lookup("output")->GetString();
    return cmd.Out().Write("hello " + args[0] + (format == "auto" ? "" : " as " + format) + "\n");
  });

  cli::Command& completion = root.Add("completion");
  completion.SetShort("Generate shell completion");
  struct Shell {
    const char* name;
    std::string (*script)(const cli::Command&);
  };
  for (Shell shell :
       {Shell{"bash", cli::BashCompletionScript}, Shell{"zsh", cli::ZshCompletionScript},
        Shell{"fish", cli::FishCompletionScript},
        Shell{"powershell", cli::PowerShellCompletionScript}}) {
    cli::Command& c = completion.Add(shell.name);
    c.SetShort(std::string("Print the ") + shell.name + " completion script")
        .SetArgs(cli::NoArgs());
    // The function pointer is captured by value because shell lasts for one pass of the loop,
    // while the command runs later. The script is generated from the root, whose name is the one
    // the shell must complete, not from the subcommand that prints it.
    c.SetRun([script = shell.script](cli::Command& cmd, const std::vector<std::string>&) {
      return cmd.Out().Write(script(cmd.Root()));
    });
  }
  cli::AddHelpCommand(root);

  // A failure comes back as a status and goes to stderr with exit code 1, so the message does not
  // mix with a script being sourced from stdout.
  quinda::Status s = cli::Execute(root, cli::ProcessArgs(argc, argv));
  if (!s) {
    std::fprintf(stderr, "Error: %s\n", s.error().Message().c_str());
    return 1;
  }
  return 0;
}

// `quinda completion <shell>`: completion scripts for the whole tree.
#include "internal/cli/completion.hpp"

#include "internal/app/app.hpp"
#include "internal/app/shell/signal_watch.hpp"

namespace quinda::app {

// Returns a group that has no action of its own, so the help setup makes it print its help.
// Ownership passes to the caller.
std::unique_ptr<cli::Command> App::completionCommand() {
  auto group = std::make_unique<cli::Command>("completion");
  group->SetShort("Generate shell completion").SetExample("  quinda completion zsh");
  // The shell commands are added only when the group's children are needed, so the callback
  // captures nothing from this function.
  group->DeferChildren([](cli::Command& g) {
    struct shell {
      const char* name;
      std::string (*script)(const cli::Command&);
    };
    for (shell s :
         {shell{"bash", cli::BashCompletionScript}, shell{"zsh", cli::ZshCompletionScript},
          shell{"fish", cli::FishCompletionScript},
          shell{"powershell", cli::PowerShellCompletionScript}}) {
      const std::string name = s.name;
      cli::Command& cmd = g.Add(name);
      cmd.SetShort("Print " + name + " shell completion instructions.")
          .SetLong("Print the completion script for " + name +
                   ".\n\nSave or load this script using your shell's completion setup. Printing it "
                   "alone\ndoes not enable completion.")
          .SetExample("  quinda completion " + name)
          .SetArgs(cli::NoArgs());
      cmd.Annotations() = {{kOutputKind, "protocol"}, {kWritesOnly, "true"}};
      // The function pointer is copied because the loop variable s is gone by the time the command
      // runs. The script is made from the root at that moment, so it describes the whole tree and
      // not just this group.
      cmd.SetRun([script = s.script](cli::Command& self, const std::vector<std::string>&) {
        return self.Out().Write(script(self.Root()));
      });
    }
  });
  return group;
}

}  // namespace quinda::app

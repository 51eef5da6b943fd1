// `auth requirements`: the ways of signing in for one policy, from the policy
// alone. Reads no configuration, keychain or network.
#include "internal/auth/requirements.hpp"

#include "internal/app/auth/commands.hpp"
#include "internal/app/shell/value_completions.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::app {

// An unknown policy fails on the policy field before anything is written. The context is empty
// because the report depends on the policy alone.
Status runAuthRequirements(const output::Writer& writer, const std::string& policy) {
  auto report = auth::Requirements(policy);
  if (!report) return clierr::Fail(clierr::Field("policy", report.error().Message()));
  return writer.Result("auth.requirements", model::Context{}, json::Encode(*report));
}

std::unique_ptr<cli::Command> authRequirementsCommand(App& app) {
  auto cmd = std::make_unique<cli::Command>("requirements");
  // The flag writes through a raw pointer into options, and the run closure shares ownership, so
  // the target stays alive after this function returns.
  auto options = std::make_shared<authRequirementsOptions>();
  cmd->SetShort("Describe safe authentication choices for humans and agents")
      .SetExample("  quinda auth requirements --policy automation")
      .SetArgs(cli::NoArgs());
  // The options value is both the default and the destination: without the flag, the command
  // reports on read-only.
  cmd->Flags()
      .String("policy", '\0', options->policy, "local policy", &options->policy)
      .SetCompletion(wordCompletion(kPolicyNames));
  cmd->SetRun([&app, options](cli::Command&, const std::vector<std::string>&) {
    return runAuthRequirements(app.writer(), options->policy);
  });
  return cmd;
}

}  // namespace quinda::app

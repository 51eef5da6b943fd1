// The `pr` group and its production wiring.
#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/shell/dependencies.hpp"

namespace quinda::app {

prDependencies productionPRDependencies(App& app) {
  prDependencies deps{makeSessionOpener(app)};
  deps.now = [] { return std::chrono::steady_clock::now(); };
  deps.wait = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  return deps;
}

Result<Session> prSession(App& app, const prDependencies& deps, const Context& ctx, bool write) {
  if (!deps.openSession) return Fail(missingDependency("the session opener"));
  contextx::Options selection{app.Profile, app.Repo, app.Remote};
  return deps.openSession(ctx, selection, /*repositoryRequired=*/true, write, sessionOptions{});
}

reviewSessionFunc prReviewSession(App& app, const prDependencies& deps) {
  return [&app, deps](const Context& ctx) { return prSession(app, deps, ctx, false); };
}

std::unique_ptr<cli::Command> prArgsCommand(const std::string& name, const std::string& pattern,
                                            const std::string& short_help,
                                            const std::string& example, std::size_t n) {
  auto cmd = std::make_unique<cli::Command>(name);
  cmd->SetPattern(pattern)
      .SetShort(short_help)
      .SetExample("  " + example)
      .SetArgs(cli::ExactArgs(n));
  return cmd;
}

std::unique_ptr<cli::Command> prCommand(App& app, prDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("pr");
  cmd->SetShort("Review and manage pull requests.")
      .SetExample("  quinda pr list --repo workspace/repository");
  cmd->AddCommand(prListCommand(app, deps));
  cmd->AddCommand(prViewCommand(app, deps));
  cmd->AddCommand(prContextCommand(app, deps));
  cmd->AddCommand(prDiffCommand(app, deps));
  cmd->AddCommand(prPatchCommand(app, deps));
  cmd->AddCommand(prAuthoringCommand(app, true, authoringSession(app, deps.openSession)));
  cmd->AddCommand(prAuthoringCommand(app, false, authoringSession(app, deps.openSession)));
  cmd->AddCommand(prCommitCommand(app, deps));
  cmd->AddCommand(prStatusCommand(app, deps));
  cmd->AddCommand(prTaskCommand(app, deps));
  cmd->AddCommand(prCommentCommand(app, deps));
  cmd->AddCommand(prReviewCommand(app, deps));
  cmd->AddCommand(prMergeWithSession(app, deps));
  cmd->AddCommand(prDeclineCommand(app, deps));
  return cmd;
}

}  // namespace quinda::app

// The `pr` group and its production wiring.
#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/dependencies.hpp"

namespace quinda::app {

prDependencies productionPRDependencies(App& app) {
  prDependencies deps{makeSessionOpener(app)};
  // The steady clock does not jump when the system time is changed, so differences between two
  // readings stay meaningful.
  deps.now = [] { return std::chrono::steady_clock::now(); };
  deps.wait = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  return deps;
}

// Opens the session for the profile, repository and remote held by app at the time of the call,
// not when the command was built. A repository is required, and an unset opener is reported as an
// error before it could be called.
Result<Session> prSession(App& app, const prDependencies& deps, const Context& ctx, bool write) {
  if (!deps.openSession) return Fail(missingDependency("the session opener"));
  contextx::Options selection{app.Profile, app.Repo, app.Remote};
  return deps.openSession(ctx, selection, /*repositoryRequired=*/true, write, sessionOptions{});
}

// Binds prSession to read access. The returned function copies deps but refers to app, so app must
// outlive it.
reviewSessionFunc prReviewSession(App& app, const prDependencies& deps) {
  return [&app, deps](const Context& ctx) { return prSession(app, deps, ctx, false); };
}

// Wraps a count check with a check of the first argument. The count runs first, so a wrong number
// of arguments is reported before a malformed id, and the empty check protects args[0] when the
// count allows none.
cli::ArgsValidator prIDArgs(cli::ArgsValidator count) {
  return [count = std::move(count)](cli::Command& cmd,
                                    const std::vector<std::string>& args) -> Status {
    if (Status s = count(cmd, args); !s) return s;
    if (args.empty()) return {};
    auto n = pullRequestNumber(args[0]);
    if (!n) return Fail(n.error());
    return {};
  };
}

// Builds the parts the pull request commands have in common. A pattern starting with "<pr-id>"
// also has its first argument checked as a number; any other pattern gets the exact count alone.
// The run closures index args[0] without a check, relying on that count.
std::unique_ptr<cli::Command> prArgsCommand(const std::string& name, const std::string& pattern,
                                            const std::string& short_help,
                                            const std::string& example, std::size_t n) {
  auto cmd = std::make_unique<cli::Command>(name);
  cmd->SetPattern(pattern)
      .SetShort(short_help)
      .SetExample("  " + example)
      .SetArgs(pattern.starts_with("<pr-id>") ? prIDArgs(cli::ExactArgs(n)) : cli::ExactArgs(n));
  return cmd;
}

std::unique_ptr<cli::Command> prCommand(App& app, prDependencies deps) {
  auto cmd = std::make_unique<cli::Command>("pr");
  cmd->SetShort("Review and manage pull requests.")
      .SetExample("  quinda pr list --repo workspace/repository");
  // The children are added when this closure is called, not when the group is built. It owns deps
  // and passes them to each builder, while app is held by reference and must still exist then.
  cmd->DeferChildren([&app, deps = std::move(deps)](cli::Command& g) {
    g.AddCommand(prListCommand(app, deps));
    g.AddCommand(prViewCommand(app, deps));
    g.AddCommand(prContextCommand(app, deps));
    g.AddCommand(prDiffCommand(app, deps));
    g.AddCommand(prPatchCommand(app, deps));
    // Two commands come from one builder, told apart by the bool, and each gets its own session
    // opener made from deps.
    g.AddCommand(prAuthoringCommand(app, true, authoringSession(app, deps.openSession)));
    g.AddCommand(prAuthoringCommand(app, false, authoringSession(app, deps.openSession)));
    g.AddCommand(prCommitCommand(app, deps));
    g.AddCommand(prStatusCommand(app, deps));
    g.AddCommand(prTaskCommand(app, deps));
    g.AddCommand(prCommentCommand(app, deps));
    g.AddCommand(prReviewCommand(app, deps));
    g.AddCommand(prMergeCommand(app, deps));
    g.AddCommand(prDeclineCommand(app, deps));
  });
  return cmd;
}

}  // namespace quinda::app

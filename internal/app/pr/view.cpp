// `pr view`: one pull request's title, description, branches and state.
#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> prViewCommand(App& app, prDependencies deps) {
  auto cmd = prArgsCommand("view", "<pr-id>",
                           "Show a pull request's title, description, branches and current state.",
                           "quinda pr view 42 --repo workspace/repository\n"
                           "  # Find the pull request number first if you need it.\n"
                           "  quinda pr list --repo workspace/repository",
                           1);
  cmd->SetRun([&app, deps = std::move(deps)](cli::Command& c,
                                             const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    auto session = prSession(app, deps, ctx, false);
    if (!session) return Fail(session.error());
    // The argument was checked before the session (prIDArgs) and goes into
    // the path as the number it reads as.
    auto path = prBase(*session, args[0]);
    if (!path) return Fail(path.error());
    prx::PullRequest pr;
    auto resp =
        session->Client->JSON(ctx, "GET", *path, {}, false, std::nullopt, bitbucket::Into(pr));
    if (!resp) return Fail(resp.error());
    if (Status s = answeredPullRequest(*session, pr, args[0], false, *path); !s) return s;
    return app.writer().Result("pr.view", session->Context, pullRequestJSON(std::move(pr)));
  });
  return cmd;
}

}  // namespace quinda::app

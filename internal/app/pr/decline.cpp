// `pr decline`: after the login's permission check and a confirmation, the
// pull request is declined with one request, which is never sent twice.
#include <memory>
#include <string>
#include <vector>

#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/session/write_session.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/bitbucket/client.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/value.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

std::unique_ptr<cli::Command> prDeclineCommand(App& app, prDependencies deps) {
  auto cmd = prArgsCommand("decline", "<pr-id>", "Decline a pull request without merging it.",
                           "quinda pr decline 42 --repo workspace/repository --yes", 1);
  // Shared because the flag writes through the raw pointer and the closure reads the value later,
  // after this function has returned.
  auto yes = std::make_shared<bool>(false);
  cmd->Flags().Bool("yes", '\0', false, "confirm decline", yes.get());
  cmd->SetRun([&app, deps = std::move(deps), yes](cli::Command& c,
                                                  const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    auto session = authoringSession(app, deps.openSession)(ctx);
    if (!session) return Fail(session.error());
    // The permission check precedes the confirmation: a profile whose policy forbids this is
    // refused with or without --yes, and is not asked to confirm first.
    if (Status s = app.authorize(session->Profile, "operational"); !s) return s;
    // Nothing has been posted yet, so a missing confirmation leaves the pull request as it was.
    if (Status s = app.confirm("decline pull request " + idSegment(args[0]), *yes); !s) return s;
    auto path = prBase(*session, args[0], {"decline"});
    if (!path) return Fail(path.error());
    prx::PullRequest pr;
    // The POST carries an explicit empty JSON object as its body, and the reply is decoded into
    // pr.
    auto resp = session->Client->JSON(ctx, "POST", *path, {}, true, json::Value::MakeObject(),
                                      bitbucket::Into(pr));
    // Errors from the POST go through workflowMutationError, while the session and path errors
    // above, raised before it, are returned unchanged.
    if (!resp) return Fail(workflowMutationError(resp.error()));
    // The answer is checked against the requested id before the outcome is reported as confirmed.
    if (Status s = answeredPullRequest(*session, pr, args[0], true, *path); !s) return s;
    return app.writer().Result(
        "pr.decline", session->Context,
        json::Value::MakeObject({{"outcome", json::Value::String("confirmed")},
                                 {"pull_request", pullRequestJSON(std::move(pr))}}));
  });
  return cmd;
}

}  // namespace quinda::app

// `pr context`: the review context of one pull request within a byte budget.
#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/pr/review_context.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// The flags write into this struct through raw pointers, so it lives in a shared_ptr that the run
// closure captures and keeps until the command has run.
struct prContextOptions {
  // 2 MiB (2 * 1024 * 1024), repeated as the default of the --budget flag; change both together.
  int64_t budget = 2097152;
  bool comments = true;
};

}  // namespace

std::unique_ptr<cli::Command> prContextCommand(App& app, prDependencies deps) {
  auto opts = std::make_shared<prContextOptions>();
  const std::string short_help =
      "Collect the code, comments and checks needed to review a pull request.";
  auto cmd = prArgsCommand("context", "<pr-id>", short_help,
                           "quinda pr context 42 --repo workspace/repository", 1);
  cmd->SetLong(short_help +
               "\n\nThe result reports which parts are complete and which need further reading.");
  cmd->Flags().Int64("budget", '\0', 2097152, "maximum diff/comment bytes", &opts->budget);
  cmd->Flags().Bool("comments", '\0', true, "include existing comments within the budget",
                    &opts->comments);
  auto flags = addReviewReadFlags(*cmd);
  cmd->SetRun([&app, deps = std::move(deps), opts, flags](
                  cli::Command& c, const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    // Zero, negative and oversized budgets fail here, before a session is opened; a budget of
    // exactly kMaxReviewBudget passes.
    if (opts->budget < 1 || opts->budget > kMaxReviewBudget) {
      return clierr::Fail(clierr::Field("budget", "must be between 1 byte and 32 MiB"));
    }
    // Read from the flags before the session opens, so an error in them ends the command early;
    // buildReviewContext then receives the expectation.
    auto expected = flags->snapshot(args[0]);
    if (!expected) return Fail(expected.error());
    auto session = prSession(app, deps, ctx, false);
    if (!session) return Fail(session.error());
    auto id = pullRequestNumber(args[0]);
    if (!id) return Fail(id.error());
    // The context is built in full before the writer is called, so a failure returns its error and
    // no partial result.
    auto rc = buildReviewContext(ctx, *session, *id, opts->budget, opts->comments, *expected);
    if (!rc) return Fail(rc.error());
    return app.writer().Result("pr.context", session->Context, json::Encode(*rc));
  });
  return cmd;
}

}  // namespace quinda::app

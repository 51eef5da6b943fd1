// The `pr` command group: reads of pull requests, their diffs, patches,
// commits, build statuses, tasks and comments, the review context, and the
// small changes to one comment or task. Each builder only binds flags; the
// run steps work through the group's dependency record, which
// productionPRDependencies fills for the program and a test fills with its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/app/pr/snapshot.hpp"
#include "internal/app/session/session.hpp"
#include "internal/app/session/write_session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"

namespace quinda::app {

class App;

// What the pr commands reach outside themselves. A missing member fails the
// command that needs it.
struct prDependencies {
  sessionOpener openSession;
  // The merge observation's clock and its wait between reads (which ends
  // early with the context's error).
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<Status(const Context&, std::chrono::milliseconds)> wait;
};

// The production dependencies: the App's session opener.
prDependencies productionPRDependencies(App& app);

// The session of a pr command: the App's selection with a repository
// required, verified with Bitbucket; write for the commands that change
// something; OAuth refresh and transition recovery on.
Result<Session> prSession(App& app, const prDependencies& deps, const Context& ctx, bool write);
// The review-read session as a function value, for the guarded reads.
reviewSessionFunc prReviewSession(App& app, const prDependencies& deps);

// The argument check of every command that names a pull request by its
// first argument: count's check, then that argument, when given, is a
// positive decimal number (pullRequestNumber's field error for "pr-id").
// It runs before the command does anything, so an impossible number opens no
// session and sends nothing.
cli::ArgsValidator prIDArgs(cli::ArgsValidator count);

// A command that takes n positional arguments named by pattern ("<pr-id>
// <id>"), with its short help and its example (indented here); a pattern that
// begins with "<pr-id>" has its first argument checked by prIDArgs.
std::unique_ptr<cli::Command> prArgsCommand(const std::string& name, const std::string& pattern,
                                            const std::string& short_help,
                                            const std::string& example, std::size_t n);

// --- the commands ---------------------------------------------------------------

std::unique_ptr<cli::Command> prListCommand(App& app, prDependencies deps);
std::unique_ptr<cli::Command> prViewCommand(App& app, prDependencies deps);
std::unique_ptr<cli::Command> prContextCommand(App& app, prDependencies deps);
std::unique_ptr<cli::Command> prDiffCommand(App& app, prDependencies deps);
std::unique_ptr<cli::Command> prPatchCommand(App& app, prDependencies deps);
// `pr commit` and `pr status`, each with its one child `list`.
std::unique_ptr<cli::Command> prCommitCommand(App& app, prDependencies deps);
std::unique_ptr<cli::Command> prStatusCommand(App& app, prDependencies deps);
// `pr task` and `pr comment` with their read, delete and resolve children.
std::unique_ptr<cli::Command> prTaskCommand(App& app, prDependencies deps);
std::unique_ptr<cli::Command> prCommentCommand(App& app, prDependencies deps);

// `pr create` (create true) and `pr edit`.
std::unique_ptr<cli::Command> prAuthoringCommand(App& app, bool create, sessionProvider sessions);
// The comment and task commands that publish text: kind "comment" or "task",
// action "create", "reply" (comments only) or "edit".
std::unique_ptr<cli::Command> prResourceAuthoringCommand(App& app, const std::string& kind,
                                                         const std::string& action,
                                                         sessionProvider sessions);

// `pr review` with `submit` and the four review decisions.
std::unique_ptr<cli::Command> prReviewCommand(App& app, prDependencies deps);
// One review decision: approve, unapprove, request-changes or withdraw, sent
// with method to the endpoint segment.
std::unique_ptr<cli::Command> prDecisionCommand(App& app, const std::string& name,
                                                const std::string& method,
                                                const std::string& segment,
                                                sessionProvider sessions);
std::unique_ptr<cli::Command> prReviewSubmitCommand(App& app, sessionProvider sessions);
std::unique_ptr<cli::Command> prMergeCommand(App& app, prDependencies deps);
std::unique_ptr<cli::Command> prDeclineCommand(App& app, prDependencies deps);

// The whole group, ready for the root to add.
std::unique_ptr<cli::Command> prCommand(App& app, prDependencies deps);

}  // namespace quinda::app

// The sub-resources of a pull request: `pr commit`, `pr status`, `pr task`
// and `pr comment`. The lists read one page (statuses, tasks and comments
// guarded by a review read when expected); the task and comment children get,
// delete, resolve and reopen one item named by its number.
#include "internal/app/app.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// The words a family of item commands is described with.
struct itemFamily {
  std::string group;    // "task" or "comment"
  std::string segment;  // "tasks" or "comments"
};

// Builds a parent command that groups its children and gets no run function here. Callers pass the
// example without indentation, and it receives its two spaces in this one place.
std::unique_ptr<cli::Command> groupCommand(const std::string& name, const std::string& short_help,
                                           const std::string& example) {
  auto cmd = std::make_unique<cli::Command>(name);
  cmd->SetShort(short_help).SetExample("  " + example);
  return cmd;
}

// A comment or task number must be a positive integer before anything is
// sent, so the request names exactly one item and nothing else.
Result<std::string> itemID(const std::string& field, const std::string& text) {
  auto n = parseDecimal(text);
  // The test for no value must come first, since reading *n without one is undefined. "abc" fails
  // that test, "0" and "-3" fail the second, and the error names the field the caller gave.
  if (!n || *n <= 0) return clierr::Fail(clierr::Field(field, "must be a positive integer"));
  return idSegment(text);
}

std::unique_ptr<cli::Command> commitList(App& app, prDependencies deps) {
  auto cmd = prArgsCommand("list", "<pr-id>", "List the commits in a pull request.",
                           "quinda pr commit list 42 --repo workspace/repository", 1);
  // deps is moved into the closure because nothing else here uses it, while app is held by
  // reference and must outlive the command.
  cmd->SetRun([&app, deps = std::move(deps)](cli::Command& c,
                                             const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    // commitList and itemGet pass false here; itemDelete and commentResolution, which change
    // something, pass true.
    auto session = prSession(app, deps, ctx, false);
    if (!session) return Fail(session.error());
    // The session comes first because prBase takes the repository from it. An id that prBase
    // refuses ends the command before the page is requested.
    auto path = prBase(*session, args[0], {"commits"});
    if (!path) return Fail(path.error());
    return getPage(ctx, app.writer(), *session, "pr.commits.list", *path, {});
  });
  return cmd;
}

// Shared by the status, task and comment lists. The session provider is built while the command
// tree is assembled; guardedPRPage receives it when the command runs.
std::unique_ptr<cli::Command> guardedList(App& app, const prDependencies& deps,
                                          const std::string& short_help, const std::string& example,
                                          const std::string& command, const std::string& segment) {
  auto cmd = prArgsCommand("list", "<pr-id>", short_help, example, 1);
  auto flags = addReviewReadFlags(*cmd);
  // command and segment refer to strings that end with the caller's statement, so the closure
  // holds copies. flags is dereferenced at run time, after parsing, and not while the command is
  // being built.
  cmd->SetRun([&app, sessions = prReviewSession(app, deps), flags, command, segment](
                  cli::Command& c, const std::vector<std::string>& args) {
    return guardedPRPage(c.Ctx(), app.writer(), args, *flags, command, sessions, segment);
  });
  return cmd;
}

std::unique_ptr<cli::Command> itemGet(App& app, const prDependencies& deps, const itemFamily& f) {
  auto cmd = prArgsCommand("get", "<pr-id> <id>", "Read one pull request " + f.group + ".",
                           "quinda pr " + f.group + " get 42 7 --repo workspace/repository", 2);
  cmd->SetRun([&app, deps, f](cli::Command& c, const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    // The item number is checked before a session is opened, so a bad one stops here.
    auto id = itemID("id", args[1]);
    if (!id) return Fail(id.error());
    auto session = prSession(app, deps, ctx, false);
    if (!session) return Fail(session.error());
    // For task 7 of pull request 42 in ws/repo this gives
    // /2.0/repositories/ws/repo/pullrequests/42/tasks/7.
    auto path = prBase(*session, args[0], {f.segment, *id});
    if (!path) return Fail(path.error());
    // Filled by the callback with the answer's keys in sorted order, and moved into the result
    // only after resp has been checked, so a failed request writes no item.
    json::Value item;
    auto resp = session->Client->JSON(ctx, "GET", *path, {}, false, std::nullopt,
                                      [&item](const json::Value& v) -> Status {
                                        item = prx::SortedKeys(v);
                                        return {};
                                      });
    if (!resp) return Fail(resp.error());
    return app.writer().Result("pr." + f.group + ".get", session->Context, std::move(item));
  });
  return cmd;
}

// One mutation without body whose answer is not read.
Status sendItemChange(App& app, const Context& ctx, const Session& session, const char* method,
                      const std::string& path, const std::string& command) {
  bitbucket::Request req;
  req.Method = method;
  req.Path = path;
  req.Mutation = true;
  auto resp = session.Client->Do(ctx, req);
  // A failed change is reported through workflowMutationError, where the reads above return their
  // error as it is. The "confirmed" record below is written only once Do has succeeded.
  if (!resp) return Fail(workflowMutationError(resp.error()));
  return app.writer().Result(
      command, session.Context,
      json::Value::MakeObject({{"outcome", json::Value::String("confirmed")}}));
}

// The gates run in a fixed order: item number, session, authorization, confirmation, path. Each of
// them can end the command, so the DELETE is sent only when all have passed.
std::unique_ptr<cli::Command> itemDelete(App& app, const prDependencies& deps,
                                         const itemFamily& f) {
  // The flag parser writes through the raw pointer taken from this, and the run closure holds a
  // copy of the shared pointer, so the bool lives on after this function returns.
  auto yes = std::make_shared<bool>(false);
  const std::string short_help = "Delete a pull request " + f.group + ".";
  auto cmd =
      prArgsCommand("delete", "<pr-id> <id>", short_help,
                    "quinda pr " + f.group + " delete 42 7 --repo workspace/repository --yes", 2);
  cmd->SetLong(short_help +
               "\n\nThis action requires an Administration login. It does not change your "
               "permissions.");
  cmd->Flags().Bool("yes", '\0', false, "confirm deletion", yes.get());
  cmd->SetRun(
      [&app, deps, f, yes](cli::Command& c, const std::vector<std::string>& args) -> Status {
        const Context ctx = c.Ctx();
        auto id = itemID("id", args[1]);
        if (!id) return Fail(id.error());
        auto session = prSession(app, deps, ctx, true);
        if (!session) return Fail(session.error());
        // Deletion asks for "destructive", where resolve and reopen ask for "collaborative-write".
        // The profile comes from the session, so this cannot run earlier, and it precedes the
        // question, so nobody is asked to confirm an action that is then refused.
        if (Status s = app.authorize(session->Profile, "destructive"); !s) return s;
        // The question names the item, for example "delete comment 7", and takes the value of
        // --yes along.
        if (Status s = app.confirm("delete " + f.group + " " + *id, *yes); !s) return s;
        auto path = prBase(*session, args[0], {f.segment, *id});
        if (!path) return Fail(path.error());
        return sendItemChange(app, ctx, *session, "DELETE", *path, "pr." + f.group + ".delete");
      });
  return cmd;
}

// `pr comment resolve` (POST) and `pr comment reopen` (DELETE) of .../resolve.
std::unique_ptr<cli::Command> commentResolution(App& app, const prDependencies& deps,
                                                const std::string& name, const char* method,
                                                const std::string& short_help) {
  auto cmd = prArgsCommand(name, "<pr-id> <comment-id>", short_help,
                           "quinda pr comment " + name + " 42 7 --repo workspace/repository", 2);
  // method is captured as a bare pointer, which holds because the callers pass string literals;
  // name is copied. A method string built at run time would have to be copied as well.
  cmd->SetRun(
      [&app, deps, name, method](cli::Command& c, const std::vector<std::string>& args) -> Status {
        const Context ctx = c.Ctx();
        auto id = itemID("comment-id", args[1]);
        if (!id) return Fail(id.error());
        auto session = prSession(app, deps, ctx, true);
        if (!session) return Fail(session.error());
        if (Status s = app.authorize(session->Profile, "collaborative-write"); !s) return s;
        // Both directions use one path, such as .../pullrequests/42/comments/7/resolve, and differ
        // in the method. Unlike deletion, neither asks for confirmation.
        auto path = prBase(*session, args[0], {"comments", *id, "resolve"});
        if (!path) return Fail(path.error());
        return sendItemChange(app, ctx, *session, method, *path, "pr.comment." + name);
      });
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> prCommitCommand(App& app, prDependencies deps) {
  auto cmd = groupCommand("commit", "Read a pull request's commits.",
                          "quinda pr commit list 42 --repo workspace/repository");
  cmd->AddCommand(commitList(app, std::move(deps)));
  return cmd;
}

std::unique_ptr<cli::Command> prStatusCommand(App& app, prDependencies deps) {
  auto cmd = groupCommand("status", "Read a pull request's build checks.",
                          "quinda pr status list 42 --repo workspace/repository");
  // The name written with the result is spelled out by hand and does not follow the command words:
  // here it is pr.statuses.list for `pr status list`.
  cmd->AddCommand(guardedList(app, deps, "List build checks on a pull request.",
                              "quinda pr status list 42 --repo workspace/repository",
                              "pr.statuses.list", "statuses"));
  return cmd;
}

std::unique_ptr<cli::Command> prTaskCommand(App& app, prDependencies deps) {
  // Gives itemGet and itemDelete both spellings: "task" for help text and result names, "tasks"
  // for the request path.
  const itemFamily f{"task", "tasks"};
  auto cmd = groupCommand("task", "Read and manage tasks on a pull request.",
                          "quinda pr task list 42 --repo workspace/repository");
  cmd->AddCommand(guardedList(app, deps, "List tasks on a pull request.",
                              "quinda pr task list 42 --repo workspace/repository", "pr.task.list",
                              "tasks"));
  cmd->AddCommand(itemGet(app, deps, f));
  cmd->AddCommand(itemDelete(app, deps, f));
  // The authoring commands come from a shared builder that is told the kind and the action. Each
  // gets its own session provider, built from deps.openSession rather than from the whole of deps.
  for (const char* action : {"create", "edit"}) {
    cmd->AddCommand(
        prResourceAuthoringCommand(app, "task", action, authoringSession(app, deps.openSession)));
  }
  return cmd;
}

std::unique_ptr<cli::Command> prCommentCommand(App& app, prDependencies deps) {
  const itemFamily f{"comment", "comments"};
  auto cmd = groupCommand("comment", "Read and manage pull request comments.",
                          "quinda pr comment list 42 --repo workspace/repository");
  cmd->AddCommand(guardedList(app, deps, "List comments on a pull request.",
                              "quinda pr comment list 42 --repo workspace/repository",
                              "pr.comment.list", "comments"));
  cmd->AddCommand(itemGet(app, deps, f));
  cmd->AddCommand(itemDelete(app, deps, f));
  cmd->AddCommand(commentResolution(app, deps, "resolve", "POST", "Mark a comment as resolved."));
  cmd->AddCommand(commentResolution(app, deps, "reopen", "DELETE", "Reopen a resolved comment."));
  // Comments take a "reply" action that the task group does not offer.
  for (const char* action : {"create", "reply", "edit"}) {
    cmd->AddCommand(prResourceAuthoringCommand(app, "comment", action,
                                               authoringSession(app, deps.openSession)));
  }
  return cmd;
}

}  // namespace quinda::app

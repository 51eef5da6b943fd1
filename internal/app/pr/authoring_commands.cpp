// `pr create`, `pr edit` and the comment and task commands that publish text:
// the body is read and checked before a login is loaded, pull-request changes
// are confirmed (or --yes), comments and tasks are sent at once.
#include "internal/app/app.hpp"
#include "internal/app/pr/authoring_input.hpp"
#include "internal/app/pr/commands.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/app/shell/workflow.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {
namespace {

constexpr const char* kPRAuthoringHelp =
    "In a human terminal, missing inputs are guided. Scripts and agents supply explicit\n"
    "options and --yes; JSON output never asks questions. Edits leave omitted fields\n"
    "unchanged. Use --description '' to clear a description.\n"
    "\n"
    "For longer text, use --description-file description.md (or - for piped text).\n"
    "Advanced Bitbucket JSON: --input changes.json or pipe JSON with --input -.\n"
    "Without simple options, piped JSON remains supported. Do not mix JSON and simple\n"
    "options. Inline findings belong in quinda pr review submit.";

constexpr const char* kResourceAuthoringHelp =
    "Use --body for short text or --body-file notes.md for longer text.\n"
    "Use --body-file - for piped plain text. Missing text is prompted only in a human\n"
    "terminal. Inline review findings use quinda pr review submit.";

// The leading newline is needed because kResourceAuthoringHelp, which this text follows, ends
// without one.
constexpr const char* kResourceJSONHelp =
    "\nAdvanced JSON: --input changes.json or --input - for a pipe. Without text\n"
    "options, piped JSON remains supported. Do not mix JSON and text options.";

}  // namespace

// Builds `pr create` or `pr edit` from one body of code, with create choosing the flags, method,
// path and result name. The handler works in a fixed order: identifiers, request body, session,
// local policy, confirmation, request. Each step can stop the command, so wrong input is reported
// before a login is loaded and nothing is sent before the change is confirmed. The app is captured
// by reference and must outlive the command.
std::unique_ptr<cli::Command> prAuthoringCommand(App& app, bool create, sessionProvider sessions) {
  const std::string short_help = create ? "Create a pull request with guided or explicit inputs."
                                        : "Change selected pull request fields.";
  auto cmd = std::make_unique<cli::Command>(create ? "create" : "edit");
  if (!create) cmd->SetPattern("<pr-id>");
  cmd->SetShort(short_help)
      .SetLong(short_help + "\n\n" + kPRAuthoringHelp)
      .SetExample(create ? "  quinda pr create --repo workspace/repository\n"
                           "  quinda pr create --repo workspace/repository --title 'Fix login "
                           "timeout' --source fix-login --destination main --yes"
                         : "  quinda pr edit 42 --repo workspace/repository --title 'Fix login "
                           "timeout' --yes")
      .SetArgs(create ? cli::ExactArgs(0) : prIDArgs(cli::ExactArgs(1)));
  cmd->Flags().String("title", '\0', "", "pull request title");
  cmd->Flags().String("destination", '\0', "", "destination branch in this repository");
  // Edit has no --source flag, but validate still refuses a source there, as other callers can
  // fill the field.
  if (create) cmd->Flags().String("source", '\0', "", "source branch in this repository");
  addAuthoringTextFlags(*cmd, "description");
  cmd->Flags().String("input", '\0', "-",
                      "advanced JSON file or - for a pipe; cannot combine with simple inputs");
  // On the heap because the flag is parsed and the handler runs after this function has returned;
  // the handler's copy of the pointer keeps the value alive.
  auto yes = std::make_shared<bool>(false);
  cmd->Flags().Bool("yes", '\0', false, "confirm pull request changes", yes.get());
  cmd->SetRun([&app, create, sessions = std::move(sessions), yes](
                  cli::Command& c, const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    if (Status s = authoringIDs(args); !s) return s;
    auto body = prAuthoringBody(app, c, create);
    if (!body) return Fail(body.error());
    auto session = sessions(ctx);
    if (!session) return Fail(session.error());
    // Pull-request changes ask for "operational", while comments and tasks ask for
    // "collaborative-write". A profile with the review-write policy may therefore comment but not
    // create a pull request.
    if (Status s = app.authorize(session->Profile, "operational"); !s) return s;
    // Create posts to the collection and has no arguments, so args[0] may be read only on the edit
    // branch.
    Result<std::string> path =
        create ? bitbucket::RepoPath(session->repositoryPath(), {"pullrequests"})
               : prBase(*session, args[0]);
    if (!path) return Fail(path.error());
    const std::string action =
        create ? "Create pull request" : "Edit pull request " + idSegment(args[0]);
    // Comes after the session is opened because the preview names the repository from the session
    // context. It comes before the request, so a refusal leaves the pull request untouched.
    if (Status s = confirmAuthoring(
            app, authoringPreview(action, session->Context.repository, *body), *yes);
        !s) {
      return s;
    }
    prx::PullRequest pr;
    auto resp = session->Client->JSON(ctx, create ? "POST" : "PUT", *path, {}, true, *body,
                                      bitbucket::Into(pr));
    if (!resp) return Fail(workflowMutationError(resp.error()));
    // The decoded answer is checked before success is reported. Create passes an empty identifier,
    // since the number of the new pull request is not known beforehand.
    if (Status s = answeredPullRequest(*session, pr, create ? "" : args[0], true, *path); !s) {
      return s;
    }
    return app.writer().Result(
        create ? "pr.create" : "pr.edit", session->Context,
        json::Value::MakeObject({{"outcome", json::Value::String("confirmed")},
                                 {"pull_request", pullRequestJSON(std::move(pr))}}));
  });
  return cmd;
}

// Builds the create, edit and reply commands for comments and tasks; kind and action together
// select the pattern, flags, path and result name. Unlike prAuthoringCommand it asks for no
// confirmation, so the request goes out as soon as the input and the local policy pass.
std::unique_ptr<cli::Command> prResourceAuthoringCommand(App& app, const std::string& kind,
                                                         const std::string& action,
                                                         sessionProvider sessions) {
  const bool reply = action == "reply";
  const bool edit = action == "edit";
  // Tasks take advanced JSON on create and edit, comments on edit only. For a new comment or a
  // reply the --input flag is not even declared, so using it fails as an unknown flag.
  const bool jsonAllowed = kind == "task" || edit;
  const std::string verb = action == "create" ? "Create a" : reply ? "Reply to a" : "Edit a";
  const std::string short_help = verb + " pull request " + kind + ".";
  const std::string pattern = reply ? "<pr-id> <parent-id>" : edit ? "<pr-id> <id>" : "<pr-id>";
  const std::string exampleArgs = action == "create" ? "42" : "42 7";
  auto cmd = prArgsCommand(action, pattern, short_help,
                           "quinda pr " + kind + " " + action + " " + exampleArgs +
                               " --repo workspace/repository --body 'Please add a regression "
                               "test.'",
                           action == "create" ? 1 : 2);
  cmd->SetLong(short_help + "\n\n" + kResourceAuthoringHelp +
               (jsonAllowed ? kResourceJSONHelp : ""));
  addAuthoringTextFlags(*cmd, "body");
  if (jsonAllowed) {
    cmd->Flags().String("input", '\0', "-",
                        "advanced JSON file or - for a pipe; cannot combine with text options");
  }
  cmd->SetRun([&app, kind, action, reply, edit, jsonAllowed, sessions = std::move(sessions)](
                  cli::Command& c, const std::vector<std::string>& args) -> Status {
    const Context ctx = c.Ctx();
    if (Status s = authoringIDs(args); !s) return s;
    auto body = resourceAuthoringBody(app, c, jsonAllowed);
    if (!body) return Fail(body.error());
    // The parent is added to the finished body, so `reply 42 +7` sends the text followed by
    // "parent":{"id":7}. The number is sent as an integer, without the sign.
    if (reply) {
      // authoringIDs has made sure the parent is a positive integer.
      body->Set("parent",
                json::Value::MakeObject({{"id", json::Value::Int(*parseDecimal(args[1]))}}));
    }
    auto session = sessions(ctx);
    if (!session) return Fail(session.error());
    if (Status s = app.authorize(session->Profile, "collaborative-write"); !s) return s;
    // The plural of the kind is the path segment, so "task" gives tasks. An edit adds the
    // identifier, as in tasks/3; a reply posts to the same comments collection as a new comment
    // and differs only by its parent.
    std::vector<std::string> segments{kind + "s"};
    if (edit) segments.push_back(idSegment(args[1]));
    auto path = prBase(*session, args[0], segments);
    if (!path) return Fail(path.error());
    json::Value answer;
    auto resp = session->Client->JSON(ctx, edit ? "PUT" : "POST", *path, {}, true, *body,
                                      [&answer](const json::Value& v) -> Status {
                                        // The answer is kept as free JSON instead of being bound
                                        // to a record, so every field Bitbucket returns reaches
                                        // the output. Sorting makes the key order independent of
                                        // the server: {"id":9,"b":1,"a":2} is written as a, b, id.
                                        answer = prx::SortedKeys(v);
                                        return {};
                                      });
    if (!resp) return Fail(workflowMutationError(resp.error()));
    // Keys in ascending order: "comment" < "outcome" < "resource".
    json::Value data = json::Value::MakeObject();
    // A new comment or reply is reported under "comment"; an edited comment and any task go under
    // "resource". The two conditions exclude each other, so answer is moved from once.
    const bool asComment = kind == "comment" && !edit;
    if (asComment) data.Set("comment", std::move(answer));
    data.Set("outcome", json::Value::String("confirmed"));
    if (!asComment) data.Set("resource", std::move(answer));
    return app.writer().Result("pr." + kind + "." + action, session->Context, std::move(data));
  });
  return cmd;
}

}  // namespace quinda::app

// The authoring tools.
#include "internal/app/mcp/tools/authoring_tools.hpp"

#include <algorithm>

#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/server/write_guards.hpp"
#include "internal/app/mcp/tools/core_tools.hpp"
#include "internal/app/pr/authoring.hpp"
#include "internal/app/pr/reads.hpp"
#include "internal/base/defect.hpp"
#include "internal/bitbucket/recovery.hpp"
#include "internal/bitbucket/request_target.hpp"
#include "internal/clierr/error.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

// The second column gives both the plural path segment and the receipt key: "task" leads to
// "tasks" and "task_id". The method decides whether the resource's ID is put into the path. Each
// name must also have a row in the tool table, or registration stops with a defect.
const std::vector<resourceAuthoringTool> resourceAuthoringTools = {
    {"pr_comment_reply", "comment", "POST", "Reply to a comment using its ID and plain text."},
    {"pr_comment_edit", "comment", "PUT",
     "Replace a comment's text, leaving its other fields untouched."},
    {"pr_task_create", "task", "POST", "Create a PR task from plain text."},
    {"pr_task_edit", "task", "PUT",
     "Replace a PR task's text without changing its resolved state."},
};

namespace {

constexpr std::string_view kReceiptSentence =
    " Returns IDs and an available link without repeating the text. Do not blindly retry an "
    "uncertain result.";

// The schema of one argument is chosen by its name alone. A name that no branch knows ends up
// described as a pull request title, so a new argument needs a branch of its own.
json::Value property(const std::string& name) {
  json::Value p = json::Value::MakeObject();
  if (name == "pull_request_id" || name == "parent_comment_id" || name == "comment_id" ||
      name == "task_id") {
    p.Set("type", json::Value::String("integer"));
    p.Set("minimum", json::Value::Int(1));
    p.Set("description",
          json::Value::String(name == "pull_request_id"     ? "positive pull request ID"
                              : name == "parent_comment_id" ? "The comment to reply to."
                              : name == "comment_id"        ? "The comment to change."
                                                            : "The task to change."));
    return p;
  }
  // From here on the arguments are text and share the authoring limit as their maximum length.
  p.Set("type", json::Value::String("string"));
  p.Set("maxLength", json::Value::Int(static_cast<int64_t>(kMaxAuthoringText)));
  if (name == "body") {
    p.Set("minLength", json::Value::Int(1));
    p.Set("description",
          json::Value::String("Plain text to publish; multiline text is preserved."));
  } else if (name == "source" || name == "destination") {
    p.Set("minLength", json::Value::Int(1));
    p.Set("description", json::Value::String("Branch name in the configured repository."));
  } else if (name == "description") {
    // No minLength here, unlike the other texts, because an empty description is how an edit
    // clears it.
    p.Set("description",
          json::Value::String("PR description; omit to leave unchanged on edit, or use an empty "
                              "string to clear."));
  } else {
    p.Set("minLength", json::Value::Int(1));
    p.Set("description", json::Value::String("Pull request title."));
  }
  return p;
}

}  // namespace

// The names in required appear both under properties and in the required list, those in optional
// only under properties. Arguments outside the two lists are ruled out by additionalProperties.
json::Value authoringSchema(const std::vector<std::string>& required,
                            const std::vector<std::string>& optional) {
  json::Value properties = json::Value::MakeObject();
  json::Value names = json::Value::MakeArray();
  for (const std::string& n : required) {
    properties.Set(n, property(n));
    names.ItemList().push_back(json::Value::String(n));
  }
  for (const std::string& n : optional) properties.Set(n, property(n));
  return json::Value::MakeObject({{"type", json::Value::String("object")},
                                  {"additionalProperties", json::Value::Bool(false)},
                                  {"required", std::move(names)},
                                  {"properties", std::move(properties)}});
}

// Common end of the authoring tools: the caller brings a finished body and path, and this function
// authorizes, verifies the repository, sends once and builds the receipt. Both checks have to stay
// ahead of the request, since nothing after it can take the change back. A new resource is passed
// with resourceID 0.
Result<mcp::ToolReply> writeMCPAuthoring(const App& app, const Context& ctx, const Session& session,
                                         std::string_view policyClass, std::string_view method,
                                         const json::Value& body, const mcpConfig& held,
                                         const std::string& path, std::string_view kind,
                                         int64_t pullRequestID, int64_t resourceID) {
  // Needed only for the repository named in the recovery command below; verifyFrozen picks the
  // call's rules from held by itself.
  const mcpConfig& rules = mcpWriteRules(session, held);
  if (Status s = app.authorize(session.Profile, policyClass); !s) return Fail(s.error());
  if (Status s = verifyFrozen(ctx, session, held); !s) return Fail(s.error());
  // Comment and task answers are read into this record too. For them only the ID and the links are
  // used, so the PR fields may stay empty.
  prx::PullRequest answer;
  auto resp = session.Client->JSON(ctx, method, path, {}, true, body, bitbucket::Into(answer));
  if (!resp) return Fail(resp.error());
  // A POST takes the new ID from the answer, while an edit keeps the ID it was called with:
  // editing task 9 reports 9 whatever comes back. A POST whose answer has no ID falls back to
  // resourceID, which is 0 for creations, and so reaches the branch below.
  const int64_t id = method == "POST" && answer.id > 0 ? answer.id : resourceID;
  // The request succeeded, so a plain failure would invite a second, duplicate write. The outcome
  // is marked partial, and the reconciliation command lets the agent read the same path before it
  // decides to repeat anything.
  if (id <= 0) {
    auto rec = clierr::New("mutation_response_invalid",
                           "Bitbucket accepted the change but returned no created resource ID; "
                           "inspect the PR before repeating it",
                           11);
    rec->Outcome = std::string(clierr::OutcomePartial);
    rec->HTTPStatus = resp->Status;
    rec->Reconciliation = {"quinda api request GET " + bitbucket::singleQuoted(path) + " --repo " +
                           bitbucket::singleQuoted(rules.repository)};
    return clierr::Fail(rec);
  }
  json::Value data = json::Value::MakeObject();
  // Leaves out empty values, so the receipt shows only what Bitbucket's answer contained.
  auto text = [&data](const char* key, const std::string& value) {
    if (!value.empty()) data.Set(key, json::Value::String(value));
  };
  data.Set("outcome", json::Value::String(std::string(clierr::OutcomeConfirmed)));
  // For a PR the ID worked out above is used, because pr_create passes 0 as pullRequestID. For
  // comments and tasks this is the PR they belong to, and their own ID follows under a key such as
  // "comment_id".
  data.Set("pull_request_id", json::Value::Int(kind == "pr" ? id : pullRequestID));
  if (kind == "pr") {
    text("title", answer.title);
    text("source", answer.source.branch.name);
    text("destination", answer.destination.branch.name);
  } else {
    data.Set(std::string(kind) + "_id", json::Value::Int(id));
  }
  if (auto html = answer.links.find("html"); html != answer.links.end()) {
    text("url", html->second.href);
  }
  // Built member by member, written in alphabetical order of the keys.
  std::sort(data.Members().begin(), data.Members().end(),
            [](const auto& l, const auto& r) { return l.first < r.first; });
  return mcpReply(session, std::move(data));
}

namespace {

// pr_create: a PR between explicit branches of the repository.
void addPRCreateTool(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn, const App* a,
                     const mcpConfig& held) {
  addMCPTool<prCreateInput>(
      server, conn,
      mcpToolOf("pr_create",
                "Create a PR between explicit branches in this repository. Returns its ID, "
                "link and available title/branches, without repeating the description. Do "
                "not blindly retry an uncertain result.",
                authoringSchema({"title", "source", "destination"}, {"description"})),
      [a, held](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                const prCreateInput& in) -> Result<mcp::ToolReply> {
        // Validation has already accepted these arguments but kept no payload, so the body is
        // built here, again with true as its last argument, and a failure is still passed on.
        auto body = payload({in.title, in.source, in.destination, in.description}, true);
        if (!body) return Fail(body.error());
        auto path = bitbucket::RepoPath(session.repositoryPath(), {"pullrequests"});
        if (!path) return Fail(path.error());
        // Both IDs are 0 because the PR does not exist yet; its ID can only come from the answer.
        // The policy class is looked up from the name of the tool that was called.
        return writeMCPAuthoring(*a, ctx, session, mcpToolGrant(call.name), "POST", *body, held,
                                 *path, "pr", 0, 0);
      });
}

// pr_edit: only the PR fields supplied.
void addPREditTool(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn, const App* a,
                   const mcpConfig& held) {
  json::Value schema =
      authoringSchema({"pull_request_id"}, {"title", "description", "destination"});
  // The PR ID is one property, so the minimum of 2 demands at least one field to change: a call
  // with only pull_request_id 42 does not satisfy the schema.
  schema.Set("minProperties", json::Value::Int(2));
  addMCPTool<prEditInput>(
      server, conn,
      mcpToolOf("pr_edit",
                "Edit only the supplied PR fields. Omitted fields are untouched; "
                "description may be empty to clear it. Returns a compact receipt. Do not "
                "blindly retry an uncertain result.",
                std::move(schema)),
      [a, held](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                const prEditInput& in) -> Result<mcp::ToolReply> {
        // The missing source and the false flag match the validator's call, so the body sent
        // follows the same rules that the arguments were checked against.
        auto body = payload({in.title, std::nullopt, in.destination, in.description}, false);
        if (!body) return Fail(body.error());
        auto path = prBase(session, std::to_string(in.pull_request_id));
        if (!path) return Fail(path.error());
        // The PR is itself the resource being changed, so its ID is given twice; the second one
        // becomes the ID in the receipt.
        return writeMCPAuthoring(*a, ctx, session, mcpToolGrant(call.name), "PUT", *body, held,
                                 *path, "pr", in.pull_request_id, in.pull_request_id);
      });
}

// One of the PR's resources written by its row: a comment, a reply or a
// task, created or edited.
void addResourceAuthoringTool(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn,
                              const resourceAuthoringTool& row, const App* a,
                              const mcpConfig& held) {
  const mcpToolRow* tool = findMCPTool(row.name);
  // Found while the tools are being registered, so a name missing from the tool table shows up
  // before any call can use it.
  if (tool == nullptr) Defect("the tool " + std::string(row.name) + " has no row");
  // The handler below keeps this view, so the row's text has to live as long as the server. An
  // empty one means that the tool needs only the PR and the body, as pr_task_create does.
  const std::string_view id = tool->resourceId;
  std::vector<std::string> required{"pull_request_id", "body"};
  if (!id.empty()) required.emplace_back(id);
  addMCPTool<resourceAuthoringInput>(
      server, conn,
      mcpToolOf(row.name, std::string(row.description) + std::string(kReceiptSentence),
                authoringSchema(required, {})),
      [a, held, row, id](const Context& ctx, Session& session, const mcp::CallToolRequest& call,
                         const resourceAuthoringInput& in) -> Result<mcp::ToolReply> {
        auto body = textPayload(in.body);
        if (!body) return Fail(body.error());
        // Only an edit addresses an existing resource. A reply has an ID as well, but it names the
        // parent, so it must not be taken for the ID of the comment being created.
        const int64_t resource = row.method == "PUT" ? in.resource(id) : 0;
        std::vector<std::string> segments{std::string(row.kind) + "s"};
        // Editing comment 5 of PR 42 adds the segments "comments" and "5" to the PR's path, while
        // a reply to comment 5 stops at "comments".
        if (row.method == "PUT") segments.push_back(std::to_string(resource));
        auto path = prBase(session, std::to_string(in.pull_request_id), segments);
        if (!path) return Fail(path.error());
        // Bitbucket learns which comment is answered from the body and not from the path: a reply
        // to comment 5 carries a parent object with the ID 5.
        if (id == "parent_comment_id") {
          body->Set("parent",
                    json::Value::MakeObject({{"id", json::Value::Int(in.parent_comment_id)}}));
        }
        return writeMCPAuthoring(*a, ctx, session, mcpToolGrant(call.name), row.method, *body, held,
                                 *path, row.kind, in.pull_request_id, resource);
      });
}

}  // namespace

// Registers only the tools that enabled accepts; the others are not added to the server here. Each
// handler takes its own copy of held, which verifyFrozen falls back on when the session has no
// call record.
void addMCPAuthoring(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn,
                     const std::function<bool(std::string_view)>& enabled, const App& app,
                     const mcpConfig& held) {
  // The handlers keep this bare pointer and use it on later calls, so app has to outlive the
  // server.
  const App* a = &app;
  if (enabled("pr_create")) addPRCreateTool(server, conn, a, held);
  if (enabled("pr_edit")) addPREditTool(server, conn, a, held);
  for (const resourceAuthoringTool& row : resourceAuthoringTools) {
    if (enabled(row.name)) addResourceAuthoringTool(server, conn, row, a, held);
  }
}

}  // namespace quinda::app

// The targeted tool wrapper.
#include "internal/app/mcp/server/targeted_tool.hpp"

#include <algorithm>

#include "internal/app/mcp/server/connection.hpp"
#include "internal/base/defect.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/names.hpp"
#include "internal/policy/risk.hpp"

namespace quinda::app {

namespace {

// Takes the place of whatever description the connection tool arrives with, so registration does
// not run the wording replacement on it.
constexpr std::string_view kContextGetDescription =
    "Read this connection's login, repository access, configured actions and current local "
    "permissions. This does not select a current repository.";

json::Value stringProperty(std::string_view description) {
  json::Value p = json::Value::MakeObject();
  p.Set("type", json::Value::String("string"));
  p.Set("description", json::Value::String(std::string(description)));
  return p;
}

// Replaces in place, left to right. Each search resumes behind the text just inserted, so a
// replacement that contains the searched phrase is not expanded again. The searched phrase must
// not be empty, because an empty one matches at every position and the text would keep growing.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Adds the targeting arguments to a tool's own input schema.
json::Value targetedSchema(json::Value schema, bool mutating, bool accessible) {
  // Schemas are fixed when a tool is registered, so a wrong shape is a programming error and stops
  // here instead of becoming a call's error.
  if (!schema.IsObject()) {
    Defect("a tool's input schema is not an object");
  }
  // A tool without arguments of its own may lack this member. Keep all uses of the reference taken
  // below ahead of the insertion of "required", which changes the same object.
  if (schema.Find("properties") == nullptr) schema.Set("properties", json::Value::MakeObject());
  json::Value& props = *schema.Find("properties");
  json::Value repository = json::Value::MakeObject();
  repository.Set("type", json::Value::String("string"));
  repository.Set("minLength", json::Value::Int(3));
  repository.Set("maxLength", json::Value::Int(257));
  repository.Set("description",
                 json::Value::String("Explicit workspace/repository. No current-directory "
                                     "inference or shared current repository."));
  props.Set("repository", std::move(repository));
  if (mutating) {
    props.Set("expected_repository_uuid",
              stringProperty("Verified repository UUID from a read. A mismatch sends no write."));
  }
  // A restricted connection leaves both arguments optional: the repository defaults to its one
  // permitted target, and expectedWriteRules fills in the UUID. In the other mode there is nothing
  // to fall back on.
  if (accessible) {
    if (schema.Find("required") == nullptr) schema.Set("required", json::Value::MakeArray());
    json::Value& required = *schema.Find("required");
    auto require = [&required](std::string name) {
      // A schema may name the argument already; the list stays free of repeats.
      for (const json::Value& r : required.Items()) {
        if (r.IsString() && r.Str() == name) return;
      }
      required.Push(json::Value::String(std::move(name)));
    };
    require("repository");
    if (mutating) require("expected_repository_uuid");
  }
  return schema;
}

// Takes one targeting argument out of the call's arguments; null and absent
// read as empty.
Result<std::string> takeArgument(json::Value& args, std::string_view key) {
  // Arguments that are no object stay untouched here and go to the decode step as they are.
  if (!args.IsObject()) return std::string();
  auto& members = args.MemberList();
  auto it = std::find_if(members.begin(), members.end(),
                         [key](const json::Value::Member& m) { return m.first == key; });
  if (it == members.end()) return std::string();
  // The value has to be moved out before the erase, which invalidates the iterator.
  json::Value value = std::move(it->second);
  // Removal comes before the type checks, so a null is taken out too. The decode step does not set
  // allow_unknown_fields, as the precheck does, so a targeting argument left behind would reach a
  // strict decode.
  members.erase(it);
  if (value.IsNull()) return std::string();
  if (!value.IsString()) return Fail(json::TypeMismatch(value, "string"));
  return std::string(value.Str());
}

// One answer serves both a tool that is not enabled and a policy that forbids it, so the caller
// cannot tell the two apart.
Error policyDenied() {
  return clierr::ToError(
      clierr::New("mcp_tool_policy_denied",
                  "This connection or login does not permit this action. Check context_get.", 4));
}

// A write's permission, then the grants and secret references of the
// repository the caller expects (a restricted connection's own when none is
// given), before the target is read.
Result<mcpConfig> expectedWriteRules(const mcpTargets& targets, const mcpMutatingTool& write,
                                     std::string_view name, const Session& session,
                                     std::string& expected) {
  const mcpConfigV2& cfg = targets.config;
  const auto& enabled = cfg.enabled_tools;
  if (!enabled || std::find(enabled->begin(), enabled->end(), name) == enabled->end()) {
    return Fail(policyDenied());
  }
  // The policy's own reason stays local: the agent learns only that the
  // action is not permitted.
  if (!policy::Authorize(session.Profile.Policy, write.policyClass)) {
    return Fail(policyDenied());
  }
  // With an omitted UUID the connection's own is written back through the reference, and
  // pinCallTarget later compares it with the verified one. A different UUID is refused here,
  // before any target read.
  if (cfg.access_mode == "repository") {
    if (expected.empty()) {
      expected = cfg.repository_uuid;
    } else if (expected != cfg.repository_uuid) {
      return clierr::Fail(clierr::New(
          "repository_not_permitted",
          "The target does not match this connection or token's repository boundary. Use a "
          "connection that permits it.",
          4));
    }
  }
  // Runs after the default is filled in, so an omitted UUID in accessible mode arrives here empty
  // and is refused.
  if (!config::validUUID(expected)) {
    return clierr::Fail(clierr::Field("expected_repository_uuid",
                                      "use the verified UUID returned by a repository read"));
  }
  // The expected UUID is still only the caller's claim. It goes into a copy, so the call's own
  // session does not carry an identity that nothing has verified.
  Session expectedTarget = cloneMCPSession(session);
  expectedTarget.Context.repository_uuid = expected;
  return targets.handlerConfig(expectedTarget);
}

// The call's repository verified, a write's the one expected, and the
// session and its client pinned to it with its own grants.
Status pinCallTarget(const Context& ctx, const mcpTargets& targets, bool write, Session& session,
                     const std::string& repository, const std::string& expected) {
  // On success this fills the session's repository, repository_uuid and requestRepository, which
  // the steps below read. It has to come first.
  if (auto verified = targets.repository(ctx, session, repository); !verified) {
    return Fail(verified.error());
  }
  // The comparison is exact, letter case included: a UUID ending in A does not match one ending in
  // a.
  if (write && session.Context.repository_uuid != expected) {
    return clierr::Fail(clierr::New(
        "repository_uuid_mismatch",
        "No write was sent: " + repository + " does not match expected_repository_uuid " +
            expected +
            ". Inspect the intended repository before retrying; do not automatically adopt "
            "another UUID.",
        6));
  }
  // Built again from the verified session, for reads as well. The rules made earlier for a write
  // rested on the expected UUID.
  session.mcpCallConfig = std::make_shared<const mcpConfig>(targets.handlerConfig(session));
  // Every request of the handler stays inside the verified repository.
  auto pinned = session.Client->WithRepositoryTarget(session.requestRepository);
  if (!pinned) return Fail(pinned.error());
  // Replaces the client that read the target by name. A handler request for another repository now
  // fails in the client.
  session.Client = std::move(*pinned);
  return {};
}

// Everything of a call from the login check on, inside the gate.
Result<mcp::ToolReply> targetedCall(const Context& ctx, const mcpTargets& targets,
                                    const mcpTargetedSteps& steps, const mcpMutatingTool* write,
                                    std::string_view name, Session& session,
                                    const mcp::CallToolRequest& call) {
  // Comes before everything else, the connection tool included, so even a call that sends no
  // request needs a usable login.
  if (Status s = targets.check(ctx, session); !s) return Fail(s.error());
  if (name == mcpToolNamed(mcpToolRole::connection)) {
    mcp::ToolReply reply;
    reply.output = targets.context(session);
    return reply;
  }
  // A copy, because the targeting arguments are cut out of it while the handler still receives the
  // call as it came.
  json::Value args = call.arguments;
  auto repository = takeArgument(args, "repository");
  if (!repository) return Fail(repository.error());
  // Taken out for reads too. There its type is checked and the value is otherwise unused.
  auto expected = takeArgument(args, "expected_repository_uuid");
  if (!expected) return Fail(expected.error());
  // Stays empty for a read, so decode gets a null pointer and skips the write validation.
  std::optional<mcpConfig> rules;
  if (write != nullptr) {
    auto expectedRules = expectedWriteRules(targets, *write, name, session, *expected);
    if (!expectedRules) return Fail(expectedRules.error());
    rules = std::move(*expectedRules);
  }
  // Decoding and write validation come before the target read, so bad arguments are refused
  // without a request.
  auto bound = steps.decode(args, rules ? &*rules : nullptr);
  if (!bound) return Fail(bound.error());
  if (Status s = pinCallTarget(ctx, targets, write != nullptr, session, *repository, *expected);
      !s) {
    return Fail(s.error());
  }
  return (*bound)(ctx, session, call);
}

}  // namespace

void registerMCPTargetedTool(mcp::Server& server, const std::shared_ptr<mcpConnection>& conn,
                             mcp::Tool tool, mcpTargetedSteps steps) {
  // Null marks a read. The same pointer decides the schema here and the write guards during each
  // call.
  const mcpMutatingTool* write = findMutatingTool(tool.name);
  if (tool.name == mcpToolNamed(mcpToolRole::connection)) {
    tool.description = std::string(kContextGetDescription);
    tool.inputSchema = std::move(steps.schema);
  } else {
    tool.inputSchema = targetedSchema(std::move(steps.schema), write != nullptr,
                                      conn->targets->config.access_mode == "accessible");
    replaceAll(tool.description, "the frozen repository", "the selected repository");
  }
  // The schema was moved into the tool above. Resetting it keeps a moved-from value out of the
  // steps that the handler captures.
  steps.schema = json::Value();
  // Copied before the tool is moved into AddTool, since the handler needs the name for its checks
  // on each call.
  const std::string name = tool.name;
  Status added = server.AddTool(
      std::move(tool),
      [conn, write, name, steps = std::move(steps)](
          const Context& outer, const mcp::CallToolRequest& call) -> Result<mcp::CallToolResult> {
        // Stays an empty function for a write, whose arguments are checked in decode. Otherwise it
        // refers to this call's arguments and must not be kept beyond the call.
        const std::function<Status()> precheck =
            steps.precheck ? std::function<Status()>([&] { return steps.precheck(call.arguments); })
                           : nullptr;
        auto reply =
            runMCPCall(*conn, outer, call, precheck, [&](const Context& ctx, Session& session) {
              return targetedCall(ctx, *conn->targets, steps, write, name, session, call);
            });
        if (!reply) return Fail(reply.error());
        // A ready-made result from the handler wins over the structured output.
        if (reply->result) return *reply->result;
        return mcp::StructuredResult(std::move(reply->output));
      });
  if (!added) Defect("cannot register tool: " + added.error().Message());
}

}  // namespace quinda::app

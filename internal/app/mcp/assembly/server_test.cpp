#include "internal/app/mcp/assembly/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/app/app.hpp"
#include "internal/app/mcp/assembly/error_middleware.hpp"
#include "internal/app/mcp/assembly/serve.hpp"
#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/app/mcp/records/tool_table.hpp"
#include "internal/app/mcp/records/tools.hpp"
#include "internal/app/mcp/tools/updates.hpp"
#include "internal/auth/transaction.hpp"
#include "internal/clierr/error.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/schema.hpp"
#include "internal/mcp/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;

constexpr const char* kServerAccount = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";

std::vector<std::string> toolNames(const mcp::Server& s) {
  std::vector<std::string> out;
  for (const auto& t : s.Tools()) out.push_back(t.name);
  return out;
}

mcpConfig v1(std::vector<std::string> tools) {
  mcpConfig c;
  c.schema_version = std::string(kMCPConfigV1Schema);
  c.enabled_tools = std::move(tools);
  return c;
}

mcpConfigV2 v2(std::vector<std::string> tools, std::string mode = "accessible") {
  mcpConfigV2 c;
  c.schema_version = std::string(kMCPConfigV2Schema);
  c.profile = "work";
  c.access_mode = mode;
  c.identity.AuthType = "api-token";
  c.identity.AccountUUID = kServerAccount;
  if (mode == "repository") {
    c.repository = "acme/app";
    c.repository_uuid = "{11111111-2222-3333-4444-555555555555}";
  }
  c.enabled_tools = std::move(tools);
  return c;
}

std::vector<std::string> allWrites() {
  std::vector<std::string> out;
  for (const auto& t : mcpMutatingTools) out.emplace_back(t.name);
  return out;
}

sessionOpener noSessions() {
  return [](const Context&, const contextx::Options&, bool, bool,
            const sessionOptions&) -> Result<Session> {
    return clierr::Fail(clierr::New("no_session", "none in this test", 3));
  };
}

TEST(MCPAssembly, ToolsInTheirOrderAndConditions) {
  App app;
  EXPECT_EQ(buildMCPServer(app, Session{}, v1({}))->Tools().size(), 15u);
  EXPECT_EQ(buildMCPServer(app, Session{}, v1(allWrites()))->Tools().size(), 26u);
  EXPECT_EQ((*buildRecoveringMCPServerV2(app, noSessions(), v2({})))->Tools().size(), 18u);
  EXPECT_EQ((*buildRecoveringMCPServerV2(app, noSessions(), v2(allWrites())))->Tools().size(), 29u);
  auto two = buildMCPServer(app, Session{}, v1({"pipeline_stop", "pr_task_edit"}));
  auto names = toolNames(*two);
  EXPECT_THAT(std::vector<std::string>(names.end() - 2, names.end()),
              ElementsAre("pr_task_edit", "pipeline_stop"));
  auto v2names = toolNames(**buildRecoveringMCPServerV2(app, noSessions(), v2({})));
  EXPECT_THAT(std::vector<std::string>(v2names.end() - 3, v2names.end()),
              ElementsAre("repository_get", "workspace_list", "repository_list"));
  for (const auto& t : two->Tools()) {
    const bool write = findMutatingTool(t.name) != nullptr;
    EXPECT_EQ(t.description.ends_with(kUncertainWriteSentence), write) << t.name;
  }
}

// The table of agent tools and the servers agree: every tool any server
// lists has its row and the row's annotations, every row is listed by some
// server, and each kind keeps to its rule (a write changes something and
// needs a grant kind, a read changes nothing, a maintenance tool runs
// apart).
TEST(MCPToolTable, EveryListedToolIsARowAndEveryRowIsListed) {
  App app;
  std::unique_ptr<mcp::Server> servers[] = {
      buildMCPServer(app, Session{}, v1(allWrites())),
      *buildRecoveringMCPServerV2(app, noSessions(), v2(allWrites())),
      *buildRecoveringMCPServerV2(app, noSessions(), v2(allWrites(), "repository")),
  };
  std::set<std::string> listed;
  for (auto& server : servers) {
    for (const mcp::Tool& t : server->Tools()) {
      listed.insert(t.name);
      const mcpToolRow* row = findMCPTool(t.name);
      ASSERT_NE(row, nullptr) << t.name;
      ASSERT_TRUE(t.annotations.has_value()) << t.name;
      EXPECT_EQ(t.annotations->readOnlyHint, row->annotations.readOnlyHint) << t.name;
      EXPECT_EQ(t.annotations->destructiveHint, row->annotations.destructiveHint) << t.name;
      EXPECT_EQ(t.annotations->idempotentHint, row->annotations.idempotentHint) << t.name;
      EXPECT_EQ(t.annotations->openWorldHint, row->annotations.openWorldHint) << t.name;
    }
  }
  std::set<std::string> rows;
  for (const mcpToolRow& row : mcpToolTable()) {
    EXPECT_TRUE(rows.insert(std::string(row.name)).second) << "two rows of " << row.name;
    if (row.kind != mcpToolKind::maintenance) {
      EXPECT_EQ(row.annotations.readOnlyHint, std::optional<bool>(row.kind == mcpToolKind::read))
          << row.name;
    }
    EXPECT_EQ(row.grant.empty(), row.kind != mcpToolKind::write) << row.name;
    EXPECT_EQ(isMCPUpdateTool(row.name), row.kind == mcpToolKind::maintenance) << row.name;
    if (row.deadline == mcpDeadlineClass::review) {
      EXPECT_TRUE(row.reviewPrecheck) << row.name;
    }
  }
  EXPECT_EQ(listed, rows);
  // The writes are the names a connection may enable, in the table's order.
  std::vector<std::string> writes;
  for (const mcpToolRow& row : mcpToolTable()) {
    if (row.kind == mcpToolKind::write) writes.emplace_back(row.name);
  }
  EXPECT_EQ(writes, allWrites());
}

// The tools that declare an output schema, and that each admits the agent
// error record of a failed call beside its own success record.
TEST(MCPAssembly, DeclaredOutputSchemasAdmitTheErrorRecord) {
  App app;
  const json::Value failed = *json::Parse(
      R"({"schema_version":"quinda.mcp-error.v2","code":"invalid_continuation","message":"m",)"
      R"("retryable":false,"reconciliation":["h"],"context":{"profile":"work","sources":{}},)"
      R"("target":{"pull_request_id":7},"recovery":[{"kind":"human","message":"h"}]})");
  json::Value envelope = failed;
  envelope.Set("schema_version", json::Value::String("quinda.error.v1"));
  auto declared = [&](const mcp::Server& server) {
    std::vector<std::string> names;
    for (const auto& t : server.Tools()) {
      if (t.outputSchema.IsNull()) continue;
      names.push_back(t.name);
      auto schema = mcp::Schema::Compile(t.outputSchema);
      if (!schema) {
        ADD_FAILURE() << t.name << ": " << schema.error().Message();
        continue;
      }
      // The maintenance tools answer with their own error envelope.
      if (t.name.starts_with("update_") || t.name == "uninstall_preview") continue;
      EXPECT_TRUE((*schema)->Validate(failed)) << t.name;
      EXPECT_FALSE((*schema)->Validate(envelope)) << t.name;
    }
    return names;
  };
  EXPECT_THAT(declared(*buildMCPServer(app, Session{}, v1({}))),
              ElementsAre("update_check", "update_status", "update_apply", "uninstall_preview",
                          "pipeline_steps_list", "pr_list", "pipeline_list", "pr_comments_list",
                          "pr_review_context", "pr_review_read"));
  EXPECT_THAT(
      declared(**buildRecoveringMCPServerV2(app, noSessions(), v2({}))),
      ElementsAre("update_check", "update_status", "update_apply", "uninstall_preview", "pr_list",
                  "pipeline_list", "pr_comments_list", "pr_review_context", "pr_review_read"));
}

// The input schemas written out for pr_diff_read and, for the submission,
// pr_review_submit.
TEST(MCPAssembly, HandBuiltInputSchemas) {
  App app;
  auto server = buildMCPServer(app, Session{}, v1({"pr_review_submit"}));
  std::map<std::string, json::Value> inputs;
  for (const auto& t : server->Tools()) inputs[t.name] = t.inputSchema;
  const json::Value& diff = inputs["pr_diff_read"];
  EXPECT_EQ(json::Write(*diff.Find("required")), R"(["pull_request_id","limit"])");
  EXPECT_EQ(json::Write(*diff.Find("properties")->Find("limit")),
            R"({"type":"integer","minimum":1,"maximum":1048576,)"
            R"("description":"Bytes to read, 1..1048576."})");
  EXPECT_EQ(json::Write(*diff.Find("properties")->Find("offset")),
            R"({"type":"integer","minimum":0,)"
            R"("description":"Byte offset in the diff: 0 at first, then next_call's offset."})");
  const json::Value& submission =
      *inputs["pr_review_submit"].Find("properties")->Find("submission");
  EXPECT_EQ(json::Write(*submission.Find("required")),
            R"(["schema_version","decision","summary","findings"])");
  const json::Value& finding = *submission.Find("properties")->Find("findings")->Find("items");
  EXPECT_EQ(json::Write(*finding.Find("required")), R"(["client_id","body","anchor"])");
  EXPECT_EQ(json::Write(*finding.Find("properties")->Find("anchor")->Find("required")),
            R"(["path","side","start_line"])");
}

// A server of every connection kind, with every tool it can list.
std::vector<std::unique_ptr<mcp::Server>> everyKindOfServer(App& app) {
  std::vector<std::unique_ptr<mcp::Server>> servers;
  servers.push_back(buildMCPServer(app, Session{}, v1(allWrites())));
  servers.push_back(*buildRecoveringMCPServerV2(app, noSessions(), v2(allWrites())));
  servers.push_back(*buildRecoveringMCPServerV2(app, noSessions(), v2(allWrites(), "repository")));
  // The server mcp serve runs for a version 1 connection, flags alone.
  servers.push_back(buildMCPServerBehindCheck(app, v1(allWrites()), mcpRecordOrigin::flags).server);
  return servers;
}

TEST(MCPAssembly, EverySchemaOfEveryToolCompiles) {
  // Registration leaves the schemas to their first check; this is the check
  // that none of them would fail it.
  App app;
  std::vector<std::unique_ptr<mcp::Server>> servers = everyKindOfServer(app);
  std::set<std::string> seen;
  for (const auto& server : servers) {
    for (const auto& t : server->Tools()) {
      for (const json::Value* schema : {&t.inputSchema, &t.outputSchema}) {
        if (schema->IsNull() || !seen.insert(json::Write(*schema)).second) continue;
        auto compiled = mcp::Schema::Compile(*schema);
        EXPECT_TRUE(compiled) << t.name << ": " << compiled.error().Message();
      }
    }
  }
}

// Every member an object schema requires beside its own properties is one
// of them, as a strict validator (Ajv's strictRequired) demands. (A branch
// without a type that requires what its parent defines is left alone.)
void expectRequiredDefined(const json::Value& schema, const std::string& where) {
  if (schema.IsArray()) {
    for (const auto& item : schema.Items()) expectRequiredDefined(item, where);
    return;
  }
  if (!schema.IsObject()) return;
  const json::Value* type = schema.Find("type");
  const json::Value* required = schema.Find("required");
  const json::Value* props = schema.Find("properties");
  if (type != nullptr && json::Write(*type) == R"("object")" && required != nullptr &&
      required->IsArray() && props != nullptr && props->IsObject()) {
    for (const auto& name : required->Items()) {
      EXPECT_NE(props->Find(name.Str()), nullptr) << where << " requires " << name.Str();
    }
  }
  for (const auto& [key, value] : schema.Members()) {
    if (key != "enum" && key != "const") expectRequiredDefined(value, where + "/" + key);
  }
}

TEST(MCPAssembly, EveryRequiredMemberIsDefined) {
  App app;
  for (const auto& server : everyKindOfServer(app)) {
    for (const auto& t : server->Tools()) {
      expectRequiredDefined(t.inputSchema, t.name + " input");
      expectRequiredDefined(t.outputSchema, t.name + " output");
    }
  }
}

// What the model APIs take as a tool's input: an object schema that
// combines no alternatives at its root (they refuse the request otherwise),
// and a description of every argument, which the model chooses them by. The
// ids of pull requests, comments and tasks are positive.
TEST(MCPAssembly, EveryInputSchemaIsOneObjectWithItsArgumentsDescribed) {
  App app;
  for (const auto& server : everyKindOfServer(app)) {
    for (const auto& t : server->Tools()) {
      const json::Value& in = t.inputSchema;
      ASSERT_TRUE(in.IsObject()) << t.name;
      EXPECT_EQ(json::Write(*in.Find("type")), R"("object")") << t.name;
      for (const char* key : {"oneOf", "anyOf", "allOf", "not", "if", "then", "else"}) {
        EXPECT_EQ(in.Find(key), nullptr) << t.name << " has " << key << " at its root";
      }
      const json::Value* props = in.Find("properties");
      if (props == nullptr) continue;
      for (const auto& [name, prop] : props->Members()) {
        const json::Value* text = prop.Find("description");
        EXPECT_TRUE(text != nullptr && text->IsString() && !text->Str().empty())
            << t.name << "." << name << " has no description";
        if (name == "pull_request_id" || name.ends_with("comment_id") || name == "task_id") {
          EXPECT_EQ(prop.Find("minimum") ? json::Write(*prop.Find("minimum")) : "", "1")
              << t.name << "." << name;
        }
      }
    }
  }
}

// Calls visit on schema and on every schema below it, never on the names
// that "properties" and "$defs" map to their schemas.
void eachSubschema(const json::Value& schema, const std::string& where,
                   const std::function<void(const json::Value&, const std::string&)>& visit) {
  if (!schema.IsObject()) return;
  visit(schema, where);
  for (const auto& [key, value] : schema.Members()) {
    if (key == "properties" || key == "$defs" || key == "patternProperties") {
      if (!value.IsObject()) continue;
      for (const auto& [name, sub] : value.Members()) eachSubschema(sub, where + "/" + name, visit);
    } else if (key == "anyOf" || key == "oneOf" || key == "allOf") {
      if (!value.IsArray()) continue;
      for (size_t n = 0; n < value.Items().size(); ++n) {
        eachSubschema(value.Items()[n], where + "/" + key + "/" + std::to_string(n), visit);
      }
    } else if (key == "items" || key == "additionalProperties" || key == "not" || key == "if" ||
               key == "then" || key == "else") {
      eachSubschema(value, where + "/" + key, visit);
    }
  }
}

// What the hosts that convert the tools for a model API take as arguments:
// no "const" (a function declaration of some model APIs refuses it; a
// one-value enum says the same) and no alternatives beside a type (strict
// converters cannot keep such a schema and send the tool without it).
TEST(MCPAssembly, NoInputSchemaUsesConstOrAlternativesBesideAType) {
  App app;
  for (const auto& server : everyKindOfServer(app)) {
    for (const auto& t : server->Tools()) {
      eachSubschema(t.inputSchema, t.name, [](const json::Value& s, const std::string& where) {
        EXPECT_EQ(s.Find("const"), nullptr) << where << " uses const";
        if (s.Find("type") == nullptr) return;
        for (const char* key : {"anyOf", "oneOf", "allOf", "not"}) {
          EXPECT_EQ(s.Find(key), nullptr) << where << " has " << key << " beside its type";
        }
      });
    }
  }
}

// The tool list is sent to the model with every request of an agent's host:
// the whole tools/list answer of every connection kind stays within 64,000
// bytes.
TEST(MCPAssembly, EveryToolListStaysWithinItsBytes) {
  App app;
  std::vector<std::unique_ptr<mcp::Server>> servers = everyKindOfServer(app);
  for (size_t n = 0; n < servers.size(); ++n) {
    mcp::testing::Session session(*servers[n]);
    session.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const std::string line = session.Next();
    ASSERT_THAT(line, ::testing::HasSubstr(R"("tools":[)")) << n;
    EXPECT_LE(line.size(), 64000u) << "server " << n << " lists " << servers[n]->Tools().size()
                                   << " tools";
  }
}

TEST(MCPAssembly, Version2WithoutSessionsIsRefused) {
  App app;
  auto r = buildRecoveringMCPServerV2(app, nullptr, v2({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(clierr::Find(r.error())->Code, "invalid_profile");
}

// The error envelope's code and message of one tools/call.
std::string callEnvelope(mcp::Server& server, const std::string& name, const std::string& args) {
  mcp::testing::Session session(server);
  session.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
               R"(","arguments":)" + args + "}}");
  json::Value reply = session.NextJSON();
  const json::Value* sc =
      reply.Find("result") ? reply.Find("result")->Find("structuredContent") : nullptr;
  if (sc == nullptr) return "<no envelope> " + json::Write(reply);
  const json::Value* text = reply.Find("result")->Find("content");
  EXPECT_EQ(text->Items()[0].Find("text")->Str(), json::Write(*sc));
  return std::string(sc->Find("code")->Str()) + ": " + std::string(sc->Find("message")->Str());
}

// A version 1 connection whose start-up check fails, as mcp serve runs it:
// the server behind the check, and the check run on a login whose
// repository is not the frozen one. Every connection call answers with the
// lifecycle report; the maintenance tools stay listed beside them.
TEST(MCPStartupRefusal, EveryConnectionCallGetsTheReportAndMaintenanceRemains) {
  App app;
  app.runtimeLoader = []() -> Result<config::RuntimeConfig> {
    return Fail(Error::Msg("no configuration in this test"));
  };
  mcpConfig cfg = v1({});
  cfg.profile = "work";
  cfg.repository = "acme/app";
  cfg.repository_uuid = "{11111111-2222-3333-4444-555555555555}";
  mcpCheckedServer served = buildMCPServerBehindCheck(app, cfg);
  sessionOpener elsewhere = [](const Context&, const contextx::Options&, bool, bool,
                               const sessionOptions&) -> Result<Session> {
    Session s;
    s.Context.repository_uuid = "{99999999-2222-3333-4444-555555555555}";
    return s;
  };
  runMCPStartupCheck(app, Context::Background(), elsewhere, cfg, *served.check);
  ASSERT_TRUE(served.check->Refused());

  std::vector<std::string> names = toolNames(*served.server);
  for (const char* listed : {"update_check", "update_status", "update_apply",
                             "uninstall_preview", "context_get", "pr_get"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), listed), names.end()) << listed;
  }
  for (const char* tool : {"context_get", "pr_get", "pr_list"}) {
    SCOPED_TRACE(tool);
    const std::string args =
        std::string(tool) == "pr_get" ? R"({"pull_request_id":1})" : std::string("{}");
    mcp::testing::Session session(*served.server);
    session.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                 std::string(tool) + R"(","arguments":)" + args + "}}");
    json::Value reply = session.NextJSON();
    const json::Value* result = reply.Find("result");
    ASSERT_NE(result, nullptr) << json::Write(reply);
    EXPECT_TRUE(result->Find("isError")->AsBool());
    const json::Value* report = result->Find("structuredContent");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->Find("code")->Str(), "repository_uuid_mismatch");
    EXPECT_EQ(report->Find("message")->Str(),
              "MCP frozen repository UUID does not match Bitbucket");
    EXPECT_THAT(report->Find("reconciliation")->Items(),
                ElementsAre(json::Value::String(
                    "A person must fix the saved connection, then reconnect. Run quinda auth "
                    "doctor for its saved login; do not switch accounts or broaden permissions.")));
    EXPECT_EQ(report->Find("update"), nullptr);
    EXPECT_LE(json::Write(*result).size(), kMCPUpdateResultBytes);
  }
  // Arguments the tool cannot take are refused as on any connection, before
  // the check's record.
  EXPECT_EQ(callEnvelope(*served.server, "context_get", R"({"x":1})"),
            "invalid_arguments: arguments: <root>: Object contains a property that could not be "
            "validated using 'properties' or 'additionalProperties' constraints: 'x'.");
}

TEST(MCPErrorMiddleware, ArgumentFailures) {
  App app;
  auto one = buildMCPServer(app, Session{}, v1({}));
  auto open = *buildRecoveringMCPServerV2(app, noSessions(), v2(allWrites()));
  auto fixed = *buildRecoveringMCPServerV2(app, noSessions(), v2({}, "repository"));
  const std::string reviewHint =
      "arguments: supply positive pull_request_id, exact returned snapshot and component; "
      "structured-result limit is 16384..1048576 bytes, or omit it or use 0 for 256 KiB. "
      "Collections accept page_size 1..100 and cursor; single comments use comment_id instead. "
      "Only diff accepts path/offset. Description and participants have no selection or paging "
      "fields.";
  // The library's text of the refusal follows the hint, when the tool has one.
  const std::string plain = "invalid_arguments: arguments: ";
  struct Case {
    mcp::Server* server;
    std::string tool, args, want, tail;
  } cases[] = {
      {one.get(), "pr_get", "{}", plain, "pull_request_id'."},
      {one.get(), "pr_review_read", R"({"x":1})", "invalid_arguments: " + reviewHint + " Refused: ",
       ""},
      {open.get(), "pr_review_read", R"({"x":1})",
       "invalid_arguments: " + reviewHint + " Refused: ",
       " Supply repository as workspace/repository."},
      {open.get(), "context_get", R"({"x":1})", plain, ""},
      {open.get(), "workspace_list", R"({"x":1})", plain, ""},
      {fixed.get(), "pr_get", "{}", plain,
       " Omit repository to use this connection's restriction, or supply its exact saved name."},
  };
  for (const Case& c : cases) {
    std::string got = callEnvelope(*c.server, c.tool, c.args);
    EXPECT_THAT(got, ::testing::StartsWith(c.want)) << c.tool;
    EXPECT_THAT(got, ::testing::EndsWith(c.tail)) << c.tool;
  }
  std::string merge = callEnvelope(*open, "pr_merge", "{}");
  EXPECT_THAT(merge, ::testing::StartsWith(plain));
  EXPECT_THAT(merge, ::testing::EndsWith(" Supply repository as workspace/repository. Also supply "
                                         "expected_repository_uuid from a read."));
  // A maintenance tool is answered by the update middleware alone: a plain
  // error envelope, never rewritten by the connection's middlewares.
  EXPECT_EQ(callEnvelope(*one, "update_status", R"({"x":1})"),
            "invalid_arguments: arguments: This tool accepts an empty object and no other fields.");
  EXPECT_EQ(callEnvelope(*open, "update_apply", R"({"expected_version":"1"})"),
            "invalid_arguments: arguments: Use only expected_version and expected_sha256 from "
            "update_check.");
}

// An agent's mistake in a tool's arguments is its own, on every start-up and
// for every tool: an invalid_arguments record naming the argument and the
// rule it broke, never an internal error, and nothing runs.
TEST(MCPErrorMiddleware, EveryArgumentMistakeNamesTheArgument) {
  App app;
  std::unique_ptr<mcp::Server> servers[] = {
      buildMCPServer(app, Session{}, v1(allWrites())),
      *buildRecoveringMCPServerV2(app, noSessions(), v2(allWrites())),
      *buildRecoveringMCPServerV2(app, noSessions(), v2(allWrites(), "repository")),
  };
  for (auto& server : servers) {
    for (const mcp::Tool& t : server->Tools()) {
      if (isMCPUpdateTool(t.name)) continue;  // the maintenance tools' own hints
      std::string got = callEnvelope(*server, t.name, R"({"no_such_argument":1})");
      EXPECT_THAT(got, ::testing::StartsWith("invalid_arguments: arguments: ")) << t.name;
      EXPECT_THAT(got, ::testing::AnyOf(::testing::HasSubstr("<root>: Missing required property"),
                                        ::testing::HasSubstr("no_such_argument")))
          << t.name;
    }
  }
  struct Case {
    std::string tool, args, argument;
  } cases[] = {
      {"pr_get", "{}", "pull_request_id"},
      {"pr_get", R"({"pull_request_id":"7"})", "pull_request_id"},
      {"pr_get", R"({"pull_request_id":0})", "pull_request_id"},
      {"pr_get", R"({"pull_request_id":-1})", "pull_request_id"},
      {"pr_get", R"({"pull_request_id":1.5})", "pull_request_id"},
      {"pr_list", R"({"state":"NOPE"})", "state"},
      {"pr_comment_create", R"({"pull_request_id":1})", "body"},
  };
  for (auto& server : servers) {
    for (const Case& c : cases) {
      std::string got = callEnvelope(*server, c.tool, c.args);
      EXPECT_THAT(got, ::testing::StartsWith("invalid_arguments: arguments: ")) << c.args;
      EXPECT_THAT(got, ::testing::HasSubstr(c.argument)) << c.args << ": " << got;
    }
  }
}

TEST(MCPErrorMiddleware, EnvelopeRules) {
  auto withOutcome = clierr::Wrap("outcome_unknown_x", "maybe sent", 10, DeadlineExceeded());
  withOutcome->Outcome = std::string(clierr::OutcomeUnknown);
  auto plain = clierr::Wrap("upstream", "slow", 7, DeadlineExceeded());
  struct Case {
    Error err;
    std::string code;
  } cases[] = {
      {clierr::ToError(withOutcome), "outcome_unknown_x"},
      {clierr::ToError(plain), "request_timeout"},
      {Error::Wrap("waiting", Canceled()), "request_interrupted"},
      {Error::Msg("boom"), "internal_error"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcpErrorEnvelope(c.err).code, c.code);
  EXPECT_TRUE(mcpErrorEnvelope(clierr::ToError(plain)).retryable);
}

// A connection whose one tool blocks until released, for the gate.
struct gated {
  std::shared_ptr<mcpConnection> conn = std::make_shared<mcpConnection>();
  mcp::Server server{mcp::Implementation{"quinda", "t"}};
  std::atomic<int> running{0}, maxRunning{0}, calls{0};
  std::atomic<bool> open{false};
  std::mutex mu;
  std::vector<int64_t> ran;  // the pull requests of the calls, as they ran
  gated() {
    conn->reviewDeadline = std::chrono::milliseconds(50);
    // A call runs until the test opens the way or its context ends, as a
    // call whose Bitbucket never answers.
    auto body = [this](const Context& ctx, Session&, const mcp::CallToolRequest&,
                       const auto& in) -> Result<mcp::ToolReply> {
      int now = ++running;
      int seen = maxRunning.load();
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      ++calls;
      {
        std::lock_guard lock(mu);
        ran.push_back(in.pull_request_id);
      }
      while (!open && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
      if (!open) return Fail(ctx.Err());
      return mcp::ToolReply{nullptr, json::Value::MakeObject()};
    };
    addMCPTool<prInput>(server, conn, mcp::Tool{.name = "pr_get"}, mcpToolHandler<prInput>(body));
    addMCPTool<reviewContextInput>(server, conn, mcp::Tool{.name = "pr_review_context"},
                                   mcpToolHandler<reviewContextInput>(body));
  }
};

TEST(MCPGate, CallsRunOneAtATimeAndAWaitingCallCanBeCancelled) {
  gated g;
  mcp::testing::Session session(g.server);
  session.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})");
  while (g.calls < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  session.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":2}}})");
  session.Send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":3}}})");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  session.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g.calls, 1);
  g.open = true;
  // The gate orders the calls, not the writing of their answers: call 3 may
  // answer before call 1's answer is on the line.
  std::string a = session.Next(), b = session.Next();
  EXPECT_TRUE(session.End());
  if (a.find(R"("id":3,)") != std::string::npos) std::swap(a, b);
  EXPECT_THAT(a, ::testing::HasSubstr(R"("id":1,"result")"));
  EXPECT_THAT(b, ::testing::HasSubstr(R"("id":3,"result")"));
  EXPECT_EQ(session.Next(), "");  // the cancelled call gets no answer
  EXPECT_EQ(g.calls, 2);
  EXPECT_EQ(g.maxRunning, 1);
}

std::string prGetCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":)" +
         std::to_string(id) + "}}}";
}

TEST(MCPGate, WaitingCallsRunInTheOrderTheyArrived) {
  gated g;
  mcp::testing::Session session(g.server);
  session.Send(prGetCall(1));
  while (g.calls < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int id = 2; id <= 7; ++id) session.Send(prGetCall(id));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g.conn->gate.Waiting() < 6 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(g.conn->gate.Waiting(), 6u) << "the calls never reached the gate";
  g.open = true;
  for (int i = 0; i < 7; ++i) EXPECT_THAT(session.Next(), ::testing::HasSubstr(R"("result")"));
  EXPECT_THAT(g.ran, ElementsAre(1, 2, 3, 4, 5, 6, 7));
}

// Every call ends within its budget with the record of its time-out: one
// whose Bitbucket never answers, and one that waits at the gate behind a call
// that never gives it back, which never runs.
TEST(MCPGate, EveryCallEndsWithinItsBudgetWithARecord) {
  gated g;
  g.conn->callBudget = std::chrono::milliseconds(300);
  g.server.AddReceivingMiddleware(mcpErrorMiddlewareWithAccess(""));
  mcp::testing::Session session(g.server);
  session.Send(prGetCall(1));
  EXPECT_THAT(session.Next(), ::testing::HasSubstr(R"(\"code\":\"request_timeout\")"));
  ASSERT_TRUE(g.conn->gate.acquire(Context::Background()));
  session.Send(prGetCall(2));
  EXPECT_THAT(session.Next(), ::testing::HasSubstr(R"(\"code\":\"request_timeout\")"));
  g.conn->gate.release();
  EXPECT_EQ(g.calls, 1);
}

// The budget of a call runs from its message's arrival, whatever it waited
// for before the call began: one that arrived with time for an exchange but
// spent it waiting sends nothing, saying so, and one past its budget never
// runs.
TEST(MCPGate, TheBudgetRunsFromTheMessagesArrival) {
  using std::chrono::seconds;
  struct Case {
    seconds age;  // how long ago the message arrived
    bool runs;
    std::string code, outcome;
  } cases[] = {
      {seconds(0), true, "", ""},
      {seconds(25), false, "request_timeout", "not_sent"},
      {seconds(31), false, "request_timeout", ""},
  };
  for (const Case& c : cases) {
    mcpConnection conn;
    conn.callBudget = seconds(30);
    mcp::Request request;
    request.method = "tools/call";
    request.received = Context::Clock::now() - c.age;
    mcp::CallToolRequest call{&request, "pr_get", json::Value::MakeObject()};
    bool ran = false;
    auto r = runMCPCall(conn, Context::Background(), call, nullptr,
                        [&ran](const Context&, Session&) -> Result<mcp::ToolReply> {
                          ran = true;
                          return mcp::ToolReply{nullptr, json::Value::MakeObject()};
                        });
    EXPECT_EQ(ran, c.runs) << c.age.count();
    if (c.runs) continue;
    ASSERT_FALSE(r) << c.age.count();
    model::ErrorEnvelope envelope = mcpErrorEnvelope(r.error());
    EXPECT_EQ(envelope.code, c.code) << c.age.count();
    EXPECT_EQ(envelope.outcome, c.outcome) << c.age.count();
    if (!c.outcome.empty()) {
      EXPECT_THAT(envelope.message, ::testing::HasSubstr("waited too long behind earlier calls"));
    }
  }
}

// A call whose login is held by another quinda process waits only until its
// deadline, then answers with the lock wait's own record (nothing was sent).
TEST(MCPGate, ACallWaitingForAHeldLoginEndsAtItsDeadlineWithARecord) {
  testsupport::TempDir root;
  auto holder = auth::AcquireProfileTransactionAt(Context::Background(), root.Path(), "work");
  ASSERT_TRUE(holder) << holder.error().Message();
  auto conn = std::make_shared<mcpConnection>();
  conn->reviewDeadline = std::chrono::milliseconds(300);
  conn->prepareSession = [&root](const Context& ctx) -> Result<Session> {
    auto tx = auth::AcquireProfileTransactionAt(ctx, root.Path(), "work");
    if (!tx) return Fail(tx.error());
    return Session{};
  };
  mcp::Server server{mcp::Implementation{"quinda", "t"}};
  server.AddReceivingMiddleware(mcpErrorMiddlewareWithAccess(""));
  auto body = [](const Context&, Session&, const mcp::CallToolRequest&,
                 const auto&) -> Result<mcp::ToolReply> {
    return mcp::ToolReply{nullptr, json::Value::MakeObject()};
  };
  addMCPTool<reviewContextInput>(server, conn, mcp::Tool{.name = "pr_review_context"},
                                 mcpToolHandler<reviewContextInput>(body));
  mcp::testing::Session session(server);
  session.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_review_context",)"
      R"("arguments":{"pull_request_id":1}}})");
  json::Value reply = session.NextJSON();
  const json::Value* result = reply.Find("result");
  ASSERT_NE(result, nullptr) << json::Write(reply);
  EXPECT_EQ(json::Write(*result->Find("isError")), "true");
  const json::Value* sc = result->Find("structuredContent");
  ASSERT_NE(sc, nullptr) << json::Write(reply);
  EXPECT_EQ(sc->Find("code")->Str(), "credential_profile_wait_unavailable");
  EXPECT_EQ(sc->Find("outcome")->Str(), "not_sent");
}

// The times the thread tid gave up the processor of its own accord.
long voluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

TEST(MCPGate, AWaitingCallSleepsUntilTheSlotIsFreed) {
  callGate gate;
  ASSERT_TRUE(gate.acquire(Context::Background()));
  std::atomic<pid_t> tid{0};
  std::atomic<bool> won{false};
  std::thread waiter([&] {
    tid = ::gettid();
    won = static_cast<bool>(gate.acquire(Context::Background()));
  });
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long before = voluntarySwitches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = voluntarySwitches(tid);
  // Looking at the slot every few milliseconds would wake it dozens of times.
  EXPECT_GE(before, 0);
  EXPECT_LE(after - before, 2);
  EXPECT_FALSE(won);
  gate.release();
  waiter.join();
  EXPECT_TRUE(won);
  gate.release();
}

TEST(MCPGate, AReviewReadWaitingPastItsDeadlineTimesOut) {
  gated g;
  g.server.AddReceivingMiddleware(mcpErrorMiddlewareWithAccess(""));
  mcp::testing::Session session(g.server);
  session.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pr_get","arguments":{"pull_request_id":1}}})");
  while (g.calls < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  session.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pr_review_context","arguments":{"pull_request_id":1}}})");
  std::string timedOut = session.Next();
  EXPECT_THAT(timedOut, ::testing::HasSubstr(R"("id":2)"));
  EXPECT_THAT(timedOut, ::testing::HasSubstr(R"(\"code\":\"request_timeout\")"));
  // A refused review input fails at once, while the gate is still held.
  session.Send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pr_review_context","arguments":{"pull_request_id":1,"offset":5}}})");
  EXPECT_THAT(session.Next(), ::testing::HasSubstr(R"(\"code\":\"invalid_offset\")"));
  g.open = true;
  EXPECT_THAT(session.Next(), ::testing::HasSubstr(R"("id":1,"result")"));
  EXPECT_EQ(g.calls, 1);
}

}  // namespace
}  // namespace quinda::app

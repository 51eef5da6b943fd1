/*
 * Drives a Server through testing::Session, sending raw JSON-RPC lines and comparing the answers,
 * often as exact text, so member order and number spelling count too. Simple methods run against
 * echoServer; queueing, cancellation, memory and shutdown run against blockingTool, whose calls
 * stay held so a test knows what is running and what is queued before it sends the next line. Such
 * tests wait until a call has started, act, open the gate, end the session, and only then read the
 * remaining answers and the shared records. An empty line from Next means that nothing more was
 * written. The last two tests check Schema directly, without a session.
 */
#include "internal/mcp/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/message_scan.hpp"
#include "internal/mcp/testing.hpp"
#include "tests/support/deadline.hpp"

namespace quinda::mcp {
namespace {

using ::testing::HasSubstr;

// Keeps a number as it was spelled, so an id sent as 1.0 compares as "1.0" and not as "1".
std::string W(const json::Value& v) {
  return json::Write(v);
}

// The arguments of the echo tool. AddTypedTool both generates the input schema from this record
// and decodes into it, so a change to its fields changes the listing that the tests compare as
// text.
struct echoInput {
  std::string text;
  std::optional<int64_t> times;
  // A plain field ends up in the schema's required list. The optional one with kOmitEmpty stays
  // out of it and is typed integer or null, which is what makes a null for times droppable and a
  // null for text an error.
  static constexpr auto json_fields() {
    return json::Fields(json::Field("text", &echoInput::text),
                        json::Field("times", &echoInput::times, json::kOmitEmpty));
  }
  // Only text has a description; times is listed without one, so the listing covers both forms.
  static constexpr auto json_descriptions() {
    return std::array{std::pair<std::string_view, std::string_view>{"text", "what to echo"}};
  }
};

// Builds a server with one typed tool that leaves its input schema null, so the schema of
// echoInput is used. Its handler reaches both outcomes: an error for the text "fail", structured
// content for other text.
std::unique_ptr<Server> echoServer() {
  auto server = std::make_unique<Server>(Implementation{"quinda", "1.2.3"});
  Server& s = *server;
  Tool t;
  t.name = "echo";
  t.description = "Echoes.";
  // The hints not set here must be missing from the listed annotations, not written as false.
  t.annotations = ToolAnnotations{.readOnlyHint = true, .destructiveHint = false};
  Status st = AddTypedTool<echoInput>(
      s, t, [](const Context&, const CallToolRequest&, const echoInput& in) -> Result<ToolReply> {
        // An error from the handler comes back as a result with isError set, not as a JSON-RPC
        // error.
        if (in.text == "fail") return Fail("it failed");
        std::string out;
        // Without times the text is given once; "ab" with times 2 gives "abab", and zero or a
        // negative count gives an empty string.
        for (int64_t i = 0; i < in.times.value_or(1); ++i) out += in.text;
        // The null result selects the output value, which AddTypedTool delivers as structured
        // content with the same JSON as its text item.
        return ToolReply{nullptr, json::Value::MakeObject({{"echo", json::Value::String(out)}})};
      });
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this function
  // has to return the server.
  EXPECT_TRUE(st);
  return server;
}

// A version that is offered is answered as asked. A well-formed date between two offered ones gets
// the nearest older one, so 2025-07-01 gives 2025-06-18. A date before the oldest, a date after
// the newest, a malformed date and an empty string all get the newest, 2025-11-25.
TEST(Server, NegotiatesTheProtocolVersion) {
  struct Case {
    std::string asked;
    std::string answered;
  } cases[] = {{"2025-11-25", "2025-11-25"},
               {"2025-06-18", "2025-06-18"},
               // Not offered (it would require batches): its client also
               // speaks the older one.
               {"2025-03-26", "2024-11-05"},
               {"2025-07-01", "2025-06-18"},
               {"2024-11-05", "2024-11-05"},
               {"2024-10-07", "2025-11-25"},
               {"2099-01-01", "2025-11-25"},
               {"2025-3-26", "2025-11-25"},
               {"", "2025-11-25"}};
  for (const Case& c : cases) {
    // A fresh server and session for each case, so that no initialize follows another in the same
    // session.
    auto s = echoServer();
    testing::Session session(*s);
    session.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                 c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(
        session.Next(),
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + c.answered +
            R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"quinda","version":"1.2.3"}}})")
        << c.asked;
    EXPECT_TRUE(session.End());
  }
}

// The tool record holds no input schema of its own, so the one listed is the source of the
// generated schema it is checked with. No outputSchema member may appear, as the tool gives none.
TEST(Server, ListsToolsWithSchemasAndAnnotations) {
  auto s = echoServer();
  testing::Session session(*s);
  session.Send(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})");
  EXPECT_EQ(
      session.Next(),
      R"({"jsonrpc":"2.0","id":"a","result":{"tools":[{"name":"echo","description":"Echoes.",)"
      R"("inputSchema":{"type":"object","required":["text"],"properties":{"text":{"type":"string",)"
      R"("description":"what to echo"},"times":{"type":["integer","null"]}},"additionalProperties":false},)"
      R"("annotations":{"readOnlyHint":true,"destructiveHint":false}}]}})");
}

// The listing writes each record with its schemas in place: the same text as
// the record's JSON, whichever of its members are present.
TEST(Server, ListsEachToolAsTheJSONOfItsRecord) {
  // The two schemas differ, so listing the input in place of the output, or the checking schema in
  // place of the record's own, changes the text.
  const json::Value object = json::Value::MakeObject({{"type", json::Value::String("object")}});
  const json::Value closed =
      json::Value::MakeObject({{"type", json::Value::String("object")},
                               {"additionalProperties", json::Value::Bool(false)}});
  // One record has nothing but a name and the other fills the optional members, so both the
  // omitted and the written form of each are compared.
  Tool bare;
  bare.name = "bare";
  Tool full;
  // The quotes here and the line break in the description need escaping, which the direct writer
  // must do just as the JSON writer does.
  full.name = "full \"quoted\"";
  full.title = "Full";
  full.description = "Line\nbreak";
  full.inputSchema = closed;
  full.outputSchema = object;
  full.annotations = ToolAnnotations{.title = "T", .openWorldHint = false};
  for (const Tool& t : {bare, full}) {
    std::string text;
    // AppendTool takes the schemas apart from the record because a registered tool may keep them
    // only in its checking schema. Here the record still has them, so its own are passed and
    // ToJSON has the same data to write.
    AppendTool(text, t, t.inputSchema, t.outputSchema);
    EXPECT_EQ(text, W(ToJSON(t))) << t.name;
  }

  // A schema the record leaves null is listed as the one it is checked with;
  // one the record gives that differs from it is listed as the record has it.
  Server server(Implementation{"quinda", "1"});
  auto handler = [](const Context&, const CallToolRequest&) {
    return Result<CallToolResult>(StructuredResult(json::Value::MakeObject()));
  };
  Tool given;
  given.name = "given";
  // The record is passed by value, so given stays intact and can be copied for the second tool.
  ASSERT_TRUE(server.AddTool(given, Schema::Deferred(closed), Schema::Deferred(object), handler));
  Tool own = given;
  own.name = "own";
  // This differs from the schema the tool is checked with, so AddTool keeps it in the record and
  // lists it, while object still does the checking.
  own.outputSchema = closed;
  ASSERT_TRUE(server.AddTool(own, Schema::Deferred(closed), Schema::Deferred(object), handler));
  // Tools goes through the stored record's listed(), which puts back the schemas that were kept
  // only as the source of the checking schema.
  const std::vector<Tool> tools = server.Tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(W(tools[0].inputSchema), W(closed));
  EXPECT_EQ(W(tools[0].outputSchema), W(object));
  EXPECT_EQ(W(tools[1].outputSchema), W(closed));
}

TEST(Server, WritesTheToolListOnceUntilAToolIsAdded) {
  auto s = echoServer();
  testing::Session session(*s);
  session.Send(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})");
  std::string first = session.Next();
  session.Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  std::string second = session.Next();
  // The same list around each request's own id.
  ASSERT_TRUE(first.starts_with(R"({"jsonrpc":"2.0","id":"a","result":{"tools":[{"name":"echo")"));
  // Everything from the result member on must be equal byte for byte; only the id in front of it
  // may differ.
  EXPECT_EQ(second, R"({"jsonrpc":"2.0","id":7,)" + first.substr(first.find("\"result\"")));
  // The session ends before the next tool is added: AddTool changes the list of tools without a
  // lock that requests take, and only the cached text is guarded.
  EXPECT_TRUE(session.End());

  Tool more;
  more.name = "more";
  // AddTool clears the cached text, so the next tools/list writes it anew; without that the second
  // session would still get the list with echo alone.
  ASSERT_TRUE(s->AddTool(more, [](const Context&, const CallToolRequest&) {
    return Result<CallToolResult>(StructuredResult(json::Value::MakeObject()));
  }));
  testing::Session again(*s);
  again.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // A tool without an input schema is listed as taking any object, not without the member.
  EXPECT_THAT(again.Next(), HasSubstr(R"({"name":"more","inputSchema":{"type":"object"}})"));
}

TEST(Server, ASchemaThatDoesNotCompileFailsTheCallsOfItsTool) {
  // Schemas are compiled by their first check, not when the tool is added.
  Server s(Implementation{"quinda", "1"});
  Tool t;
  t.name = "bad";
  // The fault is the number 7 given as a type, deep enough that the schema is still an object and
  // is accepted when the tool is added.
  t.inputSchema = *json::Parse(R"({"type":"object","properties":{"a":{"type":7}}})");
  int ran = 0;
  ASSERT_TRUE(s.AddTool(t, [&ran](const Context&, const CallToolRequest&) {
    ++ran;
    return Result<CallToolResult>(StructuredResult(json::Value::MakeObject()));
  }));
  // AddTool took a copy of the record, so t still has the schema, and compiling it directly shows
  // that the schema itself is what fails.
  EXPECT_FALSE(Schema::Compile(t.inputSchema));
  testing::Session session(s);
  // The first call triggers the compilation and the second meets its stored outcome; both have to
  // fail alike. The id can be used again because the first call has been answered.
  for (int i = 1; i <= 2; ++i) {
    session.Send(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bad","arguments":{"a":"x"}}})");
    json::Value r = session.NextJSON();
    // The isError member is written only for a failed result, so its presence is enough to tell
    // failure.
    EXPECT_NE(r.Find("result")->Find("isError"), nullptr) << W(r);
    // The quotes carry backslashes because the message is compared inside the JSON text, where
    // they are escaped.
    EXPECT_THAT(W(r), HasSubstr("validating \\\"arguments\\\": invalid schema")) << W(r);
  }
  // The handler is reached only after the arguments pass, so a schema that cannot check them must
  // keep it from running.
  EXPECT_EQ(ran, 0);
}

// A failure of the tool or of its arguments is a result the model can read, so each case must have
// a result member, never an error. A missing required argument, one the schema does not list and a
// fractional number are refused, and so is 2.0, since an integer must be spelled without a
// fraction.
TEST(Server, CallsToolsAndReportsFailuresAsResults) {
  struct Case {
    std::string arguments;
    std::string want;
  } cases[] = {
      {R"({"text":"ab","times":2})",
       R"({"content":[{"type":"text","text":"{\"echo\":\"abab\"}"}],"structuredContent":{"echo":"abab"}})"},
      {R"({"text":"fail"})", R"({"content":[{"type":"text","text":"it failed"}],"isError":true})"},
      {R"({"times":2})", "validating \\\"arguments\\\": "},
      {R"({"text":"a","extra":1})", "validating \\\"arguments\\\": "},
      {R"({"text":"a","times":1.5})", "validating \\\"arguments\\\": "},
      {R"({"text":"a","times":2.0})", "validating \\\"arguments\\\": "},
  };
  auto s = echoServer();
  testing::Session session(*s);
  int id = 0;
  for (const Case& c : cases) {
    session.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                 R"(,"method":"tools/call","params":{"name":"echo","arguments":)" + c.arguments +
                 "}}");
    json::Value reply = session.NextJSON();
    const json::Value* result = reply.Find("result");
    ASSERT_NE(result, nullptr) << c.arguments;
    // The first two cases spell out the whole result object, the others only the prefix that each
    // failed argument check begins with.
    EXPECT_THAT(W(*result), HasSubstr(c.want)) << c.arguments;
  }
}

// A host that passes a model's nulls on sends null for an argument it
// leaves out: taken as omitted when the schema lists it and does not
// require it; a null for a required argument, or for one the schema does not
// list, is refused as before, naming it.
TEST(Server, ANullForAnOptionalArgumentIsTakenAsOmitted) {
  // The nulls of listed, optional arguments are removed before the check, both of them when the
  // member is sent twice. When text and times are both null, times is dropped and text is named
  // right behind the prefix, ahead of what the schema's check adds. The unlisted extra stays in
  // place and fails that check.
  struct Case {
    std::string arguments;
    std::string want;
  } cases[] = {
      {R"({"text":"ab","times":null})", R"("structuredContent":{"echo":"ab"})"},
      {R"({"times":null,"text":"ab","times":null})", R"("structuredContent":{"echo":"ab"})"},
      {R"({"text":null})", R"(validating \"arguments\": [text]: null for a required argument)"},
      {R"({"text":null,"times":null})",
       R"(validating \"arguments\": [text]: null for a required argument)"},
      {R"({"text":"a","extra":null})", "validating \\\"arguments\\\": "},
  };
  auto s = echoServer();
  testing::Session session(*s);
  int id = 0;
  for (const Case& c : cases) {
    session.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                 R"(,"method":"tools/call","params":{"name":"echo","arguments":)" + c.arguments +
                 "}}");
    EXPECT_THAT(session.Next(), HasSubstr(c.want)) << c.arguments;
  }
}

// The mask of the transport is the writer's filter: a string, member name or
// number that spells the secret is written as a string of its masked text,
// so every answer is JSON whatever the secret, and a text item that repeats
// the structured content still repeats it.
TEST(Server, EveryAnswerIsMaskedAsJSON) {
  // Made of digits alone so that the same text can appear as a number, inside a string and as a
  // member name.
  static constexpr std::string_view kSecret = "31415926535";
  struct digitsMask final : json::StringFilter {
    // An empty optional means that the string is written unchanged; a value replaces it.
    std::optional<std::string> Rewrite(std::string_view s) const override {
      std::string out(s);
      bool changed = false;
      // The search goes on from the place of the last replacement, so several occurrences in one
      // string are all replaced. It ends because the replacement holds no digits and cannot form
      // the secret again.
      for (size_t at = out.find(kSecret); at != std::string::npos; at = out.find(kSecret, at)) {
        out.replace(at, kSecret.size(), "[redacted]");
        changed = true;
      }
      if (!changed) return std::nullopt;
      return out;
    }
    // A string shorter than the secret cannot contain it, so the secret's length is a true lower
    // bound.
    std::size_t ShortestRewritten() const override { return kSecret.size(); }
  };
  auto s = echoServer();
  // Carries the secret in its description for tools/list, and in its result both as a number and
  // as a member name.
  Tool listed;
  listed.name = "listed";
  listed.description = "Listed under 31415926535.";
  ASSERT_TRUE(s->AddTool(listed, [](const Context&, const CallToolRequest&) {
    return Result<CallToolResult>(StructuredResult(json::Value::MakeObject(
        {{"n", json::Value::Number("31415926535")}, {"31415926535", json::Value::Bool(true)}})));
  }));
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":31415926535,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":"[redacted]","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a31415926535","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a[redacted]","result":{}})"},
      {R"({"jsonrpc":"2.0","id":31415926535,"method":"nope/31415926535"})",
       R"({"jsonrpc":"2.0","id":"[redacted]","error":{"code":-32601,"message":"Method not found: nope/[redacted]"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"31415926535"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params: unknown tool \"[redacted]\""}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"31415926535"}}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"echo\":\"[redacted]\"}"}],"structuredContent":{"echo":"[redacted]"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"listed"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"n\":\"[redacted]\",\"[redacted]\":true}"}],"structuredContent":{"n":"[redacted]","[redacted]":true}}})"},
      {R"({"jsonrpc":"2.0","id":31415926535,"method":"tools/list"})",
       R"("description":"Listed under [redacted].")"},
  };
  testing::Session session(*s, Context::Background(), std::make_shared<digitsMask>());
  for (const Case& c : cases) {
    session.Send(c.line);
    const std::string line = session.Next();
    EXPECT_THAT(line, HasSubstr(c.want)) << c.line;
    // A number that was masked has to gain quotes, as [redacted] written bare would not parse as
    // the original scalar.
    EXPECT_TRUE(json::Parse(line)) << line;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
  // Without a mask the list is the one written for every session.
  testing::Session plain(*s);
  // The masked session asked for the list first, so a mask applied to the cached text itself,
  // rather than to that session's answer, would show here.
  plain.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_THAT(plain.Next(), HasSubstr(R"("description":"Listed under 31415926535.")"));
}

// The id is repeated whenever the message is an object that carries one, even with the wrong
// protocol version, and is null for text that does not parse or is an array. The codes tell apart
// a parse error (-32700), an invalid request (-32600), an unknown method (-32601) and bad
// parameters (-32602).
TEST(Server, AnswersProtocolFaultsWithJSONRPCErrors) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"{not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"},
      {"[1,2]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,)"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,)"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,)"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,)"},
      // A batch: none of the versions offered has them.
      {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"},
      // An id without a method is a request that asks for nothing known; a
      // response (none is asked for) is not answered, as the next ping shows.
      {R"({"jsonrpc":"2.0","id":9})", R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,)"},
      {R"({"jsonrpc":"2.0","id":"r","result":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":"s","error":{"code":1,"message":"m"}})"
       "\n"
       R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
  };
  auto s = echoServer();
  testing::Session session(*s);
  for (const Case& c : cases) {
    // The last case sends three messages in one go. Had either response been answered, that answer
    // would come before the ping's and fail the comparison.
    session.Send(c.line);
    EXPECT_THAT(session.Next(), HasSubstr(c.want)) << c.line;
  }
  EXPECT_TRUE(session.End());
  // The session must close its writer exactly once, also after a run of faulty messages.
  EXPECT_EQ(session.WriterCloses(), 1);
}

TEST(Server, AnUnknownToolsNameIsEchoedShortened) {
  auto s = echoServer();
  testing::Session session(*s);
  struct Case {
    std::string name;
    size_t kept;  // the bytes of it the message repeats
  } cases[] = {
      {std::string(200000, 'n'), 128},
      // Never cut inside a character of two bytes.
      {std::string(127, 'n') + "\u00e4" + "tail", 127},
  };
  // In the second name the two-byte character takes bytes 127 and 128. A cut at 128 would fall on
  // its second byte, so cappedName steps back to 127 and drops the whole character.
  for (const Case& c : cases) {
    session.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + c.name +
                 R"("}})");
    json::Value reply = session.NextJSON();
    ASSERT_NE(reply.Find("error"), nullptr) << W(reply).substr(0, 300);
    // Str gives the decoded message, so the quotes around the name need no JSON escaping here.
    EXPECT_EQ(reply.Find("error")->Find("message")->Str(),
              "Invalid params: unknown tool \"" + c.name.substr(0, c.kept) + "...\"");
  }
  EXPECT_TRUE(session.End());
}

TEST(Server, MiddlewareRunsLastAddedFirstOverEveryMethod) {
  auto s = echoServer();
  std::vector<std::string> seen;
  // Middleware can run on a request worker as well as on the dispatch loop, so the record is
  // guarded.
  std::mutex mu;
  for (std::string name : {"inner", "outer"}) {
    // The name is captured by value because the loop variable is gone by the time a request
    // arrives; seen and mu outlive the session.
    s->AddReceivingMiddleware([&, name](MethodHandler next) -> MethodHandler {
      return [&, name, next](const Context& ctx, const std::string& method, const Request& r) {
        {
          // The lock has to be released before next is called: the inner middleware takes the same
          // mutex and would deadlock.
          std::lock_guard lock(mu);
          seen.push_back(name + ":" + method);
        }
        return next(ctx, method, r);
      };
    });
  }
  testing::Session session(*s);
  session.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  session.Next();
  EXPECT_TRUE(session.End());
  // Each added middleware wraps the chain so far, so "outer", added second, sees the ping before
  // "inner".
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:ping", "inner:ping"}));
}

TEST(Server, CancelledRequestEndsItsContextAndGetsNoAnswer) {
  auto server = std::make_unique<Server>(Implementation{"quinda", "1"});
  Server& s = *server;
  // Set on a request worker and read by the test's thread, hence atomic.
  std::atomic<bool> started{false}, sawCancel{false};
  Tool t;
  t.name = "wait";
  ASSERT_TRUE(
      s.AddTool(t, [&](const Context& ctx, const CallToolRequest&) -> Result<CallToolResult> {
        started = true;
        while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Checks the reason the context ended, so a session that merely ended would not pass for a
        // cancellation.
        sawCancel = ctx.Err().Is(Canceled());
        return Fail(ctx.Err());
      }));
  testing::Session session(s);
  session.Send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"wait"}})");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sent only once the handler runs, so this covers cancelling a running call rather than a queued
  // one.
  session.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})");
  session.Send(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
  // The ping's answer comes next, so the cancelled call was not answered ahead of it; the empty
  // line after the session's end shows that it was not answered later either.
  EXPECT_EQ(session.Next(), R"({"jsonrpc":"2.0","id":10,"result":{}})");
  EXPECT_TRUE(session.End());
  // Read after End, which returns once every call has ended, so the handler has already stored its
  // value.
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(session.Next(), "");
}

// A tool "wait" whose calls block until opened, or until cancelled.
struct blockingTool {
  std::unique_ptr<Server> server;
  // Guards ran, which several workers append to.
  std::mutex mu;
  std::vector<std::string> ran;  // the "n" argument of every call that ran
  // How many calls are inside the handler now, and the highest number seen at once, which shows
  // whether the worker bound was kept.
  std::atomic<int> running{0}, maxRunning{0};
  std::atomic<bool> open{false};
  // No call is held past this: a test that failed while calls were held
  // still ends soon.
  const std::chrono::steady_clock::time_point heldUntil =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The handler captures this, so the object must stay where it is and outlive the sessions on its
  // server; tests therefore declare it before the session.
  explicit blockingTool(ServerOptions options = {}) {
    server = std::make_unique<Server>(Implementation{"quinda", "1"}, std::move(options));
    Tool t;
    t.name = "wait";
    EXPECT_TRUE(server->AddTool(
        t, [this](const Context& ctx, const CallToolRequest& call) -> Result<CallToolResult> {
          {
            std::lock_guard lock(mu);
            // The argument is read without a check, so every call sent to this tool has to carry
            // "n".
            ran.push_back(W(*call.arguments.Find("n")));
          }
          int now = ++running;
          int seen = maxRunning.load();
          // Raises the maximum without a lock. When another call changed it first, the failed
          // exchange reloads seen, and the loop stops once the stored value is at least now.
          while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
          }
          // Three things release a call: the gate, the end of its context and the time limit. The
          // context is looked at again below, so a call that was both released and cancelled
          // reports the cancellation.
          while (!open && !ctx.Done() && std::chrono::steady_clock::now() < heldUntil) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // Counted down before either return, so that running is zero once no call is in the
          // handler.
          --running;
          if (ctx.Done()) return Fail(ctx.Err());
          return StructuredResult(json::Value::MakeObject());
        }));
  }
  // Counts the calls that reached the handler, finished ones included; a queued call is not among
  // them.
  size_t started() {
    std::lock_guard lock(mu);
    return ran.size();
  }
  // Whether n calls have started within a few seconds.
  ::testing::AssertionResult waitForStarted(size_t n) {
    // Shorter than the ten seconds a call is held, so a wait that fails is reported while the held
    // calls are still there.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started() < n) {
      if (std::chrono::steady_clock::now() >= until) {
        return ::testing::AssertionFailure()
               << "waited 5 s for " << n << " calls to start; " << started() << " did";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
  }
};

// The id is also sent as the argument "n", so the entries in ran can be compared with the ids
// answered.
std::string waitCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"wait","arguments":{"n":)" +
         std::to_string(id) + "}}}";
}

TEST(Server, CallsBeyondTheWorkersWaitInTheQueueAndPingsNeverWaitBehindThem) {
  blockingTool b(ServerOptions{.maxWorkers = 2});
  testing::Session session(*b.server);
  // With two workers, two of these calls run and the other three stay in the queue.
  for (int id = 1; id <= 5; ++id) session.Send(waitCall(id));
  ASSERT_TRUE(b.waitForStarted(2));
  // Every worker is busy: a ping is still answered, and a cancellation still
  // reaches a call in the queue, which then never runs.
  session.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(session.Next(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  session.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})");
  session.Send(R"({"jsonrpc":"2.0","id":"q","method":"ping"})");
  // Messages other than tool calls are handled in the order they are read, so this answer shows
  // that the cancellation sent before it has been handled and the gate can be opened.
  EXPECT_EQ(session.Next(), R"({"jsonrpc":"2.0","id":"q","result":{}})");
  EXPECT_EQ(b.started(), 2u);
  b.open = true;
  EXPECT_TRUE(session.End());
  // A multiset, because concurrent calls finish in no fixed order, while a call answered twice
  // must still be noticed.
  std::multiset<std::string> answered;
  for (std::string line = session.Next(); !line.empty(); line = session.Next()) {
    json::Value reply = *json::Parse(line);
    // A call ended early by the end of input also has a result, marked as an error, so this only
    // rules out JSON-RPC errors.
    EXPECT_NE(reply.Find("result"), nullptr) << line;
    answered.insert(W(*reply.Find("id")));
  }
  EXPECT_EQ(answered, (std::multiset<std::string>{"1", "2", "3", "5"}));
  // Read without the lock, as End has returned and no call is left to append.
  std::vector<std::string> ran = b.ran;
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"1", "2", "3", "5"}));
  // Exactly two: the bound was never passed, and both workers were in use.
  EXPECT_EQ(b.maxRunning, 2);
}

TEST(Server, AToolCallSentAsANotificationRunsNothing) {
  blockingTool b;
  // Opened beforehand, so that a call that did run would finish at once and leave its trace in
  // ran.
  b.open = true;
  testing::Session session(*b.server);
  session.Send(
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"wait","arguments":{"n":1}}})");
  session.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(session.Next(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_TRUE(session.End());
  EXPECT_EQ(session.Next(), "");
  EXPECT_TRUE(b.ran.empty());
}

TEST(Server, ACallBeyondTheQueuesBoundIsAnsweredAtOnce) {
  blockingTool b(ServerOptions{.maxWorkers = 1, .maxQueuedCalls = 2});
  testing::Session session(*b.server);
  session.Send(waitCall(1));
  // Call 1 must have left the queue for the worker first. Then 2 and 3 fill the two places and 4
  // is the one refused; otherwise an earlier call might be.
  ASSERT_TRUE(b.waitForStarted(1));
  for (int id = 2; id <= 4; ++id) session.Send(waitCall(id));
  // The gate is still shut and the wait is shorter than the hold, so the answer cannot have waited
  // for a call to finish.
  json::Value refused = session.NextJSON(std::chrono::seconds(3));
  // Opened ahead of the checks, so that a failing ASSERT does not leave the session waiting for
  // held calls.
  b.open = true;
  EXPECT_EQ(W(refused.Find("id") ? *refused.Find("id") : json::Value()), "4") << W(refused);
  ASSERT_NE(refused.Find("error"), nullptr) << W(refused);
  EXPECT_EQ(W(*refused.Find("error")->Find("code")), "-32603");
  EXPECT_TRUE(session.End());
  std::multiset<std::string> answered;
  for (std::string line = session.Next(); !line.empty(); line = session.Next()) {
    answered.insert(W(*json::Parse(line)->Find("id")));
  }
  EXPECT_EQ(answered, (std::multiset<std::string>{"1", "2", "3"}));
}

// A wait call padded with small values, which cost far more parsed than
// their text.
std::string paddedCall(const std::string& id, size_t values) {
  // The id is raw JSON, so a string has to come with its quotes. It stands behind the padding, so
  // a refusal can name it only if the scan reads to the end of the message. Three values give the
  // padding 0,0,0.
  std::string pad;
  for (size_t i = 0; i < values; ++i) pad += i == 0 ? "0" : ",0";
  return R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"wait","arguments":{"n":0},)"
         R"("pad":[)" +
         pad + R"(]},"id":)" + id + "}";
}

// The measure the server holds against maxMessageMemory, so tests can state budgets and messages
// as multiples of one small call whatever a single value costs.
size_t costOf(const std::string& line) {
  MessageScan scan;
  scan.Feed(line);
  return scan.Cost();
}

// The padded call with the fewest values that costs at least cost.
std::string callCosting(const std::string& id, size_t cost) {
  // Tries one more value at a time, which ends because each value adds to the cost.
  size_t values = 1;
  while (costOf(paddedCall(id, values)) < cost) ++values;
  return paddedCall(id, values);
}

// What the messages being handled hold is bounded at what parsing them
// costs, not at their text: a message past the bound is refused before it
// is parsed, by its own id, wherever in the message the id stands.
TEST(Server, MessagesPastTheMemoryBudgetAreRefusedByTheirId) {
  const size_t call = costOf(waitCall(1));
  // Counted in small calls, the budget is 60. A sixth, 10, is kept from the shared lane, so its
  // calls may hold 50 together: a call of 52 fits the budget and is still refused.
  ServerOptions options{.maxWorkers = 1, .maxMessageMemory = 60 * call};
  // 65536 bytes. The 20000 values above stay below it with 39999 bytes of padding and are refused
  // for their cost; 40000 values pass it with 79999 bytes.
  options.lines.maxLineBytes = 64 << 10;
  blockingTool b(std::move(options));
  testing::Session session(*b.server);
  session.Send(waitCall(1));
  b.waitForStarted(1);
  // Past the whole budget, or past what the shared lane may take.
  for (const std::string& line :
       {paddedCall(R"("big")", 20000), callCosting(R"("big")", 52 * call)}) {
    // Makes sure that the message is past the shared lane's part, so that the refusal comes from
    // the bound this case is about.
    ASSERT_GT(costOf(line), 50 * call);
    session.Send(line);
    EXPECT_THAT(session.Next(),
                HasSubstr(R"({"jsonrpc":"2.0","id":"big","error":{"code":-32600,)"));
  }
  // Fits alone, but not beside what the calls waiting and running hold.
  session.Send(callCosting("5", 26 * call));
  // Call 1 and call 5 hold about 27 of the 50 units; another 26 would make 53. The message would
  // fit by itself, so it gets the internal error that allows sending it again, not the one for a
  // message too large.
  session.Send(callCosting("6", 26 * call));
  EXPECT_THAT(session.Next(), HasSubstr(R"({"jsonrpc":"2.0","id":6,"error":{"code":-32603,)"));
  // What the shared lane leaves is still there for a ping.
  session.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(session.Next(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  // A message too long to keep is answered by the id its end carries.
  session.Send(paddedCall(R"("long")", 40000));
  EXPECT_THAT(session.Next(), HasSubstr(R"({"jsonrpc":"2.0","id":"long","error":{"code":-32600,)"));
  session.Send(R"({"pad":")" + std::string(70000, 'x') + R"("})");
  // This line is past the bound as well but carries no id anywhere, so the answer has a null id.
  EXPECT_THAT(session.Next(), HasSubstr(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"));
  b.open = true;
  EXPECT_TRUE(session.End());
  std::multiset<std::string> answered;
  for (std::string line = session.Next(); !line.empty(); line = session.Next()) {
    answered.insert(W(*json::Parse(line)->Find("id")));
  }
  // Only the calls that were taken are answered at the end; the refused ones had their single
  // answer above.
  EXPECT_EQ(answered, (std::multiset<std::string>{"1", "5"}));
}

// An id is one id in every spelling a client reads as the same: 1.0 and 1e0
// are refused while call 1 runs, and a cancellation of 1.0 cancels it. A
// refused message's id is echoed as it was sent, however long, whatever the
// spelling of its key.
TEST(Server, IdsAreTheSameInEverySpellingAndEchoedAsSent) {
  // Room for 20 small calls, so the message of 24 below is too large by itself.
  ServerOptions options{.maxWorkers = 2, .maxMessageMemory = 20 * costOf(waitCall(1))};
  options.lines.maxLineBytes = 64 << 10;
  blockingTool b(std::move(options));
  testing::Session session(*b.server);
  session.Send(waitCall(1));
  ASSERT_TRUE(b.waitForStarted(1));
  for (const char* id : {"1.0", "1e0"}) {
    std::string call = waitCall(1);
    // The offset of 5 skips the key and its colon, so only the digit of the id is replaced and the
    // argument "n" keeps its value.
    call.replace(call.find(R"("id":1)") + 5, 1, id);
    session.Send(call);
    json::Value reply = session.NextJSON(std::chrono::seconds(5));
    ASSERT_NE(reply.Find("error"), nullptr) << W(reply);
    // The refusal repeats the spelling just sent, not that of the running call it clashes with.
    EXPECT_EQ(W(*reply.Find("id")), id);
    EXPECT_EQ(W(*reply.Find("error")->Find("code")), "-32600") << W(reply);
  }
  const std::string longId = R"(")" + std::string(300, 'i') + R"(")";
  // The first line is refused for its cost, the second for its length. In the second the key of
  // the id is spelled with an escape for the letter i, which the scan has to decode to recognise
  // it.
  for (const std::string& line :
       {callCosting(longId, 24 * costOf(waitCall(1))),
        R"({"jsonrpc":"2.0","method":"ping","pad":")" + std::string(70000, 'x') +
            R"(","\u0069d":"escaped"})"}) {
    session.Send(line);
    json::Value reply = session.NextJSON(std::chrono::seconds(5));
    ASSERT_NE(reply.Find("error"), nullptr) << W(reply);
    EXPECT_THAT(W(*reply.Find("id")), ::testing::AnyOf(longId, R"("escaped")")) << W(reply);
  }
  // Call 1 was sent with the id 1, so this cancels it only if ids are compared by value rather
  // than by text.
  session.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.0}})");
  session.Send(R"({"jsonrpc":"2.0","id":1e0,"method":"ping"})");
  EXPECT_EQ(session.Next(), R"({"jsonrpc":"2.0","id":1e0,"result":{}})");
  b.open = true;
  EXPECT_TRUE(session.End());
  std::multiset<std::string> answered;
  for (std::string line = session.Next(); !line.empty(); line = session.Next()) {
    answered.insert(W(*json::Parse(line)->Find("id")));
  }
  EXPECT_TRUE(answered.empty());  // call 1 was cancelled
}

TEST(Server, CallsOfTheOwnLaneNeverWaitForTheOtherCallsWorkers) {
  ServerOptions options{.maxWorkers = 2};
  // Picks the lane by tool name alone; "wait" stays in the shared lane.
  options.ownLane = [](std::string_view tool) { return tool == "apart"; };
  blockingTool b(std::move(options));
  Tool t;
  t.name = "apart";
  ASSERT_TRUE(b.server->AddTool(t, [](const Context&, const CallToolRequest&) {
    return Result<CallToolResult>(StructuredResult(json::Value::MakeObject()));
  }));
  testing::Session session(*b.server);
  for (int id = 1; id <= 6; ++id) session.Send(waitCall(id));
  // Both shared workers are now held and four calls are queued, so "apart" could not be answered
  // yet if it needed one of them.
  ASSERT_TRUE(b.waitForStarted(2));
  session.Send(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"apart"}})");
  EXPECT_THAT(session.Next(), HasSubstr(R"("id":"a","result")"));
  // Still two, so "apart" was not answered because a shared worker had come free.
  EXPECT_EQ(b.started(), 2u);
  b.open = true;
  EXPECT_TRUE(session.End());
}

TEST(Server, AThreadThatCannotStartIsAnErrorAnswer) {
  std::atomic<int> starts{0};
  ServerOptions options;
  // The reader starts; the first request worker cannot.
  options.startThread = [&starts](std::function<void()> body) {
    // Counts every thread the server starts, so the number 2 depends on the reader being started
    // before any worker.
    if (++starts == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  blockingTool b(std::move(options));
  // Each call that gets a worker ends at once, so the answers depend on the threads alone.
  b.open = true;
  testing::Session session(*b.server);
  session.Send(waitCall(1));
  json::Value refused = session.NextJSON();
  ASSERT_NE(refused.Find("error"), nullptr) << W(refused);
  EXPECT_EQ(W(*refused.Find("id")), "1");
  EXPECT_EQ(W(*refused.Find("error")->Find("code")), "-32603");
  EXPECT_THAT(refused.Find("error")->Find("message")->Str(),
              HasSubstr("mcp: cannot start a thread: "));
  // The next call gets its worker.
  session.Send(waitCall(2));
  EXPECT_THAT(session.Next(), HasSubstr(R"("id":2,"result")"));
  EXPECT_TRUE(session.End());
  // The refused call never reached the handler, and its failure left no mark on the one after it.
  EXPECT_EQ(b.ran, std::vector<std::string>{"2"});
}

// A transport whose writes fail, as when the client stopped reading.
class brokenWriter final : public WriteCloser {
 public:
  // Fails the first answer; Run has to return this very error, which the test compares by its
  // text.
  Result<size_t> Write(std::string_view) override { return Fail("write: Broken pipe"); }
  Status Close() override { return {}; }
};

// Calls Run directly over a pipe, as the test needs a writer of its own and an input that stays
// open.
TEST(Server, AFailedWriteEndsTheSessionAndCancelsTheCallsInProgress) {
  blockingTool b;
  int toServer[2];
  ASSERT_EQ(::pipe(toServer), 0);
  testing::FdReader in(toServer[0]);
  brokenWriter out;
  // Run blocks until the session ends, so it gets a thread of its own while the test feeds the
  // pipe.
  auto done =
      std::async(std::launch::async, [&] { return b.server->Run(Context::Background(), in, out); });
  auto send = [&](const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(toServer[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  };
  send(waitCall(1));
  // The call has to be running before the ping is sent, or the failed write could end the session
  // before there is a call to cancel.
  EXPECT_TRUE(b.waitForStarted(1));
  send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The input stays open: the failed answer alone ends the session.
  const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::close(toServer[1]);
  // The writing end is closed above first: if the failed write did not end the session, the end of
  // input does, and get returns so that the check below can report it.
  Status st = done.get();
  ::close(toServer[0]);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write: Broken pipe");
  EXPECT_FALSE(b.open);
  // Run returns only after every call in flight has ended, so no handler is left inside.
  EXPECT_EQ(b.running, 0);
}

TEST(Server, EndOfInputWaitsForRequestsInProgress) {
  auto s = echoServer();
  testing::Session session(*s);
  session.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
  EXPECT_TRUE(session.End());
  // The answer is read after the session has ended, so a call taken before the end of input must
  // have been answered before Run returned.
  EXPECT_THAT(session.Next(), HasSubstr(R"("id":1,"result")"));
}

// When the peer leaves, a call in progress ends at once, and is answered;
// one of a tool that lingers has its grace first, and is then abandoned,
// its answer handed on apart as well. A change that ends within its grace
// is answered as it ends. A stop within the grace abandons the change as
// its end does, and ends the session as a stop.
TEST(Server, TheEndOfInputEndsTheCallsButGivesAChangeItsGrace) {
  struct Case {
    bool lingers;
    bool endsInTime;
    bool stoppedInGrace;
    // The least time End has to take: the whole grace when a lingering call does not finish by
    // itself.
    std::chrono::milliseconds least;
    // How many answers must reach the leftBehind handler: one for a change that was abandoned,
    // none for a call that does not linger or a change that ended in time.
    size_t leftBehind;
    // Whether the call's answer is an error result because its context ended before the gate
    // opened.
    bool failed;
  } cases[] = {
      {false, false, false, std::chrono::milliseconds(0), 0, true},
      {true, false, false, std::chrono::milliseconds(300), 1, true},
      {true, true, false, std::chrono::milliseconds(0), 0, false},
      {true, false, true, std::chrono::milliseconds(0), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lingers) + std::to_string(c.endsInTime) +
                 std::to_string(c.stoppedInGrace));
    std::vector<std::string> left;
    ServerOptions options;
    if (c.lingers) options.lingers = [](std::string_view tool) { return tool == "wait"; };
    // A stop comes well before the grace would end.
    options.leaveGrace =
        c.stoppedInGrace ? std::chrono::seconds(4) : std::chrono::milliseconds(300);
    // Filled while the session ends and read only after End, so it needs no lock.
    options.leftBehind = [&left](std::string_view tool, const std::string& answer) {
      left.push_back(std::string(tool) + " " + answer);
    };
    blockingTool b(std::move(options));
    Context ctx = Context::Background().WithCancel();
    testing::Session session(*b.server, ctx);
    session.Send(waitCall(1));
    ASSERT_TRUE(b.waitForStarted(1));
    // Opened before the input ends, so the change finishes by itself within its grace and is
    // answered as a success.
    if (c.endsInTime) b.open = true;
    std::thread stop;
    if (c.stoppedInGrace) {
      // The context is captured by copy; the copies share one cancellation, so this reaches the
      // session.
      stop = std::thread([ctx] {
        // Once the session has seen the end of its input.
        std::this_thread::sleep_for(testsupport::Scaled(std::chrono::milliseconds(200)));
        ctx.Cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    Status ended = session.End();
    if (stop.joinable()) stop.join();
    // The peer leaving is a normal end even when a change was abandoned; only the stop makes the
    // status an error.
    EXPECT_EQ(static_cast<bool>(ended), !c.stoppedInGrace);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.least);
    // Together with the lower bound, this keeps the calls from being held until blockingTool's own
    // limit of ten seconds.
    EXPECT_LT(took, std::chrono::seconds(5));
    json::Value answer = session.NextJSON();
    EXPECT_EQ(W(*answer.Find("id")), "1");
    EXPECT_EQ(answer.Find("result")->Find("isError") != nullptr, c.failed) << W(answer);
    EXPECT_EQ(left.size(), c.leftBehind);
    if (!left.empty()) {
      // The handler gets the tool's name and the complete JSON-RPC answer, the same call that the
      // peer is answered for.
      EXPECT_THAT(left[0], HasSubstr(R"(wait {"jsonrpc":"2.0","id":1,)"));
    }
  }
}

TEST(Server, ContextEndStopsServing) {
  auto s = echoServer();
  Context ctx = Context::Background().WithCancel();
  testing::Session session(*s, ctx);
  // Cancelled with no message sent and the input still open, so the context alone has to end the
  // session.
  ctx.Cancel();
  Status st = session.End();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Canceled()));
}

TEST(Server, OutputSchemaChecksStructuredContent) {
  auto server = std::make_unique<Server>(Implementation{"quinda", "1"});
  Server& s = *server;
  Tool t;
  t.name = "out";
  // No input schema is given, so the calls below may leave out their arguments, which then count
  // as an empty object.
  t.outputSchema =
      *json::Parse(R"({"type":"object","required":["n"],"properties":{"n":{"type":"integer"}}})");
  // A plain int is enough, as each call is answered before the next is sent.
  int calls = 0;
  ASSERT_TRUE(s.AddTool(t, [&](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
    ++calls;
    // The first content matches the schema. The second has a string for the integer n, so the
    // handler's success is turned into an error result.
    return StructuredResult(*json::Parse(calls == 1 ? R"({"n":1})" : R"({"n":"one"})"));
  }));
  testing::Session session(s);
  for (int i = 1; i <= 2; ++i) {
    session.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"out"}})");
    json::Value r = session.NextJSON();
    EXPECT_EQ(r.Find("result")->Find("isError") != nullptr, i == 2) << W(r);
  }
}

// Lengths count characters, not bytes: "äö" is four bytes of UTF-8 yet two characters and passes
// the limit of three, while "ä" is two bytes but one character and is too short. 1e2 is refused
// although its value is whole, since its spelling is not that of an integer.
TEST(Schema, CountsCodePointsAndWholeNumbers) {
  auto schema = Schema::Compile(*json::Parse(
      R"({"type":"object","properties":{"s":{"type":"string","minLength":2,"maxLength":3},"i":{"type":"integer"}}})"));
  ASSERT_TRUE(schema);
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {R"({"s":"äö"})", true}, {R"({"s":"äöü"})", true}, {R"({"s":"äöüß"})", false},
      {R"({"s":"ä"})", false}, {R"({"i":3})", true},     {R"({"i":-3})", true},
      {R"({"i":3.5})", false}, {R"({"i":1e2})", false},  {R"({"i":"3"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>((*schema)->Validate(*json::Parse(c.value))), c.ok) << c.value;
  }
}

TEST(Schema, GeneratedOnceForARecord) {
  // Compares addresses, not contents: both calls must return the same object.
  EXPECT_EQ(&SchemaFor<echoInput>(), &SchemaFor<echoInput>());
  const std::shared_ptr<const Schema> compiled = CompiledSchemaFor<echoInput>();
  ASSERT_NE(compiled, nullptr);
  // The same pointer again, so the tools that take this record share one compiled schema.
  EXPECT_EQ(compiled, CompiledSchemaFor<echoInput>());
  // It is the record's schema, compiled: it checks what the record reads.
  EXPECT_TRUE(compiled->Validate(*json::Parse(R"({"text":"a","times":2})")));
  EXPECT_FALSE(compiled->Validate(*json::Parse(R"({"text":"a","times":"2"})")));
  EXPECT_FALSE(compiled->Validate(*json::Parse(R"({"times":2})")));
}

}  // namespace
}  // namespace quinda::mcp

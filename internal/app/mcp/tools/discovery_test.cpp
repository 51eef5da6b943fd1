/*
 * Drives the discovery tools over a fake Bitbucket: a test shapes a login, registers canned
 * answers and runs a tool call through an MCP server, then compares the structured result or its
 * error code, and often the requests that were sent. Each call gets a server of its own, so
 * nothing but the cursor carries over from one call to the next. A login has to be shaped before
 * the call, since the connection and its sessions read it then. Answers given as a sequence are
 * used up in order, so the order of calls matters. The envelope's size limit is tested directly,
 * without a server.
 */
#include "internal/app/mcp/tools/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/server.hpp"
#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/app/mcp/server/targets.hpp"
#include "internal/app/mcp/tools/list_pages.hpp"
#include "internal/app/pr/testing.hpp"
#include "internal/clierr/error.hpp"
#include "internal/config/testing.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "internal/mcp/testing.hpp"
#include "tests/support/client.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::JSONAnswer;

const std::string kDiscoveryWorkspace = config::testing::kWorkspaceUUID;
const std::string kDiscoveryProject = config::testing::kProjectUUID;
constexpr const char* kDiscoveryRepo = "{11111111-2222-3333-4444-555555555555}";
const std::string kWorkspaces = "/2.0/user/workspaces";
const std::string kReposOfWorkspace =
    "/2.0/repositories/%7BAAAAAAAA-0000-0000-0000-000000000001%7D";

// n must be a single digit: it completes the last group of the UUID after eleven zeros, so 3 gives
// one ending in 000000000003 and the slug ws3, while 10 would give a group of thirteen digits.
std::string workspace(int n) {
  return R"({"workspace":{"uuid":"{00000000-0000-0000-0000-00000000000)" + std::to_string(n) +
         R"(}","slug":"ws)" + std::to_string(n) + R"(","name":"W"}})";
}
// The name takes the first four digits after the opening brace, so a UUID starting {11111111
// becomes ws/r1111; two repositories need different first digits to differ in full_name. The
// workspace is fixed, and only the project can be moved outside a token's boundary.
std::string repository(const std::string& uuid, const std::string& project = kDiscoveryProject) {
  return R"({"uuid":")" + uuid + R"(","full_name":"ws/r)" + uuid.substr(1, 4) +
         R"(","name":"R","workspace":{"uuid":")" + kDiscoveryWorkspace +
         R"("},"project":{"uuid":")" + project + R"("}})";
}

// A version 2 connection over a login the test shapes, its sessions over the
// fake Bitbucket sender.
class DiscoveryTest : public ::testing::Test {
 protected:
  testing::prHarness h_;
  // An API token unless a test replaces it. Config hands it to the connection and the opener puts
  // it into the session later, so a change between the two would leave them in disagreement.
  config::ProfileV2 login_ = config::testing::APITokenProfile();
  testsupport::RecordingSleeper sleeper_;

  mcpConfigV2 Config(std::string mode = "accessible") {
    return V2Connection(login_, std::move(mode), kDiscoveryRepo);
  }
  std::unique_ptr<mcp::Server> Server(const mcpConfigV2& cfg) {
    sessionOpener opener = [this](const Context&, const contextx::Options&, bool, bool,
                                  const sessionOptions&) -> Result<Session> {
      Session s;
      s.Context.profile = "work";
      s.Profile.AuthType = login_.AuthType;
      s.Profile.Policy = login_.Policy;
      s.ProfileV2 = login_;
      s.CredentialSource = "credential_vault";
      s.Client = testsupport::ClientOver(h_.bitbucket, bitbucket::kCredentialAPIToken, &sleeper_);
      return s;
    };
    auto s = buildRecoveringMCPServerV2(*h_.t.app, opener, cfg);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }
  json::Value Call(const std::string& name, const std::string& args, bool* isError,
                   const mcpConfigV2* cfg = nullptr) {
    auto server = Server(cfg ? *cfg : Config());
    mcp::testing::Session s(*server);
    s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + args + "}}");
    json::Value reply = s.NextJSON();
    const json::Value* result = reply.Find("result");
    // A protocol error has no result. It comes back as a string holding the reply, so the
    // comparison that follows fails and shows it, and isError keeps the caller's value. Tests that
    // assert on isError therefore start it at the value they do not expect.
    if (result == nullptr) return json::Value::String("<no result> " + json::Write(reply));
    *isError = result->Find("isError") && result->Find("isError")->AsBool();
    const json::Value* sc = result->Find("structuredContent");
    return sc ? *sc : json::Value::Null();
  }
  static std::string Code(const json::Value& v) {
    const json::Value* c = v.Find("code");
    return c ? std::string(c->Str()) : "<no code> " + json::Write(v);
  }
  static std::string Data(const json::Value& v) {
    const json::Value* d = v.Find("data");
    return d ? json::Write(*d) : "<no data> " + json::Write(v);
  }
};

// Both connections register fifteen other tools first, so repository_get is at index 15.
// Restricted, it is the last of 16; otherwise two more follow and make 18.
TEST_F(DiscoveryTest, ARestrictedConnectionOffersOnlyRepositoryGet) {
  auto restricted = Server(Config("repository"));
  std::vector<std::string> names;
  for (const mcp::Tool& t : restricted->Tools()) names.push_back(t.name);
  EXPECT_EQ(names.back(), "repository_get");
  EXPECT_EQ(std::count(names.begin(), names.end(), "workspace_list"), 0);
  EXPECT_EQ(restricted->Tools().size(), 16u);
  auto open = Server(Config());
  const auto tools = open->Tools();
  ASSERT_EQ(tools.size(), 18u);
  EXPECT_EQ(tools[15].name, "repository_get");
  EXPECT_EQ(json::Write(tools[15].inputSchema),
            R"({"type":"object","required":["repository"],"additionalProperties":false,)"
            R"("properties":{"repository":{"type":"string","minLength":3,"maxLength":257,)"
            R"("description":"Explicit workspace/repository."}}})");
  EXPECT_EQ(json::Write(mcp::ToJSON(tools[16]).Find("annotations")
                            ? *mcp::ToJSON(tools[16]).Find("annotations")
                            : json::Value()),
            R"({"readOnlyHint":true,"idempotentHint":true,"openWorldHint":true})");

  h_.bitbucket.On(
      "GET", "/2.0/repositories/ws/repo",
      JSONAnswer(std::string(R"({"uuid":")") + kDiscoveryRepo +
                 R"(","full_name":"ws/repo","name":"Repo","workspace":{"uuid":")" +
                 kDiscoveryWorkspace + R"("},"project":{"uuid":")" + kDiscoveryProject + R"("}})"));
  bool isError = true;
  mcpConfigV2 cfg = Config("repository");
  json::Value env = Call("repository_get", "{}", &isError, &cfg);
  ASSERT_FALSE(isError) << json::Write(env);
  EXPECT_EQ(Data(env),
            std::string(R"({"items":[{"uuid":")") + kDiscoveryRepo +
                R"(","name":"Repo","repository":"ws/repo","url":"https://bitbucket.org/ws/repo"}],)"
                R"("has_more":false,"next_cursor":null})");
}

TEST_F(DiscoveryTest, WorkspacesArePagedWithBitbucketsOwnCheckedLinks) {
  const std::string next =
      "https://api.bitbucket.org/2.0/user/workspaces?fields=next%2Cpage%2Csize%2Cvalues.workspace."
      "uuid%2Cvalues.workspace.slug%2Cvalues.workspace.name&page=2&pagelen=2";
  // The second page agrees with its size: page 2 of length 2 starts after 2 items and carries 1,
  // which makes the 3 announced, and it has no next, so the list ends.
  h_.bitbucket.OnSequence("GET", kWorkspaces,
                          {JSONAnswer(R"({"page":1,"values":[)" + workspace(1) + "," +
                                      workspace(2) + R"(],"next":")" + next + "\"}"),
                           JSONAnswer(R"({"page":2,"size":3,"values":[)" + workspace(3) + "]}")});
  bool isError = true;
  json::Value first = Call("workspace_list", R"({"page_size":2})", &isError);
  ASSERT_FALSE(isError) << json::Write(first);
  EXPECT_EQ(first.Find("data")->Find("next_cursor")->Str(), next);
  EXPECT_EQ(json::Write(first.Find("data")->Find("items")->Items()[0]),
            R"({"uuid":"{00000000-0000-0000-0000-000000000001}","name":"W","slug":"ws1",)"
            R"("url":"https://bitbucket.org/ws1"})");
  const std::string quoted = json::Write(json::Value::String(next));
  json::Value second = Call("workspace_list", R"({"cursor":)" + quoted + "}", &isError);
  ASSERT_FALSE(isError) << json::Write(second);
  EXPECT_EQ(json::Write(*second.Find("data")->Find("has_more")), "false");
  auto targets = h_.bitbucket.Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_THAT(targets[0], HasSubstr("page=1&pagelen=2"));
  EXPECT_THAT(targets[1], HasSubstr("page=2&pagelen=2"));

  // Replaces the first match only. The text in from must occur in next, or find returns npos and
  // replace throws. Looking for page=2 cannot hit pagelen=2, where the letters go on after page.
  auto tampered = [&next](const std::string& from, const std::string& to) {
    std::string c = next;
    c.replace(c.find(from), from.size(), to);
    return json::Write(json::Value::String(c));
  };
  // Each call departs from a good continuation in a single respect: a page size other than the
  // cursor's, a page number with a leading zero, an added parameter, a fragment, another host,
  // another path, page 1, which no continuation can name, and a page number far out of range.
  for (const std::string& args :
       {R"({"page_size":3,"cursor":)" + quoted + "}",
        R"({"cursor":)" + tampered("page=2", "page=02") + "}",
        R"({"cursor":)" + tampered("&pagelen", "&x=1&pagelen") + "}",
        R"({"cursor":)" + tampered("pagelen=2", "pagelen=2#f") + "}",
        R"({"cursor":)" + tampered("api.bitbucket.org", "bitbucket.org") + "}",
        R"({"cursor":)" + tampered("/user/workspaces", "/workspaces") + "}",
        R"({"cursor":)" + tampered("page=2", "page=1") + "}",
        R"({"cursor":)" + tampered("page=2", "page=2147483647") + "}"}) {
    EXPECT_EQ(Code(Call("workspace_list", args, &isError)), "invalid_continuation") << args;
  }
  // Still the two requests of the good pages: a bad cursor is refused before anything is sent with
  // it.
  EXPECT_EQ(h_.bitbucket.Targets().size(), 2u);
  for (const char* args : {R"({"page_size":101})", R"({"page_size":-1})"}) {
    EXPECT_EQ(Code(Call("workspace_list", args, &isError)), "invalid_page_size") << args;
  }
}

TEST_F(DiscoveryTest, AWorkspaceTokenIsAnsweredWithoutARequest) {
  login_ = config::testing::WorkspaceTokenProfile();
  bool isError = true;
  json::Value env = Call("workspace_list", "{}", &isError);
  ASSERT_FALSE(isError) << json::Write(env);
  EXPECT_EQ(Data(env), R"({"items":[{"uuid":")" + kDiscoveryWorkspace +
                           R"("}],"has_more":false,"next_cursor":null,"limitation":"This token is )"
                           R"(scoped. Only its recorded workspace is shown; no workspace )"
                           R"(enumeration was requested."})");
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(DiscoveryTest, AProjectTokenListsOnlyItsProject) {
  login_ = config::testing::WorkspaceTokenProfile();
  login_.ResourceKind = "project";
  login_.ResourceUUID = kDiscoveryProject;
  login_.ProjectUUID = kDiscoveryProject;
  const std::string other = "{bbbbbbbb-0000-0000-0000-000000000009}";
  // The first two calls below send the same request, so the sequence decides what each one sees:
  // first a page within the project, then one with a repository of another project mixed in.
  h_.bitbucket.OnSequence(
      "GET", kReposOfWorkspace,
      {JSONAnswer(R"({"values":[)" + repository("{11111111-0000-0000-0000-000000000001}") + "]}"),
       JSONAnswer(R"({"values":[)" + repository("{11111111-0000-0000-0000-000000000001}") + "," +
                  repository("{22222222-0000-0000-0000-000000000002}", other) + "]}")});
  bool isError = true;
  const std::string args = R"({"workspace":")" + kDiscoveryWorkspace + "\"}";
  json::Value env = Call("repository_list", args, &isError);
  ASSERT_FALSE(isError) << json::Write(env);
  EXPECT_EQ(env.Find("data")->Find("items")->Items().size(), 1u);
  // The filter is sent upstream with its equals sign, quotes and braces escaped as %3D, %22, %7B
  // and %7D. The project is checked again on the answer, as the next call shows.
  EXPECT_THAT(h_.bitbucket.Targets()[0],
              HasSubstr("q=project.uuid%3D%22%7Baaaaaaaa-0000-0000-0000-000000000002%7D%22"));
  // One foreign repository refuses the whole page; it is not dropped silently, although the other
  // item is permitted.
  EXPECT_EQ(Code(Call("repository_list", args, &isError)), "repository_not_permitted");
  // Another workspace is refused before anything is sent.
  const std::size_t sent = h_.bitbucket.Requests().size();
  EXPECT_EQ(Code(Call("repository_list",
                      R"({"workspace":"{cccccccc-0000-0000-0000-000000000001}"})", &isError)),
            "repository_not_permitted");
  EXPECT_EQ(h_.bitbucket.Requests().size(), sent);
}

TEST_F(DiscoveryTest, ListedRepositoriesMustCarryAnUnrepeatedIdentity) {
  // Registered with On because both listings below resolve the slug ws to its UUID anew, each on a
  // fresh server.
  h_.bitbucket.On("GET", "/2.0/workspaces/ws",
                  JSONAnswer(R"({"uuid":")" + kDiscoveryWorkspace + R"(","slug":"ws"})"));
  const std::string one = repository("{11111111-0000-0000-0000-000000000001}");
  // The first page repeats one UUID; the second has no values and a size of 0, which is a
  // complete, empty list and not an error.
  h_.bitbucket.OnSequence("GET", kReposOfWorkspace,
                          {JSONAnswer(R"({"values":[)" + one + "," + one + "]}"),
                           JSONAnswer(R"({"values":[],"size":0})")});
  bool isError = true;
  EXPECT_EQ(Code(Call("repository_list", R"({"workspace":"ws"})", &isError)),
            "invalid_repository_identity");
  json::Value empty = Call("repository_list", R"({"workspace":"ws"})", &isError);
  ASSERT_FALSE(isError) << json::Write(empty);
  EXPECT_EQ(Data(empty), R"({"items":[],"has_more":false,"next_cursor":null})");
  EXPECT_EQ(Code(Call("repository_list", R"({"workspace":"a b"})", &isError)), "invalid_workspace");
}

TEST_F(DiscoveryTest, PageBoundsAreChecked) {
  // Each body answers a request for page 1 with a page size of 1. Two values are then one too
  // many; a size of 1 with no values and no next leaves an item unaccounted for; and a next of
  // page 3 skips page 2. The byte 0xff cannot occur in UTF-8.
  struct Case {
    std::string name, body, code;
  } cases[] = {
      {"values missing", R"({"page":1})", "invalid_discovery_page"},
      {"another page", R"({"page":2,"values":[]})", "invalid_discovery_page"},
      {"invalid UTF-8", "{\"values\":[],\"x\":\"\xff\"}", "invalid_discovery_page"},
      {"more values than asked for", R"({"values":[)" + workspace(1) + "," + workspace(2) + "]}",
       "incomplete_discovery_page"},
      {"a size beyond the last page", R"({"values":[],"size":1})", "incomplete_discovery_page"},
      {"a next of page 3",
       R"({"values":[],"next":"https://api.bitbucket.org/2.0/user/workspaces?)"
       R"(fields=next%2Cpage%2Csize%2Cvalues.workspace.uuid%2Cvalues.workspace.)"
       R"(slug%2Cvalues.workspace.name&page=3&pagelen=1"})",
       "invalid_upstream_continuation"},
      {"a workspace with a bad slug",
       R"({"values":[{"workspace":{"uuid":"{00000000-0000-0000-0000-000000000001}","slug":"-x"}}]})",
       "invalid_workspace_identity"},
  };
  for (const Case& c : cases) {
    h_.bitbucket.On("GET", kWorkspaces, JSONAnswer(c.body));
    bool isError = false;
    json::Value env = Call("workspace_list", R"({"page_size":1})", &isError);
    EXPECT_TRUE(isError) << c.name;
    EXPECT_EQ(Code(env), c.code) << c.name;
  }
}

TEST(DiscoveryEnvelopeTest, TheLimitIsExactAndNothingIsTrimmed) {
  Session session;
  mcpDiscoveryData data;
  data.items.push_back({"u", "", "", "", ""});
  auto probe = discoveryEnvelope(session, data, 25);
  ASSERT_TRUE(probe);
  json::WriteOptions o;
  o.escape_html = true;
  const std::size_t room = kMCPListResultBytes - json::Write(*probe, o).size();
  // The empty name was left out of the probe, so a name also costs the ten bytes of ,"name":""
  // around it. If the probe took 300 bytes, the name gets 262144 - 300 - 10 = 261834 and the
  // envelope lands exactly on the limit of 262144.
  data.items[0].name = std::string(room - std::string(R"(,"name":"")").size(), 'n');
  EXPECT_TRUE(discoveryEnvelope(session, data, 25));
  data.items[0].name += "n";
  // One byte over the limit. With a page length of 25 the caller can still ask for a smaller page;
  // with 1 it cannot, so the code differs.
  auto page = discoveryEnvelope(session, data, 25);
  ASSERT_FALSE(page);
  EXPECT_EQ(clierr::Find(page.error())->Code, "discovery_page_too_large");
  auto item = discoveryEnvelope(session, data, 1);
  EXPECT_EQ(clierr::Find(item.error())->Code, "discovery_item_too_large");
}

}  // namespace
}  // namespace quinda::app

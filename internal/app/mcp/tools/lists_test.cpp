/*
 * Drives the list tools through whole tool calls against scripted Bitbucket answers, then checks
 * both the envelope a client gets and the requests that went out. The calls cover paging by
 * cursor, the filters sent upstream, the projected comments, and the refusal of pages, cursors and
 * next links that do not fit the call. Helper functions build the upstream JSON, so a test can
 * spoil one detail of an otherwise ordinary page. A last test needs no connection: it compiles the
 * output schemas for both connection versions and validates hand-written results against them.
 */
#include "internal/app/mcp/tools/lists.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/app/mcp/assembly/tools_testing.hpp"
#include "internal/app/mcp/tools/list_pages.hpp"
#include "internal/app/mcp/tools/lists_schema.hpp"
#include "internal/mcp/schema.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The collection paths name the repository by its percent-encoded braced UUID, while kLink below
// names it as ws/repo. Next links built on kLink therefore spell the same repository differently
// from the requests, and the tools have to accept that.
const std::string kListsRepo = "/2.0/repositories/ws/%7B11111111-2222-3333-4444-555555555555%7D";
const std::string kPRs = kListsRepo + "/pullrequests";
const std::string kComments = kListsRepo + "/pullrequests/7/comments";
const std::string kPipelines = kListsRepo + "/pipelines";
const std::string kLink = "https://api.bitbucket.org/2.0/repositories/ws/repo";

// The author's UUID is written in upper case and without braces, a spelling the tool has to
// accept, since the paging tests expect these items to pass.
std::string prItem(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"title":"T","state":"OPEN","source":{"branch":{"name":"f"},"commit":{"hash":"abc"}},)"
         R"("destination":{"branch":{"name":"main"}},"author":{"uuid":"AAAAAAAA-1111-2222-3333-444444444444","display_name":"Ada"},)"
         R"("created_on":"2026-01-01T00:00:00Z"})";
}

// A page of the items, with Bitbucket's next link when next is set.
std::string listAnswerPage(int number, const std::vector<std::string>& items,
                           const std::string& next = "", int pagelen = 2) {
  // The default pagelen of 2 fits calls with page_size 2. Tests that leave page_size out pass 25
  // instead, the size then sent to Bitbucket.
  std::string out = R"({"page":)" + std::to_string(number) + R"(,"pagelen":)" +
                    std::to_string(pagelen) + R"(,"values":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  out += "]";
  // Without a next member the page counts as the last one, which is how the tests end a list.
  if (!next.empty()) out += R"(,"next":")" + next + "\"";
  return out + "}";
}

// The link puts page first in its query, whereas the cursor the tool returns has "&page=" further
// in. The tests search for that text, so they depend on the cursor being written anew rather than
// copied from this link.
std::string prNext(int number, int pagelen = 2) {
  return kLink + "/pullrequests?page=" + std::to_string(number) +
         "&pagelen=" + std::to_string(pagelen) + "&state=OPEN";
}

class ListToolsTest : public mcpToolsTest {
 protected:
  json::Value List(const std::string& tool, const std::string& args, bool* isError) {
    return Call(tool, args, isError);
  }
  // Comparing this count before and after a call shows whether a refusal happened without any
  // request to Bitbucket.
  std::size_t Sent() const { return h_.bitbucket.Requests().size(); }
};

TEST_F(ListToolsTest, ACursorRoundTripsOverThreePages) {
  // The answers are served in order, one per call; the third has no next link and a single item,
  // so the list ends there with five ids.
  h_.bitbucket.OnSequence("GET", kPRs,
                          {JSONAnswer(listAnswerPage(1, {prItem(1), prItem(2)}, prNext(2))),
                           JSONAnswer(listAnswerPage(2, {prItem(3), prItem(4)}, prNext(3))),
                           JSONAnswer(listAnswerPage(3, {prItem(5)}))});
  std::string args = R"({"page_size":2})";
  std::vector<std::string> ids;
  for (int call = 1; call <= 3; ++call) {
    // The flag starts at the opposite of the expected outcome, so a call that failed to set it
    // would not pass the check.
    bool isError = true;
    json::Value env = List("pr_list", args, &isError);
    ASSERT_FALSE(isError) << json::Write(env);
    const json::Value& data = *env.Find("data");
    for (const json::Value& item : data.Find("items")->Items()) {
      ids.push_back(json::Write(*item.Find("id")));
    }
    // Calls 1 and 2 must announce more and call 3 must not; on the last page both next_cursor and
    // next_call are explicit nulls.
    EXPECT_EQ(data.Find("has_more")->AsBool(), call < 3);
    if (call == 3) {
      EXPECT_EQ(json::Write(*data.Find("next_cursor")), "null");
      EXPECT_EQ(json::Write(*data.Find("next_call")), "null");
      break;
    }
    EXPECT_EQ(data.Find("next_call")->Find("tool")->Str(), "pr_list");
    const json::Value& next = *data.Find("next_call")->Find("arguments");
    EXPECT_EQ(next.Find("cursor")->Str(), data.Find("next_cursor")->Str());
    // The first call named no state, yet the continuation spells out the default, so the filter is
    // carried along with the cursor.
    EXPECT_EQ(json::Write(*next.Find("state")), R"("OPEN")");
    // Bitbucket's link said ws/repo, but the cursor names the repository by its UUID.
    EXPECT_THAT(next.Find("cursor")->Str(), HasSubstr(kListsRepo + "/pullrequests?"));
    // The arguments of next_call go back exactly as written, which proves that a client can
    // continue without editing them.
    args = json::Write(next);
  }
  EXPECT_THAT(ids, ElementsAre("1", "2", "3", "4", "5"));
  std::vector<std::string> pages;
  for (const std::string& t : h_.bitbucket.Targets()) {
    EXPECT_THAT(t, HasSubstr("pagelen=2"));
    EXPECT_THAT(t, HasSubstr("state=OPEN"));
    // Skips the six characters of "&page=" and takes one digit, enough for pages 1 to 3.
    pages.push_back(t.substr(t.find("&page=") + 6, 1));
  }
  EXPECT_THAT(pages, ElementsAre("1", "2", "3"));
}

TEST_F(ListToolsTest, ATamperedCursorIsRefusedBeforeAnythingIsSent) {
  // One ordinary call yields a genuine cursor, and each case below then departs from it in a
  // single respect: its text, the tool it is given to, or the state beside it.
  h_.bitbucket.On("GET", kPRs, JSONAnswer(listAnswerPage(1, {prItem(1), prItem(2)}, prNext(2))));
  bool isError = true;
  json::Value first = List("pr_list", R"({"page_size":2})", &isError);
  ASSERT_FALSE(isError) << json::Write(first);
  const std::string cursor(first.Find("data")->Find("next_cursor")->Str());
  // Changes the first occurrence in a copy of the cursor. If the text is not there, find gives
  // npos and replace throws, so a case cannot quietly run with an unchanged cursor.
  auto replaced = [&cursor](const std::string& from, const std::string& to) {
    std::string c = cursor;
    c.replace(c.find(from), from.size(), to);
    return c;
  };
  // An empty state means the argument is left out; only the "another state" case sets it, to
  // contradict the OPEN held in the cursor.
  struct Case {
    std::string name, tool, cursor;
    std::string state = "";
  } cases[] = {
      {"another host", "pr_list", replaced("https://api.bitbucket.org", "https://bitbucket.org")},
      {"a repeated page", "pr_list", cursor + "&page=2"},
      {"another tool", "pipeline_list", cursor},
      {"page 02", "pr_list", replaced("&page=2&", "&page=02&")},
      {"a fragment", "pr_list", cursor + "#"},
      {"page 1", "pr_list", replaced("&page=2&", "&page=1&")},
      {"another state", "pr_list", cursor, "MERGED"},
      {"the repository slug", "pr_list",
       replaced("%7B11111111-2222-3333-4444-555555555555%7D", "repo")},
  };
  // Taken after the genuine call, so the comparison after the loop counts requests from the
  // refused calls alone.
  const std::size_t before = Sent();
  for (const Case& c : cases) {
    json::Value args = json::Value::MakeObject({{"cursor", json::Value::String(c.cursor)}});
    if (!c.state.empty()) args.Set("state", json::Value::String(c.state));
    json::Value env = List(c.tool, json::Write(args), &isError);
    EXPECT_TRUE(isError) << c.name;
    EXPECT_EQ(Code(env), "invalid_continuation") << c.name << " " << json::Write(env);
  }
  EXPECT_EQ(Sent(), before);

  // The same cursor with a differing page size, and the repository UUID
  // without braces in upper case, which still names the same collection.
  json::Value sized = List(
      "pr_list", R"({"page_size":3,"cursor":)" + json::Write(json::Value::String(cursor)) + "}",
      &isError);
  // The cursor was made for 2 items per page, so page_size 3 contradicts it and is refused.
  EXPECT_EQ(Code(sized), "invalid_continuation");
  // The answer has to say page 2, because that is the page the cursor asks for; an answer with
  // another page number would be refused as malformed.
  h_.bitbucket.On("GET", kPRs, JSONAnswer(listAnswerPage(2, {prItem(3)})));
  json::Value upper = List(
      "pr_list",
      json::Write(json::Value::MakeObject(
          {{"cursor", json::Value::String(replaced("%7B11111111-2222-3333-4444-555555555555%7D",
                                                   "11111111-2222-3333-4444-555555555555"))}})),
      &isError);
  EXPECT_FALSE(isError) << json::Write(upper);
}

TEST_F(ListToolsTest, AMalformedPageIsRefusedWhole) {
  // Builds 26 items, one more than the page length of 25 that the first case declares.
  std::vector<std::string> full;
  for (int i = 1; i <= 26; ++i) full.push_back(prItem(i));
  const std::string badPipeline =
      R"({"uuid":"not-a-uuid","build_number":1,"state":{"name":"COMPLETED"}})";
  // Each body breaks one rule of a page. For example, size 2 with one value on page 1 and no next
  // link leaves an item unaccounted for, and an empty page with a next link promises more after
  // nothing.
  struct Case {
    std::string name, tool, path, body;
  } cases[] = {
      {"26 values for page length 25", "pr_list", kPRs, listAnswerPage(1, full, "", 25)},
      {"an empty page with a next link", "pr_list", kPRs, listAnswerPage(1, {}, prNext(2, 25), 25)},
      {"a repeated id", "pr_list", kPRs, listAnswerPage(1, {prItem(1), prItem(1)}, "", 25)},
      {"a size beyond the last page", "pr_list", kPRs,
       R"({"page":1,"size":2,"values":[)" + prItem(1) + "]}"},
      {"another page number", "pr_list", kPRs, listAnswerPage(2, {prItem(1)}, "", 25)},
      {"values null", "pr_list", kPRs, R"({"values":null})"},
      {"a pipeline without a UUID", "pipeline_list", kPipelines,
       R"({"values":[)" + badPipeline + "]}"},
      {"a comment with a bad inline line", "pr_comments_list", kComments,
       R"({"values":[{"id":1,"inline":{"path":"a","to":0}}]})"},
      {"a comment with a resolution string", "pr_comments_list", kComments,
       R"({"values":[{"id":1,"resolution":"yes"}]})"},
  };
  // The whole call must fail, even where some items are readable, so a client cannot mistake a
  // partial page for a complete one.
  for (const Case& c : cases) {
    h_.bitbucket.On("GET", c.path, JSONAnswer(c.body));
    bool isError = false;
    // The comments tool needs a pull request, and 7 is the one in kComments; the other tools run
    // on their defaults.
    std::string args = c.tool == "pr_comments_list" ? R"({"pull_request_id":7})" : "{}";
    json::Value env = List(c.tool, args, &isError);
    EXPECT_TRUE(isError) << c.name;
    EXPECT_EQ(Code(env), "invalid_list_page") << c.name << " " << json::Write(env);
  }
}

TEST_F(ListToolsTest, StatesAndStatusesAreSentAsTheFiltersSay) {
  // Two answers are queued because pr_list is called twice, first with its default state and then
  // with ALL. An empty page is valid here since it has no next link.
  h_.bitbucket.OnSequence(
      "GET", kPRs,
      {JSONAnswer(listAnswerPage(1, {}, "", 25)), JSONAnswer(listAnswerPage(1, {}, "", 25))});
  h_.bitbucket.On("GET", kPipelines, JSONAnswer(listAnswerPage(1, {}, "", 25)));
  bool isError = true;
  json::Value open = List("pr_list", "{}", &isError);
  ASSERT_FALSE(isError) << json::Write(open);
  List("pr_list", R"({"state":"ALL"})", &isError);
  ASSERT_FALSE(isError);
  List("pipeline_list", R"({"status":"PASSED"})", &isError);
  ASSERT_FALSE(isError);
  // Declared with plain auto, t is a copy that keeps these three targets. The check at the end
  // compares it with the targets then, so an extra request would show as a differing size.
  const auto t = h_.bitbucket.Targets();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_THAT(t[0], HasSubstr("&state=OPEN"));
  EXPECT_THAT(t[0], HasSubstr("pagelen=25"));
  // ALL is sent as four repeated state parameters, one for each state.
  EXPECT_THAT(t[1], HasSubstr("state=OPEN&state=MERGED&state=DECLINED&state=SUPERSEDED"));
  EXPECT_THAT(t[2], HasSubstr("&status=PASSED"));
  // An empty result still carries every member, with false and nulls, and has no body_omissions,
  // which the comments result does have.
  EXPECT_EQ(json::Write(*open.Find("data")),
            R"({"schema_version":"quinda.mcp-list.v1","kind":"pull_requests","items":[],)"
            R"("has_more":false,"next_cursor":null,"next_call":null})");
  // The input schema refuses what the handler would refuse too.
  json::Value big = List("pr_list", R"({"page_size":51})", &isError);
  EXPECT_TRUE(isError);
  EXPECT_EQ(t.size(), h_.bitbucket.Targets().size());
}

TEST_F(ListToolsTest, CommentsAreProjectedWithTheirBodyAvailability) {
  // The three comments give the three cases of resolution: null becomes resolved false, an object
  // becomes true, and an absent member becomes null because nothing is known.
  h_.bitbucket.OnSequence(
      "GET", kComments,
      {JSONAnswer(
          R"({"values":[{"id":3,"parent":{"id":1},"user":{"uuid":"{AAAAAAAA-1111-2222-3333-444444444444}"},)"
          R"("content":{"raw":"hi <b>"},"resolution":null,"inline":{"path":"a.c","to":4,"from":null}},)"
          R"({"id":4,"deleted":true,"content":{"raw":"gone"},"resolution":{"type":"x"}},)"
          R"({"id":5}]})")});
  bool isError = true;
  json::Value env = List("pr_comments_list", R"({"pull_request_id":7})", &isError);
  ASSERT_FALSE(isError) << json::Write(env);
  // Comparing the written text also fixes the member order and the explicit nulls. The author's
  // UUID comes out in lower case, and the deleted comment loses its body although Bitbucket sent
  // "gone". body_omissions is 2, for the deleted and the unavailable body.
  EXPECT_EQ(
      json::Write(*env.Find("data")),
      R"({"schema_version":"quinda.mcp-list.v1","kind":"comments","items":[)"
      R"({"id":3,"parent_id":1,"author":{"uuid":"{aaaaaaaa-1111-2222-3333-444444444444}","display_name":null},)"
      R"("created_on":null,"updated_on":null,"deleted":null,"resolved":false,)"
      R"("inline":{"path":"a.c","from":null,"to":4,"start_from":null,"start_to":null},)"
      R"("body":"hi <b>","body_availability":"available"},)"
      R"({"id":4,"parent_id":null,"author":null,"created_on":null,"updated_on":null,"deleted":true,)"
      R"("resolved":true,"inline":null,"body":null,"body_availability":"deleted"},)"
      R"({"id":5,"parent_id":null,"author":null,"created_on":null,"updated_on":null,"deleted":null,)"
      R"("resolved":null,"inline":null,"body":null,"body_availability":"unavailable"}],)"
      R"("has_more":false,"next_cursor":null,"next_call":null,"body_omissions":2})");
  EXPECT_EQ(env.Find("context")->Find("repository_uuid")->Str(), kPRRepoUUID);
}

TEST_F(ListToolsTest, CommentBodiesAreShedLongestFirstDownToTheLimit) {
  // The first body is 300000 bytes, too long to fit, while the length of the second is chosen to
  // reach the limit to the byte.
  auto comments = [](std::size_t second) {
    return R"({"values":[{"id":1,"content":{"raw":")" + std::string(300000, 'a') +
           R"("}},{"id":2,"content":{"raw":")" + std::string(second, 'b') + R"("}}]})";
  };
  bool isError = true;
  h_.bitbucket.On("GET", kComments, JSONAnswer(comments(10)));
  json::Value probe = List("pr_comments_list", R"({"pull_request_id":7})", &isError);
  ASSERT_FALSE(isError) << Code(probe);
  // The probe was written with its first body already dropped and 10 bytes in the second. Each
  // further "b" adds one byte to the result, so room is how many more fit.
  const std::size_t room = kMCPListResultBytes - json::Write(probe).size();

  h_.bitbucket.On("GET", kComments, JSONAnswer(comments(10 + room)));
  json::Value exact = List("pr_comments_list", R"({"pull_request_id":7})", &isError);
  ASSERT_FALSE(isError) << Code(exact);
  // With 10 + room bytes the result is exactly at the limit, which still counts as within it: only
  // the longer first body is omitted.
  EXPECT_EQ(json::Write(exact).size(), kMCPListResultBytes);
  const auto& items = exact.Find("data")->Find("items")->Items();
  EXPECT_EQ(items[0].Find("body_availability")->Str(), "omitted_size_limit");
  EXPECT_EQ(json::Write(*items[0].Find("body")), "null");
  EXPECT_EQ(items[1].Find("body_availability")->Str(), "available");
  EXPECT_EQ(json::Write(*exact.Find("data")->Find("body_omissions")), "1");

  // One byte more tips the result over, so the second body goes too. Both items remain in the
  // list, because only bodies are shed.
  h_.bitbucket.On("GET", kComments, JSONAnswer(comments(11 + room)));
  json::Value over = List("pr_comments_list", R"({"pull_request_id":7})", &isError);
  ASSERT_FALSE(isError) << Code(over);
  EXPECT_EQ(json::Write(*over.Find("data")->Find("body_omissions")), "2");
  EXPECT_EQ(over.Find("data")->Find("items")->Items().size(), 2u);
}

TEST_F(ListToolsTest, AnOversizedPipelinePageIsRefusedNotCut) {
  // The item is well formed apart from a state name of 270000 characters. A pipeline has no body
  // that could be shed, so the page is refused with an error instead.
  std::string item = R"({"uuid":"{aaaaaaaa-1111-2222-3333-444444444444}","build_number":1,)"
                     R"("state":{"name":")" +
                     std::string(270000, 'x') + R"("}})";
  h_.bitbucket.On("GET", kPipelines, JSONAnswer(R"({"values":[)" + item + "]}"));
  bool isError = false;
  EXPECT_EQ(Code(List("pipeline_list", "{}", &isError)), "list_page_too_large");
  EXPECT_TRUE(isError);
}

TEST_F(ListToolsTest, ANextLinkOfAnotherCollectionIsRefused) {
  // The call reads page 1 with page_size 2, so a good link would be page 2 of the same collection.
  // Each case departs from that, for example page 3 skips a page and pagelen=3 would shift the
  // page bounds.
  struct Case {
    std::string name, next;
  } cases[] = {
      {"another repository",
       "https://api.bitbucket.org/2.0/repositories/ws/other/pullrequests?page=2"},
      {"another collection", kLink + "/pipelines?page=2"},
      {"page plus two", kLink + "/pullrequests?page=3"},
      {"another page length", kLink + "/pullrequests?page=2&pagelen=3"},
      {"another host", "https://example.org/2.0/repositories/ws/repo/pullrequests?page=2"},
  };
  for (const Case& c : cases) {
    h_.bitbucket.On("GET", kPRs, JSONAnswer(listAnswerPage(1, {prItem(1)}, c.next)));
    bool isError = false;
    json::Value env = List("pr_list", R"({"page_size":2})", &isError);
    EXPECT_EQ(Code(env), "invalid_upstream_continuation") << c.name;
  }
}

TEST(ListSchemaTest, OutputsOfBothConnectionVersionsMatchTheirSchemas) {
  // This URL names no list at all; the schema accepts it, so checking what a cursor points to is
  // left to the tool.
  const std::string cursor = "https://api.bitbucket.org/2.0/x?page=2";
  for (bool targeted : {false, true}) {
    auto schema = mcp::Schema::Compile(mcpListOutputSchema("pipeline_list", targeted));
    ASSERT_TRUE(schema);
    json::Value args = json::Value::MakeObject(
        {{"cursor", json::Value::String(cursor)}, {"page_size", json::Value::Int(25)}});
    // Version 2 arguments carry the repository, and the closed argument object needs it there and
    // nowhere else.
    if (targeted) args.Set("repository", json::Value::String("ws/repo"));
    auto env = *json::Parse(
        R"({"schema_version":"quinda.v1","context":{"sources":null},"data":{"schema_version":"quinda.mcp-list.v1",)"
        R"("kind":"pipelines","items":[],"has_more":true,"next_cursor":")" +
        cursor + R"(","next_call":{"tool":"pipeline_list","arguments":)" + json::Write(args) +
        R"(}},"warnings":[]})");
    EXPECT_TRUE((*schema)->Validate(env)) << targeted;
    // A continuation without its cursor, or a last page with one, is refused.
    json::Value broken = env;
    // Sets has_more to false while next_cursor and next_call stay filled, a combination the schema
    // must refuse.
    broken.Find("data")->Set("has_more", json::Value::Bool(false));
    EXPECT_FALSE((*schema)->Validate(broken));
  }
  auto v1 = mcp::Schema::Compile(mcpListOutputSchema("pipeline_list", false));
  auto v2 = mcp::Schema::Compile(mcpListOutputSchema("pipeline_list", true));
  // The continuation here has no repository argument, so the same record is valid for version 1
  // and refused for version 2.
  auto without = *json::Parse(
      R"({"schema_version":"quinda.v1","context":{"sources":{}},"data":{"schema_version":"quinda.mcp-list.v1",)"
      R"("kind":"pipelines","items":[],"has_more":true,"next_cursor":"c","next_call":{"tool":"pipeline_list",)"
      R"("arguments":{"cursor":"c","page_size":25}}},"warnings":[]})");
  EXPECT_TRUE((*v1)->Validate(without));
  EXPECT_FALSE((*v2)->Validate(without));
}

}  // namespace
}  // namespace quinda::app

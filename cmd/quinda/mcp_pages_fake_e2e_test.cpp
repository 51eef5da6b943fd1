// Failed calls and collection pages as an agent meets them through
// `quinda mcp serve`: the error record of every failed call, and the review
// and pipeline walks that follow links naming the repository either way.
#include <set>

#include "cmd/quinda/mcp_fake_e2e_testing.hpp"

namespace quinda::testbed::e2e {
namespace {

// --- failed calls and collection pages as an agent meets them ---------------

// One failed call of every tool that declares an output schema, with the
// code of the error record it must hand the agent. repository is a further
// argument (empty, or beginning with a comma). The world is AddReviewWorld's
// under the tools' repository path and a pipeline list that Bitbucket
// answers without values.
struct failedCall {
  std::string tool, arguments, code;
};
std::vector<failedCall> FailedCalls(const std::string& repository) {
  const std::string stale =
      std::string(
          R"("snapshot":{"schema_version":"quinda.review-snapshot.v1","repository_uuid":")") +
      kServeRepoUUID +
      R"(","pull_request_id":7,"source_hash":"cccccccccccc","destination_hash":")" +
      kReviewDestination + "\"}";
  return {
      {"pr_list",
       R"({"cursor":"https://api.bitbucket.org/2.0/repositories/acme/other/pullrequests?page=2&pagelen=25&state=OPEN")" +
           repository + "}",
       "invalid_continuation"},
      {"pipeline_list", R"({"page_size":5)" + repository + "}", "invalid_list_page"},
      {"pr_comments_list", R"({"pull_request_id":9)" + repository + "}", "upstream_http_404"},
      {"pipeline_steps_list",
       R"({"pipeline":"{aaaaaaaa-1111-2222-3333-444444444499}")" + repository + "}",
       "upstream_http_404"},
      {"pr_review_context", R"({"pull_request_id":9)" + repository + "}", "upstream_http_404"},
      {"pr_review_read",
       R"({"pull_request_id":7,"component":"description",)" + stale + repository + "}",
       "stale_review_snapshot"},
  };
}
void AddFailingWorld(FakeBitbucket& fake, const std::string& base) {
  fake.AddRoute(JsonRoute("GET", base + "/pipelines", 200, R"({"values":null})"));
  AddReviewWorld(fake, base);
}
std::string PagerCalls(const std::vector<failedCall>& calls) {
  std::string out = "[";
  for (const failedCall& c : calls) {
    out += std::string(out.size() > 1 ? "," : "") + R"({"name":")" + c.tool + R"(","arguments":)" +
           c.arguments + "}";
  }
  return out + "]";
}
// Each call of the pager's summary failed with its own code, and the SDK took
// every error record it was handed.
void ExpectErrorRecords(const json::Value& summary, const std::vector<failedCall>& calls) {
  ASSERT_EQ(At(summary, "ok"), "true") << json::Write(summary);
  const auto& lists = summary.Find("lists")->Items();
  ASSERT_EQ(lists.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const json::Value* error = lists[i].Find("pages")->Items().at(0).Find("error");
    ASSERT_NE(error, nullptr) << calls[i].tool << " " << json::Write(lists[i]);
    EXPECT_EQ(At(*error, "schema_version"), R"("quinda.mcp-error.v2")") << calls[i].tool;
    EXPECT_EQ(At(*error, "code"), "\"" + calls[i].code + "\"") << calls[i].tool;
  }
}

TEST_F(MCPServeFakeE2E, EveryFailedCallHandsTheAgentItsErrorRecord) {
  SeedV1Login();
  AddFailingWorld(bed_->Fake(), kReviewedV1);
  const auto calls = FailedCalls("");
  ExpectErrorRecords(Node("pager.mjs", {V1File(kServeRepoUUID), PagerCalls(calls)}, kToken), calls);
}

TEST_F(MCPTargetedFakeE2E, EveryFailedCallHandsTheAgentItsErrorRecordKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  AddRepository();
  AddFailingWorld(bed_->Fake(), kPinned);
  const auto calls = FailedCalls(R"(,"repository":"acme/app")");
  ExpectErrorRecords(
      Node("pager.mjs", {Connection(APILogin(), "accessible", {}), PagerCalls(calls)}, {}), calls);
}

// The review client's summary after following every continuation: each
// collection read whole, or, when the links leave the repository, refused.
void ExpectEveryPage(const json::Value& summary, bool continues) {
  ASSERT_EQ(At(summary, "ok"), "true") << json::Write(summary);
  EXPECT_EQ(At(summary, "errors"), "[]");
  for (const char* component : {"checks", "tasks", "comments"}) {
    const json::Value* keys = summary.Find("items")->Find(component);
    const std::string final(
        summary.Find("finals")->Find(std::string("context:") + component)->Str());
    if (!continues) {
      EXPECT_EQ(keys, nullptr) << component;
      EXPECT_THAT(final, ::testing::StartsWith("unavailable")) << component;
      continue;
    }
    ASSERT_NE(keys, nullptr) << component << " " << json::Write(summary);
    std::set<std::string> distinct;
    for (const json::Value& k : keys->Items()) distinct.insert(json::Write(k));
    EXPECT_EQ(keys->Items().size(), 52u) << component;
    EXPECT_EQ(distinct.size(), 52u) << component;
    EXPECT_EQ(final, "partial/more_pages") << component;
  }
}

TEST_F(MCPServeFakeE2E, TheReviewToolsReadEveryPageWhateverTheLinksCallTheRepository) {
  for (const linkSpelling& c : kLinkSpellings) {
    SCOPED_TRACE(c.name);
    bed_->Fake().ClearRoutes();
    SeedV1Login();
    AddPagedReviewWorld(bed_->Fake(), kReviewedV1, c.link);
    ExpectEveryPage(Node("review_client.mjs", {V1File(kServeRepoUUID), "7", "1048576"}, kToken),
                    c.continues);
  }
}

TEST_F(MCPTargetedFakeE2E, TheReviewToolsReadEveryPageWhateverTheLinksCallTheRepositoryKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  const std::string file = Connection(APILogin(), "repository", {});
  for (const linkSpelling& c : kLinkSpellings) {
    SCOPED_TRACE(c.name);
    bed_->Fake().ClearRoutes();
    AddRepository();
    AddPagedReviewWorld(bed_->Fake(), kPinned, c.link);
    ExpectEveryPage(Node("review_client.mjs", {file, "7", "1048576"}, {}), c.continues);
  }
}

// The pipelines of the repository under base, newest first over two pages
// (builds 4 and 3, then 2 and 1), and the steps of build 1 over two pages,
// whose next links name the repository as link does.
const std::string kWalkRun = "{aaaaaaaa-1111-2222-3333-000000000001}";
void AddPipelineWalkWorld(FakeBitbucket& fake, const std::string& base, const std::string& link) {
  auto run = [](int n) {
    return R"({"uuid":"{aaaaaaaa-1111-2222-3333-00000000000)" + std::to_string(n) +
           R"(}","build_number":)" + std::to_string(n) + R"(,"state":{"name":"COMPLETED"}})";
  };
  auto step = [](int n) {
    return R"({"uuid":"{bbbbbbbb-1111-2222-3333-00000000000)" + std::to_string(n) +
           R"(}","name":"s","state":{"name":"COMPLETED"}})";
  };
  fake.AddRoute(PaginatedRoute(base + "/pipelines", {{run(4), run(3)}, {run(2), run(1)}},
                               link + "/pipelines"));
  const std::string steps = "/pipelines/%7Baaaaaaaa-1111-2222-3333-000000000001%7D";
  fake.AddRoute(JsonRoute("GET", base + steps, 200, run(1)));
  fake.AddRoute(PaginatedRoute(base + steps + "/steps", {{step(1), step(2)}, {step(3), step(4)}},
                               link + steps + "/steps"));
}

// One connection's walks over AddPipelineWalkWorld: a build number found on
// the first page and on the second, and the steps list started from a build
// number and from the run's UUID. Each continues when the links name the
// verified repository, in whatever spelling, and is refused otherwise.
void ExpectPipelineWalks(const json::Value& get, const json::Value& pages, bool continues) {
  ASSERT_EQ(At(get, "ok"), "true") << json::Write(get);
  const auto& calls = get.Find("calls")->Items();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(At(pages, "ok"), "true") << json::Write(pages);
  const auto& lists = pages.Find("lists")->Items();
  ASSERT_EQ(lists.size(), 2u);
  const std::string steps =
      R"([["{bbbbbbbb-1111-2222-3333-000000000001}","{bbbbbbbb-1111-2222-3333-000000000002}"],)"
      R"(["{bbbbbbbb-1111-2222-3333-000000000003}","{bbbbbbbb-1111-2222-3333-000000000004}"]])";
  if (continues) {
    EXPECT_EQ(At(calls[0], "result.data.build_number"), "3") << json::Write(calls[0]);
    EXPECT_EQ(At(calls[1], "result.data.build_number"), "1") << json::Write(calls[1]);
    for (const json::Value& list : lists) {
      EXPECT_EQ(json::Write(*list.Find("pages")), steps);
    }
    return;
  }
  for (const json::Value& call : calls) {
    EXPECT_EQ(At(call, "result.code"), R"("repository_target_changed")") << json::Write(call);
  }
  // The walk behind the build number stops; the first steps page of the UUID
  // is read, and its next link refused.
  const std::string codes[] = {"repository_target_changed", "invalid_upstream_continuation"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& page = lists[i].Find("pages")->Items();
    ASSERT_EQ(page.size(), 1u) << json::Write(lists[i]);
    EXPECT_EQ(At(page[0], "error.code"), "\"" + codes[i] + "\"") << json::Write(lists[i]);
  }
}

const std::string kPipelineWalkGets = R"([{"name":"pipeline_get","arguments":{"pipeline":"#3"}},)"
                                      R"({"name":"pipeline_get","arguments":{"pipeline":"#1"}}])";
const std::string kPipelineWalkSteps =
    std::string(R"([{"name":"pipeline_steps_list","arguments":{"pipeline":"#1","page_size":2}},)") +
    R"({"name":"pipeline_steps_list","arguments":{"pipeline":")" + kWalkRun +
    R"(","page_size":2}}])";

TEST_F(MCPServeFakeE2E, PipelineWalksFollowLinksThatNameTheRepositoryEitherWay) {
  for (const linkSpelling& c : kLinkSpellings) {
    SCOPED_TRACE(c.name);
    bed_->Fake().ClearRoutes();
    SeedV1Login();
    AddPipelineWalkWorld(bed_->Fake(), "/2.0/repositories/acme/app", c.link);
    const std::string file = V1File(kServeRepoUUID);
    ExpectPipelineWalks(SDK(file, 15, kToken, kPipelineWalkGets),
                        Node("pager.mjs", {file, kPipelineWalkSteps}, kToken), c.continues);
  }
}

TEST_F(MCPTargetedFakeE2E, PipelineWalksFollowLinksThatNameTheRepositoryEitherWayKeyring) {
  REQUIRE_SECRET_SERVICE();
  SeedLogin(APILogin());
  const std::string file = Connection(APILogin(), "repository", {});
  for (const linkSpelling& c : kLinkSpellings) {
    SCOPED_TRACE(c.name);
    bed_->Fake().ClearRoutes();
    AddRepository();
    AddPipelineWalkWorld(bed_->Fake(), kPinned, c.link);
    ExpectPipelineWalks(SDK(file, 16, {}, kPipelineWalkGets),
                        Node("pager.mjs", {file, kPipelineWalkSteps}, {}), c.continues);
  }
}

}  // namespace
}  // namespace quinda::testbed::e2e

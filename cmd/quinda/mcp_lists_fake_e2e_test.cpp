// An agent pages through the lists of `quinda mcp serve` with the official
// MCP TypeScript SDK client, following the continuations the tools give,
// against the fake Bitbucket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quinda/fake_e2e_testing.hpp"
#include "internal/config/config_v1.hpp"
#include "internal/json/write.hpp"

namespace quinda::testbed::e2e {
namespace {

// The same UUID stands percent-encoded in kCanonical, where %7B and %7D are the braces, so a
// change here needs the same change there.
constexpr const char* kListsRepoUUID = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kRun = "{aaaaaaaa-1111-2222-3333-444444444444}";
// Names the workspace by its slug and the repository by its UUID. The pull request, comment and
// pipeline lists are routed under this spelling, while the run and its steps use the slug path in
// kListsRunPath.
const std::string kCanonical = "/2.0/repositories/acme/%7B11111111-2222-3333-4444-555555555555%7D";
const std::string kListsRunPath =
    "/2.0/repositories/acme/app/pipelines/%7Baaaaaaaa-1111-2222-3333-444444444444%7D";

// Sets up a read-only v1 config and the repository's record for each test. A test adds the routes
// of its lists first and then calls Pager, which runs the client to its end and returns what it
// printed.
class MCPListsFakeE2E : public FakeE2ETest {
 protected:
  void SetUp() override {
    FakeE2ETest::SetUp();
    WriteV1(ConfigPath(), V1Work("read-only"));
    // Ties the slug acme/app to kListsRepoUUID, the UUID that Pager also writes into the server's
    // file.
    bed_->Fake().AddRoute(JsonRoute(
        "GET", "/2.0/repositories/acme/app", 200,
        std::string(R"({"uuid":")") + kListsRepoUUID +
            R"(","full_name":"acme/app","workspace":{"uuid":"{aaaaaaaa-0000-0000-0000-000000000001}"}})"));
  }

  // Runs the client script with the server binary, its config file and `calls`, a JSON array of
  // tool names and arguments, and parses the output. Both strings go in without escaping, so the
  // repository must hold nothing that JSON would escape.
  json::Value Pager(const std::string& calls, const std::string& repository = "acme/app") {
    const std::string file = bed_->Home() + "/v1.json";
    WriteFile(file, std::string(R"({"schema_version":"quinda.mcp-config.v1","profile":"work",)") +
                        R"("repository":")" + repository + R"(","repository_uuid":")" +
                        kListsRepoUUID + R"(","enabled_tools":null})");
    std::map<std::string, std::optional<std::string>> env;
    for (auto& [k, v] : QuindaEnvironment({{"QUINDA_API_TOKEN", "env-secret"},
                                           {"QUINDA_EMAIL", "alice@example.com"}})) {
      env[k] = v;
    }
    // Set after the loop, so it replaces a PATH that QuindaEnvironment may give. `env` looks up
    // node in these directories.
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    RunResult r = bed_->Run(
        "/usr/bin/env",
        {"node", std::string(QUINDA_SOURCE_DIR) + "/tests/mcp_client/pager.mjs", QUINDA_BINARY,
         file, calls},
        env, "", std::chrono::seconds(60));
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed run still
    // returns here, and the callers' ASSERT on "ok" stops the test before they use "lists".
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return ParseOrNull(r.out);
  }
};

std::string pr(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"title":"T","state":"OPEN","source":{"branch":{"name":"f"}},"destination":{}})";
}
std::string comment(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"content":{"raw":"c"},"user":null})";
}
// The number becomes the last digit of a twelve-digit group, so it must stay a single digit: 3
// gives {aaaaaaaa-1111-2222-3333-000000000003}.
std::string pipeline(int n) {
  return R"({"uuid":"{aaaaaaaa-1111-2222-3333-00000000000)" + std::to_string(n) +
         R"(}","build_number":)" + std::to_string(n) + R"(,"state":{"name":"COMPLETED"}})";
}
std::string step(int n) {
  return R"({"uuid":"{bbbbbbbb-1111-2222-3333-00000000000)" + std::to_string(n) +
         R"(}","name":"s","state":{"name":"COMPLETED"}})";
}

TEST_F(MCPListsFakeE2E, AnAgentPagesThroughEveryListWithTheGivenContinuations) {
  // Each inner list is one page, and its two entries match the page_size of 2 asked for below.
  bed_->Fake().AddRoute(PaginatedRoute(kCanonical + "/pullrequests",
                                       {{pr(1), pr(2)}, {pr(3), pr(4)}, {pr(5), pr(6)}}));
  bed_->Fake().AddRoute(PaginatedRoute(kCanonical + "/pullrequests/7/comments",
                                       {{comment(1), comment(2)}, {comment(3), comment(4)}}));
  bed_->Fake().AddRoute(PaginatedRoute(kCanonical + "/pipelines",
                                       {{pipeline(1), pipeline(2)}, {pipeline(3), pipeline(4)}}));
  bed_->Fake().AddRoute(JsonRoute(
      "GET", kListsRunPath, 200,
      std::string(R"({"uuid":")") + kRun + R"(","build_number":9,"state":{"name":"COMPLETED"}})"));
  bed_->Fake().AddRoute(PaginatedRoute(
      kListsRunPath + "/steps", {{step(1), step(2)}, {step(3), step(4)}, {step(5), step(6)}}));

  // The order of these calls fixes the index of each result in "lists": 0 for pull requests, 1 for
  // comments, 2 for pipelines, 3 for steps.
  json::Value s = Pager(std::string(R"([{"name":"pr_list","arguments":{"page_size":2}},)") +
                        R"({"name":"pr_comments_list","arguments":{"pull_request_id":7,"page_size":2}},)" +
                        R"({"name":"pipeline_list","arguments":{"page_size":2}},)" +
                        R"({"name":"pipeline_steps_list","arguments":{"pipeline":")" + kRun +
                        R"(","page_size":2}}])");
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  const auto& lists = s.Find("lists")->Items();
  ASSERT_EQ(lists.size(), 4u);
  // Comparing the nested pages, not a flat list of ids, also catches a wrong page boundary, a
  // repeated page or a lost one.
  EXPECT_EQ(json::Write(*lists[0].Find("pages")), "[[1,2],[3,4],[5,6]]");
  EXPECT_EQ(json::Write(*lists[1].Find("pages")), "[[1,2],[3,4]]");
  EXPECT_EQ(json::Write(*lists[2].Find("pages")),
            R"([["{aaaaaaaa-1111-2222-3333-000000000001}","{aaaaaaaa-1111-2222-3333-000000000002}"],)"
            R"(["{aaaaaaaa-1111-2222-3333-000000000003}","{aaaaaaaa-1111-2222-3333-000000000004}"]])");
  // Six steps at two a page make three pages; the steps' own UUIDs are not compared.
  EXPECT_EQ(lists[3].Find("pages")->Items().size(), 3u) << json::Write(lists[3]);
  std::vector<std::string> pages;
  for (const std::string& line : RequestLines(bed_->Fake())) {
    // The question mark keeps out the comment requests, whose path goes on with "/7/comments".
    // Three matches mean that no page was fetched twice and none was asked for past the last.
    if (line.find("/pullrequests?") != std::string::npos) pages.push_back(line);
  }
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_THAT(pages[2], ::testing::HasSubstr("page=3"));
}

// A connection that names its repository by the UUIDs of its workspace and of
// itself pages on through Bitbucket's links, which spell both by their slugs:
// the names its repository record confirmed.
TEST_F(MCPListsFakeE2E, AnAgentPagesARepositoryNamedByItsUUIDs) {
  // Must equal the workspace UUID inside byUUID, there percent-encoded, since the record and the
  // connection's repository name are both built from it.
  const std::string workspace = "{aaaaaaaa-0000-0000-0000-000000000001}";
  const std::string byUUID =
      "/2.0/repositories/%7Baaaaaaaa-0000-0000-0000-000000000001%7D/"
      "%7B11111111-2222-3333-4444-555555555555%7D";
  bed_->Fake().AddRoute(JsonRoute("GET", byUUID, 200,
                                  std::string(R"({"uuid":")") + kListsRepoUUID +
                                      R"(","full_name":"acme/app","workspace":{"uuid":")" +
                                      workspace + R"("}})"));
  // The last argument is the slug path for the links, unlike the path the list is first asked
  // under. Without that difference the test would not cover the change of spelling between pages.
  bed_->Fake().AddRoute(PaginatedRoute(byUUID + "/pullrequests", {{pr(1), pr(2)}, {pr(3), pr(4)}},
                                       "/2.0/repositories/acme/app/pullrequests"));
  bed_->Fake().AddRoute(PaginatedRoute(byUUID + "/pipelines", {{pipeline(1)}, {pipeline(2)}},
                                       "/2.0/repositories/acme/app/pipelines"));

  // Here page_size is 1 for pipelines, to match the single-entry pages routed above, so two
  // pipelines still need a continuation.
  json::Value s = Pager(std::string(R"([{"name":"pr_list","arguments":{"page_size":2}},)") +
                            R"({"name":"pipeline_list","arguments":{"page_size":1}}])",
                        workspace + "/" + kListsRepoUUID);
  ASSERT_EQ(At(s, "ok"), "true") << json::Write(s);
  const auto& lists = s.Find("lists")->Items();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(json::Write(*lists[0].Find("pages")), "[[1,2],[3,4]]");
  EXPECT_EQ(json::Write(*lists[1].Find("pages")), R"([["{aaaaaaaa-1111-2222-3333-000000000001}"],)"
                                                  R"(["{aaaaaaaa-1111-2222-3333-000000000002}"]])");
}

}  // namespace
}  // namespace quinda::testbed::e2e

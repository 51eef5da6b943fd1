/*
 * Checks the embedded catalogue against files in the source tree and against fixed totals, then
 * lookup by identifier, the matching of concrete paths and the refusal of broken documents. The
 * tests of All, Find and Match share the one embedded catalogue, while the last two tests build
 * small ones with FromDocument. Expected totals are literals here and the expected identifiers are
 * a committed list, so a change to operations.json that moves either must be carried into them
 * too.
 */
#include "internal/spec/catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "internal/spec/document.hpp"

namespace quinda::spec {
namespace {

// Reads a file below the source root, where QUINDA_SOURCE_DIR in the environment wins over the
// directory compiled in. A file that cannot be opened gives an empty string rather than an error,
// which is why callers assert that the text is not empty.
std::string SourceFile(const std::string& relative) {
  const char* root = std::getenv("QUINDA_SOURCE_DIR");
  std::string dir = root != nullptr ? root : QUINDA_TEST_SOURCE_DIR;
  // Binary mode keeps line ends as they are on disk, which the byte comparison with the embedded
  // document needs.
  std::ifstream in(dir + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Catalogue, EmbeddedBytesAreTheCommittedDocument) {
  std::string committed = SourceFile("internal/spec/operations.json");
  ASSERT_FALSE(committed.empty());
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print the documents, some 210,000
  // bytes each, on a mismatch.
  EXPECT_TRUE(committed == OperationsDocument()) << "the embedded copy is stale: rebuild";
}

TEST(Catalogue, IdentifiersArePinned) {
  std::string pinned = SourceFile("internal/spec/gen/catalogue-identifiers.txt");
  ASSERT_FALSE(pinned.empty());
  std::string ours;
  // The pinned list has one identifier a line, the last line ended too, in the bytewise order of
  // All(); the same identifiers in another order fail.
  for (const Operation& op : All()) ours += op.id + "\n";
  EXPECT_EQ(ours, pinned);
}

TEST(Catalogue, CountsOfThePublishedDescription) {
  const auto& all = All();
  // The size must equal the sum of the method counts below: 179 + 50 + 48 + 54 = 331.
  ASSERT_EQ(all.size(), 331u);
  std::map<std::string, int> methods;
  int path_params = 0, query_params = 0, operation_ids = 0, with_types = 0, required_bodies = 0,
      no_params = 0;
  std::set<std::string> read_only, unsupported, required_query;
  // Group 1 is the name between the braces, so "{workspace}" yields "workspace".
  const std::regex braced(R"(\{([^{}]*)\})");
  for (const Operation& op : all) {
    SCOPED_TRACE(op.id);
    ++methods[op.method];
    EXPECT_EQ(op.id, op.method + " " + op.path);
    EXPECT_FALSE(op.summary.empty());
    EXPECT_EQ(op.summary.find('\n'), std::string::npos);
    EXPECT_GE(op.tags.size(), 1u);
    EXPECT_LE(op.tags.size(), 2u);
    if (!op.operation_id.empty()) ++operation_ids;
    if (!op.request_content_types.empty()) {
      ++with_types;
      EXPECT_THAT(op.request_content_types, testing::ElementsAre("application/json"));
    }
    if (op.request_body_required) ++required_bodies;
    if (op.read_only_post) read_only.insert(op.id);
    if (op.unsupported_auth_context) unsupported.insert(op.id);
    if (op.parameters.empty()) ++no_params;

    // Names are collected twice, from the braces in the template and from the parameter records,
    // and compared once both sets are complete.
    std::set<std::string> names_in_path;
    for (auto it = std::sregex_iterator(op.path.begin(), op.path.end(), braced);
         it != std::sregex_iterator(); ++it) {
      names_in_path.insert((*it)[1]);
    }
    std::set<std::string> path_names;
    for (std::size_t i = 0; i < op.parameters.size(); ++i) {
      const Parameter& p = op.parameters[i];
      if (i > 0) {
        const Parameter& q = op.parameters[i - 1];
        // Strictly less, so a repeated pair of place and name fails as well as a wrong order.
        // "path" sorts before "query", so path parameters come first.
        EXPECT_TRUE(std::tie(q.in, q.name) < std::tie(p.in, p.name)) << p.name;
      }
      if (p.in == "path") {
        ++path_params;
        // A path parameter can't be optional: without its value the template does not give a path.
        EXPECT_TRUE(p.required) << p.name;
        path_names.insert(p.name);
      } else {
        // An assertion rather than an expectation: a third kind of place would be counted as a
        // query parameter and spoil the totals, so the test ends here.
        ASSERT_EQ(p.in, "query");
        ++query_params;
        // A set of identifiers, so an operation with several required query parameters appears
        // once.
        if (p.required) required_query.insert(op.id);
      }
    }
    // Equality of the sets catches both a placeholder without a record and a record without a
    // placeholder.
    EXPECT_EQ(path_names, names_in_path);
  }
  // Comparing the whole map also fails on a method outside these four.
  EXPECT_EQ(methods,
            (std::map<std::string, int>{{"GET", 179}, {"POST", 50}, {"PUT", 48}, {"DELETE", 54}}));
  // These two totals count parameters over all operations; the four after them count operations.
  EXPECT_EQ(path_params, 837);
  EXPECT_EQ(query_params, 105);
  EXPECT_EQ(operation_ids, 100);
  EXPECT_EQ(with_types, 43);
  EXPECT_EQ(required_bodies, 31);
  EXPECT_EQ(no_params, 6);
  EXPECT_EQ(read_only, (std::set<std::string>{
                           "POST /repositories/{workspace}/{repo_slug}/commits",
                           "POST /repositories/{workspace}/{repo_slug}/commits/{revision}"}));
  EXPECT_EQ(unsupported, (std::set<std::string>{"DELETE /addon", "PUT /addon"}));
  EXPECT_EQ(required_query,
            (std::set<std::string>{
                "DELETE /repositories/{workspace}/{repo_slug}/pipelines-config/caches",
                "GET /teams/{username}/search/code",
                "GET /users/{selected_user}/search/code",
                "GET /workspaces/{workspace}/search/code",
            }));
}

TEST(Catalogue, DocumentShape) {
  std::string_view doc = OperationsDocument();
  // Fixes the first key, its value and the two-space indent, so a document written in another
  // layout fails even if it decodes to the same rows.
  EXPECT_TRUE(doc.starts_with("{\n  \"schema_version\": \"quinda.operations.v1\",\n"));
  EXPECT_NE(doc.find("\"generated_by\": \"quinda-specgen/v1\""), std::string_view::npos);
  // The shipped document is 210,302 bytes. Four rows are absent from every public
  // copy of the description and carry summaries of our own, so the size may
  // differ by their few bytes and by nothing else.
  EXPECT_NEAR(static_cast<double>(doc.size()), 210302.0, 40.0);
}

TEST(Find, NormalisesTheIdentifier) {
  // Each text splits into two fields at its white space, a tab included; "Post\t/snippets" becomes
  // "POST", one space and "/snippets".
  for (const char* text : {"post /snippets", "  POST   /snippets  ", "Post\t/snippets"}) {
    auto op = Find(text);
    ASSERT_TRUE(op.has_value()) << text;
    EXPECT_EQ(op->id, "POST /snippets");
  }
  auto user = Find("get   /user");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->summary, "Get current user");
  EXPECT_TRUE(user->parameters.empty());
}

TEST(Find, UnknownIdentifiers) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message ends with the normalised text. Only a text of exactly two fields has its method
  // put in upper case; one or three fields are just trimmed, so "  /snippets " is reported as
  // "/snippets". The case of the path counts, hence "GET /User" is not found although "GET /user"
  // is.
  for (const Case& c : {
           Case{"  /snippets ", "operation is not present in the pinned snapshot: /snippets"},
           Case{"PATCH /user", "operation is not present in the pinned snapshot: PATCH /user"},
           Case{"GET /user extra",
                "operation is not present in the pinned snapshot: GET /user extra"},
           Case{"GET /User", "operation is not present in the pinned snapshot: GET /User"},
           Case{"", "operation is not present in the pinned snapshot: "},
       }) {
    auto op = Find(c.text);
    ASSERT_FALSE(op.has_value()) << c.text;
    EXPECT_EQ(op.error().Message(), c.message);
  }
}

TEST(Find, CarriesPublishedFacts) {
  auto op = Find("POST /repositories/{workspace}/{repo_slug}/pullrequests");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->summary, "Create a pull request");
  EXPECT_THAT(op->tags, testing::ElementsAre("Pullrequests"));
  EXPECT_THAT(op->request_content_types, testing::ElementsAre("application/json"));
  // Both are path parameters, so the name decides: repo_slug comes before workspace although the
  // template has them the other way round.
  ASSERT_EQ(op->parameters.size(), 2u);
  EXPECT_EQ(op->parameters[0].name, "repo_slug");
  EXPECT_EQ(op->parameters[1].name, "workspace");
}

struct MatchCase {
  const char* method;
  const char* path;
  const char* want;  // nullptr: no match
};

TEST(Match, Table) {
  // Where a literal and a parameter both fit, the literal wins: "pullrequests/activity" is not
  // taken as a pull request id. One trailing slash is ignored, but an empty segment fills no
  // parameter, nor does the empty text before "-issues-7.zip". "a-issues-b-issues-c.zip" can be
  // divided at either "-issues-" and still matches. Escapes such as %20 and %2D are accepted
  // within a segment, while the malformed %zz is refused.
  const std::vector<MatchCase> cases = {
      {"get", "/2.0/repositories/ws/repo/pullrequests/42?state=OPEN",
       "GET /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}"},
      {"GET", "/2.0/repositories/ws/repo/pullrequests/activity",
       "GET /repositories/{workspace}/{repo_slug}/pullrequests/activity"},
      {"GET", "/2.0/user/", "GET /user"},
      {"GET", "/2.0/user", "GET /user"},
      {"GET", "/2.0/repositories/ws//pullrequests", nullptr},
      {"GET", "/2.0/repositories/ws/repo/issues/export/repo-issues-7.zip",
       "GET /repositories/{workspace}/{repo_slug}/issues/export/{repo_name}-issues-{task_id}.zip"},
      {"GET", "/2.0/repositories/ws/repo/issues/export/-issues-7.zip", nullptr},
      {"GET", "/2.0/repositories/ws/repo/issues/export/a-issues-b-issues-c.zip",
       "GET /repositories/{workspace}/{repo_slug}/issues/export/{repo_name}-issues-{task_id}.zip"},
      {"PATCH", "/2.0/user", nullptr},
      {"PATCH", "/2.0/repositories/ws/repo", nullptr},
      {"POST", "/2.0/repositories/ws/repo/commits",
       "POST /repositories/{workspace}/{repo_slug}/commits"},
      {"post", "/2.0/repositories/ws/repo/commits/main",
       "POST /repositories/{workspace}/{repo_slug}/commits/{revision}"},
      {"GET", "/2.0/repositories/w%20s/re%2Dpo", "GET /repositories/{workspace}/{repo_slug}"},
      {"DELETE", "/2.0/repositories/ws/repo/refs/branches/feature",
       "DELETE /repositories/{workspace}/{repo_slug}/refs/branches/{name}"},
      {"GET", "/2.0/workspaces/ws/pipelines-config/identity/oidc/.well-known/openid-configuration",
       "GET "
       "/workspaces/{workspace}/pipelines-config/identity/oidc/.well-known/openid-configuration"},
      {"GET", "/2.0/repositories/ws/repo/pullrequests/7/conflicts",
       "GET /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/conflicts"},
      {"GET", "/2.0/repositories/ws/repo/src/main/a/b", nullptr},  // a parameter never spans a "/"
      {"GET", "/2.0/nothing/here", nullptr},
      {"GET", "/2.0/user%zz", nullptr},
      // Dot segments and escaped slashes never fill a parameter: after
      // normalisation by a hop they name another route.
      {"POST", "/2.0/repositories/ws/repo/commits/..", nullptr},
      {"POST", "/2.0/repositories/ws/repo/commits/%2E%2e", nullptr},
      {"GET", "/2.0/repositories/ws/./pullrequests", nullptr},
      {"GET", "/2.0/repositories/ws/repo%2Fx", nullptr},
      {"GET", "/2.0/repositories/ws/repo%2fx/pullrequests", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto got = Match(c.method, c.path);
    if (c.want == nullptr) {
      // The streamed got->id is evaluated only when the expectation fails, which is when got holds
      // a value.
      EXPECT_FALSE(got.has_value()) << got->id;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->id, c.want);
    }
  }
}

TEST(Match, EveryTemplateMatchesItself) {
  // Filling each parameter with a plain word must give back the operation or
  // one that outranks it (fewer parameters or more literal text).
  for (const Operation& op : All()) {
    // Only the brace groups are replaced and literal text around them stays, so
    // "{repo_name}-issues-{task_id}.zip" becomes "x1-issues-x1.zip".
    std::string concrete = "/2.0" + std::regex_replace(op.path, std::regex(R"(\{[^{}]*\})"), "x1");
    auto got = Match(op.method, concrete);
    ASSERT_TRUE(got.has_value()) << op.id;
    EXPECT_EQ(got->method, op.method);
    if (got->id != op.id) {
      // Each parameter opens one brace, so counting "{" counts the parameters of a template.
      auto count = [](const std::string& p) { return std::count(p.begin(), p.end(), '{'); };
      // Equal counts pass, since the literal text that may then decide is not compared here.
      EXPECT_LE(count(got->path), count(op.path)) << op.id << " matched " << got->id;
    }
  }
}

TEST(Catalogue, FromDocumentRefusesBrokenRows) {
  // The keys "extra" and "future" are unknown and must be ignored. The rows stand in the order /b,
  // /a/{x}, so finding /a/{x} first below shows that loading sorts them.
  auto ok = Catalogue::FromDocument(
      R"({"schema_version":"x","extra":1,"items":[{"id":"GET /b","method":"GET","path":"/b","summary":"b","tags":["T"],"future":true},
          {"id":"GET /a/{x}","method":"GET","path":"/a/{x}","summary":"a","tags":["T"],"parameters":[{"name":"x","in":"path","required":true}]}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(ok->All().size(), 2u);
  EXPECT_EQ(ok->All()[0].id, "GET /a/{x}");
  EXPECT_TRUE(ok->Match("GET", "/2.0/a/1").has_value());

  // In order: an identifier that differs from its method and path, a repeated identifier, a path
  // without its leading slash, items that are not an array, and text that breaks off.
  for (
      const char* doc : {
          R"({"items":[{"id":"GET /a","method":"GET","path":"/b"}]})",
          R"({"items":[{"id":"GET /a","method":"GET","path":"/a"},{"id":"GET /a","method":"GET","path":"/a"}]})",
          R"({"items":[{"id":"GET a","method":"GET","path":"a"}]})",
          R"({"items":{}})",
          R"({"items":[)",
      }) {
    EXPECT_FALSE(Catalogue::FromDocument(doc).has_value()) << doc;
  }
}

// Such a row is accepted on loading, yet its template matches neither its own literal text nor a
// path with the segment filled in.
TEST(Catalogue, UnclosedBraceNeverMatches) {
  auto c =
      Catalogue::FromDocument(R"({"items":[{"id":"GET /a/{x","method":"GET","path":"/a/{x"}]})");
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->Match("GET", "/2.0/a/{x").has_value());
  EXPECT_FALSE(c->Match("GET", "/2.0/a/y").has_value());
}

}  // namespace
}  // namespace quinda::spec

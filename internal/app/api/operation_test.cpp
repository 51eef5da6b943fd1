/*
 * Checks how a catalogue operation and name=value strings become a path and query, and how an
 * assembled request is compared with what the catalogue describes. Most operations are looked up
 * by id, so the results depend on the catalogue's entries for the two ids below. Errors are
 * compared whole, so a changed code or message text fails here.
 */
#include "internal/app/api/operation.hpp"

#include <gtest/gtest.h>

#include "internal/app/app_testing.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

// The ids serve twice: as the lookup key and as the end of the expected finding texts.
const char* kList = "GET /repositories/{workspace}/{repo_slug}/pullrequests";
// Unlike kList, this operation requires a body and accepts JSON, which the body cases below rely
// on.
const char* kComment =
    "POST /repositories/{workspace}/{repo_slug}/pullrequests/{pull_request_id}/comments";

// EXPECT_TRUE does not end the test, so an unknown id is reported and the empty operation avoids
// dereferencing a missing result.
spec::Operation op(const char* id) {
  auto found = spec::Find(id);
  EXPECT_TRUE(found) << id;
  return found ? *found : spec::Operation{};
}

template <class T>
Failure operationFailure(const Result<T>& r) {
  // Success gives the default Failure, so a test that expects an error fails on the comparison and
  // never reads an error that is not there.
  if (r) return {};
  return FailureOf(Status(Fail(r.error())));
}

// The template has no `state` placeholder, so that parameter moves to the query and joins `q`.
TEST(BindOperation, FillsPathAndSendsTheRestAsQuery) {
  auto b = bindOperation(op(kList), {"workspace=ws", "repo_slug=repo", "state=OPEN"}, {"q=x"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "/2.0/repositories/ws/repo/pullrequests");
  EXPECT_EQ(b->query, (apiQueryValues{{"state", {"OPEN"}}, {"q", {"x"}}}));
}

// The slash in `a/b c` becomes %2F, so a value cannot add a segment. Braces in a value are encoded
// as well and not taken for another placeholder.
TEST(BindOperation, ValuesStayInsideOneSegment) {
  auto b = bindOperation(op(kList), {"workspace=a/b c", "repo_slug={x}"}, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "/2.0/repositories/a%2Fb%20c/%7Bx%7D/pullrequests");
}

// `one` fills the placeholder. `two` is left over and comes before `three`, because remaining
// parameters precede the query list under a shared name.
TEST(BindOperation, RepeatedParameterFillsFirstAndQueriesTheRest) {
  auto b = bindOperation(op(kList), {"workspace=ws", "repo_slug=one", "repo_slug=two"},
                         {"repo_slug=three"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, "/2.0/repositories/ws/one/pullrequests");
  EXPECT_EQ(b->query, (apiQueryValues{{"repo_slug", {"two", "three"}}}));
}

// An unfilled placeholder gives `invalid_param`, while an entry that is not name=value gives
// `invalid_parameter`: `workspace` lacks the equals sign and `=x` lacks the name.
TEST(BindOperation, Failures) {
  EXPECT_EQ(operationFailure(bindOperation(op(kList), {"workspace=ws"}, {})),
            (Failure{"invalid_param", "param: missing path parameter repo_slug", 2}));
  EXPECT_EQ(operationFailure(bindOperation(op(kList), {"workspace"}, {})),
            (Failure{"invalid_parameter", "parameter: expected name=value", 2}));
  EXPECT_EQ(operationFailure(bindOperation(op(kList), {"workspace=ws", "repo_slug=r"}, {"=x"})),
            (Failure{"invalid_parameter", "parameter: expected name=value", 2}));
  // `workspace` is supplied, so the error comes from the unclosed brace and not from a missing
  // value.
  spec::Operation broken = op(kList);
  broken.path = "/repositories/{workspace";
  EXPECT_EQ(operationFailure(bindOperation(broken, {"workspace=ws"}, {})),
            (Failure{"invalid_operation", "operation: malformed path template", 2}));
}

TEST(ValidateOperationInput, FindingsInWarnAndStrict) {
  // Range passes without a finding although X-Trace does not. Media types are matched without
  // regard to case or parameters, so `Application/JSON; charset=utf-8` counts as JSON.
  struct Case {
    const char* name;
    const char* id;
    apiQueryValues query;
    apiHeaders headers;
    std::string body;
    std::vector<std::string> warnings;
  } cases[] = {
      {"described query", kList, {{"state", {"OPEN"}}}, {}, "", {}},
      {"undescribed query",
       kList,
       {{"bogus", {"1"}}},
       {},
       "",
       {std::string("query parameter bogus is not described for ") + kList}},
      {"range only", kList, {}, {{"Range", {"bytes=0-1"}}}, "", {}},
      {"other header",
       kList,
       {},
       {{"X-Trace", {"1"}}},
       "",
       {std::string("header X-Trace is not described for ") + kList}},
      {"json body where none is described",
       kList,
       {},
       {{"Content-Type", {"application/json"}}},
       "{}",
       {std::string("request body uses application/json, which is not described for ") + kList}},
      {"form body for json",
       kComment,
       {},
       {{"Content-Type", {"application/x-www-form-urlencoded"}}},
       "a=1",
       {std::string("request body uses application/x-www-form-urlencoded, which is not described "
                    "for ") +
        kComment}},
      {"json with parameters",
       kComment,
       {},
       {{"Content-Type", {"Application/JSON; charset=utf-8"}}},
       "{}",
       {}},
      {"body without type",
       kComment,
       {},
       {},
       "{}",
       {std::string("request body uses no content type, which is not described for ") + kComment}},
      {"missing required body",
       kComment,
       {},
       {},
       "",
       {std::string("pinned OpenAPI requires a request body for ") + kComment}},
  };
  // Each case runs in all three modes: warn returns the findings as a value, strict fails with the
  // first of them, and off returns an empty list even where the others object.
  for (const auto& c : cases) {
    auto warn = validateOperationInput(c.query, c.headers, c.body, "warn", op(c.id));
    ASSERT_TRUE(warn) << c.name;
    EXPECT_EQ(*warn, c.warnings) << c.name;
    auto strict = validateOperationInput(c.query, c.headers, c.body, "strict", op(c.id));
    if (c.warnings.empty()) {
      EXPECT_TRUE(strict) << c.name;
    } else {
      EXPECT_EQ(operationFailure(strict), (Failure{"openapi_validation_failed", c.warnings[0], 2}))
          << c.name;
    }
    auto off = validateOperationInput(c.query, c.headers, c.body, "off", op(c.id));
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->empty()) << c.name;
  }
}

// The operation is built by hand, so the test does not depend on the catalogue. X-Must is sent
// with an empty value and still counts as missing, and the query finding precedes the header one.
TEST(ValidateOperationInput, RequiredQueryAndHeaderParameters) {
  spec::Operation o;
  o.id = "GET /things";
  o.parameters = {{"Need", "query", true}, {"X-Must", "header", true}};
  auto w = validateOperationInput({}, {{"X-Must", {""}}}, "", "warn", o);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<std::string>{"pinned OpenAPI requires query parameter Need",
                                          "pinned OpenAPI requires header X-Must"}));
  auto ok = validateOperationInput({{"Need", {"1"}}}, {{"X-Must", {"v"}}}, "", "warn", o);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
}

}  // namespace
}  // namespace quinda::app

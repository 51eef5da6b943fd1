/*
 * Pins the error code that each review input rule yields, with an empty string standing for
 * acceptance. Tables of cases pair an input with its expected code, and the helpers build a valid
 * snapshot and turn a Status into that code. Each limit is tried on both sides of its bounds, so a
 * shifted comparison fails a named case. The last test covers the separate id check of the tool
 * inputs. No case calls a server; the validators run directly on structs.
 */
#include "internal/app/mcp/records/review_input.hpp"

#include <gtest/gtest.h>

#include "internal/app/mcp/records/tools.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::app {
namespace {

// The defaults satisfy every schema rule, so a case changes just the part under test. The hash
// fills both source and destination, so a bad one breaks both fields at once.
reviewSnapshot snap(std::string hash = "0123456789ab", int64_t pr = 7) {
  return {"quinda.review-snapshot.v1", "{11111111-2222-3333-4444-555555555555}", pr, hash, hash};
}

// A failing Status must carry a clierr error, because the result of Find is dereferenced. The
// codes are the field name after "invalid_", so a failure on "offset" reads as "invalid_offset".
std::string statusCode(const Status& s) {
  return s ? "" : clierr::Find(s.error())->Code;
}

TEST(ReviewInput, ContextAndDiffReads) {
  // The validators run while this table is built, and the loop only compares. The doubled braces
  // of boundedPRInput are needed because its fields sit in a base class. The snapshot of PR 9
  // passes for a diff of PR 7, since that read does not compare the two ids, and prInput{-1}
  // passes because it falls to the template that accepts other records.
  struct Case {
    std::string name;
    Status got;
    std::string want;
  } cases[] = {
      {"context limit 16383", validateReviewReadInput(reviewContextInput{{}, 7, 0, 16383}),
       "invalid_limit"},
      {"context limit 16384", validateReviewReadInput(reviewContextInput{{}, 7, 0, 16384}), ""},
      {"context limit 1048576", validateReviewReadInput(reviewContextInput{{}, 7, 0, 1048576}), ""},
      {"context limit 1048577", validateReviewReadInput(reviewContextInput{{}, 7, 0, 1048577}),
       "invalid_limit"},
      {"context limit -1", validateReviewReadInput(reviewContextInput{{}, 7, 0, -1}), ""},
      {"context offset", validateReviewReadInput(reviewContextInput{snap(), 7, 5, 0}),
       "invalid_offset"},
      {"context pr 0", validateReviewReadInput(reviewContextInput{{}, 0, 0, 0}), "invalid_offset"},
      {"diff limit 1", validateReviewReadInput(boundedPRInput{{{}, 7, 0, 1}}), ""},
      {"diff limit 0", validateReviewReadInput(boundedPRInput{{{}, 7, 0, 0}}), "invalid_range"},
      {"diff limit 1048577", validateReviewReadInput(boundedPRInput{{{}, 7, 0, 1048577}}),
       "invalid_range"},
      {"diff offset -1", validateReviewReadInput(boundedPRInput{{{}, 7, -1, 10}}), "invalid_range"},
      {"diff offset 1 alone", validateReviewReadInput(boundedPRInput{{{}, 7, 1, 10}}),
       "invalid_snapshot"},
      {"diff other PR's snapshot",
       validateReviewReadInput(boundedPRInput{{snap("0123456789ab", 9), 7, 1, 10}}), ""},
      {"hash of 11", validateReviewReadInput(boundedPRInput{{snap("0123456789a"), 7, 0, 10}}),
       "invalid_snapshot"},
      {"hash of 64",
       validateReviewReadInput(boundedPRInput{{snap(std::string(64, 'a')), 7, 0, 10}}), ""},
      {"hash of 65",
       validateReviewReadInput(boundedPRInput{{snap(std::string(65, 'a')), 7, 0, 10}}),
       "invalid_snapshot"},
      {"upper-case hash", validateReviewReadInput(boundedPRInput{{snap("0123456789AB"), 7, 0, 10}}),
       "invalid_snapshot"},
      {"other input", validateReviewReadInput(prInput{-1}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(statusCode(c.got), c.want) << c.name;
}

TEST(ReviewInput, ComponentRead) {
  // Returns a request for PR 7 that is valid for any documented component; the variants below each
  // change one field, so the expected code can only come from that change.
  auto in = [](std::string component) {
    reviewComponentInput r;
    r.pull_request_id = 7;
    r.snapshot = snap();
    r.component = std::move(component);
    return r;
  };
  reviewComponentInput otherPR = in("files");
  otherPR.snapshot->pull_request_id = 8;
  reviewComponentInput diffPaged = in("diff");
  diffPaged.page_size = 5;
  reviewComponentInput descPaged = in("description");
  descPaged.page_size = 5;
  reviewComponentInput oneComment = in("comments");
  oneComment.comment_id = 3;
  reviewComponentInput pathOnFiles = in("files");
  pathOnFiles.path = "a";
  // A diff read selects by path and offset only; the selections of the
  // collections are refused, so a comment is never read as a diff.
  reviewComponentInput diffOfAComment = in("diff");
  // The id is positive, so the refusal comes from the diff rule and not from the id's own range.
  diffOfAComment.comment_id = 3;
  reviewComponentInput diffAtACursor = in("diff");
  // The text need not be a real cursor: diff is refused for having one before it would be decoded,
  // hence invalid_component and not a cursor error.
  diffAtACursor.cursor = "x";
  struct Case {
    std::string name;
    reviewComponentInput input;
    std::string want;
  } cases[] = {
      {"files", in("files"), ""},
      {"unknown component", in("blame"), "invalid_component"},
      {"snapshot of another PR", otherPR, "invalid_snapshot"},
      {"paged diff", diffPaged, "invalid_component"},
      {"paged description", descPaged, "invalid_component"},
      {"one comment", oneComment, ""},
      {"path on files", pathOnFiles, "invalid_component"},
      {"diff naming a comment", diffOfAComment, "invalid_component"},
      {"diff at a cursor", diffAtACursor, "invalid_component"},
  };
  // Here the table holds inputs and the call goes through the overload, which covers the
  // forwarding to validateReviewComponent too.
  for (const Case& c : cases)
    EXPECT_EQ(statusCode(validateReviewReadInput(c.input)), c.want) << c.name;
}

// The ids an input names are positive before anything is sent; an optional
// one left out reads as 0.
TEST(MCPIds, AnInputNamesOnlyPositiveIds) {
  auto pr = [](int64_t id) { return prInput{id}; };
  // The pull request id is set to 1 so that only the comment id can fail.
  auto comment = [](int64_t id) {
    resourceAuthoringInput in;
    in.pull_request_id = 1;
    in.comment_id = id;
    return in;
  };
  EXPECT_EQ(statusCode(validateMCPIds(pr(1))), "");
  EXPECT_EQ(statusCode(validateMCPIds(pr(0))), "invalid_pull_request_id");
  EXPECT_EQ(statusCode(validateMCPIds(pr(-1))), "invalid_pull_request_id");
  // Zero is what an omitted optional id reads as, so it passes here, while the required pull
  // request id refuses it above.
  EXPECT_EQ(statusCode(validateMCPIds(comment(0))), "");
  EXPECT_EQ(statusCode(validateMCPIds(comment(-1))), "invalid_comment_id");
  // Inputs left at their defaults pass, as do those that name no id.
  EXPECT_EQ(statusCode(validateMCPIds(mcpListInput{})), "");
  EXPECT_EQ(statusCode(validateMCPIds(emptyInput{})), "");
}

}  // namespace
}  // namespace quinda::app

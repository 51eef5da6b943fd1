/*
 * Feeds small JSON records to the field readers and compares the exact text they return. Records
 * that differ in one type or one missing key pin down which source a reader prefers and when it
 * gives up. The table tests print the JSON of a failing row, as the loop's line number alone would
 * not identify it.
 */
#include "internal/output/fields.hpp"

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"

namespace quinda::output {
namespace {

// A text that does not parse is recorded as a failure without ending the test; returning a default
// value avoids dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(PathText, TextsAndNumbersOnly) {
  json::Value r = parse(R"({"a":{"b":"x","n":12.50,"t":true,"o":{},"z":null},"s":" pad "})");
  EXPECT_EQ(pathText(r, {"a", "b"}), "x");
  EXPECT_EQ(pathText(r, {"a", "n"}), "12.50");
  EXPECT_EQ(pathText(r, {"a", "t"}), "");
  EXPECT_EQ(pathText(r, {"a", "o"}), "");
  EXPECT_EQ(pathText(r, {"a", "z"}), "");
  // The value at a, b is a text, so there is nothing to step into.
  EXPECT_EQ(pathText(r, {"a", "b", "c"}), "");
  EXPECT_EQ(pathText(r, {"missing"}), "");
  EXPECT_EQ(pathText(r, {"s"}), " pad ");
}

TEST(Status, Cases) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Several rows turn on type: deleted as the text "true" does not count, resolution as {} or 0
  // does, and a number as the state's name is shown as text. The last row fixes the order of the
  // parts.
  const Case cases[] = {
      {R"({"state":"OPEN"})", "OPEN"},
      {R"({"state":{"name":"COMPLETED","result":{"name":"SUCCESSFUL"}}})",
       "COMPLETED / SUCCESSFUL"},
      {R"({"state":{"name":"COMPLETED"}})", "COMPLETED / result unavailable"},
      {R"({"state":{"name":"IN_PROGRESS","stage":{"name":"RUNNING"}}})", "IN_PROGRESS / RUNNING"},
      {R"({"state":{"stage":{"name":"PAUSED"}}})", "PAUSED"},
      {R"({"deleted":true})", "Deleted"},
      {R"({"deleted":"true"})", "State unavailable"},
      {R"({"resolution":{}})", "Resolution recorded"},
      {R"({"resolution":null})", "State unavailable"},
      {R"({"state":"RESOLVED","pending":true})", "RESOLVED / Pending"},
      {R"({})", "State unavailable"},
      {R"({"state":{"name":"IN\n\tPROGRESS"}})", "IN PROGRESS"},
      {R"({"state":{"name":7}})", "7"},
      {R"({"state":"OPEN","deleted":true,"resolution":0,"pending":true})",
       "OPEN / Deleted / Resolution recorded / Pending"},
  };
  for (const auto& c : cases) EXPECT_EQ(status(parse(c.json)), c.want) << c.json;
}

TEST(RunLabel, Cases) {
  EXPECT_EQ(runLabel("step", parse(R"({"build_number":3})")), "Step");
  EXPECT_EQ(runLabel("pipeline", parse(R"({"build_number":42})")), "Build #42");
  EXPECT_EQ(runLabel("pipeline", parse(R"({})")), "Pipeline");
}

TEST(Author, OwnerKeyAndOrder) {
  // The user's empty display_name must be passed over for the nickname, and the creator must not
  // be used for a comment.
  json::Value r = parse(
      R"({"creator":{"display_name":"Task Author"},"user":{"display_name":"","nickname":"nick"}})");
  EXPECT_EQ(author("task", r), "Task Author");
  EXPECT_EQ(author("comment", r), "nick");
  EXPECT_EQ(author("comment", parse(R"({"user":{"uuid":"{u}"}})")), "{u}");
  // A task looks only at the creator, so the user's uuid does not stand in.
  EXPECT_EQ(author("task", parse(R"({"user":{"uuid":"{u}"}})")), "");
}

TEST(BranchNames, BothOrNothing) {
  EXPECT_EQ(branchNames(parse(
                R"({"source":{"branch":{"name":"f"}},"destination":{"branch":{"name":"main"}}})")),
            "f -> main");
  EXPECT_EQ(branchNames(parse(R"({"source":{"branch":{"name":"f"}}})")), "");
}

TEST(TargetName, Cases) {
  struct Case {
    const char* json;
    const char* want;
  };
  // A pull request id replaces the branch but keeps the commit, and a ref_type without a ref_name
  // is dropped. In the JSON fallback, type comes before z because keys are sorted, and < stays
  // unescaped.
  const Case cases[] = {
      {R"({"target":{"ref_type":"branch","ref_name":"main","commit":{"hash":"abc"}}})",
       "branch main abc"},
      {R"({"target":{"ref_type":"branch","ref_name":"f","pullrequest":{"id":7},"commit":{"hash":"abc"}}})",
       "PR #7 abc"},
      {R"({"target":{"ref_type":"branch","commit":{"hash":"abc"}}})", "abc"},
      {R"({"target":{"ref_name":"main","selector":{"pattern":"deploy-*"}}})",
       "main (custom: deploy-*)"},
      {R"({"target":{"selector":{"pattern":"p"}}})", "(custom: p)"},
      {R"({"target":{"z":1,"type":"x<y"}})", R"({"type":"x<y","z":1})"},
      {R"({"target":null})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(targetName(parse(c.json)), c.want) << c.json;
}

TEST(CommentContext, ReplyAndInline) {
  // Starting from existing text shows that the lines are appended. The JSON prints path before to,
  // though the record has them the other way round.
  std::string out = "x\n";
  commentContext(out, parse(R"({"parent":{"id":5},"inline":{"to":3,"path":"a.c"}})"));
  EXPECT_EQ(out, "x\nReply to comment #5\nInline location: {\"path\":\"a.c\",\"to\":3}\n");
  std::string none;
  commentContext(none, parse(R"({"inline":null})"));
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace quinda::output

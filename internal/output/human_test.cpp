/*
 * Pins the exact text of the human pages by sending small JSON records through Writer::Result and
 * comparing what reaches Out and Err byte for byte. Most tests go through render, which captures
 * both streams in string sinks; the wrapping and failure tests build their own Writer, on a
 * pseudo-terminal and on a sink that refuses writes. Expected pages are put together from shared
 * pieces (header, list footer, closing hint), so a change to one of those sentences is made in one
 * place. The cases cover pull requests, tasks, comments, pipeline runs and steps, then the generic
 * view used when data does not fit them, paging sentences and warnings.
 */
#include "internal/output/human.hpp"

#include <gtest/gtest.h>

#include "internal/json/parse.hpp"
#include "internal/output/terminal_testing.hpp"

namespace quinda::output {
namespace {

// Text that does not parse is reported as a test failure and replaced by a default value.
// ASSERT_TRUE cannot be used here, as it needs a function returning void.
json::Value parseJSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The leading line feed makes the empty line that sets the hint apart from whatever comes before
// it, so expected bodies end with a single line feed of their own.
const std::string kHint = "\nUse --output json for all fields.\n";
// Expected only below a list that has items and is shown by its own presentation: neither an empty
// list nor a list in the generic view carries it. It stands before the paging sentence and the
// hint.
const std::string kListFooter =
    "\nList text is a preview; details and JSON contain the full content.\n";

// What one call left on each stream. errWrites is kept apart from the text because joined output
// cannot show whether two warnings went out in one write or two.
struct Page {
  std::string out;
  std::string err;
  int errWrites = 0;
};

// Renders data as the result of command and returns both streams. The status and the number of
// writes to Out are checked here, so each test that calls it also proves that its page succeeded
// and went out in one piece.
Page render(std::string_view mode, std::string_view command, std::string_view data,
            model::Context ctx = {}, std::optional<model::Page> page = std::nullopt,
            std::vector<std::string> warnings = {}) {
  auto out = std::make_shared<StringSink>();
  auto err = std::make_shared<StringSink>();
  Writer w{out, err, std::string(mode), false};
  Status s = w.Result(command, ctx, parseJSON(data), page, warnings);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  EXPECT_EQ(out->writes(), 1) << "one write for the whole page";
  return {out->str(), err->str(), err->writes()};
}

// The fields are given by position: the first appears as the login and the second as the
// repository, while the page prints the repository first. kHeader must change along with these
// values.
const model::Context kFullContext{"work", "ws/repo", "{1234}", {}};
const std::string kHeader = "Repository: ws/repo\nLogin: work\nRepository ID: {1234}\n\n";

// The first record carries a source commit and the second has none. Neither list form shows
// commits, so the two records must come out in the same shape.
const char* kPullRequests = R"([
  {"id": 1, "title": "Add feature", "state": "OPEN",
   "source": {"branch": {"name": "feature"}, "commit": {"hash": "aaa"}},
   "destination": {"branch": {"name": "main"}}},
  {"id": 2, "title": "Fix bug", "state": "MERGED",
   "source": {"branch": {"name": "fix"}}, "destination": {"branch": {"name": "main"}}}
])";

// An empty line separates two records but does not follow the last one; the empty line before the
// footer comes from kListFooter itself.
TEST(PullRequestPages, ListInText) {
  Page p = render("text", "pr.list", kPullRequests, kFullContext, model::Page{});
  EXPECT_EQ(p.out, kHeader +
                       "PR #1  OPEN\n"
                       "Add feature\n"
                       "feature -> main\n"
                       "\n"
                       "PR #2  MERGED\n"
                       "Fix bug\n"
                       "fix -> main\n" +
                       kListFooter +
                       "\n"
                       "Returned: 2. No more pages reported.\n" +
                       kHint);
  EXPECT_EQ(p.err, "");
}

// Each column is as wide as its widest cell plus two spaces: "Add feature" has 11 characters, so
// TITLE takes 13, and "MERGED" has 6, so STATE takes 8. The last column is not padded.
TEST(PullRequestPages, ListInTable) {
  Page p = render("table", "pr.list", kPullRequests, kFullContext, model::Page{});
  EXPECT_EQ(p.out, kHeader +
                       "ID  STATE   TITLE        BRANCHES\n"
                       "1   OPEN    Add feature  feature -> main\n"
                       "2   MERGED  Fix bug      fix -> main\n" +
                       kListFooter +
                       "\n"
                       "Returned: 2. No more pages reported.\n" +
                       kHint);
}

TEST(PullRequestPages, DetailSanitisesDescriptionAndKeepsTitleOnOneLine) {
  const char* pr = R"({"id": 42, "title": "Two\nlines", "state": "OPEN",
    "description": "First\n\u001b]0;evil\u0007Second\u001b[2J",
    "source": {"branch": {"name": "feature"}, "commit": {"hash": "aaa111"}},
    "destination": {"branch": {"name": "main"}, "commit": {"hash": "bbb222"}},
    "links": {"html": {"href": "https://bitbucket.org/ws/repo/pull-requests/42"}}})";
  // The title's line feed becomes a space, as a heading field must stay on one line, while the
  // description keeps its own. Each terminal sequence is replaced as a whole by one visible escape
  // symbol, so "0;evil" disappears along with the sequence that held it.
  const std::string want =
      "PR #42  OPEN\n"
      "Title: Two lines\n"
      "Source branch: feature\n"
      "Destination branch: main\n"
      "Source commit: aaa111\n"
      "Destination commit: bbb222\n"
      "\n"
      "Description:\n"
      "First\n"
      "\xE2\x90\x9BSecond\xE2\x90\x9B\n"
      "URL: https://bitbucket.org/ws/repo/pull-requests/42\n" +
      kHint;
  // A detail page has a single form: "table" changes lists, not the view of one fitting record.
  EXPECT_EQ(render("text", "pr.view", pr).out, want);
  EXPECT_EQ(render("table", "pr.view", pr).out, want);
}

TEST(TaskPages, DetailAndList) {
  const char* task = R"({"id": 3, "state": "UNRESOLVED", "creator": {"display_name": "Ann"},
    "content": {"raw": "Do it\nnow"}, "links": {"html": {"href": "https://b/t/3"}}})";
  // The detail keeps the line break inside the task's text; the list further down joins the same
  // text into "Do it now".
  EXPECT_EQ(render("text", "pr.task.get", task).out,
            "Task #3  UNRESOLVED\n"
            "Author: Ann\n"
            "\n"
            "Do it\n"
            "now\n"
            "URL: https://b/t/3\n" +
                kHint);
  // A task whose content is null still fits.
  EXPECT_EQ(render("text", "pr.task.get", R"({"id": 4, "state": "RESOLVED", "content": null})").out,
            "Task #4  RESOLVED\n\nNo text supplied.\n" + kHint);

  const char* tasks = R"([
    {"id": 3, "state": "UNRESOLVED", "creator": {"display_name": "Ann"}, "content": {"raw": "Do it\nnow"}},
    {"id": 4, "state": "RESOLVED", "content": {"raw": null}}])";
  // Without a creator the "By:" line is dropped, but an empty text still takes its line. The
  // second task therefore ends in an empty line, and the footer adds another.
  EXPECT_EQ(render("text", "pr.task.list", tasks).out,
            "Task #3  UNRESOLVED\n"
            "By: Ann\n"
            "Do it now\n"
            "\n"
            "Task #4  RESOLVED\n"
            "\n" +
                kListFooter + kHint);
  // Empty cells before the last column are still padded. After "RESOLVED" come 4 spaces to fill
  // STATE (10 + 2 wide) and 8 for the empty AUTHOR (6 + 2), which gives the 12 trailing spaces.
  EXPECT_EQ(render("table", "pr.task.list", tasks).out,
            "ID  STATE       AUTHOR  TEXT\n"
            "3   UNRESOLVED  Ann     Do it now\n"
            "4   RESOLVED            \n" +
                kListFooter + kHint);
}

// Has no state, which shows as "State unavailable". The inline object gives "to" before "path" on
// purpose of order: the pages print its keys sorted, with "path" first.
const char* kReply =
    R"({"id": 10, "user": {"display_name": "Bob"}, "content": {"raw": "Looks good"},
  "parent": {"id": 9}, "inline": {"to": 12, "path": "src/a.c"}})";

TEST(CommentPages, DetailShowsThreadBeforeText) {
  EXPECT_EQ(render("text", "pr.comment.get", kReply).out,
            "Comment #10  State unavailable\n"
            "Author: Bob\n"
            "Reply to comment #9\n"
            "Inline location: {\"path\":\"src/a.c\",\"to\":12}\n"
            "\n"
            "Looks good\n" +
                kHint);
}

TEST(CommentPages, ListShowsThreadAfterPreview) {
  // The second comment covers the other branches: "deleted" takes the place of the state, the
  // nickname serves when there is no display name, and the absent text leaves an empty line.
  const std::string comments =
      std::string("[") + kReply + R"(, {"id": 11, "deleted": true, "user": {"nickname": "cy"}}])";
  EXPECT_EQ(render("text", "pr.comment.list", comments).out,
            "Comment #10  State unavailable\n"
            "By: Bob\n"
            "Looks good\n"
            "Reply to comment #9\n"
            "Inline location: {\"path\":\"src/a.c\",\"to\":12}\n"
            "\n"
            "Comment #11  Deleted\n"
            "By: cy\n"
            "\n" +
                kListFooter + kHint);
  // The reply and inline lines of the text form share one CONTEXT cell here, joined by a space,
  // since a cell cannot hold a line break.
  EXPECT_EQ(render("table", "pr.comment.list", comments).out,
            "ID  STATE              AUTHOR  TEXT        CONTEXT\n"
            "10  State unavailable  Bob     Looks good  Reply to comment #9 Inline location: "
            "{\"path\":\"src/a.c\",\"to\":12}\n"
            "11  Deleted            cy                  \n" +
                kListFooter + kHint);
}

const char* kRun = R"({"uuid": "{p1}", "build_number": 42,
  "state": {"name": "COMPLETED", "result": {"name": "SUCCESSFUL"}},
  "target": {"ref_type": "branch", "ref_name": "main", "commit": {"hash": "abc123"}},
  "created_on": "2024-01-01T00:00:00Z", "completed_on": "2024-01-01T00:05:00Z",
  "links": {"html": {"href": "https://b/p/42"}}})";

TEST(PipelinePages, DetailForViewAndStatus) {
  // The state reads as name and result joined by " / ", and the target as type, name and commit
  // joined by spaces.
  const std::string want =
      "Build #42  COMPLETED / SUCCESSFUL\n"
      "ID: {p1}\n"
      "Target: branch main abc123\n"
      "Created: 2024-01-01T00:00:00Z\n"
      "Completed: 2024-01-01T00:05:00Z\n"
      "URL: https://b/p/42\n" +
      kHint;
  EXPECT_EQ(render("text", "pipeline.view", kRun).out, want);
  EXPECT_EQ(render("table", "pipeline.status", kRun).out, want);
}

TEST(PipelinePages, ListInTextAndTable) {
  // The second run has no build number, no result and a pull request as its target, so its heading
  // is a bare "Pipeline", its state a single word and its target "PR #7".
  const std::string runs = std::string("[") + kRun +
                           R"(, {"uuid": "{p2}", "state": {"name": "PENDING"},
                               "target": {"pullrequest": {"id": 7}}}])";
  EXPECT_EQ(render("text", "pipeline.list", runs).out,
            "Build #42  COMPLETED / SUCCESSFUL\n"
            "branch main abc123\n"
            "ID: {p1}\n"
            "\n"
            "Pipeline  PENDING\n"
            "PR #7\n"
            "ID: {p2}\n" +
                kListFooter + kHint);
  // Runs and steps share these column titles, hence the double names. The ID comes before the
  // target here, whereas the text form puts it after.
  EXPECT_EQ(render("table", "pipeline.list", runs).out,
            "RUN / STEP  STATE / RESULT          ID    TARGET / NAME\n"
            "Build #42   COMPLETED / SUCCESSFUL  {p1}  branch main abc123\n"
            "Pipeline    PENDING                 {p2}  PR #7\n" +
                kListFooter + kHint);
}

// The state has a stage but no result, so the stage fills the second half of "IN_PROGRESS /
// RUNNING". The build number is present to show that a step's heading does not use it.
const char* kStep = R"({"uuid": "{s1}", "name": "Build and test", "build_number": 9,
  "state": {"name": "IN_PROGRESS", "stage": {"name": "RUNNING"}},
  "started_on": "2024-01-01T00:00:01Z"})";

TEST(StepPages, DetailAndList) {
  // There is no completion time in the record, and the page leaves that line out rather than
  // showing an empty label.
  EXPECT_EQ(render("text", "pipeline.step.get", kStep).out,
            "Step  IN_PROGRESS / RUNNING\n"
            "ID: {s1}\n"
            "Name: Build and test\n"
            "Started: 2024-01-01T00:00:01Z\n" +
                kHint);
  const std::string steps = std::string("[") + kStep + "]";
  EXPECT_EQ(render("text", "pipeline.step.list", steps).out,
            "Step  IN_PROGRESS / RUNNING\n"
            "Build and test\n"
            "ID: {s1}\n" +
                kListFooter + kHint);
  EXPECT_EQ(render("table", "pipeline.step.list", steps).out,
            "RUN / STEP  STATE / RESULT         ID    TARGET / NAME\n"
            "Step        IN_PROGRESS / RUNNING  {s1}  Build and test\n" +
                kListFooter + kHint);
}

TEST(EmptyLists, MessageAndPageCount) {
  for (const char* mode : {"text", "table"}) {
    // An empty list gets its message in place of a table, in both modes. Only this call passes a
    // page record, so only here does the paging sentence appear, with a count of 0.
    EXPECT_EQ(render(mode, "pr.list", "[]", {}, model::Page{}).out,
              "No pull requests returned.\n\nReturned: 0. No more pages reported.\n" + kHint);
    EXPECT_EQ(render(mode, "pipeline.step.list", "[]").out,
              "No Pipeline steps returned.\n" + kHint);
    EXPECT_EQ(render(mode, "pipeline.list", "[]").out, "No Pipeline runs returned.\n" + kHint);
    EXPECT_EQ(render(mode, "pr.comment.list", "[]").out, "No comments returned.\n" + kHint);
    EXPECT_EQ(render(mode, "pr.task.list", "[]").out, "No tasks returned.\n" + kHint);
  }
}

TEST(Fallbacks, ShapesThatDoNotFitUseTheGenericView) {
  struct Case {
    const char* name;
    const char* mode;
    const char* command;
    const char* data;
    // The page without the closing hint, which the loop adds.
    std::string want;
  };
  const Case cases[] = {
      {"pr_id_text", "text", "pr.list", R"([{"id": 1, "title": "a"}, {"id": "2", "title": "b"}])",
       "ID  TITLE\n1   a\n2   b\n"},
      {"pr_title_number", "table", "pr.list", R"([{"id": 1, "title": 5}])", "ID  TITLE\n1   5\n"},
      {"pr_view_without_id", "text", "pr.view", R"({"title": "t"})", "{\n  \"title\": \"t\"\n}\n"},
      {"pr_view_without_id_table", "table", "pr.view", R"({"title": "t"})", "TITLE  t\n"},
      {"run_without_uuid", "text", "pipeline.view", R"({"build_number": 1})",
       "{\n  \"build_number\": 1\n}\n"},
      {"run_state_text", "text", "pipeline.view", R"({"uuid": "{u}", "state": "DONE"})",
       "{\n  \"state\": \"DONE\",\n  \"uuid\": \"{u}\"\n}\n"},
      {"list_not_a_list", "text", "pr.list", R"({"id": 1})", "{\n  \"id\": 1\n}\n"},
      {"comment_raw_number", "text", "pr.comment.get", R"({"id": 1, "content": {"raw": 3}})",
       "{\n  \"content\": {\n    \"raw\": 3\n  },\n  \"id\": 1\n}\n"},
      {"task_content_text", "text", "pr.task.get", R"({"id": 1, "content": "x"})",
       "{\n  \"content\": \"x\",\n  \"id\": 1\n}\n"},
      {"null_data", "text", "pr.view", "null", "null\n"},
      {"null_data_table", "table", "version", "null", "null\n"},
      {"unlisted_command", "text", "pr.views", R"({"id": 1, "state": "OPEN"})",
       "{\n  \"id\": 1,\n  \"state\": \"OPEN\"\n}\n"},
      {"generic_is_sanitised", "text", "other", R"({"t": "a\u001b[31mb"})",
       "{\n  \"t\": \"a\\u001b[31mb\"\n}\n"},
      {"generic_table_is_sanitised", "table", "other", R"({"t": "a\u001b[31mb"})",
       "T  a\xE2\x90\x9B"
       "b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.mode, c.command, c.data).out, c.want + kHint) << c.name;
  }
}

TEST(PullRequestPages, StateObjectStillFits) {
  // A pull request's state may be a text or anything else; only runs and
  // steps need an object there.
  EXPECT_EQ(render("text", "pr.view", R"({"id": 1, "state": "OPEN"})").out,
            "PR #1  OPEN\n" + kHint);
}

TEST(Paging, Sentences) {
  // The page record is built in the loop from what varies: GCC 12 at -O3 takes
  // the strings of records nested in a table's rows for uninitialised.
  struct Case {
    const char* name;
    const char* data;
    bool has_more;
    const char* next_cursor;
    int64_t items;
    std::string want;
  };
  // The cursor is never printed, only whether one exists. For an object the count comes from items
  // and is left out at 0; for a list it is the number of elements, so the last case says 3
  // although items is 9.
  const Case cases[] = {
      {"more_without_cursor", "{}", true, "", 0,
       "{}\n\nMore results are available.\nNo next-page address was supplied.\n"},
      {"more_with_cursor", "{}", true, "c", 0,
       "{}\n\nMore results are available.\nJSON output includes the next-page address.\n"},
      {"object_with_items", R"({"a":1})", false, "", 5,
       "{\n  \"a\": 1\n}\n\nReturned: 5. No more pages reported.\n"},
      {"object_without_items", R"({"a":1})", false, "", 0,
       "{\n  \"a\": 1\n}\n\nNo more pages reported.\n"},
      {"list_counts_its_elements", R"([{"a":1},{"a":2},{"a":3}])", false, "", 9,
       "A\n1\n2\n3\n\nReturned: 3. No more pages reported.\n"},
  };
  for (const auto& c : cases) {
    model::Page page{.has_more = c.has_more, .next_cursor = c.next_cursor, .items = c.items};
    EXPECT_EQ(render("text", "other", c.data, {}, page).out, c.want + kHint) << c.name;
  }
}

TEST(Header, OnlyValuesThatAreSet) {
  // With no context value set, the header goes together with its empty line, and the page starts
  // at the data.
  EXPECT_EQ(render("text", "other", "1").out, "1\n" + kHint);
  EXPECT_EQ(render("text", "other", "1", model::Context{"", "ws/r\x1B[1m", "", {}}).out,
            "Repository: ws/r\xE2\x90\x9B\n\n1\n" + kHint);
}

TEST(Warnings, OneWriteEachOnOneLine) {
  // The line feed inside the first warning becomes a space; otherwise its second half would look
  // like a separate message.
  Page p = render("table", "pr.list", "[]", {}, std::nullopt, {"first\nsecond", "third\x1B[2J"});
  EXPECT_EQ(p.err, "Warning: first second\nWarning: third\xE2\x90\x9B\n");
  EXPECT_EQ(p.errWrites, 2);
}

// Lines break at 80 characters. "Warning: " takes 9 and 14 words with their spaces 69 more, which
// makes 78; a fifteenth word would reach 83. The other 16 words need 79 and fit on the second
// line, and the trailing space of the input is gone.
TEST(Warnings, WrappedToTheTextWidthEvenInTable) {
  std::string warning;
  for (int i = 0; i < 30; ++i) warning += "word ";
  Page p = render("table", "other", "1", {}, std::nullopt, {warning});
  EXPECT_EQ(p.err,
            "Warning: word word word word word word word word word word word word word word\n"
            "word word word word word word word word word word word word word word word word\n");
}

TEST(Wrapping, TextPresentationsWrapToTheTerminal) {
  // 40 columns is narrow enough to break the 52-character title yet exactly holds "List text is a
  // preview; details and JSON". The space after that phrase is the first character beyond the
  // limit, where a break is still allowed.
  testing::PseudoTerminal pty(40);
  ASSERT_TRUE(pty.ok());
  auto err = std::make_shared<StringSink>();
  // "auto" is expected to choose the text form on a terminal and to take the line width from it.
  Writer w{std::make_shared<FdSink>(pty.slave()), err, "auto", false};
  const char* prs = R"([{"id": 1, "state": "OPEN",
    "title": "A rather long pull request title that needs wrapping"}])";
  ASSERT_TRUE(w.Result("pr.list", {}, parseJSON(prs), model::Page{}));
  // Both writers share this terminal, so each page is drained before the next is written;
  // otherwise the two would run together.
  EXPECT_EQ(pty.Drain(),
            "PR #1  OPEN\n"
            "A rather long pull request title that\n"
            "needs wrapping\n"
            "\n"
            "List text is a preview; details and JSON\n"
            "contain the full content.\n"
            "\n"
            "Returned: 1. No more pages reported.\n"
            "\n"
            "Use --output json for all fields.\n");

  // Tables and the generic view are never wrapped.
  Writer table{std::make_shared<FdSink>(pty.slave()), err, "table", false};
  // The table cuts the title to 50 characters, 49 of its own and the ellipsis, instead of wrapping
  // it. The footer also stays on one line here, although it is longer than the terminal is wide.
  ASSERT_TRUE(table.Result("pr.list", {}, parseJSON(prs)));
  EXPECT_EQ(pty.Drain(),
            "ID  STATE  TITLE                                               BRANCHES\n"
            "1   OPEN   A rather long pull request title that needs wrapp\xE2\x80\xA6  \n" +
                kListFooter + kHint);
  // This goes through the text writer again, so the unbroken line shows that generic JSON is
  // exempt from wrapping in that mode too.
  ASSERT_TRUE(
      w.Result("other", {},
               parseJSON(R"({"long": "a rather long text value that is never wrapped at all"})")));
  EXPECT_EQ(
      pty.Drain(),
      "{\n  \"long\": \"a rather long text value that is never wrapped at all\"\n}\n" + kHint);
}

TEST(Failures, FailedPageWriteSkipsWarnings) {
  // Refuses each write, standing for an output whose reader has gone.
  class Failing final : public Sink {
   public:
    Result<std::size_t> Write(std::string_view) override { return Fail("broken pipe"); }
  };
  auto err = std::make_shared<StringSink>();
  Writer w{std::make_shared<Failing>(), err, "text", false};
  Status s = w.Result("other", {}, json::Value::Int(1), std::nullopt, {"w"});
  // Must stop the test on success, because the next line reads the error, which exists only on
  // failure.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "broken pipe");
  // The warning "w" was passed in, so an empty Err shows that the failed page ended the call
  // before any warning went out.
  EXPECT_EQ(err->str(), "");
}

}  // namespace
}  // namespace quinda::output

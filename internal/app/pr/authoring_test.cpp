/*
 * Checks how pull-request fields and text are validated, turned into JSON and previewed, by
 * calling the functions directly with no session or request. Failures are compared as whole
 * records of code, message and exit status, so the wording and the order of the problems are fixed
 * here too. Size limits are tested on both sides of the boundary.
 */
#include "internal/app/pr/authoring.hpp"

#include <gtest/gtest.h>

#include "internal/app/shell/guided_setup.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"
#include "tests/support/error_record.hpp"

namespace quinda::app {
namespace {

using testsupport::Failure;
using testsupport::FailureOf;

// Several problems found in one call share this single prefix and are joined with "; " in the
// detail.
Failure Authoring(const std::string& detail) {
  return {"invalid_authoring", "authoring: " + detail, 2};
}

TEST(PRFieldsValidate, CollectsEveryProblemInOrder) {
  using O = std::optional<std::string>;
  // The fields are filled by position: title, source, destination, description. A default Failure
  // as the wanted result means that validation passes.
  struct Case {
    const char* name;
    prFields fields;
    bool create, final;
    Failure want;
  };
  // Neither text is too long alone. Together they are 200000 + 62145 = 262145 bytes, one more than
  // 256 KiB (262144), and the later case drops one byte to land exactly on the limit.
  const std::string big(200000, 't');
  const std::string rest(62145, 'd');
  const Case cases[] = {
      {"empty create",
       {},
       true,
       true,
       Authoring("provide title; provide source; provide destination")},
      {"empty create, not final", {}, true, false, {}},
      {"full create", {O("T"), O("s"), O("main"), std::nullopt}, true, true, {}},
      {"blank title and bad UTF-8 source",
       {O("  "), O("\xff"), O("main"), O("")},
       true,
       true,
       Authoring("title cannot be empty; source must be UTF-8 text")},
      {"empty description is a value",
       {std::nullopt, std::nullopt, std::nullopt, O("")},
       false,
       true,
       {}},
      {"empty title on edit",
       {O(""), std::nullopt, std::nullopt, std::nullopt},
       false,
       true,
       Authoring("title cannot be empty")},
      {"nothing to edit",
       {},
       false,
       true,
       Authoring("provide title, description or destination; no changes were selected")},
      {"nothing to edit yet", {}, false, false, {}},
      {"source on edit",
       {std::nullopt, O("s"), std::nullopt, std::nullopt},
       false,
       true,
       Authoring("source is only available when creating a PR; provide title, description or "
                 "destination; no changes were selected")},
      {"the total counts every field",
       {O(big), std::nullopt, std::nullopt, O(rest)},
       false,
       true,
       Authoring("text must not exceed 256 KiB in total")},
      {"exactly the total",
       {O(big), std::nullopt, std::nullopt, O(rest.substr(1))},
       false,
       true,
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureOf(c.fields.validate(c.create, c.final)), c.want) << c.name;
  }
}

TEST(Payload, SortedKeysOnlyForWhatWasSupplied) {
  prFields f;
  f.Title = "Fix";
  f.Source = "fix-login";
  f.Destination = "main";
  auto body = payload(f, true);
  ASSERT_TRUE(body);
  // The fields were set in the order title, source, destination, but the keys come out sorted, and
  // the unset description has no key.
  EXPECT_EQ(json::Write(*body),
            R"({"destination":{"branch":{"name":"main"}},"source":{"branch":{"name":"fix-login"}},)"
            R"("title":"Fix"})");
  prFields clear;
  clear.Description = "";
  auto cleared = payload(clear, false);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(json::Write(*cleared), R"({"description":""})");
  // payload makes the final check itself, so an edit that selects nothing fails here even if the
  // caller validated only loosely.
  auto none = payload(prFields{}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(FailureOf(Fail(none.error())),
            Authoring("provide title, description or destination; no changes were selected"));
}

TEST(TextPayload, ChecksInOrder) {
  // The blank test does not trim what is sent: the leading space and the newline survive.
  auto body = textPayload(" keep\n");
  ASSERT_TRUE(body);
  EXPECT_EQ(json::Write(*body), R"({"content":{"raw":" keep\n"}})");
  struct Case {
    std::string text;
    std::string detail;
  };
  // The second case is a lead byte without its continuation byte, and the third is one byte over
  // the limit.
  const Case cases[] = {
      {" \n\t", "provide nonempty text with --body or --body-file"},
      {"\xc3", "must be UTF-8 text"},
      {std::string(262145, 'x'), "must not exceed 256 KiB"},
  };
  for (const Case& c : cases) {
    auto r = textPayload(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(FailureOf(Fail(r.error())), (Failure{"invalid_body", "body: " + c.detail, 2}));
  }
  EXPECT_TRUE(textPayload(std::string(262144, 'x')));
}

TEST(AuthoringIDs, PositiveDecimalIntegers) {
  const Failure bad{"invalid_id", "id: PR, comment and task IDs must be positive integers", 2};
  EXPECT_EQ(FailureOf(authoringIDs({"42", "+7", "007"})), Failure{});
  EXPECT_EQ(FailureOf(authoringIDs({})), Failure{});
  // The bad value stands second, after a good one, so checking just the first argument would not
  // pass. The last value has twenty digits and exceeds the unsigned 64-bit range.
  for (const char* arg : {"0", "-1", "abc", "", "1.5", "99999999999999999999"}) {
    EXPECT_EQ(FailureOf(authoringIDs({"42", arg})), bad) << arg;
  }
}

TEST(AuthoringPreview, SimpleAndAdvancedBodies) {
  auto simple = json::Parse(R"({"description":"","destination":{"branch":{"name":"main"}},)"
                            R"("source":{"branch":{"name":"fix  login"}},"title":""})");
  ASSERT_TRUE(simple);
  // The two spaces in the branch name shrink to one, and an empty description is announced as a
  // clearing.
  EXPECT_EQ(authoringPreview("Create pull request", "ws/repo", *simple),
            "Create pull request in ws/repo\nTitle: \nsource: fix login\ndestination: main\n"
            "Description: clear");

  auto advanced =
      json::Parse(R"({"title":"T","reviewers":[],"close_source_branch":true,"a":1,"b":2,"c":3,)"
                  R"("description":"abc","destination":{"branch":{"name":"m","x":1}}})");
  ASSERT_TRUE(advanced);
  // Six keys are not fully previewed: a, b, c, close_source_branch, destination (for its extra x)
  // and reviewers. Four are named and the rest counted, hence "2 more", while the destination's
  // name still gets its own line.
  EXPECT_EQ(authoringPreview("Edit pull request 42", "ws/repo", *advanced),
            "Edit pull request 42 in ws/repo\n"
            "Advanced JSON fields (not fully previewed): a, b, c, close_source_branch; 2 more\n"
            "Title: T\ndestination: m\nDescription: set (3 bytes)");

  auto oddTypes = json::Parse(R"({"title":1,"source":{"branch":{}}})");
  ASSERT_TRUE(oddTypes);
  // A title that is no string and a source without a branch name cannot be shown as lines, so they
  // are listed as advanced fields.
  EXPECT_EQ(authoringPreview("Create pull request", "ws/repo", *oddTypes),
            "Create pull request in ws/repo\n"
            "Advanced JSON fields (not fully previewed): source, title");

  json::Value long_title =
      json::Value::MakeObject({{"title", json::Value::String(std::string(3000, 'x'))}});
  std::string cut = authoringPreview("Create pull request", "ws/repo", long_title);
  EXPECT_LE(cut.size(), 2048u);  // the title line itself is cut to 200 bytes already
  json::Value many = json::Value::MakeObject();
  for (int i = 0; i < 40; ++i) {
    // The letters repeat after 26 keys, so the index at the end keeps the names distinct.
    many.Set("k" + std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i),
             json::Value::Int(i));
  }
  // The repository name alone is over 2048 bytes, so the cap has to hold for the whole preview and
  // not just for its field lines.
  EXPECT_LE(authoringPreview("Create pull request", std::string(3000, 'r'), many).size(), 2048u);
}

TEST(AuthoringLabel, CutsOnACharacterBoundary) {
  std::string e;
  for (int i = 0; i < 300; ++i) e += "\xc3\xa9";
  std::string want;
  // Each character takes two bytes. Of the 200 allowed, three go to the dots, leaving 197: 98
  // characters fill 196, and a 99th would need 198.
  for (int i = 0; i < 98; ++i) want += "\xc3\xa9";
  EXPECT_EQ(authoringLabel(e), want + "...");
  EXPECT_EQ(truncateUTF8(std::string(2049, 'x'), 2048), std::string(2045, 'x') + "...");
  EXPECT_EQ(truncateUTF8("short", 2048), "short");
}

}  // namespace
}  // namespace quinda::app

/*
 * Runs the authoring commands through the command tree with scripted Bitbucket answers, then
 * compares the exact request bodies, the written data and the errors. Many cases also assert that
 * no request was sent or no session opened, which fixes the order of the steps: input, login,
 * policy, confirmation, request. The harness records requests for the length of a test, so a
 * second command's body is found at index 1. Answers must be scripted with On before the command
 * that needs them runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/app/pr/testing.hpp"
#include "internal/httpx/request.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using ::testing::ElementsAre;
using testing::Failure;
using testing::FailureOf;
using testing::kPR42;
using testing::PullRequestJSON;
using testsupport::JSONAnswer;

const std::string kPRCollection = "/2.0/repositories/ws/repo/pullrequests";

// Binary mode writes the bytes as given, which the size and encoding cases depend on. The
// temporary stream is closed at the end of the statement, so the file is complete when a command
// opens it.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// GoogleTest builds a new fixture for each test, so policies, scripted answers, recorded requests
// and files do not carry over from one test to the next.
class AuthoringCommandTest : public ::testing::Test {
 protected:
  Failure RunFailure(std::vector<std::string> args) {
    return FailureOf(h_.RunJSON(std::move(args)));
  }
  std::string SentBody(std::size_t i = 0) const {
    auto reqs = h_.bitbucket.Requests();
    return i < reqs.size() ? reqs[i].body : "<none>";
  }
  // Replaces the app's standard input; call it before the command that is to read the data.
  void Pipe(std::string data) { h_.t.app->In = std::make_shared<StringInput>(std::move(data)); }
  testing::prHarness h_;
  testsupport::TempDir dir_;
};

TEST_F(AuthoringCommandTest, CreateSendsTheSortedBodyOnceWithYes) {
  h_.bitbucket.On("POST", kPRCollection, JSONAnswer(PullRequestJSON()));
  ASSERT_TRUE(h_.RunJSON({"pr", "create", "--title", "Fix login timeout", "--source", "fix-login",
                          "--destination", "main", "--yes"}));
  EXPECT_THAT(h_.bitbucket.Seen(), ElementsAre("POST " + kPRCollection));
  // The flags were given as title, source, destination, but the body has its keys in alphabetical
  // order.
  EXPECT_EQ(SentBody(), R"({"destination":{"branch":{"name":"main"}},)"
                        R"("source":{"branch":{"name":"fix-login"}},"title":"Fix login timeout"})");
  EXPECT_EQ(h_.bitbucket.Requests()[0].headers.Get("Content-Type"), "application/json");
  EXPECT_THAT(h_.Data(),
              ::testing::StartsWith(R"({"outcome":"confirmed","pull_request":{"id":42,)"));
  EXPECT_EQ(h_.Err(), "");  // no preview without a terminal
  ASSERT_EQ(h_.sessions.opened.size(), 1u);
  EXPECT_TRUE(h_.sessions.opened[0].write);
  EXPECT_TRUE(h_.sessions.opened[0].repositoryRequired);
}

TEST_F(AuthoringCommandTest, CreateWithoutYesChecksEverythingAndSendsNothing) {
  EXPECT_EQ(
      RunFailure({"pr", "create", "--title", "T", "--source", "s", "--destination", "main"}),
      (Failure{"confirmation_required", "PR changes require --yes outside a human terminal", 9}));
  EXPECT_EQ(h_.sessions.opened.size(), 1u);  // login loaded and policy checked first
  EXPECT_TRUE(h_.bitbucket.Requests().empty());

  // Here --yes is given, so the missing confirmation cannot be the cause and the refusal must come
  // from the policy.
  h_.sessions.policy = "review-write";
  EXPECT_EQ(RunFailure(
                {"pr", "create", "--title", "T", "--source", "s", "--destination", "main", "--yes"})
                .code,
            "local_policy_denied");
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(AuthoringCommandTest, InputErrorsComeBeforeAnySession) {
  const Failure none{"invalid_authoring",
                     "authoring: provide title, description or destination; no changes were "
                     "selected",
                     2};
  // The two codes come from different checks: the argument rule of `pr edit` refuses 0 before the
  // handler runs, while the parent abc is refused by authoringIDs inside the reply handler.
  EXPECT_EQ(RunFailure({"pr", "edit", "0", "--title", "x"}).code, "invalid_pr-id");
  EXPECT_EQ(RunFailure({"pr", "comment", "reply", "42", "abc", "--body", "x"}).code, "invalid_id");
  EXPECT_EQ(RunFailure({"pr", "edit", "42"}), none);
  EXPECT_EQ(RunFailure({"pr", "edit", "42", "--title", ""}),
            (Failure{"invalid_authoring", "authoring: title cannot be empty", 2}));
  // All missing fields are reported in one message, in the order of the table in
  // prFields::validate.
  EXPECT_EQ(RunFailure({"pr", "create"}),
            (Failure{"invalid_authoring",
                     "authoring: provide title; provide source; provide destination", 2}));
  EXPECT_EQ(
      RunFailure({"pr", "edit", "42", "--input", "-", "--title", "x"}),
      (Failure{"invalid_input", "input: choose JSON --input or simple text options, not both", 2}));
  // x.json is not created by the test: the conflict between the options is what must be reported,
  // not a file that cannot be opened.
  EXPECT_EQ(RunFailure({"pr", "task", "create", "42", "--input", "x.json", "--body", "t"}).code,
            "invalid_input");
  EXPECT_EQ(RunFailure({"pr", "comment", "create", "42", "--body", "a", "--body-file", "f"}),
            (Failure{"invalid_body", "body: choose either --body or --body-file", 2}));
  EXPECT_EQ(RunFailure({"pr", "comment", "create", "42"}),
            (Failure{"invalid_body", "body: provide --body TEXT or --body-file FILE", 2}));
  // New comments and replies do not declare --input, so the flag parser refuses it before any
  // handler code.
  EXPECT_EQ(RunFailure({"pr", "comment", "create", "42", "--input", "x"}).code, "invalid_flag");
  EXPECT_EQ(RunFailure({"pr", "comment", "reply", "42", "7", "--input", "x"}).code, "invalid_flag");
  EXPECT_TRUE(h_.sessions.opened.empty());
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(AuthoringCommandTest, TextFilesAndPipes) {
  const std::string exact = dir_ / "exact.txt";
  // The pair of sizes pins the limit: 262144 bytes is the largest text accepted, and one byte more
  // is refused.
  WriteFile(exact, std::string(262144, 'x'));
  const std::string over = dir_ / "over.txt";
  WriteFile(over, std::string(262145, 'x'));
  const std::string latin = dir_ / "latin.txt";
  // A lone \xe9 byte is é in Latin-1 but an incomplete sequence in UTF-8.
  WriteFile(latin, "caf\xe9");
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string file;
    Failure want;
  };
  const auto field = [](const std::string& detail) {
    return Failure{"invalid_body-file", "body-file: " + detail, 2};
  };
  const Case cases[] = {
      {"", field("provide a file path or - for a pipe")},
      {dir_ / "missing", field("could not open the text file: open " + (dir_ / "missing") +
                               ": No such file or directory")},
      {dir_.Path(), field("use a regular text file or - for a pipe")},
      {fifo, field("use a regular text file or - for a pipe")},  // at once, no writer awaited
      {over, field("text must not exceed 256 KiB")},
      {latin, field("must contain UTF-8 text")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunFailure({"pr", "comment", "create", "42", "--body-file", c.file}), c.want)
        << c.file;
  }
  EXPECT_TRUE(h_.bitbucket.Requests().empty());

  h_.bitbucket.On("POST", std::string(kPR42) + "/comments", JSONAnswer(R"({"id":9,"b":1,"a":2})"));
  ASSERT_TRUE(h_.RunJSON({"pr", "comment", "create", "42", "--body-file", exact}));
  // The JSON wrapper adds 22 bytes, so the body is 262166 bytes long: the limit applies to the
  // text and not to the encoded request.
  EXPECT_EQ(SentBody().size(), 262144u + std::string(R"({"content":{"raw":""}})").size());
  EXPECT_EQ(h_.Data(), R"({"comment":{"a":2,"b":1,"id":9},"outcome":"confirmed"})");

  // The leading space and the final newline must survive, since piped text is published as
  // supplied.
  Pipe(" piped text\n");
  h_.t.out->clear();
  ASSERT_TRUE(h_.RunJSON({"pr", "comment", "create", "42", "--body-file", "-"}));
  EXPECT_EQ(SentBody(1), R"({"content":{"raw":" piped text\n"}})");
}

TEST_F(AuthoringCommandTest, ReplyAddsTheParent) {
  h_.bitbucket.On("POST", std::string(kPR42) + "/comments", JSONAnswer(R"({"id":10})"));
  // -b is the short form of --body, and the signed +7 must arrive as the plain number 7.
  ASSERT_TRUE(h_.RunJSON({"pr", "comment", "reply", "42", "+7", "-b", "Please add a test."}));
  EXPECT_EQ(SentBody(), R"({"content":{"raw":"Please add a test."},"parent":{"id":7}})");
  EXPECT_EQ(h_.Data(), R"({"comment":{"id":10},"outcome":"confirmed"})");
}

TEST_F(AuthoringCommandTest, AdvancedJSONGoesOutUnchanged) {
  const std::string file = dir_ / "task.json";
  // The 25-digit integer does not fit in 64 bits and 1.50 has a trailing zero, so a conversion to
  // a native number would change either one. Only the space between the members is dropped.
  WriteFile(file, R"({"content":{"raw":"x"},"n":1234567890123456789012345, "z":[1.50]})");
  h_.bitbucket.On("POST", std::string(kPR42) + "/tasks", JSONAnswer(R"({"id":3})"));
  ASSERT_TRUE(h_.RunJSON({"pr", "task", "create", "42", "--input", file}));
  EXPECT_EQ(SentBody(), R"({"content":{"raw":"x"},"n":1234567890123456789012345,"z":[1.50]})");
  EXPECT_EQ(h_.Data(), R"({"outcome":"confirmed","resource":{"id":3}})");

  // Piped JSON without any simple option, on an edit.
  Pipe(R"({"state":"RESOLVED"})");
  h_.bitbucket.On("PUT", std::string(kPR42) + "/tasks/3", JSONAnswer(R"({"id":3})"));
  ASSERT_TRUE(h_.RunJSON({"pr", "task", "edit", "42", "3"}));
  EXPECT_EQ(SentBody(1), R"({"state":"RESOLVED"})");
}

// These cases fail while the JSON is read, before the fields are looked at. Extra content after
// the object, an array and null all give the same error as an empty pipe named with --input.
TEST_F(AuthoringCommandTest, JSONInputShapes) {
  const Failure oneObject{"invalid_json", "provide one JSON object, without trailing content", 2};
  struct Case {
    std::string piped;
    std::vector<std::string> extra;
    Failure want;
  };
  const Case cases[] = {
      {"", {"--input", "-"}, oneObject},  // an empty pipe named explicitly
      {"{} {}", {}, oneObject},
      {"[]", {}, oneObject},
      {"null", {}, oneObject},
      {"\xff", {}, {"invalid_json", "JSON must contain UTF-8 text", 2}},
      {"", {"--input", ""}, {"invalid_input", "input: provide a JSON file or - for a pipe", 2}},
  };
  for (const Case& c : cases) {
    Pipe(c.piped);
    std::vector<std::string> args{"pr", "edit", "42"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(RunFailure(args), c.want) << c.piped;
  }
  // No --input and an empty pipe: no JSON input, so the simple path goes on.
  Pipe("  \n");
  // The code is invalid_authoring and not invalid_json, which shows that the blank pipe was passed
  // over and the missing fields were reported.
  EXPECT_EQ(RunFailure({"pr", "edit", "42"}).code, "invalid_authoring");
  EXPECT_TRUE(h_.bitbucket.Requests().empty());
}

TEST_F(AuthoringCommandTest, EditWithAnEmptyDescriptionClearsIt) {
  // The argument goes into the path as the number it reads as.
  h_.bitbucket.On("PUT", kPRCollection + "/42", JSONAnswer(PullRequestJSON()));
  // An empty description is a supplied value, so it counts as a change and is sent as "", unlike
  // an empty title, which is refused.
  ASSERT_TRUE(h_.RunJSON({"pr", "edit", "042", "--description", "", "--yes"}));
  EXPECT_EQ(SentBody(), R"({"description":""})");
  EXPECT_THAT(h_.bitbucket.Seen(), ElementsAre("PUT /2.0/repositories/ws/repo/pullrequests/42"));
}

// Read-only stops a comment, and review-write is enough to edit one without --yes. The edited
// comment is reported under "resource", not "comment".
TEST_F(AuthoringCommandTest, CommentsNeedReviewWriteAndNoConfirmation) {
  h_.sessions.policy = "read-only";
  EXPECT_EQ(RunFailure({"pr", "comment", "create", "42", "-b", "x"}).code, "local_policy_denied");
  h_.sessions.policy = "review-write";
  h_.bitbucket.On("PUT", std::string(kPR42) + "/comments/7", JSONAnswer(R"({"id":7})"));
  ASSERT_TRUE(h_.RunJSON({"pr", "comment", "edit", "42", "7", "-b", "y"}));
  EXPECT_EQ(h_.Data(), R"({"outcome":"confirmed","resource":{"id":7}})");
}

}  // namespace
}  // namespace quinda::app

/*
 * Checks the helpers that feed the pull request commands: taking paths from a diff, parsing
 * decimals, reading JSON input under a size bound and building request paths. The parsers run
 * against tables whose row label is printed on failure. The readJSONInput tests share a fixture
 * with a temporary folder and go through a file, text in memory or a real pipe. The last test runs
 * getPage against scripted answers and compares the text it writes.
 */
#include "internal/app/pr/reads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/app/pr/testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using testing::Failure;
using testing::FailureOf;

// Both names come from a line that starts with "diff --git a/", split at the first " b/" after
// that. In "a/a b/c b/a b/c" the split gives "a" and "c b/a b/c". The result is a set, so a file
// whose name did not change appears once.
TEST(ParseDiffPaths, Table) {
  struct Case {
    const char* name;
    std::string diff;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"plain change", "diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n", {"x"}},
      {"rename", "diff --git a/old/x b/new/y\nsimilarity index 90%\n", {"old/x", "new/y"}},
      {"two files", "diff --git a/a b/a\n@@ -1 +1 @@\ndiff --git a/b b/b\n", {"a", "b"}},
      {"no b/ separator", "diff --git a/x c/x\n", {}},
      {"quoted paths", "diff --git \"a/x y\" \"b/x y\"\n", {}},
      {"carriage return stays", "diff --git a/x b/x\r\n", {"x", "x\r"}},
      {"path holding b/ is cut at the first", "diff --git a/a b/c b/a b/c\n", {"a", "c b/a b/c"}},
      {"header not at line start", " diff --git a/x b/x\n", {}},
      {"last line without line feed", "\ndiff --git a/z b/z", {"z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDiffPaths(c.diff), c.want) << c.name;
}

TEST(ParseDecimal, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // One leading sign is accepted and only digits may follow it, so "+-1", "4 2" and "1e3" give no
  // value. The last row is past the int64_t maximum of 9223372036854775807 and gives no value
  // either, rather than a wrapped or clamped number.
  const Case cases[] = {{"42", 42},
                        {"+7", 7},
                        {"-3", -3},
                        {"0", 0},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"+-1", std::nullopt},
                        {"4 2", std::nullopt},
                        {"abc", std::nullopt},
                        {"1e3", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.text), c.want) << c.text;
}

TEST(RawItems, KeepsNumberTextAndSortsKeys) {
  // Sorting reaches nested objects: "a" moves ahead of "z" and, inside it, "b" ahead of "y". A
  // trip through a double would drop digits of the long integer and the spelling of 1.10 and 1e2,
  // so the written text is what gets compared.
  auto items = rawItems({R"({"z":1.10,"a":{"y":12345678901234567890123,"b":1e2}})", "[3.0]"});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(json::Write((*items)[0]), R"({"a":{"b":1e2,"y":12345678901234567890123},"z":1.10})");
  EXPECT_EQ(json::Write((*items)[1]), "[3.0]");
  EXPECT_FALSE(rawItems({"{}", "{"}));
}

// The record a review submission would be decoded into.
struct submission {
  std::string name;
  int64_t count = 0;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("name", &submission::name),
                        json::Field("count", &submission::count));
  }
};

class ReadJSONInputTest : public ::testing::Test {
 protected:
  // The stream is a temporary destroyed at the end of its statement, so the bytes are flushed and
  // the file is closed before the path is handed back.
  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = tmp_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  Status ReadStdin(std::string data, submission& out) {
    StringInput in(std::move(data));
    return readJSONInput(Context::Background(), in, "-", out);
  }
  testsupport::TempDir tmp_;
};

TEST_F(ReadJSONInputTest, Table) {
  const Failure undecodable{"invalid_json", "could not decode input JSON", 2};
  const Failure trailing{"invalid_json", "input contains trailing JSON content", 2};
  struct Case {
    const char* name;
    std::string input;
    Failure want;
    std::string wantName;
    int64_t wantCount = 0;
  };
  const Case cases[] = {
      {"object", R"({"name":"a","count":2})", {}, "a", 2},
      {"white space after", "{\"name\":\"a\"} \n\t\r\n", {}, "a"},
      {"keys without regard to case", R"({"NAME":"a","Count":3})", {}, "a", 3},
      {"last duplicate wins", R"({"name":"a","name":"b","NaMe":"c"})", {}, "c"},
      {"unknown key", R"({"name":"a","extra":1})", undecodable},
      {"wrong type", R"({"count":"x"})", undecodable},
      {"not JSON", "nope", undecodable},
      {"empty", "", undecodable},
      {"second object", R"({"name":"a"}{"name":"b"})", trailing},
      {"stray text", R"({"name":"a"} x)", trailing},
  };
  for (const Case& c : cases) {
    // A new record for each row, so a value decoded by an earlier row cannot satisfy a later one.
    submission got;
    Status s = ReadStdin(c.input, got);
    EXPECT_EQ(FailureOf(s), c.want) << c.name;
    if (s) {
      EXPECT_EQ(got.name, c.wantName) << c.name;
      EXPECT_EQ(got.count, c.wantCount) << c.name;
    }
  }
}

TEST_F(ReadJSONInputTest, ThirtyTwoMebibytesExactlyAndOneByteMore) {
  // A valid value padded with white space to the bound.
  std::string exact = R"({"name":"big"})";
  // The object takes 14 bytes and spaces fill the rest. White space after a value is allowed, so
  // the length alone decides between success and failure.
  exact.resize(kMaxUserInputBytes, ' ');
  std::string path = File("exact.json", exact);
  StringInput unused("");
  submission got;
  ASSERT_TRUE(readJSONInput(Context::Background(), unused, path, got));
  EXPECT_EQ(got.name, "big");
  EXPECT_EQ(unused.Reads(), 0);  // a named file leaves standard input alone

  EXPECT_TRUE(ReadStdin(exact, got));

  const Failure tooLarge{"input_too_large", "input JSON exceeds 32 MiB", 2};
  exact.push_back(' ');
  EXPECT_EQ(FailureOf(readJSONInput(Context::Background(), unused, File("over.json", exact), got)),
            tooLarge);
  EXPECT_EQ(FailureOf(ReadStdin(std::move(exact), got)), tooLarge);
}

TEST_F(ReadJSONInputTest, NamedPipesFoldersAndMissingFilesAreNamedWithTheirReason) {
  const std::string fifo = tmp_.Path() + "/pipe";
  // An ordinary open of a named pipe for reading blocks until a writer appears, and this test has
  // none. The time limit below checks that the path is turned down without such a wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StringInput in("");
  submission got;
  const auto began = std::chrono::steady_clock::now();
  Status s = readJSONInput(Context::Background(), in, fifo, got);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(FailureOf(s),
            (Failure{"invalid_input", "input: open " + fifo + ": not a regular file", 2}));
  EXPECT_EQ(FailureOf(readJSONInput(Context::Background(), in, tmp_.Path(), got)),
            (Failure{"invalid_input", "input: open " + tmp_.Path() + ": not a regular file", 2}));
  EXPECT_EQ(FailureOf(readJSONInput(Context::Background(), in, tmp_.Path() + "/absent.json", got)),
            (Failure{"invalid_input",
                     "input: open " + tmp_.Path() + "/absent.json: No such file or directory", 2}));
  EXPECT_EQ(in.Reads(), 0);
}

// A pipe whose writer stays silent: an interrupt ends the read at once.
TEST_F(ReadJSONInputTest, AnInterruptEndsAReadOfASilentPipe) {
  int fds[2];
  // The write end stays open until the read is over: closing it early would give end of file, and
  // the test would no longer depend on the interrupt.
  ASSERT_EQ(::pipe(fds), 0);
  FdInput in(fds[0]);
  Context ctx = Context::Background().WithCancel();
  std::thread interrupt([&ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  submission got;
  Status s = readJSONInput(ctx, in, "-", got);
  // Joined before the assertion below, because a failed ASSERT returns from the test and
  // destroying a joinable std::thread ends the process.
  interrupt.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(Canceled()));
}

TEST(PRBase, EscapesEachSegmentAndPrefersTheCallRepository) {
  Session s;
  s.Context.repository = "ws/repo";
  EXPECT_EQ(*prBase(s, "42", {"comments", "7"}),
            "/2.0/repositories/ws/repo/pullrequests/42/comments/7");
  // A slash or question mark inside an id must not start a new segment or a query, so they become
  // %2F and %3F. ".." holds nothing that escaping would change, so it is refused instead.
  EXPECT_EQ(*prBase(s, "4/2?x"), "/2.0/repositories/ws/repo/pullrequests/4%2F2%3Fx");
  EXPECT_FALSE(prBase(s, ".."));
  s.requestRepository = "other/place";
  EXPECT_EQ(*prBase(s, "1"), "/2.0/repositories/other/place/pullrequests/1");
}

TEST(GetPage, WritesValuesAndThePageRecord) {
  testing::prHarness h;
  Session s = h.OpenSession();
  const std::string path = "/2.0/repositories/ws/repo/pullrequests/42/commits";
  // Three answers for the same path, one for each getPage call in turn: a page with a next link,
  // one without a values key and one with an empty list.
  h.bitbucket.OnSequence(
      "GET", path,
      {testsupport::JSONAnswer(
           R"({"values":[{"b":1.50,"a":2}],"next":"https://api.bitbucket.org/2.0/x?page=2"})"),
       testsupport::JSONAnswer(R"({"pagelen":10})"), testsupport::JSONAnswer(R"({"values":[]})")});
  output::Writer w{h.t.out, h.t.err, "json", false};
  ASSERT_TRUE(getPage(Context::Background(), w, s, "pr.commits.list", path, {}));
  EXPECT_EQ(h.Data(), R"([{"a":2,"b":1.50}])");
  EXPECT_EQ(h.PageRecord(),
            R"({"has_more":true,"next_cursor":"https://api.bitbucket.org/2.0/x?page=2",)"
            R"("pages":1,"items":1})");
  h.t.out->clear();
  ASSERT_TRUE(getPage(Context::Background(), w, s, "pr.commits.list", path, {}));
  EXPECT_EQ(h.Data(), "null");  // no values key
  // Without a values key the record leaves out "items" too.
  EXPECT_EQ(h.PageRecord(), R"({"has_more":false,"pages":1})");
  h.t.out->clear();
  ASSERT_TRUE(getPage(Context::Background(), w, s, "pr.commits.list", path, {}));
  EXPECT_EQ(h.Data(), "[]");
}

}  // namespace
}  // namespace quinda::app

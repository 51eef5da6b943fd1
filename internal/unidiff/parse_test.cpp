/*
 * Checks the diff parser with tables of literal input. Whole diffs go through parseReviewDiff,
 * where paths, counts and reason lists are compared with the expected ones, and single path fields
 * and "diff --git" remainders go straight to the two helper functions. The last test cuts one long
 * diff at every byte and checks rules that must hold for any input instead of exact results. The
 * expected reason lists are plain vectors, so their order matters in each comparison.
 */
#include "internal/unidiff/parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quinda::unidiff {
namespace {

using reasons = std::vector<std::string>;

// What one parsed file must look like. The counts are compared only when why is empty, since the
// parser vouches for no numbers on a file that has a reason.
struct fileWant {
  // Left empty for a side that is /dev/null or could not be read, which must differ from an empty
  // string.
  std::optional<std::string> oldPath, newPath;
  int64_t added = 0, removed = 0;
  reasons why;
};

// One input text with its expected files, in diff order, and the reasons expected on the diff
// itself.
struct parseCase {
  const char* name;
  // A std::string and not a C string, so that a row can carry a NUL byte in the middle of its
  // text.
  std::string text;
  std::vector<fileWant> files;
  reasons diff;  // the diff-level reasons
};

// The old side is a, b (2 lines) and the new side a, c, d (3 lines), which matches -1,2 +1,3 and
// gives 2 added and 1 removed. The path f is fixed in the markers, so it belongs after
// header("f").
const std::string kHunk = "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n-b\n+c\n+d\n";
// Gives the same path on both sides and does no quoting, so a path that git would quote has to be
// written out by hand.
std::string header(const std::string& path) {
  return "diff --git a/" + path + " b/" + path + "\n";
}

// Runs one row. The trace names the row and then the file index, because the failing line is the
// same for every row.
void expectParsed(const parseCase& c) {
  SCOPED_TRACE(c.name);
  reviewParsedDiff got = parseReviewDiff(c.text);
  EXPECT_EQ(got.Reasons, c.diff);
  // Must stop here on a mismatch: the loop below indexes got.Files by the expected size and would
  // run past the end of a shorter result.
  ASSERT_EQ(got.Files.size(), c.files.size());
  for (size_t i = 0; i < c.files.size(); ++i) {
    SCOPED_TRACE(i);
    const reviewDiffParsedFile& f = got.Files[i];
    const fileWant& w = c.files[i];
    EXPECT_EQ(f.OldPath, w.oldPath);
    EXPECT_EQ(f.NewPath, w.newPath);
    EXPECT_EQ(f.Reasons, w.why);
    // Ties the flag to the expected reasons, so a file with a reason fails here if it still claims
    // known counts.
    EXPECT_EQ(f.CountsKnown, w.why.empty());
    // For a file with reasons the numbers in the table are not looked at, such as the 2 and 1 in
    // the row "hunk without markers".
    if (w.why.empty()) {
      EXPECT_EQ(f.Added, w.added);
      EXPECT_EQ(f.Removed, w.removed);
    }
  }
}

TEST(ParseReviewDiff, Cases) {
  // Lists built from these names must be in ascending byte order, as {mh, us} or {pm, us}, because
  // they are compared element by element with the parser's sorted sets.
  const std::string mh = "malformed_hunk", us = "unsupported_diff_format", pm = "path_mismatch",
                    bc = "binary_content", eu = "encoding_unsupported";
  const std::vector<parseCase> cases = {
      {"empty", "", {}, {}},
      {"line feeds only", "\n\n\n", {}, {}},
      {"one hunk", header("f") + kHunk, {{"f", "f", 2, 1, {}}}, {}},
      {"no trailing line feed",
       header("f") + kHunk.substr(0, kHunk.size() - 1),
       {{"f", "f", 2, 1, {}}},
       {}},
      {"hunk without markers",
       header("f") + "@@ -1,2 +1,3 @@\n a\n-b\n+c\n+d\n",
       {{"f", "f", 2, 1, {us}}},
       {us}},
      {"text before the first file",
       "Subject: x\n" + header("f") + kHunk,
       {{"f", "f", 2, 1, {}}},
       {us}},
      {"omitted count is one",
       header("f") + "--- /dev/null\n+++ b/f\nnew file mode 100644\n"
                     "@@ -0,0 +1 @@\n+x\n",
       {{std::nullopt, "f", 1, 0, {}}},
       {}},
      {"start 0 with a count",
       header("f") + "--- a/f\n+++ b/f\n@@ -0,3 +1 @@\n+x\n",
       {{"f", "f", 0, 0, {mh}}},
       {mh}},
      {"overlapping second hunk",
       header("f") + "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n b\n@@ -2,1 +3,1 @@\n c\n",
       {{"f", "f", 0, 0, {mh}}},
       {mh}},
      {"second hunk starting at the end",
       header("f") + "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n b\n@@ -3,1 +3,2 @@\n c\n+d\n",
       {{"f", "f", 1, 0, {}}},
       {}},
      {"one line too many", header("f") + kHunk + "+e\n", {{"f", "f", 0, 0, {mh}}}, {mh}},
      {"one line too few",
       header("f") + "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n-b\n+c\n",
       {{"f", "f", 0, 0, {mh}}},
       {mh}},
      {"missing leading space",
       header("f") + "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n\n c\n",
       {{"f", "f", 0, 0, {mh}}},
       {mh}},
      {"no newline marker after content",
       header("f") + kHunk + "\\ No newline at end of file\n",
       {{"f", "f", 2, 1, {}}},
       {}},
      {"no newline marker twice",
       header("f") + kHunk + "\\ No newline at end of file\n\\ No newline at end of file\n",
       {{"f", "f", 0, 0, {mh}}},
       {mh}},
      {"no newline marker after the hunk header",
       header("f") + "--- a/f\n+++ b/f\n@@ -1 +1 @@\n\\ No newline at end of file\n-a\n+b\n",
       {{"f", "f", 0, 0, {mh}}},
       {mh}},
      {"bad hunk header",
       header("f") + "--- a/f\n+++ b/f\n@@ -x +1 @@\n",
       {{"f", "f", 0, 0, {mh, us}}},
       {mh, us}},
      {"hunk numbers too large",
       header("f") + "--- a/f\n+++ b/f\n@@ -99999999999999999999,0 +1,0 @@\n",
       {{"f", "f", 0, 0, {mh}}},
       {mh}},
      {"ambiguous header with markers",
       "diff --git a/x b/y b/x b/y\n--- a/x b/y\n+++ b/x b/y\n@@ -1 +1 @@\n-a\n+b\n",
       {{"x b/y", "x b/y", 0, 0, {us}}},
       {us}},
      {"ambiguous header without markers",
       "diff --git a/x b/y b/x b/y\nnew file mode 100644\n",
       {{std::nullopt, std::nullopt, 0, 0, {pm, us}}},
       {pm, us}},
      {"quoted octal paths",
       "diff --git \"a/\\303\\251.txt\" \"b/\\303\\251.txt\"\n--- \"a/\\303\\251.txt\"\n"
       "+++ b/\xc3\xa9.txt\n@@ -1 +1 @@\n-a\n+b\n",
       {{"\xc3\xa9.txt", "\xc3\xa9.txt", 1, 1, {}}},
       {}},
      {"new file with an old path",
       header("f") + "new file mode 100644\n--- a/f\n+++ b/f\n"
                     "@@ -0,0 +1 @@\n+x\n",
       {{std::nullopt, "f", 0, 0, {pm}}},
       {pm}},
      {"empty new file",
       header("f") + "new file mode 100644\nindex 0000000..e69de29\n",
       {{std::nullopt, "f", 0, 0, {}}},
       {}},
      {"deleted file",
       header("f") + "deleted file mode 100644\n--- a/f\n+++ /dev/null\n"
                     "@@ -1 +0,0 @@\n-x\n",
       {{"f", std::nullopt, 0, 1, {}}},
       {}},
      {"pure rename",
       "diff --git a/o b/n\nsimilarity index 100%\nrename from o\nrename to n\n",
       {{"o", "n", 0, 0, {}}},
       {}},
      {"rename from alone", "diff --git a/o b/n\nrename from o\n", {{"o", "n", 0, 0, {us}}}, {us}},
      {"mode only", header("f") + "old mode 100644\nnew mode 100755\n", {{"f", "f", 0, 0, {}}}, {}},
      {"old mode alone", header("f") + "old mode 100644\n", {{"f", "f", 0, 0, {us}}}, {us}},
      {"copy",
       "diff --git a/o b/n\nsimilarity index 100%\ncopy from o\ncopy to n\n",
       {{"o", "n", 0, 0, {us}}},
       {us}},
      {"modified binary",
       header("f") + "index 1..2 100644\nBinary files a/f and b/f differ\n",
       {{"f", "f", 0, 0, {bc, us}}},
       {bc, us}},
      {"new binary",
       header("f") + "new file mode 100644\nindex 0..2\nBinary files /dev/null and b/f differ\n",
       {{std::nullopt, "f", 0, 0, {bc}}},
       {bc}},
      {"same path twice",
       header("f") + kHunk + header("f") + kHunk,
       {{"f", "f", 2, 1, {}}, {"f", "f", 0, 0, {pm}}},
       {pm}},
      {"old path of one is new path of another",
       "diff --git a/o b/n\nrename from o\nrename to n\ndiff --git a/x b/o\nrename from x\n"
       "rename to o\n",
       {{"o", "n", 0, 0, {}}, {"x", "o", 0, 0, {pm}}},
       {pm}},
      {"path with a space and git's TAB",
       "diff --git a/my file b/my file\n--- a/my file\t\n+++ b/my file\t\n@@ -1 +1 @@\n-a\n+b\n",
       {{"my file", "my file", 1, 1, {}}},
       {}},
      {"CR stays in the line",
       header("f") + "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\r\n+b\r\n\\ No newline at end of file\n",
       {{"f", "f", 1, 1, {}}},
       {}},
      {"NUL byte", header("f") + std::string("\0", 1), {}, {eu}},
      {"invalid UTF-8", header("f") + "\xff\n", {}, {eu}},
  };
  for (const parseCase& c : cases) expectParsed(c);
}

// Tests the decoding of a single path field apart from any diff, with the prefix given by the row.
TEST(ReviewDiffPath, Fields) {
  struct row {
    const char* field;
    const char* prefix;
    std::optional<std::string> path;
    bool accepted;
  };
  const std::vector<row> rows = {
      {"a/x", "a/", "x", true},
      {"/dev/null", "a/", std::nullopt, true},
      {"b/x", "a/", std::nullopt, false},
      {"a/", "a/", std::nullopt, false},
      {"x", "", "x", true},
      {R"("a/\303\251")", "a/", "\xc3\xa9", true},
      {R"("a/\xc3\xa9")", "a/", "\xc3\xa9", true},
      {R"("a/\u00e9")", "a/", "\xc3\xa9", true},
      {R"("a/\U0001F600")", "a/", "\xf0\x9f\x98\x80", true},
      {R"("a/t\tq\"b\\")", "a/", "t\tq\"b\\", true},
      {R"("a/x\'")", "a/", std::nullopt, false},
      {R"("a/x" )", "a/", std::nullopt, false},
      {R"("a/x)", "a/", std::nullopt, false},
      {R"("a/\777")", "a/", std::nullopt, false},
      {R"("a/\000")", "a/", std::nullopt, false},
      {R"("a/\377")", "a/", std::nullopt, false},
      {R"("a/\ud800")", "a/", std::nullopt, false},
      {"a/\xff", "a/", std::nullopt, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.field);
    pathField got = reviewDiffPath(r.field, r.prefix);
    // The flag needs its own check, because an absent path is also the correct answer for the
    // accepted field /dev/null.
    EXPECT_EQ(got.accepted, r.accepted);
    EXPECT_EQ(got.path, r.path);
  }
}

// Tests where the rest of a header line is cut in two when spaces can belong to a path.
TEST(ReviewDiffHeaderPaths, Splits) {
  struct row {
    const char* rest;
    std::optional<std::string> oldPath, newPath;
    bool accepted;
  };
  // "a/my file b/my file" has one place where " b/" can start the new path, so it splits despite
  // the spaces. "a/x b/y b/x b/y" has three and is refused, even though its halves would agree.
  // After b/ is stripped, "b//dev/null" leaves the text /dev/null as a real path, not an absent
  // one. In "a/x b/" the old path is still reported although the line as a whole is refused.
  const std::vector<row> rows = {
      {"a/x b/x", "x", "x", true},
      {"a/my file b/my file", "my file", "my file", true},
      {R"("a/\303\251" "b/\303\251")", "\xc3\xa9", "\xc3\xa9", true},
      {R"(a/x "b/\303\251")", "x", "\xc3\xa9", true},
      {R"("a/q\"b" b/y)", "q\"b", "y", true},
      {R"("a/x)", std::nullopt, std::nullopt, false},
      {R"("a/x"b/x)", std::nullopt, std::nullopt, false},
      {"a/x b/y b/x b/y", std::nullopt, std::nullopt, false},
      {"a/x", std::nullopt, std::nullopt, false},
      {"c/x b/x", std::nullopt, std::nullopt, false},
      {"a/x b/", "x", std::nullopt, false},
      {"a/x b//dev/null", "x", "/dev/null", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rest);
    headerPaths got = reviewDiffHeaderPaths(r.rest);
    EXPECT_EQ(got.accepted, r.accepted);
    EXPECT_EQ(got.oldPath, r.oldPath);
    EXPECT_EQ(got.newPath, r.newPath);
  }
}

TEST(ReviewDiffReason, KeepsASortedSet) {
  // Files whose reasons come unsorted and repeated: unsupported, binary,
  // unsupported again, malformed. The diff's set holds each once, in order.
  const std::string text =
      header("a") + "@@ -1,2 +1,3 @@\n a\n-b\n+c\n+d\n" + header("b") +
      "new file mode 100644\nindex 0..2\nBinary files /dev/null and b/b differ\n" + header("c") +
      "@@ -1,2 +1,3 @@\n a\n-b\n+c\n+d\n" + header("d") + "--- a/d\n+++ b/d\n@@ -0,3 +1 @@\n+x\n";
  const reasonList l = parseReviewDiff(text).Reasons;
  EXPECT_EQ(l, (reasonList{"binary_content", "malformed_hunk", "unsupported_diff_format"}));
}

// Looks for a neighbour pair whose left side is greater than or equal to the right one. Equality
// counts as a hit, so a repeated code fails as well as a wrong order; empty and one-element lists
// pass.
bool sortedSet(const reasonList& l) {
  return std::adjacent_find(l.begin(), l.end(), std::greater_equal<>()) == l.end();
}

// Every cut of a diff (a body that ended early) parses without fault into
// results that keep the parser's own promises.
TEST(ParseReviewDiff, EveryCutKeepsItsPromises) {
  // Mixes quoted escapes, multi-byte letters in hunk lines, a rename, a mode change, a new binary
  // file and a deletion, so that cuts also land inside an escape, a UTF-8 sequence and a hunk.
  const std::string diff =
      std::string(
          "diff --git \"a/\\303\\251 x\" \"b/\\303\\251 x\"\nindex 1..2 100644\n--- \"a/\\303\\251 "
          "x\"\n+++ \"b/\\303\\251 x\"\n@@ -1,2 +1,2 @@ f()\n a\n-\xc3\xa9\n+\xe2\x82\xac\n"
          "\\ No newline at end of file\n") +
      "diff --git a/o b/n\nsimilarity index 90%\nrename from o\nrename to n\n" + header("m") +
      "old mode 100644\nnew mode 100755\n" + header("b") +
      "new file mode 100644\nBinary files /dev/null and b/b differ\n" + header("d") +
      "deleted file mode 100644\n--- a/d\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n";
  // Runs up to and including diff.size(), so both the empty text and the complete diff are tested.
  for (size_t n = 0; n <= diff.size(); ++n) {
    reviewParsedDiff got = parseReviewDiff(std::string_view(diff).substr(0, n));
    ASSERT_TRUE(sortedSet(got.Reasons)) << n;
    for (const reviewDiffParsedFile& f : got.Files) {
      ASSERT_TRUE(sortedSet(f.Reasons)) << n;
      ASSERT_EQ(f.CountsKnown, f.Reasons.empty()) << n;
      ASSERT_GE(f.Added, 0) << n;
      ASSERT_GE(f.Removed, 0) << n;
      for (const std::string& r : f.Reasons) {
        // The binary search needs a sorted list, which the assertion at the top of the loop has
        // already established for this cut.
        ASSERT_TRUE(std::binary_search(got.Reasons.begin(), got.Reasons.end(), r)) << n;
      }
      // A file with neither path must carry a reason, or its counts would belong to nothing that
      // can be named.
      ASSERT_TRUE(f.OldPath || f.NewPath || !f.CountsKnown) << n;
    }
  }
  // The whole text: five files, the binary one the only one with reasons.
  reviewParsedDiff whole = parseReviewDiff(diff);
  // Guards the fixed indexes below, which follow the order of the files in the text.
  ASSERT_EQ(whole.Files.size(), 5u);
  EXPECT_EQ(whole.Reasons, reasonList{"binary_content"});
  EXPECT_EQ(whole.Files[0].NewPath, "\xc3\xa9 x");
  EXPECT_TRUE(whole.Files[1].Renamed);
  EXPECT_TRUE(whole.Files[2].ModeOnly);
}

}  // namespace
}  // namespace quinda::unidiff

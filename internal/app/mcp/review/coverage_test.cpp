/*
 * Checks how a diff is reconciled with a manifest of changed files, and how the resulting coverage
 * decides whether a diff counts as complete, partial or unavailable. Hand-written diffs cover
 * single disagreements one row at a time. A second set runs real git: gitCases lists shell
 * commands and the statistics to expect, gitDiffs turns them into one script on first use and
 * keeps each diff under its case name, and the last test reconciles the two. Those cases need sh
 * and git on the machine that runs them.
 */
#include "internal/app/mcp/review/coverage.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace quinda::app {
namespace {

using names = std::vector<std::string>;
using opt = std::optional<std::string>;
using count = std::optional<int64_t>;

// The status is the same for every entry, even one that stands for an added or deleted file; the
// tests vary paths and counts alone. A missing path means the file does not exist on that side,
// and a missing count means the manifest gives none, which is not the same as 0.
reviewFile coverageFile(opt oldPath, opt newPath, count added, count removed) {
  reviewFile f;
  f.old_path = std::move(oldPath);
  f.new_path = std::move(newPath);
  f.status = "modified";
  f.lines_added = added;
  f.lines_removed = removed;
  return f;
}

// By default this is a whole manifest: first page, nothing after it. Passing more = true makes it
// incomplete, so files absent from it can no longer be called mismatched.
reviewManifest manifest(std::vector<reviewFile> files, int64_t page = 1, bool more = false) {
  return reviewManifest{page, more, std::move(files)};
}

// Builds one file section whose hunk header agrees with its body. For example, modified("b", 2, 0)
// writes "@@ -1,0 +1,2 @@" and then two "+y" lines. Each section ends in a newline, so sections
// can be joined with + to form a diff of several files.
std::string modified(const std::string& path, int added = 1, int removed = 1) {
  std::string d = "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path +
                  "\n@@ -1," + std::to_string(removed) + " +1," + std::to_string(added) + " @@\n";
  for (int i = 0; i < removed; ++i) d += "-x\n";
  for (int i = 0; i < added; ++i) d += "+y\n";
  return d;
}

TEST(ReconcileReviewCoverage, SameFilesAndCountsAreVerified) {
  reviewCoverage c = reconcileReviewCoverage(
      modified("a") + modified("b", 2, 0), std::nullopt, std::nullopt,
      manifest({coverageFile("a", "a", 1, 1), coverageFile("b", "b", 2, 0)}));
  EXPECT_EQ(c.status, "verified");
  EXPECT_EQ(c.reason_codes, names{});
  EXPECT_TRUE(c.manifest_complete);
  EXPECT_EQ(c.expected_file_count, 2);
  EXPECT_EQ(c.observed_file_count, 2);
  EXPECT_EQ(c.compared_file_count, 2);
  EXPECT_EQ(c.mismatched_paths, names{});
  EXPECT_EQ(c.mismatched_paths_total, 0);
  // Must be an ASSERT: the next lines read files[1], which would be out of range if the size were
  // wrong.
  ASSERT_EQ(c.files.size(), 2u);
  EXPECT_EQ(c.files[1].observed_added, 2);
  EXPECT_EQ(c.files[1].status, "verified");
  // The diff text is empty here although the coverage describes two files, so completion is shown
  // to follow from the coverage and the range, not from the text.
  EXPECT_EQ(reviewDiffCompletion(reviewWholeDiff("", c)).status, "complete");
}

TEST(ReconcileReviewCoverage, Cases) {
  // The total tells two outcomes apart. It is 0 when paths were compared and all agreed, and
  // nullopt when no comparison was possible, because the manifest is incomplete or the diff cannot
  // be read.
  struct row {
    const char* name;
    std::string diff;
    std::optional<std::string> failure, selected;
    reviewManifest m;
    std::string status;
    names reasons;
    names mismatched;
    count total;
  };
  std::string twelve;
  // Gives one section each for the paths a to l. Against an empty manifest all twelve mismatch,
  // and the row below expects the path list to stop at eight while the total still says 12.
  for (char c = 'a'; c < 'a' + 12; ++c) twelve += modified(std::string(1, c));
  // Reasons and paths are compared as ordered lists, so each row writes them in alphabetical
  // order. In the rename row the diff has n on both sides while the manifest pairs o with n;
  // neither entry finds a partner, so both n and o are reported. A path that occurs twice in the
  // diff is reported once.
  const std::vector<row> rows = {
      {"added count off by one",
       modified("a"),
       {},
       {},
       manifest({coverageFile("a", "a", 2, 1)}),
       "unverified",
       {"line_count_mismatch"},
       {},
       0},
      {"diff file missing from the manifest",
       modified("a") + modified("b"),
       {},
       {},
       manifest({coverageFile("a", "a", 1, 1)}),
       "unverified",
       {"path_mismatch"},
       {"b"},
       1},
      {"manifest entry missing from the diff",
       modified("a"),
       {},
       {},
       manifest({coverageFile("a", "a", 1, 1), coverageFile("c", "c", 1, 1)}),
       "unverified",
       {"path_mismatch"},
       {"c"},
       1},
      {"rename matches only both paths",
       modified("n"),
       {},
       {},
       manifest({coverageFile("o", "n", 1, 1)}),
       "unverified",
       {"path_mismatch"},
       {"n", "o"},
       2},
      {"file listed twice",
       modified("a") + modified("a"),
       {},
       {},
       manifest({coverageFile("a", "a", 1, 1)}),
       "unverified",
       {"path_mismatch"},
       {"a"},
       1},
      {"further manifest page",
       modified("a") + modified("b"),
       {},
       {},
       manifest({coverageFile("a", "a", 1, 1)}, 1, true),
       "unverified",
       {"manifest_incomplete"},
       {},
       std::nullopt},
      {"binary file",
       "diff --git a/b b/b\nnew file mode 100644\nBinary files /dev/null and b/b differ\n",
       {},
       {},
       manifest({coverageFile(std::nullopt, "b", 0, 0)}),
       "unavailable",
       {"binary_content"},
       {},
       0},
      {"manifest failed with the diff limit",
       modified("a"),
       "provider_diff_limit",
       {},
       manifest({}),
       "unavailable",
       {"manifest_incomplete", "provider_diff_limit"},
       {},
       std::nullopt},
      {"manifest failed as a malformed page",
       modified("a"),
       "content_unavailable",
       {},
       manifest({}),
       "unverified",
       {"content_unavailable", "manifest_incomplete"},
       {},
       std::nullopt},
      {"twelve mismatched paths",
       twelve,
       {},
       {},
       manifest({}),
       "unverified",
       {"path_mismatch"},
       {"a", "b", "c", "d", "e", "f", "g", "h"},
       12},
      {"selected path with another entry",
       modified("a"),
       {},
       "a",
       manifest({coverageFile("a", "a", 1, 1), coverageFile("b", "b", 1, 1)}),
       "unverified",
       {"path_mismatch"},
       {"b"},
       1},
      {"line counts missing",
       modified("a"),
       {},
       {},
       manifest({coverageFile("a", "a", std::nullopt, 1)}),
       "unverified",
       {"line_counts_unavailable"},
       {},
       0},
      {"empty diff, empty manifest", "", {}, {}, manifest({}), "verified", {}, {}, 0},
      {"not UTF-8",
       "\xff",
       {},
       {},
       manifest({}),
       "unavailable",
       {"encoding_unsupported"},
       {},
       std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reviewCoverage c = reconcileReviewCoverage(r.diff, r.failure, r.selected, r.m);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.reason_codes, r.reasons);
    EXPECT_EQ(c.mismatched_paths, r.mismatched);
    EXPECT_EQ(c.mismatched_paths_total, r.total);
    // Results follow the manifest's entries, not the diff's sections: the row with twelve sections
    // and no entries expects no files at all.
    EXPECT_EQ(c.files.size(), r.m.files.size());
  }
}

TEST(ReviewDiffCompletion, Rows) {
  reviewCoverage verified;
  verified.status = "verified";
  reviewCoverage unverified = verified;
  unverified.status = "unverified";
  reviewCoverage unavailable = verified;
  unavailable.status = "unavailable";
  // Builds a chunk of a diff from the values that vary between the rows: where it starts, whether
  // bytes follow it, and the coverage of the whole diff.
  auto data = [](reviewCoverage c, int64_t offset, bool more) {
    reviewDiffData d;
    d.offset = offset;
    d.has_more = more;
    d.coverage = std::move(c);
    return d;
  };
  struct row {
    reviewDiffData d;
    const char* status;
    opt reason;
  };
  // The first row has both unavailable coverage and further bytes, which fixes the precedence:
  // missing coverage wins. The row with offset 5 has nothing after it and is still partial, since
  // the bytes before the offset are not in this answer.
  const std::vector<row> rows = {
      {data(unavailable, 0, true), "unavailable", "coverage_unavailable"},
      {data(verified, 0, true), "partial", "more_bytes"},
      {data(verified, 5, false), "partial", "continued_range"},
      {data(unverified, 0, false), "partial", "coverage_unverified"},
      {data(verified, 0, false), "complete", std::nullopt},
  };
  for (const row& r : rows) {
    reviewCompletion c = reviewDiffCompletion(r.d);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.reason_code, r.reason);
  }
}

// What real git writes, against the diff statistics Bitbucket serves for the
// same change. One repository holds every case on a branch of its own; it is
// made once per test binary.
struct gitCase {
  // Also the key of the case in gitDiffs, so it has to be unique; a second case of the same name
  // would replace the first one's diff.
  const char* name;
  const char* before;  // shell commands in the work tree
  // Has to change something, because an empty second commit fails and ends the script.
  const char* after;
  // Pasted unquoted into the git diff command, so it may hold several options separated by spaces.
  const char* diffOptions;
  std::vector<reviewFile> stat;
  const char* status;
  names reasons;
};

const std::vector<gitCase>& gitCases() {
  // Doubled backslashes reach the shell as single ones, for printf to expand. The copy case needs
  // --find-copies-harder because orig.txt is unchanged, and git considers unchanged files as copy
  // sources only with that option. The accented path is given in raw UTF-8 bytes, while git by
  // default prints such a path quoted with octal escapes, so the case passes only if the quoting
  // is undone.
  static const std::vector<gitCase> cases = {
      {"added",
       "echo base > keep",
       "printf 'a\\nb\\n' > new.txt",
       "",
       {coverageFile(std::nullopt, "new.txt", 2, 0)},
       "verified",
       {}},
      {"deleted",
       "printf '1\\n2\\n3\\n' > gone.txt",
       "rm gone.txt",
       "",
       {coverageFile("gone.txt", std::nullopt, 0, 3)},
       "verified",
       {}},
      {"renamed with a change",
       "seq 1 20 > old.txt",
       "git mv old.txt new.txt && sed -i s/^5$/five/ new.txt",
       "",
       {coverageFile("old.txt", "new.txt", 1, 1)},
       "verified",
       {}},
      {"pure rename",
       "seq 1 20 > a.txt",
       "git mv a.txt b.txt",
       "",
       {coverageFile("a.txt", "b.txt", 0, 0)},
       "verified",
       {}},
      {"copied",
       "seq 1 20 > orig.txt",
       "cp orig.txt copy.txt",
       "-C --find-copies-harder",
       {coverageFile(std::nullopt, "copy.txt", 20, 0)},
       "unverified",
       {"path_mismatch", "unsupported_diff_format"}},
      {"mode change",
       "echo x > run.sh",
       "chmod +x run.sh",
       "",
       {coverageFile("run.sh", "run.sh", 0, 0)},
       "verified",
       {}},
      {"binary",
       "printf 'a\\000b' > blob.bin",
       "printf 'a\\000c' > blob.bin",
       "",
       {coverageFile("blob.bin", "blob.bin", 0, 0)},
       "unavailable",
       {"binary_content", "unsupported_diff_format"}},
      {"symlink",
       "echo base > keep",
       "ln -s target link",
       "",
       {coverageFile(std::nullopt, "link", 1, 0)},
       "verified",
       {}},
      {"path with spaces",
       "printf 'a\\n' > 'my file.txt'",
       "printf 'b\\n' > 'my file.txt'",
       "",
       {coverageFile("my file.txt", "my file.txt", 1, 1)},
       "verified",
       {}},
      {"quoted non-ASCII path",
       "printf 'a\\n' > \xc3\xa9t\xc3\xa9.txt",
       "printf 'b\\n' > \xc3\xa9t\xc3\xa9.txt",
       "",
       {coverageFile("\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt", 1, 1)},
       "verified",
       {}},
      {"no newline at end of file",
       "printf 'a\\nb' > f",
       "printf 'a\\nc' > f",
       "",
       {coverageFile("f", "f", 1, 1)},
       "verified",
       {}},
      {"CR line endings",
       "printf 'a\\r\\nb\\r\\n' > crlf.txt",
       "printf 'a\\r\\nc\\r\\n' > crlf.txt",
       "",
       {coverageFile("crlf.txt", "crlf.txt", 1, 1)},
       "verified",
       {}},
      // git writes a deletion and a new file for one path, which one manifest
      // entry cannot confirm.
      {"file turned into a symlink",
       "printf 'a\\n' > f",
       "rm f && ln -s target f",
       "",
       {coverageFile("f", "f", 1, 1)},
       "unverified",
       {"path_mismatch"}},
  };
  return cases;
}

// The diff of every case, keyed by case name.
const std::map<std::string, std::string>& gitDiffs() {
  // Declared before the map because the map's initializer writes into this directory.
  static const testsupport::TempDir dir("quinda-unidiff-git");
  static const std::map<std::string, std::string> diffs = [] {
    std::ostringstream script;
    // Pointing HOME at the temporary directory and skipping the system file keeps the machine's
    // own git settings from changing the diffs. The g wrapper supplies the identity a commit needs
    // and turns off line ending conversion, which would spoil the CR case. With set -e the first
    // failing command ends the script.
    script << "set -e\nexport HOME='" << dir.Path() << "' GIT_CONFIG_NOSYSTEM=1 LC_ALL=C\n"
           << "cd '" << dir.Path() << "'\ngit init -q repo\ncd repo\n"
           << "g() { git -c user.name=t -c user.email=t@example.com -c core.autocrlf=false "
              "-c commit.gpgsign=false \"$@\"; }\n";
    const auto& cases = gitCases();
    for (size_t i = 0; i < cases.size(); ++i) {
      // Each case starts on a branch without history, with the files of the previous case removed.
      // Its "before" commit is therefore a root commit, and HEAD~1 to HEAD spans exactly the
      // case's own change. The first round has nothing to remove, hence --ignore-unmatch.
      script << "g checkout -q --orphan c" << i << "\ngit rm -rqf --ignore-unmatch . >/dev/null\n"
             << cases[i].before << "\ng add -A\ng commit -qm before\n"
             << cases[i].after << "\ng add -A\ng commit -qm after\n"
             << "g diff --no-color " << cases[i].diffOptions << " HEAD~1 HEAD > ../c" << i
             << ".diff\n";
    }
    { std::ofstream(dir / "make.sh") << script.str(); }
    // The stream that wrote the script is already closed here, so the shell sees all of it. A
    // failure aborts the whole test binary, as no git case can be judged without its diff.
    if (std::system(("sh '" + dir / "make.sh" + "' >/dev/null").c_str()) != 0) std::abort();
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < cases.size(); ++i) {
      // The number in the file name is the index the script used, so both loops must walk the
      // cases in the same order. Binary mode keeps carriage returns as git wrote them.
      std::ifstream in(dir / ("c" + std::to_string(i) + ".diff"), std::ios::binary);
      out[cases[i].name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }();
  return diffs;
}

TEST(ReconcileReviewCoverage, RealGitDiffs) {
  for (const gitCase& c : gitCases()) {
    SCOPED_TRACE(c.name);
    const std::string& diff = gitDiffs().at(c.name);
    // All cases change something, so an empty diff means git's output was not captured; stop
    // before judging it.
    ASSERT_FALSE(diff.empty());
    reviewCoverage got =
        reconcileReviewCoverage(diff, std::nullopt, std::nullopt, manifest(c.stat));
    EXPECT_EQ(got.status, c.status) << diff;
    EXPECT_EQ(got.reason_codes, c.reasons) << diff;
  }
}

}  // namespace
}  // namespace quinda::app

// A strict parser of git's unified diffs, made to check a diff text against
// the per-file statistics a server reports beside it. It never fails: what it
// cannot vouch for becomes a reason code on the file where it happened and on
// the diff as a whole, and only the counts of a file without reasons are to
// be trusted.
//
// It differs on purpose from the pull-request commands' diff scans
// (app/pr/reads.hpp `parseDiffPaths`, which only collects the paths of
// "diff --git a/... b/..." lines for display): it reads every line, decodes
// git's quoted paths, takes paths from the "---"/"+++" and rename lines as
// well, requires hunk line counts to add up exactly, and reports everything
// else (copies, binary patches, unknown header lines, text outside a file) as
// a reason instead of skipping it. git ends a "---"/"+++" line with one TAB
// when its path holds a space; that one TAB is not part of the path.
//
// Depends on nothing but the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quinda::unidiff {

// The parser's reason codes, in ascending byte order.
inline constexpr std::string_view kBinaryContent = "binary_content";
inline constexpr std::string_view kEncodingUnsupported = "encoding_unsupported";
inline constexpr std::string_view kMalformedHunk = "malformed_hunk";
inline constexpr std::string_view kPathMismatch = "path_mismatch";
inline constexpr std::string_view kUnsupportedDiffFormat = "unsupported_diff_format";

// A sorted set of reason codes: ascending byte order, each at most once.
using reasonList = std::vector<std::string>;

// One file of a parsed diff. An absent path stands for /dev/null or for a
// path that could not be read.
struct reviewDiffParsedFile {
  std::optional<std::string> OldPath;
  std::optional<std::string> NewPath;
  int64_t Added = 0;
  int64_t Removed = 0;
  bool CountsKnown = false;  // exactly when Reasons is empty
  reasonList Reasons;
  bool Renamed = false;   // both rename lines were seen
  bool ModeOnly = false;  // no hunk, and both mode lines were seen
};

struct reviewParsedDiff {
  std::vector<reviewDiffParsedFile> Files;  // in diff order
  reasonList Reasons;                       // every file's codes and those outside any file
};

// Parses the raw bytes of a diff.
reviewParsedDiff parseReviewDiff(std::string_view diff);

// Decodes one path field (git's quoting included) and strips the required
// prefix (none when empty). accepted is false for a value that cannot be a
// path; "/dev/null" is accepted with no path.
struct pathField {
  std::optional<std::string> path;
  bool accepted = false;
};
pathField reviewDiffPath(std::string_view field, std::string_view prefix);

// Splits the rest of a "diff --git " line into the old and the new path.
struct headerPaths {
  std::optional<std::string> oldPath;
  std::optional<std::string> newPath;
  bool accepted = false;
};
headerPaths reviewDiffHeaderPaths(std::string_view rest);

}  // namespace quinda::unidiff

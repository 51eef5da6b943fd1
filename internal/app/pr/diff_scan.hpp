// The two scans of diff text that the pull-request reads share, kept apart
// from everything that fetches a diff so they stand alone (and are fuzzed on
// their own): the paths of the "diff --git" headers, and windows of the text
// that never split a UTF-8 character.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::app {

// The paths a unified diff's "diff --git a/X b/Y" header lines name: X and Y
// of every such line, cut at the first " b/"; quoted headers are not read.
std::set<std::string> parseDiffPaths(std::string_view diff);

// A window of a diff that never splits a UTF-8 character.
struct diffWindow {
  std::string text;
  int64_t start = 0;
  int64_t end = 0;
};
// offset >= 0 and limit >= 1 are the caller's to check.
Result<diffWindow> diffTextRange(std::string_view diff, int64_t offset, int64_t limit);
// Where a window of text from start ends at the latest, for an end of at
// most the text's length: end, lowered until it splits no UTF-8 character
// and falls inside no "[redacted]" that masking wrote there (unless that
// replacement begins at or before start, which would leave the window
// empty). Every window of a masked text ends here, so none holds part of a
// secret or of its replacement.
int64_t diffWindowEnd(std::string_view text, int64_t start, int64_t end);
// "diff_encoding_unsupported" (exit 2), for a diff that is not valid UTF-8.
Error diffEncodingUnsupported();

}  // namespace quinda::app

/*
 * Scans diff text held in memory, without fetching anything. One scan collects the file paths
 * named by the header lines; the other cuts the text into windows by byte offset. diffTextRange
 * checks the encoding and the offset, then leaves the choice of the end to diffWindowEnd. A caller
 * reads on by passing the end of one window as the offset of the next.
 */
#include "internal/app/pr/diff_scan.hpp"

#include <algorithm>

#include "internal/clierr/error.hpp"
#include "internal/json/utf8.hpp"
#include "internal/security/secret_values.hpp"

namespace quinda::app {

std::set<std::string> parseDiffPaths(std::string_view diff) {
  constexpr std::string_view kHeader = "diff --git a/";
  constexpr std::string_view kSplit = " b/";
  std::set<std::string> paths;
  while (true) {
    std::size_t end = diff.find('\n');
    // On the last line end is npos, so substr takes all that remains and a diff without a final
    // newline is still read in full.
    std::string_view line = diff.substr(0, end);
    if (line.starts_with(kHeader)) {
      std::string_view rest = line.substr(kHeader.size());
      // "diff --git a/src/x.c b/src/y.c" adds src/x.c and src/y.c; an unrenamed file adds the same
      // path twice, which the set keeps once.
      if (std::size_t at = rest.find(kSplit); at != std::string_view::npos) {
        paths.emplace(rest.substr(0, at));
        paths.emplace(rest.substr(at + kSplit.size()));
      }
    }
    if (end == std::string_view::npos) break;
    diff.remove_prefix(end + 1);
  }
  return paths;
}

Error diffEncodingUnsupported() {
  return clierr::ToError(clierr::New(
      "diff_encoding_unsupported",
      "Diff is not valid UTF-8. Read exact bytes using quinda pr diff with --output raw piped to "
      "a file.",
      2));
}

int64_t diffWindowEnd(std::string_view text, int64_t start, int64_t end) {
  const auto n = static_cast<int64_t>(text.size());
  // text[end] is the first byte left out; while it is a continuation byte the cut is inside a
  // character. For the bytes 61 C3 A9 and end 2, end drops to 1.
  while (end > start && end < n &&
         (static_cast<unsigned char>(text[static_cast<std::size_t>(end)]) & 0xC0) == 0x80) {
    --end;
  }
  if (end <= start || end >= n) return end;
  // A replacement the end falls inside begins in the bytes just before it.
  constexpr auto width = static_cast<int64_t>(security::kRedacted.size());
  // With a width of 10, start 0 and end 15, the search covers bytes 6 to 23. A replacement at 8
  // would be cut, so the end becomes 8; one at 5 finishes exactly at 15 and is left alone.
  const int64_t from = std::max(start + 1, end - width + 1);
  const std::size_t at = text.substr(0, static_cast<std::size_t>(end + width - 1))
                             .find(security::kRedacted, static_cast<std::size_t>(from));
  return at != std::string_view::npos && static_cast<int64_t>(at) < end ? static_cast<int64_t>(at)
                                                                        : end;
}

Result<diffWindow> diffTextRange(std::string_view diff, int64_t offset, int64_t limit) {
  if (!json::utf8::Valid(diff.data(), diff.size())) return Fail(diffEncodingUnsupported());
  const auto n = static_cast<int64_t>(diff.size());
  auto continuation = [&](int64_t i) {
    return (static_cast<unsigned char>(diff[static_cast<std::size_t>(i)]) & 0xC0) == 0x80;
  };
  // An offset past the end is clamped, giving an empty window at n and no error.
  const int64_t start = std::min(offset, n);
  if (start < n && continuation(start)) {
    return clierr::Fail(clierr::New(
        "diff_offset_invalid",
        "Offset is inside a UTF-8 character; use the preceding next_call byte position.", 2));
  }
  // Comparing limit with n - start avoids computing start + limit when a huge limit would overflow
  // it.
  const int64_t end = diffWindowEnd(diff, start, limit > n - start ? n : start + limit);
  if (end == start && start < n) {
    // Counts the bytes of the character that did not fit: a three-byte character with limit 2
    // reports a minimum of 3.
    int64_t width = 1;
    while (start + width < n && continuation(start + width)) ++width;
    return clierr::Fail(
        clierr::New("diff_limit_too_small",
                    "Limit cannot fit the next UTF-8 character; minimum required is " +
                        std::to_string(width) + " bytes.",
                    2));
  }
  diffWindow w;
  w.text = std::string(
      diff.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  w.start = start;
  w.end = end;
  return w;
}

}  // namespace quinda::app

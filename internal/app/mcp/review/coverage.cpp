#include "internal/app/mcp/review/coverage.hpp"

#include <algorithm>
#include <set>

#include "internal/json/utf8.hpp"
#include "internal/security/secret_values.hpp"
#include "internal/unidiff/parse.hpp"

namespace quinda::app {

namespace {

constexpr size_t kMaxMismatchedPaths = 8;

bool has(const std::vector<std::string>& l, std::string_view code) {
  return std::find(l.begin(), l.end(), code) != l.end();
}

}  // namespace

reviewCompletion reviewComplete(std::string_view status, std::string_view reason) {
  reviewCompletion c;
  c.status = status;
  if (!reason.empty()) c.reason_code = std::string(reason);
  return c;
}

std::vector<std::string> reviewSortedReasons(std::vector<std::string> reasons) {
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  return reasons;
}

std::string reviewCoverageStatus(const std::vector<std::string>& reasons) {
  for (std::string_view code : {"binary_content", "encoding_unsupported", "provider_diff_limit",
                                "provider_http_error", "upstream_response_limit"}) {
    if (has(reasons, code)) return "unavailable";
  }
  return reasons.empty() ? "verified" : "unverified";
}

bool reviewPathEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

namespace {

// One reconciliation of a diff with its manifest: the coverage as it grows,
// the parsed diff, the reasons so far, the paths that do not match and which
// parsed files a manifest entry matched.
struct coverageRun {
  reviewCoverage c{};
  unidiff::reviewParsedDiff parsed{};
  std::vector<std::string> reasons{};
  std::set<std::string> mismatched{};
  std::vector<bool> used{};

  void mark(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a) mismatched.insert(*a);
    if (b) mismatched.insert(*b);
  }

  // The diff parsed, and what the manifest and the parse already tell: the
  // manifest's completeness and the file counts each can vouch for.
  void start(std::string_view body, const std::optional<std::string>& manifestFailure,
             const reviewManifest& manifest) {
    c.manifest_complete = !manifestFailure && !manifest.hasMore && manifest.page == 1;
    parsed = unidiff::parseReviewDiff(body);
    reasons = parsed.Reasons;
    if (manifestFailure) reasons.push_back(*manifestFailure);
    if (!c.manifest_complete) {
      reasons.emplace_back("manifest_incomplete");
    } else {
      c.expected_file_count = static_cast<int64_t>(manifest.files.size());
    }
    const bool parsedClean = !has(parsed.Reasons, unidiff::kEncodingUnsupported) &&
                             !has(parsed.Reasons, unidiff::kUnsupportedDiffFormat) &&
                             !has(parsed.Reasons, unidiff::kMalformedHunk);
    if (parsedClean) c.observed_file_count = static_cast<int64_t>(parsed.Files.size());
    used.assign(parsed.Files.size(), false);
  }

  // The entry against the first parsed file with both paths equal; a file
  // the parser saw twice keeps its second copy unmatched, so that copy is
  // reported.
  void compareWithParsed(const reviewFile& entry, reviewFileCoverage& fc) {
    std::vector<std::string>& why = fc.reason_codes;
    auto match = std::find_if(parsed.Files.begin(), parsed.Files.end(), [&entry](const auto& f) {
      return reviewPathEqual(f.OldPath, entry.old_path) &&
             reviewPathEqual(f.NewPath, entry.new_path);
    });
    if (match == parsed.Files.end()) {
      why.emplace_back("path_mismatch");
      mark(entry.old_path, entry.new_path);
      return;
    }
    used[static_cast<size_t>(match - parsed.Files.begin())] = true;
    ++c.compared_file_count;
    why.insert(why.end(), match->Reasons.begin(), match->Reasons.end());
    if (match->CountsKnown) {
      fc.observed_added = match->Added;
      fc.observed_removed = match->Removed;
      if ((entry.lines_added && *entry.lines_added != match->Added) ||
          (entry.lines_removed && *entry.lines_removed != match->Removed)) {
        why.emplace_back("line_count_mismatch");
      }
    }
  }

  // One manifest entry's coverage, its reasons also the whole diff's.
  void coverFile(const reviewFile& entry, const std::optional<std::string>& selectedPath) {
    reviewFileCoverage fc;
    fc.old_path = entry.old_path;
    fc.new_path = entry.new_path;
    fc.expected_added = entry.lines_added;
    fc.expected_removed = entry.lines_removed;
    std::vector<std::string>& why = fc.reason_codes;
    if (!entry.lines_added || !entry.lines_removed) why.emplace_back("line_counts_unavailable");
    if (selectedPath && !(entry.old_path == selectedPath) && !(entry.new_path == selectedPath)) {
      why.emplace_back("path_mismatch");
      mark(entry.old_path, entry.new_path);
    }
    compareWithParsed(entry, fc);
    why = reviewSortedReasons(std::move(why));
    fc.status = reviewCoverageStatus(why);
    reasons.insert(reasons.end(), why.begin(), why.end());
    c.files.push_back(std::move(fc));
  }

  // Parsed files no manifest entry matched.
  void markUnmatched() {
    for (size_t i = 0; i < parsed.Files.size(); ++i) {
      if (used[i]) continue;
      mark(parsed.Files[i].OldPath, parsed.Files[i].NewPath);
      reasons.emplace_back("path_mismatch");
    }
  }

  // The mismatched paths, counted when both sides were whole and kept to a
  // few, and the diff's reasons and status.
  reviewCoverage finish() {
    c.mismatched_paths.assign(mismatched.begin(), mismatched.end());
    if (c.manifest_complete && c.observed_file_count) {
      c.mismatched_paths_total = static_cast<int64_t>(c.mismatched_paths.size());
    }
    if (c.mismatched_paths.size() > kMaxMismatchedPaths)
      c.mismatched_paths.resize(kMaxMismatchedPaths);
    c.reason_codes = reviewSortedReasons(std::move(reasons));
    c.status = reviewCoverageStatus(c.reason_codes);
    return std::move(c);
  }
};

}  // namespace

reviewCoverage reconcileReviewCoverage(std::string_view body,
                                       const std::optional<std::string>& manifestFailure,
                                       const std::optional<std::string>& selectedPath,
                                       const reviewManifest& manifest) {
  coverageRun run;
  run.start(body, manifestFailure, manifest);
  for (const reviewFile& entry : manifest.files) run.coverFile(entry, selectedPath);
  // Files beyond an incomplete manifest are not held against the diff.
  if (run.c.manifest_complete || selectedPath) run.markUnmatched();
  return run.finish();
}

reviewDiffData reviewWholeDiff(std::string body, reviewCoverage coverage) {
  reviewDiffData d;
  if (json::utf8::Valid(body.data(), body.size())) {
    // Masked whole before any range of it is cut, so no range holds part of
    // a secret.
    security::MaskCredentialSecrets(body);
    d.text = std::move(body);
    d.next_offset = d.source_bytes = static_cast<int64_t>(d.text.size());
  } else {
    d.next_offset = d.source_bytes = static_cast<int64_t>(body.size());
  }
  d.coverage = std::move(coverage);
  return d;
}

reviewCompletion reviewDiffCompletion(const reviewDiffData& diff) {
  if (diff.coverage.status == "unavailable")
    return reviewComplete("unavailable", "coverage_unavailable");
  if (diff.has_more) return reviewComplete("partial", "more_bytes");
  if (diff.offset > 0) return reviewComplete("partial", "continued_range");
  if (diff.coverage.status != "verified") return reviewComplete("partial", "coverage_unverified");
  return reviewComplete("complete");
}

}  // namespace quinda::app

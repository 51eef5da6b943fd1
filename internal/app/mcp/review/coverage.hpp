// The review tools' diff coverage: the diff text that Bitbucket serves is
// parsed strictly (internal/unidiff) and reconciled with the first page of
// the diff statistics (the manifest), so an agent is told whether every file
// of the manifest was found with exactly its announced line counts and
// nothing else was found ("verified"), whether something could not be
// confirmed ("unverified"), or whether the diff cannot be checked at all
// ("unavailable").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/bind.hpp"

namespace quinda::app {

// One entry of the diff statistics as the review tools project it; next_call
// is the pr_review_read call of this file's diff.
struct reviewFile {
  std::optional<std::string> old_path, new_path;
  std::string status;
  std::optional<int64_t> lines_added, lines_removed;
  json::Value next_call;
  static constexpr auto json_fields() {
    using F = reviewFile;
    return json::Fields(
        json::Field("old_path", &F::old_path), json::Field("new_path", &F::new_path),
        json::Field("status", &F::status), json::Field("lines_added", &F::lines_added),
        json::Field("lines_removed", &F::lines_removed), json::Field("next_call", &F::next_call));
  }
};

// The page of the diff statistics that a diff is checked against.
struct reviewManifest {
  int64_t page = 1;
  bool hasMore = false;
  std::vector<reviewFile> files;
};

struct reviewFileCoverage {
  std::optional<std::string> old_path, new_path;
  std::optional<int64_t> expected_added, expected_removed, observed_added, observed_removed;
  std::string status;
  std::vector<std::string> reason_codes;
  static constexpr auto json_fields() {
    using F = reviewFileCoverage;
    return json::Fields(
        json::Field("old_path", &F::old_path), json::Field("new_path", &F::new_path),
        json::Field("expected_added", &F::expected_added),
        json::Field("expected_removed", &F::expected_removed),
        json::Field("observed_added", &F::observed_added),
        json::Field("observed_removed", &F::observed_removed), json::Field("status", &F::status),
        json::Field("reason_codes", &F::reason_codes));
  }
};

struct reviewCoverage {
  std::string status;
  std::vector<std::string> reason_codes;
  bool manifest_complete = false;
  std::optional<int64_t> expected_file_count, observed_file_count;
  int64_t compared_file_count = 0;
  std::vector<std::string> mismatched_paths;  // at most 8, in byte order
  std::optional<int64_t> mismatched_paths_total;
  std::vector<reviewFileCoverage> files;  // one per manifest entry
  static constexpr auto json_fields() {
    using C = reviewCoverage;
    return json::Fields(json::Field("status", &C::status),
                        json::Field("reason_codes", &C::reason_codes),
                        json::Field("manifest_complete", &C::manifest_complete),
                        json::Field("expected_file_count", &C::expected_file_count),
                        json::Field("observed_file_count", &C::observed_file_count),
                        json::Field("compared_file_count", &C::compared_file_count),
                        json::Field("mismatched_paths", &C::mismatched_paths),
                        json::Field("mismatched_paths_total", &C::mismatched_paths_total),
                        json::Field("files", &C::files));
  }
};

// The diff component's data: a byte range of the whole diff, whose size and
// coverage source_bytes and coverage always describe.
struct reviewDiffData {
  std::string text;
  int64_t offset = 0, next_offset = 0;
  bool has_more = false;
  int64_t source_bytes = 0;
  reviewCoverage coverage;
  static constexpr auto json_fields() {
    using D = reviewDiffData;
    return json::Fields(
        json::Field("text", &D::text), json::Field("offset", &D::offset),
        json::Field("next_offset", &D::next_offset), json::Field("has_more", &D::has_more),
        json::Field("source_bytes", &D::source_bytes), json::Field("coverage", &D::coverage));
  }
};

// Whether one component was delivered whole; reason_code is none exactly for
// "complete".
struct reviewCompletion {
  std::string status;
  std::optional<std::string> reason_code;
  static constexpr auto json_fields() {
    return json::Fields(json::Field("status", &reviewCompletion::status),
                        json::Field("reason_code", &reviewCompletion::reason_code));
  }
};
// An empty reason gives none.
reviewCompletion reviewComplete(std::string_view status, std::string_view reason = {});

// Sorted in byte order, without duplicates.
std::vector<std::string> reviewSortedReasons(std::vector<std::string> reasons);
// "unavailable" for a reason that makes the diff uncheckable, else
// "unverified" for any reason, else "verified".
std::string reviewCoverageStatus(const std::vector<std::string>& reasons);
bool reviewPathEqual(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Reconciles the diff body with the manifest. manifestFailure is the reason
// code of a failed manifest read (the entries of a page returned with the
// failure are still compared); selectedPath is the one file a focused read
// asked for.
reviewCoverage reconcileReviewCoverage(std::string_view body,
                                       const std::optional<std::string>& manifestFailure,
                                       const std::optional<std::string>& selectedPath,
                                       const reviewManifest& manifest);

// The whole diff as read, with its coverage: offset 0, nothing more; the text
// is the body with the secrets of the credentials masked (source_bytes its
// length, so the ranges cut from it follow each other to source_bytes), or
// empty when the body is not valid UTF-8 (source_bytes the body's length).
reviewDiffData reviewWholeDiff(std::string body, reviewCoverage coverage);

// The diff component's completion, from the coverage and the byte range.
reviewCompletion reviewDiffCompletion(const reviewDiffData& diff);

}  // namespace quinda::app

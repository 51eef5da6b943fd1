// The review snapshot schema and the pre-check of the bounded review reads,
// which the tool wrappers run before a call waits for the gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/value.hpp"
#include "internal/prx/records.hpp"

namespace quinda::app {

// The review snapshot an agent hands back unchanged to continue a review read.
struct reviewSnapshot {
  std::string schema_version;
  std::string repository_uuid;
  int64_t pull_request_id = 0;
  std::string source_hash;
  std::string destination_hash;
  static constexpr auto json_fields() {
    using S = reviewSnapshot;
    return json::Fields(json::Field("schema_version", &S::schema_version),
                        json::Field("repository_uuid", &S::repository_uuid),
                        json::Field("pull_request_id", &S::pull_request_id),
                        json::Field("source_hash", &S::source_hash),
                        json::Field("destination_hash", &S::destination_hash));
  }
};

// pr_review_context's input.
struct reviewContextInput {
  std::optional<reviewSnapshot> snapshot;
  int64_t pull_request_id = 0;
  int64_t offset = 0;
  int64_t limit = 0;
  static constexpr auto json_fields() {
    using I = reviewContextInput;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("snapshot", &I::snapshot, o),
                        json::Field("pull_request_id", &I::pull_request_id),
                        json::Field("offset", &I::offset, o), json::Field("limit", &I::limit, o));
  }
};

// pr_diff_read's input: the same layout as the review context's, a type of
// its own so that each gets its own rules.
struct boundedPRInput : reviewContextInput {};

// pr_review_read's input.
struct reviewComponentInput {
  int64_t pull_request_id = 0;
  std::optional<reviewSnapshot> snapshot;
  std::string component;
  int64_t limit = 0;
  std::optional<int64_t> page_size;
  std::string cursor;
  std::optional<std::string> path;
  std::optional<int64_t> offset;
  std::optional<int64_t> comment_id;
  static constexpr auto json_fields() {
    using I = reviewComponentInput;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("pull_request_id", &I::pull_request_id),
        json::Field("snapshot", &I::snapshot, o), json::Field("component", &I::component),
        json::Field("limit", &I::limit, o), json::Field("page_size", &I::page_size, o),
        json::Field("cursor", &I::cursor, o), json::Field("path", &I::path, o),
        json::Field("offset", &I::offset, o), json::Field("comment_id", &I::comment_id, o));
  }
};

// A new copy of the snapshot's JSON Schema on every call.
json::Value snapshotSchema();
// The snapshot rules (the snapshot schema's): a field error on snapshot.
Status validateSnapshot(const reviewSnapshot& snapshot);

// The pre-check; inputs of any other record pass.
template <class In>
Status validateReviewReadInput(const In&) {
  return {};
}
Status validateReviewReadInput(const reviewContextInput& in);
Status validateReviewReadInput(const boundedPRInput& in);
Status validateReviewReadInput(const reviewComponentInput& in);
// The component read's own rules, in order.
Status validateReviewComponent(const reviewComponentInput& in);

// The snapshot as the agent carries it, and back.
reviewSnapshot toInputSnapshot(const prx::ReviewSnapshot& s);
prx::ReviewSnapshot fromInputSnapshot(const reviewSnapshot& s);

}  // namespace quinda::app

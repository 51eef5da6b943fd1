// The review cursor: where a collection read continues, carried by the agent
// as unpadded URL-safe base64 of a compact JSON record. It is not sealed:
// everything it says is checked again against the call that brings it back,
// and it is accepted only when it re-encodes to exactly the text received,
// so each cursor has one spelling.
#pragma once

#include <cstdint>
#include <string>

#include "internal/app/mcp/records/continuation.hpp"
#include "internal/app/mcp/records/review_input.hpp"
#include "internal/base/error.hpp"
#include "internal/json/bind.hpp"

namespace quinda::app {

inline constexpr const char* kReviewCursorVersion = "pr_review_read.v1";
inline constexpr int64_t kDefaultReviewLimit = 262144;

struct reviewCursor {
  std::string version = kReviewCursorVersion;
  std::string revision_check;
  std::string component;
  reviewSnapshot snapshot;
  int64_t page = 0;
  int64_t page_size = 0;
  int64_t limit = 0;
  static constexpr auto json_fields() {
    using C = reviewCursor;
    return json::Fields(json::Field("version", &C::version),
                        json::Field("revision_check", &C::revision_check),
                        json::Field("component", &C::component),
                        json::Field("snapshot", &C::snapshot), json::Field("page", &C::page),
                        json::Field("page_size", &C::page_size), json::Field("limit", &C::limit));
  }
};

// The effective limit: limit when positive, else 256 KiB.
inline int64_t reviewLimit(int64_t limit) {
  return limit > 0 ? limit : kDefaultReviewLimit;
}

std::string encodeReviewCursor(const reviewCursor& cursor);
// Reads the input's cursor and checks it against the rest of the input;
// every refusal is the list tools' listCursorError (continuation.hpp).
Result<reviewCursor> decodeReviewCursor(const reviewComponentInput& in);

}  // namespace quinda::app

/*
 * Turns a review cursor into URL-safe base64 of its JSON and back. Decoding accepts a cursor only
 * together with the call it arrives in, and each mismatch gives the same refusal as the list
 * tools.
 */
#include "internal/app/mcp/records/review_cursor.hpp"

#include "internal/base/base64.hpp"
#include "internal/json/parse.hpp"
#include "internal/json/write.hpp"

namespace quinda::app {

namespace {

bool sameSnapshot(const reviewSnapshot& a, const reviewSnapshot& b) {
  return a.schema_version == b.schema_version && a.repository_uuid == b.repository_uuid &&
         a.pull_request_id == b.pull_request_id && a.source_hash == b.source_hash &&
         a.destination_hash == b.destination_hash;
}

}  // namespace

std::string encodeReviewCursor(const reviewCursor& cursor) {
  return base64::UrlEncode(json::Write(json::Encode(cursor)));
}

// The length is checked before any decoding work is done.
Result<reviewCursor> decodeReviewCursor(const reviewComponentInput& in) {
  if (in.cursor.size() > 4096) return Fail(listCursorError());
  auto bytes = base64::UrlDecode(in.cursor);
  if (!bytes) return Fail(listCursorError());
  auto doc = json::Parse(*bytes);
  reviewCursor c;
  if (!doc || !doc->IsObject() || !json::Decode(*doc, c)) return Fail(listCursorError());
  // in.snapshot is tested before it is dereferenced. Encoding the result again must reproduce the
  // input exactly, so a cursor with the same values but, say, an extra blank in its JSON is
  // refused.
  const bool ok =
      c.version == kReviewCursorVersion &&
      (c.revision_check == "immutable_comparison" || c.revision_check == "observed_heads") &&
      c.component == in.component && in.snapshot && sameSnapshot(*in.snapshot, c.snapshot) &&
      c.page >= 2 && c.page <= 2147483646 && c.page_size >= 1 && c.page_size <= 100 &&
      c.limit == reviewLimit(in.limit) && (!in.page_size || *in.page_size == c.page_size) &&
      encodeReviewCursor(c) == in.cursor;
  if (!ok) return Fail(listCursorError());
  return c;
}

}  // namespace quinda::app

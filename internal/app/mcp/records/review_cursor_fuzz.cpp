// Reads arbitrary bytes as review cursors, two ways. As raw text: the check
// never fails hard, and a cursor it accepts has one spelling (it re-encodes
// to exactly the text received, and is accepted again). As the fields of a
// cursor: the encoded cursor is accepted by the call it was made for, and
// refused by a call for another component or limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/app/mcp/records/review_cursor.hpp"
#include "internal/base/base64.hpp"
#include "internal/json/bind.hpp"
#include "internal/json/parse.hpp"

using namespace quinda;
using namespace quinda::app;

namespace {

// Takes n bytes off the front of rest (fewer when it runs out) as printable
// ASCII, quotes and backslashes included: the fields a call brings are
// checked text, never arbitrary bytes.
std::string take(std::string_view& rest, std::size_t n) {
  n = std::min(n, rest.size());
  std::string out;
  for (unsigned char ch : rest.substr(0, n)) out += static_cast<char>(0x20 + ch % 95);
  rest.remove_prefix(n);
  return out;
}

int64_t number(std::string_view& rest) {
  uint32_t v = 0;
  const std::size_t n = std::min<std::size_t>(4, rest.size());
  for (unsigned char ch : rest.substr(0, n)) v = (v << 8) | ch;
  rest.remove_prefix(n);
  return v;
}

void raw(std::string_view text) {
  reviewComponentInput in;
  in.cursor = std::string(text);
  // The call's own fields come from the cursor where it has them, so the
  // accepting path is reached as well as the refusals.
  if (auto bytes = base64::UrlDecode(in.cursor)) {
    reviewCursor c;
    if (auto doc = json::Parse(*bytes); doc && doc->IsObject() && json::Decode(*doc, c)) {
      in.snapshot = c.snapshot;
      in.component = c.component;
      in.limit = c.limit;
    }
  }
  auto got = decodeReviewCursor(in);
  if (!got) return;
  if (encodeReviewCursor(*got) != in.cursor) std::abort();
  if (!decodeReviewCursor(in)) std::abort();
}

void built(std::string_view rest) {
  reviewCursor c;
  c.revision_check = (number(rest) & 1) ? "immutable_comparison" : "observed_heads";
  c.component = take(rest, 12);
  c.snapshot.schema_version = take(rest, 8);
  c.snapshot.repository_uuid = take(rest, 8);
  c.snapshot.pull_request_id = number(rest);
  c.snapshot.source_hash = take(rest, 8);
  c.snapshot.destination_hash = take(rest, 8);
  c.page = 2 + number(rest) % 2147483645;
  c.page_size = 1 + number(rest) % 100;
  const int64_t limit = number(rest) % 300000;
  c.limit = reviewLimit(limit);
  reviewComponentInput in;
  in.snapshot = c.snapshot;
  in.component = c.component;
  in.limit = limit;
  in.cursor = encodeReviewCursor(c);
  if (in.cursor.size() <= 4096 && !decodeReviewCursor(in)) std::abort();
  reviewComponentInput other = in;
  other.component += "x";
  if (decodeReviewCursor(other)) std::abort();
  other = in;
  other.limit = c.limit + 1;
  if (decodeReviewCursor(other)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    built(rest);
  } else {
    raw(rest);
  }
  return 0;
}

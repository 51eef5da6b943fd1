/*
 * Walks the top-level object token by token to the wanted member, then cuts that member's array
 * into views, leaving grammar, depth and UTF-8 checks to the tokenizer.
 */
#include "internal/json/raw_items.hpp"

#include <fmt/format.h>

#include "internal/json/tokenizer.hpp"

namespace quinda::json {

Result<std::vector<std::string_view>> RawItems(std::string_view text, std::size_t member,
                                               const ParseOptions& parse) {
  Tokenizer tz(text, TokenizerOptions{parse.require_utf8, parse.max_depth});
  Token t;
  if (Status s = tz.Need(t); !s) return Fail(s.error());
  if (t.kind != TokenKind::BeginObject) return Fail("json: the text is not an object");
  for (std::size_t at = 0;; ++at) {
    if (Status s = tz.Need(t); !s) return Fail(s.error());
    if (t.kind != TokenKind::Key)
      return Fail(fmt::format("json: the object has no member {}", member));
    if (Status s = tz.Need(t); !s) return Fail(s.error());
    // Leaves before the skip, so t still holds the first token of the wanted value for the array
    // check below.
    if (at == member) break;
    if (Status s = tz.SkipValue(t); !s) return Fail(s.error());
  }
  if (t.kind != TokenKind::BeginArray) {
    return Fail(fmt::format("json: member {} of the object is not an array", member));
  }
  std::vector<std::string_view> items;
  for (;;) {
    if (Status s = tz.Need(t); !s) return Fail(s.error());
    if (t.kind == TokenKind::EndArray) return items;
    const std::size_t start = t.offset;
    if (Status s = tz.SkipValue(t); !s) return Fail(s.error());
    // The tokenizer now stands just past the item: in {"values":[7,8]} the first item has start 11
    // and Offset() 12, giving "7".
    items.push_back(text.substr(start, tz.Offset() - start));
  }
}

}  // namespace quinda::json

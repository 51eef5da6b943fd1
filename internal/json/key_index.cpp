/*
 * Builds the syntax error for a repeated object key, with the key quoted and its offset passed
 * along.
 */
#include "internal/json/key_index.hpp"

#include <string>

#include "internal/json/quote.hpp"
#include "internal/json/tokenizer.hpp"

namespace quinda::json {

Error DuplicateKeyError(std::string_view key, std::size_t offset) {
  return MakeSyntaxError("duplicate object key " + Quote(key), offset);
}

}  // namespace quinda::json

// The items of one array member of a JSON object as they stand in its text,
// for a reader that passes them on unchanged (the values of a list page).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/json/parse.hpp"

namespace quinda::json {

// The text of each item of the array that is the member-th member (from 0,
// in the order of the text, repeated keys included) of the top-level object
// of text, from its first byte to its last, as views into text. The text is
// read as the options of parse say (UTF-8, depth) up to the array's end; an
// error when it is not an object whose member-th member is an array.
Result<std::vector<std::string_view>> RawItems(std::string_view text, std::size_t member,
                                               const ParseOptions& parse = {});

}  // namespace quinda::json

// Quoting of text for messages, the way Go's %q (strconv.Quote) shows it:
// double quotes, backslash escapes for quote, backslash and control characters
// (\a \b \f \n \r \t \v, else \xNN), \u/\U escapes for characters that are not
// printable, \xNN for bytes that are not valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quinda::json {

std::string Quote(std::string_view s);

}  // namespace quinda::json

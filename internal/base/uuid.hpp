// Bitbucket's UUIDs: one reading of every spelling the API and its users
// give them, and the one form the program compares and shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quinda {

// The canonical form of a UUID: "{", the 8-4-4-4-12 hexadecimal digits in
// lower case, "}". The text may carry the braces or not (both or neither) and
// its digits may be of either case; nothing when it is no UUID.
std::optional<std::string> ParseUUID(std::string_view text);

}  // namespace quinda

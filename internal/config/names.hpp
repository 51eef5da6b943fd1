// Name rules shared across the program: profile names, permission policies,
// Bitbucket UUIDs and the repository name of a binding.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::config {

// 1 to 64 bytes of letters and decimal digits of any script, ".", "-" and "_";
// not "." or "..".
Status ValidateProfileName(std::string_view name);

// One of "read-only", "review-write", "automation", "admin", exactly.
Status ValidatePolicy(std::string_view policy);

// "{" + the 8-4-4-4-12 hexadecimal form in either letter case + "}".
bool validUUID(std::string_view s);

// workspace/repository as a binding stores it: two non-empty parts that are
// not "." or "..", at most 511 bytes, no backslash, no blank, no control
// character below U+0021, no U+007F and no U+FFFD (nor invalid UTF-8).
bool validRepositoryName(std::string_view s);

}  // namespace quinda::config

// Random bytes and comparisons for secrets. Both come from the kernel and
// plain code rather than the crypto library, so that the commands needing
// only these never load it.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::secure {

// Fills [out, out + size) from the kernel's cryptographic random source.
Status RandomBytes(void* out, std::size_t size);

// Whether a and b are equal, in a time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quinda::secure

// Host-name resolution for callers that check addresses before connecting.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace quinda::httpx {

// The numeric addresses (IPv4 and IPv6 text, in resolver order, without
// duplicates) of host. Fails with the resolver's message when there are none.
// The system resolver cannot be interrupted; the context is checked before and after.
Result<std::vector<std::string>> ResolveHost(const Context& ctx, const std::string& host);

}  // namespace quinda::httpx

// Where the transport reads its environment settings (proxies, CA bundle).
//
// Injectable so tests choose proxies and trust anchors without touching the
// process environment, which other threads may be reading.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quinda::httpx {

// Returns the variable's value, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
Environment ProcessEnvironment();

// A fixed set of variables; everything else is unset.
Environment FixedEnvironment(std::map<std::string, std::string, std::less<>> vars);

}  // namespace quinda::httpx

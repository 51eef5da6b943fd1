// Quoting of values inside messages (Go's %q form), shared with the JSON package.
#pragma once

#include "internal/json/quote.hpp"

namespace quinda::security {

using json::Quote;

}  // namespace quinda::security

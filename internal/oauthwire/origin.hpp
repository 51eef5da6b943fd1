// The rule for an acceptable OAuth origin (broker or service): HTTPS, or plain
// HTTP on a literal loopback address only.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::oauthwire {

// The origin as "scheme://host[:port]" with the scheme in lower case and the
// host part exactly as written (letter case and a port of 443 kept). Plain
// http passes only on 127.0.0.1 or [::1]; "localhost" does not. Such an
// origin must be reached without a proxy: the transport never proxies
// loopback hosts.
Result<std::string> Origin(std::string_view raw);

}  // namespace quinda::oauthwire

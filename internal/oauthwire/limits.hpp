// Bounds shared by the OAuth exchanges and the identity probe.
#pragma once

#include <cstdint>

namespace quinda::oauthwire {

// The largest response head these small answers may come with; a peer that
// sends more is not one of the servers they talk to.
inline constexpr std::int64_t kMaxResponseHeaderBytes = 32768;

}  // namespace quinda::oauthwire

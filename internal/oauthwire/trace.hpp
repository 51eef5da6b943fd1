// Tells whether a failed request can have left the machine.
#pragma once

#include <functional>

#include "internal/httpx/request.hpp"

namespace quinda::oauthwire {

// Attaches two hooks to the request (after any hooks it already has): one
// marks that the transport started to get a connection, one that it obtained
// one, new or reused. The returned probe, read after the request has returned
// or failed, is true exactly when a connection was sought and never obtained,
// so no byte of the request can have been sent. The probe may outlive the
// request and be called from any thread.
std::function<bool()> TraceConnection(httpx::Request& request);

}  // namespace quinda::oauthwire

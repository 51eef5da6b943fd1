// The sending seam between the client and the HTTP transport.
#pragma once

#include <functional>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/request.hpp"

namespace quinda::bitbucket {

// Sends one HTTP exchange. The default is an httpx::Client; tests wrap one to
// reach loopback fakes where a rule (port 443 only) cannot hold on loopback.
using Sender = std::function<Result<httpx::Response>(const Context&, const httpx::Request&)>;

}  // namespace quinda::bitbucket

// What the client needs of a credential: its type, for the one OAuth refresh
// after a 401, and a way to sign a request. The credential record of the
// credential store implements this; the client never looks at secrets itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/httpx/request.hpp"

namespace quinda::bitbucket {

inline constexpr const char* kCredentialAPIToken = "api-token";
inline constexpr const char* kCredentialAccessToken = "access-token";
inline constexpr const char* kCredentialOAuth = "oauth";

class Credential {
 public:
  virtual ~Credential() = default;
  // "api-token", "access-token" or "oauth".
  virtual std::string Type() const = 0;
  // Sets the request's authentication (and nothing else). An incomplete
  // credential fails with a plain error that names no secret.
  virtual Status Apply(httpx::Request& request) const = 0;
};

// Credentials are immutable once made: the client copies the pointer under its
// read lock and signs with the copy without holding the lock.
using CredentialPtr = std::shared_ptr<const Credential>;

// Gets a fresh OAuth credential after Bitbucket refused the given one with 401.
// Its error is handed to the caller unchanged.
using OAuthRefresher =
    std::function<Result<CredentialPtr>(const Context& ctx, const CredentialPtr& refused)>;

}  // namespace quinda::bitbucket

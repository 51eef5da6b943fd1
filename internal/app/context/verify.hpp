// The Bitbucket check behind a repository binding: which repository a name
// stands for and, for a resource token, whether its boundary covers it.
#pragma once

#include <string>
#include <string_view>

#include "internal/app/auth/login_identity.hpp"
#include "internal/app/session/session.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bitbucket/client.hpp"

namespace quinda::app {

// The repository's UUID as Bitbucket reports it (equal to expected_uuid byte
// for byte when that is given); for a resource token also its ancestry within
// the token's boundary.
Result<std::string> verifyBindingTarget(const Context& ctx, const Session& session,
                                        std::string_view repository,
                                        std::string_view expected_uuid);

}  // namespace quinda::app

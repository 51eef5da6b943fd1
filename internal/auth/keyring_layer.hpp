// The platform keyring beneath KeyringVault: raw stored texts by service and
// account. Missing items give ErrKeyringNotFound() itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::auth::keyring {

Result<std::string> Find(std::string_view service, std::string_view account);
Status Store(std::string_view service, std::string_view account, std::string_view stored);
Status Remove(std::string_view service, std::string_view account);

// When err, or an error it wraps, came from a keyring that cannot be used at
// all (no session bus, no keyring service on it, a locked collection): what
// is wrong and what to do, for a person or an agent. Otherwise nothing.
std::optional<std::string> UnavailableExplanation(const Error& err);

}  // namespace quinda::auth::keyring

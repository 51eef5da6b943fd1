// The platform keyring beneath KeyringVault: raw stored texts by service and
// account. Missing items give ErrKeyringNotFound() itself.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace quinda::auth::keyring {

Result<std::string> Find(std::string_view service, std::string_view account);
Status Store(std::string_view service, std::string_view account, std::string_view stored);
Status Remove(std::string_view service, std::string_view account);

}  // namespace quinda::auth::keyring

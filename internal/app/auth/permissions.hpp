// The four local permission policies as people see them (their labels come
// from permissionLabel of the saved-login helpers), the argument that signs
// a broker login in again, and the identity a sign-in proves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/shell/prompts.hpp"
#include "internal/config/config_v2.hpp"

namespace quinda::app {

// The fixed, ordered choice list of the four policies; never modified.
const std::vector<promptChoice>& permissionChoices();

// The argument vector, extended with "--oauth-broker" and the issuer origin
// when the login signs in through an organisation's broker.
std::vector<std::string> withBrokerOrigin(std::vector<std::string> argv,
                                          const config::ProfileV2* profile);

// Who a sign-in or identity check proved: the account UUID in braces, its
// display label when one qualifies, and the scopes of an OAuth grant. An
// access-token login has none (every field empty).
struct verifiedIdentity {
  std::string AccountUUID;
  std::optional<std::string> Label;
  std::optional<std::vector<std::string>> EffectiveScopes;
  std::optional<std::vector<std::string>> RequiredScopes;
  std::optional<std::vector<std::string>> MissingScopes;
};

}  // namespace quinda::app

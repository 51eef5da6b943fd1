// Sign-in through an OAuth broker (OAuth modes "official" and
// "organization"): the broker holds the OAuth consumer, so the program never
// sees a consumer secret and receives only the user's tokens, whose account
// and scopes are checked before a credential is handed back.
#pragma once

#include <ostream>
#include <string_view>

#include "internal/auth/direct_login.hpp"
#include "internal/base/context.hpp"
#include "internal/oauthclient/client.hpp"

namespace quinda::auth {

// Injection points of the broker sign-in; the defaults are the production ones.
struct BrokerLoginEnvironment {
  LoginEnvironment login;             // opener, identity probe, clock, environment
  oauthclient::ClientOptions client;  // the broker client's (its env included)
};

// The whole browser sign-in at the broker of origin for a login of the given
// permission policy. The two human lines go to messages (when given).
// Nothing is stored, whatever the outcome.
OAuthLoginResult BrokerOAuthLogin(const Context& ctx, std::string_view broker_origin,
                                  std::string_view policy, bool open_browser,
                                  std::ostream* messages,
                                  const BrokerLoginEnvironment& environment = {});

}  // namespace quinda::auth

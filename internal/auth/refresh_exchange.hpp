// The token exchanges a refresh sends its refresh token through: Bitbucket's
// token endpoint for direct logins, or the OAuth broker's refresh operation
// for broker logins. Both have one shape, so the refresh calls either alike;
// what matters to it is the first error record's outcome ("not_sent" means the
// request surely did not reach the service).
#pragma once

#include <functional>
#include <string_view>

#include "internal/auth/oauth_exchange.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config_v2.hpp"
#include "internal/oauthclient/client.hpp"

namespace quinda::auth {

inline constexpr std::string_view kBrokerReconciliation =
    "Repeat browser login for this saved profile using its existing OAuth mode and service "
    "origin.";

// (context, token URL, client id, consumer secret, request form, refresh token
// required) to the token answer.
using OAuthTokenExchange = std::function<Result<tokenResponse>(
    const Context& ctx, std::string_view token_url, std::string_view client_id,
    std::string_view client_secret, const OAuthForm& form, bool require_refresh_token)>;

// The direct exchange (exchange) with the given environment.
OAuthTokenExchange directRefreshExchange(ExchangeEnvironment environment = {});

// Sends the form's "refresh_token" to the broker at the profile's issuer
// origin (a copy of the profile is kept); the other inputs are not used.
// Failures become error records by the broker's outcome, none keeping the
// broker client's error as cause.
OAuthTokenExchange brokerRefreshExchange(config::ProfileV2 profile,
                                         oauthclient::ClientOptions options = {});

// The broker refresh failure as the refresh sees it.
Error brokerRefreshError(const Error& failure);

}  // namespace quinda::auth

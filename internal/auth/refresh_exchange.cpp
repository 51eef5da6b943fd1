/*
 * Supplies two interchangeable token exchanges, one straight to the token endpoint and one through
 * the broker. Each factory returns a function that holds its settings by value, so the caller's
 * arguments may go away first. Failures of the broker's refresh call pass through
 * brokerRefreshError, which sorts them by whether the request was sent and rejected.
 */
#include "internal/auth/refresh_exchange.hpp"

#include <utility>

#include "internal/clierr/error.hpp"
#include "internal/oauthclient/request_error.hpp"

namespace quinda::auth {

OAuthTokenExchange directRefreshExchange(ExchangeEnvironment environment) {
  return [environment = std::move(environment)](
             const Context& ctx, std::string_view token_url, std::string_view client_id,
             std::string_view client_secret, const OAuthForm& form,
             bool require_refresh_token) -> Result<tokenResponse> {
    return exchange(ctx, token_url, client_id, client_secret, form, require_refresh_token,
                    environment);
  };
}

Error brokerRefreshError(const Error& failure) {
  // Starts from the worst case, an unknown outcome with exit code 10. A failure that holds no
  // RequestError keeps it, as nothing shows whether the refresh token was used.
  auto r = clierr::New("oauth_broker_refresh_failed",
                       "Broker refresh did not complete; sign in again with this saved profile's "
                       "original OAuth method",
                       10);
  r->Outcome = std::string(clierr::OutcomeUnknown);
  r->Reconciliation = {std::string(kBrokerReconciliation)};
  const oauthclient::RequestError* e = oauthclient::AsRequestError(failure);
  if (e == nullptr) return clierr::ToError(std::move(r));

  r->HTTPStatus = e->HTTPStatus;
  r->TraceID = e->CorrelationID;
  r->Outcome = e->Outcome;
  // Keeps the status reported from upstream apart from the HTTP status of the broker's own answer.
  json::Value upstream = json::Value::MakeObject();
  upstream.Set("error", json::Value::String(e->Code));
  upstream.Set("http_status", json::Value::Int(e->UpstreamStatus));
  r->Upstream = std::move(upstream);
  // Nothing was sent, so the saved login needs no repair and the reconciliation steps go. Whether
  // a retry makes sense is taken from the request error.
  if (e->Outcome == oauthclient::kOutcomeNotSent) {
    r->Code = "oauth_refresh_unavailable";
    r->Message =
        "OAuth refresh was not sent. Retry when the service is available; the saved login has "
        "been preserved.";
    r->ExitCode = 7;
    r->Retryable = e->Retryable;
    r->Reconciliation.clear();
  } else if (e->Outcome == oauthclient::kOutcomeConfirmedRejected) {
    // A rejection keeps the general advice to sign in again, except for "invalid_client", where
    // the error's own text replaces it.
    r->Code = "oauth_exchange_rejected";
    r->ExitCode = 3;
    if (e->Code == "invalid_client") {
      r->Message = e->Text();
      r->Reconciliation.clear();
    }
  }
  return clierr::ToError(std::move(r));
}

OAuthTokenExchange brokerRefreshExchange(config::ProfileV2 profile,
                                         oauthclient::ClientOptions options) {
  return [profile = std::move(profile), options = std::move(options)](
             const Context& ctx, std::string_view, std::string_view, std::string_view,
             const OAuthForm& form, bool) -> Result<tokenResponse> {
    auto client = oauthclient::Client::New(profile.OAuthIssuerOrigin, options);
    // A new client is built for each call, and a failure to build it is returned without the
    // broker mapping.
    if (!client) return Fail(client.error());
    // Stays empty when the form has no refresh token; otherwise the first value counts.
    std::string refresh_token;
    if (auto it = form.find("refresh_token"); it != form.end() && !it->second.empty()) {
      refresh_token = it->second.front();
    }
    auto token = client->Refresh(ctx, refresh_token);
    if (!token) return Fail(brokerRefreshError(token.error()));
    // The scopes field is not filled, which candidateMetadata reads as an empty list.
    tokenResponse out;
    out.access_token = std::move(token->access_token);
    out.refresh_token = std::move(token->refresh_token);
    out.token_type = std::move(token->token_type);
    out.expires_in = token->expires_in;
    out.scope = std::move(token->scope);
    return out;
  };
}

}  // namespace quinda::auth

#include "internal/auth/broker_login.hpp"

#include <chrono>

#include "internal/auth/browser_opener.hpp"
#include "internal/clierr/error.hpp"

namespace quinda::auth {

OAuthLoginResult BrokerOAuthLogin(const Context& ctx, std::string_view broker_origin,
                                  std::string_view policy, bool open_browser,
                                  std::ostream* messages,
                                  const BrokerLoginEnvironment& environment) {
  OAuthLoginResult out;
  auto client = oauthclient::Client::New(broker_origin, environment.client);
  if (!client) {
    out.error = clierr::ToError(clierr::Field("oauth-broker", client.error().Message()));
    return out;
  }

  const URLOpener& opener = environment.login.open_url;
  auto notify = [&](const std::string& address) -> Status {
    if (messages != nullptr) {
      *messages << "Open this URL to authorize Quinda: " << address << "\n";
      messages->flush();
    }
    if (open_browser) {
      Status opened = opener ? opener(address) : openURL(address);
      if (!opened && messages != nullptr) {
        *messages << "Could not open the browser automatically. Open the URL above.\n";
        messages->flush();
      }
    }
    // Polling goes on whether or not a browser opened.
    return {};
  };
  auto token = client->Login(ctx, notify);
  if (!token && token.error().Is(Canceled()) && ctx.Done()) {
    out.error = OAuthLoginCanceled(token.error());
    return out;
  }
  if (!token) {
    out.error = clierr::ToError(clierr::Wrap(
        "oauth_login_failed",
        "Broker OAuth login failed; retry later or use --type api-token or --oauth-mode "
        "organization with your company's service",
        3, token.error()));
    return out;
  }

  const std::string policy_name(policy);
  IdentityOutcome probe =
      environment.login.probe
          ? environment.login.probe(ctx, token->access_token, policy_name)
          : probeOAuthIdentityIn(environment.login.env, ctx, token->access_token, policy_name);
  if (!probe.ok()) {
    out.identity = std::move(probe.identity);
    out.error = std::move(probe.error);
    return out;
  }

  // The expiry counts from the moment the identity check passed.
  WallClock& clock =
      environment.login.clock != nullptr ? *environment.login.clock : SystemWallClock();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  out.credential.Type = "oauth";
  out.credential.AccessToken = token->access_token;
  out.credential.RefreshToken = token->refresh_token;
  out.credential.ExpiresAt = now + token->expires_in;
  out.identity = std::move(probe.identity);
  return out;
}

}  // namespace quinda::auth
